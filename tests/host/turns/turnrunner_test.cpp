/*
 * Runs whole turns through TurnRunner::run against a scripted backend and a clock moved by hand,
 * then checks the events sent out, the calls made to OpenCode and what is left behind. start()
 * launches a turn as a coroutine that appends to `events` and sets `finished` when the run
 * returns; push() feeds its stream, and the clock drives its waits. Both settle the event loop
 * before they return, so the checks after them see all the turn could do by then. A test that runs
 * several turns resets `events`, `finished` or `backend` itself. Turns may stay suspended until
 * the fixture's destructor ends them.
 */
#include "host/turns/turnrunner.h"

#include "pumphelpers.h"
#include "support/projectfolder.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using namespace test;

// The path has to lead to a real folder: a turn tests that before it asks OpenCode anything, so a
// made-up path would end the prompts built here at that check.
const QString &project()
{
    return existingProject();
}

// std::nullopt leaves the prompt without text, which is refused unless a command is given; an
// empty string counts as text and is posted. No session or model is set, so the request as it
// stands makes a new session and takes the default model.
Wire::Request prompt(std::optional<QString> text = u"hi"_s)
{
    Wire::Request r(Wire::RequestKind::prompt);
    r.project = project();
    r.text = std::move(text);
    return r;
}

class TurnRunnerTest : public ::testing::Test {
protected:
    ManualTimers clock;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    QList<Wire::Event> events;
    // Set after TurnRunner::run has returned, so it tells a turn that is over from one that has
    // merely sent the expected events. The fixture does not set it back to false between turns.
    bool finished = false;

    // Every backend a turn was started on; a case may swap `backend` for a fresh one.
    std::vector<std::shared_ptr<ScriptedBackend>> used;

    ~TurnRunnerTest() override
    {
        // Turns still running end here, while the clock and the test they report to are here.
        clock.runOut([this] {
            // Going through `used` matters because the loops below swap `backend` while earlier
            // turns, such as the attachment that passes, still wait on the one they were started
            // with.
            for (const auto &b : used)
                b->endAll();
        });
    }

    // Launches the turn on whatever `backend` points to now, and returns once the turn can go no
    // further without an event or a move of the clock. A turn refused by the early checks is
    // already finished here; a running one stays suspended with `finished` still false.
    void start(Wire::Request request)
    {
        used.push_back(backend);
        // The lambda captures nothing, because its closure is a temporary that dies with this
        // statement while the coroutine may stay suspended for the rest of the test. `this` and
        // the request come in as parameters, which the coroutine frame keeps.
        [](TurnRunnerTest *self, Wire::Request r) -> QCoro::Task<> {
            co_await TurnRunner::run(std::move(r), self->backend, [self](const Wire::Event &e) { self->events.append(e); },
                                     self->clock);
            self->finished = true;
        }(this, std::move(request));
        settle();
    }
    // Delivers one event to the current backend's stream. The turn must still hold that stream:
    // stream() is null once a turn has let go of it, and pushing then would dereference null.
    void push(const QJsonObject &event)
    {
        backend->stream()->push(event);
        settle();
    }
    // Returns fewer lines when fewer events came: with one event and n = 2 the start is raised
    // from -1 to 0, and that one line is the result.
    QStringList tail(int n) const { return lines(events).mid(std::max<qsizetype>(0, events.size() - n)); }
};

// Compares the full event list of each refusal. Those made before OpenCode is asked give two
// lines, failed and done; the last two cases get as far as a session, so a status line comes
// first.
TEST_F(TurnRunnerTest, ChecksComeFirstAndEndWithFailedAndDone)
{
    Wire::Request empty(Wire::RequestKind::prompt);
    Wire::Request noText = prompt(std::nullopt);
    Wire::Request emptyProject = prompt();
    emptyProject.project = QString();
    Wire::Request missingFolder = prompt();
    missingFolder.project = project() + u"/gone"_s;
    Wire::Request relativeFolder = prompt();
    relativeFolder.project = u"."_s;
    Wire::Request nulFolder = prompt();
    nulFolder.project = project() + QChar(u'\0');
    Wire::Request replaced = prompt();
    replaced.project = u"replaced"_s; // the case below gives the backend a refusal for it
    // A provider without a model ID still needs the default model, so this turn has to ask for it
    // and meets the scripted error.
    Wire::Request onlyProvider = prompt();
    onlyProvider.providerID = u"mine"_s;
    const struct {
        const char *name;
        Wire::Request request;
        // What asking for the default model gives: a model, an empty optional when none is
        // configured, or an error.
        TurnBackend::Outcome<std::optional<OpenCodeModelRef>> model;
        QStringList lines;
    } cases[] = {
        {"no project, no text: the project is tested first", empty, std::optional<OpenCodeModelRef>(),
         {uR"({"kind":"failed","text":"The prompt was missing its project."})"_s, uR"({"kind":"done"})"_s}},
        {"an empty project is no project", emptyProject, std::optional<OpenCodeModelRef>(),
         {uR"({"kind":"failed","text":"The prompt was missing its project."})"_s, uR"({"kind":"done"})"_s}},
        {"a project folder that does not exist, before OpenCode is asked", missingFolder,
         std::optional<OpenCodeModelRef>(),
         {uR"({"kind":"failed","text":"There's no folder at )"_s + project() + uR"(/gone on this Mac."})"_s,
          uR"({"kind":"done"})"_s}},
        {"a relative project names no folder of its own", relativeFolder, std::optional<OpenCodeModelRef>(),
         {uR"({"kind":"failed","text":"There's no folder at . on this Mac."})"_s, uR"({"kind":"done"})"_s}},
        {"a NUL cuts no path short to an existing folder", nulFolder, std::optional<OpenCodeModelRef>(),
         {uR"({"kind":"failed","text":"There's no folder at )"_s + project() + uR"(\u0000 on this Mac."})"_s,
          uR"({"kind":"done"})"_s}},
        {"no text and no command", noText, std::optional<OpenCodeModelRef>(),
         {uR"({"kind":"failed","text":"The prompt was empty."})"_s, uR"({"kind":"done"})"_s}},
        {"a folder no longer the project's, before OpenCode is asked", replaced, std::optional<OpenCodeModelRef>(),
         {uR"({"kind":"failed","text":"It was replaced."})"_s, uR"({"kind":"done"})"_s}},
        {"no model anywhere", prompt(), std::optional<OpenCodeModelRef>(),
         {uR"({"kind":"status","session":"ses_new"})"_s,
          uR"({"kind":"failed","text":"No model is configured in OpenCode on your Mac."})"_s,
          uR"({"kind":"done"})"_s}},
        {"the default model fails", onlyProvider,
         AdapterError::transport(QNetworkReply::ConnectionRefusedError, u"refused"_s),
         {uR"({"kind":"status","session":"ses_new"})"_s, uR"({"kind":"failed","text":"refused","transient":true})"_s,
          uR"({"kind":"done"})"_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        finished = false;
        backend = std::make_shared<ScriptedBackend>();
        backend->model = c.model;
        Wire::Request request = c.request;
        // `replaced` is just a marker in the table. The request gets the real folder back, so that
        // the existence check passes and the refusal comes from the backend.
        if (request.project == u"replaced"_s) {
            request.project = project();
            backend->folderRefusal = AdapterError::folder(u"It was replaced."_s);
        }
        start(request);
        EXPECT_TRUE(finished);
        // Compared without norm(), so the expected lines above have to be in the encoder's own
        // form, with sorted keys and no spaces.
        EXPECT_EQ(lines(events), c.lines);
        EXPECT_TRUE(backend->posts.isEmpty());
        EXPECT_EQ(backend->stream(), nullptr) << "a stream opened early is let go";
        if (c.lines.size() == 2) {
            EXPECT_TRUE(backend->calls.isEmpty()) << "OpenCode is asked nothing before the checks pass";
        }
    }
}

// A kept connection may still carry the idle OpenCode sends after a session's error. A new
// session has nothing there but what follows, nor has a session whose last turn ended on its
// idle: their turns start on it. The next turn of a session whose last one ended before its idle
// asks for a connection of its own, and the turn after that starts on the kept one again.
TEST_F(TurnRunnerTest, ATurnStartsOnAKeptConnectionUnlessItsSessionsLastTurnEndedBeforeItsIdle)
{
    const QJsonObject idle = ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses_kept"_s}}));
    const QJsonObject error =
        ev(u"session.error"_s, obj({{u"sessionID"_s, u"ses_kept"_s},
                                    {u"error"_s, obj({{u"name"_s, u"UnknownError"_s},
                                                      {u"data"_s, obj({{u"message"_s, u"boom"_s}})}})}}));
    struct Step {
        const char *name;
        bool existing;
        // Ends this step's own turn, and so decides what the next step expects, not this one.
        QJsonObject end; // how the turn ends
        KeptConnection expected;
    };
    const Step steps[] = {
        {"a new session", false, {}, KeptConnection::join},
        {"an existing session, first here", true, idle, KeptConnection::join},
        {"after a turn that ended on its idle", true, error, KeptConnection::join},
        {"after a turn that ended on its error", true, idle, KeptConnection::replace},
        {"after that turn's idle", true, idle, KeptConnection::join},
    };
    // The steps share one backend and depend on their order. The third turn ends on an error, so
    // the fourth asks for replace; the fourth ends on its idle, so the fifth is back to join.
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        Wire::Request request = prompt();
        if (step.existing)
            request.session = u"ses_kept"_s;
        finished = false;
        start(request);
        ASSERT_FALSE(backend->keptAsked.isEmpty());
        EXPECT_EQ(backend->keptAsked.last(), step.expected);
        // The new session's turn runs as ses_new, which the end events here do not name. It is
        // left waiting, and the destructor ends it.
        if (step.existing) {
            push(step.end);
            EXPECT_TRUE(finished);
        }
    }
}

// Text that is present but empty passes the check that refuses a prompt with none, and goes out as
// an empty part. The default model is prov/mod: with just a provider given, `mod` is taken from it
// while the provider stays `mine`.
TEST_F(TurnRunnerTest, EmptyTextPassesAndOnlyAProviderTakesTheDefaultsModel)
{
    Wire::Request request = prompt(u""_s);
    request.session = u"ses_old"_s;
    request.providerID = u"mine"_s;
    start(request);
    EXPECT_EQ(lines(events).first(), uR"({"kind":"status","session":"ses_old"})"_s);
    ASSERT_EQ(backend->posts.size(), 1);
    EXPECT_EQ(backend->posts[0].first, u"/session/ses_old/prompt_async"_s);
    EXPECT_EQ(QJsonDocument(backend->posts[0].second).toJson(QJsonDocument::Compact),
              R"({"model":{"modelID":"mod","providerID":"mine"},"parts":[{"text":"","type":"text"}]})");
    EXPECT_FALSE(backend->calls.contains(u"createSession "_s + project()));
}

TEST_F(TurnRunnerTest, APromptRunsToIdleAndDone)
{
    Wire::Request request = prompt();
    request.agent = u"build"_s;
    request.attachments = QList<Attachment>{Attachment{u"a"_s, u"one.txt"_s, u"text/plain"_s, u"aGk="_s}};
    start(request);
    // The stream, the default model and the MCP defaults need no session: they are asked for
    // first, so that their round trips overlap each other.
    EXPECT_EQ(backend->calls.mid(0, 5),
              (QStringList{u"events "_s + project(), u"defaultModel"_s, u"mcpDefaults "_s + project(),
                           u"createSession "_s + project(), u"applyMcpDefaults ses_new"_s}));
    ASSERT_EQ(backend->posts.size(), 1);
    EXPECT_EQ(QJsonDocument(backend->posts[0].second).toJson(QJsonDocument::Compact),
              R"({"agent":"build","model":{"modelID":"mod","providerID":"prov"},"parts":[{"text":"hi","type":"text"},{"filename":"one.txt","type":"file"}]})");
    // Status and background are already out at this point; the idle adds diff, idle and done.
    push(ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses_new"_s}})));
    EXPECT_TRUE(finished);
    EXPECT_EQ(kinds(events), (QStringList{u"status"_s, u"background"_s, u"diff"_s, u"idle"_s, u"done"_s}));
    EXPECT_EQ(clock.pendingCount(), 0) << "the watchdog is gone with the pump";
    EXPECT_EQ(backend->stream(), nullptr) << "the stream is released";
}

// The prompt waits at most 5 s for its event stream and goes out only once the stream is open:
// OpenCode would work on it unseen otherwise. A new session is made only then too, so a turn
// that cannot be followed leaves no empty session behind.
TEST_F(TurnRunnerTest, APromptIsPostedOnlyOnceItsStreamIsOpen)
{
    const auto refuse = [](ScriptedBackend &b) {
        // As the hub ends a refused connection: its readers first, then the waiting callbacks.
        b.stream()->fail(AdapterError::http(u"/api/event"_s, 401, u"HTTP 401, no details"_s));
        // The callback is moved out of pendingConnect before it runs, leaving an empty one there,
        // so nothing the call sets off can run it a second time.
        std::exchange(b.pendingConnect, {})();
    };
    const auto endEarly = [](ScriptedBackend &b) {
        b.stream()->finish();
        std::exchange(b.pendingConnect, {})();
    };
    const auto open = [](ScriptedBackend &b) { std::exchange(b.pendingConnect, {})(); };
    const struct {
        const char *name;
        std::function<void(ScriptedBackend &)> after3s;
        // Stands for the whole outcome: 1 is a turn that made its session, posted and runs on; 0
        // is one that failed, finished and made no session.
        int posts;
        QStringList tail; // the turn's last events once 5 s have passed
    } cases[] = {
        {"opened within the wait", open, 1, {uR"({"background":[],"kind":"background","session":"ses_new"})"_s}},
        {"refused", refuse, 0,
         {uR"({"kind":"failed","text":"OpenCode /api/event: HTTP 401, no details"})"_s, uR"({"kind":"done"})"_s}},
        {"ended before it opened", endEarly, 0,
         {uR"({"kind":"failed","text":"Lost OpenCode's event stream on your Mac.","transient":true})"_s,
          uR"({"kind":"done"})"_s}},
        {"still not open after 5 s", {}, 0,
         {uR"({"kind":"failed","text":"OpenCode's event stream on your Mac didn't open, so the prompt wasn't sent.","transient":true})"_s,
          uR"({"kind":"done"})"_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        finished = false;
        backend = std::make_shared<ScriptedBackend>();
        // Keeps the stream from opening by itself, so the turn waits until the case runs
        // pendingConnect or the time is up.
        backend->connectAtOnce = false;
        start(prompt());
        // These 3 s and the 2 s below add up to exactly the 5 s limit, so the case that does
        // nothing in between times out on the second move.
        clock.advanceSettling(3s);
        EXPECT_TRUE(backend->posts.isEmpty()) << "nothing goes out while the stream opens";
        EXPECT_FALSE(backend->calls.contains(u"createSession "_s + project())) << "nor is a session made";
        EXPECT_TRUE(events.isEmpty());
        // The case that never opens has an empty function here, and calling an empty std::function
        // throws.
        if (c.after3s)
            c.after3s(*backend);
        settle();
        clock.advanceSettling(2s);
        EXPECT_EQ(backend->posts.size(), c.posts);
        EXPECT_EQ(backend->calls.contains(u"createSession "_s + project()), c.posts == 1);
        if (c.posts == 0) {
            EXPECT_EQ(lines(events), norm(c.tail)) << "no session, so no status";
        }
        EXPECT_EQ(tail(int(c.tail.size())), norm(c.tail));
        EXPECT_EQ(finished, c.posts == 0);
        if (c.posts == 0) {
            EXPECT_EQ(backend->stream(), nullptr) << "the stream is let go";
        }
    }
}

// A stream that simply ends is reported as transient, while an HTTP 404 keeps its own message and
// carries no transient flag. Both turns use the same backend, so `events` and `finished` are reset
// between them.
TEST_F(TurnRunnerTest, EndsOfTheGroup)
{
    // The stream ends.
    start(prompt());
    backend->stream()->finish();
    settle();
    EXPECT_TRUE(finished);
    EXPECT_EQ(tail(2), norm(QStringList{uR"({"kind":"failed","text":"Lost OpenCode's event stream on your Mac.","transient":true})"_s,
                                    uR"({"kind":"done"})"_s}));

    // The stream fails.
    events.clear();
    finished = false;
    start(prompt());
    backend->stream()->fail(AdapterError::http(u"/event"_s, 404, u"nope"_s));
    settle();
    EXPECT_TRUE(finished);
    EXPECT_EQ(tail(2), norm(QStringList{uR"({"kind":"failed","text":"OpenCode /event: nope"})"_s, uR"({"kind":"done"})"_s}));
}

// Activity restarts the count of silence: the message at 60 s moves the 120 s limit to 180 s. The
// turn must still run at 60 + 119 = 179 s and be over at 195 s, which pins its end to between 119
// and 135 s after the last activity.
TEST_F(TurnRunnerTest, ASilentTurnStallsAndEmitsNothingAfterItsDone)
{
    start(prompt());
    clock.advanceSettling(60s);
    push(ev(u"message.updated"_s, obj({{u"info"_s, obj({{u"id"_s, u"m"_s}, {u"role"_s, u"assistant"_s}, {u"sessionID"_s, u"ses_new"_s}})}})));
    clock.advanceSettling(119s);
    EXPECT_FALSE(finished) << "activity at 60 s keeps it alive until 180 s";
    clock.advanceSettling(16s);
    EXPECT_TRUE(finished);
    EXPECT_EQ(tail(2),
              norm(QStringList{uR"({"kind":"failed","text":"The model stopped responding on your Mac. It may not support this input, or the local server is stuck.","transient":true})"_s,
                           uR"({"kind":"done"})"_s}));
    EXPECT_EQ(clock.pendingCount(), 0);
    const auto count = events.size();
    // The stream may be null by now, as the turn lets go of it. If one is still held, an idle that
    // comes late must add no event.
    if (auto stream = backend->stream())
        stream->push(ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses_new"_s}})));
    settle();
    EXPECT_EQ(events.size(), count);
}

// Silence does not count while a question is open: the 10 minutes here are five times the 120 s
// that end a silent turn. The reply starts the count again, and 136 s without events then end the
// turn.
TEST_F(TurnRunnerTest, AQuestionHoldsTheWatchdog)
{
    start(prompt());
    push(ev(u"question.asked"_s, obj({{u"id"_s, u"q1"_s}, {u"sessionID"_s, u"ses_new"_s}})));
    clock.advanceSettling(10min, 5s);
    EXPECT_FALSE(finished);
    // The reply names the session but not q1, and that is enough to lift the hold.
    push(ev(u"question.replied"_s, obj({{u"sessionID"_s, u"ses_new"_s}})));
    clock.advanceSettling(136s);
    EXPECT_TRUE(finished);
}

// A failed post does not end the turn by itself: the turn is still running after start(). The pump
// reports the failure when the next event arrives, and a heartbeat, which names no session, will
// do.
TEST_F(TurnRunnerTest, AFailedPostIsReportedByThePump)
{
    backend->postError = AdapterError::http(u"/session/ses_new/prompt_async"_s, 400, u"bad model"_s);
    start(prompt());
    EXPECT_FALSE(finished);
    push(ev(u"server.heartbeat"_s));
    EXPECT_TRUE(finished);
    EXPECT_EQ(tail(2), norm(QStringList{uR"({"kind":"failed","text":"OpenCode /session/ses_new/prompt_async: bad model"})"_s,
                                    uR"({"kind":"done"})"_s}));
}

// The limit is on decoded bytes, and four base64 characters carry three. 27,962,027 × 3 / 4 rounds
// down to 20,971,520, exactly 20 × 1024 × 1024, and passes; one more character gives 20,971,521
// and is refused.
TEST_F(TurnRunnerTest, AttachmentSizeLimit)
{
    const struct {
        qsizetype characters;
        bool passes;
    } cases[] = {{27'962'027, true}, {27'962'028, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.characters);
        events.clear();
        // The case that passes leaves its turn waiting on its own backend; a fresh one starts the
        // next case with no posts or calls.
        backend = std::make_shared<ScriptedBackend>();
        Wire::Request request = prompt();
        request.attachments = QList<Attachment>{Attachment{u"a"_s, u"big"_s, u"image/png"_s, QString(c.characters, u'A')}};
        start(request);
        if (c.passes) {
            EXPECT_EQ(backend->posts.size(), 1);
        } else {
            // The status line comes first, so this refusal is made when the session already
            // exists, unlike the checks on project and text.
            EXPECT_EQ(lines(events), norm(QStringList{uR"({"kind":"status","session":"ses_new"})"_s,
                                                  uR"({"kind":"failed","text":"Those files are too large to send (limit 20 MB)."})"_s,
                                                  uR"({"kind":"done"})"_s}));
        }
    }
}

// undo and share finish at once without opening a stream: their result is sent as a text part,
// with "Done." standing in when the backend returns none. summarize and review open a stream and
// run until the session is idle.
TEST_F(TurnRunnerTest, BuiltinsWithoutATurnAndCommandsThroughThePost)
{
    const struct {
        const char *command;
        TurnBackend::Outcome<std::optional<QString>> result;
        QString text; // empty: goes through the post
        QString call;
    } cases[] = {
        {"undo", std::optional<QString>(u"Undid the last message."_s), u"Undid the last message."_s, u"runBuiltin 3 ses_new"_s},
        {"share", std::optional<QString>(), u"Done."_s, u"runBuiltin 1 ses_new"_s},
        {"summarize", std::optional<QString>(u"ignored"_s), {}, u"runBuiltin 0 ses_new"_s},
        {"review", std::optional<QString>(), {}, u"runCommand ses_new review []"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        events.clear();
        finished = false;
        backend = std::make_shared<ScriptedBackend>();
        backend->builtinResult = c.result;
        // A prompt without text is refused on its own; the command set below is what makes this
        // one valid.
        Wire::Request request = prompt(std::nullopt);
        request.command = QString::fromLatin1(c.command);
        start(request);
        EXPECT_TRUE(backend->calls.contains(c.call)) << backend->calls.join(u" | "_s).toStdString();
        if (!c.text.isEmpty()) {
            EXPECT_TRUE(finished);
            // An ASSERT, because the next lines read events[1] as the part and must not run if the
            // list is shorter or in another order.
            ASSERT_EQ(kinds(events), (QStringList{u"status"_s, u"part"_s, u"idle"_s, u"done"_s}));
            EXPECT_EQ(events[1].part->text, c.text);
            EXPECT_EQ(events[1].part->type, u"text"_s);
            EXPECT_TRUE(backend->streams.empty());
        } else {
            EXPECT_FALSE(finished);
            EXPECT_EQ(backend->streams.size(), 1u);
            EXPECT_TRUE(backend->posts.isEmpty());
            push(ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses_new"_s}})));
            EXPECT_TRUE(finished);
            // A plain prompt gives five events: status, background, diff, idle and done. A part
            // holding "ignored" would make six.
            EXPECT_EQ(events.size(), 5) << "the built-in's text is not sent as a part";
        }
    }
}

// A new session is made with the rules it needs and they are then written, starting from the
// rules its creation showed: the user's MCP defaults, or the prompt's own switches, which replace
// every switch the defaults would write (so those are not asked for).
TEST_F(TurnRunnerTest, ANewSessionIsMadeWithItsDefaultsOrThePromptsOwnSwitches)
{
    backend->config = QJsonObject{{u"permission"_s, QJsonObject{{u"my_srv_*"_s, u"deny"_s}, {u"web_*"_s, u"allow"_s}}}};
    // Given to the backend ready-made, so the same pair must turn up unchanged both in the
    // session's creation and in the write that follows.
    const auto defaults = std::pair(QMap<QString, bool>{{u"web"_s, true}, {u"off"_s, false}}, QSet<QString>{u"off"_s});
    backend->defaultRules = std::optional(defaults);
    // What the new session shows on creation. The writes must be handed this same value, which
    // shows that they build on it instead of reading the rules again.
    const OpenCodeRulesSeen created{{QJsonObject{{u"permission"_s, u"bash"_s}, {u"pattern"_s, u"*"_s}, {u"action"_s, u"ask"_s}}}, 7};
    backend->newSessionRules = created;
    start(prompt());
    ASSERT_TRUE(backend->createdWith && backend->createdWith->ok() && backend->createdWith->value().has_value());
    EXPECT_EQ(*backend->createdWith->value(), defaults);
    ASSERT_EQ(backend->defaultsApplied.size(), 1);
    // An error, no defaults and a pair are three different results, so the outer layers are tested
    // before the pair is read.
    ASSERT_TRUE(backend->defaultsApplied[0].ok() && backend->defaultsApplied[0]->has_value());
    EXPECT_EQ(**backend->defaultsApplied[0], defaults);
    EXPECT_EQ(backend->defaultsAppliedOver, (QList<std::optional<OpenCodeRulesSeen>>{created}));
    EXPECT_TRUE(backend->mcpApplied.isEmpty());

    events.clear();
    backend = std::make_shared<ScriptedBackend>();
    backend->config = QJsonObject{{u"permission"_s, QJsonObject{{u"my_srv_*"_s, u"deny"_s}, {u"web_*"_s, u"allow"_s}}}};
    backend->defaultRules = std::optional(defaults);
    backend->newSessionRules = created;
    Wire::Request request = prompt();
    request.mcp = QMap<QString, bool>{{u"my srv"_s, true}, {u"web"_s, false}};
    // The set is worked out from the config: `my srv` becomes my_srv, whose my_srv_* permission is
    // deny, so it is listed. `web` is not, its web_* permission being allow.
    const auto own = std::pair(*request.mcp, QSet<QString>{u"my_srv"_s});
    start(request);
    ASSERT_TRUE(backend->createdWith && backend->createdWith->ok() && backend->createdWith->value().has_value());
    EXPECT_EQ(*backend->createdWith->value(), own);
    EXPECT_FALSE(backend->calls.contains(u"mcpDefaults "_s + project()));
    EXPECT_TRUE(backend->defaultsApplied.isEmpty());
    // Creation is the third call here and not the fourth, as it is for a plain prompt, because
    // mcpDefaults is not asked for.
    EXPECT_EQ(backend->calls.mid(2, 2), (QStringList{u"createSession "_s + project(), u"applyMcpTools ses_new"_s}));
    ASSERT_EQ(backend->mcpApplied.size(), 1);
    EXPECT_EQ(backend->mcpApplied[0], own);
    EXPECT_EQ(backend->mcpAppliedOver, (QList<std::optional<OpenCodeRulesSeen>>{created}));

    // On a session of its own the switches start from a read.
    events.clear();
    backend = std::make_shared<ScriptedBackend>();
    request.session = u"ses_old"_s;
    start(request);
    EXPECT_EQ(backend->mcpAppliedOver, (QList<std::optional<OpenCodeRulesSeen>>{std::nullopt}));

    events.clear();
    backend = std::make_shared<ScriptedBackend>();
    backend->mcpError = AdapterError::http(u"/session/ses_new"_s, 500, u"no"_s);
    // The request still names ses_old; the ses_new in the message is just the path put into the
    // scripted error. A 500 is marked transient, unlike the 400, 401 and 404 in the tests above.
    start(request);
    EXPECT_EQ(tail(2), norm(QStringList{uR"({"kind":"failed","text":"OpenCode /session/ses_new: no","transient":true})"_s,
                                    uR"({"kind":"done"})"_s}));
}

// Where the folder's servers were listed before, a v1 session is made with the defaults they
// gave, without waiting for OpenCode to list them again; the defaults the new list gives are
// written after it, and a folder that now needs no rules gets its guessed switches taken away.
TEST_F(TurnRunnerTest, ANewSessionIsMadeWithTheLikelyDefaultsAndGetsTheFreshOnes)
{
    using Switches = std::optional<std::pair<QMap<QString, bool>, QSet<QString>>>;
    const auto pairOf = [](QMap<QString, bool> switches) { return Switches(std::pair(switches, QSet<QString>{})); };
    const Switches likely = pairOf({{u"web"_s, false}});
    const Switches fresh = pairOf({{u"web"_s, false}, {u"git"_s, false}});
    const Switches none;
    // Not the same as `none`, which says that the folder needs no rules. An empty set of switches
    // is still a write, and that write takes away what the session was made with.
    const Switches cleared = pairOf({});
    const struct {
        const char *name;
        OpenCodeAPI api;
        // Two layers: the outer one empty means that the folder was never listed, the inner one
        // empty would mean that it was listed and needs no rules.
        std::optional<Switches> likely;
        Switches fresh;
        // Differs from `applied` just where the guess was used. In "listed before", the session is
        // made with web switched off, and the write then switches off both web and git.
        Switches createdWith;
        Switches applied;
    } cases[] = {
        {"never listed", OpenCodeAPI::v1, std::nullopt, fresh, fresh, fresh},
        {"listed before", OpenCodeAPI::v1, likely, fresh, likely, fresh},
        {"now needs none", OpenCodeAPI::v1, likely, none, likely, cleared},
        {"v2 makes no session with rules", OpenCodeAPI::v2, likely, fresh, fresh, fresh},
    };
    // The v2 case has the same two lists as "listed before" but expects the fresh one at creation
    // too: the likely defaults are used under v1 alone.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        backend = std::make_shared<ScriptedBackend>();
        backend->apiValue = c.api;
        if (c.likely)
            backend->likelyRules = TurnBackend::McpDefaults(*c.likely);
        backend->defaultRules = TurnBackend::McpDefaults(c.fresh);
        start(prompt());
        ASSERT_TRUE(backend->createdWith && backend->createdWith->ok());
        EXPECT_EQ(backend->createdWith->value(), c.createdWith);
        // One write per turn, even where the guess was wrong: the fresh defaults go out once,
        // after creation, and nothing is written for the guess itself.
        ASSERT_EQ(backend->defaultsApplied.size(), 1);
        ASSERT_TRUE(backend->defaultsApplied[0].ok());
        EXPECT_EQ(backend->defaultsApplied[0].value(), c.applied);
    }
}

} // namespace
} // namespace kestrel
