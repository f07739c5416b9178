/*
 * Runs ScheduleListModel against scripted Wire answers and timers that move only when a test
 * advances them, so no real link or waiting is involved. A test scripts the answer to a request
 * name with links.on, calls the model, lets settle() deliver the answer through the store, then
 * reads the model's rows and texts or the requests the links recorded. A script has to be in place
 * before the call or the timer step that sends its request. The tests cover filters and search,
 * row actions, suggestions, the time zone note, following a running task and the clock-driven
 * texts.
 */
#include "desktop/pages/schedulelistmodel.h"

#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Filter = ScheduleListModel::Filter;

// Closes the scripted answers below: each ends with this event after its schedules or failure
// event.
const Wire::Event done{Wire::EventKind::done};
// A fixed noon in UTC, handed to the models as their clock where a test does not need time to
// pass.
const QDateTime now = QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);

// Builds a recurring task, or with ranOnce a one-time task that ran a day before now. Leaving
// enabled unset counts as active, as task a shows in the filter cases; a one-time task that has
// run and is disabled counts as completed, not paused.
ScheduledTask task(const QString &id, const QString &name, std::optional<bool> enabled = {}, bool ranOnce = false)
{
    ScheduledTask t;
    t.id = id;
    t.name = name;
    t.prompt = u"Prompt of "_s + id;
    // The id goes into the prompt and the project too, so a search can match one task through one
    // field alone: "c-re" is found only in "/home/sam/c-repo".
    t.project = u"/home/sam/"_s + id + u"-repo"_s;
    t.enabled = enabled;
    if (ranOnce) {
        t.runAt = Date::fromDateTime(now.addDays(-1));
        t.lastOutcome = u"succeeded"_s;
    } else {
        t.cron = u"0 9 * * 1-5"_s;
    }
    return t;
}

// With zone left out the event carries no time zone at all, which is one of the cases of the zone
// note test.
Wire::Event schedules(QList<ScheduledTask> tasks, std::optional<QString> zone = {})
{
    Wire::Event event(Wire::EventKind::schedules);
    event.tasks = std::move(tasks);
    event.timeZone = std::move(zone);
    return event;
}

// Handling one event can post another, so the queue is run a fixed number of times. This does not
// move the manual timers: a wait in the model ends only through timers.advance.
void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

QStringList ids(const QList<ScheduledTask> &tasks)
{
    QStringList out;
    for (const ScheduledTask &t : tasks)
        out.append(t.id);
    return out;
}

class ScheduleListModelTest : public ::testing::Test {
protected:
    // Scripts the next list answer and has the model fetch it. It returns after settle(), so the
    // caller can read the new rows straight away. It also adds one schedule.list request to the
    // record, so tests that count requests take their baseline afterwards.
    void list(QList<ScheduledTask> tasks, std::optional<QString> zone = {})
    {
        links.on(u"schedule.list"_s, QList<Wire::Event>{schedules(std::move(tasks), std::move(zone)), done});
        model.refresh();
        settle();
    }

    // The order of these members matters: the links use the timers, the store uses the links, and
    // the model uses the store, the timers and the opened list. They are destroyed in reverse, so
    // the model goes first.
    ManualTimers timers;
    ScriptedLinks links{timers};
    ScheduleStore store{links.maker(LinkTarget::local(QByteArray(32, 'k')))};
    QList<Session> opened;
    // Clock, zone and locale are all pinned here, so the expected texts do not depend on the
    // machine that runs the test.
    ScheduleListModel model{store, {[this](const Session &s) { opened.append(s); }, [] { return now; },
                                    QByteArray("America/New_York"), QLocale(QLocale::English, QLocale::UnitedStates),
                                    &timers}};
};

TEST_F(ScheduleListModelTest, ChipsSortTasksByStateAndTheSearchNarrowsThemWithTheRightEmptyText)
{
    list({task(u"a"_s, u"Weekly report"_s), task(u"b"_s, u"Nightly build"_s, false), task(u"c"_s, u"Launch"_s, false, true)});
    // The search ignores case and looks in name ("REPORT"), prompt ("prompt of b") and project
    // ("c-re"). A single space filters nothing out but still hides the suggestions, which appear
    // only with the all filter and an untouched search. The cases run on one model, so each also
    // checks that the filter and search before it are gone.
    const struct {
        Filter filter;
        QString search;
        QStringList shown;
        QString empty;
        bool suggestions;
    } cases[] = {
        {Filter::all, {}, {u"a"_s, u"b"_s, u"c"_s}, {}, true},
        {Filter::active, {}, {u"a"_s}, {}, false},
        {Filter::paused, {}, {u"b"_s}, {}, false},
        {Filter::completed, {}, {u"c"_s}, {}, false},
        {Filter::all, u"REPORT"_s, {u"a"_s}, {}, false},
        {Filter::all, u"prompt of b"_s, {u"b"_s}, {}, false},
        {Filter::all, u"c-re"_s, {u"c"_s}, {}, false},
        {Filter::all, u" "_s, {u"a"_s, u"b"_s, u"c"_s}, {}, false},
        {Filter::paused, u"x"_s, {}, u"No scheduled tasks match \"x\"."_s, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(ScheduleListModel::filterLabel(c.filter).toStdString() + " / " + c.search.toStdString());
        model.setFilter(c.filter);
        model.setSearch(c.search);
        EXPECT_EQ(ids(model.visibleTasks()), c.shown);
        // An empty text in the table means the case makes no claim about emptyText(), not that the
        // text has to be empty.
        if (!c.empty.isEmpty()) {
            EXPECT_EQ(model.emptyText(), c.empty);
        }
        EXPECT_EQ(model.showsSuggestions(), c.suggestions);
    }

    list({});
    // The last case left "x" in the search. With it still set, the empty list would give the
    // no-match text instead of the text of each filter.
    model.setSearch({});
    const struct {
        Filter filter;
        QString text;
    } empties[] = {
        {Filter::all, u"Nothing scheduled yet. Start from a suggestion below, or add a task of your own."_s},
        {Filter::active, u"No active tasks."_s},
        {Filter::paused, u"No paused tasks."_s},
        {Filter::completed, u"No completed tasks. One-time tasks land here after they run."_s},
    };
    for (const auto &e : empties) {
        model.setFilter(e.filter);
        EXPECT_EQ(model.emptyText(), e.text);
        EXPECT_EQ(model.placeholder(), ScheduleListModel::Placeholder::empty);
    }
}

TEST_F(ScheduleListModelTest, RowActionsSendTheWholeTaskOrOnlyItsIdAndDeleteAsksFirst)
{
    ScheduledTask ran = task(u"a"_s, u"Report"_s);
    ran.lastSessionID = u"ses_9"_s;
    ran.lastOutcome = u"succeeded"_s;
    list({ran, task(u"b"_s, u"Build"_s, false)});
    // These answers hold no tasks. The checks on the rows and on open() therefore come before any
    // of these requests is sent.
    links.on(u"schedule.save"_s, QList<Wire::Event>{schedules({}), done});
    links.on(u"schedule.run"_s, QList<Wire::Event>{schedules({}), done});
    links.on(u"schedule.delete"_s, QList<Wire::Event>{schedules({}), done});

    // A copy of the rows, so the checks below describe the list as it was first answered. Task a
    // has a session to open; task b is paused and has not run.
    const QList<ScheduleListModel::Row> rows = model.rows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(rows[0].hasLatestRun);
    EXPECT_EQ(rows[0].switchTip, u"Pause"_s);
    EXPECT_TRUE(rows[1].muted);
    EXPECT_FALSE(rows[1].switchOn);
    EXPECT_EQ(rows[1].switchTip, u"Resume"_s);
    EXPECT_FALSE(rows[1].dot.has_value()) << "no run yet: a ring";

    // What open() does depends on the task: a has a last session, so that session is handed to the
    // callback, while b has none, so its editor opens instead.
    model.open(u"a"_s);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].id, u"ses_9"_s);
    model.open(u"b"_s);
    ASSERT_TRUE(model.editor().has_value());
    EXPECT_EQ(model.editor()->id(), u"edit:b"_s);
    model.closeEditor();

    // Both actions go out before settle(). Saving needs the whole task from the list, and an empty
    // answer handled first could already have taken it away.
    model.setEnabled(u"b"_s, true);
    model.runNow(u"a"_s);
    settle();
    const auto saved = links.requests(u"schedule.save"_s);
    ASSERT_EQ(saved.size(), 1);
    // Built afresh with enabled set to true and compared whole, so a field that got lost or
    // altered on the way to the request would show.
    ScheduledTask resumed = task(u"b"_s, u"Build"_s, true);
    EXPECT_EQ(saved[0].task, resumed) << "the whole task travels, only enabled changed";
    const auto run = links.requests(u"schedule.run"_s);
    ASSERT_EQ(run.size(), 1);
    EXPECT_EQ(run[0].taskID, u"a"_s);
    EXPECT_FALSE(run[0].task.has_value());

    // No name is set, which makes the title fall back to "Untitled task".
    ScheduledTask untitled;
    untitled.id = u"u"_s;
    untitled.cron = u"0 9 * * *"_s;
    list({untitled});
    model.askToDelete(u"u"_s);
    EXPECT_EQ(model.deleteTitle(), u"Delete \"Untitled task\"?"_s);
    // Dismissing drops the question, so it is asked again before confirmDelete().
    model.dismissDelete();
    EXPECT_TRUE(links.requests(u"schedule.delete"_s).isEmpty());
    model.askToDelete(u"u"_s);
    model.confirmDelete();
    settle();
    const auto deleted = links.requests(u"schedule.delete"_s);
    // One request in all, counted after settle(): the dismissed question sent nothing, not even
    // late.
    ASSERT_EQ(deleted.size(), 1);
    EXPECT_EQ(deleted[0].taskID, u"u"_s);
    EXPECT_FALSE(deleted[0].task.has_value());
}

TEST_F(ScheduleListModelTest, SuggestionsOpenANewTaskFromTheirTemplate)
{
    model.newTask();
    EXPECT_EQ(model.editor()->id(), u"new:"_s);
    // Replaces the blank new-task editor. The id takes on the suggestion's id, "new:" becoming
    // "new:suggest-weekly", which tells the two editors apart.
    model.useSuggestion(u"suggest-weekly"_s);
    ASSERT_TRUE(model.editor()->templateTask.has_value());
    const ScheduledTask &t = *model.editor()->templateTask;
    EXPECT_EQ(model.editor()->id(), u"new:suggest-weekly"_s);
    EXPECT_EQ(t.name, u"Weekly review"_s);
    // Minute 0, hour 16, weekday 5: Fridays at 16:00, which the cadence text below has to agree
    // with. Project and enabled stay unset in the template.
    EXPECT_EQ(t.cron, u"0 16 * * 5"_s);
    EXPECT_FALSE(t.project.has_value());
    EXPECT_FALSE(t.enabled.has_value());
    // The time half of the expected text comes from clockText with the fixture's locale, so this
    // checks the weekday and how the parts join, not how a clock time is written.
    EXPECT_EQ(model.cadence(t), u"Fridays at "_s + ScheduleText::clockText(16, 0, QLocale(QLocale::English, QLocale::UnitedStates)));
}

TEST_F(ScheduleListModelTest, TheZoneNoteShowsOnlyForAnotherKnownZone)
{
    EXPECT_FALSE(model.timeZoneNote().has_value()) << "before the first answer";
    // The model's own zone is America/New_York, so that answer needs no note. Mars/Olympus is no
    // known zone and the last case names none; both follow Berlin on the same model, so they also
    // show that its note goes away again.
    const struct {
        std::optional<QString> zone;
        std::optional<QString> note;
    } cases[] = {
        {u"America/New_York"_s, {}},
        {u"Europe/Berlin"_s, u"Times are your Mac's local time (Europe/Berlin)."_s},
        {u"Mars/Olympus"_s, {}},
        {std::nullopt, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zone.value_or(u"none"_s).toStdString());
        list({}, c.zone);
        EXPECT_EQ(model.timeZoneNote(), c.note);
    }
}

TEST_F(ScheduleListModelTest, ProgressOnlyWhileAnEmptyListLoadsAndNothingAfterAFailure)
{
    // The failure arrives 100 ms after the request. That gap is what lets the test see the loading
    // state before the answer.
    links.on(u"schedule.list"_s, ScriptedLinks::Script{{{ScriptedLinks::event(u"failed"_s, u"Mac unreachable"_s), 100ms}, {done, 0ms}}});
    model.appeared();
    // Checked without settle(), so appeared() itself has to put the model into its loading state.
    EXPECT_EQ(model.placeholder(), ScheduleListModel::Placeholder::progress);
    timers.advance(100ms);
    settle();
    // The list is still empty, but the placeholder gives way to the error line. The suggestions
    // stay.
    EXPECT_EQ(model.placeholder(), ScheduleListModel::Placeholder::none);
    EXPECT_EQ(model.errorLine(), u"Mac unreachable"_s);
    EXPECT_TRUE(model.showsSuggestions());
}

TEST_F(ScheduleListModelTest, ARunningRowFollowsTheRunToItsOutcomeWhileThePageIsShown)
{
    ScheduledTask idle = task(u"a"_s, u"Report"_s);
    list({idle});
    ScheduledTask running = idle;
    running.lastOutcome = u"running"_s;
    running.lastRun = Date::fromDateTime(now);
    ScheduledTask succeeded = running;
    succeeded.lastOutcome = u"succeeded"_s;
    succeeded.lastSessionID = u"ses_1"_s;
    // Counts every schedule.list request so far, including the one list() made above; the checks
    // compare with a baseline for that reason.
    const auto lists = [this] { return links.requests(u"schedule.list"_s).size(); };
    const auto step = [this](std::chrono::milliseconds by) {
        timers.advance(by);
        settle();
    };

    links.on(u"schedule.run"_s, QList<Wire::Event>{schedules({running}), done});
    // From here a refresh still finds the task running, in place of the idle answer that list()
    // scripted.
    links.on(u"schedule.list"_s, QList<Wire::Event>{schedules({running}), done});
    const qsizetype before = lists();
    model.runNow(u"a"_s);
    settle();
    ASSERT_EQ(model.rows().size(), 1);
    EXPECT_EQ(model.rows()[0].outcomeText, u"Running now"_s);
    // Stops 1 ms short of the wait, then takes that last millisecond, which pins the request to
    // the exact end of runningFollowUp.
    step(ScheduleListModel::runningFollowUp - 1ms);
    EXPECT_EQ(lists(), before) << "not before the wait";
    step(1ms);
    EXPECT_EQ(lists(), before + 1);
    EXPECT_EQ(model.rows()[0].outcomeText, u"Running now"_s);

    links.on(u"schedule.list"_s, QList<Wire::Event>{schedules({succeeded}), done});
    // The previous answer still said running, so it started a second wait of the same length. This
    // answer brings the outcome and ends the chain.
    step(ScheduleListModel::runningFollowUp);
    EXPECT_EQ(lists(), before + 2);
    EXPECT_TRUE(model.rows()[0].outcomeText.startsWith(u"Last run succeeded"_s)) << model.rows()[0].outcomeText.toStdString();
    EXPECT_TRUE(model.rows()[0].hasLatestRun);
    step(ScheduleListModel::runningFollowUp * 4);
    EXPECT_EQ(lists(), before + 2) << "nothing runs: nothing more is asked";

    // A failed answer stops the following: the error line stays until the user asks again.
    links.on(u"schedule.run"_s, QList<Wire::Event>{schedules({running}), done});
    links.on(u"schedule.list"_s, QList<Wire::Event>{ScriptedLinks::event(u"failed"_s, u"Mac unreachable"_s), done});
    model.runNow(u"a"_s);
    settle();
    step(ScheduleListModel::runningFollowUp);
    EXPECT_EQ(lists(), before + 3);
    EXPECT_EQ(model.errorLine(), u"Mac unreachable"_s);
    // The failure brought no tasks, so the last list received still has the run going. Four more
    // waits without a request show that following depends on the last answer having succeeded, not
    // just on a running row.
    step(ScheduleListModel::runningFollowUp * 4);
    EXPECT_EQ(lists(), before + 3);

}

TEST(ScheduleListFollowUp, OnlyAPageOnScreenFollowsARunAndOneShownAgainPicksItUp)
{
    ManualTimers timers;
    ScriptedLinks links{timers};
    ScheduleStore store{links.maker(LinkTarget::local(QByteArray(32, 'k')))};
    // Makes one model per call over the shared store, as when a page is closed and opened again
    // while the store lives on.
    const auto page = [&] {
        return std::make_unique<ScheduleListModel>(
            store, ScheduleListModel::Options{{}, [] { return now; }, {}, QLocale::c(), &timers});
    };
    ScheduledTask running = task(u"a"_s, u"Report"_s);
    running.lastOutcome = u"running"_s;
    ScheduledTask failed = running;
    failed.lastOutcome = u"failed"_s;
    links.on(u"schedule.list"_s, QList<Wire::Event>{schedules({running}), done});

    auto first = page();
    first->appeared();
    settle();
    ASSERT_EQ(links.requests(u"schedule.list"_s).size(), 1);
    // Takes the model away in the middle of its wait. The timers and the store remain, so a wait
    // left behind would still send its request in the advance below.
    first.reset();
    timers.advance(ScheduleListModel::runningFollowUp * 4);
    settle();
    EXPECT_EQ(links.requests(u"schedule.list"_s).size(), 1) << "no page left to follow the run";

    // Only the second page's follow-up can fetch this: the store still holds the first list, with
    // the run going, and appeared() makes do with it.
    links.on(u"schedule.list"_s, QList<Wire::Event>{schedules({failed}), done});
    auto second = page();
    second->appeared();
    settle();
    EXPECT_EQ(links.requests(u"schedule.list"_s).size(), 1) << "the store has its list: load asks nothing";
    timers.advance(ScheduleListModel::runningFollowUp);
    settle();
    EXPECT_EQ(links.requests(u"schedule.list"_s).size(), 2);
    ASSERT_EQ(second->rows().size(), 1);
    EXPECT_TRUE(second->rows()[0].outcomeText.startsWith(u"Last run failed"_s));
}

// The rows' relative times follow the clock while the page is shown: every wake changes a
// text, no text changes without one, a new list is followed at once, and the Mac is asked nothing.
TEST(ScheduleListTimes, RelativeTimesMoveOnWithTheClockWithoutAskingTheMac)
{
    ManualTimers timers;
    ScriptedLinks links{timers};
    ScheduleStore store{links.maker(LinkTarget::local(QByteArray(32, 'k')))};
    // Reads the time from the manual timers, so one advance moves both the model's waits and the
    // now its texts are computed from. With a fixed clock a wake would find the same texts.
    const auto clock = [&timers] {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(timers.wallNow().time_since_epoch());
        return QDateTime::fromMSecsSinceEpoch(since.count(), Qt::UTC);
    };
    ScheduleListModel model{store, {{}, clock, {}, QLocale(QLocale::English, QLocale::UnitedStates), &timers}};
    int wakes = 0;
    QObject::connect(&model, &ScheduleListModel::timesChanged, [&wakes] { ++wakes; });
    // Collects both texts of every row that can hold a relative time, so a change in any row shows
    // up in one comparison.
    const auto texts = [&model] {
        QStringList out;
        for (const ScheduleListModel::Row &row : model.rows())
            out << row.statusLine << row.outcomeText;
        return out;
    };
    const auto answer = [&](QList<ScheduledTask> tasks) {
        links.on(u"schedule.list"_s, QList<Wire::Event>{schedules(std::move(tasks)), done});
        model.refresh();
        settle();
    };

    const QDateTime start = clock();
    ScheduledTask next = task(u"a"_s, u"Report"_s);
    // 2 h 30 min 20 s ahead, which reads "in 2 hours". Its whole minutes fall 20 s into each
    // minute of the test and those of the audit, run 30 s ago, fall 30 s into it, so the two rows
    // do not change in the same second.
    next.nextFire = Date::fromDateTime(start.addSecs(2 * 3600 + 30 * 60 + 20));
    ScheduledTask ran = task(u"b"_s, u"Audit"_s);
    ran.lastOutcome = u"succeeded"_s;
    ran.lastRun = Date::fromDateTime(start.addSecs(-30));
    // Paused: its next run is not shown.
    ScheduledTask still = task(u"c"_s, u"Triage"_s, false);
    still.nextFire = Date::fromDateTime(start.addSecs(600));
    answer({next, ran, still});
    ASSERT_EQ(model.rows().size(), 3);
    EXPECT_EQ(model.rows()[0].statusLine.section(u" \u00B7 "_s, -1), u"Next run in 2 hours"_s);
    EXPECT_EQ(model.rows()[1].outcomeText, u"Last run succeeded now"_s);
    const qsizetype asked = links.requests(u"schedule.list"_s).size();

    // Three hours, a second at a time.
    QStringList shown = texts();
    int changes = 0;
    for (int second = 1; second <= 3 * 3600; ++second) {
        const int before = wakes;
        timers.advance(1s);
        // Inside this loop now is the list of texts and hides the fixed time of the same name
        // above.
        const QStringList now = texts();
        if (wakes != before) {
            // At most one wake per second, and each has to come with a new text. Together with the
            // branch below this ties wakes and changes to each other in both directions.
            ASSERT_EQ(wakes, before + 1) << "at " << second << " s";
            ASSERT_NE(now, shown) << "a wake that changed nothing, at " << second << " s";
            ++changes;
        } else {
            ASSERT_EQ(now, shown) << "a text that changed without a wake, at " << second << " s";
        }
        shown = now;
    }
    EXPECT_GT(changes, 60) << "the audit's minutes, then its hours, and the report's";
    // The audit's run is now 30 s + 10,800 s = 10,830 s old, which is 3 hours and 30 seconds.
    EXPECT_EQ(model.rows()[1].outcomeText, u"Last run succeeded 3 hours ago"_s);
    EXPECT_EQ(links.requests(u"schedule.list"_s).size(), asked);

    // A new list is followed at once: the report is due in 90 s, which reads "now" 30 s on.
    next.nextFire = Date::fromDateTime(clock().addSecs(90));
    answer({next});
    const int before = wakes;
    timers.advance(30s);
    EXPECT_EQ(wakes, before);
    // After 30 s exactly 60 s remain, which is not yet "now"; one more millisecond leaves less
    // than a minute and the text changes.
    timers.advance(1ms);
    EXPECT_EQ(wakes, before + 1);
    EXPECT_TRUE(model.rows()[0].statusLine.endsWith(u"Next run now"_s)) << model.rows()[0].statusLine.toStdString();

    // Nothing shown by the clock: nothing wakes, however long the page stays.
    answer({still});
    timers.advance(48h);
    // The count is the same as before the new list, so taking a list does not itself emit
    // timesChanged.
    EXPECT_EQ(wakes, before + 1);
}

} // namespace
} // namespace kestrel::test
