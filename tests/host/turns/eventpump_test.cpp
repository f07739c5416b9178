/*
 * Feeds scripted OpenCode events to the event pump and compares what it sends to the client, as
 * JSON lines or as a list of kinds. A test sets up the scripted backend, starts a run and then
 * pushes events, while a manual clock decides when held-back text or a wait falls due. The last
 * argument of start() picks the mode: with true the run is one turn that ends at idle or on a
 * failure, with false it is a watch that goes on until its stream ends. A run's first event is the
 * background list, which is why many expectations skip one entry. The order of the backend setup
 * matters, since the jobs and diffs in place when the pump reads them are the ones it sends.
 */
#include "pumphelpers.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using namespace test;
using TurnRunner::PumpEnd;

// The extra fields are copied first, so the ID, role and session given here win over the same keys
// in them.
QJsonObject message(const QString &id, const QString &role, const QString &session, QJsonObject extra = {})
{
    QJsonObject info = extra;
    info.insert(u"id"_s, id);
    info.insert(u"role"_s, role);
    info.insert(u"sessionID"_s, session);
    return ev(u"message.updated"_s, obj({{u"info"_s, info}}));
}

// Builds the event that carries a whole part. A part names its message, and the message's role
// decides whether its text is the prompt or the answer, so tests usually push the message first.
QJsonObject part(const QString &id, const QString &type, const QString &session, const QString &messageID,
                 QJsonObject extra = {})
{
    QJsonObject p = extra;
    p.insert(u"id"_s, id);
    p.insert(u"type"_s, type);
    p.insert(u"sessionID"_s, session);
    p.insert(u"messageID"_s, messageID);
    return ev(u"message.part.updated"_s, obj({{u"part"_s, p}}));
}

// The defaults address the text field of a part in assistant message m2 of session ses. Tests that
// use another message or session must pass it themselves.
QJsonObject delta(const QString &partID, const QString &text, const QString &session = u"ses"_s,
                  const QString &messageID = u"m2"_s, const QString &field = u"text"_s)
{
    return ev(u"message.part.delta"_s, obj({{u"sessionID"_s, session},
                                             {u"messageID"_s, messageID},
                                             {u"partID"_s, partID},
                                             {u"field"_s, field},
                                             {u"delta"_s, text}}));
}

// Provider and model travel with the counts because the context limit is looked up under the two
// joined as "prov/mod".
QJsonObject tokens(int input, int output)
{
    return obj({{u"tokens"_s, obj({{u"input"_s, input}, {u"output"_s, output}})},
                {u"providerID"_s, u"prov"_s},
                {u"modelID"_s, u"mod"_s}});
}

// GoogleTest builds a new fixture for each test, so clock and backend start fresh. Tests that
// create further PumpRun objects share this clock and backend between them. Members are destroyed
// in reverse order, so the run goes before the clock and backend it was started with.
class EventPumpTest : public ::testing::Test {
protected:
    ManualTimers clock;
    ScriptedBackend backend;
    PumpRun run;
};

TEST_F(EventPumpTest, ATurnStreamsItsPartsAndEndsIdleWithDiffAndDone)
{
    // The key matches the provider and model that tokens() puts on a message, which is how 200000
    // ends up as contextLimit in the usage line.
    backend.limits = QHash<QString, qint64>{{u"prov/mod"_s, 200000}};
    backend.diffs = {FileDiff{u"a.txt"_s}};
    backend.jobs.insert(u"ses"_s, {BackgroundJob{u"j1"_s, u"shell"_s, u"make"_s, Date{1}}});
    // A job of a session that is not followed. The first expected line lists j1 alone.
    backend.jobs.insert(u"other"_s, {BackgroundJob{u"j2"_s, u"shell"_s, u"x"_s, Date{1}}});
    run.start(backend, clock, true);

    run.push(message(u"m1"_s, u"user"_s, u"ses"_s));
    // The message is the user's, so in a turn neither this part nor the delta after it is sent on:
    // the client already has its own prompt.
    run.push(part(u"u1"_s, u"text"_s, u"ses"_s, u"m1"_s, obj({{u"text"_s, u"prompt"_s}})));
    run.push(delta(u"u1"_s, u"more"_s, u"ses"_s, u"m1"_s));
    run.push(ev(u"session.updated"_s, obj({{u"info"_s, obj({{u"id"_s, u"ses"_s}, {u"title"_s, u"Fix it"_s}})}})));
    // The same title a second time sends no second status line.
    run.push(ev(u"session.updated"_s, obj({{u"info"_s, obj({{u"id"_s, u"ses"_s}, {u"title"_s, u"Fix it"_s}})}})));
    run.push(message(u"m2"_s, u"assistant"_s, u"ses"_s));
    run.push(part(u"r1"_s, u"reasoning"_s, u"ses"_s, u"m2"_s, obj({{u"text"_s, u""_s}})));
    run.push(delta(u"r1"_s, u"think"_s)); // sent whole: not again at idle
    // A part event carries the whole text so far, not the piece that was added. The sending
    // interval is kept per part: r1's "think" and p1's "Hel" go out although no time passes
    // between them.
    run.push(part(u"p1"_s, u"text"_s, u"ses"_s, u"m2"_s, obj({{u"text"_s, u""_s}})));
    run.push(delta(u"p1"_s, u"Hel"_s));
    clock.jump(50ms);
    run.push(delta(u"p1"_s, u"lo"_s)); // inside the interval: held back
    clock.jump(70ms);
    run.push(delta(u"p1"_s, u" wor"_s)); // 120 ms after the first: carries everything
    run.push(delta(u"p1"_s, u"ld"_s));   // held back, sent complete at idle
    run.push(delta(u"p1"_s, u"x"_s, u"ses"_s, u"m2"_s, u"other"_s)); // not the text field
    run.push(message(u"m2"_s, u"assistant"_s, u"ses"_s, tokens(10, 5)));
    run.push(message(u"m2"_s, u"assistant"_s, u"ses"_s, tokens(10, 5))); // unchanged: nothing
    run.push(ev(u"todo.updated"_s, obj({{u"sessionID"_s, u"ses"_s},
                                        {u"todos"_s, QJsonArray{obj({{u"id"_s, u"t1"_s},
                                                                      {u"content"_s, u"Write"_s},
                                                                      {u"status"_s, u"pending"_s}})}}})));
    // OpenCode nests the status inside state, while the event for the client has it directly on
    // the part.
    run.push(part(u"tool1"_s, u"tool"_s, u"ses"_s, u"m2"_s,
                  obj({{u"tool"_s, u"bash"_s}, {u"state"_s, obj({{u"status"_s, u"running"_s}})}})));
    run.push(part(u"f1"_s, u"step-start"_s, u"ses"_s, u"m2"_s)); // not shown
    run.push(ev(u"server.heartbeat"_s));
    // Nothing up to here may end the turn, and neither may the heartbeat.
    EXPECT_FALSE(run.outcome);
    run.push(ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses"_s}})));

    EXPECT_TRUE(run.ended(PumpEnd::idle));
    // The full sequence is compared, so an extra event fails the test as much as a missing one.
    // Held-back text must come before the diff, and idle before done.
    EXPECT_EQ(lines(run.events),
              norm(QStringList{
                  uR"({"kind":"background","background":[{"id":"j1","kind":"shell","title":"make","started":1}],"session":"ses"})"_s,
                  uR"({"kind":"status","session":"ses","title":"Fix it"})"_s,
                  uR"({"kind":"part","part":{"type":"reasoning","id":"r1","text":""},"session":"ses"})"_s,
                  uR"({"kind":"part","part":{"type":"reasoning","id":"r1","text":"think"},"session":"ses"})"_s,
                  uR"({"kind":"part","part":{"type":"text","id":"p1","text":""},"session":"ses"})"_s,
                  uR"({"kind":"part","part":{"type":"text","id":"p1","text":"Hel"},"session":"ses"})"_s,
                  uR"({"kind":"part","part":{"type":"text","id":"p1","text":"Hello wor"},"session":"ses"})"_s,
                  uR"({"kind":"usage","usage":{"input":10,"output":5,"contextLimit":200000},"session":"ses"})"_s,
                  uR"({"kind":"todos","todos":[{"id":"t1","content":"Write","status":"pending"}],"session":"ses"})"_s,
                  uR"({"kind":"part","part":{"type":"tool","id":"tool1","tool":"bash","status":"running"},"session":"ses"})"_s,
                  uR"({"kind":"part","part":{"type":"text","id":"p1","text":"Hello world"},"session":"ses"})"_s,
                  uR"({"kind":"diff","diffs":[{"file":"a.txt"}],"session":"ses"})"_s,
                  uR"({"kind":"idle"})"_s,
                  uR"({"kind":"done"})"_s,
              }));
    // Two messages carried token counts, yet the limits are fetched once for the run.
    EXPECT_EQ(backend.contextLimitCalls, 1);
    EXPECT_GT(run.activity, 0);
}

// Text still held back at idle has to reach the client before the closing diff, idle and done.
TEST_F(EventPumpTest, FinalPartsAtIdleComeBeforeTheDiffInAnyPartOrder)
{
    run.start(backend, clock, true);
    run.push(part(u"a"_s, u"text"_s, u"ses"_s, u"m"_s));
    // The part belongs to message m while the delta names m2 by default. The text still arrives,
    // so the delta is matched to its part by the part's ID.
    run.push(delta(u"a"_s, u"one"_s));
    // No time has passed since "one" was sent, so this piece is held back and goes out only with
    // the idle.
    run.push(delta(u"a"_s, u" two"_s));
    run.push(ev(u"session.idle"_s, obj({{u"sessionID"_s, u"child"_s}}))); // a child's idle ends nothing
    EXPECT_FALSE(run.outcome);
    run.push(ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses"_s}})));
    const QStringList k = kinds(run.events);
    ASSERT_GE(k.size(), 3);
    EXPECT_EQ(k.mid(k.size() - 3), (QStringList{u"diff"_s, u"idle"_s, u"done"_s}));
    // Fourth from the end is the event just before diff, idle and done: the completed text.
    EXPECT_EQ(run.events[k.size() - 4].part->text, u"one two"_s);
}

// An error counts only if it names the turn's own session. Its message becomes the text of the
// failure, and its name decides whether the failure is marked transient.
TEST_F(EventPumpTest, SessionErrorFailsTheTurnWithItsTextAndRetryClass)
{
    const struct {
        const char *name;
        QJsonObject error;
        QString line;
    } cases[] = {
        {"transient", obj({{u"name"_s, u"RateLimit"_s}, {u"data"_s, obj({{u"message"_s, u"Slow down"_s}})}}),
         uR"({"kind":"failed","text":"Slow down","transient":true})"_s},
        {"not transient", obj({{u"name"_s, u"Bad"_s}, {u"data"_s, obj({{u"message"_s, u"Broken"_s}})}}),
         uR"({"kind":"failed","text":"Broken"})"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PumpRun one;
        one.start(backend, clock, true);
        one.push(ev(u"session.error"_s, obj({{u"error"_s, c.error}}))); // no session: ignored
        // A child session's error does not fail the parent's turn.
        one.push(ev(u"session.error"_s, obj({{u"sessionID"_s, u"child"_s}, {u"error"_s, c.error}})));
        EXPECT_FALSE(one.outcome);
        one.push(ev(u"session.error"_s, obj({{u"sessionID"_s, u"ses"_s}, {u"error"_s, c.error}})));
        EXPECT_TRUE(one.ended(PumpEnd::failed));
        // After the background list come just two events, which shows that the two ignored errors
        // sent nothing.
        EXPECT_EQ(lines(one.events).mid(1), norm(QStringList{c.line, uR"({"kind":"done"})"_s}));
        EXPECT_FALSE(backend.calls.contains(u"folderConfig /dir"_s)) << "only an unreachable provider is looked up";
    }
}

// Without the closing error status, a client would go on showing the tool as running after the
// turn has ended.
TEST_F(EventPumpTest, AToolStillRunningWhenTheTurnFailsIsSentAsFailedBeforeTheFailure)
{
    // Sends the same bash call again under its ID with a new status, as OpenCode does while a tool
    // moves on.
    const auto tool = [](const QString &id, const QString &status) {
        return part(id, u"tool"_s, u"ses"_s, u"m2"_s,
                    obj({{u"tool"_s, u"bash"_s}, {u"state"_s, obj({{u"status"_s, status}})}}));
    };
    const QJsonObject aborted = ev(
        u"session.error"_s,
        obj({{u"sessionID"_s, u"ses"_s},
             {u"error"_s, obj({{u"name"_s, u"MessageAbortedError"_s}, {u"data"_s, obj({{u"message"_s, u"Aborted"_s}})}})}}));
    {
        SCOPED_TRACE("a turn");
        PumpRun turn;
        turn.start(backend, clock, true);
        turn.push(message(u"m2"_s, u"assistant"_s, u"ses"_s));
        turn.push(tool(u"t1"_s, u"pending"_s));
        turn.push(tool(u"t1"_s, u"running"_s));
        turn.push(tool(u"t2"_s, u"running"_s));
        turn.push(tool(u"t2"_s, u"completed"_s)); // finished: left as it is
        turn.push(aborted);
        EXPECT_TRUE(turn.ended(PumpEnd::failed));
        // The five skipped events are the background list and the four tool updates pushed above.
        // After them only t1 is sent again, since t2 had completed.
        EXPECT_EQ(lines(turn.events).mid(5),
                  norm(QStringList{
                      uR"({"kind":"part","part":{"type":"tool","id":"t1","tool":"bash","status":"error"},"session":"ses"})"_s,
                      uR"({"kind":"failed","text":"Aborted"})"_s,
                      uR"({"kind":"done"})"_s,
                  }));
    }
    {
        SCOPED_TRACE("a watch goes on, and so may its calls");
        PumpRun watch;
        watch.start(backend, clock, false);
        watch.push(message(u"m2"_s, u"assistant"_s, u"ses"_s));
        watch.push(tool(u"t1"_s, u"running"_s));
        watch.push(aborted);
        EXPECT_FALSE(watch.outcome);
        // The kinds hold one part, the running tool itself. The failure adds no part with an error
        // status here, unlike in a turn.
        EXPECT_EQ(kinds(watch.events).mid(1), (QStringList{u"part"_s, u"failed"_s}));
    }
}

// The failure names the turn's own provider, as OpenCode's configuration of the turn's folder
// places it: here the project's own, which the global file knows nothing of.
TEST_F(EventPumpTest, AProviderOnThisComputerThatDoesNotAnswerIsNamedInTheFailure)
{
    // The global configuration knows only the provider "other". If the pump looked there, it could
    // not find the name or address of "local".
    backend.config = obj({{u"provider"_s, obj({{u"other"_s, obj({{u"name"_s, u"Other"_s}})}})}});
    backend.folderConfigs[u"/dir"_s] = obj({{u"provider"_s,
                           obj({{u"local"_s, obj({{u"name"_s, u"Ollama"_s},
                                                  {u"options"_s, obj({{u"baseURL"_s, u"http://127.0.0.1:11434/v1"_s}})}})}})}});
    run.start(backend, clock, true);
    // This message is where the pump learns which provider the turn uses, as the error below does
    // not name one.
    run.push(message(u"m2"_s, u"assistant"_s, u"ses"_s, obj({{u"providerID"_s, u"local"_s}, {u"modelID"_s, u"m"_s}})));
    run.push(ev(u"session.error"_s,
                obj({{u"sessionID"_s, u"ses"_s},
                     {u"error"_s, obj({{u"name"_s, u"UnknownError"_s},
                                       {u"data"_s, obj({{u"message"_s, u"Cannot connect to API: ECONNREFUSED: Unable to "
                                                                        u"connect. Is the computer able to access the url?"_s}})}})}})));
    EXPECT_TRUE(run.ended(PumpEnd::failed));
    ASSERT_GE(run.events.size(), 2);
    // The last event is done, so the failure is the one before it.
    const Wire::Event &failed = run.events[run.events.size() - 2];
    ASSERT_TRUE(failed.text);
    EXPECT_TRUE(failed.text->startsWith(u"OpenCode couldn't reach its model provider Ollama (local) at "
                                        u"http://127.0.0.1:11434/v1: nothing is answering there."_s))
        << failed.text->toStdString();
}

// The pump waits on the event stream, so an error of the post is noticed when the next event
// arrives. It is checked before that event is handled: otherwise the idle below would end the turn
// as a success, with a diff.
TEST_F(EventPumpTest, AFailureOfThePostEndsTheTurnAtTheNextEventEvenAHeartbeat)
{
    run.start(backend, clock, true);
    run.failure.setError(AdapterError::http(u"/session/ses/prompt_async"_s, 500, u"boom"_s));
    run.push(ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses"_s}}))); // not handled
    EXPECT_TRUE(run.ended(PumpEnd::failed));
    // The failure text joins the request path and the server's message, and a 500 is marked
    // transient. Neither a diff nor an idle event is sent.
    EXPECT_EQ(lines(run.events).mid(1),
              norm(QStringList{uR"({"kind":"failed","text":"OpenCode /session/ses/prompt_async: boom","transient":true})"_s,
                           uR"({"kind":"done"})"_s}));
}

// A stream that merely ends is a normal outcome, streamEnded, while a transport error comes back
// as the outcome's error. In both cases the client is sent neither failed nor done, so what
// happens next is left to the caller.
TEST_F(EventPumpTest, StreamEndsAndFailures)
{
    run.start(backend, clock, true);
    run.stream->finish();
    settle();
    EXPECT_TRUE(run.ended(PumpEnd::streamEnded));
    EXPECT_EQ(kinds(run.events), QStringList{u"background"_s});

    PumpRun failing;
    failing.start(backend, clock, true);
    failing.stream->fail(AdapterError::transport(QNetworkReply::RemoteHostClosedError, u"closed"_s));
    settle();
    ASSERT_TRUE(failing.outcome);
    ASSERT_FALSE(failing.outcome->ok());
    EXPECT_EQ(failing.outcome->error().kind, AdapterError::Kind::transport);
    // The one event is the background list from the start.
    EXPECT_EQ(failing.events.size(), 1);
}

// Both the token and the stream are cancelled. The idle pushed afterwards would normally add a
// diff, an idle and a done, so the unchanged list shows that nothing is read any more.
TEST_F(EventPumpTest, ACancelledPumpReturnsAtOnceAndEmitsNothingMore)
{
    run.start(backend, clock, true);
    run.cancel->cancel();
    run.stream->cancel();
    settle();
    ASSERT_TRUE(run.outcome);
    run.push(ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses"_s}})));
    EXPECT_EQ(kinds(run.events), QStringList{u"background"_s});
}

// A watcher did not write the prompt itself, so here a user's text is sent on, as a part of type
// "user". Errors and idles are reported, but the run goes on and sends no done.
TEST_F(EventPumpTest, WatchModeForwardsPromptsAndNeverEnds)
{
    run.start(backend, clock, false);
    run.push(message(u"m1"_s, u"user"_s, u"ses"_s));
    run.push(part(u"u1"_s, u"text"_s, u"ses"_s, u"m1"_s, obj({{u"text"_s, u"hi"_s}})));
    // A delta for a user's part is dropped in a watch too; the prompt goes out just as the whole
    // part had it.
    run.push(delta(u"u1"_s, u"dropped"_s, u"ses"_s, u"m1"_s));
    // The same error name is marked transient in a turn, but in a watch the failure goes out
    // without that mark.
    run.push(ev(u"session.error"_s, obj({{u"sessionID"_s, u"ses"_s},
                                         {u"error"_s, obj({{u"name"_s, u"RateLimit"_s},
                                                           {u"data"_s, obj({{u"message"_s, u"Slow"_s}})}})}})));
    run.push(ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses"_s}})));
    // Two idles in a row give two pairs of diff and idle, even with nothing in between.
    run.push(ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses"_s}})));
    EXPECT_FALSE(run.outcome);
    EXPECT_EQ(lines(run.events).mid(1),
              norm(QStringList{uR"({"kind":"part","part":{"type":"user","id":"u1","text":"hi"},"session":"ses"})"_s,
                           uR"({"kind":"failed","text":"Slow"})"_s,
                           uR"({"kind":"diff","diffs":[],"session":"ses"})"_s, uR"({"kind":"idle"})"_s,
                           uR"({"kind":"diff","diffs":[],"session":"ses"})"_s, uR"({"kind":"idle"})"_s}));
    // The end of the stream is what ends a watch.
    run.stream->finish();
    settle();
    EXPECT_TRUE(run.ended(PumpEnd::streamEnded));
}

// A watch outlives many turns: each idle completes that turn's streamed parts the client lacks,
// and no earlier turn's.
TEST_F(EventPumpTest, AWatchCompletesOnlyTheTurnThatWentIdle)
{
    run.start(backend, clock, false);
    QStringList finals;
    for (int turn = 1; turn <= 3; ++turn) {
        // This local name hides the message() helper inside the loop, so the event below is
        // spelled out with ev().
        const QString message = u"m"_s + QString::number(turn);
        const QString id = u"p"_s + QString::number(turn);
        run.push(ev(u"message.updated"_s, obj({{u"info"_s, obj({{u"id"_s, message}, {u"role"_s, u"assistant"_s},
                                                                   {u"sessionID"_s, u"ses"_s}})}})));
        run.push(part(id, u"text"_s, u"ses"_s, message, obj({{u"text"_s, u""_s}})));
        run.push(delta(id, u"one"_s, u"ses"_s, message));
        run.push(delta(id, u" two"_s, u"ses"_s, message)); // inside the interval: held back for the idle
        const QString whole = u"w"_s + QString::number(turn); // streamed, then sent whole by OpenCode
        run.push(part(whole, u"text"_s, u"ses"_s, message, obj({{u"text"_s, u""_s}})));
        run.push(delta(whole, u"all"_s, u"ses"_s, message));
        run.push(delta(whole, u" of it"_s, u"ses"_s, message));
        // The client now has the whole text "all of it", so at idle this part must not be sent
        // again, although its last delta was held back.
        run.push(part(whole, u"text"_s, u"ses"_s, message, obj({{u"text"_s, u"all of it"_s}})));
        // Marks where the idle's own events begin, so that the check leaves out what was streamed
        // earlier in the turn.
        const qsizetype before = run.events.size();
        run.push(ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses"_s}})));
        const QList<Wire::Event> atIdle = run.events.mid(before);
        // Exactly one part is expected in each round. In the third turn, for example, p3 is
        // completed, while p1, p2 and the three parts sent whole stay out.
        ASSERT_EQ(kinds(atIdle), (QStringList{u"part"_s, u"diff"_s, u"idle"_s})) << "turn " << turn;
        EXPECT_EQ(atIdle[0].part->id, id);
        EXPECT_EQ(atIdle[0].part->text, u"one two"_s);
        clock.jump(1s);
    }
    EXPECT_FALSE(run.outcome);
}

// OpenCode writes a turn's summary on the side after each step, so it can come after the idle.
TEST_F(EventPumpTest, ASummaryThatLacksAPatchedFileIsWaitedForOrSentWhenItComes)
{
    // The patch names its file by absolute path, while the summary's diffs are relative to the
    // folder. The pump has to take "/dir/" off before it compares the two.
    const QJsonObject patch = part(u"pa"_s, u"patch"_s, u"ses"_s, u"m2"_s,
                                   obj({{u"files"_s, QJsonArray{u"/dir/src/notes.txt"_s}}}));
    const QJsonObject idle = ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses"_s}}));
    // The diffs in this event are empty on purpose. It only tells that a summary was written; the
    // files sent to the client are those the backend returns when asked for the session's diffs.
    const QJsonObject summary = message(u"m1"_s, u"user"_s, u"ses"_s,
                                        obj({{u"summary"_s, obj({{u"diffs"_s, QJsonArray{}}})}}));
    const QString before = uR"({"kind":"diff","diffs":[{"file":"old.txt"}],"session":"ses"})"_s;
    const QString after = uR"({"kind":"diff","diffs":[{"file":"old.txt"},{"file":"src/notes.txt"}],"session":"ses"})"_s;
    const QList<FileDiff> written{FileDiff{u"old.txt"_s}, FileDiff{u"src/notes.txt"_s}};
    // A run that patched and went idle while the summary held only old.txt.
    const auto idleAfterPatch = [&](PumpRun &one, bool isTurn, const QJsonObject &patched) {
        // The cases share one backend, so the diffs are put back to the old state before each run.
        backend.diffs = {FileDiff{u"old.txt"_s}};
        one.start(backend, clock, isTurn);
        one.push(patched);
        one.push(idle);
    };

    {
        SCOPED_TRACE("a turn ends once the summary names the file");
        PumpRun turn;
        idleAfterPatch(turn, true, patch);
        // The patched src/notes.txt is missing from the diffs read at idle, so the turn holds back
        // its ending.
        EXPECT_FALSE(turn.outcome);
        // Neither another session's summary nor other events end the wait.
        turn.push(message(u"o1"_s, u"user"_s, u"other"_s, obj({{u"summary"_s, obj({{u"diffs"_s, QJsonArray{}}})}})));
        // The text of this later part is not sent on during the wait: the expected lines hold only
        // diff, idle and done.
        turn.push(part(u"t"_s, u"text"_s, u"ses"_s, u"m3"_s, obj({{u"text"_s, u"next"_s}})));
        EXPECT_FALSE(turn.outcome);
        backend.diffs = written;
        turn.push(summary);
        EXPECT_TRUE(turn.ended(PumpEnd::idle));
        EXPECT_EQ(lines(turn.events).mid(1), norm(QStringList{after, uR"({"kind":"idle"})"_s, uR"({"kind":"done"})"_s}));
        // The first read happens at idle and finds the file missing, the second follows the
        // session's own summary. The two unrelated events cause no read.
        EXPECT_EQ(backend.calls.count(u"sessionDiffs ses"_s), 2);
    }
    {
        SCOPED_TRACE("the summary after the patch is the net diff: what it lacks is not waited for");
        PumpRun turn;
        idleAfterPatch(turn, true, patch);
        // The backend still returns old.txt alone. One summary after the patch is enough to end
        // the wait, or a change that was undone would hold the turn until the time limit.
        turn.push(summary); // still without the file, which was put back as it was
        EXPECT_TRUE(turn.ended(PumpEnd::idle));
        EXPECT_EQ(lines(turn.events).mid(1), norm(QStringList{before, uR"({"kind":"idle"})"_s, uR"({"kind":"done"})"_s}));
    }
    {
        SCOPED_TRACE("a file patched and put back before the summary came: no wait at idle");
        PumpRun turn;
        backend.diffs = {FileDiff{u"old.txt"_s}};
        turn.start(backend, clock, true);
        turn.push(patch);
        // The summary comes after the patch but before the idle, so the question is already
        // settled when the turn goes idle.
        turn.push(summary);
        turn.push(idle);
        EXPECT_TRUE(turn.ended(PumpEnd::idle));
    }
    {
        SCOPED_TRACE("a turn whose summary never names it ends after the wait with what there is");
        PumpRun turn;
        idleAfterPatch(turn, true, patch);
        // One millisecond before the limit the turn must still be waiting, and the last
        // millisecond must end it. This pins the wait to exactly summaryWait.
        clock.advance(TurnRunner::summaryWait - 1ms);
        settle();
        EXPECT_FALSE(turn.outcome);
        clock.advance(1ms);
        settle();
        EXPECT_TRUE(turn.ended(PumpEnd::idle));
        EXPECT_EQ(lines(turn.events).mid(1), norm(QStringList{before, uR"({"kind":"idle"})"_s, uR"({"kind":"done"})"_s}));
    }
    {
        // Here /dir/old.txt matches old.txt in the diffs, so the turn ends at the idle itself.
        SCOPED_TRACE("a turn whose patched files the summary already names does not wait");
        PumpRun turn;
        idleAfterPatch(turn, true,
                       part(u"pb"_s, u"patch"_s, u"ses"_s, u"m2"_s, obj({{u"files"_s, QJsonArray{u"/dir/old.txt"_s}}})));
        EXPECT_TRUE(turn.ended(PumpEnd::idle));
    }
    {
        SCOPED_TRACE("a watch sends the summary when it comes, once");
        PumpRun watch;
        // A watch does not hold back its idle: it sends the diff it has at once and a fuller one
        // when the summary arrives.
        idleAfterPatch(watch, false, patch);
        backend.diffs = written;
        watch.push(summary);
        watch.push(summary);
        EXPECT_FALSE(watch.outcome);
        // The second summary adds no line, since the late diff was already delivered.
        EXPECT_EQ(lines(watch.events).mid(1), norm(QStringList{before, uR"({"kind":"idle"})"_s, after}));
    }
    {
        SCOPED_TRACE("a watch whose late summary lacks the file stops waiting for it");
        PumpRun watch;
        idleAfterPatch(watch, false, patch);
        watch.push(summary);
        // Counted after the first late summary, whose own read is allowed. The two that follow
        // must not ask the backend again.
        const int reads = int(backend.calls.count(u"sessionDiffs ses"_s));
        watch.push(summary);
        watch.push(summary);
        EXPECT_EQ(backend.calls.count(u"sessionDiffs ses"_s), reads) << "the late summary is waited for once";
        // The old diff goes out twice: once at the idle and once for the late summary, even though
        // that summary brought nothing new.
        EXPECT_EQ(lines(watch.events).mid(1), norm(QStringList{before, uR"({"kind":"idle"})"_s, before}));
    }
}

TEST_F(EventPumpTest, UsageGoesOutWhenItChangesWithTheSessionCost)
{
    // With the limits call failing, usage is still sent, just without contextLimit.
    backend.limits = AdapterError::http(u"/provider"_s, 500, u"x"_s);
    run.start(backend, clock, true);
    run.push(message(u"m"_s, u"assistant"_s, u"ses"_s, tokens(1, 1)));
    run.push(message(u"m"_s, u"assistant"_s, u"ses"_s, tokens(1, 1)));
    // The cost belongs to the session, not to the message. With 0.5 known, token counts of 1 and 1
    // that were already sent count as changed and go out again. The empty title produces no status
    // event.
    run.push(ev(u"session.updated"_s, obj({{u"info"_s, obj({{u"id"_s, u"ses"_s}, {u"cost"_s, 0.5}, {u"title"_s, u""_s}})}})));
    run.push(message(u"m"_s, u"assistant"_s, u"ses"_s, tokens(1, 1)));
    // Counts of another session must not replace or add to those of the followed one.
    run.push(message(u"x"_s, u"assistant"_s, u"other"_s, tokens(9, 9))); // another session
    EXPECT_EQ(lines(run.events).mid(1),
              norm(QStringList{uR"({"kind":"usage","usage":{"input":1,"output":1},"session":"ses"})"_s,
                           uR"({"kind":"usage","usage":{"input":1,"output":1,"cost":0.5},"session":"ses"})"_s}));
    EXPECT_EQ(backend.contextLimitCalls, 1) << "a failed limits call is not repeated";
}

TEST_F(EventPumpTest, BackgroundShellsOfFollowedSessions)
{
    run.start(backend, clock, true);
    // A new shell is not yet a background job, so this sends nothing. Its command is remembered
    // and becomes the title once the shell is backgrounded.
    run.push(ev(u"shell.created"_s,
                obj({{u"info"_s, obj({{u"id"_s, u"sh1"_s},
                                      {u"command"_s, u"npm run dev"_s},
                                      {u"metadata"_s, obj({{u"sessionID"_s, u"ses"_s}})}})}})));
    // This shell belongs to a session that is not followed, so neither its creation nor its later
    // move to the background shows up.
    run.push(ev(u"shell.created"_s,
                obj({{u"info"_s, obj({{u"id"_s, u"sh9"_s}, {u"metadata"_s, obj({{u"sessionID"_s, u"else"_s}})}})}})));
    run.push(ev(u"shell.backgrounded"_s, obj({{u"sessionID"_s, u"ses"_s}, {u"shellID"_s, u"sh1"_s}})));
    // No creation was seen for sh2. It is listed all the same, with an empty title and the current
    // time as its start.
    run.push(ev(u"shell.backgrounded"_s, obj({{u"sessionID"_s, u"ses"_s}, {u"shellID"_s, u"sh2"_s}})));
    run.push(ev(u"shell.backgrounded"_s, obj({{u"sessionID"_s, u"else"_s}, {u"shellID"_s, u"sh9"_s}})));
    // The exit of an unknown shell changes nothing, so the list is not sent again.
    run.push(ev(u"shell.exited"_s, obj({{u"id"_s, u"never"_s}})));
    run.push(ev(u"shell.exited"_s, obj({{u"id"_s, u"sh1"_s}})));
    // Deleting a shell removes it just as an exit does.
    run.push(ev(u"shell.deleted"_s, obj({{u"id"_s, u"sh2"_s}})));

    const double now = Date::fromUnixSeconds(1'800'000'000).sinceReference;
    // Seventeen significant digits are enough to write a double as text and read back the same
    // value, so the start time can be compared exactly.
    const QString started = QString::number(now, 'g', 17);
    // Each event carries the full list, which grows from sh1 to sh1 and sh2, then shrinks to sh2
    // and to nothing. The empty list has to be sent too, or the client would keep showing the last
    // job.
    EXPECT_EQ(lines(run.events).mid(1),
              norm(QStringList{
                  uR"({"kind":"background","background":[{"id":"sh1","kind":"shell","title":"npm run dev","started":5}],"session":"ses"})"_s,
                  uR"({"kind":"background","background":[{"id":"sh1","kind":"shell","title":"npm run dev","started":5},{"id":"sh2","kind":"shell","title":"","started":)"_s +
                      started + uR"(}],"session":"ses"})"_s,
                  uR"({"kind":"background","background":[{"id":"sh2","kind":"shell","title":"","started":)"_s +
                      started + uR"(}],"session":"ses"})"_s,
                  uR"({"kind":"background","background":[],"session":"ses"})"_s}));
}

} // namespace
} // namespace kestrel
