#include "kit/pairing/pairingsession.h"

#include "kit/core/log.h"
#include "kit/core/ownedsleep.h"
#include "kit/core/timers.h"
#include "kit/pairing/clouddatabasefolder.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"

namespace kestrel {

const QString PairingSession::noAccountText =
    QStringLiteral("The cloud folder can't be used on this device — pairing uses it (the CloudFolder setting, "
                   "shared between your devices by a file-sync tool) to find your other device, and only ever "
                   "shares public keys.");

QString PairingSession::unlistedText(const QString &reason)
{
    return QStringLiteral("Your other device can't find this one: it could not be added to the list of devices in "
                          "the cloud folder (%1)")
        .arg(reason);
}

PairingSession::PairingSession(PairingCloud cloud, PairingStore &store, Timers &timers, Clock now, Options options,
                               QObject *parent)
    : QObject(parent), m_cloud(std::move(cloud)), m_store(store), m_timers(timers), m_now(std::move(now)),
      m_options(std::move(options))
{
}

PairingSession::PairingSession(QObject *parent)
    : PairingSession(PairingCloud(FolderCloudDatabase::shared(), DeviceID::current()), PairingStore::shared(),
                     Timers::system(), &Date::now, Options{}, parent)
{
}

PairingSession::~PairingSession() = default;

void PairingSession::setPhase(Phase phase)
{
    if (phase == m_phase)
        return;
    m_phase = std::move(phase);
    Q_EMIT phaseChanged();
}

void PairingSession::stopLoop()
{
    m_loop.reset();
}

void PairingSession::start()
{
    if (m_loop)
        return;
    m_approved.reset();
    m_crypto.reset();
    m_peer.reset();
    m_shown.reset();
    m_ownRecordLogged = false;
    // The attempt's first publication withdraws any approval still standing.
    ++m_withdrawal;
    m_loop = m_nextLoop++;
    setPhase(Phase::of(PhaseKind::initializing));
    runLoop(this, *m_loop);
}

void PairingSession::cancel()
{
    const bool approved = m_approved.has_value();
    stopLoop();
    m_approved.reset();
    if (m_phase.kind != PhaseKind::paired)
        setPhase(Phase::idle());
    // The other device must not complete with an attempt the user left.
    if (approved)
        withdrawApproval(std::chrono::milliseconds(0));
}

void PairingSession::approve()
{
    if (!m_shown || (m_phase.kind != PhaseKind::peerFound && m_phase.kind != PhaseKind::waitingForPeerApproval))
        return;
    // The approval is for the device whose name and code the user is looking at, whatever
    // a later poll may find.
    m_approved = m_shown;
    if (m_phase.kind == PhaseKind::peerFound)
        setPhase(Phase::waitingForPeerApproval(m_phase.name, m_phase.sas));
    runInBackground([](QPointer<PairingSession> self) -> QCoro::Task<> {
        if (self)
            co_await self->publishOwnRecord(); // the next poll publishes again on failure
    }(this));
}

void PairingSession::revoke(const PairedPeer &peer)
{
    m_store.remove(peer.id);
    if (!m_store.peers().isEmpty()) {
        cancel();
        runInBackground([](PairingCloud cloud, PairedPeer gone, DeviceRole role) -> QCoro::Task<> {
            co_await cloud.remove(std::move(gone), role);
        }(m_cloud, peer, m_role));
        return;
    }
    forgetAll();
}

void PairingSession::forgetAll()
{
    ++m_withdrawal; // the records go, so nothing may publish them again
    stopLoop();
    m_approved.reset();
    m_agreementKey.reset();
    m_store.clear();
    m_store.identity().reset();
    if (m_phase.kind != PhaseKind::paired)
        setPhase(Phase::idle());
    runInBackground([](PairingCloud cloud, DeviceRole role) -> QCoro::Task<> {
        co_await cloud.removeOwnRecords(role);
    }(m_cloud, m_role));
}

void PairingSession::runInBackground(QCoro::Task<> task)
{
    ++m_background;
    track(this, std::move(task));
}

QCoro::Task<> PairingSession::track(QPointer<PairingSession> self, QCoro::Task<> task)
{
    co_await std::move(task);
    if (self && --self->m_background == 0)
        Q_EMIT self->idle();
}

void PairingSession::withdrawApproval(std::chrono::milliseconds after)
{
    const quint64 token = ++m_withdrawal;
    auto run = [this, token] {
        if (token != m_withdrawal)
            return;
        runInBackground([](QPointer<PairingSession> self) -> QCoro::Task<> {
            if (self)
                co_await self->publishOwnRecord();
        }(this));
    };
    if (after.count() == 0)
        run();
    else
        m_timers.after(after, this, run);
}

Date PairingSession::heartbeatOf(const PeerRecord &record)
{
    const Date latest{m_now().sinceReference + std::chrono::duration<double>(m_options.clockSkew).count()};
    if (record.heartbeatAt <= latest)
        return record.heartbeatAt;
    // Counted from when this heartbeat was first seen, so it ages unless it is renewed.
    if (m_futureHeartbeats.size() > 256)
        m_futureHeartbeats.clear();
    auto &[written, counted] = m_futureHeartbeats[record.pubKeyAgreement];
    if (written != record.heartbeatAt) {
        written = record.heartbeatAt;
        counted = latest;
    }
    return counted;
}

bool PairingSession::fresh(const PeerRecord &record)
{
    const double age = m_now().sinceReference - heartbeatOf(record).sinceReference;
    return age < std::chrono::duration<double>(m_options.freshFor).count();
}

bool PairingSession::approvesUs(const PeerRecord &record) const
{
    // Which record carries the approval is what binds it to the code the user compared (the
    // caller checks its key). A device that also names whom, or which key, it approved must
    // name this device and its present key: an approval left from an earlier attempt does not.
    if (!record.approvedAt)
        return false;
    if (record.approvedDeviceID && *record.approvedDeviceID != m_cloud.deviceID())
        return false;
    return !record.approvedKey || (m_agreementKey && *record.approvedKey == m_agreementKey->publicKey());
}

std::optional<PairingCrypto> PairingSession::cryptoFor(const PeerRecord &record)
{
    if (!m_agreementKey || m_unusableKeys.contains(record.pubKeyAgreement))
        return std::nullopt;
    auto crypto = PairingCrypto::derive(*m_agreementKey, record.pubKeyAgreement);
    if (crypto)
        return std::move(*crypto);
    if (m_unusableKeys.size() < 256)
        m_unusableKeys.insert(record.pubKeyAgreement);
    qCWarning(lcPairing, "skipping the record of '%s': %s", qUtf8Printable(record.deviceName),
              qUtf8Printable(crypto.error().message()));
    return std::nullopt;
}

void PairingSession::forgetShown(const char *why)
{
    qCInfo(lcPairing, "'%s' %s; looking again", qUtf8Printable(m_shown->deviceName), why);
    m_shown.reset();
    m_approved.reset();
    m_peer.reset();
    m_crypto.reset();
    setPhase(Phase::of(PhaseKind::waitingForPeer));
}

void PairingSession::show(const PeerRecord &record, const PairingCrypto &crypto)
{
    m_shown = record;
    setPhase(Phase::peerFound(record.deviceName, crypto.sas));
}

PairingSession::Standing PairingSession::standingOf(const PeerRecord &record)
{
    return Standing{fresh(record), record.heartbeatAt <= m_now(), heartbeatOf(record)};
}

bool PairingSession::outranks(const Standing &a, const Standing &b)
{
    if (a.fresh != b.fresh)
        return a.fresh;
    // A clock that runs ahead must not win over a device that publishes now.
    if (a.present != b.present)
        return a.present;
    // Only a strictly later heartbeat wins: on a tie the earlier in the list stays.
    return a.heartbeat > b.heartbeat;
}

bool PairingSession::isOwn(const PeerRecord &record) const
{
    return (m_agreementKey && record.pubKeyAgreement == m_agreementKey->publicKey())
        || (!m_ownSigningKey.isEmpty() && record.pubKeySigning == m_ownSigningKey);
}

QCoro::Task<CloudResult<Ok>> PairingSession::publishOwnRecord()
{
    QPointer<PairingSession> guard(this);
    if (!m_agreementKey)
        co_return Ok{};
    auto signing = m_store.identity().signingKey();
    if (!signing)
        co_return CloudError{CloudError::Code::failed, signing.error().message(), std::nullopt};
    PeerRecord record;
    record.deviceName = m_options.deviceName;
    record.role = m_role;
    record.pubKeyAgreement = m_agreementKey->publicKey();
    record.pubKeySigning = signing->publicKey();
    m_ownSigningKey = record.pubKeySigning;
    record.heartbeatAt = m_now();
    if (m_approved) {
        record.approvedAt = record.heartbeatAt;
        record.approvedDeviceID = m_approved->peerID();
        record.approvedKey = m_approved->pubKeyAgreement;
    }
    // The cloud is copied into this frame: the session may go while the publication runs.
    const PairingCloud cloud = m_cloud;
    auto published = co_await cloud.publish(record, PeerRecord::Field::base | PeerRecord::Field::approval, true);
    if (!published)
        co_return published.error();
    // Unlisted, this device stays unseen by the other, so the user is told while looking.
    if (guard && m_phase.kind == PhaseKind::waitingForPeer) {
        setPhase(Phase{PhaseKind::waitingForPeer, {}, {},
                       published->unlisted ? unlistedText(*published->unlisted) : QString()});
    }
    co_return Ok{};
}

QCoro::Task<QList<PeerRecord>> PairingSession::candidates()
{
    QList<QByteArray> known;
    for (const PairedPeer &peer : m_store.peers())
        known.append(peer.pubKeyAgreement);
    QPointer<PairingSession> guard(this);
    const PairingCloud cloud = m_cloud;
    QList<PeerRecord> out = co_await cloud.others();
    out.removeIf([&](const PeerRecord &record) { return known.contains(record.pubKeyAgreement); });
    auto legacy = co_await cloud.fetchLegacy(m_role);
    if (legacy && *legacy) {
        const QByteArray &key = (*legacy)->pubKeyAgreement;
        const bool seen = known.contains(key) || std::any_of(out.cbegin(), out.cend(), [&](const PeerRecord &r) {
                              return r.pubKeyAgreement == key;
                          });
        if (!seen)
            out.append(**legacy);
    }
    // A record left under another id with this device's keys (an id made anew, a copied
    // folder) is this device itself: pairing with it would trust our own keys.
    if (guard && out.removeIf([&](const PeerRecord &record) { return guard->isOwn(record); }) > 0
        && !guard->m_ownRecordLogged) {
        guard->m_ownRecordLogged = true;
        qCInfo(lcPairing, "skipping a record that carries this device's own keys");
    }
    co_return out;
}

QCoro::Task<CloudResult<Ok>> PairingSession::poll()
{
    if (!m_agreementKey)
        co_return Ok{};
    QPointer<PairingSession> guard(this);
    QList<PeerRecord> found = co_await candidates();
    if (!guard)
        co_return Ok{};
    // One record no code can be made of never stops the attempt: the others are still looked at.
    found.removeIf([&](const PeerRecord &record) { return !cryptoFor(record); });

    const auto standingOfShown = [&]() -> std::optional<Standing> {
        const auto current = std::find_if(found.cbegin(), found.cend(), [&](const PeerRecord &record) {
            return record.pubKeyAgreement == m_shown->pubKeyAgreement;
        });
        if (current == found.cend())
            return std::nullopt;
        return standingOf(*current);
    };
    const bool showing = m_phase.kind == PhaseKind::peerFound || m_phase.kind == PhaseKind::waitingForPeerApproval;
    std::optional<Standing> shown;
    if (showing && m_shown) {
        const bool approved = m_approved.has_value();
        shown = standingOfShown();
        if (!shown)
            forgetShown("went away or changed its key");
        else if (!shown->fresh)
            forgetShown("stopped renewing its record");
        if (!m_shown && approved)
            qCInfo(lcPairing, "the approval given to it is withdrawn");
    }

    const PeerRecord *best = nullptr;
    Standing bestStanding;
    for (const PeerRecord &record : found) {
        const Standing standing = standingOf(record);
        if (!best || outranks(standing, bestStanding)) {
            best = &record;
            bestStanding = standing;
        }
    }
    if (!best)
        co_return co_await publishOwnRecord();

    if (!m_peer || m_peer->pubKeyAgreement != best->pubKeyAgreement) {
        m_crypto = cryptoFor(*best);
        qCInfo(lcPairing, "peer '%s' found (heartbeat %s, %s)", qUtf8Printable(best->deviceName),
               bestStanding.fresh ? "fresh" : "stale", best->deviceID ? "modern" : "legacy");
    }
    m_peer = *best;

    if (bestStanding.fresh && m_crypto) {
        if (m_phase.kind == PhaseKind::waitingForPeer) {
            // The shown name and code stay put while the record they came from stays fresh.
            show(*best, *m_crypto);
        } else if (m_phase.kind == PhaseKind::peerFound && m_shown && shown && !shown->present
                   && bestStanding.present && best->pubKeyAgreement != m_shown->pubKeyAgreement) {
            // Shown while dated ahead of this clock, it gives way to a device that publishes now;
            // nobody approved it yet.
            qCInfo(lcPairing, "'%s' is dated ahead of this clock; showing '%s' instead",
                   qUtf8Printable(m_shown->deviceName), qUtf8Printable(best->deviceName));
            show(*best, *m_crypto);
        }
    }

    if (m_approved) {
        // Completes only with the device the user approved, as it stands now.
        const auto approved = std::find_if(found.cbegin(), found.cend(), [&](const PeerRecord &record) {
            return record.pubKeyAgreement == m_approved->pubKeyAgreement;
        });
        if (approved != found.cend() && fresh(*approved) && approvesUs(*approved)) {
            finish(*approved);
            co_return Ok{};
        }
    }
    co_return co_await publishOwnRecord();
}

void PairingSession::finish(const PeerRecord &record)
{
    const PairedPeer peer{record.peerID(), record.deviceName, record.role, record.pubKeyAgreement, m_now(),
                          !record.deviceID.has_value()};
    m_approved.reset();
    stopLoop();
    m_store.add(peer);
    qCInfo(lcPairing, "paired with '%s'", qUtf8Printable(record.deviceName));
    withdrawApproval(m_options.keepApprovalAfterPairing);
    setPhase(Phase::paired(record.deviceName));
}

QCoro::Task<> PairingSession::runLoop(QPointer<PairingSession> self, quint64 loop)
{
    const auto live = [&] { return self && self->current(loop); };
    const auto fail = [&](const QString &text) {
        if (live())
            self->setPhase(Phase::failed(text));
    };

    const PairingCloud cloud = self->m_cloud;
    auto status = co_await cloud.accountStatus();
    if (!live())
        co_return;
    if (!status)
        co_return fail(status.error().message);
    if (*status != CloudAccountStatus::available) {
        self->setPhase(Phase::noICloud(noAccountText));
        co_return;
    }
    auto key = self->m_store.identity().agreementKey();
    if (!key)
        co_return fail(key.error().message());
    self->m_agreementKey = std::move(*key);
    auto published = co_await self->publishOwnRecord();
    if (!live())
        co_return;
    if (!published)
        co_return fail(published.error().message);
    self->setPhase(Phase::of(PhaseKind::waitingForPeer));
    // Any device of the account may answer, a phone or another Mac alike.
    qCInfo(lcPairing, "published %s record; waiting for a %s or another %s", rawValue(self->m_role).data(),
           rawValue(counterpart(self->m_role)).data(), rawValue(self->m_role).data());

    while (live()) {
        auto polled = co_await self->poll();
        if (!live())
            co_return;
        if (!polled)
            co_return fail(polled.error().message);
        Timers &timers = self->m_timers;
        const auto pause = self->m_options.pollInterval;
        co_await ownedSleep(timers, self, pause);
    }
}

} // namespace kestrel
