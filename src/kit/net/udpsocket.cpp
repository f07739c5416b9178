#include "kit/net/udpsocket.h"

#include "kit/core/log.h"

#include <QPointer>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrel {

namespace {

// Datagrams read in one wake-up before the event loop gets its turn back.
constexpr int readBurst = 64;

// The second piece of a dotted address, when the text has exactly four non-empty pieces.
std::optional<int> secondOctet(QStringView address)
{
    const auto pieces = address.split(u'.', Qt::SkipEmptyParts);
    if (pieces.size() != 4)
        return std::nullopt;
    bool ok = false;
    const int value = pieces[1].toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

bool bindTo(int fd, in_addr_t address, quint16 port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address;
    addr.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
}

} // namespace

std::optional<PeerEndpoint> PeerEndpoint::fromText(QStringView text)
{
    const auto pieces = text.split(u':', Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        return std::nullopt;
    bool ok = false;
    const uint port = pieces[1].toUInt(&ok, 10);
    if (!ok || port > 65535 || !std::all_of(pieces[1].begin(), pieces[1].end(), [](QChar c) { return c.isDigit(); }))
        return std::nullopt;
    return PeerEndpoint{pieces[0].toString(), quint16(port)};
}

Result<std::shared_ptr<UDPSocket>> UDPSocket::open(quint16 port) { return open(QStringLiteral("0.0.0.0"), port); }

Result<std::shared_ptr<UDPSocket>> UDPSocket::open(const QString &address, quint16 port)
{
    in_addr host{};
    if (inet_pton(AF_INET, address.toLatin1().constData(), &host) != 1)
        return Error{QStringLiteral("bind() failed: errno ") + QString::number(EINVAL)};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Error{QStringLiteral("socket() failed")};
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A punched stream keeps hundreds of datagrams in flight; the system caps what it grants.
    const int buffer = receiveBuffer;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    bool bound = bindTo(fd, host.s_addr, port);
    if (!bound && port != 0)
        bound = bindTo(fd, host.s_addr, 0);
    if (!bound) {
        const int code = errno;
        ::close(fd);
        return Error{QStringLiteral("bind() failed: errno ") + QString::number(code)};
    }
    return std::shared_ptr<UDPSocket>(new UDPSocket(fd));
}

UDPSocket::UDPSocket(int fd) : m_fd(fd), m_notifier(new QSocketNotifier(fd, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &UDPSocket::readPending);
}

UDPSocket::~UDPSocket() { close(); }

quint16 UDPSocket::localPort() const
{
    if (m_fd < 0)
        return 0;
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &size) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

void UDPSocket::close()
{
    if (m_fd < 0)
        return;
    m_notifier->setEnabled(false);
    ::close(m_fd);
    m_fd = -1;
}

void UDPSocket::send(const QByteArray &bytes, const PeerEndpoint &to)
{
    if (m_fd < 0)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, to.host.toLatin1().constData(), &addr.sin_addr) != 1)
        return;
    addr.sin_port = htons(to.port);
    const ssize_t sent =
        ::sendto(m_fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    if (sent < 0 && onSendError) {
        const int code = errno;
        const SendErrorHandler handler = onSendError;
        handler(code, to.text());
    }
}

void UDPSocket::readPending()
{
    QPointer<UDPSocket> self(this);
    for (int i = 0; i < readBurst && self && m_fd >= 0; ++i) {
        char buffer[readSize];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t got = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &size);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got < 1) // an error or an empty datagram: nothing to hand on
            continue;
        char host[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &from.sin_addr, host, sizeof host))
            continue;
        if (onDatagram) {
            const DatagramHandler handler = onDatagram;
            handler(QByteArray(buffer, got), PeerEndpoint{QString::fromLatin1(host), ntohs(from.sin_port)});
        }
    }
}

bool isPrivateAddress(QStringView address)
{
    if (address.startsWith(u"10.") || address.startsWith(u"192.168."))
        return true;
    if (!address.startsWith(u"172."))
        return false;
    const auto second = secondOctet(address);
    return second && *second >= 16 && *second <= 31;
}

bool isSharedAddress(QStringView address)
{
    if (!address.startsWith(u"100."))
        return false;
    const auto second = secondOctet(address);
    return second && *second >= 64 && *second <= 127;
}

namespace detail {

QStringList candidateAddresses(const QList<InterfaceAddress> &interfaces)
{
    static const char *const tunnels[] = {"utun", "tun", "tap", "ipsec", "ppp", "gpd"};
    QStringList out;
    for (const InterfaceAddress &entry : interfaces) {
        if (entry.address.isEmpty() || !entry.up || entry.loopback)
            continue;
        if (std::any_of(std::begin(tunnels), std::end(tunnels),
                        [&](const char *prefix) { return entry.name.startsWith(QLatin1StringView(prefix)); }))
            continue;
        if (entry.address.startsWith(u"169.254.") || isSharedAddress(entry.address))
            continue;
        out.append(entry.address);
    }
    return out;
}

} // namespace detail

QStringList localIPv4Addresses()
{
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    QList<detail::InterfaceAddress> interfaces;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        detail::InterfaceAddress item;
        item.name = QString::fromLocal8Bit(entry->ifa_name);
        item.up = entry->ifa_flags & IFF_UP;
        item.loopback = entry->ifa_flags & IFF_LOOPBACK;
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            const auto *in = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
                item.address = QString::fromLatin1(text);
        }
        interfaces.append(item);
    }
    ::freeifaddrs(list);
    return detail::candidateAddresses(interfaces);
}

} // namespace kestrel
