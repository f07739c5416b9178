#pragma once

#include "host/server/requesthandlers.h"
#include "host/server/serverenvironment.h"
#include "host/turns/turnsink.h"
#include "kit/core/wakeup.h"
#include "kit/wire/messages.h"
#include "kit/wire/serverhandshake.h"

#include <QObject>
#include <QPointer>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace kestrel {

class PeerKeys;
class WireTransport;

// One link to this machine, from its challenge to its close: the server's end of the
// handshake, then the one request the link carries, answered sealed. Live turns deliver
// their events through it.
//
// Nobody has vouched for a link until it authenticates, so until then it is held short:
// it must start its first line within a short deadline and authenticate within a longer
// one, and a refused link reads nothing more and closes shortly after its refusal. One
// request per link: a second request line ends the link, so a sealed line recorded from it
// cannot be played into it again.
//
// A connection owns its transport and deletes itself once the link has closed; whoever
// keeps a pointer to it keeps a QPointer.
class Connection : public QObject, public TurnSink {
    Q_OBJECT
public:
    // Takes the transport over.
    Connection(std::unique_ptr<WireTransport> transport, std::shared_ptr<const ServerEnvironment> env,
               QObject *parent = nullptr);
    ~Connection() override;

    // Sends the challenge and starts reading.
    void start();
    // Sends one event sealed; nothing before authentication or after the close.
    void send(const Wire::Event &event) override;
    // Ends the link now.
    void close();
    // Ends the link now, dropping what it still had to send: its device is no longer trusted.
    void cut();

    bool waitingForAuth() const;
    // The name the client gave and whether it came in with the loopback key; set once it
    // authenticated.
    const QString &clientName() const { return m_name; }
    bool loopback() const { return m_loopback; }
    // The name this machine stored for the paired device whose key the client proved, whatever
    // name the client gave; empty for the workspace's own links.
    const QString &pairedName() const { return m_handshake.trustedName(); }

Q_SIGNALS:
    void authenticated();
    // Once, when the link has closed.
    void finished();

private:
    void onAuthenticated(const Wire::Auth &auth, bool loopback);
    // Cuts the link when the device it authenticated as is no longer paired.
    void checkStillPaired();
    void onRequest(const Wire::Request &request);
    void onClosed();
    void closeIfWaiting(bool silentOnly);
    QCoro::Task<> sendReady();

    // Request dispatch (requestdispatch.cpp).
    void dispatch(const Wire::Request &request);
    void dispatchSchedule(const Wire::Request &request);
    void dispatchFiles(const Wire::Request &request);
    void unknownRequest(const QString &kind);
    // The turn requests (turnrequests.cpp): the live turn or the watch sends their events.
    void prompt(const Wire::Request &request, const OpenCodeAdapter &adapter);
    void resume(const Wire::Request &request);
    void watch(const Wire::Request &request);
    void stopWatch();
    void leaveTurns();
    void respond(QCoro::Task<RequestHandlers::Reply> handler);
    // Answers with "failed" (transient only when true), then "done".
    void fail(const QString &text, bool transient = false);
    void sendDone();

    template <auto Handler>
    friend void answerThrough(Connection &, const Wire::Request &, const OpenCodeAdapter &);

    std::unique_ptr<WireTransport> m_transport;
    std::shared_ptr<const ServerEnvironment> m_env;
    std::shared_ptr<PeerKeys> m_peerKeys; // before the handshake, which trusts them
    Wire::ServerHandshake m_handshake;
    QUuid m_clientToken;
    QString m_name;
    bool m_loopback = false;
    bool m_requestSeen = false;
    bool m_finished = false;
    bool m_turnReceiver = false; // a prompt or resume made this link a turn's receiver
    CancelToken m_watch;
};

} // namespace kestrel
