#include "support/serverfixture.h"

#include "host/opencode/adaptertesting.h"
#include "host/opencode/opencodehttp.h"
#include "kit/wire/squeeze.h"
#include "support/logcapture.h"
#include "support/manualtimers.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>

#include <QTcpSocket>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

class LoadTest : public ServerFixture {
protected:
    void SetUp() override
    {
        opencode.route("GET", u"/project"_s, FakeReply::json(json(R"([{"id":"p1","worktree":"/w/one"}])")));
    }

    // The paired phone's status requests, sent at once as its app does, each on a link of its own:
    // every one is answered in full and none turned away.
    void expectRequestsAtOnceAnswered(const QByteArray &key, int count)
    {
        const qint64 turnedAway = server->turnedAway();
        std::vector<WireTestClient *> asked;
        for (int i = 0; i < count; ++i)
            asked.push_back(connect(key, u"Phone"_s, request("status")));
        for (WireTestClient *client : asked) {
            ASSERT_TRUE(client->waitFinished());
            EXPECT_EQ(answerKinds(*client), list("status,done"));
        }
        EXPECT_EQ(server->turnedAway(), turnedAway);
    }
};

TEST_F(LoadTest, ThreeHundredClientsAtOnceAreEachAnsweredInFull)
{
    serverOptions.maxLinksPerPeer = 300; // every client here holds one key
    startServer();
    const QByteArray key = pairPhone();
    std::vector<WireTestClient *> all;
    for (int i = 0; i < 300; ++i)
        all.push_back(connect(key, u"Phone"_s, request("projects")));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil(
        [&] { return std::all_of(all.begin(), all.end(), [](auto *c) { return c->phase() == WireTestClient::Phase::finished; }); },
        std::chrono::seconds(60)));
    int whole = 0;
    for (WireTestClient *client : all) {
        const QList<Wire::Event> events = answer(*client);
        if (events.size() == 2 && events[0].kind == u"projects" && events[0].projects->size() == 2
            && events[1].kind == u"done")
            ++whole;
    }
    EXPECT_EQ(whole, 300);
    EXPECT_LE(server->waitingCount(), server->roomSize());
}

// A link from a loopback address of the test's choosing that says nothing.
std::unique_ptr<QTcpSocket> silentLink(const QString &source, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    EXPECT_TRUE(socket->bind(QHostAddress(source), 0));
    socket->connectToHost(QHostAddress::LocalHost, port);
    return socket;
}

TEST_F(LoadTest, ACrowdLargerThanTheRoomFromThePhonesOwnAddressGivesWayToThePhone)
{
    // Silent links, half auth lines and refused tags, all from the phone's own address: every
    // one of them may give its place, the oldest past its pace first.
    ManualTimers timers;
    env->timers = &timers;
    env->refusalClose = std::chrono::minutes(1); // refused links stay open for the whole test
    serverOptions.maxWaiting = 16;
    startServer();
    const QByteArray key = pairPhone();
    const QString own = u"127.0.0.1"_s;

    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    const auto challenged = [&](size_t from, size_t to) {
        return std::all_of(crowd.begin() + qsizetype(from), crowd.begin() + qsizetype(to),
                           [](const auto &s) { return s->bytesAvailable() > 0; });
    };
    const auto stillOpen = [&](size_t from, size_t to) {
        return std::count_if(crowd.begin() + qsizetype(from), crowd.begin() + qsizetype(to),
                             [](const auto &s) { return s->state() == QAbstractSocket::ConnectedState; });
    };
    const auto join = [&](int count) {
        const size_t from = crowd.size();
        for (int i = 0; i < count; ++i)
            crowd.push_back(silentLink(own, port()));
        return FakeOpenCodeServer::waitUntil([&] { return challenged(from, crowd.size()); });
    };
    ASSERT_TRUE(join(16));
    // The newest eight stall half-way through an auth line.
    for (size_t i = 8; i < 16; ++i)
        crowd[i]->write(R"({"kind":"auth","name":"stall)");
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return server->silentCount() == 8; }));
    // More than the room, while every link in it keeps to its pace: turned away at the door.
    for (int i = 0; i < 8; ++i)
        crowd.push_back(silentLink(own, port()));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return server->turnedAway() == 8 && stillOpen(16, 24) == 0; }));
    EXPECT_EQ(server->waitingCount(), 16);

    // Past the pace of a loopback link: each of the phone's requests takes the place of the
    // oldest link.
    timers.advance(std::chrono::milliseconds(100));
    ASSERT_NO_FATAL_FAILURE(expectRequestsAtOnceAnswered(key, 4));
    EXPECT_EQ(server->evicted(), 4);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return stillOpen(0, 16) == 12; }));
    EXPECT_EQ(stillOpen(0, 4), 0);

    // Wrong tags in a full room: the first takes the oldest link's place and gives it back the
    // moment it is refused, while its link waits for its close; the others take that place in turn.
    ASSERT_TRUE(join(4));
    std::vector<WireTestClient *> refused;
    for (int i = 0; i < 6; ++i) {
        refused.push_back(connect(QByteArray(32, 'x'), u"Eve"_s, request("status")));
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return refused.back()->plainEvents().size() == 2; }));
    }
    EXPECT_EQ(server->evicted(), 5);
    EXPECT_EQ(server->waitingCount(), 15);
    for (WireTestClient *client : refused)
        EXPECT_FALSE(client->closedByServer());

    // Half an auth line keeps no place: in a full room those links go in their turn, after the
    // silent ones that came before them and before the newer ones still within their pace.
    ASSERT_TRUE(join(1));
    ASSERT_NO_FATAL_FAILURE(expectRequestsAtOnceAnswered(key, 4));
    EXPECT_EQ(server->evicted(), 9);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return stillOpen(0, 16) == 7; }));
    EXPECT_EQ(stillOpen(9, 16), 7);
    EXPECT_EQ(stillOpen(24, crowd.size()), 5);
    EXPECT_EQ(server->turnedAway(), 8);
}

// A plain socket from `source` whose connect the kernel completes before the server takes it.
int queuedLink(const char *source, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote), 0);
    return fd;
}

TEST_F(LoadTest, ABurstIsTakenABatchPerTurnSoTheChallengeOfALinkTakenLeavesBeforeTheRestIsJudged)
{
    // A crowd that reconnects the moment it is turned away refills the kernel's queue as fast as
    // it is read: taking all of it in one go held the main thread for seconds, while the challenge
    // of a link already taken waited unsent until that link lost its place for saying nothing.
    serverOptions.acceptSlice = std::chrono::microseconds(0); // two links per turn
    startServer();
    std::vector<int> crowd;
    const auto closeAll = qScopeGuard([&] {
        for (int fd : crowd)
            ::close(fd);
    });
    crowd.push_back(queuedLink("127.0.0.2", port()));
    const int phone = queuedLink("127.0.0.1", port());
    crowd.push_back(phone);
    for (int i = 0; i < 200; ++i)
        crowd.push_back(queuedLink("127.0.0.2", port()));
    const auto judged = [&] { return server->waitingCount() + server->turnedAway(); };

    QCoreApplication::processEvents();
    EXPECT_GE(judged(), 2);
    EXPECT_LE(judged(), 4) << "one turn of the event loop";
    QCoreApplication::processEvents();
    pollfd challenge{phone, POLLIN, 0};
    EXPECT_EQ(::poll(&challenge, 1, 0), 1) << "the challenge left in the next turn";
    EXPECT_LT(judged(), 202) << "before the whole burst was judged";

    // The rest is taken in turns of its own; the room has space for all of it.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return judged() == 202; }));
    EXPECT_EQ(server->waitingCount(), 202);
}

TEST_F(LoadTest, SilentLinksFromThePhonesOwnAddressDoNotLockItOut)
{
    // Behind one NAT, or on one host, a crowd shares the paired phone's address. No time passes
    // here: not one of the silent links has waited long enough to give its place.
    ManualTimers timers;
    env->timers = &timers;
    startServer();
    const QByteArray key = pairPhone();
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 70; ++i)
        silent.push_back(silentLink(u"127.0.0.1"_s, port()));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return server->silentCount() == 70; }));
    ASSERT_NO_FATAL_FAILURE(expectRequestsAtOnceAnswered(key, 4));
}

TEST_F(LoadTest, APhonesRequestsAtOnceGetInWhenTheRoomIsFullOfFreshLinksFromElsewhere)
{
    ManualTimers timers; // nobody in the room grows old enough to give way
    env->timers = &timers;
    serverOptions.maxWaiting = 24;
    startServer();
    const QByteArray key = pairPhone();
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (const char *source : {"127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < 12; ++i)
            crowd.push_back(silentLink(QString::fromLatin1(source), port()));
    }
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return server->waitingCount() == 24; }));
    // Something from the phone's address already waits, and then its requests come at once.
    crowd.push_back(silentLink(u"127.0.0.1"_s, port()));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return server->evicted() == 1; }));
    ASSERT_NO_FATAL_FAILURE(expectRequestsAtOnceAnswered(key, 4));
    EXPECT_LE(server->waitingCount(), serverOptions.maxWaiting);
}

// Idle links from one address, each connecting again the moment it is closed, on a thread of
// their own as another machine's would be.
class IdleCrowd {
public:
    IdleCrowd(const QHostAddress &source, quint16 port, int size) : m_source(source), m_port(port)
    {
        m_home->moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(m_home, [this, size] {
            for (int i = 0; i < size; ++i) {
                auto *socket = new QTcpSocket(m_home);
                QObject::connect(socket, &QAbstractSocket::stateChanged, socket, [this, socket](auto state) {
                    if (state == QAbstractSocket::UnconnectedState)
                        QMetaObject::invokeMethod(socket, [this, socket] { dial(socket); }, Qt::QueuedConnection);
                });
                dial(socket);
            }
        });
    }
    ~IdleCrowd()
    {
        QMetaObject::invokeMethod(
            m_home,
            [this] {
                m_stopping = true;
                delete m_home;
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    // Connections begun so far, reconnections included.
    qint64 dialled() const { return m_dialled; }

private:
    void dial(QTcpSocket *socket)
    {
        if (m_stopping || socket->state() != QAbstractSocket::UnconnectedState)
            return;
        if (!socket->bind(m_source, 0))
            return; // out of ports for a moment: the next close tries again
        socket->connectToHost(QHostAddress::LocalHost, m_port);
        ++m_dialled;
    }

    QHostAddress m_source;
    quint16 m_port;
    QThread m_thread;
    QObject *m_home = new QObject;
    std::atomic<qint64> m_dialled{0};
    bool m_stopping = false; // touched on the crowd's thread only
};

// Room for the crowd, the server's side of it and the rest of the test.
void raiseOpenFileLimit(rlim_t wanted)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < wanted)
        GTEST_SKIP() << "the open-file limit is " << limit.rlim_max << ", below the " << wanted << " this test needs";
}

TEST_F(LoadTest, TwoThousandIdleReconnectingLinksFromOneAddressLeaveAPairedDeviceItsAnswerWithinASecond)
{
    raiseOpenFileLimit(8192);
    if (IsSkipped())
        return;
    serverOptions.maxWaiting = 512; // what a hard limit of 1,024 leaves, less some
    startServer();
    const QByteArray key = pairPhone();
    IdleCrowd crowd(QHostAddress(u"127.0.0.2"_s), port(), 2000);
    // In full swing: every link has connected, and as many again have reconnected.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return crowd.dialled() >= 4000; }, std::chrono::seconds(60)));

    // The goal is each answer within a second; on a loaded machine one of five may take longer,
    // but never the time a full listen queue costs (a dropped first packet waits a second, then
    // three more).
    std::vector<std::chrono::milliseconds> took;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        WireTestClient *client = run(key, u"Phone"_s, request("status"));
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
        EXPECT_EQ(answerKinds(*client), list("status,done"));
    }
    std::sort(took.begin(), took.end());
    EXPECT_LE(took[3], std::chrono::seconds(1)) << "second slowest of five";
    EXPECT_LT(took[4], std::chrono::seconds(3)) << "slowest of five";
    EXPECT_LE(server->waitingCount(), server->roomSize());
    // The crowd is larger than the room: its links past their pace gave way, and while none was,
    // the rest were turned away at the door.
    EXPECT_GT(server->evicted(), 0);
}

// Links that read the challenge, send half an auth line and wait, each opened again the moment
// the server closes it, from addresses 127.2.x.y (`perAddress` on each), on a thread of their
// own. Plain sockets on one epoll set, so the crowd itself costs the test little.
class HalfHelloCrowd {
public:
    HalfHelloCrowd(quint16 port, int size, int perAddress)
        : m_port(port), m_perAddress(perAddress), m_thread([this, size] { run(size); })
    {
    }
    ~HalfHelloCrowd()
    {
        m_stop = true;
        m_thread.join();
    }

    // Links that have sent their half line and are waiting; links opened in all.
    int waiting() const { return m_waiting; }
    qint64 opened() const { return m_opened; }

private:
    void run(int size)
    {
        const int poller = ::epoll_create1(0);
        std::map<int, std::pair<int, bool>> links; // descriptor: address number, half line sent
        const auto open = [&](int address) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl((127u << 24) | (2u << 16) | (quint32(address / 250) << 8) | quint32(address % 250 + 1));
            sockaddr_in remote{};
            remote.sin_family = AF_INET;
            remote.sin_port = htons(m_port);
            remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Closed with a reset: thousands of reconnections leave no TIME_WAIT behind.
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
                || (::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.fd = fd;
            ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
            links[fd] = {address, false};
            ++m_opened;
        };
        for (int i = 0; i < size; ++i)
            open(i / m_perAddress);
        static const QByteArray half = R"({"kind":"auth","name":"stall)";
        epoll_event events[256];
        while (!m_stop) {
            const int n = ::epoll_wait(poller, events, 256, 20);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                char buffer[1024];
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                auto &[address, sent] = links[fd];
                if (got > 0 && !(events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                    if (!std::exchange(sent, true)) {
                        [[maybe_unused]] const auto n = ::send(fd, half.constData(), size_t(half.size()), MSG_NOSIGNAL);
                        ++m_waiting;
                    }
                    continue;
                }
                const int again = address;
                m_waiting -= sent;
                links.erase(fd);
                ::close(fd);
                open(again);
            }
        }
        for (const auto &[fd, link] : links)
            ::close(fd);
        ::close(poller);
    }

    quint16 m_port;
    int m_perAddress;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_waiting{0};
    std::atomic<qint64> m_opened{0};
    std::thread m_thread;
};

TEST_F(LoadTest, ThousandsOfHalfHellosHoldingTheirPlacesLeaveThePhoneItsAnswers)
{
    // More links waiting than an event loop polling each of its sockets serves in a phone's
    // pace. Once in a room with a place for each, and once in a room a quarter their number,
    // where they keep giving way to each other and to the phone.
    constexpr int crowdSize = 4000;
    raiseOpenFileLimit(2 * crowdSize + 1024);
    if (IsSkipped())
        return;
    struct Case {
        const char *name;
        int room;
    };
    for (const Case &c : {Case{"a place for each", crowdSize + 100}, Case{"a room a quarter of the crowd", crowdSize / 4}}) {
        SCOPED_TRACE(c.name);
        serverOptions.maxWaiting = c.room;
        startServer();
        const QByteArray key = pairPhone();
        auto crowd = std::make_unique<HalfHelloCrowd>(port(), crowdSize, 3);
        const int held = std::min(crowdSize, c.room);
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return crowd->waiting() >= held * 9 / 10 && server->waitingCount() >= held * 9 / 10; },
                                                  std::chrono::seconds(30)))
            << crowd->waiting() << " half hellos sent, " << server->waitingCount() << " waiting";
        for (int round = 0; round < 3; ++round) {
            WireTestClient *client = run(key, u"Phone"_s, request("status"));
            EXPECT_EQ(answerKinds(*client), list("status,done"));
        }
        std::vector<WireTestClient *> asked;
        for (int i = 0; i < 4; ++i)
            asked.push_back(connect(key, u"Phone"_s, request("status")));
        for (WireTestClient *client : asked) {
            ASSERT_TRUE(client->waitFinished());
            EXPECT_EQ(answerKinds(*client), list("status,done"));
        }
        EXPECT_LE(server->waitingCount(), c.room);
        if (c.room >= crowdSize)
            EXPECT_EQ(server->evicted(), 0) << "with a place for each, nobody gives way";
        else
            EXPECT_GT(crowd->opened(), crowdSize) << "the crowd gave way and came again";
        crowd.reset();
        stopServer();
    }
}

// One of the memory figures of /proc/self/status ("VmRSS", "VmHWM"), in bytes.
qint64 memoryFigure(const char *name)
{
    QFile file(u"/proc/self/status"_s);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(name) + ':';
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

TEST_F(LoadTest, EightSmallLinesThatInflateTo60MiBEachKeepTheProcessWithinTheRequestBudget)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator holds on to freed memory";
#endif
    constexpr qint64 mib = 1024 * 1024;
    // The accepted request waits on OpenCode for as long as the refusals take, however slow the
    // machine: its deadline runs on a clock that stays still. The clock outlives the test, as a
    // call still under way at teardown may look at it.
    static ManualTimers stillClock;
    OpenCodeHttp::shared().setTimers(&stillClock);
    const auto realClockAgain = qScopeGuard([] { OpenCodeHttp::shared().setTimers(nullptr); });
    startServer();
    const QByteArray key = pairPhone();
    std::vector<WireTestClient *> links;
    for (int i = 0; i < 8; ++i)
        links.push_back(connect(key, u"Phone"_s, std::nullopt));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil(
        [&] { return std::all_of(links.begin(), links.end(), [](auto *c) { return !c->events().isEmpty(); }); }));
    // Each accepted request waits on OpenCode, holding what it decoded.
    opencode.route("GET", u"/agent"_s, FakeReply::hold());

    QByteArray packed;
    {
        const QByteArray head = R"({"kind":"agents","search":")", tail = R"("})";
        packed = Wire::Squeeze::compress(head + QByteArray(60 * mib - head.size() - tail.size(), 'a') + tail);
    }
    ASSERT_LT(packed.size(), 512 * 1024); // a few hundred KB that inflate two hundred times over
    // The peak from here on is this test's alone.
    QFile clearRefs(u"/proc/self/clear_refs"_s);
    if (!clearRefs.open(QIODevice::WriteOnly) || clearRefs.write("5") != 1)
        GTEST_SKIP() << "this kernel does not let a process reset its peak memory figure";
    clearRefs.close();
    const qint64 before = memoryFigure("VmRSS");
    ASSERT_GT(before, 0);

    LogCapture log;
    for (WireTestClient *link : links)
        link->write(*link->seal(packed));
    // Refused in words that name the limit, never by a close without one.
    const auto isRefused = [](WireTestClient *c) {
        const auto events = c->events();
        return events.size() >= 3 && events[events.size() - 2].kind == u"failed"
               && events[events.size() - 2].text.value_or(QString()).contains(u"256 MiB"_s)
               && events.last().kind == u"done";
    };
    const auto refused = [&] { return std::count_if(links.begin(), links.end(), isRefused); };
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return refused() == 7 && opencode.heldCount() == 1; },
                                              std::chrono::seconds(60)));
    EXPECT_EQ(std::count_if(links.begin(), links.end(), [](auto *c) { return c->closedByServer(); }), 0);
    EXPECT_EQ(log.messages(u"kestrel.server"_s).count(u"refusing a request: it would pass the memory budget of 256 MiB"_s),
              7);
    EXPECT_LT(memoryFigure("VmHWM"), env->requestBudget->limit() + 100 * 1000 * 1000);

    // Once the request is answered its memory goes back to the system.
    opencode.releaseHeld(FakeReply::json(QJsonDocument::fromJson(R"([{"name":"build","mode":"primary"}])").array()));
    WireTestClient *served = *std::find_if(links.begin(), links.end(), [&](auto *c) { return !isRefused(c); });
    ASSERT_TRUE(served->waitFinished());
    EXPECT_EQ(answerKinds(*served), list("agents,done"));
    served->socket().disconnectFromHost();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return env->requestBudget->used() == 0; }));
    EXPECT_LT(memoryFigure("VmRSS"), before + 32 * mib);
}

} // namespace
} // namespace kestrel::test
