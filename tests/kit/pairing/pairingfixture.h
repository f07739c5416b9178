#pragma once

#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "kit/pairing/clouddatabasefolder.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingsession.h"
#include "kit/pairing/pairingstore.h"

#include "support/await.h"
#include "support/manualtimers.h"

#include <QTemporaryDir>

#include <memory>

namespace kestrel::test {

// One device of the account: its own settings, keys, peer list and pairing session, over
// the database and clock the test shares between devices.
struct PairingDevice {
    PairingDevice(const QString &folder, const QString &name, FolderCloudDatabase &cloud, ManualTimers &timers,
                  PairingSession::Clock now)
        : settings(folder + QStringLiteral("/") + name + QStringLiteral(".ini")), identity(keychain),
          store(settings, identity), id(DeviceID::current(settings)),
          session(PairingCloud(cloud, id), store, timers, std::move(now), options(name))
    {
    }

    static PairingSession::Options options(const QString &name)
    {
        PairingSession::Options o;
        o.deviceName = name;
        return o;
    }

    Settings settings;
    MemoryKeychain keychain;
    DeviceIdentity identity;
    PairingStore store;
    QString id;
    PairingSession session;
};

// Devices sharing one folder database and one clock that moves only with the timers.
class PairingWorld {
public:
    static constexpr double epoch = 800000000;

    PairingWorld() : cloud(dir.path() + QStringLiteral("/cloud")) {}

    std::unique_ptr<PairingDevice> device(const QString &name)
    {
        return std::make_unique<PairingDevice>(dir.path(), name, cloud, timers, clock());
    }
    PairingSession::Clock clock()
    {
        return [this] { return now(); };
    }
    Date now() const { return Date{epoch + std::chrono::duration<double>(timers.now()).count()}; }

    QTemporaryDir dir;
    FolderCloudDatabase cloud;
    ManualTimers timers;
};

} // namespace kestrel::test
