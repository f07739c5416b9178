#pragma once

#include "host/link/linkcontext.h"
#include "kit/wire/messages.h"
#include "kit/wire/serverhandshake.h"

#include <QObject>
#include <QPointer>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace kestrel {

class LinkDeadlines;
class PeerKeys;
class WireTransport;

// One link to this machine, from its challenge to its close: the server's end of the
// handshake, then the one request the link carries, answered sealed through its dispatch.
// Live turns deliver their events through it.
//
// Nobody has vouched for a link until it authenticates, so until then it is held short: its
// owner closes it when it has not started its first line, or not authenticated, by their
// deadlines, and a refused link reads nothing more and closes shortly after its refusal. One
// request per link: a second request line ends the link, so a sealed line recorded from it
// cannot be played into it again. An authenticated link is idle while it carries no request
// under way (none yet, or its answer has ended); its owner closes links idle too long.
//
// A connection owns its transport and deletes itself once the link has closed; whoever
// keeps a pointer to it keeps a QPointer.
class Connection : public QObject, public RequestLink {
    Q_OBJECT
public:
    // Takes the transport over.
    Connection(std::unique_ptr<WireTransport> transport, std::shared_ptr<const LinkContext> env,
               QObject *parent = nullptr);
    ~Connection() override;

    // Sends the challenge and starts reading. The deadlines are the owner's to keep; the close
    // after a refusal waits on `deadlines` when given.
    void start(LinkDeadlines *deadlines = nullptr);
    // Sends one event sealed; nothing before authentication or after the close.
    void send(const Wire::Event &event) override;
    // Ends the link now.
    void close();
    // Ends the link now, dropping what it still had to send: its device is no longer trusted.
    void cut();

    bool waitingForAuth() const;
    // Not yet authenticated and not yet closed: waiting, or refused and closing shortly.
    bool beforeAuth() const;
    bool closed() const { return m_finished; }
    // The client's address without a port; empty when the link has none.
    QString peerAddress() const { return m_handshake.peerAddress(); }
    // Whether any byte has come from the client.
    bool heardFrom() const { return m_handshake.heardFrom(); }
    // The link's round trip, as its transport measures it.
    std::optional<std::chrono::microseconds> roundTrip() const;
    // Bytes from the client have arrived and wait to be read.
    bool bytesArrived() const;
    // Closes the link when it is still waiting to authenticate (and, with silentOnly, has sent
    // nothing yet); returns whether it did.
    bool closeIfWaiting(bool silentOnly);

    // Authenticated, with no request under way. The generation moves each time the link turns
    // idle or busy, so a deadline set when it turned idle can tell it is still the same idleness.
    bool idle() const { return m_authenticated && !m_finished && !m_busy; }
    quint64 idleGeneration() const { return m_idleGeneration; }
    // Bytes received so far, and whether a line has begun and not ended.
    qint64 received() const { return m_handshake.received(); }
    // When the latest bytes came, on the environment's clock.
    std::chrono::milliseconds lastReceivedAt() const { return m_handshake.lastReceivedAt(); }
    bool partialLine() const { return m_handshake.partialLine(); }
    // The key the client proved itself with, as a fingerprint shared by all of one peer's links.
    const QByteArray &peerId() const { return m_handshake.peerId(); }
    // The name the client gave and whether it came in with the loopback key; set once it
    // authenticated.
    const QString &clientName() const { return m_name; }
    bool loopback() const override { return m_loopback; }
    // The name this machine stored for the paired device whose key the client proved, whatever
    // name the client gave; empty for the workspace's own links.
    const QString &pairedName() const override { return m_handshake.trustedName(); }

Q_SIGNALS:
    void authenticated();
    // The link turned idle (see idle()).
    void idleStarted();
    // After authentication, a line has begun to arrive.
    void lineBegun();
    // The client was refused; the link closes shortly.
    void refused();
    // Once, when the link has closed.
    void finished();

private:
    void onAuthenticated(const Wire::Auth &auth, bool loopback);
    // Cuts the link when the device it authenticated as is no longer paired.
    void checkStillPaired();
    void onRequest(const Wire::Request &request);
    void onBadRequest(const QString &text);
    void onClosed();
    void setBusy(bool busy);
    void answered() override { setBusy(false); }
    QCoro::Task<> sendReady();

    std::unique_ptr<WireTransport> m_transport;
    std::shared_ptr<const LinkContext> m_env;
    std::shared_ptr<PeerKeys> m_peerKeys; // before the handshake, which trusts them
    Wire::ServerHandshake m_handshake;
    QUuid m_clientToken;
    QString m_name;
    bool m_loopback = false;
    bool m_requestSeen = false;
    bool m_readySent = false;
    bool m_authenticated = false;
    bool m_busy = false;
    quint64 m_idleGeneration = 0;
    bool m_finished = false;
    std::unique_ptr<LinkRequests> m_requests = m_env->requestsFor(*this);
};

} // namespace kestrel
