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
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace kestrel {

namespace {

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
    // No address reuse: with it a second Kestrel would bind the port this one remembered as
    // well and take every datagram meant for it. A UDP port is free again at once anyway.
    // A punched stream keeps hundreds of datagrams in flight; the system caps what it grants.
    const int buffer = receiveBuffer;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The kernel stamps each datagram as it arrives, so a reader can tell how long it queued.
    const int stamp = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp);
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

// Sends held until they leave together.
struct UDPSocket::Outgoing {
    // A run of held datagrams that leaves as one message: to one address, all of one size but
    // the last, which may be shorter. The kernel cuts a run of more than one at that size.
    struct Run {
        int first = 0;
        int count = 0;
    };
    using Control = std::array<char, CMSG_SPACE(sizeof(quint16))>;

    int count = 0;
    std::array<QByteArray, batchSize> bytes;
    std::array<PeerEndpoint, batchSize> to;
    std::array<sockaddr_in, batchSize> addresses{};
    std::array<iovec, batchSize> pieces{};
    std::array<Run, batchSize> runs{};
    std::array<Control, batchSize> controls{};
    std::array<mmsghdr, batchSize> headers{};
    std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, batchSize> stamps{};
};

namespace {

// The most one segmented message carries: an IPv4 datagram's limit, less its headers.
constexpr qsizetype segmentedLimit = 65507;

bool sameAddress(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Errors that say the kernel or the path cannot cut a message into datagrams.
bool segmentationRefused(int code)
{
    return code == EIO || code == EINVAL || code == ENOPROTOOPT || code == EOPNOTSUPP || code == EMSGSIZE;
}

} // namespace

// What one read takes in: only touched between the system call and the copies made of it, so a
// handler that spins the event loop cannot have it overwritten under it.
struct UDPSocket::Incoming {
    std::array<std::array<char, readSize>, batchSize> buffers{};
    std::array<sockaddr_in, batchSize> from{};
    std::array<iovec, batchSize> pieces{};
    std::array<mmsghdr, batchSize> headers{};
    std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, batchSize> stamps{};
};

UDPSocket::UDPSocket(int fd) : m_fd(fd), m_notifier(new QSocketNotifier(fd, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &UDPSocket::readPending);
}

UDPSocket::~UDPSocket()
{
    // Held sends still leave; nobody is left to hear of refusals.
    onSendError = nullptr;
    close();
}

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
    flush();
    if (m_fd < 0) // a refusal's handler closed it
        return;
    m_notifier->setEnabled(false);
    ::close(m_fd);
    m_fd = -1;
}

bool UDPSocket::resolve(const PeerEndpoint &to, sockaddr_in &addr)
{
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(to.port);
    if (to.host.isEmpty() || to.host != m_lastTo.host) {
        in_addr host{};
        if (inet_pton(AF_INET, to.host.toLatin1().constData(), &host) != 1)
            return false;
        m_lastTo = to;
        m_lastToAddress = host.s_addr;
    }
    addr.sin_addr.s_addr = m_lastToAddress;
    return true;
}

void UDPSocket::send(const QByteArray &bytes, const PeerEndpoint &to)
{
    sockaddr_in addr;
    if (m_fd < 0 || !resolve(to, addr))
        return;
    if (m_holds > 0) {
        if (!m_outgoing)
            m_outgoing = std::make_unique<Outgoing>();
        Outgoing &out = *m_outgoing;
        const int slot = out.count++;
        out.bytes[size_t(slot)] = bytes;
        out.to[size_t(slot)] = to;
        out.addresses[size_t(slot)] = addr;
        if (out.count == batchSize)
            flush();
        return;
    }
    const ssize_t sent =
        ::sendto(m_fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    if (sent < 0)
        reportRefused(errno, to);
}

void UDPSocket::hold() { ++m_holds; }

void UDPSocket::release()
{
    if (m_holds > 0 && --m_holds == 0)
        flush();
}

void UDPSocket::flush()
{
    if (!m_outgoing || m_outgoing->count == 0)
        return;
    Outgoing &out = *m_outgoing;
    const int count = std::exchange(out.count, 0);
    // Refusals are told after the batch is out and its slots are free: a handler may send.
    std::vector<std::pair<int, PeerEndpoint>> refused;
    if (m_fd >= 0) {
        // Runs of equal datagrams to one address leave as one message the kernel cuts up, so
        // the stack is walked once per run rather than once per datagram.
        int runs = 0;
        for (int i = 0; i < count;) {
            const qsizetype size = out.bytes[size_t(i)].size();
            int end = i + 1;
            if (m_segmenting && size > 0) {
                qsizetype total = size;
                while (end < count && sameAddress(out.addresses[size_t(end)], out.addresses[size_t(i)])) {
                    const qsizetype next = out.bytes[size_t(end)].size();
                    if (next == 0 || next > size || total + next > segmentedLimit)
                        break;
                    total += next;
                    ++end;
                    if (next < size)
                        break; // only the last may be shorter
                }
            }
            out.runs[size_t(runs++)] = {i, end - i};
            i = end;
        }
        for (size_t i = 0; i < size_t(count); ++i)
            out.pieces[i] = {const_cast<char *>(out.bytes[i].constData()), size_t(out.bytes[i].size())};
        const auto describe = [&](int from) {
            for (size_t r = size_t(from); r < size_t(runs); ++r) {
                const Outgoing::Run &run = out.runs[r];
                msghdr &message = out.headers[r].msg_hdr;
                out.headers[r] = {};
                message.msg_name = &out.addresses[size_t(run.first)];
                message.msg_namelen = sizeof(sockaddr_in);
                message.msg_iov = &out.pieces[size_t(run.first)];
                message.msg_iovlen = size_t(run.count);
                if (run.count > 1) {
                    message.msg_control = out.controls[r].data();
                    message.msg_controllen = out.controls[r].size();
                    cmsghdr *control = CMSG_FIRSTHDR(&message);
                    control->cmsg_level = SOL_UDP;
                    control->cmsg_type = UDP_SEGMENT;
                    control->cmsg_len = CMSG_LEN(sizeof(quint16));
                    const auto segment = quint16(out.bytes[size_t(run.first)].size());
                    std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
                }
            }
        };
        describe(0);
        int next = 0;
        while (next < runs) {
            const int sent = ::sendmmsg(m_fd, out.headers.data() + next, unsigned(runs - next), 0);
            if (sent > 0) {
                next += sent;
                continue;
            }
            const int code = sent < 0 ? errno : EIO;
            if (code == EINTR)
                continue;
            const Outgoing::Run run = out.runs[size_t(next)];
            if (run.count > 1) {
                // The run goes again one datagram at a time; a kernel or path that cannot cut
                // messages is not asked again.
                if (segmentationRefused(code))
                    m_segmenting = false;
                std::move_backward(out.runs.begin() + next + 1, out.runs.begin() + runs,
                                   out.runs.begin() + runs + run.count - 1);
                for (int k = 0; k < run.count; ++k)
                    out.runs[size_t(next + k)] = {run.first + k, 1};
                runs += run.count - 1;
                describe(next);
                continue;
            }
            // The first of the rest was refused; the others are tried again.
            refused.emplace_back(code, out.to[size_t(run.first)]);
            ++next;
        }
    }
    for (size_t i = 0; i < size_t(count); ++i)
        out.bytes[i] = QByteArray();
    QPointer<UDPSocket> self(this);
    for (const auto &[code, to] : refused) {
        if (!self)
            return;
        reportRefused(code, to);
    }
}

void UDPSocket::reportRefused(int code, const PeerEndpoint &to)
{
    if (onSendError) {
        const SendErrorHandler handler = onSendError;
        handler(code, to.text());
    }
}

const PeerEndpoint &UDPSocket::endpointOf(const sockaddr_in &from)
{
    const quint64 key = (quint64(1) << 63) | (quint64(from.sin_addr.s_addr) << 16) | from.sin_port;
    if (key != m_lastFromKey) {
        char host[INET_ADDRSTRLEN] = {};
        m_lastFrom = PeerEndpoint{inet_ntop(AF_INET, &from.sin_addr, host, sizeof host) ? QString::fromLatin1(host) : QString(),
                                  ntohs(from.sin_port)};
        m_lastFromKey = key;
    }
    return m_lastFrom;
}

void UDPSocket::readPending()
{
    if (m_fd < 0)
        return;
    if (!m_incoming)
        m_incoming = std::make_unique<Incoming>();
    Incoming &in = *m_incoming;
    int got = -1;
    // A failed read may only report an earlier send's error (a port unreachable): try again.
    for (int attempt = 0; attempt < batchSize && got < 0; ++attempt) {
        for (size_t i = 0; i < size_t(batchSize); ++i) {
            in.pieces[i] = {in.buffers[i].data(), in.buffers[i].size()};
            in.headers[i] = {};
            in.headers[i].msg_hdr.msg_name = &in.from[i];
            in.headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            in.headers[i].msg_hdr.msg_iov = &in.pieces[i];
            in.headers[i].msg_hdr.msg_iovlen = 1;
            in.headers[i].msg_hdr.msg_control = in.stamps[i].data();
            in.headers[i].msg_hdr.msg_controllen = in.stamps[i].size();
        }
        got = ::recvmmsg(m_fd, in.headers.data(), unsigned(batchSize), 0, nullptr);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
    }
    if (got <= 0)
        return;
    std::array<QByteArray, batchSize> datagrams;
    std::array<PeerEndpoint, batchSize> sources;
    std::array<Clock::time_point, batchSize> arrivals;
    // The kernel's stamps are calendar time; what they say of the wait is carried onto the
    // steady clock once, here, so a calendar change later does not count.
    const auto readAt = Clock::now();
    const auto calendarAt = std::chrono::system_clock::now();
    int count = 0;
    for (size_t i = 0; i < size_t(got); ++i) {
        const mmsghdr &header = in.headers[i];
        // An empty datagram, or one from no IPv4 source: nothing to hand on.
        if (header.msg_len < 1 || header.msg_hdr.msg_namelen < sizeof(sockaddr_in))
            continue;
        const PeerEndpoint &from = endpointOf(in.from[i]);
        if (from.host.isEmpty())
            continue;
        datagrams[size_t(count)] = QByteArray(in.buffers[i].data(), qsizetype(header.msg_len));
        sources[size_t(count)] = from;
        arrivals[size_t(count)] = readAt;
        for (cmsghdr *c = CMSG_FIRSTHDR(&header.msg_hdr); c; c = CMSG_NXTHDR(const_cast<msghdr *>(&header.msg_hdr), c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
                continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            const auto kernelAt = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
            if (kernelAt < calendarAt)
                arrivals[size_t(count)] = readAt - std::chrono::duration_cast<Clock::duration>(calendarAt - kernelAt);
        }
        ++count;
    }
    QPointer<UDPSocket> self(this);
    hold();
    for (size_t i = 0; i < size_t(count) && self && m_fd >= 0; ++i) {
        m_arrivedAt = arrivals[i];
        if (onDatagram) {
            const DatagramHandler handler = onDatagram;
            handler(datagrams[i], sources[i]);
        }
    }
    if (self)
        release();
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
