// Stands in for OpenCode's health route in the server's benchmarks.
#pragma once

#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>

namespace kestrel::bench {

// Stands in for OpenCode's health route: every request gets a healthy answer, kept alive.
class HealthServer : public QTcpServer {
public:
    HealthServer()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    static QHash<QTcpSocket *, QByteArray> buffers;
                    QByteArray &buffer = buffers[socket];
                    buffer += socket->readAll();
                    qsizetype end;
                    while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
                        buffer.remove(0, end + 4);
                        static const QByteArray body = R"({"healthy":true,"version":"bench"})";
                        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                      + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    }
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
};

} // namespace kestrel::bench
