/*
 * Checks a window's model, and the model of the conversation pane inside it, from the outside: a
 * test puts values in storage, posts bus messages or changes the state, then reads back the
 * selection, the stored strings and the requests sent. Answers come from scripted links and time
 * from manual timers, so nothing moves until a test advances the timers or runs the event loop.
 * The order is open, optionally start, settle, then check. Storage, bus and services outlive a
 * single window, which is how a test plays a relaunch.
 */
#include "desktop/state/localservices.h"
#include "desktop/state/workspacecommands.h"
#include "desktop/workspace/sessionpanemodel.h"
#include "desktop/workspace/workspacewindowmodel.h"
#include "support/shellfixture.h"

#include "kit/core/settings.h"
#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

#include <QCoreApplication>
#include <QTemporaryDir>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Kind = WorkspaceSelection::Kind;
using Detail = WorkspaceWindowModel::Detail;
namespace N = WorkspaceNotification;

// Every session gets the same date, so two calls with the same arguments build the same values and
// can be compared. Leaving out the directory gives a session that belongs to no folder.
Session talk(const QString &id, std::optional<QString> directory = std::nullopt)
{
    return Session{id, u"Talk "_s + id, std::move(directory), Date{1000.0}};
}

// The scratch field is written only for a scratch project, so an ordinary one keeps the field's
// default. The scratch mark is what sets the Chats project apart in these lists.
Project folder(const QString &id, const QString &worktree, bool scratch = false)
{
    Project p{id, worktree};
    if (scratch)
        p.scratch = true;
    return p;
}

// Handling one event can queue the next, so a single pass would stop partway through a chain of
// answers; twenty passes let it run out. This does not move the manual timers: a wait ends only
// when a test advances them.
void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

// A window's model over scripted links, its storage in a settings file of its own. The Mac
// lists two sessions and three projects, the Chats project among them.
class WorkspaceWindowModelTest : public ShellFixture {
protected:
    // The lists used here are members with initialisers, so they are complete before this body
    // runs. A test that needs other answers calls links.on again for the same kind, before the
    // request is sent.
    WorkspaceWindowModelTest()
    {
        Wire::Event sessions(Wire::EventKind::sessions);
        sessions.sessions = listedSessions;
        links.on(u"sessions"_s, QList<Wire::Event>{sessions, Wire::Event(Wire::EventKind::done)});
        Wire::Event projects(Wire::EventKind::projects);
        projects.projects = listedProjects;
        links.on(u"projects"_s, QList<Wire::Event>{projects, Wire::Event(Wire::EventKind::done)});
    }

    // Replaces the window but keeps settings, storage, bus, services and timers, so a second call
    // acts like a relaunch over the same stored values. The model holds a pointer to the state and
    // must go first; assigning the new state while the old model lived would leave that pointer
    // dangling. References returned by an earlier call end here.
    WorkspaceWindowModel &open()
    {
        model.reset();
        state = std::make_unique<WorkspaceState>(WorkspaceState::Options{&links, QByteArray(32, 'k'), &timers, &store,
                                                                         [] { return Date{5000.0}; }, &settings});
        model = std::make_unique<WorkspaceWindowModel>(
            WorkspaceWindowModel::Options{state.get(), &bus, &storage, &services, &timers});
        return *model;
    }
    // Settling lets the answers that need no waiting arrive, so the caller sees the window after
    // its first lists. A test about the time before that calls open and start itself.
    WorkspaceWindowModel &openAndStart()
    {
        open().start();
        settle();
        return *model;
    }
    // The marker keeps a key that was never written apart from one that holds an empty string.
    QString stored(const QString &key) const { return storage.string(key).value_or(u"<none>"_s); }
    // The count keeps growing through a test, so a test that has already caused requests compares
    // with a number taken earlier instead of with a fixed one.
    int sent(const QString &kind) const { return int(links.requests(kind).size()); }

    // The tests rely on positions and on one match: s1 lies in /w/app, the worktree of the first
    // project, while s2 has no folder at all.
    const QList<Session> listedSessions{talk(u"s1"_s, u"/w/app"_s), talk(u"s2"_s)};
    const QList<Project> listedProjects{folder(u"app"_s, u"/w/app"_s), folder(u"chats"_s, u"/data/Chats"_s, true),
                                        folder(u"lib"_s, u"/w/lib"_s)};
    // Declaration order matters in this block. The links are built from the timers, the settings
    // from the directory and the storage from the settings, so each must follow what it uses. The
    // model comes last and is therefore destroyed before the state it points to.
    ManualTimers timers;
    ScriptedLinks links{timers};
    WorkspaceBus bus;
    QTemporaryDir dir;
    Settings settings{dir.filePath(u"settings.ini"_s)};
    SceneStorage storage{settings, u"workspace"_s};
    std::unique_ptr<WorkspaceState> state;
    std::unique_ptr<WorkspaceWindowModel> model;
};

// Each row writes a stored string, opens a new window over it and compares the selection after the
// first lists. Only an exact match restores: an id that is not listed, an empty id, a trailing
// slash, a capital letter or a bare name without its prefix all leave nothing selected.
TEST_F(WorkspaceWindowModelTest, RestoresTheStoredSelectionAfterTheFirstRefresh)
{
    const struct Case {
        QString stored;
        std::optional<WorkspaceSelection> expected;
        QString title; // of the pane, when a conversation shows
    } cases[] = {
        {u"session:s1"_s, WorkspaceSelection::of(listedSessions[0]), u"Talk s1"_s},
        {u"session:gone"_s, std::nullopt, {}},
        {u"session:"_s, std::nullopt, {}},
        {u"project:/w/lib"_s, WorkspaceSelection::of(listedProjects[2]), u"lib"_s},
        {u"project:/data/Chats"_s, WorkspaceSelection::of(listedProjects[1]), u"New Chat"_s},
        {u"project:/w/lib/"_s, std::nullopt, {}},
        {u"schedules"_s, WorkspaceSelection::page(Kind::schedules), {}},
        {u"modelSources"_s, WorkspaceSelection::page(Kind::modelSources), {}},
        {u"mcpServers"_s, WorkspaceSelection::page(Kind::mcpServers), {}},
        {u"Schedules"_s, std::nullopt, {}},
        {u"lib"_s, std::nullopt, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        // This must come before the window is opened and started, since that is when the stored
        // value is read back.
        storage.setString(WorkspaceWindowModel::selectionKey, c.stored);
        WorkspaceWindowModel &m = openAndStart();
        EXPECT_EQ(state->selection(), c.expected);
        if (!c.title.isEmpty()) {
            ASSERT_EQ(m.detail(), Detail::conversation);
            EXPECT_EQ(m.paneInputs()->title, c.title);
        }
        // What was not restored stays stored until the user picks something.
        EXPECT_EQ(stored(WorkspaceWindowModel::selectionKey), c.stored);
    }
}

// The sessions answer at once but the projects take 200 ms, which leaves a gap with s1 already
// listed and the load still going. Choosing s2 in that gap must win: when the projects arrive the
// model may not put s1 back, neither in the state nor in storage.
TEST_F(WorkspaceWindowModelTest, AChoiceMadeWhileTheListsLoadStays)
{
    storage.setString(WorkspaceWindowModel::selectionKey, u"session:s1"_s);
    links.on(u"projects"_s, ScriptedLinks::Script{{{Wire::Event(Wire::EventKind::projects), 200ms}}});
    open().start();
    settle();
    state->setSelection(WorkspaceSelection::of(listedSessions[1]));
    timers.advance(200ms);
    settle();
    EXPECT_EQ(state->selection()->session->id, u"s2"_s);
    EXPECT_EQ(stored(WorkspaceWindowModel::selectionKey), u"session:s2"_s);
}

// OpenCode still starting when the window opens: the first lists fail, and the stored selection
// is found in the lists the retry brings, unless the user chose something in between.
TEST_F(WorkspaceWindowModelTest, RestoresTheStoredSelectionOnceOpenCodeAnswers)
{
    // The third row has a stored session that the retry does find, and still expects the project
    // the user picked meanwhile. The fourth shows that a retry which succeeds without the stored
    // id selects nothing.
    const struct Case {
        QString stored;
        QString failing; // the list that fails the first time
        bool userPicksFirst;
        std::optional<WorkspaceSelection> expected;
    } cases[] = {
        {u"session:s1"_s, u"sessions"_s, false, WorkspaceSelection::of(listedSessions[0])},
        {u"project:/w/lib"_s, u"projects"_s, false, WorkspaceSelection::of(listedProjects[2])},
        {u"session:s1"_s, u"sessions"_s, true, WorkspaceSelection::of(listedProjects[0])},
        {u"session:gone"_s, u"sessions"_s, false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored.toStdString() + " " + c.failing.toStdString());
        storage.setString(WorkspaceWindowModel::selectionKey, c.stored);
        Wire::Event listed(c.failing == u"sessions" ? Wire::EventKind::sessions : Wire::EventKind::projects);
        if (c.failing == u"sessions")
            listed.sessions = listedSessions;
        else
            listed.projects = listedProjects;
        // The counter is shared because the answer function is kept by the links after this pass
        // of the loop, while the test also reads the count.
        auto asked = std::make_shared<int>(0);
        links.on(c.failing, [asked, listed](const Wire::Request &) {
            // The first request sees 0 and fails as starting; every later one gets the full list.
            // The other list is not touched and answers from the beginning.
            if ((*asked)++ == 0)
                return ScriptedLinks::Script{{{Wire::Event::failed(u"OpenCode is starting"_s, true)},
                                              {Wire::Event(Wire::EventKind::done)}}};
            return ScriptedLinks::Script{{{listed}, {Wire::Event(Wire::EventKind::done)}}};
        });
        openAndStart();
        EXPECT_FALSE(state->selection().has_value()) << "nothing listed yet";
        if (c.userPicksFirst)
            state->setSelection(WorkspaceSelection::of(listedProjects[0]));
        timers.advance(WorkspaceState::firstListRetry);
        settle();
        // One request from the start and at least one from the retry. Without this check the row
        // for the unlisted session would also pass if no retry had happened.
        EXPECT_GE(*asked, 2);
        EXPECT_EQ(state->selection(), c.expected);
    }
}

// The first half opens the window without starting it, so no list is loaded and each stored value
// comes from a change of the state alone. The second half reopens twice: once with good values and
// once with a tab name that is not recognised.
TEST_F(WorkspaceWindowModelTest, InspectorFlagsRoundTripAndOnlyChangesAreWritten)
{
    open();
    EXPECT_EQ(stored(WorkspaceWindowModel::inspectorTabKey), u"<none>"_s) << "nothing is written when the window opens";
    state->setInspectorTab(InspectorTab::approvals);
    state->setInspectorShown(false);
    state->setSelection(WorkspaceSelection::of(listedProjects[0]));
    EXPECT_EQ(stored(WorkspaceWindowModel::inspectorTabKey), u"approvals"_s);
    EXPECT_EQ(storage.boolean(WorkspaceWindowModel::inspectorShownKey), false);
    EXPECT_EQ(stored(WorkspaceWindowModel::selectionKey), u"project:/w/app"_s);

    // A relaunch that opens the window again.
    openAndStart();
    EXPECT_EQ(state->inspectorTab(), InspectorTab::approvals);
    EXPECT_FALSE(state->inspectorShown());
    EXPECT_EQ(state->selection(), WorkspaceSelection::of(listedProjects[0]));

    // A tab that is no tab restores "changes", which the state held already: nothing is written.
    storage.setString(WorkspaceWindowModel::inspectorTabKey, u"Files"_s);
    openAndStart();
    EXPECT_EQ(state->inspectorTab(), InspectorTab::changes);
    // The stored text is still "Files" although the state shows the changes tab. Had the fallback
    // been written back, this would read "changes".
    EXPECT_EQ(stored(WorkspaceWindowModel::inspectorTabKey), u"Files"_s);
}

// Two ways for a window to go: destroying the model keeps the stored values for the next launch,
// while closedByUser removes them. After the second, the next window starts with no selection and
// the inspector shown, as if nothing had been stored.
TEST_F(WorkspaceWindowModelTest, ClosingTheWindowForgetsItsStorageButQuittingDoesNot)
{
    open();
    state->setSelection(WorkspaceSelection::page(Kind::mcpServers));
    state->setInspectorShown(false);
    // This value sits in the same settings file but outside the window's storage, so it reveals a
    // close that clears too much.
    settings.setString(u"kestrelapp.model"_s, u"prov/m"_s);
    model.reset(); // quitting: the model goes without a close
    openAndStart();
    EXPECT_EQ(state->selection(), WorkspaceSelection::page(Kind::mcpServers));

    model->closedByUser();
    openAndStart();
    EXPECT_FALSE(state->selection().has_value());
    EXPECT_TRUE(state->inspectorShown());
    EXPECT_EQ(settings.string(u"kestrelapp.model"_s), u"prov/m"_s) << "only the window's own values go";
}

// The second call to start must send nothing. Each kind is checked on its own, so a store that
// loads twice is named in the failure.
TEST_F(WorkspaceWindowModelTest, StartLoadsTheListsAndTheStoresOnce)
{
    WorkspaceWindowModel &m = openAndStart();
    m.start();
    settle();
    for (const QString &kind : {u"sessions"_s, u"projects"_s, u"models"_s, u"agents"_s, u"commands"_s}) {
        SCOPED_TRACE(kind.toStdString());
        EXPECT_EQ(sent(kind), 1);
    }
}

// A window opened while OpenCode still starts: every list the Mac refused as "starting" is asked
// again after 0.5 s, 1 s, 2 s, … (at most 10 s apart) until it is answered; then the error goes
// and the next start begins with short waits again. A failure that is not "starting" waits for
// the user.
TEST_F(WorkspaceWindowModelTest, ListsRefusedWhileOpenCodeStartsAreAskedAgainUntilItIsReady)
{
    // The answer functions refer to this flag and look at it on each request, so flipping it
    // changes all five lists at once without scripting the links again.
    bool ready = false;
    const auto starting = [] {
        return ScriptedLinks::Script{{{Wire::Event::failed(u"OpenCode is starting on your Mac \u2014 try again in a moment."_s, true)},
                                      {Wire::Event(Wire::EventKind::done)}}};
    };
    // Takes the listed event by value, since the returned function is called long after this one
    // has ended, but the flag by reference, so that it sees later changes.
    const auto answer = [&](Wire::Event listed) {
        return [&ready, starting, listed](const Wire::Request &) {
            return ready ? ScriptedLinks::Script{{{listed}, {Wire::Event(Wire::EventKind::done)}}} : starting();
        };
    };
    Wire::Event sessions(Wire::EventKind::sessions);
    sessions.sessions = listedSessions;
    Wire::Event projects(Wire::EventKind::projects);
    projects.projects = listedProjects;
    Wire::Event models(Wire::EventKind::models);
    models.models = QList<AgentModel>{AgentModel{u"stub"_s, u"stub-model"_s, u"Stub"_s, u"Stub"_s, {}, {}}};
    Wire::Event agents(Wire::EventKind::agents);
    agents.agents = QList<AgentInfo>{AgentInfo{u"build"_s, {}, {}}};
    Wire::Event commands(Wire::EventKind::commands);
    commands.commands = QList<AgentCommand>{AgentCommand{u"review"_s, {}, {}, {}}};
    for (const auto &[kind, listed] : {std::pair{u"sessions"_s, sessions}, std::pair{u"projects"_s, projects},
                                       std::pair{u"models"_s, models}, std::pair{u"agents"_s, agents},
                                       std::pair{u"commands"_s, commands}})
        links.on(kind, ScriptedLinks::Answer(answer(listed)));

    openAndStart();
    ASSERT_TRUE(state->error().has_value());
    EXPECT_TRUE(state->projects().isEmpty());
    EXPECT_EQ(sent(u"models"_s), 1);
    // Nothing is asked again before the first wait is over; each wait doubles.
    timers.advanceSettling(499ms);
    EXPECT_EQ(sent(u"sessions"_s), 1);
    timers.advanceSettling(1ms);
    EXPECT_EQ(sent(u"sessions"_s), 2);
    timers.advanceSettling(999ms);
    EXPECT_EQ(sent(u"sessions"_s), 2);
    timers.advanceSettling(1ms);
    EXPECT_EQ(sent(u"sessions"_s), 3);
    // These 60 s use up the growing waits of 2, 4 and 8 s and reach the 10 s limit. From then on
    // any 10 s hold exactly one request, which the next check counts.
    for (int i = 0; i < 6; ++i)
        timers.advanceSettling(10s);
    const int before = sent(u"sessions"_s);
    timers.advanceSettling(10s);
    EXPECT_EQ(sent(u"sessions"_s), before + 1) << "the waits stop growing at 10 s";

    ready = true;
    timers.advanceSettling(10s);
    settle();
    EXPECT_FALSE(state->error().has_value());
    EXPECT_EQ(state->sessions(), listedSessions);
    EXPECT_EQ(state->projects(), listedProjects);
    EXPECT_EQ(state->models().models().size(), 1);
    EXPECT_EQ(state->agents().agents().size(), 1);
    EXPECT_EQ(state->commands().commands().size(), 1);
    const int answered = sent(u"sessions"_s);
    timers.advanceSettling(60s);
    EXPECT_EQ(sent(u"sessions"_s), answered) << "answered lists are not asked again";

    // OpenCode restarts: the first wait is short again.
    ready = false;
    QCoro::waitFor(state->refresh());
    timers.advanceSettling(500ms);
    // One request is the refresh itself, the other the retry after 0.5 s. Had the wait stayed at
    // 10 s from the earlier run, only the first would have been sent by now.
    EXPECT_EQ(sent(u"sessions"_s), answered + 2);

    // A failure of another kind is the user's to retry.
    links.on(u"sessions"_s, QList<Wire::Event>{Wire::Event::failed(u"Your Mac refused the link."_s),
                                               Wire::Event(Wire::EventKind::done)});
    ready = true;
    timers.advanceSettling(10s);
    const int refused = sent(u"sessions"_s);
    timers.advanceSettling(60s);
    EXPECT_EQ(sent(u"sessions"_s), refused);
}

// The rule in order: a selected project stays, a session leads to the listed project whose
// worktree is its directory, and anything else leads to the candidate. The candidate is the
// scratch project, or the first one if there is none. For s1 the directory /w/app gives app; for a
// session in /else nothing matches, so Chats is taken. With no projects the selection stays empty.
TEST_F(WorkspaceWindowModelTest, NewSessionPicksTheSelectedSessionsProjectOrTheCandidate)
{
    const Project &app = listedProjects[0], &chats = listedProjects[1], &lib = listedProjects[2];
    const struct Case {
        const char *name;
        QList<Project> projects;
        std::optional<WorkspaceSelection> before;
        std::optional<WorkspaceSelection> after;
    } cases[] = {
        {"nothing selected: the Chats project", listedProjects, std::nullopt, WorkspaceSelection::of(chats)},
        {"no Chats project: the first", {app, lib}, std::nullopt, WorkspaceSelection::of(app)},
        {"no project at all", {}, std::nullopt, std::nullopt},
        {"a page: the candidate", listedProjects, WorkspaceSelection::page(Kind::schedules), WorkspaceSelection::of(chats)},
        {"a session in a listed folder", listedProjects, WorkspaceSelection::of(listedSessions[0]),
         WorkspaceSelection::of(app)},
        {"a session without a folder", listedProjects, WorkspaceSelection::of(listedSessions[1]),
         WorkspaceSelection::of(chats)},
        {"a session in an unlisted folder", listedProjects, WorkspaceSelection::of(talk(u"x"_s, u"/else"_s)),
         WorkspaceSelection::of(chats)},
        {"a project stays", listedProjects, WorkspaceSelection::of(lib), WorkspaceSelection::of(lib)},
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        state->setProjects(c.projects);
        state->setSelection(c.before);
        // Read after the selection is set, because setting a selection, even the same project
        // again, makes a new key. Only the effect of the posted message may be compared.
        const QUuid key = state->paneKey();
        bus.post(QString(N::newSession));
        EXPECT_EQ(state->selection(), c.after);
        if (c.before && c.before->project) {
            EXPECT_EQ(state->paneKey(), key) << "the same pane stays, with its unsent input";
        }
    }
}

// The window is opened but not started, so no list has been asked for. The projects and sessions
// are put straight into the state, and the single request of each kind at the end can only come
// from the refresh command.
TEST_F(WorkspaceWindowModelTest, MenuCommandsChangeTheStateAsNamed)
{
    open();
    state->setProjects(listedProjects);
    state->setSessions(listedSessions);

    bus.post(QString(N::palette));
    EXPECT_TRUE(state->paletteShown());
    bus.post(QString(N::palette));
    EXPECT_FALSE(state->paletteShown());

    bus.post(QString(N::newChat));
    EXPECT_EQ(state->selection(), WorkspaceSelection::of(listedProjects[1]));

    bus.post(QString(N::toggleInspector));
    EXPECT_FALSE(state->inspectorShown());
    // Three payloads that must change nothing: a number, a name with a capital letter and no tab
    // at all. The inspector stays hidden after the first and the tab stays on changes after all
    // three. Only the exact "files" both switches the tab and shows the inspector.
    bus.post(QString(N::inspectorTab), {{u"tab"_s, 3}});
    EXPECT_FALSE(state->inspectorShown()) << "a number is no tab";
    bus.post(QString(N::inspectorTab), {{u"tab"_s, u"Plan"_s}});
    bus.post(QString(N::inspectorTab), {});
    EXPECT_EQ(state->inspectorTab(), InspectorTab::changes);
    bus.post(QString(N::inspectorTab), {{u"tab"_s, u"files"_s}});
    EXPECT_EQ(state->inspectorTab(), InspectorTab::files);
    EXPECT_TRUE(state->inspectorShown());

    // Hides the inspector and leaves the files tab, so that the next command has to undo both and
    // the checks cannot pass on values left over from above.
    state->setInspectorShown(false);
    state->setInspectorTab(InspectorTab::plan);
    bus.post(QString(N::openQuickly));
    EXPECT_EQ(state->inspectorTab(), InspectorTab::files);
    EXPECT_TRUE(state->inspectorShown());
    EXPECT_TRUE(state->quickOpenRequested());

    // The selection here is the Chats project, not a session. Going forward then starts at the
    // first session; the later steps move to s2 and back to s1.
    bus.post(QString(N::nextSession));
    EXPECT_EQ(state->selection()->session->id, u"s1"_s);
    bus.post(QString(N::nextSession));
    EXPECT_EQ(state->selection()->session->id, u"s2"_s);
    bus.post(QString(N::previousSession));
    EXPECT_EQ(state->selection()->session->id, u"s1"_s);

    bus.post(QString(N::refresh));
    settle();
    EXPECT_EQ(sent(u"sessions"_s), 1);
    EXPECT_EQ(sent(u"projects"_s), 1);
}

// The window reacts to the flag as it opens and to each later change to true, but leaves it set.
// The test therefore lowers the flag itself before raising it again; setting true over true would
// be no change.
TEST_F(WorkspaceWindowModelTest, AReviewRequestShowsModelSourcesEveryTimeOnThisMacOnly)
{
    services.setReviewRequested(true);
    openAndStart();
    EXPECT_EQ(state->selection(), WorkspaceSelection::page(Kind::modelSources)) << "the flag as the window opens";
    EXPECT_TRUE(services.reviewRequested()) << "the page takes the request, not the window";

    services.setReviewRequested(false);
    state->setSelection(WorkspaceSelection::of(listedSessions[0]));
    services.setReviewRequested(true);
    EXPECT_EQ(state->selection(), WorkspaceSelection::page(Kind::modelSources)) << "a second request works too";

    services.setReviewRequested(false);
    store.add(peer(u"m1"_s, u"Studio"_s, DeviceRole::mac, 'c'));
    state->switchMac(state->pairedMacs()[0]);
    services.setReviewRequested(true);
    EXPECT_FALSE(state->selection().has_value()) << "a paired Mac has no model sources of this Mac";
    EXPECT_TRUE(services.reviewRequested());
    // The flag is still raised when the window returns to this Mac, yet no page opens, because
    // switching Macs does not count as a change of the flag.
    state->switchMac(std::nullopt);
    EXPECT_FALSE(state->selection().has_value()) << "the flag is looked at again only when it changes";
}

TEST_F(WorkspaceWindowModelTest, AppliedChangesReloadTheModelsThreeSecondsLaterEachTime)
{
    // The list must not be empty: after applied changes an empty list counts as a failure and is
    // asked for again, which would add to the requests counted below.
    Wire::Event models(Wire::EventKind::models);
    models.models = QList<AgentModel>{AgentModel{u"stub"_s, u"stub-model"_s, u"Stub"_s, u"Stub"_s, {}, {}}};
    links.on(u"models"_s, QList<Wire::Event>{models, Wire::Event(Wire::EventKind::done)});
    openAndStart();
    const int atStart = sent(u"models"_s);
    services.announceModelsApplied();
    timers.advance(1s);
    services.announceModelsApplied();
    timers.advance(1999ms);
    settle();
    EXPECT_EQ(sent(u"models"_s), atStart);
    timers.advance(1ms);
    settle();
    EXPECT_EQ(sent(u"models"_s), atStart + 1);
    timers.advance(1s);
    settle();
    EXPECT_EQ(sent(u"models"_s), atStart + 2);
}

// OpenCode restarted with new models may not answer yet when they are asked for, and may say so
// in any way (the link refused, or an empty list): the models are asked again on the starting
// waits until the new list comes, and no longer than a bounded number of times.
TEST_F(WorkspaceWindowModelTest, ModelsFailingAfterARestartAreAskedAgainUntilTheNewListComes)
{
    const auto listing = [](QList<AgentModel> models) {
        Wire::Event listed(Wire::EventKind::models);
        listed.models = std::move(models);
        return QList<Wire::Event>{listed, Wire::Event(Wire::EventKind::done)};
    };
    const AgentModel old{u"stub"_s, u"stub-model"_s, u"Stub"_s, u"Stub"_s, {}, {}};
    const AgentModel added{u"manual"_s, u"large"_s, u"Manual"_s, u"Manual Large"_s, {}, {}};
    const struct Case {
        const char *name;
        QList<Wire::Event> notYet;
    } cases[] = {
        {"the link refused", {Wire::Event::failed(u"Could not connect to OpenCode."_s), Wire::Event(Wire::EventKind::done)}},
        {"an empty list", listing({})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Scripts a good list again, since the row before leaves the failing answer in place and
        // the window must open with one model.
        links.on(u"models"_s, listing({old}));
        openAndStart();
        ASSERT_EQ(state->models().models().size(), 1);

        links.on(u"models"_s, c.notYet);
        const int atStart = sent(u"models"_s);
        services.announceModelsApplied();
        // The reload comes after 3 s and fails, then the starting waits apply: 0.5 s to the second
        // request and 1 s to the third, which brings the new list.
        timers.advanceSettling(3s);
        EXPECT_EQ(sent(u"models"_s), atStart + 1);
        // An empty list without a failure event has to show as an error as well, or the second row
        // would not be retried.
        EXPECT_TRUE(state->models().error().has_value());
        timers.advanceSettling(500ms);
        EXPECT_EQ(sent(u"models"_s), atStart + 2);

        links.on(u"models"_s, listing({old, added}));
        timers.advanceSettling(1s);
        settle();
        EXPECT_EQ(sent(u"models"_s), atStart + 3);
        EXPECT_FALSE(state->models().error().has_value());
        EXPECT_EQ(state->models().models(), (QList<AgentModel>{old, added}));
        timers.advanceSettling(60s);
        EXPECT_EQ(sent(u"models"_s), atStart + 3) << "a listed restart is over";

        // A restart after which OpenCode never answers is retried a bounded number of times.
        links.on(u"models"_s, c.notYet);
        services.announceModelsApplied();
        timers.advanceSettling(3s);
        for (int i = 0; i < 20; ++i)
            timers.advanceSettling(10s);
        const int given = sent(u"models"_s);
        // The earlier restart took three requests. The fourth is this restart's own reload, and
        // the constant adds the retries allowed after it. The 200 s above give those retries time
        // to run out.
        EXPECT_EQ(given, atStart + 4 + WorkspaceState::retriesAfterRestart);
        timers.advanceSettling(60s);
        EXPECT_EQ(sent(u"models"_s), given);
        // Outside a restart, such a failure is the user's to retry, as before.
        QCoro::waitFor(state->models().load());
        timers.advanceSettling(60s);
        EXPECT_EQ(sent(u"models"_s), given + 1);
    }
}

// The signal follows the pane key, not the contents of the selection. Selecting s2 counts 1, its
// new title adds nothing, and selecting the same project twice adds 2, making 3.
TEST_F(WorkspaceWindowModelTest, TheDetailFollowsTheSelectionAndEveryNewPaneKey)
{
    WorkspaceWindowModel &m = open();
    int changes = 0;
    QObject::connect(&m, &WorkspaceWindowModel::detailChanged, [&] { ++changes; });
    EXPECT_EQ(m.detail(), Detail::empty);
    state->setSessions(listedSessions);
    state->setSelection(WorkspaceSelection::of(listedSessions[1]));
    EXPECT_EQ(m.detail(), Detail::conversation);
    EXPECT_EQ(m.paneInputs(), (PaneInputs{QString(), u"s2"_s, u"Talk s2"_s}));
    state->updateTitle(u"s2"_s, u"Renamed"_s);
    EXPECT_EQ(changes, 1) << "a fresh copy of the same session keeps the pane";
    state->setSelection(WorkspaceSelection::of(listedProjects[0]));
    state->setSelection(WorkspaceSelection::of(listedProjects[0]));
    EXPECT_EQ(changes, 3) << "the same project again is a new pane";
    m.showSchedules();
    EXPECT_EQ(m.detail(), Detail::schedules);
    EXPECT_FALSE(m.paneInputs().has_value());
}

// Builds the pane from the window model's own inputs, so these tests also cover the values handed
// from one model to the other.
class SessionPaneModelTest : public WorkspaceWindowModelTest {
protected:
    // The selection must be a session or a project, because a page gives no pane inputs and the
    // dereference would then be undefined. The window is opened only if there is none yet, which
    // keeps a state that the test has already prepared. A second call destroys the earlier pane,
    // so references to it must not be used afterwards.
    SessionPaneModel &pane(std::optional<WorkspaceSelection> selection)
    {
        if (!state)
            open();
        state->setSelection(selection);
        m_pane = std::make_unique<SessionPaneModel>(*state, *model->paneInputs(), &bus);
        return *m_pane;
    }
    std::unique_ptr<SessionPaneModel> m_pane;
};

// A pane takes a command only when the pending command itself changes while the pane exists.
// Taking it overwrites the typed text and clears the pending value, so the same command is not
// taken twice.
TEST_F(SessionPaneModelTest, APickedCommandReplacesTheInputAndOnlyAChangeIsTaken)
{
    open();
    // The two differ in their hints: a command with hints is inserted with a trailing space, ready
    // for its argument, and one without hints gets no space.
    const AgentCommand plain{u"init"_s}, hinted{u"review"_s, {}, {}, QStringList{u"$1"_s}};
    state->setPendingCommand(plain);
    SessionPaneModel &p = pane(WorkspaceSelection::of(listedProjects[0]));
    EXPECT_TRUE(p.input().isEmpty()) << "a command picked before the pane was shown stays waiting";
    EXPECT_TRUE(state->pendingCommand().has_value());
    // Another of the window's flags changing is no change of the command.
    state->setInspectorShown(!state->inspectorShown());
    state->setInspectorTab(InspectorTab::files);
    EXPECT_TRUE(p.input().isEmpty());
    EXPECT_TRUE(state->pendingCommand().has_value());

    p.setInput(u"half a thought"_s);
    state->setPendingCommand(hinted);
    EXPECT_EQ(p.input(), u"/review "_s);
    EXPECT_FALSE(state->pendingCommand().has_value());
    p.insert(plain);
    EXPECT_EQ(p.input(), u"/init"_s);

    state->commands().setCommands({plain, hinted});
    // Leading spaces are ignored and "re" matches only the second of the two commands. Once a
    // space follows the name, as in "/review now", there is no suggestion list at all, not an
    // empty one.
    p.setInput(u"  /re"_s);
    ASSERT_TRUE(p.slashSuggestions().has_value());
    EXPECT_EQ(p.slashSuggestions()->size(), 1);
    p.setInput(u"/review now"_s);
    EXPECT_FALSE(p.slashSuggestions().has_value());
}

// An empty string and no value mean different things here: blank text with attachments is sent as
// an empty message, whereas no value means nothing was sent. In the latter case the input keeps
// its exact text, spaces included.
TEST_F(SessionPaneModelTest, SendTakesTheTrimmedTextUnlessThereIsNothingOrATurnRuns)
{
    SessionPaneModel &p = pane(WorkspaceSelection::of(listedProjects[0]));
    const struct Case {
        const char *name;
        QString input;
        bool attachments, running;
        std::optional<QString> sent;
        QString left;
    } cases[] = {
        {"text", u"  hello \n"_s, false, false, u"hello"_s, {}},
        {"blank without attachments", u" \n "_s, false, false, std::nullopt, u" \n "_s},
        {"blank with attachments", u" "_s, true, false, u""_s, {}},
        {"while running", u"next"_s, false, true, std::nullopt, u"next"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        p.setInput(c.input);
        EXPECT_EQ(p.takeMessage(c.attachments, c.running), c.sent);
        EXPECT_EQ(p.input(), c.left);
    }
}

// A project's pane turns into the pane of the session it started: the selection becomes a session
// in the project's worktree, but the key stays, so the pane is not rebuilt in the middle of a
// turn. The window was never started, so the request counts begin at zero.
TEST_F(SessionPaneModelTest, ANewSessionIsAdoptedOnlyFromAProjectAndKeepsThePane)
{
    SessionPaneModel &fresh = pane(WorkspaceSelection::of(listedProjects[0]));
    const QUuid key = state->paneKey();
    fresh.sessionStarted(u"new"_s);
    ASSERT_TRUE(state->selection()->session.has_value());
    EXPECT_EQ(state->selection()->session->id, u"new"_s);
    EXPECT_EQ(state->selection()->session->directory, u"/w/app"_s);
    EXPECT_EQ(state->paneKey(), key);
    fresh.titleReported(u"Named"_s);
    // The new session is already in the list at this point, in first place, and the reported title
    // reaches it there without any reload.
    EXPECT_EQ(state->sessions().first().title, u"Named"_s);
    fresh.turnStopped();
    settle();
    EXPECT_EQ(sent(u"sessions"_s), 1);
    // Stops the test if no request was sent, because the next line takes the last element of the
    // list, which must not be empty.
    ASSERT_EQ(sent(u"files.index"_s), 1) << "the turn may have changed the folder's files";
    EXPECT_EQ(links.requests(u"files.index"_s).constLast().project, u"/w/app"_s);

    state->setSessions(listedSessions);
    SessionPaneModel &existing = pane(WorkspaceSelection::of(listedSessions[0]));
    existing.sessionStarted(u"other"_s);
    EXPECT_EQ(state->selection()->session->id, u"s1"_s) << "a session pane adopts nothing";

    // No session has started in this pane, so the end of its turn has no session list to bring up
    // to date. The folder's files may still have changed, which is why the index is asked for a
    // second time.
    SessionPaneModel &unsent = pane(WorkspaceSelection::of(listedProjects[2]));
    unsent.turnStopped();
    settle();
    EXPECT_EQ(sent(u"sessions"_s), 1) << "a turn without a session reloads no list";
    EXPECT_EQ(sent(u"files.index"_s), 2) << "only the file index";
}

// The pane hears the bus directly and turns two messages into signals. The refresh posted last
// must add nothing, and comparing the whole list also checks the order and that each signal came
// once.
TEST_F(SessionPaneModelTest, AllowOnceAndRejectReachThePane)
{
    SessionPaneModel &p = pane(WorkspaceSelection::of(listedSessions[0]));
    QStringList heard;
    QObject::connect(&p, &SessionPaneModel::approveOnceRequested, [&] { heard.append(u"once"_s); });
    QObject::connect(&p, &SessionPaneModel::rejectRequested, [&] { heard.append(u"reject"_s); });
    bus.post(QString(N::approveOnce));
    bus.post(QString(N::reject));
    bus.post(QString(N::refresh));
    EXPECT_EQ(heard, (QStringList{u"once"_s, u"reject"_s}));
}

} // namespace
} // namespace kestrel::test
