#include "kit/mcp/mcphttplistener.h"

#include "kit/core/timers.h"
#include "kit/net/tcptransport.h"

#include <QSocketNotifier>
#include <QTcpServer>

#include <openssl/crypto.h>

#include <cerrno>
#include <tuple>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

// Hands each accepted socket over as its descriptor: Qt's own sockets close when the peer
// half-closes, and a client that shuts its sending side after its request still gets its answer.
class DescriptorServer final : public QTcpServer {
public:
    std::function<void(qintptr)> onDescriptor;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (onDescriptor)
            onDescriptor(descriptor);
        else
            ::close(int(descriptor));
    }
};

constexpr qsizetype readChunk = 65536;
constexpr qsizetype maxPendingRequests = 64;
constexpr qsizetype maxLingerBytes = 8 * 1024 * 1024;

} // namespace

// One accepted connection: its parser, the requests waiting for their answer, and the bytes
// not yet written. Requests are answered one at a time, in order.
class McpHTTPListener::Connection final : public QObject {
public:
    Connection(int fd, McpHTTPListener *owner) : QObject(owner), m_fd(fd), m_owner(owner), m_peer(TCPTransport::peerAddressOf(fd))
    {
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        m_readable = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        m_writable = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
        m_writable->setEnabled(false);
        connect(m_readable, &QSocketNotifier::activated, this, [this] { readSome(); });
        connect(m_writable, &QSocketNotifier::activated, this, [this] { writeSome(); });
    }

    ~Connection() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Working out or sending an answer: no deadline runs meanwhile.
    bool answering() const { return m_busy || !m_pending.isEmpty() || m_written < m_out.size(); }
    // Refused, its answer on the way out or lingering: done with, though its descriptor is held.
    bool closing() const { return m_stage != Stage::open; }
    bool closed() const { return m_stage == Stage::closed; }
    // Has sent a request with the right token.
    bool trusted() const { return m_trusted; }
    const QString &peer() const { return m_peer; }
    std::chrono::milliseconds lastActivity() const { return m_lastActivity; }

    // Applies the head deadline and the idle timeout; true when the connection was closed.
    bool checkDeadlines(std::chrono::milliseconds now)
    {
        if (closing() || answering())
            return false;
        if (m_headSince && now - *m_headSince >= headDeadline) {
            m_owner->refused(u"request head not complete in time"_s, m_peer);
            closeNow();
            return true;
        }
        if (now - m_lastActivity >= idleTimeout) {
            closeNow();
            return true;
        }
        return false;
    }

    void closeNow()
    {
        if (m_stage == Stage::closed)
            return;
        m_stage = Stage::closed;
        m_readable->setEnabled(false);
        m_writable->setEnabled(false);
        deleteLater();
    }

private:
    enum class Stage { open, refusing, lingering, closed };

    void readSome()
    {
        char buffer[readChunk];
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                closeNow();
            return;
        }
        if (m_stage == Stage::lingering) {
            m_discarded += got;
            if (got == 0 || m_discarded > maxLingerBytes)
                closeNow();
            return;
        }
        if (got == 0) {
            // The client has said all it will; what it asked for is still answered.
            m_peerDone = true;
            m_headSince.reset();
            m_readable->setEnabled(false);
            finishIfIdle();
            return;
        }
        const std::chrono::milliseconds now = m_owner->timers().now();
        m_lastActivity = now;
        auto requests = m_parser.feed(QByteArrayView(buffer, got));
        if (!requests) {
            m_owner->refused(u"malformed HTTP: "_s + HTTPRequestParser::errorName(requests.error()), m_peer);
            refuse(HTTPResponse::closing(400));
            return;
        }
        if (!requests->isEmpty())
            m_headChecked = false;
        for (HTTPRequest &request : *requests) {
            // A request that came whole in one read is judged here, as a head is: refused, it
            // ends the connection after the answers to what came before it.
            if (auto refusal = m_owner->refusal(request, m_peer)) {
                refuse(*refusal);
                return;
            }
            m_trusted = true;
            m_pending.append(std::move(request));
        }
        // A head is timed from its first byte; one complete is judged before its body is read.
        const HTTPRequest *head = m_parser.headInProgress();
        if (head || m_parser.buffered() == 0)
            m_headSince.reset();
        else if (!m_headSince || !requests->isEmpty())
            m_headSince = now;
        if (head && !std::exchange(m_headChecked, true)) {
            if (auto refusal = m_owner->refusal(*head, m_peer)) {
                refuse(*refusal);
                return;
            }
            m_trusted = true;
        }
        pump();
    }

    // Reads nothing more; the refusal leaves after the answers to what came before it.
    void refuse(QByteArray answer)
    {
        m_refusal = std::move(answer);
        m_stage = Stage::refusing;
        m_headSince.reset();
        m_readable->setEnabled(false);
        pump();
    }

    // Starts the answer to the oldest waiting request unless one is being worked out.
    void pump()
    {
        // A loop rather than recursion: answers that need no wait complete inside answer().
        if (m_pumping)
            return;
        m_pumping = true;
        while (!m_busy && !m_pending.isEmpty() && m_stage != Stage::closed) {
            m_busy = true;
            answer(m_pending.takeFirst());
        }
        m_pumping = false;
        updateReading();
        finishIfIdle();
    }

    QCoro::Task<> answer(HTTPRequest request)
    {
        QPointer<Connection> self(this);
        QPointer<McpHTTPListener> owner(m_owner);
        const QByteArray response = co_await owner->respond(std::move(request), m_peer);
        if (!self)
            co_return;
        m_busy = false;
        write(response);
        pump();
    }

    void updateReading()
    {
        if (m_stage != Stage::open || m_peerDone)
            return;
        const bool full = m_out.size() - m_written > maxQueuedOutput || m_pending.size() >= maxPendingRequests;
        m_readable->setEnabled(!full);
    }

    void finishIfIdle()
    {
        if (m_busy || !m_pending.isEmpty() || m_written < m_out.size())
            return;
        if (m_stage == Stage::refusing) {
            // After the answers to what came before it, so they leave in order.
            m_stage = Stage::lingering;
            write(std::exchange(m_refusal, {}));
            return;
        }
        if (m_peerDone)
            closeNow();
    }

    void write(const QByteArray &bytes)
    {
        if (m_stage == Stage::closed)
            return;
        if (m_written == m_out.size()) {
            m_out = bytes;
            m_written = 0;
        } else {
            m_out.append(bytes);
        }
        writeSome();
    }

    void writeSome()
    {
        while (m_written < m_out.size()) {
            const ssize_t sent = ::send(m_fd, m_out.constData() + m_written, size_t(m_out.size() - m_written),
                                        MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    m_writable->setEnabled(true);
                    return;
                }
                closeNow();
                return;
            }
            m_written += sent;
            m_lastActivity = m_owner->timers().now();
        }
        m_writable->setEnabled(false);
        m_out.clear();
        m_written = 0;
        if (m_stage == Stage::lingering) {
            // Everything is out: say so, then read until the client closes, so unread bytes of
            // its refused request cannot turn the close into a reset that swallows the 400.
            ::shutdown(m_fd, SHUT_WR);
            m_readable->setEnabled(true);
            QPointer<Connection> self(this);
            m_owner->timers().after(lingerAfterRefusal, this, [self] {
                if (self)
                    self->closeNow();
            });
            return;
        }
        updateReading();
        finishIfIdle();
    }

    int m_fd;
    McpHTTPListener *m_owner;
    QString m_peer;
    QSocketNotifier *m_readable;
    QSocketNotifier *m_writable;
    HTTPRequestParser m_parser;
    QList<HTTPRequest> m_pending;
    QByteArray m_out;
    QByteArray m_refusal;
    qsizetype m_written = 0;
    qint64 m_discarded = 0;
    Stage m_stage = Stage::open;
    bool m_busy = false;
    bool m_pumping = false;
    bool m_peerDone = false;
    bool m_headChecked = false;
    bool m_trusted = false;
    std::chrono::milliseconds m_lastActivity = m_owner->timers().now();
    // Since when a head has been awaited: from the start for the first request.
    std::optional<std::chrono::milliseconds> m_headSince = m_lastActivity;
};

McpHTTPListener::McpHTTPListener(std::shared_ptr<const McpToolServer> server, quint16 port, QString path,
                                 QByteArray token, Timers *timers, QObject *parent)
    : QObject(parent), m_server(std::move(server)), m_port(port), m_path(std::move(path)),
      m_expectedAuthorization("Bearer " + token), m_timers(timers)
{
}

McpHTTPListener::~McpHTTPListener()
{
    // Connections first: their answers in flight check for them, not for the listener.
    for (const QPointer<Connection> &connection : std::as_const(m_connections))
        delete connection.data();
}

Status<McpHTTPListener::StartError> McpHTTPListener::start()
{
    if (m_listener)
        return Ok{};
    auto *listener = new DescriptorServer;
    listener->setParent(this);
    listener->onDescriptor = [this](qintptr descriptor) { accept(descriptor); };
    // Loopback only: nothing off this machine may reach the tools.
    if (!listener->listen(QHostAddress::LocalHost, m_port)) {
        StartError error{listener->errorString(), listener->serverError() == QAbstractSocket::AddressInUseError};
        delete listener;
        setState(State{State::Kind::failed, error.message});
        return error;
    }
    connect(listener, &QTcpServer::acceptError, this, [this, listener](QAbstractSocket::SocketError) {
        setState(State{State::Kind::failed, listener->errorString()});
    });
    m_listener = listener;
    setState(State{State::Kind::ready, {}});
    return Ok{};
}

void McpHTTPListener::stop()
{
    if (!m_listener)
        return;
    delete m_listener;
    m_listener = nullptr;
    setState(State{});
}

quint16 McpHTTPListener::serverPort() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

int McpHTTPListener::connectionCount() const
{
    return int(std::count_if(m_connections.cbegin(), m_connections.cend(),
                             [](const QPointer<Connection> &c) { return !c.isNull(); }));
}

void McpHTTPListener::setState(State state)
{
    if (state == m_state)
        return;
    m_state = std::move(state);
    if (onState)
        onState(m_state);
}

Timers &McpHTTPListener::timers() const { return m_timers ? *m_timers : Timers::system(); }

void McpHTTPListener::accept(qintptr descriptor)
{
    // Refused connections still lingering count: each holds a descriptor.
    m_connections.removeIf([](const QPointer<Connection> &c) { return c.isNull() || c->closed(); });
    if (m_connections.size() >= maxConnections && !makeRoom()) {
        // Every one of them is being answered: the newcomer waits for nobody.
        refused(u"too many connections"_s, TCPTransport::peerAddressOf(descriptor));
        ::close(int(descriptor));
        return;
    }
    m_connections.append(new Connection(int(descriptor), this));
    if (!std::exchange(m_sweeping, true))
        timers().after(std::chrono::seconds(1), this, [this] { sweep(); });
}

bool McpHTTPListener::makeRoom()
{
    // Of those not being answered: a refused one first, then one that never showed the token,
    // then the one silent longest.
    auto rank = [](const Connection *c) { return std::tuple(!c->closing(), c->trusted(), c->lastActivity()); };
    Connection *victim = nullptr;
    for (const QPointer<Connection> &c : std::as_const(m_connections)) {
        if (c->answering() && !c->closing())
            continue;
        if (!victim || rank(c) < rank(victim))
            victim = c;
    }
    if (!victim)
        return false;
    if (!victim->closing()) {
        refused(victim->trusted() ? u"connection limit: closed the longest idle"_s
                                  : u"connection limit: closed one that never showed the token"_s,
                victim->peer());
    }
    victim->closeNow();
    m_connections.removeAll(victim);
    return true;
}

void McpHTTPListener::sweep()
{
    // One clock for every connection's deadlines, a pass a second while any is open.
    const std::chrono::milliseconds now = timers().now();
    m_connections.removeIf([&](const QPointer<Connection> &c) { return c.isNull() || c->checkDeadlines(now); });
    if (m_connections.isEmpty()) {
        m_sweeping = false;
        return;
    }
    timers().after(std::chrono::seconds(1), this, [this] { sweep(); });
}

void McpHTTPListener::refused(const QString &reason, const QString &address)
{
    if (onRefused)
        onRefused(reason, address);
}

bool McpHTTPListener::authorized(const HTTPRequest &request) const
{
    const QByteArray given = request.header(u"authorization"_s).value_or(QString()).toUtf8();
    // Constant time over the whole value: how much of a guess was right must not show.
    return given.size() == m_expectedAuthorization.size()
           && CRYPTO_memcmp(given.constData(), m_expectedAuthorization.constData(), size_t(given.size())) == 0;
}

std::optional<QByteArray> McpHTTPListener::refusal(const HTTPRequest &request, const QString &address)
{
    const qsizetype query = request.path.indexOf(u'?');
    if ((query < 0 ? QStringView(request.path) : QStringView(request.path).left(query)) != m_path)
        return HTTPResponse::closing(404);
    if (!authorized(request)) {
        refused(QString(badToken), address);
        return HTTPResponse::closing(401);
    }
    return std::nullopt;
}

QCoro::Task<QByteArray> McpHTTPListener::respond(HTTPRequest request, QString address)
{
    if (auto refused = refusal(request, address))
        co_return *refused;
    if (request.method == u"POST") {
        const std::shared_ptr<const McpToolServer> server = m_server;
        const std::optional<QByteArray> answer = co_await server->handle(std::move(request.body));
        if (!answer)
            co_return HTTPResponse::bytes(202);
        co_return HTTPResponse::bytes(200, {{"Content-Type", "application/json"}}, *answer);
    }
    // No sessions are kept, so ending one has nothing to do.
    if (request.method == u"DELETE")
        co_return HTTPResponse::bytes(200);
    co_return HTTPResponse::bytes(405);
}

} // namespace kestrel
