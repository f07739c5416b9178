/*
 * Checks the sidebar's rows and the Mac picker's rows as data, without drawing them. The fixture
 * builds a sidebar over a workspace state with scripted links, a manual clock and a store of
 * paired devices. A test changes the state, the store or the query and then asks for the rows
 * again, since a list taken earlier is a copy that does not follow. Answers from the links arrive
 * through queued events and the manual clock, so a test must run the event loop, and where a delay
 * is scripted move the clock, before it looks.
 */
#include "desktop/workspace/macpickermodel.h"
#include "desktop/workspace/sidebarmodel.h"
#include "support/shellfixture.h"

#include "kit/wire/linktext.h"
#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

#include <QCoreApplication>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using RowKind = SidebarModel::RowKind;
using Dot = MacPickerModel::Dot;

// State and sidebar are made in the constructor's body, in this order, as the sidebar refers to
// the state; declared in the same order, they are destroyed the other way round. Links and timers
// outlive both.
class SidebarModelTest : public ShellFixture {
protected:
    SidebarModelTest()
    {
        state = std::make_unique<WorkspaceState>(WorkspaceState::Options{&links, QByteArray(32, 'k'), &timers, &store});
        sidebar = std::make_unique<SidebarModel>(*state);
    }

    // Id and path both follow from the name: "big" gives "folder:/w/big" and "/w/big". With known
    // set to false the folder is one OpenCode has not heard of, whose header reads "new" in place
    // of a count.
    static Project folder(const QString &name, bool known = true)
    {
        Project p{u"folder:/w/"_s + name, u"/w/"_s + name};
        p.known = known;
        p.added = true;
        return p;
    }
    // `count` sessions in the project's folder, newest first, the newest at `newest`.
    static QList<Session> sessionsIn(const Project &project, int count, double newest)
    {
        // The number in the id is also the place in the list: with newest at 1000, "-0" is dated
        // 1000 and "-14" is dated 986, the fifteenth row.
        QList<Session> out;
        for (int i = 0; i < count; ++i)
            out.append(Session{project.id + u'-' + QString::number(i), u"Talk %1"_s.arg(i), project.worktree,
                               Date{newest - i}});
        return out;
    }
    // Without a kind it returns every row of the project, its header included.
    QList<SidebarModel::Row> rowsOf(const QString &projectID, std::optional<RowKind> kind = {}) const
    {
        QList<SidebarModel::Row> out;
        for (const auto &row : sidebar->projectRows()) {
            if (row.projectID == projectID && (!kind || row.kind == *kind))
                out.append(row);
        }
        return out;
    }
    QList<RowKind> kinds() const
    {
        QList<RowKind> out;
        for (const auto &row : sidebar->projectRows())
            out.append(row.kind);
        return out;
    }

    ManualTimers timers;
    ScriptedLinks links{timers};
    std::unique_ptr<WorkspaceState> state;
    std::unique_ptr<SidebarModel> sidebar;
};

// With 25 sessions the rows go 10, 20, 25. The button names what the next click brings, the
// smaller of ten and the rest: 15 hidden gives "Show 10 More", 5 hidden gives "Show 5 More". The
// accessible text tells the whole hidden number instead.
TEST_F(SidebarModelTest, ShowMoreOpensTenAtATime)
{
    const Project big = folder(u"big"_s);
    state->setProjects({big});
    state->setSessions(sessionsIn(big, 25, 1000));
    const struct {
        int sessions;
        QString more;
        int hidden;
    } pages[] = {{10, u"Show 10 More"_s, 15}, {20, u"Show 5 More"_s, 5}, {25, {}, 0}};
    for (const auto &page : pages) {
        SCOPED_TRACE(page.sessions);
        EXPECT_EQ(rowsOf(big.id, RowKind::session).size(), page.sessions);
        const auto more = rowsOf(big.id, RowKind::showMore);
        if (page.hidden == 0) {
            EXPECT_TRUE(more.isEmpty());
            // Nothing is hidden on the last page, so there is no button to read or press.
            break;
        }
        ASSERT_EQ(more.size(), 1);
        EXPECT_EQ(more[0].text, page.more);
        EXPECT_EQ(more[0].accessibleText, u"Show more conversations, %1 hidden"_s.arg(page.hidden));
        sidebar->showMore(big.id);
    }
}

TEST_F(SidebarModelTest, OnlyTheNewestGroupStartsOpenAndTheUsersChoiceHoldsAcrossASearch)
{
    const Project older = folder(u"older"_s), newer = folder(u"newer"_s), empty = folder(u"empty"_s, false);
    state->setProjects({older, newer, empty});
    EXPECT_EQ(kinds(), (QList<RowKind>{RowKind::groupHeader, RowKind::groupHeader, RowKind::groupHeader,
                                       RowKind::addFolder}))
        << "no group has a session: all start collapsed";
    for (const auto &row : sidebar->projectRows())
        EXPECT_TRUE(row.trailing.isEmpty() || row.trailing == u"new"_s) << "an empty group shows no count";

    // The newest session decides, not the number of them: "newer" has two from 500 down, "older"
    // three from 100 down, so "newer" opens.
    state->setSessions(sessionsIn(older, 3, 100) + sessionsIn(newer, 2, 500));
    EXPECT_TRUE(rowsOf(newer.id, RowKind::groupHeader)[0].expanded);
    const auto olderHeader = rowsOf(older.id, RowKind::groupHeader)[0];
    EXPECT_FALSE(olderHeader.expanded);
    EXPECT_EQ(olderHeader.trailing, u"3"_s);
    EXPECT_EQ(olderHeader.accessibleText, u"older, collapsed, 3 sessions"_s);
    // One session, for the singular in the accessible text; the next call puts the three back.
    state->setSessions(sessionsIn(older, 1, 100) + sessionsIn(newer, 2, 500));
    EXPECT_EQ(rowsOf(older.id, RowKind::groupHeader)[0].accessibleText, u"older, collapsed, 1 session"_s);
    state->setSessions(sessionsIn(older, 3, 100) + sessionsIn(newer, 2, 500));
    EXPECT_EQ(rowsOf(empty.id, RowKind::groupHeader)[0].trailing, u"new"_s) << "unknown to OpenCode: never a count";
    // An open group has its row for a new session; "newer" is the open one here.
    EXPECT_EQ(rowsOf(newer.id, RowKind::newSession).size(), 1);

    // While searching every group counts as open, so a click there closes it for later.
    sidebar->setQuery(u"Talk"_s);
    EXPECT_EQ(sidebar->projectsHeader(), u"Results"_s);
    sidebar->toggle(newer.id);
    sidebar->setQuery({});
    EXPECT_FALSE(rowsOf(newer.id, RowKind::groupHeader)[0].expanded);
}

// A session chosen from outside the list, as the previous and next session commands and a
// relaunch do, gets its row shown: its folded group opens, and pages open down to it, also
// when the lists arrive after the choice. A group folded afterwards stays folded.
TEST_F(SidebarModelTest, ASessionChosenElsewhereHasItsRowShown)
{
    const Project older = folder(u"older"_s), newer = folder(u"newer"_s);
    // Looks through the rows as the sidebar shows them, so a session in a folded group or beyond
    // the open pages does not count.
    const auto shown = [this](const QString &projectID, const QString &sessionID) {
        for (const auto &row : rowsOf(projectID, RowKind::session)) {
            if (row.selection && row.selection->session && row.selection->session->id == sessionID)
                return true;
        }
        return false;
    };
    // "older" starts folded because "newer" has the newer sessions. Number 14 is the fifteenth
    // session, so the first page of ten has to grow to twenty.
    const struct {
        const char *name;
        bool listsFirst;
        QString project;
        QString session;
    } cases[] = {
        {"a folded group", true, older.id, older.id + u"-2"_s},
        {"past the first page", true, newer.id, newer.id + u"-14"_s},
        {"chosen before the lists came", false, older.id, older.id + u"-1"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new sidebar for each case, as it remembers which groups were opened and how many
        // pages; lists and selection are emptied along with it.
        sidebar = std::make_unique<SidebarModel>(*state);
        state->setProjects({});
        state->setSessions({});
        state->setSelection(std::nullopt);
        const QList<Session> sessions = sessionsIn(older, 3, 100) + sessionsIn(newer, 25, 500);
        Session chosen;
        for (const Session &s : sessions) {
            if (s.id == c.session)
                chosen = s;
        }
        if (c.listsFirst) {
            state->setProjects({older, newer});
            state->setSessions(sessions);
            // Makes sure the row was hidden before the choice; otherwise the check after it would
            // prove nothing.
            ASSERT_FALSE(shown(c.project, c.session));
            state->setSelection(WorkspaceSelection::of(chosen));
        } else {
            // The selection names a session no list holds yet. The sidebar has to remember that
            // and open the group when the lists come.
            state->setSelection(WorkspaceSelection::of(chosen));
            state->setProjects({older, newer});
            state->setSessions(sessions);
        }
        EXPECT_TRUE(shown(c.project, c.session));

        sidebar->toggle(c.project);
        // One more session makes the lists change once more while the chosen session is still
        // selected. That must not count as a new choice and open the group again.
        state->setSessions(sessions + sessionsIn(folder(u"third"_s), 1, 50));
        EXPECT_FALSE(rowsOf(c.project, RowKind::groupHeader)[0].expanded) << "folded by the person, it stays so";
    }
}

TEST_F(SidebarModelTest, ASearchOfSpacesOpensEverythingButFiltersNothing)
{
    const Project a = folder(u"a"_s), b = folder(u"b"_s);
    state->setProjects({a, b});
    // Twelve sessions are more than a page, and "b" is not the newest group, so without a search
    // two of them and the whole of "b" would be out of sight.
    state->setSessions(sessionsIn(a, 12, 100) + sessionsIn(b, 1, 50));
    sidebar->setQuery(u"   "_s);
    // The spaces are kept as typed and not trimmed to an empty search; that is why the header
    // reads "Results".
    EXPECT_EQ(state->search(), u"   "_s);
    EXPECT_EQ(sidebar->projectsHeader(), u"Results"_s);
    EXPECT_EQ(rowsOf(a.id, RowKind::session).size(), 12) << "every session of every group";
    EXPECT_EQ(rowsOf(b.id, RowKind::session).size(), 1);
    EXPECT_FALSE(kinds().contains(RowKind::newSession));
    EXPECT_FALSE(kinds().contains(RowKind::addFolder));
    EXPECT_FALSE(kinds().contains(RowKind::showMore));

    // The state asks the Mac with the spaces as typed, once the typing rests.
    links.on(u"sessions"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
    // The request goes out when the delay has passed on the manual clock; the single search
    // results in a single request.
    timers.advance(WorkspaceState::searchDelay);
    ASSERT_EQ(links.requests(u"sessions"_s).size(), 1);
    EXPECT_EQ(links.requests(u"sessions"_s)[0].search, u"   "_s);
}

TEST_F(SidebarModelTest, AnEmptyResultSaysSoOnceLoadingEnds)
{
    state->setProjects({}); // the Mac has none
    state->setSearch(u"zzz"_s);
    // The same empty list reads differently by the search: with one it says there are no results,
    // without one it offers to add a folder.
    EXPECT_EQ(kinds(), QList<RowKind>{RowKind::noResults});
    state->setSearch({});
    EXPECT_EQ(kinds(), QList<RowKind>{RowKind::addFolder});
}

TEST_F(SidebarModelTest, PlacesOfferNewChatAndModelSourcesOnlyWhereTheyApply)
{
    // Joins a row's text and its trailing mark, so two pending sources show as "Model Sources[2]".
    auto texts = [&] {
        QStringList out;
        for (const auto &row : sidebar->placeRows())
            out.append(row.text + (row.trailing.isEmpty() ? QString() : u'[' + row.trailing + u']'));
        return out;
    };
    sidebar->setPendingSources(2);
    // Until the Mac lists its projects, New Chat holds its place and leads nowhere yet.
    EXPECT_EQ(texts(), (QStringList{u"New Chat"_s, u"Scheduled"_s, u"MCP Servers"_s, u"Model Sources[2]"_s}));
    EXPECT_EQ(sidebar->placeRows()[0].selection, std::nullopt);
    // An empty list is an answer, unlike no list yet: now it is known that there is no chats
    // project, and New Chat goes away.
    state->setProjects({});
    EXPECT_EQ(texts(), (QStringList{u"Scheduled"_s, u"MCP Servers"_s, u"Model Sources[2]"_s})) << "a Mac without chats";
    Project chats{u"chats"_s, u"/chats"_s};
    chats.scratch = true;
    state->setProjects({chats});
    EXPECT_EQ(sidebar->placeRows()[0].selection, WorkspaceSelection::of(chats));
    EXPECT_TRUE(rowsOf(u"chats"_s, RowKind::newSession).isEmpty()) << "the chats group has no new-session row";

    store.add(peer(u"m1"_s, u"Studio"_s, DeviceRole::mac, 'c'));
    // Model Sources goes with the switch although two are still pending: the place belongs to this
    // Mac alone.
    state->switchMac(state->pairedMacs()[0]);
    EXPECT_EQ(texts(), (QStringList{u"Scheduled"_s, u"MCP Servers"_s}));
}

// A paired Mac that does not answer takes most of a minute to give up on: meanwhile the sidebar
// says what is being tried, and then shows the link's failure whole, with what it tried; a
// refresh says it again.
TEST_F(SidebarModelTest, APairedMacThatDoesNotAnswerSaysWhatIsTriedAndThenWhatWasTried)
{
    using namespace std::chrono_literals;
    // Put together with the same functions as the real message, so the whole text can be compared;
    // a later check makes sure it names something the person can look at.
    const QString failure = LinkText::withTried(
        LinkText::macUnreachable.toString(), {LinkText::localNetworkTried(0, false), LinkText::cloudHasNoRecord.toString()});
    Wire::Event failed = ScriptedLinks::event(u"failed"_s, failure);
    failed.local = true;
    // Both requests fail after 47 seconds of the manual clock and then end, so the wait can be
    // observed without waiting.
    const ScriptedLinks::Script unreachable{{{failed, 47s}, {Wire::Event(Wire::EventKind::done), 0ms}}};
    links.on(u"sessions"_s, unreachable);
    links.on(u"projects"_s, unreachable);
    store.add(peer(u"m1"_s, u"Studio"_s, DeviceRole::mac, 'c'));

    // value(0) gives an empty row when there are none, so a missing row fails the comparison and
    // does not read past the end.
    const auto first = [&] { return sidebar->projectRows().value(0); };
    // Several rounds, because an event that is handled may queue another. No time passes on the
    // manual clock.
    const auto settle = [] {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    };
    state->switchMac(state->pairedMacs()[0]);
    settle();
    EXPECT_EQ(first().kind, RowKind::status);
    EXPECT_EQ(first().text, u"Looking for Studio on the local network, then through the cloud folder (up to a minute)…"_s);

    // Exactly the scripted delay, so the failure has just arrived and the status row gives way to
    // it.
    timers.advanceSettling(47s);
    settle();
    EXPECT_EQ(first().kind, RowKind::error);
    EXPECT_EQ(first().text, failure);
    EXPECT_TRUE(failure.contains(u"Avahi daemon running on both computers"_s)) << failure.toStdString();

    // The scripts are still in place, so the second try takes the same 47 seconds and ends in the
    // same way.
    state->refresh();
    settle();
    EXPECT_EQ(first().kind, RowKind::status) << "a refresh is a new wait, and says so";
    timers.advanceSettling(47s);
    settle();
    EXPECT_EQ(first().kind, RowKind::error);

    // This Mac answers at once: it never says it is looking.
    links.on(u"sessions"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
    links.on(u"projects"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
    state->switchMac(std::nullopt);
    // Read without running the event loop first, so even before the answers are handled there is
    // no row that says it is looking.
    EXPECT_NE(first().kind, RowKind::status);
}

TEST_F(SidebarModelTest, MacPickerMarksTheActiveMacAndItsFailures)
{
    MacPickerModel picker(*state);
    store.add(peer(u"p1"_s, u"Phone"_s, DeviceRole::phone, 'a'));
    auto studio = peer(u"m1"_s, u"Studio"_s, DeviceRole::mac, 'c');
    studio.legacy = true;
    store.add(studio);

    // This Mac comes first although it is not in the store. The phone is in the store but gets no
    // row, so there are two.
    QList<MacPickerModel::Row> rows = picker.rows();
    ASSERT_EQ(rows.size(), 2) << "phones are not Macs";
    EXPECT_EQ(rows[0].title, u"This Mac"_s);
    EXPECT_EQ(rows[0].dot, Dot::green);
    EXPECT_EQ(rows[0].accessibleText, u"This Mac, active"_s);
    EXPECT_FALSE(rows[0].legacy);
    // A Mac not in use is gray whatever its condition; green and red are for the active one.
    EXPECT_EQ(rows[1].dot, Dot::gray);
    EXPECT_TRUE(rows[1].legacy);

    links.on(u"sessions"_s, QList<Wire::Event>{ScriptedLinks::event(u"failed"_s, u"Studio is unreachable"_s)});
    picker.choose(rows[1]);
    // Choosing starts the requests, and their failure arrives through queued events. Without this
    // the red dot would not be there yet.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    rows = picker.rows();
    EXPECT_EQ(rows[0].dot, Dot::gray);
    EXPECT_EQ(rows[1].dot, Dot::red);
    EXPECT_EQ(rows[1].accessibleText, u"Studio, active, unreachable"_s);

    // Revoked while in use: the workspace is back on this Mac, whose row is the active one.
    store.remove(u"m1"_s);
    // The rows are asked for again because the removal does not reach the copy taken before.
    rows = picker.rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_TRUE(rows[0].active);
}

// Something wrong on this Mac though its server answers (the tools' port is taken) is its
// status while the workspace works on it, and no paired Mac's.
TEST_F(SidebarModelTest, ALocalProblemIsThisMacsStatus)
{
    const QString problem = u"Port 8767 is in use by python3 (process 77), so OpenCode can't reach Kestrel's own tools."_s;
    sidebar->setLocalProblem(problem);
    // The picker is given a question and not an answer: it asks anew for the rows, so at the end
    // of the test the dot turns green without a new picker.
    MacPickerModel picker(*state, [&] { return sidebar->localProblem().has_value(); });
    store.add(peer(u"m1"_s, u"Studio"_s, DeviceRole::mac, 'c'));
    QList<MacPickerModel::Row> rows = picker.rows();
    EXPECT_EQ(rows[0].dot, Dot::orange);
    EXPECT_EQ(rows[0].accessibleText, u"This Mac, active, needs attention"_s);
    ASSERT_FALSE(sidebar->projectRows().isEmpty());
    // Compares the whole row, symbol included, and requires it to be the first, above the groups.
    EXPECT_EQ(sidebar->projectRows().first(),
              (SidebarModel::Row{RowKind::status, problem, u"exclamationmark.triangle"_s}));

    // Both lists end without an error, which is what makes Studio's dot green after the switch.
    links.on(u"sessions"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
    links.on(u"projects"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
    picker.choose(rows[1]);
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    rows = picker.rows();
    // The problem is still set at this point; the dot is gray because this Mac is not the active
    // one.
    EXPECT_EQ(rows[0].dot, Dot::gray);
    EXPECT_EQ(rows[1].dot, Dot::green);
    EXPECT_TRUE(sidebar->projectRows().isEmpty() || sidebar->projectRows().first().text != problem);

    state->switchMac(std::nullopt);
    sidebar->setLocalProblem(std::nullopt);
    EXPECT_EQ(picker.rows()[0].dot, Dot::green);
}

// Two paired Macs of one host name: each row carries the short form of its id, so switching
// picks the intended one; a phone of that name makes no Mac's row longer.
TEST_F(SidebarModelTest, MacPickerTellsMacsOfOneNameApart)
{
    MacPickerModel picker(*state);
    // The short form is the first six characters of the id: "AB12CD34-0000" becomes "AB12CD". It
    // is added only where two Macs share a name; the phone "Studio" does not count, so the Mac
    // "Studio" keeps its plain title.
    store.add(peer(u"AB12CD34-0000"_s, u"MacBook Pro"_s, DeviceRole::mac, 'a'));
    store.add(peer(u"EF56AB78-0000"_s, u"MacBook Pro"_s, DeviceRole::mac, 'b'));
    store.add(peer(u"p1"_s, u"Studio"_s, DeviceRole::phone, 'c'));
    store.add(peer(u"m3"_s, u"Studio"_s, DeviceRole::mac, 'd'));
    QStringList titles;
    for (const MacPickerModel::Row &row : picker.rows())
        titles.append(row.title);
    EXPECT_EQ(titles, (QStringList{u"This Mac"_s, u"MacBook Pro \u00B7 AB12CD"_s, u"MacBook Pro \u00B7 EF56AB"_s,
                                   u"Studio"_s}));
    // Row 2 is the second MacBook Pro, after this Mac and the first one. The check goes by the id,
    // since the name alone would fit both.
    picker.choose(picker.rows()[2]);
    ASSERT_TRUE(state->activePeer());
    EXPECT_EQ(state->activePeer()->id, u"EF56AB78-0000"_s);
    EXPECT_TRUE(picker.rows()[2].accessibleText.startsWith(u"MacBook Pro \u00B7 EF56AB, active"_s));
}

} // namespace
} // namespace kestrel::test
