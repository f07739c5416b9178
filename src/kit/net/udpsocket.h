#pragma once

#include "kit/core/result.h"
#include "kit/net/peerendpoint.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

class QSocketNotifier;
struct sockaddr_in;

namespace kestrel {

// Where punched datagrams leave: the UDP socket, or an in-memory link in tests.
class DatagramPort {
public:
    virtual ~DatagramPort() = default;
    virtual void send(const QByteArray &bytes, const PeerEndpoint &to) = 0;
    // Sends made from hold() until the matching release() may be gathered and leave together,
    // in order, when the last hold ends. A port that sends at once ignores both.
    virtual void hold() {}
    virtual void release() {}
};

// Holds a port's sends for a scope, so a burst leaves in one system call. Keeps the port alive:
// the stream that holds it may end inside the scope.
class HeldSends {
public:
    explicit HeldSends(std::shared_ptr<DatagramPort> port) : m_port(std::move(port)) { m_port->hold(); }
    ~HeldSends() { m_port->release(); }
    HeldSends(const HeldSends &) = delete;
    HeldSends &operator=(const HeldSends &) = delete;

private:
    std::shared_ptr<DatagramPort> m_port;
};

// One IPv4 UDP socket, read on the thread that made it. Its owner keeps it; the punched
// streams that send through it share it and never close it.
class UDPSocket final : public QObject, public DatagramPort {
    Q_OBJECT
public:
    // Datagrams longer than this arrive cut to it; punched ones are at most 1149 bytes.
    static constexpr qsizetype readSize = 2048;
    // Datagrams read in one system call, and sends held before they leave without waiting for
    // the hold to end.
    static constexpr int batchSize = 64;
    // The receive buffer asked for, in bytes.
    static constexpr int receiveBuffer = 4 * 1024 * 1024;

    using Clock = std::chrono::steady_clock;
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

    // One datagram, at once unless sends are held: a host that is not a dotted IPv4 address
    // sends nothing, and a refused send reaches onSendError (held ones when they leave).
    // Nothing after close().
    void send(const QByteArray &bytes, const PeerEndpoint &to) override;
    // While held, sends gather and leave in one system call per batchSize; datagrams read in
    // one wake-up are handed on under a hold, so the answers to them leave together. A run of
    // held datagrams of one size to one address leaves as one message the kernel cuts into
    // those datagrams; where it cannot, they leave one by one from then on.
    void hold() override;
    void release() override;
    // Sends what is held, stops reading and closes the descriptor; later calls do nothing.
    void close();
    bool isClosed() const { return m_fd < 0; }
    // The bound port, 0 once closed.
    quint16 localPort() const;
    // When the system took in the datagram being handed to onDatagram, as the steady clock
    // tells it (when it was read, where the system gives no stamp).
    Clock::time_point arrivedAt() const { return m_arrivedAt; }

private:
    struct Outgoing;
    struct Incoming;

    explicit UDPSocket(int fd);
    void readPending();
    // The address of a dotted IPv4 host text; the last one is kept, as a stream sends to one peer.
    bool resolve(const PeerEndpoint &to, sockaddr_in &addr);
    // The endpoint of a received datagram's source; the last one is kept likewise.
    const PeerEndpoint &endpointOf(const sockaddr_in &from);
    void flush();
    void reportRefused(int code, const PeerEndpoint &to);

    int m_fd;
    QSocketNotifier *m_notifier;
    int m_holds = 0;
    std::unique_ptr<Outgoing> m_outgoing;
    std::unique_ptr<Incoming> m_incoming;
    PeerEndpoint m_lastTo;
    quint32 m_lastToAddress = 0;
    PeerEndpoint m_lastFrom;
    quint64 m_lastFromKey = 0; // address and port of m_lastFrom; 0 before the first
    bool m_segmenting = true;  // whether held runs of equal datagrams leave as one message
    Clock::time_point m_arrivedAt{};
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
