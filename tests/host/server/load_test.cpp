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
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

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
        std::vector<WireTestClient *> asked;
        for (int i = 0; i < count; ++i)
            asked.push_back(connect(key, u"Phone"_s, request("status")));
        for (WireTestClient *client : asked) {
            ASSERT_TRUE(client->waitFinished());
            EXPECT_EQ(answerKinds(*client), list("status,done"));
        }
        EXPECT_EQ(server->turnedAway(), 0);
    }
};

TEST_F(LoadTest, ThreeHundredClientsAtOnceAreEachAnsweredInFull)
{
    serverOptions.maxWaitingPerSource = 300; // every client here comes from one address
    serverOptions.maxLinksPerPeer = 300;     // and holds one key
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
    EXPECT_LE(server->waitingCount(), serverOptions.maxWaiting);
}

// A link from a loopback address of the test's choosing that says nothing.
std::unique_ptr<QTcpSocket> silentLink(const QString &source, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    EXPECT_TRUE(socket->bind(QHostAddress(source), 0));
    socket->connectToHost(QHostAddress::LocalHost, port);
    return socket;
}

TEST_F(LoadTest, EveryLinkIsTakenAtOnceWithinTheRoomAndItsAddresssShare)
{
    ManualTimers timers; // time moves only where a step says so, and no deadline passes here
    env->timers = &timers;
    env->firstLineDeadline = std::chrono::minutes(1);
    env->authDeadline = std::chrono::minutes(10);
    const auto aWhile = env->firstLineDeadline / 2; // how long a link waits before it may be evicted
    serverOptions.maxWaiting = 4;
    serverOptions.maxWaitingPerSource = 2;
    serverOptions.reservedPerSource = 1;
    startServer();
    const QByteArray key = pairPhone();

    const struct {
        const char *source;
        bool later; // comes a while after the step before
        bool speaks; // begins an auth line once challenged
        const char *open; // the links still connected once this one is dealt with, by letter
    } steps[] = {
        {"127.0.0.2", false, true, "a"},
        {"127.0.0.2", false, false, "ab"},
        // Its address holds its share, and b has only just come; but the room has space and
        // only a has spoken: c comes in beyond the share.
        {"127.0.0.2", false, false, "abc"},
        {"127.0.0.3", false, false, "abcd"},
        // The room is full and nobody in it has waited, but nothing waits from e's or f's
        // address: the address holding the most gives up a link each time, its silent ones first.
        {"127.0.0.4", false, false, "acde"},
        {"127.0.0.5", false, false, "adef"},
        {"127.0.0.3", false, false, "adef"}, // the same, from an address already waiting: closed
        {"127.0.0.2", true, false, "aefh"}, // the room is full: the longest silent anywhere, d, before a
        {"127.0.0.2", false, false, "aefh"}, // a has begun to authenticate and h has just come: closed
        // The first-line deadline closes e and f, silent from the start; the room has space again,
        // so j comes in beyond its address's share and the silent h keeps its place.
        {"127.0.0.2", true, false, "ahj"},
    };
    std::vector<std::unique_ptr<QTcpSocket>> links;
    const auto stateIs = [&](const char *open) {
        for (size_t i = 0; i < links.size(); ++i) {
            const bool shouldBeOpen = std::strchr(open, char('a' + i)) != nullptr;
            const bool isOpen = links[i]->state() == QAbstractSocket::ConnectedState && links[i]->bytesAvailable() > 0;
            const bool isClosed = links[i]->state() == QAbstractSocket::UnconnectedState;
            if (shouldBeOpen ? !isOpen : !isClosed)
                return false;
        }
        return true;
    };
    int speaking = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.open);
        if (step.later)
            timers.advance(aWhile);
        links.push_back(silentLink(QString::fromLatin1(step.source), port()));
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return stateIs(step.open); }));
        if (step.speaks) {
            links.back()->write("{");
            ++speaking;
            ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return server->waitingCount() - server->silentCount() == speaking; }));
        }
    }
    EXPECT_EQ(server->waitingCount(), 3);
    EXPECT_EQ(server->turnedAway(), 2);
    EXPECT_EQ(server->evicted(), 3);

    // A paired device gets in at once and is answered.
    WireTestClient *client = run(key, u"Phone"_s, request("status"));
    EXPECT_EQ(answerKinds(*client), list("status,done"));
    EXPECT_TRUE(stateIs("ahj"));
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

    // The rest is taken in turns of its own; silent, the crowd is let in beyond its address's
    // share while the room has space.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return judged() == 202; }));
    EXPECT_LE(server->waitingCount(), serverOptions.maxWaiting);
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
    serverOptions.maxWaitingPerSource = 12;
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

TEST_F(LoadTest, RefusedLinksStillClosingCountAgainstTheirAddresssShare)
{
    env->refusalClose = std::chrono::minutes(1); // longer than the test: only the bounds close them
    startServer();
    pairPhone();
    std::vector<WireTestClient *> refused;
    for (int i = 0; i < 40; ++i) {
        refused.push_back(connect(QByteArray(32, 'x'), u"Eve"_s, request("status")));
        // Told why and held while it closes, or (once its address holds its share of those)
        // closed at the door.
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil(
            [&] { return refused.back()->plainEvents().size() == 2 || refused.back()->closedByServer(); }));
    }
    const auto stillOpen = [&] {
        return std::count_if(refused.begin(), refused.end(), [](auto *c) { return !c->closedByServer(); });
    };
    EXPECT_EQ(stillOpen(), serverOptions.maxWaitingPerSource);
    EXPECT_EQ(server->waitingCount(), serverOptions.maxWaitingPerSource);
    EXPECT_EQ(server->turnedAway(), 40 - serverOptions.maxWaitingPerSource);
    // Those held were told why; none of them gave its place to a newcomer.
    for (int i = 0; i < serverOptions.maxWaitingPerSource; ++i) {
        EXPECT_FALSE(refused[size_t(i)]->closedByServer());
        EXPECT_EQ(refused[size_t(i)]->plainEvents().value(0).text, u"This device isn't paired with this Mac."_s);
    }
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
    startServer();
    const QByteArray key = pairPhone();
    const auto crowdStart = std::chrono::steady_clock::now();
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
    EXPECT_LE(server->waitingCount(), serverOptions.maxWaiting);
    // Only links that waited half the first-line deadline give their place: a crowd that
    // reconnects at once is turned away, not let in to evict itself over and over.
    const auto waitsPassed = (std::chrono::steady_clock::now() - crowdStart) / (env->firstLineDeadline / 2);
    EXPECT_LE(server->evicted(), serverOptions.maxWaitingPerSource * (waitsPassed + 1));
    EXPECT_GT(server->turnedAway(), 0);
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
    const auto refused = [&] {
        return std::count_if(links.begin(), links.end(), [](auto *c) { return c->closedByServer(); });
    };
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return refused() == 7 && opencode.heldCount() == 1; },
                                              std::chrono::seconds(60)));
    EXPECT_EQ(log.messages(u"kestrel.server"_s)
                  .count(u"dropping connection: a request would pass the memory budget of 256 MiB"_s),
              7);
    EXPECT_LT(memoryFigure("VmHWM"), env->requestBudget->limit() + 100 * 1000 * 1000);

    // Once the request is answered its memory goes back to the system.
    opencode.releaseHeld(FakeReply::json(QJsonDocument::fromJson(R"([{"name":"build","mode":"primary"}])").array()));
    WireTestClient *served = *std::find_if(links.begin(), links.end(), [](auto *c) { return !c->closedByServer(); });
    ASSERT_TRUE(served->waitFinished());
    EXPECT_EQ(answerKinds(*served), list("agents,done"));
    served->socket().disconnectFromHost();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return env->requestBudget->used() == 0; }));
    EXPECT_LT(memoryFigure("VmRSS"), before + 32 * mib);
}

} // namespace
} // namespace kestrel::test
