#pragma once

#include "kit/wire/lineframer.h"
#include "kit/wire/messages.h"
#include "kit/wire/securechannel.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

namespace kestrel::test {

// A Mac on 127.0.0.1 that plays one part on every connection, for what a real server
// will not do on demand: keep quiet, hang up, refuse, or hold its "ready" until told.
class FakeMac : public QObject {
public:
    enum class Part {
        silent,    // accepts and says nothing
        hangUp,    // closes at once
        refuse,    // challenge, then on "auth" a plain "failed" and "done"
        holdReady, // challenge, then on "auth" waits for sendReady()
    };

    FakeMac(Part part, QByteArray key = {}, QString refusal = QStringLiteral("This device isn't paired with this Mac."))
        : m_part(part), m_key(std::move(key)), m_refusal(std::move(refusal))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                accept(socket);
        });
    }

    quint16 port() const { return m_server.serverPort(); }
    int connections() const { return m_connections; }
    // Lines each connection sent after its auth line.
    int linesAfterAuth() const { return m_linesAfterAuth; }
    bool authSeen() const { return m_authSeen; }

    // Sends the sealed "ready" on the newest connection that waits for it.
    void sendReady()
    {
        for (auto &link : m_links) {
            if (link->channel && link->socket) {
                Wire::Event ready(Wire::EventKind::ready);
                ready.compress = true;
                link->socket->write(*link->channel->seal(*ready.encode()));
            }
        }
    }

private:
    struct Link {
        QTcpSocket *socket;
        LineFramer framer{64 * 1024};
        QString nonce = QStringLiteral("0123456789abcdef0123456789abcdef");
        std::optional<Wire::SecureChannel> channel;
        bool authed = false;
    };

    void accept(QTcpSocket *socket)
    {
        ++m_connections;
        socket->setParent(this);
        if (m_part == Part::hangUp) {
            socket->abort();
            return;
        }
        if (m_part == Part::silent)
            return;
        auto link = std::make_unique<Link>();
        link->socket = socket;
        Link *raw = link.get();
        m_links.push_back(std::move(link));
        Wire::Event challenge(Wire::EventKind::challenge);
        challenge.text = raw->nonce;
        socket->write(*Wire::Event::plainLine(challenge));
        connect(socket, &QTcpSocket::readyRead, this, [this, raw] {
            for (const QByteArray &line : raw->framer.feed(raw->socket->readAll()))
                onLine(*raw, line);
        });
    }

    void onLine(Link &link, const QByteArray &line)
    {
        if (link.authed) {
            ++m_linesAfterAuth;
            return;
        }
        const auto auth = Wire::Auth::decode(line);
        if (!auth)
            return;
        link.authed = true;
        m_authSeen = true;
        if (m_part == Part::refuse) {
            Wire::Event failed(Wire::EventKind::failed);
            failed.text = m_refusal;
            link.socket->write(*Wire::Event::plainLine(failed));
            link.socket->write(*Wire::Event::plainLine(Wire::Event(Wire::EventKind::done)));
            link.socket->disconnectFromHost();
            return;
        }
        link.channel = Wire::SecureChannel::derive(m_key, link.nonce, auth->nonce);
    }

    Part m_part;
    QByteArray m_key;
    QString m_refusal;
    QTcpServer m_server;
    std::vector<std::unique_ptr<Link>> m_links;
    int m_connections = 0;
    int m_linesAfterAuth = 0;
    bool m_authSeen = false;
};

} // namespace kestrel::test
