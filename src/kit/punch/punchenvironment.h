#pragma once

#include "kit/pairing/pairingcloud.h"
#include "kit/punch/candidates.h"
#include "kit/punch/punchclock.h"
#include "kit/punch/reflexiveprobe.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace kestrel {

class PairingStore;
class Settings;

// What the listener and the client punch with: the paired peers and this device's keys, the
// cloud they meet in, the one publisher of candidates, the STUN servers, and time.
struct PunchEnvironment {
    PairingStore *store = nullptr;
    Settings *settings = nullptr; // the remembered port and the candidate address override
    std::optional<PairingCloud> cloud;
    std::shared_ptr<CandidatePublisher> publisher;
    QList<StunServer> stunServers;
    // The address punching sockets bind; the wildcard unless a test keeps to loopback.
    QString bindAddress = QStringLiteral("0.0.0.0");
    PunchClock clock;

    // The candidate addresses: the override setting when set, else this machine's own.
    std::optional<QStringList> candidateAddresses() const;

    // Over the shared stores, settings and cloud, with the process's one publisher, the STUN
    // servers of the settings and real time.
    static PunchEnvironment standard();
};

} // namespace kestrel
