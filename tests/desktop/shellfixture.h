#pragma once

#include "desktop/shell/localservices.h"
#include "desktop/shell/pairingattempt.h"
#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrel::test {

// A pairing attempt whose phases the test sets, with a log of what was asked of it. start()
// keeps its handle like the real one: a second start does nothing until cancel().
class ScriptedPairing final : public PairingAttempt {
public:
    using PairingAttempt::PairingAttempt;

    PairingPhase phase() const override { return m_phase; }
    void start() override
    {
        calls.append(QStringLiteral("start"));
        if (m_running)
            return;
        m_running = true;
        set(PairingPhase::of(PairingPhase::Kind::initializing));
    }
    void cancel() override
    {
        calls.append(QStringLiteral("cancel"));
        m_running = false;
        if (m_phase.kind != PairingPhase::Kind::paired)
            set(PairingPhase::idle());
    }
    void approve() override
    {
        calls.append(QStringLiteral("approve"));
        if (m_phase.kind == PairingPhase::Kind::peerFound)
            set(PairingPhase::awaitingPeer(m_phase.name, m_phase.sas));
    }
    void revoke(const PairedPeer &peer) override
    {
        calls.append(QStringLiteral("revoke ") + peer.id);
        if (store)
            store->remove(peer.id);
        cancel();
    }

    // What the pairing loop would do next.
    void set(PairingPhase phase)
    {
        m_phase = std::move(phase);
        if (m_phase.kind == PairingPhase::Kind::paired)
            m_running = false;
        Q_EMIT phaseChanged();
    }
    bool running() const { return m_running; }

    QStringList calls;
    PairingStore *store = nullptr;

private:
    PairingPhase m_phase;
    bool m_running = false;
};

// The local services and a peer store in a folder of their own.
class ShellFixture : public ::testing::Test {
protected:
    static PairedPeer peer(const QString &id, const QString &name, DeviceRole role = DeviceRole::phone,
                           char keyByte = 'a')
    {
        return PairedPeer{id, name, role, QByteArray(32, keyByte), Date{787000000.0}, false};
    }

    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    MemoryKeychain keychain;
    DeviceIdentity identity{keychain};
    PairingStore store{settings, identity};
    LocalServices services;
};

} // namespace kestrel::test
