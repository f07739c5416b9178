/*
 * Drives TurnController through scripted links, manual timers and a clock the test can set, and
 * finally SettingOwnerCheck with a fake owner. A test registers answers for prompt, resume, watch,
 * transcript, pending, permission or question, builds a controller with make(), and reads its rows
 * and flags after settle(). Events reach the controller on two paths: the turn's own answer, whose
 * events move the cursor a resume starts from, and the watch, which shows activity from elsewhere
 * and does not count. Answers have to be registered before the call that uses them. Sent requests
 * add up over all controllers of a test, so loops compare counts before and after.
 */
#include "desktop/conversation/ownercheck.h"
#include "desktop/state/turncontroller.h"
#include "kit/core/settings.h"

#include "support/await.h"
#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using K = Wire::EventKind;

Wire::Event ev(K kind) { return Wire::Event(kind); }

Wire::Event status(const QString &session, std::optional<QString> title = {})
{
    Wire::Event e(K::status);
    e.session = session;
    e.title = std::move(title);
    return e;
}

// A part with an id can be updated by a later one with the same id. A part without an id becomes a
// row of its own.
TurnPart part(const QString &type, std::optional<QString> id, std::optional<QString> text = {})
{
    TurnPart p;
    p.type = type;
    p.id = std::move(id);
    p.text = std::move(text);
    return p;
}

Wire::Event partEvent(TurnPart p)
{
    Wire::Event e(K::part);
    e.part = std::move(p);
    return e;
}

// Separates three kinds of failure: a plain one ends the turn, a transient one is shown while the
// turn runs on, and a local one comes from the link instead of the Mac, so the turn is tried
// again.
Wire::Event failed(const QString &text, bool transient = false, bool local = false)
{
    Wire::Event e = Wire::Event::failed(text, transient);
    if (local)
        e.local = true;
    return e;
}

PermissionRequest permissionRequest(const QString &id, std::optional<QString> permission = u"bash"_s)
{
    PermissionRequest r;
    r.id = id;
    r.permission = std::move(permission);
    return r;
}

// Lists the same request several times to make a queue: with listed = 3 one is on the card and two
// wait behind it.
Wire::Event permissionEvent(const PermissionRequest &r, int listed = 1)
{
    Wire::Event e(K::permission);
    e.permission = r;
    e.permissions = QList<PermissionRequest>(listed, r);
    return e;
}

// One question with the single option A, which is why the tests answer with one inner list,
// {{"A"}}.
QuestionRequest questionRequest(const QString &id)
{
    return QuestionRequest{id, std::nullopt, {QuestionItem{u"Which?"_s, std::nullopt, {QuestionOption{u"A"_s, {}}}, {}, {}}}};
}

Wire::Event questionEvent(const QuestionRequest &q)
{
    Wire::Event e(K::question);
    e.question = q;
    return e;
}

// Writes a row as type:id:text, with "-" for a missing id and nothing for a missing text, so a
// prompt reads "user:-:hi". A missing and an empty text look the same here.
QStringList types(const QList<TurnPart> &rows)
{
    QStringList out;
    for (const TurnPart &p : rows)
        out.append(p.type + u':' + p.id.value_or(u"-"_s) + u':' + p.text.value_or(QString()));
    return out;
}

// Notes what it was asked and answers at once with allow. The refusal text is set separately: a
// test that wants a no with words has to set both allow and refused.
class FakeOwnerCheck final : public OwnerCheck {
public:
    QCoro::Task<bool> confirm(QString reason, QString request) override
    {
        reasons.append(reason);
        requests.append(request);
        co_return allow;
    }
    std::optional<QString> refusal() const override { return refused; }
    bool allow = true;
    std::optional<QString> refused;
    QStringList reasons;
    QStringList requests;
};

// turn is declared last and so is destroyed first, while the timers, links and clock it was given
// still exist.
class TurnControllerTest : public ::testing::Test {
protected:
    // Destroys the controller of the previous call, so a reference from an earlier make() must not
    // be used after the next one. Links and timers live on, with their requests, answers and
    // counts. A null check means no owner check is given.
    TurnController &make(std::optional<QString> session = u"s1"_s, OwnerCheck *check = nullptr)
    {
        // The clock is passed as a function that reads the member each time, so a test can change
        // the time after the controller is built.
        turn = std::make_unique<TurnController>(TurnController::Options{
            u"p1"_s, std::move(session), links.maker(LinkTarget::local(QByteArray(32, 'k'))), &timers,
            [this] { return clock; }, check});
        return *turn;
    }
    static void settle()
    {
        for (int i = 0; i < 30; ++i)
            QCoreApplication::processEvents();
    }
    QList<Wire::Request> sent(const QString &kind) const { return links.requests(kind); }

    ManualTimers timers;
    ScriptedLinks links{timers};
    Date clock{1000.0};
    std::unique_ptr<TurnController> turn;
};

TEST_F(TurnControllerTest, SendShapesThePromptFromTextAttachmentsAndCommands)
{
    const QList<AgentCommand> commands{AgentCommand{u"review"_s, {}, {}, {}}};
    const Attachment a{u"1"_s, u"a.png"_s, u"image/png"_s, u"AAAA"_s};
    const Attachment b{u"2"_s, u"b.pdf"_s, u"application/pdf"_s, u"BBBB"_s};
    // row is what the pane shows, the other three are what the Mac gets. A slash word found in the
    // commands goes out as command and arguments with no text: "/review src" gives "review" and
    // "src", and "/review" alone gives arguments that are present but empty. Attached names are
    // added to the row, not to the sent text.
    const struct {
        const char *name;
        QString text;
        QList<Attachment> attachments;
        QString row;
        std::optional<QString> sentText, command, arguments;
    } cases[] = {
        {"plain text", u"hello"_s, {}, u"hello"_s, u"hello"_s, {}, {}},
        {"attachments only", u""_s, {a, b}, u"Take a look at the attached file(s).\n\n\U0001F4CE a.png, b.pdf"_s,
         u"Take a look at the attached file(s)."_s, {}, {}},
        {"a known command", u"/review src"_s, {}, u"/review src"_s, {}, u"review"_s, u"src"_s},
        {"a known command alone", u"/review"_s, {}, u"/review"_s, {}, u"review"_s, u""_s},
        {"an unknown command is text", u"/nothing src"_s, {}, u"/nothing src"_s, u"/nothing src"_s, {}, {}},
    };
    // No events, and the stream is held open (the true), so each turn keeps running until the test
    // finishes it by hand.
    links.on(u"prompt"_s, ScriptedLinks::Script{{}, true});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TurnController &t = make(std::nullopt);
        PromptOptions options;
        options.attachments = c.attachments;
        for (const Attachment &x : c.attachments)
            options.attachmentNames.append(x.name);
        options.commands = commands;
        options.model = AgentModel{u"prov"_s, u"m1"_s, u"M"_s, u"P"_s, {}, {}};
        options.agent = u"plan"_s;
        options.mcp = QMap<QString, bool>{{u"git"_s, false}};
        t.send(c.text, options);
        // The row, the running flag and the request are all there when send returns; nothing has
        // been settled yet.
        ASSERT_EQ(t.rows().size(), 1);
        EXPECT_EQ(t.rows()[0].type, u"user"_s);
        EXPECT_EQ(t.rows()[0].text, c.row);
        EXPECT_TRUE(t.running());
        const Wire::Request r = sent(u"prompt"_s).constLast();
        EXPECT_EQ(r.text, c.sentText);
        EXPECT_EQ(r.command, c.command);
        EXPECT_EQ(r.arguments, c.arguments);
        EXPECT_EQ(r.project, u"p1"_s);
        EXPECT_FALSE(r.session.has_value());
        EXPECT_FALSE(r.mode.has_value());
        EXPECT_EQ(r.providerID, u"prov"_s);
        EXPECT_EQ(r.modelID, u"m1"_s);
        EXPECT_EQ(r.agent, u"plan"_s);
        EXPECT_EQ(r.mcp, options.mcp);
        // Without attachments the field is absent, not an empty list.
        EXPECT_EQ(r.attachments.has_value(), !c.attachments.isEmpty());
        ASSERT_TRUE(r.turn.has_value());
        EXPECT_EQ(*r.turn, r.turn->toUpper());
        EXPECT_EQ(t.turnID(), r.turn);
        // Streams are picked from the end because the links are shared by all the cases.
        EventStream *answer = links.openStreams(u"prompt"_s).constLast();
        answer->push(ev(K::done));
        answer->finish();
        settle();
        EXPECT_FALSE(t.running());
        EXPECT_FALSE(t.turnID().has_value());
    }

    // Without a chosen model the Mac picks OpenCode's default.
    TurnController &t = make();
    t.send(u"hi"_s);
    EXPECT_FALSE(sent(u"prompt"_s).constLast().providerID.has_value());
    EXPECT_FALSE(sent(u"prompt"_s).constLast().modelID.has_value());
}

TEST_F(TurnControllerTest, NothingIsSentWithoutTextOrWhileATurnRuns)
{
    links.on(u"prompt"_s, ScriptedLinks::Script{{}, true});
    TurnController &t = make();
    t.send(u""_s);
    EXPECT_TRUE(t.rows().isEmpty());
    EXPECT_TRUE(sent(u"prompt"_s).isEmpty());

    t.send(u"first"_s);
    // Attached only after the first send, so it counts what the refused second one emits: nothing.
    QSignalSpy changes(&t, &TurnController::changed);
    t.send(u"second"_s);
    EXPECT_EQ(t.rows().size(), 1);
    EXPECT_EQ(sent(u"prompt"_s).size(), 1);
    EXPECT_EQ(changes.count(), 0);
}

TEST_F(TurnControllerTest, TheLiveAnswerFoldsIntoRowsAndFlags)
{
    TodoItem todo{u"t1"_s, u"Plan"_s, u"pending"_s};
    Wire::Event todos(K::todos);
    todos.todos = QList<TodoItem>{todo};
    Wire::Event diff(K::diff);
    diff.diffs = QList<FileDiff>{FileDiff{u"a.c"_s, {}, 1, 2, {}}};
    Wire::Event usage(K::usage);
    usage.usage = TurnUsage{100, 20, {}, {}, {}, {}, 1000};
    Wire::Event bare(K::usage);
    Wire::Event jobs(K::background);
    jobs.background = QList<BackgroundJob>{BackgroundJob{u"j"_s, u"shell"_s, u"npm test"_s, {}}};

    // Part x comes twice with y in between. The second x rewrites the first row in place, so
    // "Hello" stays above the tool row instead of moving below it.
    links.on(u"prompt"_s, QList<Wire::Event>{
        status(u"s9"_s, u"Title"_s), partEvent(part(u"text"_s, u"x"_s, u"He"_s)),
        partEvent(part(u"tool"_s, u"y"_s)), partEvent(part(u"text"_s, u"x"_s, u"Hello"_s)),
        partEvent(part(u"text"_s, {}, u"no id"_s)), permissionEvent(permissionRequest(u"perm1"_s), 3),
        questionEvent(questionRequest(u"q1"_s)), todos, diff, usage, bare, jobs, ev(K::idle),
        failed(u"Slow down"_s, true)});
    TurnController &t = make(std::nullopt);
    t.send(u"hi"_s);
    settle();
    EXPECT_EQ(types(t.rows()), (QStringList{u"user:-:hi"_s, u"text:x:Hello"_s, u"tool:y:"_s, u"text:-:no id"_s}));
    EXPECT_EQ(t.session(), u"s9"_s);
    EXPECT_EQ(t.title(), u"Title"_s);
    EXPECT_EQ(t.permission()->id, u"perm1"_s);
    // Three requests were listed; the one on the card is not counted as queued.
    EXPECT_EQ(t.queuedPermissions(), 2);
    EXPECT_EQ(t.question()->id, u"q1"_s);
    EXPECT_EQ(t.todos().size(), 1);
    EXPECT_EQ(t.diffs().size(), 1);
    EXPECT_EQ(t.usage()->contextLimit, 1000) << "a usage event without usage keeps the last one";
    EXPECT_EQ(t.backgroundWork().size(), 1);
    EXPECT_EQ(t.error(), u"Slow down"_s);
    EXPECT_TRUE(t.running()) << "neither idle nor a passing failure ends the turn";
    // All fourteen scripted events count, also the repeated part, the usage event without usage
    // and the failure. A resume would start after them.
    EXPECT_EQ(t.cursor(), 14);
    // The agent waits for the person: that is what it does now, not the last part it wrote.
    EXPECT_TRUE(t.waitingForYou());
    EXPECT_EQ(t.activity(), TurnController::waitingForApproval);

    // A lasting failure ends it; the next prompt clears the error, diffs and todos but keeps usage.
    links.on(u"prompt"_s, QList<Wire::Event>{failed(u"Broke"_s)});
    TurnController &u = make();
    u.send(u"go"_s);
    settle();
    EXPECT_EQ(u.error(), u"Broke"_s);
    EXPECT_FALSE(u.running());
    EXPECT_FALSE(u.turnID().has_value());
}

TEST_F(TurnControllerTest, ADroppedAnswerResumesFromTheMacsOwnEventsWithGrowingWaits)
{
    Wire::Event interrupted(K::interrupted);
    links.on(u"prompt"_s, QList<Wire::Event>{status(u"s1"_s), partEvent(part(u"text"_s, u"a"_s, u"A"_s)),
                                             partEvent(part(u"text"_s, u"b"_s, u"B"_s)), interrupted});
    int resumes = 0;
    // A function in place of a fixed answer lets every resume go differently: the first drops
    // again, the second finds the Mac out of reach, the third brings the rest and ends the turn.
    links.on(u"resume"_s, [&](const Wire::Request &) {
        ++resumes;
        if (resumes == 1)
            return ScriptedLinks::Script{{{Wire::Event(K::interrupted)}}};
        if (resumes == 2)
            return ScriptedLinks::Script{{{failed(u"Couldn't reach your Mac."_s, false, true)}, {ev(K::done)}}};
        return ScriptedLinks::Script{{{partEvent(part(u"text"_s, u"b"_s, u"Bee"_s))}, {ev(K::done)}}};
    });
    TurnController &t = make(std::nullopt);
    t.send(u"go"_s);
    settle();
    EXPECT_EQ(t.cursor(), 3) << "ready and the link's own interruption are not the Mac's events";
    EXPECT_TRUE(sent(u"resume"_s).isEmpty());
    // The drop sends nothing by itself; it only starts the first wait.
    EXPECT_EQ(timers.pendingDelays(), (std::vector<std::chrono::milliseconds>{500ms}));

    timers.advance(500ms);
    settle();
    ASSERT_EQ(sent(u"resume"_s).size(), 1);
    EXPECT_EQ(sent(u"resume"_s)[0].from, 3);
    // The resume names the same turn and how many events were already seen. After status, a and b
    // that is 3.
    EXPECT_EQ(sent(u"resume"_s)[0].turn, t.turnID());
    EXPECT_EQ(timers.pendingDelays(), (std::vector<std::chrono::milliseconds>{1000ms}));

    // The Mac out of reach: its message shows, and the turn is tried again after a longer wait.
    timers.advance(1000ms);
    settle();
    EXPECT_EQ(t.error(), u"Couldn't reach your Mac."_s);
    // The done after the link's own failure closes that attempt, not the turn. A done that follows
    // the Mac's own events, as in the third resume, does end it.
    EXPECT_TRUE(t.running());
    EXPECT_EQ(timers.pendingDelays(), (std::vector<std::chrono::milliseconds>{2000ms}));
    timers.advance(2000ms);
    settle();
    ASSERT_EQ(sent(u"resume"_s).size(), 3);
    // Still 3: neither the dropped resume nor the local failure moved the cursor.
    EXPECT_EQ(sent(u"resume"_s)[2].from, 3);
    // The resumed b replaces "B" with "Bee" in its row instead of adding another one.
    EXPECT_EQ(types(t.rows()), (QStringList{u"user:-:go"_s, u"text:a:A"_s, u"text:b:Bee"_s}));
    EXPECT_FALSE(t.running());
}

// The Mac no longer accepts this device: the turn is over on screen at once, whether the refusal
// comes on the turn's own link or on a resume after a drop; the Mac's words show, nothing is left
// to answer, and neither a resume nor the watch asks that Mac again.
TEST_F(TurnControllerTest, ARefusalEndsTheTurnAndTheWatchAtOnce)
{
    Wire::Event refusal = failed(u"Studio no longer accepts this device."_s);
    refusal.refused = true;
    const struct {
        const char *name;
        bool onResume;
    } cases[] = {{"on the turn's own link", false}, {"on a resume after a drop", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The turn has to be running with a permission on its card before the refusal comes;
        // otherwise the checks at the end would hold without anything having been cleared.
        links.on(u"prompt"_s, ScriptedLinks::Script{{{status(u"s1"_s)},
                                                     {partEvent(part(u"text"_s, u"a"_s, u"Writing"_s))},
                                                     {permissionEvent(permissionRequest(u"per_1"_s))}},
                                                    true});
        links.on(u"watch"_s, ScriptedLinks::Script{{}, true});
        links.on(u"resume"_s, QList<Wire::Event>{refusal, ev(K::done)});
        // Both cases use the same links, so the first one's requests are taken off the counts.
        const qsizetype resumesBefore = sent(u"resume"_s).size();
        const qsizetype watchesBefore = sent(u"watch"_s).size();
        TurnController &t = make();
        t.watch();
        t.send(u"go"_s);
        settle();
        ASSERT_TRUE(t.running());
        ASSERT_TRUE(t.permission());

        EventStream *prompt = links.openStreams(u"prompt"_s).constLast();
        // On this path the turn's link only drops. The refusal then comes from the resume that
        // goes out after the first 500ms wait.
        if (c.onResume) {
            prompt->push(Wire::Event(K::interrupted));
            prompt->finish();
            settle();
            timers.advance(500ms);
        } else {
            prompt->push(refusal);
            prompt->push(ev(K::done));
            prompt->finish();
        }
        // The watch gets the refusal in both cases. Other failures make it subscribe again after a
        // wait, and this one must not.
        EventStream *watch = links.openStreams(u"watch"_s).constLast();
        watch->push(refusal);
        watch->push(ev(K::done));
        watch->finish();
        settle();

        EXPECT_FALSE(t.running());
        EXPECT_FALSE(t.permission()) << "nothing waits for an answer that cannot be given";
        EXPECT_EQ(t.error(), refusal.text);
        EXPECT_FALSE(t.watching());
        EXPECT_EQ(timers.pendingCount(), 0) << "no resume and no watch is waiting to ask again";
        // Far longer than the longest resume wait (10s) and the watch's renewal (2s), so a timer
        // left behind would have fired and sent something by now.
        timers.advance(60s);
        settle();
        EXPECT_EQ(sent(u"resume"_s).size() - resumesBefore, c.onResume ? 1 : 0);
        EXPECT_EQ(sent(u"watch"_s).size() - watchesBefore, 1);
        turn.reset();
    }
}

TEST_F(TurnControllerTest, ResumeWaitsDoubleUpToTenSeconds)
{
    links.on(u"prompt"_s, QList<Wire::Event>{status(u"s1"_s), Wire::Event(K::interrupted)});
    // Each resume drops without bringing an event, so nothing interrupts the growth of the waits.
    links.on(u"resume"_s, QList<Wire::Event>{Wire::Event(K::interrupted)});
    TurnController &t = make();
    t.send(u"go"_s);
    settle();
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 7; ++i) {
        // Exactly one timer may be pending: two would mean two resumes racing for the same turn,
        // and with none the index below would be out of range.
        ASSERT_EQ(timers.pendingCount(), 1);
        waits.push_back(timers.pendingDelays()[0]);
        timers.runNext();
        settle();
    }
    // Doubling would make the sixth wait 16s; the limit cuts it to 10s, and it stays there.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s, 4s, 8s, 10s, 10s}));
    EXPECT_TRUE(t.running());
}

TEST_F(TurnControllerTest, AClosedPaneStopsFollowing)
{
    links.on(u"prompt"_s, QList<Wire::Event>{status(u"s1"_s), Wire::Event(K::interrupted)});
    TurnController &t = make();
    t.send(u"go"_s);
    settle();
    // Closed while the 500ms wait for the resume is running, so the 10s that follow would have let
    // it go out.
    t.close();
    timers.advance(10s);
    settle();
    EXPECT_TRUE(sent(u"resume"_s).isEmpty());

    // An open answer is dropped at once.
    links.on(u"prompt"_s, ScriptedLinks::Script{{}, true});
    TurnController &u = make();
    u.send(u"go"_s);
    settle();
    // Taken after make() has replaced the first controller, so that one cannot change the
    // difference. Only the close below adds to it.
    const int before = links.cancelled();
    u.close();
    settle();
    EXPECT_EQ(links.cancelled(), before + 1);
}

TEST_F(TurnControllerTest, AResumeTheMacForgotEndsTheTurn)
{
    links.on(u"prompt"_s, QList<Wire::Event>{status(u"s1"_s), Wire::Event(K::interrupted)});
    // The Mac answers that it does not know the turn. Asking again could not bring it back, so
    // this ends the turn where a drop would start another wait.
    links.on(u"resume"_s, QList<Wire::Event>{ev(K::unknown)});
    TurnController &t = make();
    t.send(u"go"_s);
    settle();
    timers.advance(500ms);
    settle();
    EXPECT_EQ(t.error(), u"That answer is gone \u2014 ask again."_s);
    EXPECT_FALSE(t.running());
    EXPECT_EQ(timers.pendingCount(), 0);
}

TEST_F(TurnControllerTest, AbortReachesTheMacAlsoBeforeItNamedTheSession)
{
    // This first abort is refused, which shows that a stop that failed takes the stopping flag
    // back while the turn goes on.
    links.on(u"abort"_s, QList<Wire::Event>{failed(u"No such session"_s), ev(K::done)});
    links.on(u"prompt"_s, ScriptedLinks::Script{{}, true});
    TurnController &t = make(std::nullopt);
    t.send(u"go"_s);
    settle();
    EXPECT_EQ(t.activity(), u"Working"_s);
    t.abort();
    settle();
    // An abort has to name a session and there is none yet. The wish is kept and goes out when the
    // status event below brings s7.
    EXPECT_TRUE(sent(u"abort"_s).isEmpty());
    EXPECT_TRUE(t.running()) << "the turn runs on the Mac until it ends it";
    EXPECT_TRUE(t.stopping()) << "and shows at once that it stops";
    EXPECT_EQ(t.activity(), u"Stopping"_s);

    EventStream *answer = links.openStreams(u"prompt"_s).constFirst();
    answer->push(status(u"s7"_s));
    settle();
    ASSERT_EQ(sent(u"abort"_s).size(), 1);
    EXPECT_EQ(sent(u"abort"_s)[0].session, u"s7"_s);
    EXPECT_EQ(sent(u"abort"_s)[0].project, u"p1"_s);
    EXPECT_EQ(t.error(), u"No such session"_s);
    EXPECT_FALSE(t.stopping()) << "a refused stop leaves the turn as it was";
    answer->push(ev(K::done));
    answer->finish();
    settle();
    EXPECT_FALSE(t.running());

    // With the session known the abort goes at once and leaves the turn to its answer.
    links.on(u"prompt"_s, ScriptedLinks::Script{{}, true});
    links.on(u"abort"_s, QList<Wire::Event>{ev(K::done)});
    TurnController &u = make();
    u.send(u"go"_s);
    u.abort();
    settle();
    // Two in all: the one sent late for s7 and this one, which went out at once because the
    // session was known.
    EXPECT_EQ(sent(u"abort"_s).size(), 2);
    EXPECT_TRUE(u.running());
    EXPECT_TRUE(u.stopping());
    // The accepted abort did not end the turn; only this done on the prompt's own answer does.
    links.openStreams(u"prompt"_s).constLast()->push(ev(K::done));
    settle();
    EXPECT_FALSE(u.stopping()) << "the turn's end ends the stopping";
    EXPECT_EQ(u.activity(), u"Working"_s);

    // No turn and no session: nothing to stop on the Mac.
    TurnController &v = make(std::nullopt);
    v.abort();
    EXPECT_FALSE(v.running());
    EXPECT_EQ(sent(u"abort"_s).size(), 2);
}

TEST_F(TurnControllerTest, ALoadShowsTheNewestSliceFirstAndAssignsOnlyChanges)
{
    QList<Wire::Event> answer;
    Wire::Event header(K::transcript);
    header.newestFirst = true;
    answer.append(header);
    // Sends 39 down to 0, the way a newest-first transcript arrives. The rows still have to end up
    // in ascending order, with 39 last at every step.
    for (int i = 39; i >= 0; --i)
        answer.append(partEvent(part(u"text"_s, QString::number(i))));
    links.on(u"transcript"_s, answer);

    TurnController &t = make();
    QList<qsizetype> published;
    // Records the number of rows at each reset, which shows how the load is cut up: 16 parts, then
    // 32, then the remaining 8 to make 40.
    QObject::connect(&t, &TurnController::rowsReset, &t, [&] {
        published.append(t.rows().size());
        EXPECT_EQ(t.rows().constLast().id, u"39"_s) << "the newest part is always last";
    });
    QCoro::waitFor(t.load());
    EXPECT_EQ(published, (QList<qsizetype>{16, 32, 40}));
    EXPECT_EQ(t.rows().constFirst().id, u"0"_s);
    EXPECT_FALSE(t.loading());
    const Wire::Request r = sent(u"transcript"_s).constLast();
    EXPECT_EQ(r.newestFirst, true);
    EXPECT_EQ(r.session, u"s1"_s);

    // The same transcript again changes nothing, not even for a moment.
    QCoro::waitFor(t.load());
    // Still the three entries of the first load. A slice shown on the way would have shortened the
    // pane to 16 rows for a moment.
    EXPECT_EQ(published.size(), 3);
    EXPECT_FALSE(t.loading());

    // Oldest first: one assignment at the end, in the order received.
    links.on(u"transcript"_s, QList<Wire::Event>{partEvent(part(u"text"_s, u"a"_s)), partEvent(part(u"text"_s, u"b"_s))});
    TurnController &u = make();
    QSignalSpy resets(&u, &TurnController::rowsReset);
    QCoro::waitFor(u.load());
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(types(u.rows()), (QStringList{u"text:a:"_s, u"text:b:"_s}));

    // No session: nothing asked.
    const qsizetype asked = sent(u"transcript"_s).size();
    QCoro::waitFor(make(std::nullopt).load());
    EXPECT_EQ(sent(u"transcript"_s).size(), asked);
}

// Undo and redo change what the session holds with no word of it in their answer: once each is
// done, the rows before it are what the Mac now holds (the exchange gone, then back), and the
// command with its answer stays after them. An ordinary prompt reads nothing afterwards.
TEST_F(TurnControllerTest, UndoAndRedoLeaveOnScreenWhatTheSessionHolds)
{
    const QList<TurnPart> first{part(u"user"_s, u"u1"_s, u"first"_s), part(u"text"_s, u"a1"_s, u"one"_s)};
    const QList<TurnPart> second{part(u"user"_s, u"u2"_s, u"second"_s), part(u"text"_s, u"a2"_s, u"two"_s)};
    // Sends no newest-first header, so the parts are taken in the order given, oldest first.
    const auto transcript = [](const QList<TurnPart> &parts) {
        QList<Wire::Event> events;
        for (const TurnPart &p : parts)
            events.append(partEvent(p));
        return events;
    };
    // Each reply needs an id of its own. With one already on screen it would rewrite that row
    // instead of following the command.
    const auto reply = [](const QString &id, const QString &text) {
        return QList<Wire::Event>{partEvent(part(u"text"_s, id, text)), ev(K::idle), ev(K::done)};
    };
    links.on(u"transcript"_s, transcript(first + second));
    TurnController &t = make();
    QCoro::waitFor(t.load());
    ASSERT_EQ(t.rows().size(), 4);

    PromptOptions options;
    options.commands = {AgentCommand{u"undo"_s, {}, u"session"_s, {}}, AgentCommand{u"redo"_s, {}, u"session"_s, {}}};
    // held is what the Mac's transcript contains after the step, rows what the pane should then
    // show: held, followed by the typed command and its reply.
    const struct {
        const char *name;
        QString typed;
        QList<TurnPart> held;
        QString answer;
        QStringList rows;
    } steps[] = {
        {"undo", u"/undo"_s, first, u"Reverted the last exchange."_s,
         {u"user:u1:first"_s, u"text:a1:one"_s, u"user:-:/undo"_s, u"text:r-undo:Reverted the last exchange."_s}},
        {"redo", u"/redo"_s, first + second, u"Restored."_s,
         {u"user:u1:first"_s, u"text:a1:one"_s, u"user:u2:second"_s, u"text:a2:two"_s, u"user:-:/redo"_s,
          u"text:r-redo:Restored."_s}},
    };
    // Both steps run on the same controller, so redo starts with the "/undo" row and its reply on
    // screen. They are missing from the rows expected after redo, because the transcript that
    // replaces everything earlier does not hold them.
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        links.on(u"prompt"_s, reply(u"r-"_s + QString::fromLatin1(step.name), step.answer));
        links.on(u"transcript"_s, transcript(step.held));
        const qsizetype asked = sent(u"transcript"_s).size();
        t.send(step.typed, options);
        settle();
        EXPECT_EQ(sent(u"prompt"_s).constLast().command, QString::fromLatin1(step.name));
        // One read for each command, counted against the load at the start and the step before.
        EXPECT_EQ(sent(u"transcript"_s).size(), asked + 1);
        EXPECT_EQ(types(t.rows()), step.rows);
        EXPECT_FALSE(t.running());
    }

    links.on(u"prompt"_s, reply(u"r2"_s, u"Hello."_s));
    const qsizetype asked = sent(u"transcript"_s).size();
    // Sent with the same options, so the known commands are still there; it is the plain text that
    // keeps the transcript from being read.
    t.send(u"hello"_s, options);
    settle();
    EXPECT_EQ(sent(u"transcript"_s).size(), asked);
    EXPECT_EQ(types(t.rows()).constLast(), u"text:r2:Hello."_s);
}

// The read after an undo that fails, breaks off or ends early leaves the rows as they were:
// only a whole transcript stands for what the session holds.
TEST_F(TurnControllerTest, AnUnfinishedReadAfterAnUndoLosesNoRow)
{
    const QList<TurnPart> held{part(u"user"_s, u"u1"_s, u"first"_s), part(u"text"_s, u"a1"_s, u"one"_s),
                               part(u"user"_s, u"u2"_s, u"second"_s), part(u"text"_s, u"a2"_s, u"two"_s)};
    // All four loaded rows, then the command and its reply: the state before the read, which each
    // case has to leave as it is.
    const QStringList shown{u"user:u1:first"_s, u"text:a1:one"_s, u"user:u2:second"_s, u"text:a2:two"_s,
                            u"user:-:/undo"_s, u"text:r:Reverted."_s};
    // Two cases deliver one part before they break off. Taking that part for the whole transcript
    // would throw away three rows. A broken link shows no error, while the two kinds of failure
    // show theirs.
    const struct {
        const char *name;
        QList<Wire::Event> answer;
        std::optional<QString> error;
    } cases[] = {
        {"failed", {failed(u"OpenCode stopped"_s)}, u"OpenCode stopped"_s},
        {"a part, then failed", {partEvent(held.constFirst()), failed(u"OpenCode stopped"_s)}, u"OpenCode stopped"_s},
        {"unreachable", {failed(u"No route"_s, false, true), ev(K::done)}, u"No route"_s},
        {"interrupted", {partEvent(held.constFirst()), ev(K::interrupted)}, std::nullopt},
    };
    PromptOptions options;
    options.commands = {AgentCommand{u"undo"_s, {}, u"session"_s, {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QList<Wire::Event> whole;
        for (const TurnPart &p : held)
            whole.append(partEvent(p));
        links.on(u"transcript"_s, whole);
        TurnController &t = make();
        QCoro::waitFor(t.load());
        ASSERT_EQ(t.rows().size(), 4);

        links.on(u"prompt"_s, QList<Wire::Event>{partEvent(part(u"text"_s, u"r"_s, u"Reverted."_s)), ev(K::done)});
        // Registered after the first load has finished, so just the read that follows the undo
        // gets the broken answer.
        links.on(u"transcript"_s, c.answer);
        t.send(u"/undo"_s, options);
        settle();
        EXPECT_EQ(types(t.rows()), shown);
        EXPECT_EQ(t.error(), c.error);
    }
}

// A second undo sent while the first one's read is still on its way: that read, older than
// the second undo, would bring back the exchange the second undo took away.
TEST_F(TurnControllerTest, AReadOvertakenByALaterUndoLeavesTheNewerRows)
{
    const QList<TurnPart> all{part(u"user"_s, u"u1"_s, u"first"_s), part(u"text"_s, u"a1"_s, u"one"_s),
                              part(u"user"_s, u"u2"_s, u"second"_s), part(u"text"_s, u"a2"_s, u"two"_s),
                              part(u"user"_s, u"u3"_s, u"third"_s), part(u"text"_s, u"a3"_s, u"three"_s)};
    // Builds the transcript from the first parts of all. Only the first step carries the delay, so
    // the whole list arrives together once it has passed.
    const auto held = [&](qsizetype parts, std::chrono::milliseconds after) {
        ScriptedLinks::Script script;
        for (const TurnPart &p : all.mid(0, parts))
            script.steps.append({partEvent(p), script.steps.isEmpty() ? after : 0ms});
        return script;
    };
    links.on(u"transcript"_s, held(6, 0ms));
    TurnController &t = make();
    QCoro::waitFor(t.load());
    ASSERT_EQ(t.rows().size(), 6);

    PromptOptions options;
    options.commands = {AgentCommand{u"undo"_s, {}, u"session"_s, {}}};
    links.on(u"prompt"_s, QList<Wire::Event>{partEvent(part(u"text"_s, u"r1"_s, u"Undid the third."_s)), ev(K::done)});
    // The state after the first undo, four parts, arrives 500ms late and so after the second undo
    // is done.
    links.on(u"transcript"_s, held(4, 500ms));
    t.send(u"/undo"_s, options);
    settle();
    // The pane takes a prompt again although that read is still on its way, which is what lets the
    // second undo overtake it.
    ASSERT_TRUE(t.takesPrompt());

    links.on(u"prompt"_s, QList<Wire::Event>{partEvent(part(u"text"_s, u"r2"_s, u"Undid the second."_s)), ev(K::done)});
    links.on(u"transcript"_s, held(2, 0ms));
    t.send(u"/undo"_s, options);
    settle();
    // The first "/undo" and its reply are gone as well: the second read replaced everything before
    // the second command.
    const QStringList after{u"user:u1:first"_s, u"text:a1:one"_s, u"user:-:/undo"_s, u"text:r2:Undid the second."_s};
    ASSERT_EQ(types(t.rows()), after);

    // Now the older read comes in with four parts. It has to be dropped, or u2 and a2 would be
    // back on screen.
    timers.advance(500ms);
    settle();
    EXPECT_EQ(types(t.rows()), after);
}

TEST_F(TurnControllerTest, ALiveRowStaysAfterTheLoadedOnesAndLoadingShowsOnlyForAnEmptyPane)
{
    // One part and then a failure, with the stream still open. The load keeps what it got and
    // shows the error as well.
    links.on(u"transcript"_s, ScriptedLinks::Script{{{partEvent(part(u"text"_s, u"old"_s))}, {failed(u"Partial"_s)}}, true});
    links.on(u"watch"_s, ScriptedLinks::Script{{{partEvent(part(u"text"_s, u"live"_s))}}, true});
    TurnController &t = make();
    auto loading = t.load();
    EXPECT_TRUE(t.loading());
    t.watch();
    settle();
    links.openStreams(u"transcript"_s).constFirst()->finish();
    QCoro::waitFor(std::move(loading));
    // The watch brought its row while the load was still open. The loaded part goes in front of it
    // and does not replace it.
    EXPECT_EQ(types(t.rows()), (QStringList{u"text:old:"_s, u"text:live:"_s}));
    EXPECT_EQ(t.error(), u"Partial"_s);
    EXPECT_FALSE(t.loading());

    links.on(u"transcript"_s, ScriptedLinks::Script{{}, true});
    auto again = t.load();
    EXPECT_FALSE(t.loading()) << "rows are on screen already";
    links.openStreams(u"transcript"_s).constFirst()->finish();
    QCoro::waitFor(std::move(again));
}

// Covers a turn started elsewhere, which the pane follows through the watch alone, and then the
// same watch during a turn of its own, when part of what it brings must be ignored.
TEST_F(TurnControllerTest, TheWatchShowsActivityFromElsewhere)
{
    links.on(u"watch"_s, ScriptedLinks::Script{{}, true});
    TurnController &t = make();
    t.watch();
    t.watch();
    settle();
    ASSERT_EQ(sent(u"watch"_s).size(), 1) << "one subscription";
    EventStream *watch = links.openStreams(u"watch"_s).constFirst();

    // Set before the first event so that the start time can be told from the 1000 the fixture
    // begins with.
    clock = Date{2000.0};
    watch->push(status(u"other"_s, u"Renamed"_s));
    watch->push(partEvent(part(u"user"_s, u"u1"_s, u"from the phone"_s)));
    watch->push(permissionEvent(permissionRequest(u"perm"_s), 2));
    watch->push(questionEvent(questionRequest(u"q"_s)));
    settle();
    EXPECT_EQ(t.session(), u"s1"_s) << "the watch never moves the session";
    EXPECT_EQ(t.title(), u"Renamed"_s);
    // No prompt was sent from here; the activity on the watch alone makes the pane count as
    // running.
    EXPECT_TRUE(t.running());
    EXPECT_EQ(t.turnStartedAt(), Date{2000.0});
    EXPECT_EQ(t.rows().size(), 1);

    watch->push(ev(K::idle));
    settle();
    EXPECT_FALSE(t.running());
    EXPECT_FALSE(t.permission().has_value());
    EXPECT_FALSE(t.question().has_value());
    EXPECT_EQ(t.queuedPermissions(), 1);

    // While this pane follows its own turn, the echo of its prompt and "idle" are passed over.
    links.on(u"prompt"_s, ScriptedLinks::Script{{}, true});
    t.send(u"mine"_s);
    // The Mac echoes the prompt under an id the local row does not have. Matching by id would not
    // catch it, and it would show as a third row.
    watch->push(partEvent(part(u"user"_s, u"u2"_s, u"mine"_s)));
    watch->push(ev(K::idle));
    settle();
    EXPECT_EQ(t.rows().size(), 2);
    EXPECT_TRUE(t.running());
    EXPECT_EQ(t.cursor(), 0) << "the watch does not count";
}

TEST_F(TurnControllerTest, TheWatchEndsOnlyWhenTheMacClosesIt)
{
    // Only a bare done ends the watch. A done after a failure does not, so both failure cases are
    // renewed just like a dropped link.
    const struct {
        const char *name;
        QList<Wire::Event> answer;
        bool renewed;
    } cases[] = {
        {"closed by the Mac", {ev(K::done)}, false},
        {"dropped", {Wire::Event(K::interrupted)}, true},
        {"Mac out of reach", {failed(u"Couldn't reach your Mac."_s, false, true), ev(K::done)}, true},
        {"OpenCode down", {failed(u"OpenCode is not running."_s), ev(K::done)}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        links.on(u"watch"_s, c.answer);
        TurnController &t = make();
        const qsizetype before = sent(u"watch"_s).size();
        t.watch();
        settle();
        EXPECT_EQ(t.watching(), c.renewed);
        EXPECT_TRUE(t.error() == std::nullopt) << "the watch shows no error";
        if (c.renewed) {
            EXPECT_EQ(timers.pendingDelays(), (std::vector<std::chrono::milliseconds>{2000ms}));
            timers.advance(2000ms);
            settle();
            // The first subscription and one renewal. The renewal fails in the same way, so
            // another wait is running when the pane is released below.
            EXPECT_EQ(sent(u"watch"_s).size(), before + 2);
            turn.reset();
            timers.advance(2000ms);
            settle();
            EXPECT_EQ(sent(u"watch"_s).size(), before + 2) << "a released pane watches no more";
        } else {
            t.watch();
            settle();
            EXPECT_EQ(sent(u"watch"_s).size(), before + 2) << "a later watch subscribes again";
        }
    }
    EXPECT_EQ(timers.pendingCount(), 0);
}

TEST_F(TurnControllerTest, AnObservedTurnEndsWhenTheWatchLosesSightOfIt)
{
    links.on(u"watch"_s, ScriptedLinks::Script{{{partEvent(part(u"text"_s, u"a"_s))}}, true});
    TurnController &t = make();
    t.watch();
    settle();
    ASSERT_TRUE(t.running());
    EventStream *watch = links.openStreams(u"watch"_s).constFirst();
    // While the watch is away the pane cannot learn that the turn ended, so it stops showing it as
    // running instead of leaving it there for good.
    watch->push(Wire::Event(K::interrupted));
    watch->finish();
    settle();
    EXPECT_FALSE(t.running()) << "its idle may have passed while the watch was away";
    timers.advance(2000ms);
    settle();
    EXPECT_TRUE(t.running()) << "the renewed watch brought its part again";
}

TEST_F(TurnControllerTest, PermissionAnswersPassTheOwnerCheckAndGoOnlyForTheirRequest)
{
    const PermissionGrant grant{u"bash"_s, {u"git *"_s}, true};
    // The rows differ in how far an answer gets. A reject goes out without asking the owner. A
    // grant without a name is stopped before the owner is asked. An owner's no sends nothing and
    // leaves the card, and an answer the Mac fails or the link loses brings the card back.
    const struct {
        const char *name;
        PermissionAnswer answer;
        bool ownerAllows;
        QList<Wire::Event> macAnswer;
        std::optional<QString> refusal; // what the owner check says of its no
        bool asked;        // the owner check ran
        bool sentAnswer;
        bool stillPending; // the card is still there afterwards
        std::optional<QString> error;
    } cases[] = {
        {"reject with a message", {u"reject"_s, u"Use make"_s, {}}, false, {ev(K::done)}, {}, false, true, false, {}},
        {"once, owner says no", {u"once"_s, {}, {}}, false, {ev(K::done)}, {}, true, false, true, {}},
        {"once, the password failed every try", {u"once"_s, {}, {}}, false, {ev(K::done)}, u"Three wrong"_s, true,
         false, true, u"Three wrong"_s},
        {"once", {u"once"_s, {}, {}}, true, {ev(K::done)}, {}, true, true, false, {}},
        {"always with a remembered grant", {u"always"_s, {}, grant}, true, {ev(K::done)}, {}, true, true, false, {}},
        {"the Mac fails it", {u"once"_s, {}, {}}, true, {failed(u"Gone"_s), ev(K::done)}, {}, true, true, true, u"Gone"_s},
        {"the link drops", {u"once"_s, {}, {}}, true, {Wire::Event(K::interrupted)}, {}, true, true, true,
         TurnController::answerLostText},
        {"a grant without a name", {u"always"_s, {}, PermissionGrant{u""_s, {u"x"_s}, false}}, true, {ev(K::done)},
         {}, false, false, true, TurnController::nameless},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeOwnerCheck check;
        check.allow = c.ownerAllows;
        check.refused = c.refusal;
        links.on(u"permission"_s, c.macAnswer);
        PermissionRequest request = permissionRequest(u"perm1"_s);
        // The patterns are part of what the owner is shown: the permission's name and then one
        // pattern to a line, "bash", "git push", "git tag v1".
        request.patterns = QStringList{u"git push"_s, u"git tag v1"_s};
        // The card comes in over the watch, so no prompt is needed. The stream stays open, since
        // losing the watch could end the observed turn.
        links.on(u"watch"_s, ScriptedLinks::Script{{{permissionEvent(request)}}, true});
        TurnController &t = make(u"s1"_s, &check);
        t.watch();
        settle();
        const qsizetype before = sent(u"permission"_s).size();
        QCoro::waitFor(t.replyPermission(c.answer, u"perm1"_s));
        EXPECT_EQ(check.reasons, c.asked ? QStringList{u"Approve the agent's request"_s} : QStringList{});
        // The owner sees what they approve.
        EXPECT_EQ(check.requests, c.asked ? QStringList{u"bash\ngit push\ngit tag v1"_s} : QStringList{});
        EXPECT_EQ(sent(u"permission"_s).size(), before + (c.sentAnswer ? 1 : 0));
        if (c.sentAnswer) {
            const Wire::Request r = sent(u"permission"_s).constLast();
            EXPECT_EQ(r.permissionID, u"perm1"_s);
            EXPECT_EQ(r.project, u"p1"_s);
            // The request's id and the project are enough; the session is left out even though the
            // controller knows it.
            EXPECT_FALSE(r.session.has_value());
            EXPECT_EQ(r.reply, c.answer.reply);
            EXPECT_EQ(r.message, c.answer.message);
            EXPECT_EQ(r.grant, c.answer.grant);
        }
        EXPECT_EQ(t.permission().has_value(), c.stillPending);
        EXPECT_EQ(t.error(), c.error);
    }
}

// A refusal said under the card goes once the person approves after all (the check turned off,
// or the password typed right the next time): it no longer says what happened.
TEST_F(TurnControllerTest, AnApprovalAfterARefusalTakesTheRefusalAway)
{
    FakeOwnerCheck check;
    check.allow = false;
    check.refused = u"Three wrong"_s;
    links.on(u"permission"_s, QList<Wire::Event>{ev(K::done)});
    links.on(u"watch"_s, ScriptedLinks::Script{{{permissionEvent(permissionRequest(u"perm1"_s))}}, true});
    TurnController &t = make(u"s1"_s, &check);
    t.watch();
    settle();
    // Refused by the owner, so the card stays and the next call can answer the same request.
    QCoro::waitFor(t.replyPermission({u"once"_s, {}, {}}, u"perm1"_s));
    ASSERT_EQ(t.error(), u"Three wrong"_s);
    check.allow = true;
    check.refused.reset();
    QCoro::waitFor(t.replyPermission({u"once"_s, {}, {}}, u"perm1"_s));
    EXPECT_FALSE(t.error().has_value());
    EXPECT_FALSE(t.permission().has_value());
}

TEST_F(TurnControllerTest, ANewerRequestThatCameMeanwhileStaysOnScreen)
{
    FakeOwnerCheck check;
    links.on(u"watch"_s, ScriptedLinks::Script{{{permissionEvent(permissionRequest(u"old"_s))},
                                                {questionEvent(questionRequest(u"q-old"_s))}},
                                               true});
    // Both answers are held open, so newer requests can arrive while the older ones are still
    // undecided.
    links.on(u"permission"_s, ScriptedLinks::Script{{}, true});
    links.on(u"question"_s, ScriptedLinks::Script{{}, true});
    TurnController &t = make(u"s1"_s, &check);
    t.watch();
    settle();
    auto reply = t.replyPermission({u"once"_s, {}, {}}, u"old"_s);
    t.answerQuestion(u"q-old"_s, {{u"A"_s}});
    settle();
    // The cards go as soon as the answers are sent, not when the Mac confirms them. That is why a
    // failure has to be able to bring them back.
    EXPECT_FALSE(t.permission().has_value());
    EXPECT_FALSE(t.question().has_value());
    EXPECT_EQ(sent(u"question"_s).constLast().answers, (QList<QStringList>{{u"A"_s}}));
    EXPECT_EQ(sent(u"question"_s).constLast().questionID, u"q-old"_s);

    EventStream *watch = links.openStreams(u"watch"_s).constFirst();
    watch->push(permissionEvent(permissionRequest(u"new"_s)));
    watch->push(questionEvent(questionRequest(u"q-new"_s)));
    settle();
    // Both answers fail; the newer requests stay, and nothing old comes back over them.
    for (EventStream *answer : links.openStreams(u"permission"_s) + links.openStreams(u"question"_s)) {
        answer->push(failed(u"Nope"_s));
        answer->push(ev(K::done));
        answer->finish();
    }
    QCoro::waitFor(std::move(reply));
    settle();
    // A failed answer normally restores its request. Here the place is taken by a newer one, so
    // only the error is shown.
    EXPECT_EQ(t.permission()->id, u"new"_s);
    EXPECT_EQ(t.question()->id, u"q-new"_s);
    EXPECT_EQ(t.error(), u"Nope"_s);

    // An answer to the older request leaves the newer one where it is.
    links.on(u"permission"_s, QList<Wire::Event>{ev(K::done)});
    // The reply names a request that is no longer on the card, and its success must not clear the
    // one that is.
    QCoro::waitFor(t.replyPermission({u"reject"_s, {}, {}}, u"old"_s));
    EXPECT_EQ(t.permission()->id, u"new"_s);
}

// The cards' hosts hand over the id of the request the controller holds; clearing that request
// must not empty the id on its way out.
TEST_F(TurnControllerTest, AnAnswerGivenTheControllersOwnIdNamesTheRequest)
{
    links.on(u"watch"_s, ScriptedLinks::Script{{{permissionEvent(permissionRequest(u"per_1"_s))},
                                                {questionEvent(questionRequest(u"que_1"_s))}},
                                               true});
    links.on(u"permission"_s, QList<Wire::Event>{ev(K::done)});
    links.on(u"question"_s, QList<Wire::Event>{ev(K::done)});
    TurnController &t = make();
    t.watch();
    settle();
    ASSERT_TRUE(t.permission() && t.question());
    // The id passed in belongs to the very request that answerQuestion clears. If it were read
    // after the clearing, the sent questionID would be empty or gone.
    t.answerQuestion(t.question()->id, {{u"A"_s}});
    QCoro::waitFor(t.replyPermission({u"reject"_s, {}, {}}, t.permission()->id));
    settle();
    ASSERT_EQ(sent(u"question"_s).size(), 1);
    EXPECT_EQ(sent(u"question"_s).constLast().questionID, u"que_1"_s);
    ASSERT_EQ(sent(u"permission"_s).size(), 1);
    EXPECT_EQ(sent(u"permission"_s).constLast().permissionID, u"per_1"_s);
    EXPECT_FALSE(t.error().has_value());
}

// A pane shown again asks the Mac what still waits: this session's requests come back, another
// session's stay away, and what the watch brought meanwhile is not replaced.
TEST_F(TurnControllerTest, ALoadBringsBackWhatTheSessionStillWaitsFor)
{
    // Gives a request its session. The helpers above leave it empty, and the pending list is
    // sorted out by it.
    const auto of = [](auto request, const QString &session) {
        request.sessionID = session;
        return request;
    };
    Wire::Event pending(K::pending);
    pending.permissions = QList<PermissionRequest>{of(permissionRequest(u"other"_s), u"s2"_s),
                                                   of(permissionRequest(u"p-a"_s), u"s1"_s),
                                                   of(permissionRequest(u"p-b"_s), u"s1"_s)};
    pending.questions = QList<QuestionRequest>{of(questionRequest(u"q-other"_s), u"s2"_s),
                                               of(questionRequest(u"q-a"_s), u"s1"_s)};
    links.on(u"transcript"_s, QList<Wire::Event>{ev(K::done)});
    links.on(u"pending"_s, QList<Wire::Event>{pending, ev(K::done)});

    TurnController &t = make();
    QCoro::waitFor(t.load());
    ASSERT_EQ(sent(u"pending"_s).size(), 1);
    EXPECT_EQ(sent(u"pending"_s).constLast().project, u"p1"_s);
    ASSERT_TRUE(t.permission().has_value());
    EXPECT_EQ(t.permission()->id, u"p-a"_s);
    // Only p-b waits behind p-a. The request of s2 comes first in the list but is neither shown
    // nor counted.
    EXPECT_EQ(t.queuedPermissions(), 1);
    ASSERT_TRUE(t.question().has_value());
    EXPECT_EQ(t.question()->id, u"q-a"_s);
    // The agent waits inside its turn: the pane shows it running, and a prompt waits its turn.
    EXPECT_TRUE(t.running());
    // The prompt is dropped because the waiting request counts as a running turn.
    t.send(u"hello"_s);
    EXPECT_TRUE(sent(u"prompt"_s).isEmpty());

    // A question the watch brought stays; a Mac that cannot list its requests shows no error.
    links.on(u"watch"_s, ScriptedLinks::Script{{{questionEvent(questionRequest(u"q-live"_s))}}, true});
    TurnController &u = make();
    u.watch();
    settle();
    // The pending answer still holds q-a for this session, so the load does have a question to
    // offer. The one already on screen wins.
    QCoro::waitFor(u.load());
    EXPECT_EQ(u.question()->id, u"q-live"_s);
    links.on(u"pending"_s, QList<Wire::Event>{failed(u"OpenCode is starting"_s, true), ev(K::done)});
    TurnController &v = make();
    QCoro::waitFor(v.load());
    EXPECT_FALSE(v.error().has_value());
    EXPECT_FALSE(v.question().has_value());
    EXPECT_FALSE(v.running()) << "nothing waits: the conversation is idle";
}

// While a load is under way the session may be waiting on an answer the pending list has not
// brought yet: nothing is sent until both answers are in, whatever they say.
TEST_F(TurnControllerTest, NothingIsSentUntilALoadEnds)
{
    links.on(u"prompt"_s, ScriptedLinks::Script{{}, true});
    for (const bool pendingFails : {false, true}) {
        SCOPED_TRACE(pendingFails ? "the pending list failed" : "nothing pending");
        // The transcript takes 600ms and the pending list another 300ms, because it is asked for
        // only after the transcript has ended. That leaves a time with one answer in and the other
        // missing.
        links.on(u"transcript"_s, ScriptedLinks::Script{{{ev(K::done), 600ms}}});
        links.on(u"pending"_s, ScriptedLinks::Script{{{pendingFails ? failed(u"OpenCode is starting"_s, true) : ev(K::pending), 300ms},
                                                      {ev(K::done), 0ms}}});
        const qsizetype before = sent(u"prompt"_s).size();
        TurnController &t = make();
        EXPECT_TRUE(t.known()) << "nothing asked yet";
        auto loading = t.load();
        EXPECT_FALSE(t.known());
        EXPECT_FALSE(t.takesPrompt());
        t.send(u"too soon"_s);
        timers.advanceSettling(600ms, 100ms);
        EXPECT_FALSE(t.known()) << "the transcript is in, the pending list is not";
        t.send(u"still too soon"_s);
        // Prompts sent too early leave no row behind. They are not kept for later either: once the
        // load ends, just "now" goes out.
        EXPECT_TRUE(t.rows().isEmpty());
        EXPECT_EQ(sent(u"prompt"_s).size(), before);
        timers.advanceSettling(300ms, 100ms);
        QCoro::waitFor(std::move(loading));
        ASSERT_TRUE(t.known());
        EXPECT_FALSE(t.error().has_value());
        // Goes through in both passes. A pending list that failed ends the load as well, or a Mac
        // that cannot give one would block the pane.
        t.send(u"now"_s);
        ASSERT_EQ(sent(u"prompt"_s).size(), before + 1);
        EXPECT_EQ(sent(u"prompt"_s).constLast().text, u"now"_s);
    }
}

TEST_F(TurnControllerTest, AFailedQuestionAnswerComesBack)
{
    links.on(u"watch"_s, ScriptedLinks::Script{{{questionEvent(questionRequest(u"q"_s))}}, true});
    links.on(u"question"_s, ScriptedLinks::Script{{}, true});
    TurnController &t = make();
    t.watch();
    settle();
    t.answerQuestion(u"q"_s, {{u"A"_s}});
    EXPECT_FALSE(t.question().has_value()) << "cleared before anything is sent";
    EventStream *answer = links.openStreams(u"question"_s).constFirst();
    answer->push(failed(u"Mac said no"_s));
    answer->push(ev(K::done));
    answer->finish();
    // The question returns only once the failure has been taken in. No newer one has come
    // meanwhile, so its place is free.
    settle();
    EXPECT_EQ(t.question()->id, u"q"_s);
    EXPECT_EQ(t.error(), u"Mac said no"_s);
}

TEST_F(TurnControllerTest, ActivityNamesTheNewestLabelledPart)
{
    const struct {
        const char *name;
        // The activity comes from the newest row that has a label, and prompts have none. With a
        // text part followed by a prompt the search goes back past the prompt and finds "Writing".
        QList<TurnPart> rows;
        QString activity;
    } cases[] = {
        {"nothing", {}, u"Working"_s},
        {"only prompts", {part(u"user"_s, {}, u"hi"_s)}, u"Working"_s},
        {"thinking after the prompt", {part(u"user"_s, {}), part(u"reasoning"_s, u"r"_s)}, u"Thinking"_s},
        {"a prompt after a part", {part(u"text"_s, u"t"_s), part(u"user"_s, {})}, u"Writing"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QList<Wire::Event> answer;
        for (const TurnPart &p : c.rows)
            answer.append(partEvent(p));
        // The rows come from a transcript and no turn is started, so the activity has to follow
        // from the rows alone.
        links.on(u"transcript"_s, answer);
        TurnController &t = make();
        QCoro::waitFor(t.load());
        EXPECT_EQ(t.activity(), c.activity);
    }
}

} // namespace
} // namespace kestrel::test

namespace kestrel::test {
namespace {

// With no stored setting the check is on, so only an explicit false lets a request pass. The owner
// is then not asked at all: the last case is approved although this owner would say no.
TEST(SettingOwnerCheckTest, AsksTheOwnerUnlessTheSettingTurnedTheCheckOff)
{
    const struct {
        const char *name;
        std::optional<bool> setting;
        bool ownerAllows;
        bool asked;
        bool approved;
    } cases[] = {
        {"unset: on", {}, true, true, true},
        {"unset, owner says no", {}, false, true, false},
        {"on, owner says no", true, false, true, false},
        {"off: passes unasked", false, false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so a setting written in one cannot be read in the next.
        QTemporaryDir dir;
        Settings settings(dir.filePath(u"settings.ini"_s));
        if (c.setting)
            settings.setBoolean(SettingOwnerCheck::key, *c.setting);
        auto owner = std::make_unique<FakeOwnerCheck>();
        owner->allow = c.ownerAllows;
        // Taken before the pointer is moved into check. The object itself stays where it is, so
        // what it recorded can still be read through this reference.
        FakeOwnerCheck &asked = *owner;
        SettingOwnerCheck check(settings, std::move(owner));
        EXPECT_EQ(QCoro::waitFor(check.confirm(TurnController::ownerReason, u"bash"_s)), c.approved);
        EXPECT_EQ(asked.reasons.size(), c.asked ? 1 : 0);
    }
    // Nobody to ask while the check is on: nothing passes.
    QTemporaryDir dir;
    Settings settings(dir.filePath(u"settings.ini"_s));
    // Nothing was stored here, so the check is on, and having no owner counts as a no, not as a
    // pass.
    SettingOwnerCheck lone(settings, nullptr);
    EXPECT_FALSE(QCoro::waitFor(lone.confirm(TurnController::ownerReason, u"bash"_s)));
}

} // namespace
} // namespace kestrel::test
