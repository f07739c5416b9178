/*
 * Builds, reads and publishes the lists of endpoints at which devices try to reach one another.
 * For a dial or a listener, local addresses and the STUN answer become texts, and
 * CandidatePublisher saves them in a record signed up with this device's public keys. The other
 * way round, a fetched record is matched against the pairing's key before its texts are read back
 * into endpoints. The publisher holds the one shared state here: a save under way and at most one
 * request waiting behind it.
 */
#include "kit/punch/candidates.h"

#include "kit/core/log.h"
#include "kit/core/settings.h"
#include "kit/core/settingsschema.h"
#include "kit/net/udpsocket.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingcloud.h"
#include "kit/pairing/pairingstore.h"

namespace kestrel {

namespace {

const QString addressOverrideKey = QStringLiteral("PunchCandidateAddresses");

} // namespace

// An override that is given but empty still replaces the local addresses, leaving just the
// reflexive endpoint. Two local addresses and a known reflexive endpoint give three texts, the
// public one last.
QStringList localCandidates(quint16 port, const std::optional<PeerEndpoint> &reflexive,
                            const std::optional<QStringList> &addresses)
{
    QStringList out;
    for (const QString &address : addresses ? *addresses : localIPv4Addresses())
        out.append(PeerEndpoint{address, port}.text());
    if (reflexive)
        out.append(reflexive->text());
    return out;
}

QString candidatesText(const QList<PeerEndpoint> &endpoints)
{
    if (endpoints.isEmpty())
        return QStringLiteral("none");
    QStringList texts;
    for (const PeerEndpoint &endpoint : endpoints)
        texts.append(endpoint.text());
    return texts.join(u',');
}

// An entry that does not parse is skipped, so one bad text does not cost the peer its other
// endpoints.
QList<PeerEndpoint> readCandidates(const QStringList &texts)
{
    QList<PeerEndpoint> out;
    for (const QString &text : texts) {
        if (auto endpoint = PeerEndpoint::fromText(text))
            out.append(*endpoint);
    }
    return out;
}

// No value means a foreign key, an empty list a matching record without readable endpoints.
// Callers drop the candidates they hold in the first case.
std::optional<QList<PeerEndpoint>> peerCandidates(const PeerRecord &record, const PairedPeer &peer)
{
    if (record.pubKeyAgreement != peer.pubKeyAgreement) {
        qCCritical(lcPunch,
                   "rendezvous record belongs to '%s', not the paired '%s' — ignoring its addresses. Re-pair to take "
                   "the record back.",
                   qUtf8Printable(record.deviceName), qUtf8Printable(peer.name));
        return std::nullopt;
    }
    return readCandidates(record.endpoints);
}

// A setting whose entries all fail the check yields an empty list, not nothing, and so still
// suppresses this machine's own addresses.
std::optional<QStringList> candidateAddressOverride(const Settings &settings)
{
    const auto text = settings.string(addressOverrideKey);
    if (!text)
        return std::nullopt;
    // Only what the settings check lets through: another entry would be published for the
    // peer to try and fail on.
    QStringList out;
    for (const QString &entry : text->split(u',', Qt::SkipEmptyParts)) {
        if (const auto address = SettingsSchema::ipv4Entry(entry))
            out.append(*address);
        else
            qCWarning(lcPunch, "ignoring candidate address entry %s", qUtf8Printable(entry.trimmed()));
    }
    return out;
}

CandidatePublisher::CandidatePublisher(PairingStore &store, QString deviceName, PunchClock clock)
    : m_store(store), m_deviceName(std::move(deviceName)), m_clock(std::move(clock))
{
}

// With a save running, a call leaves its request in the queue and returns before that request is
// saved. If (A, true) and then (B, false) arrive meanwhile, one further save follows with list B
// and the connect request kept.
QCoro::Task<> CandidatePublisher::publish(QStringList endpoints, bool connectRequest, const PairingCloud &cloud)
{
    if (m_inFlight) {
        const bool keepRequest = m_queued && m_queued->connectRequest;
        m_queued = Request{std::move(endpoints), connectRequest || keepRequest};
        co_return;
    }
    m_inFlight = true;
    // The cloud is copied: it is a handle, and the caller's may go before the save ends.
    const PairingCloud through = cloud;
    co_await publishOnce(std::move(endpoints), connectRequest, through);
    while (m_queued) {
        // The queue is emptied before the wait, so a request arriving during this save is queued
        // anew and the loop picks it up.
        Request next = *std::exchange(m_queued, std::nullopt);
        co_await publishOnce(std::move(next.endpoints), next.connectRequest, through);
    }
    m_inFlight = false;
}

QCoro::Task<> CandidatePublisher::publishOnce(QStringList endpoints, bool connectRequest, const PairingCloud &cloud)
{
    // Counts attempts: a missing keypair or a failed save is included.
    ++m_publications;
    const DeviceIdentity &identity = m_store.identity();
    auto agreement = identity.agreementKey();
    auto signing = identity.signingKey();
    if (!agreement || !signing) {
        qCCritical(lcPunch, "no keypair on this device — cannot publish candidates");
        co_return;
    }
    PeerRecord record;
    record.deviceName = m_deviceName;
    record.role = DeviceRole::mac;
    record.pubKeyAgreement = agreement->publicKey();
    record.pubKeySigning = signing->publicKey();
    record.heartbeatAt = m_clock.wall();
    record.endpoints = endpoints;
    if (connectRequest)
        record.connectRequestedAt = m_clock.wall();
    PeerRecord::Fields fields = PeerRecord::Field::base | PeerRecord::Field::endpoints;
    if (connectRequest)
        fields |= PeerRecord::Field::connectRequest;
    const QList<PairedPeer> peers = m_store.peers();
    // A single legacy peer among the paired ones is enough to set this for the save.
    const bool alsoLegacy = std::any_of(peers.begin(), peers.end(), [](const PairedPeer &p) { return p.legacy; });
    const auto saved = co_await cloud.publish(record, fields, alsoLegacy);
    if (saved)
        qCInfo(lcPunch, "published candidates: %s", qUtf8Printable(endpoints.join(u',')));
    else
        qCCritical(lcPunch, "publishing candidates failed: %s", qUtf8Printable(saved.error().message));
}

} // namespace kestrel
