#pragma once

#include "kit/net/peerendpoint.h"
#include "kit/punch/punchclock.h"

#include <QList>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kestrel {

class PairingCloud;
struct PairedPeer;
struct PeerRecord;
class PairingStore;
class Settings;

// Where a peer may reach a punching socket: each local address with the socket's port, then
// the public endpoint STUN reported. `addresses` stands in for this machine's own addresses
// when given (the setting `PunchCandidateAddresses`, so two instances on one host can punch
// to each other over loopback).
QStringList localCandidates(quint16 port, const std::optional<PeerEndpoint> &reflexive,
                            const std::optional<QStringList> &addresses = std::nullopt);
// The log form of a candidate list: "none", or the endpoints joined by ",".
QString candidatesText(const QList<PeerEndpoint> &endpoints);
// The endpoints of published candidate texts that read, in order.
QList<PeerEndpoint> readCandidates(const QStringList &texts);

// The candidates a paired peer's record publishes; nothing (logged) when the record carries
// another device's key, whose addresses are no business of this pairing.
std::optional<QList<PeerEndpoint>> peerCandidates(const PeerRecord &record, const PairedPeer &peer);

// The setting `PunchCandidateAddresses` (comma-separated), when set.
std::optional<QStringList> candidateAddressOverride(const Settings &settings);

// Every publication of this device's candidates passes through one publisher per process, so
// the listener's and the client's never race: a request made while one is saved waits, and
// a burst of requests becomes one further save with the latest list, a connect request
// anywhere in the burst kept.
class CandidatePublisher {
public:
    CandidatePublisher(PairingStore &store, QString deviceName, PunchClock clock = PunchClock::system());

    QCoro::Task<> publish(QStringList endpoints, bool connectRequest, const PairingCloud &cloud);

    int publications() const { return m_publications; }

private:
    QCoro::Task<> publishOnce(QStringList endpoints, bool connectRequest, const PairingCloud &cloud);

    struct Request {
        QStringList endpoints;
        bool connectRequest = false;
    };
    PairingStore &m_store;
    QString m_deviceName;
    PunchClock m_clock;
    bool m_inFlight = false;
    std::optional<Request> m_queued;
    int m_publications = 0;
};

} // namespace kestrel
