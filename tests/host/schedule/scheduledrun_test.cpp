/*
 * Checks how a scheduled run is tried up to four times and what of each try reaches the live turn.
 * Scheduler::relay is first fed events one by one: it passes them on or holds them back, and notes
 * the session and whether to retry in an Attempt. Scheduler::attempt then runs whole against a
 * scripted backend, with waits of 30, 120 and 480 seconds that pass only when a test moves the
 * clock. What the run emits gathers in the fixture's events, and its result lands in outcome once
 * the run is over.
 */
#include "host/schedule/scheduledrun.h"
#include "support/projectfolder.h"

#include "host/turns/pumphelpers.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using namespace test;

Wire::Event event(const QString &kind, std::optional<QString> session = std::nullopt)
{
    Wire::Event e;
    e.kind = kind;
    e.session = std::move(session);
    return e;
}

// The flag has three states, but only true marks a failure as passing. False and an absent value
// both make it lasting.
Wire::Event failed(const QString &text, std::optional<bool> transient)
{
    Wire::Event e = Wire::Event::failed(text);
    e.transient = transient;
    return e;
}

TEST(ScheduledRelay, HoldsBackFailuresUntilTheTryEnds)
{
    // Each row feeds its events in order, then compares the kinds let through and the state left
    // in the attempt. With status, part, a transient failure and done, and tries left, only status
    // and part get out and retrying is true. On the last try a transient failure goes out together
    // with its done.
    const struct {
        const char *name;
        QList<Wire::Event> events;
        bool isLast;
        QStringList passed;
        bool retrying;
        std::optional<QString> session;
    } cases[] = {
        {"a clean try passes everything", {event(u"status"_s, u"ses_1"_s), event(u"part"_s), event(u"idle"_s), event(u"done"_s)},
         false, {u"status"_s, u"part"_s, u"idle"_s, u"done"_s}, false, u"ses_1"_s},
        {"a passing failure with tries left is swallowed with its done",
         {event(u"status"_s, u"ses_1"_s), event(u"part"_s), failed(u"busy"_s, true), event(u"done"_s)}, false,
         {u"status"_s, u"part"_s}, true, u"ses_1"_s},
        {"the same on the last try reaches the turn",
         {event(u"status"_s, u"ses_1"_s), failed(u"busy"_s, true), event(u"done"_s)}, true,
         {u"status"_s, u"failed"_s, u"done"_s}, false, u"ses_1"_s},
        {"a lasting failure is never repeated", {failed(u"The prompt was empty."_s, std::nullopt), event(u"done"_s)},
         false, {u"failed"_s, u"done"_s}, false, std::nullopt},
        {"transient false is lasting", {failed(u"no"_s, false), event(u"done"_s)}, false, {u"failed"_s, u"done"_s},
         false, std::nullopt},
        {"a status without a session keeps the one known",
         {event(u"status"_s, u"ses_1"_s), event(u"status"_s), event(u"done"_s)}, false,
         {u"status"_s, u"status"_s, u"done"_s}, false, u"ses_1"_s},
        {"a failure without its done is held", {event(u"part"_s), failed(u"x"_s, false)}, false, {u"part"_s}, false,
         std::nullopt},
        {"nothing after done", {event(u"done"_s), event(u"part"_s)}, false, {u"done"_s}, false, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh attempt for each row, because relay keeps what it knows of a try there, and a
        // session or held failure from one row would show up in the next.
        Scheduler::Attempt attempt;
        QList<Wire::Event> out;
        for (const Wire::Event &e : c.events)
            Scheduler::relay(e, attempt, c.isLast, [&](const Wire::Event &passed) { out.append(passed); });
        EXPECT_EQ(kinds(out), c.passed);
        EXPECT_EQ(attempt.retrying, c.retrying);
        EXPECT_EQ(attempt.sessionID, c.session);
    }

    // Of two failures in one try only the later one goes on.
    Scheduler::Attempt attempt;
    QList<Wire::Event> out;
    for (const Wire::Event &e : {failed(u"first"_s, false), failed(u"second"_s, false), event(u"done"_s)})
        Scheduler::relay(e, attempt, false, [&](const Wire::Event &passed) { out.append(passed); });
    // Three events go in and two come out: the second failure replaces the held one, and done
    // releases it.
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0].text, u"second"_s);
}

// A run's tries against the scripted OpenCode, on a clock the test moves.
class ScheduledRunTest : public ::testing::Test {
protected:
    ManualTimers clock;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    // Read each time the run asks for a backend, so a test can flip it between two tries.
    bool openCodeRuns = true;
    // Counts how often the run asked for a backend, including the times it got none.
    int asked = 0;
    QList<Wire::Event> events;
    // Stays empty while the run is still trying or waiting, so an empty value shows that it hasn't
    // ended.
    std::optional<Scheduler::RunOutcome> outcome;

    void start(Scheduler::TryRunner runTry = {})
    {
        Wire::Request request(Wire::RequestKind::prompt);
        request.project = existingProject();
        request.text = u"tidy up"_s;
        TurnBackendProvider backends = [this]() -> std::shared_ptr<TurnBackend> {
            ++asked;
            return openCodeRuns ? backend : nullptr;
        };
        // The lambda captures nothing and takes all it needs as parameters. The closure is a
        // temporary that is gone after this statement, while the coroutine may still be suspended;
        // parameters live in the coroutine's own frame, captures would dangle.
        [](ScheduledRunTest *self, Wire::Request r, TurnBackendProvider b, Scheduler::TryRunner t) -> QCoro::Task<> {
            self->outcome = co_await Scheduler::attempt(
                std::move(r), std::move(b), [self](const Wire::Event &e) { self->events.append(e); }, self->clock,
                std::move(t));
        }(this, std::move(request), std::move(backends), std::move(runTry));
        settle();
    }
    // The pump notices a failed post at the next event on the stream.
    void heartbeat()
    {
        backend->stream()->push(ev(u"server.heartbeat"_s));
        settle();
    }
    // Ends the turn the pump follows now, as OpenCode would once the answer is complete.
    void idle(const QString &session)
    {
        backend->stream()->push(ev(u"session.idle"_s, obj({{u"sessionID"_s, session}})));
        settle();
    }
};

// The checks fall at 0, 30, 150 and 630 seconds, the waits being 30, 120 and 480.
TEST_F(ScheduledRunTest, OpenCodeDownThroughoutFailsOnceAfterEveryWait)
{
    openCodeRuns = false;
    start();
    EXPECT_EQ(asked, 1);
    clock.advanceSettling(30s);
    EXPECT_EQ(asked, 2);
    clock.advanceSettling(120s);
    EXPECT_EQ(asked, 3);
    // This stops at 629 seconds, one short of the last check, to show that the earlier failures
    // have let nothing out and that the run is still going.
    clock.advanceSettling(479s);
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(events.isEmpty());
    EXPECT_FALSE(outcome);
    clock.advanceSettling(1s);
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(lines(events),
              (QStringList{uR"({"kind":"failed","text":"OpenCode wasn't running on your Mac."})"_s, uR"({"kind":"done"})"_s}));
    ASSERT_TRUE(outcome);
    // No try got as far as creating a session, so the outcome carries none.
    EXPECT_EQ(*outcome, (Scheduler::RunOutcome{false, Scheduler::openCodeDownText(), std::nullopt}));
}

TEST_F(ScheduledRunTest, OpenCodeUpAtTheSecondCheckRunsWithoutATrace)
{
    openCodeRuns = false;
    start();
    // start() has already used up the first check, so the change takes effect at the second, 30
    // seconds on.
    openCodeRuns = true;
    clock.advanceSettling(30s);
    idle(u"ses_new"_s);
    EXPECT_EQ(kinds(events).first(), u"status"_s);
    EXPECT_FALSE(kinds(events).contains(u"failed"_s));
    EXPECT_EQ(kinds(events).last(), u"done"_s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (Scheduler::RunOutcome{true, std::nullopt, u"ses_new"_s}));
}

TEST_F(ScheduledRunTest, APassingFailureIsRetriedInTheSameSession)
{
    // The error stays in place for each post until it is reset, and the run treats this kind as
    // passing.
    backend->postError = AdapterError::transport(QNetworkReply::TemporaryNetworkFailureError, u"flaky"_s);
    start();
    heartbeat();
    EXPECT_EQ(backend->calls.count(u"createSession "_s + existingProject()), 1);
    EXPECT_FALSE(outcome);
    EXPECT_FALSE(kinds(events).contains(u"failed"_s));
    EXPECT_FALSE(kinds(events).contains(u"done"_s));

    // Has to come before the clock moves, since the second try posts as soon as the wait is over.
    backend->postError.reset();
    clock.advanceSettling(30s);
    idle(u"ses_new"_s);
    EXPECT_EQ(backend->calls.count(u"createSession "_s + existingProject()), 1) << "the second try goes on in the first's session";
    // The failed post is recorded too, so index 1 is the retry.
    EXPECT_EQ(backend->posts.size(), 2);
    EXPECT_EQ(backend->posts[1].first, u"/session/ses_new/prompt_async"_s);
    EXPECT_FALSE(kinds(events).contains(u"failed"_s));
    EXPECT_EQ(kinds(events).count(u"done"_s), 1);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (Scheduler::RunOutcome{true, std::nullopt, u"ses_new"_s}));
}

TEST_F(ScheduledRunTest, FourPassingFailuresEndWithTheLastOne)
{
    backend->postError = AdapterError::transport(QNetworkReply::TemporaryNetworkFailureError, u"flaky"_s);
    start();
    heartbeat();
    // start() made the first try and each round makes one more, four in all. The heartbeat has to
    // follow the advance: until the pump notices the failed post, the try hasn't ended and the
    // next wait hasn't begun.
    for (auto wait : {30s, 120s, 480s}) {
        EXPECT_FALSE(outcome);
        clock.advanceSettling(wait);
        heartbeat();
    }
    EXPECT_EQ(backend->posts.size(), 4);
    EXPECT_EQ(kinds(events).count(u"failed"_s), 1);
    // Only the last two events are compared, because those that the tries passed on before failing
    // come ahead of them.
    EXPECT_EQ(lines(events).mid(events.size() - 2),
              (QStringList{uR"({"kind":"failed","text":"flaky","transient":true})"_s, uR"({"kind":"done"})"_s}));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (Scheduler::RunOutcome{false, u"flaky"_s, u"ses_new"_s}));
}

TEST_F(ScheduledRunTest, ALastingFailureIsNotRetried)
{
    backend->model = std::optional<OpenCodeModelRef>();
    start();
    // The status got out before the failure, which is why the outcome below names a session
    // although no prompt was answered.
    EXPECT_EQ(kinds(events), (QStringList{u"status"_s, u"failed"_s, u"done"_s}));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (Scheduler::RunOutcome{false, u"No model is configured in OpenCode on your Mac."_s, u"ses_new"_s}));
    // No timer is left, so no further try has been scheduled.
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(ScheduledRunTest, ASessionFromAnEarlierTryOutlivesOpenCodeGoingAway)
{
    backend->postError = AdapterError::transport(QNetworkReply::TemporaryNetworkFailureError, u"flaky"_s);
    start();
    heartbeat();
    openCodeRuns = false;
    // The sum of the three waits, 630 seconds, takes the run through its remaining tries, and each
    // of them finds no backend. The outcome then joins the text of the last failure with the
    // session of the first try.
    clock.advanceSettling(30s + 120s + 480s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (Scheduler::RunOutcome{false, Scheduler::openCodeDownText(), u"ses_new"_s}));
    EXPECT_EQ(kinds(events).count(u"failed"_s), 1);
    EXPECT_EQ(lines(events).mid(events.size() - 2),
              (QStringList{uR"({"kind":"failed","text":"OpenCode wasn't running on your Mac."})"_s, uR"({"kind":"done"})"_s}));
}

TEST_F(ScheduledRunTest, ATryThatStopsWithoutDoneStillEndsTheTurn)
{
    const struct {
        const char *name;
        std::optional<Wire::Event> failure;
        QString text;
    } cases[] = {
        {"its held failure goes on, then done", failed(u"gone"_s, true), u"gone"_s},
        {"without a failure it is reported as unfinished", std::nullopt, Scheduler::neverCompletedText()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share the fixture, so what the first one left must go, or the checks on kinds
        // and on events[1] would read its events.
        events.clear();
        outcome.reset();
        int tries = 0;
        // Every parameter named: GCC 12 destroys an unnamed coroutine parameter twice.
        start([&](Wire::Request request, std::shared_ptr<TurnBackend> unusedBackend,
                  std::shared_ptr<Scheduler::Attempt> attempt, bool isLast, TurnEmit emit,
                  Timers &unusedClock) -> QCoro::Task<> {
            (void)request;
            (void)unusedBackend;
            (void)unusedClock;
            ++tries;
            // Goes through the run's own attempt, which is how ses_9 gets into the outcome.
            Scheduler::relay(event(u"status"_s, u"ses_9"_s), *attempt, isLast, emit);
            if (c.failure)
                Scheduler::relay(*c.failure, *attempt, isLast, emit);
            co_return;
        });
        // Even a transient failure on the first try isn't repeated when the try returns without
        // done. The run supplies the missing end itself.
        EXPECT_EQ(tries, 1);
        EXPECT_EQ(kinds(events), (QStringList{u"status"_s, u"failed"_s, u"done"_s}));
        EXPECT_EQ(events[1].text, c.text);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, (Scheduler::RunOutcome{false, c.text, u"ses_9"_s}));
    }
}

} // namespace
} // namespace kestrel
