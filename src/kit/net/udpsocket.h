#pragma once

#include "kit/core/result.h"
#include "kit/net/peerendpoint.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace kestrel {

// Where punched datagrams leave: the UDP socket, or an in-memory link in tests.
class DatagramPort {
public:
    virtual ~DatagramPort() = default;
    virtual void send(const QByteArray &bytes, const PeerEndpoint &to) = 0;
};

// One IPv4 UDP socket, read on the thread that made it. Its owner keeps it; the punched
// streams that send through it share it and never close it.
class UDPSocket final : public QObject, public DatagramPort {
    Q_OBJECT
public:
    // Datagrams longer than this arrive cut to it; punched ones are at most 1149 bytes.
    static constexpr qsizetype readSize = 2048;
    // The receive buffer asked for, in bytes.
    static constexpr int receiveBuffer = 4 * 1024 * 1024;

    using DatagramHandler = std::function<void(const QByteArray &bytes, const PeerEndpoint &from)>;
    using SendErrorHandler = std::function<void(int code, const QString &destination)>;

    // Binds the wildcard address on port, falling back to a port the system chooses when that
    // one is taken, and starts reading. The error texts say which call failed.
    static Result<std::shared_ptr<UDPSocket>> open(quint16 port);
    // Binds the given IPv4 address only (tests keep their traffic on loopback).
    static Result<std::shared_ptr<UDPSocket>> open(const QString &address, quint16 port);
    ~UDPSocket() override;

    // Both may be replaced or cleared at any time.
    DatagramHandler onDatagram;
    SendErrorHandler onSendError;

    // One datagram at once, no queueing: a host that is not a dotted IPv4 address sends
    // nothing, and a refused send reaches onSendError. Nothing after close().
    void send(const QByteArray &bytes, const PeerEndpoint &to) override;
    // Stops reading and closes the descriptor; later calls do nothing.
    void close();
    bool isClosed() const { return m_fd < 0; }
    // The bound port, 0 once closed.
    quint16 localPort() const;

private:
    explicit UDPSocket(int fd);
    void readPending();

    int m_fd;
    QSocketNotifier *m_notifier;
};

// This machine's addresses worth offering a peer: IPv4, up, not loopback, not a tunnel or
// point-to-point link, not link-local, not in the shared address space. In the order the
// system lists them, duplicates kept.
QStringList localIPv4Addresses();

// Whether an address text lies in 10/8, 172.16/12 or 192.168/16.
bool isPrivateAddress(QStringView address);
// Whether an address text lies in the shared address space 100.64/10.
bool isSharedAddress(QStringView address);

namespace detail {
struct InterfaceAddress {
    QString name;
    QString address; // empty when not IPv4
    bool up = false;
    bool loopback = false;
};
// The filter of localIPv4Addresses over a listing, apart from the system call.
QStringList candidateAddresses(const QList<InterfaceAddress> &interfaces);
} // namespace detail

} // namespace kestrel
