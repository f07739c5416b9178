#pragma once

#include "kit/core/timers.h"
#include "kit/wire/lineframer.h"
#include "kit/wire/messages.h"
#include "kit/wire/securechannel.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <optional>

namespace kestrel {
class WireTransport;
}

namespace kestrel::Wire {

// The client's end of one attempt over one transport: answers the challenge with its tag,
// sends its one request sealed once a sealed "ready" proves the Mac holds the same key,
// and then delivers the Mac's events until "done". Every way of failing becomes events
// (a local "failed" and "done", or "interrupted"), except those that leave the owner free
// to try another path: a plain refusal and a dead attempt, told through the outcome.
class ClientHandshake final : public QObject {
    Q_OBJECT
public:
    enum class Stage { awaitingChallenge, awaitingReady, streaming, finished };

    enum class Outcome {
        committed, // the request went out and the answer is being delivered, or the
                   // attempt delivered its own failure: no other path may be tried
        refused,   // the Mac refused this key with a plain "failed" (see refusal()); nothing delivered
        dead,      // nothing usable before the deadline, or the transport ended first; nothing delivered
    };

    // The transport stays the owner's. channelKey is the loopback key or the channel key
    // with the paired Mac; name is this device's name as the Mac will show it. The request
    // goes out as given (a constrained path shrinks its attachments beforehand).
    ClientHandshake(WireTransport *transport, QByteArray channelKey, QString name, Request request,
                    Timers &timers = Timers::system(), QObject *parent = nullptr);
    ~ClientHandshake() override;

    // Installs the transport's handlers, starts it (a running one is left as it is), and
    // reports dead if no outcome came within deadline. The deadline covers only the time
    // until the request is sent; the answer may take as long as the Mac needs.
    void start(std::chrono::milliseconds deadline);

    // Stops the attempt without reporting anything further: the owner gave up on it.
    void abandon();

    Stage stage() const { return m_stage; }
    std::optional<Outcome> outcome() const { return m_outcome; }
    // The Mac's plain "failed" when the outcome is refused.
    const std::optional<Event> &refusal() const { return m_refusal; }
    const QString &clientNonce() const { return m_clientNonce; }

Q_SIGNALS:
    // The first report of how the attempt went; later ones are dropped.
    void outcomeReported(kestrel::Wire::ClientHandshake::Outcome outcome);
    // One event for the reader: the Mac's, "ready" first, or one the attempt made itself.
    void eventReceived(const kestrel::Wire::Event &event);
    // No event follows: after "done", after the attempt's own "failed" and "done", or
    // after "interrupted".
    void ended();

private:
    void receive(const QByteArray &bytes);
    void handleLine(const QByteArray &line);
    void onChallenge(const QByteArray &line);
    void onReadyOrRefusal(const QByteArray &line);
    void onStreamed(const QByteArray &line);
    void onOverflow();
    void transportClosed(const std::optional<QString> &reason);

    // Each returns false when the receiver deleted us from its slot.
    bool report(Outcome outcome);
    bool deliver(const Event &event);
    void failAttempt(QStringView message);
    void interrupt(const std::optional<QString> &text);
    void endAndClose();
    void closeTransport();
    void stopDeadline() { m_deadlineArmed = false; }

    QPointer<WireTransport> m_transport;
    QByteArray m_channelKey;
    QString m_name;
    Request m_request;
    QString m_clientNonce;
    LineFramer m_framer;
    std::optional<SecureChannel> m_channel;
    Stage m_stage = Stage::awaitingChallenge;
    std::optional<Outcome> m_outcome;
    std::optional<Event> m_refusal;
    Timers &m_timers;
    bool m_deadlineArmed = false;
};

} // namespace kestrel::Wire
