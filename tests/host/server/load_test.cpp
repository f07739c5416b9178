#include "support/serverfixture.h"

#include "host/opencode/adaptertesting.h"

#include <QTcpSocket>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

class LoadTest : public ServerFixture {
protected:
    void SetUp() override
    {
        opencode.route("GET", u"/project"_s, FakeReply::json(json(R"([{"id":"p1","worktree":"/w/one"}])")));
    }
};

TEST_F(LoadTest, ThreeHundredClientsAtOnceAreEachAnsweredInFull)
{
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
    EXPECT_LE(server->waitingCount(), 64);
}

TEST_F(LoadTest, SilentLinksHoldingEveryAuthSlotDoNotKeepAPairedDeviceOut)
{
    env->authDeadline = std::chrono::seconds(30); // longer than the test: only eviction may free a slot
    serverOptions.evictAfter = std::chrono::milliseconds(100);
    startServer();
    const QByteArray key = pairPhone();

    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 64; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, port());
    }
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return server->waitingCount() == 64; }));

    WireTestClient *client = run(key, u"Phone"_s, request("projects"));
    EXPECT_EQ(answerKinds(*client), list("projects,done"));
    EXPECT_LE(server->waitingCount(), 64);
    // The one that waited longest made room.
    EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return silent.front()->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(silent.back()->state(), QAbstractSocket::ConnectedState);
}

} // namespace
} // namespace kestrel::test
