#pragma once

#include "kit/core/bytebudget.h"
#include "kit/model/capabilities.h"
#include "kit/wire/constants.h"
#include "kit/wire/lineframer.h"
#include "kit/wire/messages.h"
#include "kit/wire/refusallog.h"
#include "kit/wire/securechannel.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace kestrel {
class Timers;
class WireTransport;
}

namespace kestrel::Wire {

// A key the server accepts a client's tag under.
struct TrustedKey {
    QByteArray key;
    bool loopback = false; // the desktop workspace's per-launch key
    QString name;          // the paired device's name as stored here; empty for the workspace
};

// The server's end of one link: sends the challenge, checks every line that arrives
// before the channel exists as an authentication attempt, derives the channel, and from
// then on opens each line into a request. It sends nothing sealed to a client whose tag
// did not verify, and nothing plain once the channel exists.
class ServerHandshake final : public QObject {
    Q_OBJECT
public:
    enum class State {
        awaitingAuthentication,
        failing,       // refusal sent; the transport closes after closeDelay
        authenticated, // every line is a sealed request
        closed,
    };

    struct Trust {
        // Asked afresh for each attempt, in the order keys are tried: the loopback key,
        // then each paired device's channel key in store order (unusable ones left out).
        std::function<QList<TrustedKey>()> keys;
        // Whether any paired device is stored (usable or not); picks the refusal text.
        std::function<bool()> hasPairedDevices;
    };

    static constexpr std::chrono::milliseconds refusalCloseDelay{500};
    // The most a link may hold unsent: one largest line. A reader further behind than that is
    // not reading, and its link is dropped.
    static constexpr qint64 maxUnsent = maxSealedLine;
    // Events that may hold this much on their way out are encoded, compressed and sealed on the
    // background pool, so a large answer does not hold up every other link.
    static constexpr qsizetype backgroundPayload = qsizetype(256) * 1024;
    // A large line goes to the transport this much at a time, as it drains.
    static constexpr qsizetype sendPiece = qsizetype(256) * 1024;

    // The transport stays the owner's; it must outlive this object or be deleted with it.
    ServerHandshake(WireTransport *transport, Trust trust, QObject *parent = nullptr);
    ~ServerHandshake() override;

    // Installs the transport's handlers, starts it and sends the challenge.
    void start();

    // One event sealed, compressed first when the client reads compressed payloads and it
    // is large enough; events leave in the order they were sent. False, with nothing sent,
    // before authentication or when the event cannot be encoded or sealed. What waits unsent
    // draws on the budget: an event it has no room for ends the answer with the transient
    // refusal ("… other large answers are still on their way …") and nothing is sent after it
    // (the link closes once it has left, after the close delay); one that would leave more than
    // maxUnsent waiting drops the link. A request the budget has no room for is refused the same
    // way, with the limit in its words.
    bool send(const Event &event);
    // Bytes held for the client: still being sealed, sealed and not yet sent, or sent and not
    // yet acknowledged by a transport that keeps them until then.
    qint64 unsent() const;
    // The "ready" event: compress true (the server always reads compressed payloads).
    bool sendReady(std::optional<Capabilities> capabilities);

    // The plain refusal: "failed" with message, then "done"; the transport closes after
    // closeDelay whatever happens meanwhile. Only before the channel exists.
    void fail(const QString &message);

    // Ends the link now.
    void close();
    // Ends the link now and drops what it still had to send.
    void abort();

    State state() const { return m_state; }
    // Whether any byte has come from the client.
    bool heardFrom() const { return m_heardFrom; }
    // Bytes received so far, and whether a line has begun and not yet ended.
    qint64 received() const { return m_received; }
    bool partialLine() const { return m_framer.buffered() > 0; }
    // Which trusted key the client proved itself with: a short fingerprint of it, the same
    // for every link of one peer; empty before authentication.
    const QByteArray &peerId() const { return m_peerId; }
    const QString &serverNonce() const { return m_serverNonce; }
    bool peerCompresses() const { return m_peerCompresses; }
    // The stored name of the key the client proved itself with (not the name it gave).
    const QString &trustedName() const { return m_trustedName; }
    const std::optional<SecureChannel> &channel() const { return m_channel; }
    // The key the client proved it holds; empty before authentication.
    const QByteArray &trustedKey() const { return m_trustedKey; }

    void setCloseDelay(std::chrono::milliseconds delay) { m_closeDelay = delay; }
    // Where the close after a refusal waits: the owner's queue of deadlines. A handshake left
    // alone arms a timer of its own.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;
    void setCloseScheduler(Scheduler scheduler) { m_closeScheduler = std::move(scheduler); }
    // The clock bytes are timed on; real time when none is given.
    void setTimers(Timers *timers) { m_timers = timers; }
    // When the latest bytes came, on that clock; zero before any.
    std::chrono::milliseconds lastReceivedAt() const { return m_lastReceivedAt; }
    // Where refused tags are counted; the server shares one among its links. A handshake
    // left alone keeps its own.
    void setRefusalLog(std::shared_ptr<RefusalLog> log) { m_refusals = std::move(log); }
    const std::shared_ptr<RefusalLog> &refusalLog() const { return m_refusals; }
    // The client's address, empty when the transport has none or is gone.
    QString peerAddress() const;
    // What the link's request bytes are drawn from; the server shares one among its links.
    // A handshake left alone keeps its own, of the default size. Before authentication.
    void setBudget(std::shared_ptr<ByteBudget> budget)
    {
        m_outShare = ByteBudget::Share(budget);
        m_share = ByteBudget::Share(std::move(budget));
    }

Q_SIGNALS:
    // A tag verified: the channel exists. The owner registers the client and sends ready.
    void authenticated(const kestrel::Wire::Auth &auth, bool loopback);
    // One request opened from a sealed line.
    void requestReceived(const kestrel::Wire::Request &request);
    // A sealed line that is a request with a wrong field: `text` says which, for the client.
    void requestRefused(const QString &text);
    // The link ended (the transport closed, or close() or a bad line ended it); once.
    void closed();
    // After authentication: bytes came that begin a line and do not end it.
    void lineBegun();
    // The client was told it may not in; the link only waits for its close from here.
    void refused();

private:
    void receive(const QByteArray &bytes);
    void handleLine(const QByteArray &line);
    void authenticate(const QByteArray &line);
    void handleRequestLine(QByteArray line);
    // largest: the most bytes one step of it held.
    std::optional<Request> openRequest(QByteArray line, qint64 &largest, std::optional<QString> &fieldProblem);
    // Draws what the link holds now (the request it decoded, the bytes it has not framed
    // yet, and extra); false, having refused the request, when the budget has no room for it.
    bool draw(qint64 extra = 0);
    // needed: what the request would hold at least.
    void overBudget(qint64 needed);
    // what: the answer's subject as the user knows it (a file's path).
    void answerOverBudget(const QString &what);
    // Ends the link's one answer early with "failed" and "done"; nothing is sent or read after,
    // and the link closes once they have left (after the close delay).
    void refuse(const QString &text, bool transient);
    void end(bool dropQueued);
    void transportClosed();
    void finish();
    void sendPlain(const Event &event);
    // A sealed line leaves now, or behind the lines still being sealed.
    bool transmit(QByteArray line);
    void flushOutgoing();
    // Draws what waits unsent; false, drawing nothing, when the budget has no room.
    bool drawUnsent(qint64 extra = 0);
    void noteUnsent();

    QPointer<WireTransport> m_transport;
    Trust m_trust;
    LineFramer m_framer;
    QString m_serverNonce;
    std::optional<SecureChannel> m_channel;
    QByteArray m_trustedKey;
    bool m_peerCompresses = false;
    QString m_trustedName;
    State m_state = State::awaitingAuthentication;
    std::chrono::milliseconds m_closeDelay = refusalCloseDelay;
    bool m_closeScheduled = false;
    Scheduler m_closeScheduler;
    Timers *m_timers = nullptr;
    std::chrono::milliseconds m_lastReceivedAt{0};
    bool m_heardFrom = false;
    qint64 m_received = 0;
    QByteArray m_peerId;
    std::shared_ptr<RefusalLog> m_refusals = std::make_shared<RefusalLog>();
    ByteBudget::Share m_share{std::make_shared<ByteBudget>(defaultRequestBudget)};
    qint64 m_held = 0; // what the decoded request may hold, counted until the link goes
    // Lines in the order they leave; one still being sealed holds back those behind it.
    struct Outgoing {
        QByteArray line;
        qint64 sent = 0;     // handed to the transport so far
        qint64 reserved = 0; // drawn for what of it has not been handed over yet
        bool ready = false;
        bool failed = false;
    };
    void lineMade(Outgoing &made);
    bool m_flushing = false;
    std::deque<std::shared_ptr<Outgoing>> m_outgoing;
    qint64 m_outgoingBytes = 0;
    ByteBudget::Share m_outShare{m_share.budget()};
    bool m_largeSent = false; // give memory back once it has left
    bool m_refused = false;   // the answer ended in a refusal for want of room
    bool m_closeWhenSent = false; // refused: closes once what is queued has left
};

} // namespace kestrel::Wire
