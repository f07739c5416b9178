#pragma once

#include "desktop/state/localservices.h"
#include "kit/pairing/pairingfixture.h"

#include <gtest/gtest.h>

namespace kestrel::test {

// This Mac and another device of the same account over one folder database and a clock that
// moves only with the timers, plus the local services the shell reads.
class ShellFixture : public ::testing::Test {
protected:
    static PairedPeer peer(const QString &id, const QString &name, DeviceRole role = DeviceRole::phone,
                           char keyByte = 'a')
    {
        return PairedPeer{id, name, role, QByteArray(32, keyByte), Date{787000000.0}, false};
    }

    // Lets both devices poll a few times.
    void polls(int n = 2) { world.timers.advance(std::chrono::seconds(3 * n)); }

    PairingWorld world;
    std::unique_ptr<PairingDevice> mac = world.device(QStringLiteral("Studio"));
    std::unique_ptr<PairingDevice> phone = world.device(QStringLiteral("Ada's iPhone"));
    PairingStore &store = mac->store;
    PairingSession &session = mac->session;
    LocalServices services;
};

} // namespace kestrel::test
