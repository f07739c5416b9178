// Whole turns against a strict v2 OpenCode: a wire client's "prompt", "resume", "watch",
// "permission", "question" and "abort" through the server, the turn engine and the v2 client.
#include "support/serverfixture.h"

#include "host/opencode/eventstreamhub.h"
#include "support/manualtimers.h"
#include "support/settle.h"
#include "host/schedule/scheduler.h"
#include "host/schedule/wakewatch.h"
#include "host/turns/adapterturnbackend.h"
#include "host/turns/liveturns.h"
#include "kit/pairing/attention.h"
#include "kit/pairing/localkey.h"
#include "support/await.h"
#include "support/fakeopencodev2.h"
#include "support/printers.h"

#include <QDir>
#include <QJsonArray>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// The session that SetUp registers with the fake. data() stamps it into event bodies and
// promptRequest() asks for it, so played events belong to the turn under test.
const QString session = u"ses_v2"_s;
// Its base64 credentials hold "+", "/" and "=", which the event stream's query must carry intact.
const QString password = u"aþÿÿ"_s;

// Builds an event body from the two ids plus extra. The ids go in first and insert() replaces an
// existing key, so an extra pair with the same name would win. data({}) gives just the ids.
QJsonObject data(std::initializer_list<std::pair<QString, QJsonValue>> extra)
{
    QJsonObject out{{u"sessionID"_s, session}, {u"assistantMessageID"_s, u"msg_a"_s}};
    for (const auto &[key, value] : extra)
        out.insert(key, value);
    return out;
}

// Flattens an event into one line so that a whole stream can be compared as a string list. Pieces
// are added only when present, with "-" or -1 for a missing inner value: a running tool reads
// "part tool call_1 bash/running".
QString summary(const Wire::Event &e)
{
    QString out = e.kind;
    if (e.part) {
        out += u' ' + e.part->type + u' ' + e.part->id.value_or(u"-"_s);
        // Absent text adds nothing, while empty text prints as "", so a text part that has just
        // started can be told from one without text.
        if (e.part->text)
            out += u" \""_s + *e.part->text + u'"';
        if (e.part->tool)
            out += u' ' + *e.part->tool + u'/' + e.part->status.value_or(u"-"_s);
    }
    // A permission event that carries no permission prints as its bare kind, which is how the
    // expected lists show one.
    if (e.permission)
        out += u' ' + e.permission->id;
    // value(0) yields a default question when the list is empty, so only the first question is
    // printed and an empty list does not break the summary.
    if (e.question)
        out += u' ' + e.question->id + u' ' + e.question->questions.value(0).question;
    if (e.usage)
        out += u" in=%1 ctx=%2"_s.arg(e.usage->input.value_or(-1)).arg(e.usage->contextLimit.value_or(-1));
    // Present but empty diffs print as " []", so "diff []" in the expected lists means that a diff
    // was sent and named no files.
    if (e.diffs) {
        QStringList files;
        for (const auto &d : *e.diffs)
            files.append(d.file);
        out += u" ["_s + files.join(u',') + u']';
    }
    if (e.is(Wire::EventKind::failed))
        out += u' ' + e.text.value_or(u"-"_s);
    return out;
}

// Keeps the order of arrival, so comparing the result also checks the sequence and finds missing
// or repeated events.
QStringList summaries(const QList<Wire::Event> &events)
{
    QStringList out;
    for (const auto &e : events)
        out.append(summary(e));
    return out;
}

// Runs the server with a real turn engine on hand-driven timers, against a fake OpenCode that
// demands a password. Tests send wire requests, play OpenCode events through v2 and compare what
// the client received. The clock moves only when a test advances it, while socket traffic is
// awaited with waitUntil().
class TurnRequestsV2Test : public ServerFixture {
public:
    // Declared before turns, which is constructed with it, so it also outlives turns when the
    // members are destroyed in reverse order.
    ManualTimers clock;
    LiveTurns turns{Attention::shared(), clock};
    QString project = dir.filePath(u"project"_s);
    FakeOpenCodeV2 v2{opencode};

    void SetUp() override
    {
        hold(project);
        env->turns = &turns;
        env->turnClock = &clock;
        opencode.setPassword(password);
        // Makes a new adapter at each call, so the port is read when the server asks and not when
        // the fixture is set up.
        env->adapter = [this]() -> std::optional<OpenCodeAdapter> { return adapter(); };
        v2.sessions.insert(session, QJsonObject{{u"id"_s, session}, {u"location"_s, QJsonObject{{u"directory"_s, project}}}});
        // The context limit here is the source of "ctx=200000" in the expected usage line.
        v2.models = QJsonArray{QJsonObject{{u"providerID"_s, u"prov"_s}, {u"id"_s, u"mod"_s},
                                           {u"limit"_s, QJsonObject{{u"context"_s, 200000}}}}};
        // The same model that promptRequest() names. The refused-stream test departs from it on
        // purpose to ask for another provider.
        v2.defaultModel = QJsonObject{{u"providerID"_s, u"prov"_s}, {u"id"_s, u"mod"_s}};
        // Comes last, so that the server starts with the turn engine, clock and adapter already in
        // env.
        startServer();
    }

    OpenCodeAdapter adapter() const { return OpenCodeAdapter(opencode.port(), OpenCodeAdapter::API::v2, password); }

    // The turn id is the caller's choice, so a test can later look up the run in turns or resume
    // it by that id.
    Wire::Request promptRequest(const QString &turn)
    {
        Wire::Request r = request("prompt");
        r.turn = turn;
        r.project = project;
        r.session = session;
        r.providerID = u"prov"_s;
        r.modelID = u"mod"_s;
        r.text = u"Fix the build"_s;
        return r;
    }

    // Returns once OpenCode has received the prompt. The turn opens its event stream before
    // posting, so events played after this call find it listening.
    WireTestClient *startTurn(const QString &turn)
    {
        WireTestClient *client = connect(localKey(), u"Phone"_s, promptRequest(turn));
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and
        // cannot be used in a function that returns a pointer.
        EXPECT_TRUE(FakeOpenCodeServer::waitUntil(
            [&] { return !opencode.requestsTo(u"/api/session/"_s + session + u"/prompt"_s).isEmpty(); }));
        return client;
    }

    void play(const QList<std::pair<QString, QJsonObject>> &events)
    {
        for (const auto &[type, body] : events)
            v2.emitEvent(type, body);
    }

    // Waits for at least count events, since several may arrive together; the exact list is left
    // to the comparison that follows. It suits streams that stay open, where waitFinished() would
    // not return true.
    static bool waitForEvents(const WireTestClient &client, qsizetype count)
    {
        return FakeOpenCodeServer::waitUntil([&] { return answer(client).size() >= count; });
    }
};

TEST_F(TurnRequestsV2Test, APromptStreamsItsPartsAndEndsIdle)
{
    // The diff is filed under the user message's id, and that message must be listed too, for the
    // turn to end with "diff [a.txt]". Tests that set neither expect "diff []".
    v2.diffs[session].insert(u"msg_u"_s, QJsonArray{QJsonObject{{u"file"_s, u"a.txt"_s}, {u"additions"_s, 1}}});
    v2.messages.insert(session, QJsonArray{QJsonObject{{u"id"_s, u"msg_u"_s}, {u"type"_s, u"user"_s}}});
    // Plays the whole answer while the prompt request is still being handled, so the test also
    // relies on the event stream being open before the post.
    v2.onPrompt = [this](const QString &, const QJsonObject &) {
        play({{u"session.step.started"_s, data({{u"model"_s, QJsonObject{{u"providerID"_s, u"prov"_s}, {u"id"_s, u"mod"_s}}}})},
              {u"session.text.started"_s, data({})},
              {u"session.text.delta"_s, data({{u"delta"_s, u"Hel"_s}})},
              {u"session.tool.called"_s, data({{u"id"_s, u"call_1"_s}, {u"name"_s, u"bash"_s},
                                               {u"input"_s, QJsonObject{{u"command"_s, u"make"_s}}}})},
              {u"session.tool.success"_s, data({{u"id"_s, u"call_1"_s}})},
              {u"session.text.ended"_s, data({{u"text"_s, u"Hello"_s}})},
              {u"session.step.ended"_s, data({{u"tokens"_s, QJsonObject{{u"input"_s, 12}, {u"output"_s, 3}}}})},
              {u"session.execution.succeeded"_s, data({})}});
    };
    WireTestClient *client = connect(localKey(), u"Phone"_s, promptRequest(u"t1"_s));
    ASSERT_TRUE(client->waitFinished());
    // Each text part carries the text so far, not the piece: started gives "", the delta "Hel",
    // and ended replaces it with "Hello" under the same id. The step's start adds no line of its
    // own, and its end gives the usage.
    EXPECT_EQ(summaries(answer(*client)),
              (QStringList{u"status"_s, u"background"_s, u"part text msg_a:text:0 \"\""_s,
                           u"part text msg_a:text:0 \"Hel\""_s, u"part tool call_1 bash/running"_s,
                           u"part tool call_1 bash/completed"_s, u"part text msg_a:text:0 \"Hello\""_s,
                           u"usage in=12 ctx=200000"_s, u"diff [a.txt]"_s,
                           u"idle"_s, u"done"_s}));
    const QList<FakeRequest> prompts = opencode.requestsTo(u"/api/session/"_s + session + u"/prompt"_s);
    ASSERT_EQ(prompts.size(), 1);
    // Compares the whole body, so any field posted beside the text would fail here.
    EXPECT_EQ(prompts.first().json(), QJsonValue(QJsonObject{{u"text"_s, u"Fix the build"_s}}));
    // gtest evaluates the streamed message only on failure, so first() is not called on an empty
    // list.
    EXPECT_TRUE(v2.refused().isEmpty()) << v2.refused().first().target.toStdString();
}

// OpenCode acts on whatever is posted; a prompt whose event stream is refused is never sent, so
// the user is not told of a failure while the agent works unseen.
TEST_F(TurnRequestsV2Test, APromptWhoseStreamIsRefusedIsNeverPosted)
{
    int refusals = 0;
    // Returning nullopt leaves a request to the fake's normal handling; only the event stream is
    // replaced by an error.
    v2.override = [&](const FakeRequest &r) -> std::optional<FakeReply> {
        if (r.path != u"/api/event"_s)
            return std::nullopt;
        ++refusals;
        return FakeReply::json(QJsonObject{{u"name"_s, u"Unavailable"_s},
                                           {u"data"_s, QJsonObject{{u"message"_s, u"not now"_s}}}},
                               503);
    };
    Wire::Request prompt = promptRequest(u"t9"_s);
    prompt.providerID = u"other"_s; // a model switch would be a change of state too
    WireTestClient *client = connect(localKey(), u"Phone"_s, prompt);
    ASSERT_TRUE(client->waitFinished());
    // The nested data.message "not now" must reach the client, prefixed with the path that failed.
    // No "background" appears, as the stream did not open.
    EXPECT_EQ(summaries(answer(*client)),
              (QStringList{u"status"_s, u"failed OpenCode /api/event: not now"_s, u"done"_s}));
    EXPECT_TRUE(answer(*client)[1].transient.value_or(false)) << "a 503 is worth another try";
    // The turn itself does not retry: it passes the failure on, marked transient, and leaves
    // another try to the client.
    EXPECT_EQ(refusals, 1);
    // A GET changes nothing in OpenCode, so this rules out the model switch as well as the prompt,
    // whatever their paths are.
    for (const FakeRequest &r : opencode.requests())
        EXPECT_EQ(r.method, "GET") << r.target.toStdString();
    EXPECT_TRUE(v2.refused().isEmpty());
}

// A watch whose stream is refused tells its client nothing, and tries again every 2 s; once the
// stream opens, the client hears of it once.
TEST_F(TurnRequestsV2Test, AWatchWaitsQuietlyWhileItsStreamIsRefused)
{
    // The override below captures this by reference, so flipping it changes the reply to the next
    // attempt.
    bool refuse = true;
    v2.override = [&](const FakeRequest &r) -> std::optional<FakeReply> {
        if (r.path == u"/api/event"_s && refuse)
            return FakeReply::empty(401);
        return std::nullopt;
    };
    Wire::Request watch = request("watch");
    watch.project = project;
    watch.session = session;
    WireTestClient *client = connect(localKey(), u"Workspace"_s, watch);
    // Each pass checks one refusal and then releases the next try. Passes 1 and 2 leave refuse
    // true, so tries 2 and 3 fail; pass 3 clears it, so the fourth try opens the stream.
    for (int tries = 1; tries <= 3; ++tries) {
        // Refused, the watch sleeps until its next try.
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return clock.pendingCount() == 1; }));
        // Equality shows that each 2 s wait led to a single new request, with no extra tries in
        // between.
        EXPECT_EQ(opencode.requestsTo(u"/api/event"_s).size(), tries);
        EXPECT_TRUE(answer(*client).isEmpty()) << "nothing after refusal " << tries;
        // Must be set before the clock moves, because advancing it sets off the next attempt.
        refuse = tries < 3;
        clock.advanceSettling(std::chrono::seconds(2));
    }
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return opencode.streamCount() == 1; }));
    // This first event is "background". Waiting for it before playing anything shows that the
    // opened stream alone brings it.
    ASSERT_TRUE(waitForEvents(*client, 1));
    play({{u"session.execution.succeeded"_s, data({})}});
    ASSERT_TRUE(waitForEvents(*client, 3));
    // There is no "done": a watch outlives the idle state, so the test counts events and then cuts
    // the socket itself.
    EXPECT_EQ(summaries(answer(*client)), (QStringList{u"background"_s, u"diff []"_s, u"idle"_s}));
    client->socket().abort();
    // The watch lets go of the stream; the connection itself is kept a while for the next turn.
    EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return EventStreamHub::shared().subscriptionCount() == 0; }));
}

// A scheduled prompt runs with no link attached, through the same turn engine and client.
TEST_F(TurnRequestsV2Test, AScheduledRunReachesTheEndAndIsRecorded)
{
    // The scheduler's run has a session of its own, so the events use the id handed to the
    // handler; data() would stamp the fixture's session instead.
    v2.onPrompt = [this](const QString &id, const QJsonObject &) {
        play({{u"session.text.ended"_s, QJsonObject{{u"sessionID"_s, id}, {u"assistantMessageID"_s, u"msg_s"_s},
                                                    {u"text"_s, u"Tidied"_s}}},
              {u"session.execution.succeeded"_s, QJsonObject{{u"sessionID"_s, id}}}});
    };
    // Separate timers for the wake watch, so that its pending timers do not mix with those of the
    // turn clock.
    ManualTimers wakeClock;
    WakeWatch wake{wakeClock, [] { return WakeWatch::Reading{}; }};
    // The scheduler shares the fixture's turns, which lets the test look up the finished run
    // below. The fixed UTC zone keeps the cron time independent of the machine.
    Scheduler scheduler(
        [this]() -> std::shared_ptr<TurnBackend> {
            return std::make_shared<AdapterTurnBackend>(adapter(), nullptr, &mcp);
        },
        SchedulerOptions{&settings, &turns, &clock, &Attention::shared(), &wake,
                         [] { return QTimeZone(QByteArrayLiteral("UTC")); }});
    ScheduledTask task;
    task.id = u"nightly"_s;
    task.project = project;
    task.prompt = u"Tidy the changelog"_s;
    // Daily at 03:00, but the test does not wait for it: runNow() starts the task at once.
    task.cron = u"0 3 * * *"_s;
    ASSERT_TRUE(scheduler.save(task).ok());
    scheduler.runNow(task.id);
    // Reads the task afresh at each call. A missing task or outcome gives an empty string, which
    // would end the wait below and then fail the comparison with "succeeded".
    const auto outcome = [&] { return scheduler.tasks().value(0).lastOutcome.value_or(QString()); };
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return outcome() != u"running"_s; }))
        << outcome().toStdString();
    EXPECT_EQ(outcome(), u"succeeded"_s) << scheduler.tasks().value(0).lastError.value_or(QString()).toStdString();
    const ScheduledTask recorded = scheduler.tasks().value(0);
    // The ids are optional and dereferenced below, so the test must stop here if either is
    // missing.
    ASSERT_TRUE(recorded.lastSessionID);
    ASSERT_TRUE(recorded.lastTurnID);
    // The run stays available after it has ended, and replay() supplies the events that no client
    // was attached to receive.
    const LiveTurns::Run *run = turns.run(*recorded.lastTurnID);
    ASSERT_NE(run, nullptr);
    QStringList seen = summaries(run->replay());
    // The text arrives by its ended event alone, without a start or a delta, and still makes a
    // complete part.
    EXPECT_EQ(seen, (QStringList{u"status"_s, u"background"_s, u"part text msg_s:text:0 \"Tidied\""_s,
                                 u"diff []"_s, u"idle"_s, u"done"_s}));
    // Looking up the prompt by the recorded session id also proves that the id is that of the
    // session which was prompted.
    const QList<FakeRequest> prompts = opencode.requestsTo(u"/api/session/"_s + *recorded.lastSessionID + u"/prompt"_s);
    ASSERT_EQ(prompts.size(), 1);
    EXPECT_EQ(prompts.first().json()[u"text"], QJsonValue(u"Tidy the changelog"_s));
    EXPECT_TRUE(v2.refused().isEmpty()) << v2.refused().first().target.toStdString();
}

// The turn's client only hears of the permission and the form. The answers go in as separate
// requests, each ending in its own "done", while the turn goes on until OpenCode reports success.
TEST_F(TurnRequestsV2Test, APermissionAndAFormAreAnsweredFromAnotherLink)
{
    const QJsonObject asked{{u"id"_s, u"per_1"_s}, {u"sessionID"_s, session}, {u"action"_s, u"bash"_s},
                          {u"resource"_s, QJsonArray{u"ls"_s}}};
    // The option's label and value differ on purpose: the wire client answers with the label
    // "Postgres", and OpenCode must receive the value "pg" under the field's key "db".
    const QJsonObject form{{u"id"_s, u"frm_1"_s}, {u"sessionID"_s, session},
                           {u"fields"_s, QJsonArray{QJsonObject{{u"key"_s, u"db"_s}, {u"type"_s, u"string"_s},
                                                                {u"title"_s, u"Which database?"_s},
                                                                {u"options"_s, QJsonArray{QJsonObject{
                                                                                   {u"label"_s, u"Postgres"_s},
                                                                                   {u"value"_s, u"pg"_s}}}}}}}};
    // The fake lists both as pending and the events below announce them, so the two views agree on
    // ids and content.
    v2.permissions.append(asked);
    v2.forms.append(form);
    WireTestClient *turn = startTurn(u"t2"_s);
    play({{u"permission.asked"_s, asked}, {u"form.created"_s, QJsonObject{{u"sessionID"_s, session}, {u"form"_s, form}}}});
    // Four events: status, background, permission and question. Answering sooner could overtake
    // the announcements.
    ASSERT_TRUE(waitForEvents(*turn, 4));

    Wire::Request allow = request("permission");
    allow.permissionID = u"per_1"_s;
    allow.project = project;
    allow.reply = u"once"_s;
    EXPECT_EQ(answerKinds(*ask(allow)), QStringList{u"done"_s});
    Wire::Request choose = request("question");
    choose.questionID = u"frm_1"_s;
    choose.project = project;
    // The outer list has one entry per question and the inner one holds the labels chosen for it:
    // here one question with one label.
    choose.answers = QList<QStringList>{{u"Postgres"_s}};
    EXPECT_EQ(answerKinds(*ask(choose)), QStringList{u"done"_s});
    EXPECT_EQ(v2.replies(), (QList<std::pair<QString, QJsonObject>>{
                                {u"per_1"_s, QJsonObject{{u"decision"_s, u"once"_s}}},
                                {u"frm_1"_s, QJsonObject{{u"answer"_s, QJsonObject{{u"db"_s, u"pg"_s}}}}}}));

    play({{u"permission.replied"_s, QJsonObject{{u"sessionID"_s, session}}},
          {u"form.replied"_s, QJsonObject{{u"sessionID"_s, session}}},
          {u"session.execution.succeeded"_s, data({})}});
    ASSERT_TRUE(turn->waitFinished());
    EXPECT_EQ(summaries(answer(*turn)),
              (QStringList{u"status"_s, u"background"_s, u"permission per_1"_s, u"question frm_1 Which database?"_s,
                           u"permission"_s, u"diff []"_s, u"idle"_s, u"done"_s}));
    EXPECT_TRUE(v2.refused().isEmpty());
}

// Cuts the first link in mid-turn, lets events gather in the run, resumes from the right place on
// a second link and then aborts. The two clients' events joined together must read like one
// unbroken turn.
TEST_F(TurnRequestsV2Test, ATurnResumesAfterACutAndStopsOnAbort)
{
    WireTestClient *first = startTurn(u"t3"_s);
    play({{u"session.text.started"_s, data({})}, {u"session.text.delta"_s, data({{u"delta"_s, u"Hel"_s}})}});
    ASSERT_TRUE(waitForEvents(*first, 4));
    // Copied before the cut: status, background, the empty text and "Hel". Its size, 4, later
    // serves as the resume position.
    const QList<Wire::Event> held = answer(*first);
    first->socket().abort();
    const LiveTurns::Run *run = turns.run(u"t3"_s);
    ASSERT_NE(run, nullptr);
    // Waits until the engine has noticed the cut, so that the events played next are gathered with
    // no client attached.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !run->attached(); }));
    play({{u"session.text.delta"_s, data({{u"delta"_s, u"lo"_s}})},
          {u"session.tool.called"_s, data({{u"id"_s, u"call_2"_s}, {u"name"_s, u"read"_s}})}});
    // The run must grow past the 4 events the first client held, which shows that it goes on
    // recording while detached.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return run->size() > std::size_t(held.size()); }));

    Wire::Request resume = request("resume");
    resume.turn = u"t3"_s;
    // Events count from 0 and the first client holds 0 to 3, so 4 asks for the first one it lacks.
    // A smaller number would repeat events, a larger one would leave a gap.
    resume.from = held.size();
    WireTestClient *second = connect(localKey(), u"Phone"_s, resume);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return run->attached(); }));

    Wire::Request stop = request("abort");
    stop.project = project;
    stop.session = session;
    // This "done" closes only the abort request. The turn itself ends when OpenCode reports the
    // interruption, played below.
    EXPECT_EQ(answerKinds(*ask(stop)), QStringList{u"done"_s});
    EXPECT_EQ(opencode.requestsTo(u"/api/session/"_s + session + u"/interrupt"_s).size(), 1);
    play({{u"session.execution.interrupted"_s, data({})}});
    ASSERT_TRUE(second->waitFinished());
    // "lo" was played before the tool call but shows up after it, joined to the earlier text as
    // "Hello". An interrupted turn closes with the same diff, idle and done as a successful one.
    EXPECT_EQ(summaries(held + answer(*second)),
              (QStringList{u"status"_s, u"background"_s, u"part text msg_a:text:0 \"\""_s,
                           u"part text msg_a:text:0 \"Hel\""_s, u"part tool call_2 read/running"_s,
                           u"part text msg_a:text:0 \"Hello\""_s, u"diff []"_s, u"idle"_s, u"done"_s}));
    EXPECT_TRUE(v2.refused().isEmpty());
}

TEST_F(TurnRequestsV2Test, AWatchFollowsASessionStartedElsewhere)
{
    Wire::Request watch = request("watch");
    watch.project = project;
    watch.session = session;
    WireTestClient *client = connect(localKey(), u"Workspace"_s, watch);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return opencode.streamCount() == 1; }));
    // Only the compaction's start carries "in_2", yet the ended text must appear under the same
    // part id, so the id has to be remembered from one event to the next.
    play({{u"session.inbox.enqueued"_s, QJsonObject{{u"sessionID"_s, session}, {u"inboxID"_s, u"in_1"_s},
                                                     {u"item"_s, QJsonObject{{u"type"_s, u"user"_s},
                                                                             {u"payload"_s, QJsonObject{{u"text"_s, u"Hi"_s}}}}}}},
          {u"session.compaction.started"_s, QJsonObject{{u"sessionID"_s, session}, {u"inputID"_s, u"in_2"_s}}},
          {u"session.compaction.ended"_s, QJsonObject{{u"sessionID"_s, session}, {u"text"_s, u"Summary"_s}}},
          {u"session.execution.succeeded"_s, data({})}});
    // Six events: background, the user's text, the empty and the filled compaction part, diff and
    // idle.
    ASSERT_TRUE(waitForEvents(*client, 6));
    EXPECT_EQ(summaries(answer(*client)),
              (QStringList{u"background"_s, u"part user in_1:text \"Hi\""_s, u"part text ses_v2:compaction:in_2 \"\""_s,
                           u"part text ses_v2:compaction:in_2 \"Summary\""_s, u"diff []"_s, u"idle"_s}));
    client->socket().abort();
    // The watch lets go of the stream; the connection itself is kept a while for the next turn.
    EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return EventStreamHub::shared().subscriptionCount() == 0; }));
    EXPECT_TRUE(v2.refused().isEmpty());
}

// OpenCode restarted as another generation: the supervisor's probe picks the client, and the
// same requests are answered by either.
class GenerationSwitchTest : public ServerFixture {
public:
    FakeOpenCodeServer v1;
    FakeOpenCodeServer v2server;
    // Wraps v2server, so it must be declared after it.
    FakeOpenCodeV2 v2{v2server};
    // The server's adapter function returns this at each call, so assigning it moves later
    // requests to another OpenCode without restarting the server. It is empty until the test sets
    // it.
    std::optional<OpenCodeAdapter> current;

    void SetUp() override
    {
        // Empty replies are enough, because the test checks the kinds of the answers and not their
        // content.
        v1.route("GET", u"/experimental/session"_s, FakeReply::json(QJsonArray{}));
        v1.route("GET", u"/config/providers"_s, FakeReply::json(QJsonObject{{u"providers"_s, QJsonArray{}}}));
        v1.route("GET", u"/config"_s, FakeReply::json(QJsonObject{}));
        v1.route("GET", u"/command"_s, FakeReply::json(QJsonArray{}));
        v1.route("GET", u"/agent"_s, FakeReply::json(QJsonArray{}));
        v1.route("GET", u"/permission"_s, FakeReply::json(QJsonArray{}));
        v1.route("GET", u"/question"_s, FakeReply::json(QJsonArray{}));
        env->adapter = [this] { return current; };
        startServer();
    }
};

TEST_F(GenerationSwitchTest, TheSameRequestsWorkOnEitherGeneration)
{
    // Ends with v1 again, so the switch is tried in both directions and nothing left over from v2
    // may disturb the older client.
    const struct {
        const char *name;
        FakeOpenCodeServer *server;
        OpenCodeAdapter::API api;
    } generations[] = {{"v1", &v1, OpenCodeAdapter::API::v1}, {"v2", &v2server, OpenCodeAdapter::API::v2},
                       {"v1 again", &v1, OpenCodeAdapter::API::v1}};
    const QString project = dir.filePath(u"project"_s);
    hold(project);
    for (const auto &g : generations) {
        SCOPED_TRACE(g.name);
        const auto detected = test::await(OpenCodeAdapter::detect(g.server->port(), std::nullopt));
        ASSERT_TRUE(detected);
        EXPECT_EQ(detected->api, g.api);
        // Built from the detected generation and not from the table, so the requests below depend
        // on what the probe found.
        current = OpenCodeAdapter(g.server->port(), detected->api);
        for (const char *kind : {"sessions", "models", "commands", "agents", "pending"}) {
            SCOPED_TRACE(kind);
            Wire::Request r = request(kind);
            r.project = project;
            // Each request must be answered by an event of its own kind and then "done"; a failure
            // would show up as a different kind.
            EXPECT_EQ(answerKinds(*ask(r)), (QStringList{QString::fromLatin1(kind), u"done"_s}));
        }
    }
    EXPECT_TRUE(v2.refused().isEmpty());
}

} // namespace
} // namespace kestrel::test
