#include "kit/net/udpsocket.h"

#include "support/await.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <arpa/inet.h>
#include <array>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

const QString loopback = QStringLiteral("127.0.0.1");

// Runs the event loop until the predicate holds, for at most a few seconds of real time: the
// kernel hands datagrams on at once, so this waits on delivery, never on policy.
bool pumpUntil(const std::function<bool()> &done)
{
    QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

int openDescriptors()
{
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        n += ::fcntl(fd, F_GETFD) != -1;
    return n;
}

TEST(UDPSocket, ExchangesDatagramsWithTheirSource)
{
    auto a = UDPSocket::open(loopback, 0);
    auto b = UDPSocket::open(loopback, 0);
    ASSERT_TRUE(a && b);
    std::vector<std::pair<QByteArray, PeerEndpoint>> got;
    (*b)->onDatagram = [&](const QByteArray &bytes, const PeerEndpoint &from) { got.emplace_back(bytes, from); };

    const PeerEndpoint toB{loopback, (*b)->localPort()};
    (*a)->send(QByteArray(3000, 'x'), toB); // arrives cut to the read size
    (*a)->send("second", toB);
    (*a)->send({}, toB); // an empty datagram is never handed on
    (*a)->send("third", toB);
    ASSERT_TRUE(pumpUntil([&] { return got.size() >= 3; }));
    pumpUntil([] { return false; }); // nothing further arrives
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, QByteArray(UDPSocket::readSize, 'x'));
    EXPECT_EQ(got[1].first, "second");
    EXPECT_EQ(got[2].first, "third");
    EXPECT_EQ(got[0].second, (PeerEndpoint{loopback, (*a)->localPort()}));
}

TEST(UDPSocket, SendsNothingAfterCloseOrToANameAndReportsRefusals)
{
    auto a = UDPSocket::open(loopback, 0);
    ASSERT_TRUE(a);
    std::vector<std::pair<int, QString>> refused;
    (*a)->onSendError = [&](int code, const QString &to) { refused.emplace_back(code, to); };

    (*a)->send("x", {QStringLiteral("example.invalid"), 9}); // not an address: dropped without a word
    EXPECT_TRUE(refused.empty());
    (*a)->send("x", {QStringLiteral("255.255.255.255"), 9}); // broadcast is refused without SO_BROADCAST
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].second, QStringLiteral("255.255.255.255:9"));

    const int before = openDescriptors();
    (*a)->close();
    (*a)->close();
    EXPECT_EQ(openDescriptors(), before - 1);
    (*a)->send("x", {QStringLiteral("255.255.255.255"), 9});
    EXPECT_EQ(refused.size(), 1u);
    EXPECT_EQ((*a)->localPort(), 0);
}

// Held sends leave in order, in batches, when the last hold ends or the socket closes; a
// refusal among them is told when it leaves. Answers sent while a read burst is handed on
// leave when the burst is done.
TEST(UDPSocket, HeldSendsLeaveInOrderWhenReleasedOrClosed)
{
    auto a = UDPSocket::open(loopback, 0);
    auto b = UDPSocket::open(loopback, 0);
    ASSERT_TRUE(a && b);
    const PeerEndpoint toA{loopback, (*a)->localPort()};
    const PeerEndpoint toB{loopback, (*b)->localPort()};
    std::vector<QByteArray> atB, atA;
    (*b)->onDatagram = [&](const QByteArray &bytes, const PeerEndpoint &from) {
        atB.push_back(bytes);
        (*b)->send("echo " + bytes, from);
    };
    (*a)->onDatagram = [&](const QByteArray &bytes, const PeerEndpoint &) { atA.push_back(bytes); };
    std::vector<QString> refused;
    (*a)->onSendError = [&](int, const QString &to) { refused.push_back(to); };

    // More than two batches, then a refusal at the end of the third.
    const int count = 2 * UDPSocket::batchSize + 22;
    (*a)->hold();
    (*a)->hold();
    for (int i = 0; i < count; ++i)
        (*a)->send(QByteArray::number(i), toB);
    (*a)->send("x", {QStringLiteral("255.255.255.255"), 9});
    (*a)->release();
    EXPECT_TRUE(refused.empty()); // still held once
    (*a)->release();
    EXPECT_EQ(refused, std::vector<QString>{QStringLiteral("255.255.255.255:9")});
    ASSERT_TRUE(pumpUntil([&] { return atA.size() >= size_t(count); }));
    ASSERT_EQ(atB.size(), size_t(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(atB[size_t(i)], QByteArray::number(i));
        EXPECT_EQ(atA[size_t(i)], "echo " + QByteArray::number(i));
    }

    (*a)->hold();
    (*a)->send("before close", toB);
    (*a)->close();
    ASSERT_TRUE(pumpUntil([&] { return atB.size() > size_t(count); }));
    EXPECT_EQ(atB.back(), "before close");
}

// A held burst leaves as runs the kernel cuts at the first datagram's size, so each run must
// hold one size and one address, only its last datagram shorter: every datagram arrives whole,
// at its own destination, in order.
struct HeldBurst {
    const char *name;
    std::vector<int> sizes;
    std::vector<int> targets; // which receiver each datagram goes to (0 or 1); all 0 when empty
};

class UDPSocketHeldBurst : public ::testing::TestWithParam<HeldBurst> {};

TEST_P(UDPSocketHeldBurst, ArrivesAsTheDatagramsSent)
{
    const HeldBurst &burst = GetParam();
    auto a = UDPSocket::open(loopback, 0);
    std::array<Result<std::shared_ptr<UDPSocket>>, 2> receivers{UDPSocket::open(loopback, 0), UDPSocket::open(loopback, 0)};
    ASSERT_TRUE(a && receivers[0] && receivers[1]);
    std::array<std::vector<QByteArray>, 2> got;
    for (size_t r = 0; r < receivers.size(); ++r)
        (*receivers[r])->onDatagram = [&got, r](const QByteArray &bytes, const PeerEndpoint &) { got[r].push_back(bytes); };
    std::vector<QString> refused;
    (*a)->onSendError = [&](int, const QString &to) { refused.push_back(to); };

    std::array<std::vector<QByteArray>, 2> sent;
    (*a)->hold();
    for (size_t i = 0; i < burst.sizes.size(); ++i) {
        const size_t target = burst.targets.empty() ? 0 : size_t(burst.targets[i]);
        // Each datagram's bytes name it, so a cut in the wrong place shows.
        QByteArray bytes(burst.sizes[i], Qt::Uninitialized);
        for (qsizetype k = 0; k < bytes.size(); ++k)
            bytes[k] = char('a' + (i + size_t(k)) % 26);
        if (!bytes.isEmpty()) // an empty datagram is never handed on
            sent[target].push_back(bytes);
        (*a)->send(bytes, {loopback, (*receivers[target])->localPort()});
    }
    (*a)->release();
    EXPECT_TRUE(refused.empty());
    ASSERT_TRUE(pumpUntil([&] { return got[0].size() >= sent[0].size() && got[1].size() >= sent[1].size(); }));
    EXPECT_EQ(got[0], sent[0]);
    EXPECT_EQ(got[1], sent[1]);
}

std::vector<int> repeated(int size, int count, std::vector<int> tail = {})
{
    std::vector<int> sizes(size_t(count), size);
    sizes.insert(sizes.end(), tail.begin(), tail.end());
    return sizes;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UDPSocketHeldBurst,
    ::testing::Values(
        HeldBurst{"OneSizeFillingABatch", repeated(1149, UDPSocket::batchSize)},
        HeldBurst{"OneSizeOverTheMessageLimit", repeated(1400, 60)}, // 84,000 bytes: more than one message
        HeldBurst{"ShorterLastEndsTheRun", repeated(1149, 5, {300, 1149, 1149, 49})},
        HeldBurst{"LongerOneStartsANewRun", {49, 49, 1149, 1149, 49}},
        HeldBurst{"EmptyDatagramsAreNotRunMembers", {49, 0, 49, 49, 0}},
        HeldBurst{"AddressesAlternate", repeated(600, 8), {0, 0, 1, 1, 1, 0, 1, 0}}),
    [](const ::testing::TestParamInfo<HeldBurst> &info) { return std::string(info.param.name); });

TEST(UDPSocket, FallsBackToAFreePortWhenItsOwnIsTaken)
{
    // Held the way a second Kestrel would hold it: by a socket of this class, both sides
    // opening theirs alike.
    auto holder = UDPSocket::open(loopback, 0);
    ASSERT_TRUE(holder);
    const quint16 taken = (*holder)->localPort();

    auto socket = UDPSocket::open(loopback, taken);
    ASSERT_TRUE(socket);
    EXPECT_NE((*socket)->localPort(), taken);
    EXPECT_NE((*socket)->localPort(), 0);

    // What is sent to the port still reaches its holder alone.
    int held = 0, stolen = 0;
    (*holder)->onDatagram = [&](const QByteArray &, const PeerEndpoint &) { ++held; };
    (*socket)->onDatagram = [&](const QByteArray &, const PeerEndpoint &) { ++stolen; };
    auto sender = UDPSocket::open(loopback, 0);
    ASSERT_TRUE(sender);
    for (int i = 0; i < 5; ++i)
        (*sender)->send(QByteArray("ping"), PeerEndpoint{loopback, taken});
    EXPECT_TRUE(pumpUntil([&] { return held == 5; }));
    EXPECT_EQ(stolen, 0);

    const int before = openDescriptors();
    const auto refused = UDPSocket::open(QStringLiteral("192.0.2.1"), 0); // no interface has it
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.startsWith(QStringLiteral("bind() failed: errno ")));
    EXPECT_EQ(openDescriptors(), before);
}

TEST(PeerEndpoint, ReadsHostColonPort)
{
    const std::pair<const char *, std::optional<PeerEndpoint>> cases[] = {
        {"203.0.113.5:4500", PeerEndpoint{QStringLiteral("203.0.113.5"), 4500}},
        {"203.0.113.5:65535", PeerEndpoint{QStringLiteral("203.0.113.5"), 65535}},
        {":203.0.113.5::4500", PeerEndpoint{QStringLiteral("203.0.113.5"), 4500}},
        {"203.0.113.5", std::nullopt},
        {"203.0.113.5:70000", std::nullopt},
        {"203.0.113.5:-1", std::nullopt},
        {"203.0.113.5:45x", std::nullopt},
        {"a:b:1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(PeerEndpoint::fromText(QString::fromLatin1(text)), expected);
    }
}

TEST(LocalAddresses, ClassifiesAddressTexts)
{
    const std::tuple<const char *, bool, bool> cases[] = {
        // address, private, shared
        {"10.1.2.3", true, false},        {"172.16.0.1", true, false},   {"172.31.255.255", true, false},
        {"192.168.1.1", true, false},     {"172.15.0.1", false, false},  {"172.32.0.1", false, false},
        {"11.0.0.1", false, false},       {"100.64.0.1", false, true},   {"100.127.255.1", false, true},
        {"100.63.255.1", false, false},   {"100.128.0.1", false, false}, {"172.x.0.1", false, false},
    };
    for (const auto &[address, isPrivate, isShared] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(isPrivateAddress(QString::fromLatin1(address)), isPrivate);
        EXPECT_EQ(isSharedAddress(QString::fromLatin1(address)), isShared);
    }
}

TEST(LocalAddresses, OffersOnlyInterfacesAPeerCanReach)
{
    using detail::InterfaceAddress;
    const auto up = [](const char *name, const char *address) {
        return InterfaceAddress{QString::fromLatin1(name), QString::fromLatin1(address), true, false};
    };
    QList<InterfaceAddress> interfaces = {
        up("en0", "192.168.1.20"),
        up("utun3", "10.8.0.2"),
        up("tun0", "10.9.0.2"),
        up("tap1", "10.10.0.2"),
        up("ipsec0", "10.11.0.2"),
        up("ppp0", "10.12.0.2"),
        up("gpd0", "10.13.0.2"),
        {QStringLiteral("en1"), QStringLiteral("192.168.2.2"), false, false}, // down
        {QStringLiteral("lo"), QStringLiteral("127.0.0.1"), true, true},
        up("en2", "169.254.10.20"),
        up("en3", "100.100.1.2"),
        up("en4", "100.128.0.1"),
        up("en5", "100.63.255.1"),
        up("en6", ""), // IPv6 only
        up("en0", "192.168.1.20"),
    };
    EXPECT_EQ(detail::candidateAddresses(interfaces),
              (QStringList{u"192.168.1.20"_s, u"100.128.0.1"_s, u"100.63.255.1"_s, u"192.168.1.20"_s}));
}

} // namespace
} // namespace kestrel
