#pragma once

#include "kit/pairing/pairingcloud.h"
#include "kit/pairing/pairingcrypto.h"
#include "kit/pairing/peerrecord.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace kestrel {

class PairingStore;
class Timers;

// One attempt to pair this device with another device of the same account, and the
// revocation of pairings. Both devices run the same steps: publish their own record, look
// for the other's, show the six-digit code both derive from their public keys, and store
// the other once both users approved. Nothing is typed; only public keys leave the device.
//
// Main thread. The phase and its name, code and text are properties, changed together and
// announced with one phaseChanged().
class PairingSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(PhaseKind phaseKind READ phaseKind NOTIFY phaseChanged)
    Q_PROPERTY(QString peerName READ peerName NOTIFY phaseChanged)
    Q_PROPERTY(QString code READ code NOTIFY phaseChanged)
    Q_PROPERTY(QString text READ text NOTIFY phaseChanged)
    Q_PROPERTY(bool running READ running NOTIFY phaseChanged)
public:
    enum class PhaseKind {
        idle,                   // nothing runs
        initializing,           // account check, keys, first publication
        noICloud,               // no account; `text` says so
        waitingForPeer,         // own record published, no other device seen yet
        peerFound,              // `name` and `sas` shown; Approve offered
        waitingForPeerApproval, // approved here, waiting for the other device
        paired,                 // `name` stored as a paired peer
        failed,                 // the attempt stopped; `text` says why
    };
    Q_ENUM(PhaseKind)

    struct Phase {
        PhaseKind kind = PhaseKind::idle;
        QString name; // peerFound, waitingForPeerApproval, paired
        QString sas;  // peerFound, waitingForPeerApproval
        QString text; // noICloud, failed

        static Phase idle() { return {}; }
        static Phase of(PhaseKind kind) { return {kind, {}, {}, {}}; }
        static Phase peerFound(QString name, QString sas) { return {PhaseKind::peerFound, name, sas, {}}; }
        static Phase waitingForPeerApproval(QString name, QString sas)
        {
            return {PhaseKind::waitingForPeerApproval, name, sas, {}};
        }
        static Phase paired(QString name) { return {PhaseKind::paired, name, {}, {}}; }
        static Phase noICloud(QString text) { return {PhaseKind::noICloud, {}, {}, text}; }
        static Phase failed(QString text) { return {PhaseKind::failed, {}, {}, text}; }

        bool operator==(const Phase &) const = default;
    };

    static const QString noAccountText;
    // Shown while looking when this device could not be listed where the others look for it.
    static QString unlistedText(const QString &reason);

    struct Options {
        QString deviceName = Pairing::deviceName();
        std::chrono::milliseconds pollInterval{std::chrono::seconds(3)};
        // A record whose heartbeat is older is seen but not offered.
        std::chrono::milliseconds freshFor{std::chrono::seconds(120)};
        // How far ahead of this clock another device's heartbeat may be before it counts as
        // written when first seen plus this much: a record dated far ahead of time must not
        // stay fresh for ever.
        std::chrono::milliseconds clockSkew{std::chrono::seconds(60)};
        // After pairing, this device keeps its approval published this long, so the other
        // device, which may complete a poll later, still sees it; then it is withdrawn.
        std::chrono::milliseconds keepApprovalAfterPairing{std::chrono::seconds(15)};
    };

    using Clock = std::function<Date()>;

    // `cloud` names this device by its id; `store` is the paired-peer list, whose identity
    // holds this device's keys; `timers` and `now` carry the polling pause and the clock.
    PairingSession(PairingCloud cloud, PairingStore &store, Timers &timers, Clock now, Options options,
                   QObject *parent = nullptr);
    // Over the shared database, store, timers and the system clock.
    explicit PairingSession(QObject *parent = nullptr);
    ~PairingSession() override;

    const Phase &phase() const { return m_phase; }
    PhaseKind phaseKind() const { return m_phase.kind; }
    QString peerName() const { return m_phase.name; }
    QString code() const { return m_phase.sas; }
    QString text() const { return m_phase.text; }
    // An attempt holds its loop until cancel(), even after failing or finding no account.
    bool running() const { return m_loop.has_value(); }
    DeviceRole role() const { return m_role; }

    // Starts an attempt, unless one is held.
    void start();
    // Stops the attempt; phase idle unless paired.
    void cancel();
    // Approves the device whose name and code are shown; nothing while none is shown.
    void approve();
    // Ends the pairing with one peer; with the last one, this device's keys and every
    // record it published go too.
    void revoke(const PairedPeer &peer);
    // Ends every pairing of this device.
    void forgetAll();

    // Runs until the work started by approve(), revoke() and the withdrawals has finished.
    bool busy() const { return m_background > 0; }

Q_SIGNALS:
    void phaseChanged();
    // The background work has finished (see busy()).
    void idle();

private:
    static QCoro::Task<> runLoop(QPointer<PairingSession> self, quint64 loop);
    QCoro::Task<CloudResult<Ok>> poll();
    QCoro::Task<QList<PeerRecord>> candidates();
    QCoro::Task<CloudResult<Ok>> publishOwnRecord();
    void finish(const PeerRecord &record);
    void setPhase(Phase phase);
    bool current(quint64 loop) const { return m_loop == loop; }
    bool fresh(const PeerRecord &record);
    // The heartbeat as this device counts it; see Options::clockSkew.
    Date heartbeatOf(const PeerRecord &record);
    // How a candidate ranks: a fresh record before a stale one, one dated no later than this
    // clock before one dated ahead of it, then the later heartbeat.
    struct Standing {
        bool fresh = false;
        bool present = false;
        Date heartbeat;
    };
    Standing standingOf(const PeerRecord &record);
    static bool outranks(const Standing &a, const Standing &b);
    // Whether the record carries one of this device's own keys.
    bool isOwn(const PeerRecord &record) const;
    bool approvesUs(const PeerRecord &record) const;
    // The code and channel key of the record's key; nothing for a key no code can be made of
    // (logged the first time it is seen).
    std::optional<PairingCrypto> cryptoFor(const PeerRecord &record);
    // The shown record is gone, has another key or stopped being renewed: its code is no longer
    // worth comparing.
    void forgetShown(const char *why);
    // Shows another record's name and code in place of the one shown, not yet approved.
    void show(const PeerRecord &record, const PairingCrypto &crypto);
    // Publishes once without an approval, after the delay.
    void withdrawApproval(std::chrono::milliseconds after);
    void runInBackground(QCoro::Task<> task);
    static QCoro::Task<> track(QPointer<PairingSession> self, QCoro::Task<> task);
    void stopLoop();

    PairingCloud m_cloud;
    PairingStore &m_store;
    Timers &m_timers;
    Clock m_now;
    Options m_options;
    const DeviceRole m_role = DeviceRole::mac;

    Phase m_phase;
    std::optional<AgreementKey> m_agreementKey;
    QByteArray m_ownSigningKey; // known once this device has published
    bool m_ownRecordLogged = false;
    std::optional<PairingCrypto> m_crypto;
    std::optional<PeerRecord> m_peer;
    // The record whose name and code the phase shows, and the one the user approved.
    std::optional<PeerRecord> m_shown;
    std::optional<PeerRecord> m_approved;
    // Keys no code can be made of, each logged once.
    QSet<QByteArray> m_unusableKeys;
    // Heartbeats dated ahead of time, by key: the heartbeat as written and as counted.
    QHash<QByteArray, std::pair<Date, Date>> m_futureHeartbeats;
    std::optional<quint64> m_loop;
    quint64 m_nextLoop = 1;
    // Withdrawals of an approval still pending; a newer attempt or a revocation drops them.
    quint64 m_withdrawal = 0;
    int m_background = 0;
};

} // namespace kestrel
