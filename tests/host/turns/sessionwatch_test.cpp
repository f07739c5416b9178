/*
 * Drives the loop that follows a session outside a turn, with a hand-moved clock and a scripted
 * backend. The fixture starts the loop and collects its events; the tests then push into, finish
 * or fail the stream, move the clock and settle before they check. They cover subscribing again
 * after an end, refused streams and cancellation at each kind of wait.
 */
#include "host/turns/sessionwatch.h"

#include "pumphelpers.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using namespace test;

class SessionWatchTest : public ::testing::Test {
protected:
    ManualTimers clock;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    bool running = true; // whether the provider has a client
    int asked = 0;
    QList<Wire::Event> events;
    CancelToken cancel = Cancellation::make();
    bool returned = false;

    ~SessionWatchTest() override
    {
        // A watch still following ends here, while the clock and the backend it holds are here.
        cancel->cancel();
        settle();
    }

    // Can be called again within a test, but the loop takes the token in cancel at that moment, so
    // a cancelled one must be replaced first.
    void start()
    {
        // Reads running and backend anew at each ask, so a test can take the client away or swap
        // it while the loop runs.
        TurnBackendProvider provider = [this]() -> std::shared_ptr<TurnBackend> {
            ++asked;
            return running ? backend : nullptr;
        };
        // The lambda has no captures on purpose. It is a temporary that is gone once the call
        // returns, while its parameters are kept in the coroutine's frame across each wait.
        [](SessionWatchTest *self, TurnBackendProvider p) -> QCoro::Task<> {
            co_await watchLoop(u"ses"_s, u"/dir"_s, std::move(p),
                               [self](const Wire::Event &e) { self->events.append(e); }, self->cancel, self->clock);
            self->returned = true;
        }(this, std::move(provider));
        settle();
    }
};

TEST_F(SessionWatchTest, FollowsTheSessionAndSubscribesAgainAfterTheStreamEnds)
{
    start();
    EXPECT_EQ(kinds(events), QStringList{u"background"_s});
    backend->stream()->push(ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses"_s}})));
    settle();
    EXPECT_EQ(kinds(events), (QStringList{u"background"_s, u"diff"_s, u"idle"_s})) << "no done for a watch";

    // OpenCode restarts: the stream ends, nothing runs for a while, then a new client.
    backend->stream()->finish();
    // Set before settling, so the loop finds no client when it asks again.
    running = false;
    settle();
    // With a try every 2 s, six seconds leave room for several asks beyond the one made at the
    // start.
    clock.advanceSettling(6s);
    EXPECT_EQ(events.size(), 3) << "nothing is sent while OpenCode is away";
    EXPECT_GE(asked, 3);

    // A new object stands for the restarted server, so its stream count starts from zero and one
    // stream proves the new subscription.
    backend = std::make_shared<ScriptedBackend>();
    running = true;
    clock.advanceSettling(2s);
    EXPECT_EQ(backend->streams.size(), 1u) << "within 2 s of OpenCode running again";
    EXPECT_EQ(kinds(events).last(), u"background"_s);
    EXPECT_FALSE(returned);
}

// A stream refused before it opened is no subscription to tell the client of: nothing is sent
// for it, and the next try comes 2 s later as after any end.
TEST_F(SessionWatchTest, ARefusedStreamSendsNothingAndIsTriedAgain)
{
    backend->connectAtOnce = false;
    start();
    for (std::size_t tries = 1; tries <= 3; ++tries) {
        ASSERT_EQ(backend->streams.size(), tries);
        // The failure goes in before the connect callback runs, so the loop finds the stream
        // already refused when it wakes. The other order would look like a stream that opened and
        // then broke.
        backend->stream()->fail(AdapterError::http(u"/api/event"_s, 401, u"HTTP 401, no details"_s));
        std::exchange(backend->pendingConnect, {})();
        settle();
        EXPECT_TRUE(events.isEmpty()) << "after refusal " << tries;
        clock.advanceSettling(2s);
    }
    // Three refusals, each followed by 2 s, leave the fourth try open. It connects without a
    // failure below, and that brings the first event.
    ASSERT_EQ(backend->streams.size(), 4u);
    EXPECT_TRUE(events.isEmpty()) << "nothing while the fourth try opens";
    std::exchange(backend->pendingConnect, {})();
    settle();
    EXPECT_EQ(kinds(events), QStringList{u"background"_s});
    EXPECT_FALSE(returned);
}

TEST_F(SessionWatchTest, CancellationEndsItWhereverItWaits)
{
    start();
    cancel->cancel();
    settle();
    EXPECT_TRUE(returned) << "a pump waiting for its next event is released";
    EXPECT_EQ(clock.pendingCount(), 0);

    SessionWatchTest::events.clear();
    cancel = Cancellation::make();
    returned = false;
    // Without a client the loop goes straight to its sleep, which is the one pending timer checked
    // below.
    running = false;
    start();
    EXPECT_EQ(clock.pendingCount(), 1);
    cancel->cancel();
    settle();
    EXPECT_TRUE(returned) << "a sleep cut short ends the loop";
    EXPECT_TRUE(events.isEmpty());

    cancel = Cancellation::make();
    returned = false;
    running = true;
    // The connect callback stays parked and isn't called, so the loop is cancelled while its
    // stream is still opening.
    backend->connectAtOnce = false;
    start();
    cancel->cancel();
    settle();
    EXPECT_TRUE(returned) << "a stream that never answers does not hold the loop";
    EXPECT_TRUE(events.isEmpty());
}

} // namespace
} // namespace kestrel
