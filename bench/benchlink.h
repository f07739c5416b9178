// A paired device's side of one link, on a blocking loopback socket of its own, for the server's
// benchmarks: it connects (from a chosen loopback address when asked), reads the challenge,
// authenticates, then sends sealed requests and reads sealed events. `statusCycle` is the one
// request cycle the benches time: "ready", one "status", "done".
#pragma once

#include "kit/wire/messages.h"
#include "kit/wire/securechannel.h"
#include "kit/wire/security.h"
#include "kit/wire/squeeze.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace kestrel::bench {

class BenchLink {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to 127.0.0.1:port from `source` (any loopback address; the kernel's choice when
    // empty). Every read gives up once `limit` has passed since the connect began.
    BenchLink(quint16 port, const char *source = nullptr, std::chrono::milliseconds limit = std::chrono::seconds(30))
        : m_start(Clock::now()), m_deadline(m_start + limit)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return;
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Bounds the connect too: a handshake whose first packets the kernel dropped is retried
        // for minutes otherwise.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
        const timeval bound{time_t(us / 1000000), suseconds_t(us % 1000000)};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        if (source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            if (::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
                return;
        }
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) == 0;
        m_connectedAt = Clock::now();
    }
    ~BenchLink()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    BenchLink(const BenchLink &) = delete;
    BenchLink &operator=(const BenchLink &) = delete;

    bool connected() const { return m_connected; }
    int descriptor() const { return m_fd; }
    Clock::time_point start() const { return m_start; }
    // Milliseconds from the start of the connect to its end, and to the challenge.
    double connectMs() const { return ms(m_connectedAt); }
    double challengeMs() const { return m_challengeAt ? ms(*m_challengeAt) : -1; }

    // Reads the challenge and answers it with `key` under `name`; false when no challenge came.
    bool authenticate(const QByteArray &key, const QString &name = QStringLiteral("Phone"))
    {
        const auto line = readLine();
        if (!line)
            return false;
        const auto challenge = Wire::Event::decode(*line);
        if (!challenge || !challenge->is(Wire::EventKind::challenge))
            return false;
        m_challengeAt = Clock::now();
        const QString serverNonce = challenge->text.value_or(QString());
        const QString clientNonce = Wire::Security::makeNonce();
        m_channel = Wire::SecureChannel::derive(key, serverNonce, clientNonce);
        const QString tag = Wire::Security::authTag(key, serverNonce, clientNonce, name);
        return m_channel && write(Wire::Auth(name, clientNonce, tag, true).encode().value() + '\n');
    }

    bool send(const Wire::Request &request)
    {
        const auto encoded = request.encode();
        const auto sealed = m_channel && encoded ? m_channel->seal(*encoded) : std::nullopt;
        return sealed && write(*sealed);
    }

    // The next sealed event; nothing when the link closed, the limit passed or the line does
    // not open.
    std::optional<Wire::Event> nextEvent()
    {
        const auto line = readLine();
        if (!line || !m_channel)
            return std::nullopt;
        const auto payload = m_channel->open(*line);
        const auto json = payload ? Wire::Squeeze::decompress(*payload) : std::nullopt;
        if (!json)
            return std::nullopt;
        auto event = Wire::Event::decode(*json);
        if (!event)
            return std::nullopt;
        return std::move(*event);
    }

    std::optional<QByteArray> readLine()
    {
        for (;;) {
            if (const qsizetype end = m_buffer.indexOf('\n'); end >= 0) {
                QByteArray line = m_buffer.left(end);
                m_buffer.remove(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_deadline - Clock::now());
            if (!m_connected || left.count() <= 0)
                return std::nullopt;
            timeval timeout{time_t(left.count() / 1000000), suseconds_t(left.count() % 1000000)};
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            char chunk[16384];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n <= 0) {
                m_closed = n == 0 || errno == ECONNRESET;
                return std::nullopt;
            }
            m_buffer.append(chunk, n);
        }
    }

    bool write(const QByteArray &bytes)
    {
        return m_connected && ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }

    // Whether the last failed read met the server's close rather than the limit.
    bool closedByPeer() const { return m_closed; }

private:
    double ms(Clock::time_point at) const { return std::chrono::duration<double, std::milli>(at - m_start).count(); }

    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    Clock::time_point m_start;
    Clock::time_point m_connectedAt;
    Clock::time_point m_deadline;
    std::optional<Clock::time_point> m_challengeAt;
    std::optional<Wire::SecureChannel> m_channel;
    QByteArray m_buffer;
};

// One timed "status" cycle and, when it failed, where.
struct StatusCycle {
    enum class Failure { none, connect, noChallenge, closedAfterAuth, limit };
    Failure failure = Failure::none;
    double totalMs = -1; // to "done", or to the failure
    double connectMs = -1;
    double challengeMs = -1;

    bool done() const { return failure == Failure::none; }
    const char *failureText() const
    {
        switch (failure) {
        case Failure::none:
            return "none";
        case Failure::connect:
            return "connect failed";
        case Failure::noChallenge:
            return "closed before the challenge";
        case Failure::closedAfterAuth:
            return "closed after the challenge";
        case Failure::limit:
            return "over the time limit";
        }
        return "";
    }
};

// Connect, authenticate with `key`, "status" once "ready" came, until "done".
inline StatusCycle statusCycle(quint16 port, const QByteArray &key, const QString &name = QStringLiteral("Phone"),
                               const char *source = nullptr, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    StatusCycle cycle;
    BenchLink link(port, source, limit);
    cycle.connectMs = link.connectMs();
    const auto failed = [&](StatusCycle::Failure closed) {
        cycle.failure = link.closedByPeer() ? closed : StatusCycle::Failure::limit;
        cycle.totalMs = std::chrono::duration<double, std::milli>(BenchLink::Clock::now() - link.start()).count();
        return cycle;
    };
    if (!link.connected()) {
        cycle.failure = StatusCycle::Failure::connect;
        return cycle;
    }
    const bool authenticated = link.authenticate(key, name);
    cycle.challengeMs = link.challengeMs();
    if (!authenticated)
        return failed(cycle.challengeMs < 0 ? StatusCycle::Failure::noChallenge : StatusCycle::Failure::closedAfterAuth);
    static const Wire::Request request(Wire::RequestKind::status);
    while (const auto event = link.nextEvent()) {
        if (event->is(Wire::EventKind::ready)) {
            link.send(request);
        } else if (event->is(Wire::EventKind::done)) {
            cycle.totalMs = std::chrono::duration<double, std::milli>(BenchLink::Clock::now() - link.start()).count();
            return cycle;
        }
    }
    return failed(StatusCycle::Failure::closedAfterAuth);
}

} // namespace kestrel::bench
