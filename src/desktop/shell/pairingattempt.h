#pragma once

#include "kit/pairing/pairedpeer.h"

#include <QObject>
#include <QString>

namespace kestrel {

// What the pairing page shows of one attempt to pair with another device.
struct PairingPhase {
    enum class Kind { idle, initializing, noICloud, waitingForPeer, peerFound, waitingForPeerApproval, paired, failed };
    Kind kind = Kind::idle;
    QString name; // the other device: peerFound, waitingForPeerApproval, paired
    QString sas; // the six-digit comparison code: peerFound, waitingForPeerApproval
    QString text; // noICloud, failed: shown as it stands

    static PairingPhase idle() { return {}; }
    static PairingPhase of(Kind kind) { return {kind, {}, {}, {}}; }
    static PairingPhase found(QString name, QString sas) { return {Kind::peerFound, std::move(name), std::move(sas), {}}; }
    static PairingPhase awaitingPeer(QString name, QString sas)
    {
        return {Kind::waitingForPeerApproval, std::move(name), std::move(sas), {}};
    }
    static PairingPhase paired(QString name) { return {Kind::paired, std::move(name), {}, {}}; }
    static PairingPhase failed(QString text) { return {Kind::failed, {}, {}, std::move(text)}; }
    static PairingPhase noICloud(QString text) { return {Kind::noICloud, {}, {}, std::move(text)}; }

    bool operator==(const PairingPhase &) const = default;
};

// The pairing attempt the Devices window drives, and the object that revokes peers. The pairing
// session is the real one; tests script the phases.
class PairingAttempt : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual PairingPhase phase() const = 0;
    // Does nothing while an attempt runs, also one that ended by itself in failure.
    virtual void start() = 0;
    // Ends the attempt; a paired phase stays.
    virtual void cancel() = 0;
    virtual void approve() = 0;
    // Forgets the peer here and deletes its records in the background.
    virtual void revoke(const PairedPeer &peer) = 0;

Q_SIGNALS:
    void phaseChanged();
};

} // namespace kestrel
