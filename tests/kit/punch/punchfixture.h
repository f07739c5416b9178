#pragma once

#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "kit/pairing/clouddatabasefolder.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"
#include "kit/punch/punchenvironment.h"
#include "support/manualtimers.h"
#include "support/stunresponder.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <memory>

namespace kestrel::test {

// One device that punches: its own settings, keys and peers, its candidates kept to loopback,
// over the cloud, STUN responder and manual clock its world shares.
struct PunchDevice {
    PunchDevice(const QString &folder, const QString &name, FolderCloudDatabase &cloud, PunchClock clock,
                const PeerEndpoint &stun)
        : settings(folder + u'/' + name + QStringLiteral(".ini")), identity(keychain), store(settings, identity),
          id(DeviceID::current(settings)), name(name)
    {
        settings.setString(QStringLiteral("PunchCandidateAddresses"), QStringLiteral("127.0.0.1"));
        env.store = &store;
        env.settings = &settings;
        env.cloud.emplace(cloud, id);
        env.publisher = std::make_shared<CandidatePublisher>(store, name, clock);
        env.stunServers = {StunServer{stun.host, stun.port}};
        env.bindAddress = QStringLiteral("127.0.0.1");
        env.clock = std::move(clock);
    }

    PairedPeer asPeer(DeviceRole role) const
    {
        return PairedPeer{id, name, role, identity.agreementKey().value().publicKey(), Date::now(), false};
    }

    Settings settings;
    MemoryKeychain keychain;
    DeviceIdentity identity;
    PairingStore store;
    QString id;
    QString name;
    PunchEnvironment env;
};

// A Mac and a device paired with each other, on one manual clock.
struct PunchWorld {
    static constexpr double epoch = 800000000;

    PunchWorld() : cloud(dir.path() + QStringLiteral("/cloud"))
    {
        mac = std::make_unique<PunchDevice>(dir.path(), QStringLiteral("Mac"), cloud, clock(), stun.endpoint());
        phone = std::make_unique<PunchDevice>(dir.path(), QStringLiteral("Phone"), cloud, clock(), stun.endpoint());
        mac->store.add(phone->asPeer(DeviceRole::phone));
        phone->store.add(mac->asPeer(DeviceRole::mac));
    }

    // The timers' time, plus the jumps `sleep` made.
    PunchClock clock()
    {
        return PunchClock{&timers, [this] { return PunchClock::TimePoint(timers.now() + slept); },
                          [this] { return Date{epoch + std::chrono::duration<double>(timers.now() + slept).count()}; }};
    }

    // Time passes with no timer firing, as while the machine sleeps.
    void sleep(std::chrono::milliseconds span) { slept += span; }

    // Lets sockets deliver and moves the clock in small steps until done() holds, for at most
    // `limit` on the manual clock.
    bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        const auto end = timers.now() + limit;
        for (;;) {
            for (int i = 0; i < 4; ++i)
                QCoreApplication::processEvents();
            if (done())
                return true;
            if (timers.now() >= end)
                return false;
            timers.advance(std::chrono::milliseconds(50));
        }
    }

    QTemporaryDir dir;
    FolderCloudDatabase cloud;
    ManualTimers timers;
    std::chrono::milliseconds slept{0};
    StunResponder stun;
    std::unique_ptr<PunchDevice> mac, phone;
};

} // namespace kestrel::test
