#pragma once

#include "kit/core/result.h"
#include "kit/net/peerendpoint.h"
#include "kit/pairing/pairedpeer.h"
#include "kit/punch/punchedpath.h"
#include "kit/punch/punchenvironment.h"
#include "kit/punch/punchstreams.h"

#include <QHash>
#include <QLatin1StringView>
#include <QObject>

#include <coroutine>
#include <functional>
#include <memory>

namespace kestrel {

class PunchTransport;
class SendFaults;
class UDPSocket;

// The dialling side of hole punching, for one paired Mac. It publishes its candidates with a
// connect request (which makes the Mac's listener ping it fast), reads the Mac's candidates
// from the Mac's record, and pings them until an authenticated `pong` or `ping` proves a path;
// then it opens a punched stream over it. A proven path is remembered and tried briefly first
// next time. Callers during one dial share it. Main thread only.
class PunchClient : public QObject {
    Q_OBJECT
public:
    enum class Dial { idle, verifying, punching };

    static constexpr std::chrono::milliseconds tickInterval{250};
    static constexpr std::chrono::milliseconds verifyFor{1500};
    static constexpr std::chrono::seconds punchFor{45};
    static constexpr std::chrono::seconds fetchEvery{3};
    static constexpr std::chrono::seconds announceEvery{12};

    static constexpr QLatin1StringView noSocketText{"Couldn't open a network connection on this Mac."};

    explicit PunchClient(PunchEnvironment env, QObject *parent = nullptr);
    ~PunchClient() override;

    // A started client stream to the peer (its first bytes held until its consumer starts), or
    // the error whose text the user sees. The key is derived afresh from the peer given, so a
    // peer paired again is dialled with its new key.
    QCoro::Task<Result<std::unique_ptr<PunchTransport>, PairingError>> open(PairedPeer peer);
    // The path alone.
    QCoro::Task<Result<PeerEndpoint, PairingError>> locate(PairedPeer peer);
    void forgetPath() { m_provenPeer.reset(); }

    Dial dial() const { return m_dial; }
    std::optional<PeerEndpoint> provenPeer() const { return m_provenPeer; }
    QList<PeerEndpoint> candidates() const { return m_candidates; }
    quint16 localPort() const;

private:
    using DialResult = Result<PeerEndpoint, PairingError>;
    using TimePoint = PunchClock::TimePoint;

    // Suspends a caller until the dial it joined ends.
    struct Waiter {
        PunchClient *client;
        std::shared_ptr<std::optional<DialResult>> result;
        bool await_ready() const noexcept { return result->has_value(); }
        void await_suspend(std::coroutine_handle<> handle) const;
        DialResult await_resume() const { return **result; }
    };
    Waiter path(const PairedPeer &peer, const QByteArray &key);

    bool ensureSocket();
    void startPunching();
    void announce();
    QCoro::Task<> fetchMacRecord(PairedPeer peer);
    void scheduleTick();
    void tick();
    void handleDatagram(const QByteArray &bytes, const PeerEndpoint &from);
    void prove(const PeerEndpoint &from);
    void finish(const DialResult &result);
    // What the dial tried, for a failure that found no path.
    QString tried() const;

    PunchEnvironment m_env;
    std::shared_ptr<UDPSocket> m_socket;
    std::shared_ptr<PunchPort> m_port;
    std::unique_ptr<PunchStreams> m_streams;
    std::unique_ptr<SendFaults> m_sendFaults;
    ReflexiveProbe m_probe;
    PairedPeer m_peer;  // of the latest dial
    QByteArray m_key;   // of the latest dial; every datagram is checked against it
    std::optional<PeerEndpoint> m_provenPeer;
    QList<PeerEndpoint> m_candidates;
    // What this dial learnt of the Mac's record, for the words of its failure.
    enum class Record { unread, missing, found };
    Record m_record = Record::unread;
    qint64 m_recordAge = 0; // seconds since its heartbeat, when found
    Dial m_dial = Dial::idle;
    std::vector<std::function<void(const DialResult &)>> m_waiters;
    quint64 m_tickGeneration = 0;
    bool m_gone = false; // being destroyed: waiters resume, nothing new starts
    TimePoint m_deadline{}, m_nextFetchAt{}, m_nextAnnounceAt{};
};

// The punched path of links: one client per paired Mac, made on first use and kept.
class PunchClients final : public PunchedPath {
public:
    explicit PunchClients(PunchEnvironment env) : m_env(std::move(env)) {}

    QCoro::Task<Result<std::unique_ptr<WireTransport>, PairingError>> open(const PairedPeer &peer) override;
    PunchClient &client(const PairedPeer &peer);

private:
    PunchEnvironment m_env;
    QHash<QString, std::shared_ptr<PunchClient>> m_clients;
};

} // namespace kestrel
