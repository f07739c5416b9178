/*
 * Drives a WorkspaceState through scripted links and hand-moved timers, checking the requests it
 * sends, the state it then shows and the signals it emits. A test scripts the answers by request
 * kind, calls the state, and uses settle() and timers.advance() to let answers arrive in a chosen
 * order. This exposes the moments between a local change and its answer: searches still waiting,
 * deletes that fail late, lists overtaken by a rename or by a switch to another Mac. The links,
 * timers and peer store belong to the fixture and outlast each state that make() builds, so the
 * record of sent requests grows over a whole test.
 */
#include "desktop/state/filebrowser.h"
#include "desktop/state/workspacestate.h"
#include "support/shellfixture.h"

#include "support/await.h"
#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

#include <QCoreApplication>
#include <QTextDocument>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Kind = WorkspaceSelection::Kind;

// An empty title becomes no title at all, not an empty one. The folder is derived from the id, so
// talk("a") lies in "/w/a", the same path project("a") has.
Session talk(const QString &id, const QString &title = {})
{
    return Session{id, title.isEmpty() ? std::nullopt : std::optional(title), u"/w/"_s + id, Date{1000.0}};
}

// The scratch flag is assigned only when asked for, so an ordinary project keeps the type's
// default and compares equal to others built the same way.
Project project(const QString &id, bool scratch = false)
{
    Project p{id, u"/w/"_s + id};
    if (scratch)
        p.scratch = true;
    return p;
}

Wire::Event sessionsEvent(QList<Session> sessions)
{
    Wire::Event event(Wire::EventKind::sessions);
    event.sessions = std::move(sessions);
    return event;
}

Wire::Event projectsEvent(QList<Project> projects)
{
    Wire::Event event(Wire::EventKind::projects);
    event.projects = std::move(projects);
    return event;
}

QStringList ids(const QList<Session> &sessions)
{
    QStringList out;
    for (const Session &s : sessions)
        out.append(s.id);
    return out;
}

// Holds the state under test together with the fakes it is given by pointer. Tests that loop over
// cases call make() once per case to get a fresh state on the same fakes.
class WorkspaceStateTest : public ShellFixture {
protected:
    // Replaces any earlier state, so references from a previous call dangle afterwards. The 32
    // bytes of 'k' come back in the LinkTarget::local checks, and the fixed clock supplies the
    // date 5000 that an adopted session gets.
    WorkspaceState &make()
    {
        state = std::make_unique<WorkspaceState>(WorkspaceState::Options{
            &links, QByteArray(32, 'k'), &timers, &store, [] { return Date{5000.0}; }});
        return *state;
    }
    // Lets every answer that is already in reach its reader.
    static void settle()
    {
        // One pass may not be enough, since handling an event can post further ones; twenty passes
        // let such chains run out. The manual timers do not move here, so a delayed answer stays
        // out until a test advances them.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    }
    // Kinds in sending order, over everything sent since the fixture was built.
    QStringList kinds() const
    {
        QStringList out;
        for (const auto &sent : links.sent())
            out.append(sent.request.kind);
        return out;
    }
    // Scripts a failure the way a finished request reports it: the failed event with its text,
    // then done. There is no delay, so settle() is enough to deliver it.
    void answerFailed(const QString &kind, const QString &text)
    {
        links.on(kind, QList<Wire::Event>{ScriptedLinks::event(u"failed"_s, text), Wire::Event(Wire::EventKind::done)});
    }

    ManualTimers timers;
    ScriptedLinks links{timers};
    // Declared last so that it is destroyed first: the state holds pointers to the timers and
    // links above.
    std::unique_ptr<WorkspaceState> state;
};

TEST_F(WorkspaceStateTest, RefreshAsksForSessionsThenProjectsAndLoadsWhileTheProjectsAreOut)
{
    WorkspaceState &s = make();
    EXPECT_TRUE(links.sent().empty()) << "creating the state sends nothing";
    answerFailed(u"sessions"_s, u"Mac is asleep"_s);
    // Only the projects answer is held back, by 100 ms. The sessions half has already failed by
    // then, which gives the test a moment with one half finished and the other still out.
    links.on(u"projects"_s, ScriptedLinks::Script{{{projectsEvent({project(u"chats"_s, true)}), 100ms},
                                                   {Wire::Event(Wire::EventKind::done)}}});
    QList<bool> loading;
    // Records the value at each signal. Exactly {true, false} at the end means loading spans both
    // halves without dropping in between.
    QObject::connect(&s, &WorkspaceState::loadingChanged, [&] { loading.append(s.loading()); });

    auto task = s.refresh();
    settle();
    EXPECT_EQ(kinds(), (QStringList{u"sessions"_s, u"projects"_s}));
    EXPECT_TRUE(s.loading()) << "the projects half has not answered yet";
    timers.advance(100ms);
    settle();
    EXPECT_FALSE(s.loading());
    EXPECT_EQ(loading, (QList<bool>{true, false}));
    EXPECT_EQ(s.projects().size(), 1);
    EXPECT_EQ(s.scratchProject()->id, u"chats"_s);
    EXPECT_EQ(s.error(), u"Mac is asleep"_s) << "the sessions half's failure stays after the projects succeed";
    // With no search text the request leaves the field unset rather than sending an empty string.
    EXPECT_FALSE(links.requests(u"sessions"_s)[0].search.has_value());
}

TEST_F(WorkspaceStateTest, SearchSendsOneRequestAfterTheTextRestsAndKeepsItsSpaces)
{
    WorkspaceState &s = make();
    links.on(u"sessions"_s, QList<Wire::Event>{sessionsEvent({talk(u"a"_s)}), Wire::Event(Wire::EventKind::done)});
    // Each change comes 100 ms after the one before and starts the wait again. When the loop ends,
    // 300 ms have passed since the first text but only 100 ms since the last, so nothing may have
    // been sent.
    for (const QString &text : {u" f"_s, u" fo"_s, u" foo "_s}) {
        s.setSearch(text);
        s.searchChanged();
        timers.advance(100ms);
        settle();
    }
    EXPECT_TRUE(links.sent().empty());
    // 100 + 199 = 299 ms after the last change, still one short; the next millisecond completes
    // the 300 ms rest and sends the request.
    timers.advance(199ms);
    settle();
    EXPECT_TRUE(links.sent().empty());
    timers.advance(1ms);
    settle();
    ASSERT_EQ(links.requests(u"sessions"_s).size(), 1);
    EXPECT_EQ(links.requests(u"sessions"_s)[0].search, u" foo "_s);
    EXPECT_EQ(ids(s.sessions()), QStringList{u"a"_s});
    // Another second brings no second request: the delay fires once per rest, and the two earlier
    // texts left nothing waiting.
    timers.advance(1s);
    settle();
    EXPECT_EQ(links.sent().size(), 1u);
}

// Sessions made elsewhere (a scheduled run, another device) appear while the window shows:
// the list is asked again now and then, and a quiet list that a change overtook, or one that
// failed, changes nothing.
TEST_F(WorkspaceStateTest, FollowedSessionsAppearWithinTwoSecondsAndQuietListsGiveWay)
{
    WorkspaceState &s = make();
    QList<Session> onMac{talk(u"a"_s)};
    bool failing = false;
    constexpr auto answerTime = 200ms;
    // The list is copied into the script when the handler runs, so an answer carries what onMac
    // held at the asking, even if the test changes it during the 200 ms before delivery. A failure
    // is scripted without delay.
    links.on(u"sessions"_s, [&](const Wire::Request &) {
        if (failing)
            return ScriptedLinks::Script{{{ScriptedLinks::event(u"failed"_s, u"Mac is asleep"_s)}, {Wire::Event(Wire::EventKind::done)}}};
        return ScriptedLinks::Script{{{sessionsEvent(onMac), answerTime}, {Wire::Event(Wire::EventKind::done)}}};
    });
    links.on(u"projects"_s, QList<Wire::Event>{projectsEvent({project(u"a"_s)}), Wire::Event(Wire::EventKind::done)});
    links.on(u"session.rename"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
    const auto asked = [&] { return links.requests(u"sessions"_s).size(); };
    // Moves the clock on until another list is asked for; how long that took, or none.
    const auto untilAsked = [&](std::chrono::milliseconds longest) -> std::optional<std::chrono::milliseconds> {
        // Checks before each 10 ms step, so the result is the time actually waited, accurate to
        // one step. With a limit of 2 s the last check is made at exactly 2000 ms.
        const qsizetype before = asked();
        for (auto waited = 0ms; waited <= longest; waited += 10ms) {
            if (asked() > before)
                return waited;
            timers.advance(10ms);
            settle();
        }
        return std::nullopt;
    };
    // Moves on by exactly the scripted delay, which brings in the list that is now on its way.
    const auto answered = [&] {
        timers.advance(answerTime);
        settle();
    };

    s.followSessions(true);
    EXPECT_FALSE(untilAsked(3 * WorkspaceState::sessionsFollowInterval)) << "nothing is asked before the Mac listed anything";
    auto refresh = s.refresh();
    // The first list has to arrive before following can begin, as the check above shows; without
    // this the waits below would find no request.
    answered();
    ASSERT_EQ(ids(s.sessions()), QStringList{u"a"_s});
    int changes = 0;
    QObject::connect(&s, &WorkspaceState::sessionsChanged, [&] { ++changes; });

    // A scheduled run made "b": listed within 2 s of its making.
    onMac.prepend(talk(u"b"_s, u"Stub title"_s));
    const std::optional<std::chrono::milliseconds> wait = untilAsked(2s);
    ASSERT_TRUE(wait);
    answered();
    EXPECT_EQ(ids(s.sessions()), (QStringList{u"b"_s, u"a"_s}));
    // The limit covers both the wait for the next request and its answer: with 200 ms for the
    // answer, the request must go out within 1800 ms of the session's making.
    EXPECT_LE(*wait + answerTime, 2000ms);
    EXPECT_EQ(changes, 1);
    // The same list again redraws nothing.
    ASSERT_TRUE(untilAsked(2s));
    answered();
    EXPECT_EQ(changes, 1);

    // A rename made while a quiet list is on its way is not undone by its older answer.
    ASSERT_TRUE(untilAsked(2s));
    // The request already out was answered from onMac, which still says "Stub title". Its answer
    // arrives after the rename, so taking it would bring the old title back.
    s.rename(s.sessions()[0], u"Mine"_s);
    answered();
    EXPECT_EQ(s.sessions()[0].title, u"Mine"_s);

    // The quiet lists keep the search.
    s.setSearch(u"b"_s);
    // The typed search sends a request of its own once its delay has passed. That one is answered
    // first, so that the next request found is a quiet one.
    s.searchChanged();
    timers.advance(WorkspaceState::searchDelay);
    settle();
    answered();
    ASSERT_TRUE(untilAsked(2s));
    EXPECT_EQ(links.requests(u"sessions"_s).last().search, u"b"_s);
    answered();

    // A quiet list that fails shows nothing; off, nothing more is asked.
    failing = true;
    // The failure applies from the next request on. Unlike a failed refresh(), which sets error(),
    // this one must leave both the error and the list as they were.
    ASSERT_TRUE(untilAsked(2s));
    answered();
    EXPECT_FALSE(s.error().has_value());
    EXPECT_EQ(ids(s.sessions()), (QStringList{u"b"_s, u"a"_s}));
    s.followSessions(false);
    EXPECT_FALSE(untilAsked(4 * WorkspaceState::sessionsFollowInterval));
}

// A session selected under another name (a scheduled run's latest session carries its task's
// name) shows as the Mac lists it, then and whenever the list brings another title.
TEST_F(WorkspaceStateTest, ASelectedSessionTakesTheTitleTheMacLists)
{
    WorkspaceState &s = make();
    s.setSessions({talk(u"run"_s, u"Stub title"_s)});
    // The selection is made from a copy with a different title; the listed session with the same
    // id supplies the one that shows.
    s.setSelection(WorkspaceSelection::of(talk(u"run"_s, u"Morning triage"_s)));
    ASSERT_TRUE(s.selection() && s.selection()->session);
    EXPECT_EQ(s.selection()->session->title, u"Stub title"_s);
    // Not yet listed, it keeps its name until the list has it.
    s.setSelection(WorkspaceSelection::of(talk(u"new"_s, u"Morning triage"_s)));
    EXPECT_EQ(s.selection()->session->title, u"Morning triage"_s);
    // The id is listed for the first time here, so a changed list must also update the selection,
    // not just the rows.
    s.setSessions({talk(u"new"_s, u"Fixing the tests"_s), talk(u"run"_s, u"Stub title"_s)});
    EXPECT_EQ(s.selection()->session->title, u"Fixing the tests"_s);
}

TEST_F(WorkspaceStateTest, RenameTrimsAndRefusesAnEmptyTitle)
{
    WorkspaceState &s = make();
    s.setSessions({talk(u"a"_s, u"Old"_s)});
    s.setSelection(WorkspaceSelection::of(s.sessions()[0]));
    answerFailed(u"session.rename"_s, u"Not allowed"_s);

    // Only whitespace, so nothing is left after trimming and the rename ends before any request.
    s.rename(s.sessions()[0], u" \n\t "_s);
    settle();
    EXPECT_TRUE(links.sent().empty());

    s.rename(s.sessions()[0], u"  New title\n"_s);
    // Checked before settle(): the new title shows at once, without waiting for the answer.
    EXPECT_EQ(s.sessions()[0].title, u"New title"_s);
    EXPECT_EQ(s.selection()->session->title, u"New title"_s) << "the selected copy follows the list";
    settle();
    ASSERT_EQ(links.requests(u"session.rename"_s).size(), 1);
    const Wire::Request sent = links.requests(u"session.rename"_s)[0];
    EXPECT_EQ(sent.title, u"New title"_s);
    EXPECT_EQ(sent.session, u"a"_s);
    // The request names the session's folder as its project, here the "/w/a" that talk() derives
    // from the id.
    EXPECT_EQ(sent.project, u"/w/a"_s);
    EXPECT_EQ(s.error(), u"Not allowed"_s);
    EXPECT_EQ(s.sessions()[0].title, u"New title"_s) << "a failure keeps the local title";
}

// A delete takes the row away at once and must undo that if the answer is a failure. Each case
// lets the failure arrive 50 ms later, so the list can change in between.
TEST_F(WorkspaceStateTest, AFailedDeletePutsTheListedSessionBackByIdUnselected)
{
    struct Case {
        const char *name;
        QString deleted;
        // The caller passes a session whose title differs from the listed one; the restored row
        // must have the listed title.
        bool staleCopy;
        // The list is emptied while the delete is out, so the old position no longer exists.
        bool shrink;
        QStringList after;
    };
    const QList<Case> cases = {
        {"in place", u"b"_s, false, false, {u"a"_s, u"b"_s, u"c"_s}},
        {"caller holds an older copy", u"b"_s, true, false, {u"a"_s, u"b"_s, u"c"_s}},
        {"list became shorter", u"c"_s, false, true, {u"c"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceState &s = make();
        s.setSessions({talk(u"a"_s, u"A"_s), talk(u"b"_s, u"B"_s), talk(u"c"_s, u"C"_s)});
        // For "c" this is 2. In the shortened case the list is empty when the failure arrives, so
        // the session cannot go back to index 2 and ends up alone at 0.
        const int index = int(ids(s.sessions()).indexOf(c.deleted));
        s.setSelection(WorkspaceSelection::of(s.sessions()[index]));
        links.on(u"session.delete"_s, ScriptedLinks::Script{{{ScriptedLinks::event(u"failed"_s, u"Busy"_s), 50ms},
                                                             {Wire::Event(Wire::EventKind::done)}}});
        // A copy, because remove() takes the listed entry out of the list.
        Session given = s.sessions()[index];
        if (c.staleCopy)
            given.title = u"What the caller saw long ago"_s;

        s.remove(given);
        EXPECT_FALSE(ids(s.sessions()).contains(c.deleted));
        EXPECT_FALSE(s.selection().has_value());
        if (c.shrink)
            s.setSessions({});
        settle();
        timers.advance(50ms);
        settle();
        EXPECT_EQ(ids(s.sessions()), c.after);
        // The setup titles each session with its id in capitals, so "b" must come back as "B" and
        // not with the stale title.
        EXPECT_EQ(s.sessions()[ids(s.sessions()).indexOf(c.deleted)].title, c.deleted.toUpper())
            << "the listed copy goes back, not the caller's";
        EXPECT_EQ(s.error(), u"Busy"_s);
        // The session was selected before the delete, but putting it back does not select it
        // again.
        EXPECT_FALSE(s.selection().has_value());
    }
}

TEST_F(WorkspaceStateTest, AFailedDeleteDoesNotDuplicateASessionAReloadListedAgain)
{
    WorkspaceState &s = make();
    s.setSessions({talk(u"a"_s), talk(u"b"_s)});
    links.on(u"session.delete"_s, ScriptedLinks::Script{{{ScriptedLinks::event(u"failed"_s, u"Busy"_s), 50ms}}});
    s.remove(s.sessions()[1]);
    // The reload lists "b" again before the failure arrives. Putting it back without looking for
    // its id would give a, b, b.
    s.setSessions({talk(u"a"_s), talk(u"b"_s)});
    timers.advance(50ms);
    settle();
    EXPECT_EQ(ids(s.sessions()), (QStringList{u"a"_s, u"b"_s}));
}

// The pane key tells whether a view may be kept: an unchanged key means the same conversation, a
// new key means starting afresh.
TEST_F(WorkspaceStateTest, PaneKeyIsKeptOnlyWithinOneSessionAndForAnAdoptedOne)
{
    WorkspaceState &s = make();
    s.setSessions({talk(u"a"_s, u"A"_s), talk(u"b"_s, u"B"_s)});
    s.setSelection(WorkspaceSelection::of(s.sessions()[0]));
    QUuid key = s.paneKey();

    s.setSessions({talk(u"a"_s, u"A renamed"_s), talk(u"b"_s, u"B"_s)});
    EXPECT_EQ(s.selection()->session->title, u"A renamed"_s);
    EXPECT_EQ(s.paneKey(), key) << "a fresh copy of the same session";

    // The order matters: the second project entry is selected right after an equal one, which
    // shows that choosing a project again still renews the key, unlike a fresh copy of the same
    // session.
    const QList<std::pair<const char *, std::optional<WorkspaceSelection>>> renewing = {
        {"another session", WorkspaceSelection::of(s.sessions()[1])},
        {"a project", WorkspaceSelection::of(project(u"p"_s))},
        {"the same project again", WorkspaceSelection::of(project(u"p"_s))},
        {"a page", WorkspaceSelection::page(Kind::schedules)},
        {"nothing", std::nullopt},
    };
    for (const auto &[name, selection] : renewing) {
        SCOPED_TRACE(name);
        // Read again each round, so every selection is compared with the one just before it.
        key = s.paneKey();
        s.setSelection(selection);
        EXPECT_NE(s.paneKey(), key);
    }

    // A new conversation under a selected project becomes its session without a new pane.
    s.setSelection(WorkspaceSelection::of(project(u"p"_s)));
    key = s.paneKey();
    s.adopt(u"new"_s, project(u"p"_s));
    EXPECT_EQ(s.paneKey(), key);
    EXPECT_EQ(ids(s.sessions()), (QStringList{u"new"_s, u"a"_s, u"b"_s}));
    // The placeholder goes to the front with no title, the project's folder and the time from the
    // clock given to make().
    EXPECT_EQ(s.sessions()[0], (Session{u"new"_s, std::nullopt, u"/w/p"_s, Date{5000.0}}));
    EXPECT_EQ(s.selection()->session->id, u"new"_s);

    s.setSelection(WorkspaceSelection::of(project(u"p"_s)));
    key = s.paneKey();
    // "b" is already listed under its own folder, so adopting it only moves the selection and the
    // count stays at 3.
    s.adopt(u"b"_s, project(u"p"_s));
    EXPECT_EQ(s.paneKey(), key);
    EXPECT_EQ(s.sessions().size(), 3) << "a listed id gets no placeholder";
}

TEST_F(WorkspaceStateTest, UpdateTitleChangesOnlyWhatDiffers)
{
    WorkspaceState &s = make();
    s.setSessions({talk(u"a"_s, u"A"_s)});
    int assigned = 0;
    QObject::connect(&s, &WorkspaceState::sessionsChanged, [&] { ++assigned; });
    // Neither the title "b" already has elsewhere nor an unknown id counts as a change: the same
    // title for "a" and the missing "zz" both leave sessionsChanged silent.
    s.updateTitle(u"a"_s, u"A"_s);
    s.updateTitle(u"zz"_s, u"Z"_s);
    EXPECT_EQ(assigned, 0);
    s.updateTitle(u"a"_s, u"Better"_s);
    EXPECT_EQ(assigned, 1);
    EXPECT_EQ(s.sessions()[0].title, u"Better"_s);
}

TEST_F(WorkspaceStateTest, StepMovesThroughTheListAndStopsAtItsEnds)
{
    WorkspaceState &s = make();
    // With an empty list there is nothing to step to, so the selection stays empty.
    s.step(1);
    EXPECT_FALSE(s.selection().has_value());
    s.setSessions({talk(u"a"_s), talk(u"b"_s), talk(u"c"_s)});
    // Starting with nothing selected, a step back lands on the first session. Then: back stays on
    // a, forward gives b, c and c again at the end, and back gives b.
    const struct {
        int offset;
        QString expected;
    } steps[] = {{-1, u"a"_s}, {-1, u"a"_s}, {1, u"b"_s}, {1, u"c"_s}, {1, u"c"_s}, {-1, u"b"_s}};
    s.setSelection(std::nullopt);
    for (const auto &step : steps) {
        s.step(step.offset);
        EXPECT_EQ(s.selection()->session->id, step.expected);
    }
    s.setSelection(std::nullopt);
    // With nothing selected, a step forward lands on the first session too, not on the second.
    s.step(1);
    EXPECT_EQ(s.selection()->session->id, u"a"_s);
}

// The sidebar shows sessions under their projects, the newest group first: the previous and
// next session follow that order, not the order the Mac listed them in.
TEST_F(WorkspaceStateTest, StepFollowsTheSidebarsGroupedOrder)
{
    WorkspaceState &s = make();
    const auto in = [](const QString &id, const QString &folder, double updated) {
        return Session{id, id, folder, Date{updated}};
    };
    // "old" is given first on purpose. The group "new" still leads because its newest session, at
    // 50, is later than the 40 of "old".
    s.setProjects({Project{u"old"_s, u"/w/old"_s}, Project{u"new"_s, u"/w/new"_s}});
    // Listed newest first across folders; grouped: new (n1, n2), then old (o1, o2).
    s.setSessions({in(u"n1"_s, u"/w/new"_s, 50), in(u"o1"_s, u"/w/old"_s, 40), in(u"n2"_s, u"/w/new"_s, 30),
                   in(u"o2"_s, u"/w/old"_s, 20)});
    s.setSelection(std::nullopt);
    QStringList walked;
    for (int i = 0; i < 4; ++i) {
        s.step(1);
        walked.append(s.selection()->session->id);
    }
    EXPECT_EQ(walked, (QStringList{u"n1"_s, u"n2"_s, u"o1"_s, u"o2"_s}));
    walked.clear();
    for (int i = 0; i < 4; ++i) {
        s.step(-1);
        walked.append(s.selection()->session->id);
    }
    // Starting from o2, where the walk down ended: back to o1, across the group border to n2, then
    // n1, where the last step stays.
    EXPECT_EQ(walked, (QStringList{u"o1"_s, u"n2"_s, u"n1"_s, u"n1"_s}));
}

// Puts slow answers of this Mac in flight, switches to a paired Mac that answers at once, and then
// lets the slow ones fall due. None of them may reach the new Mac's state.
TEST_F(WorkspaceStateTest, SwitchingMacsReplacesTheTargetAndDropsLateAnswersOfTheOldOne)
{
    store.add(peer(u"m1"_s, u"Studio"_s, DeviceRole::mac, 'c'));
    store.add(peer(u"p1"_s, u"Phone"_s, DeviceRole::phone, 'd'));
    WorkspaceState &s = make();
    ASSERT_EQ(s.pairedMacs().size(), 1);
    EXPECT_EQ(s.pairedMacs()[0].id, u"m1"_s);

    // This Mac's answers are slow; the paired Mac's come at once.
    links.on(u"sessions"_s, ScriptedLinks::Answer([](const Wire::Request &) {
                 return ScriptedLinks::Script{{{sessionsEvent({talk(u"local"_s)}), 500ms}}};
             }));
    links.on(u"projects"_s, QList<Wire::Event>{projectsEvent({project(u"p"_s)})});
    // Answers with a project list of its own, so a late project change could overwrite the new
    // Mac's projects just as a late refresh could.
    links.on(u"project.add"_s, ScriptedLinks::Script{{{projectsEvent({project(u"local"_s)}), 500ms}}});
    auto first = s.refresh();
    s.changeProject(Wire::RequestKind::projectAdd, u"/w/local"_s);
    // The search, the list and the selection are filled in so that the checks after the switch
    // have something to see cleared or replaced.
    s.setSearch(u"x"_s);
    s.setSessions({talk(u"old"_s)});
    s.setSelection(WorkspaceSelection::of(s.sessions()[0]));
    settle();

    // Requests already sent keep the slow script; those sent after the switch get "remote" without
    // delay.
    links.on(u"sessions"_s, QList<Wire::Event>{sessionsEvent({talk(u"remote"_s)})});
    // The addresses are only compared after the switch, never followed, since the stores they
    // belong to are replaced by it.
    const ModelStore *models = &s.models();
    const CommandStore *commands = &s.commands();
    // A slow MCP list of this Mac must not land in the paired Mac's store.
    links.on(u"mcp.list"_s, ScriptedLinks::Script{{{Wire::Event(Wire::EventKind::mcp), 500ms}}});
    auto oldList = s.mcpServers().load();
    const McpRegistryStore *mcp = &s.mcpServers();
    s.switchMac(s.pairedMacs()[0]);
    EXPECT_EQ(s.activePeer()->id, u"m1"_s);
    EXPECT_NE(&s.models(), models);
    EXPECT_NE(&s.commands(), commands);
    EXPECT_NE(&s.mcpServers(), mcp);
    EXPECT_FALSE(s.selection().has_value());
    EXPECT_TRUE(s.search().isEmpty());
    // All the 500 ms answers fall due here, after the new Mac's lists have been asked for.
    timers.advance(500ms);
    settle();
    EXPECT_EQ(ids(s.sessions()), QStringList{u"remote"_s}) << "the old Mac's late answer is dropped";
    EXPECT_EQ(s.projects(), QList<Project>{project(u"p"_s)});
    EXPECT_FALSE(s.loading());
    EXPECT_FALSE(s.mcpServers().loaded());

    const auto &sent = links.sent();
    EXPECT_EQ(sent.back().target, LinkTarget::peer(s.pairedMacs()[0]));
    EXPECT_EQ(sent.back().request.kind, u"commands"_s) << "the new Mac's stores load after the lists";
    EXPECT_EQ(sent.front().target, LinkTarget::local(QByteArray(32, 'k')));

    // The same Mac again (even with other fields) changes nothing and sends nothing.
    const size_t before = links.sent().size();
    // Only the name differs while the id is the same, so the switch must not reload anything.
    PairedPeer renamed = s.pairedMacs()[0];
    renamed.name = u"Renamed"_s;
    s.switchMac(renamed);
    settle();
    EXPECT_EQ(links.sent().size(), before);
    EXPECT_EQ(ids(s.sessions()), QStringList{u"remote"_s});

    // No peer stands for this Mac, so this is a real switch back and sends requests; the second
    // call below finds nothing to change.
    s.switchMac(std::nullopt);
    settle();
    timers.advance(500ms);
    settle();
    EXPECT_FALSE(s.activePeer().has_value());
    EXPECT_EQ(links.sent().back().target, LinkTarget::local(QByteArray(32, 'k')));
    const size_t back = links.sent().size();
    s.switchMac(std::nullopt);
    settle();
    EXPECT_EQ(links.sent().size(), back);
}

// Revoking the Mac the workspace works on ends the work with it: the workspace goes back to this
// Mac rather than go on sending that Mac prompts with the key of a pairing that is gone.
TEST_F(WorkspaceStateTest, RevokingTheMacWorkedOnTurnsTheWorkspaceBackToThisMac)
{
    store.add(peer(u"m1"_s, u"Studio"_s, DeviceRole::mac, 'c'));
    store.add(peer(u"m2"_s, u"Attic"_s, DeviceRole::mac, 'd'));
    store.add(peer(u"p1"_s, u"Phone"_s, DeviceRole::phone, 'e'));
    WorkspaceState &s = make();
    s.switchMac(s.pairedMacs()[0]);
    settle();
    ASSERT_EQ(s.activePeer()->id, u"m1"_s);

    // Another device revoked: the workspace stays where it is.
    for (const QString &other : {u"m2"_s, u"p1"_s}) {
        SCOPED_TRACE(qPrintable(other));
        const size_t before = links.sent().size();
        store.remove(other);
        settle();
        ASSERT_TRUE(s.activePeer().has_value());
        EXPECT_EQ(s.activePeer()->id, u"m1"_s);
        EXPECT_EQ(links.sent().size(), before);
    }

    store.remove(u"m1"_s);
    settle();
    EXPECT_FALSE(s.activePeer().has_value());
    // Runs a whole refresh, so that the last request recorded was sent after the revocation and
    // shows where work now goes.
    QCoro::waitFor(s.refresh());
    EXPECT_EQ(links.sent().back().target, LinkTarget::local(QByteArray(32, 'k')));
}

// Paired again under the same id, the Mac worked on is spoken to with the new pairing's key; an
// unrelated change of the list starts nothing anew.
TEST_F(WorkspaceStateTest, TheMacWorkedOnPairedAgainIsReachedWithItsNewKey)
{
    store.add(peer(u"m1"_s, u"Studio"_s, DeviceRole::mac, 'c'));
    WorkspaceState &s = make();
    s.switchMac(s.pairedMacs()[0]);
    settle();
    int switches = 0;
    QObject::connect(&s, &WorkspaceState::activePeerChanged, &s, [&] { ++switches; });

    store.add(peer(u"p1"_s, u"Phone"_s, DeviceRole::phone, 'e'));
    settle();
    EXPECT_EQ(switches, 0);

    // The id and name match the first pairing and only the key byte differs, 'f' instead of 'c',
    // so a comparison by id alone would miss the change.
    const PairedPeer again = peer(u"m1"_s, u"Studio"_s, DeviceRole::mac, 'f');
    store.add(again);
    settle();
    EXPECT_EQ(switches, 1);
    ASSERT_TRUE(s.activePeer().has_value());
    EXPECT_EQ(s.activePeer()->pubKeyAgreement, again.pubKeyAgreement);
    QCoro::waitFor(s.refresh());
    ASSERT_TRUE(links.sent().back().target.pairedPeer().has_value());
    // Looks at the target of a request really sent, not just at activePeer(): the link itself must
    // be using the new key.
    EXPECT_EQ(links.sent().back().target.pairedPeer()->pubKeyAgreement, again.pubKeyAgreement);
}

TEST_F(WorkspaceStateTest, ProjectChangesTakeTheWholeListAnsweredAndKeepItOnFailure)
{
    WorkspaceState &s = make();
    s.setProjects({project(u"a"_s), project(u"b"_s)});
    links.on(u"project.remove"_s, QList<Wire::Event>{projectsEvent({project(u"a"_s), project(u"b"_s)})});
    answerFailed(u"project.add"_s, u"No such folder"_s);

    s.changeProject(Wire::RequestKind::projectAdd, u"/nowhere"_s);
    settle();
    EXPECT_EQ(s.error(), u"No such folder"_s);
    EXPECT_EQ(s.projects().size(), 2);
    EXPECT_EQ(links.requests(u"project.add"_s)[0].project, u"/nowhere"_s);

    // Emptied first, so the two projects seen afterwards can only have come from the answer to the
    // removal.
    s.setProjects({});
    s.changeProject(Wire::RequestKind::projectRemove, u"/w/b"_s);
    settle();
    EXPECT_EQ(s.projects().size(), 2) << "the answer stands even when it still holds the folder";
}

// A quit, a closed window and a Mac switch drop every draft: each file with unsaved edits is
// asked about first, and only Save or Don't Save let the step go on.
TEST_F(WorkspaceStateTest, UnsavedEditsAreAskedAboutBeforeTheyWouldBeDropped)
{
    store.add(peer(u"m1"_s, u"Studio"_s, DeviceRole::mac, 'c'));
    links.on(u"file"_s, ScriptedLinks::Answer([](const Wire::Request &r) {
        Wire::Event e(Wire::EventKind::file);
        e.file = FileContent{r.path.value_or(QString()), 4, u"read"_s, {}, {}, u"v1"_s};
        return ScriptedLinks::Script{{{e}, {Wire::Event::done()}}};
    }));
    // Returns the text it was sent under a new version, as a save that went through; the conflict
    // event below plays the refused one.
    const auto savedAnswer = [](const Wire::Request &r) {
        Wire::Event e(Wire::EventKind::file);
        e.file = FileContent{r.path.value_or(QString()), 5, r.text, {}, {}, u"v2"_s};
        return ScriptedLinks::Script{{{e}, {Wire::Event::done()}}};
    };
    Wire::Event conflict = Wire::Event::failed(u"changed"_s);
    conflict.conflict = true;
    using Answer = WorkspaceState::EditsAnswer;
    const struct {
        const char *name;
        Answer answer;
        bool saveConflicts;
        // What settleEdits() returns, and also whether the later switch to another Mac goes
        // through.
        bool settled;
        bool editsLeft;
        int saves;
    } cases[] = {
        {"Cancel keeps the edits", Answer::cancel, false, false, true, 0},
        {"Don't Save drops them", Answer::dontSave, false, true, false, 0},
        {"Save sends them", Answer::save, false, true, false, 1},
        {"a save refused keeps them", Answer::save, true, false, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceState &s = make();
        if (c.saveConflicts)
            links.on(u"file.save"_s, QList<Wire::Event>{conflict, Wire::Event::done()});
        else
            links.on(u"file.save"_s, ScriptedLinks::Answer(savedAnswer));
        // The links keep their record across the cases, so saves are counted from here.
        const int savesBefore = int(links.requests(u"file.save"_s).size());
        QStringList asked;
        // Notes which file it was asked about, then gives the case's answer. It refers to locals
        // of this round, which is enough because the next make() replaces the state holding it.
        s.setEditsQuestion([&](FileBrowser &browser) -> QCoro::Task<Answer> {
            asked.append(browser.openPath().value_or(QString()));
            co_return c.answer;
        });
        EXPECT_TRUE(QCoro::waitFor(s.settleEdits())) << "nothing to ask about yet";
        // Holding a share of the browser keeps it alive after a Mac switch, so its draft can still
        // be read at the end.
        std::shared_ptr<FileBrowser> browser = s.fileBrowser(u"/w/p"_s);
        browser->open(u"notes.txt"_s);
        settle();
        browser->startEditing();
        EXPECT_FALSE(s.hasUnsavedEdits()) << "editing without a change";
        browser->setDraft(u"typed"_s);
        s.fileBrowser(u"/w/q"_s); // another project's browser, untouched, is not asked about
        ASSERT_TRUE(s.hasUnsavedEdits());

        EXPECT_EQ(QCoro::waitFor(s.settleEdits()), c.settled);
        EXPECT_EQ(asked, QStringList{u"notes.txt"_s});
        EXPECT_EQ(s.hasUnsavedEdits(), c.editsLeft);
        EXPECT_EQ(int(links.requests(u"file.save"_s).size()) - savesBefore, c.saves);
        if (c.saves) {
            EXPECT_EQ(links.requests(u"file.save"_s).constLast().text, u"typed"_s);
        }

        // A Mac switch goes through only once the edits are settled.
        browser->startEditing();
        // Leaves an unsaved draft in every case again, including those where the first one was
        // saved or dropped.
        browser->setDraft(u"typed again"_s);
        asked.clear();
        QCoro::waitFor(s.chooseMac(std::nullopt));
        EXPECT_TRUE(asked.isEmpty()) << "the Mac already targeted asks nothing";
        QCoro::waitFor(s.chooseMac(s.pairedMacs()[0]));
        EXPECT_EQ(asked.size(), 1);
        EXPECT_EQ(s.activePeer().has_value(), c.settled);
        // Where the edits were settled the draft is gone; after Cancel or a refused save it keeps
        // the second text, and the Mac stays the same.
        EXPECT_EQ(browser->draft(), c.editsLeft ? u"typed again"_s : QString());
    }
}

} // namespace
} // namespace kestrel::test
