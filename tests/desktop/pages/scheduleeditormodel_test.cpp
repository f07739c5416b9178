/*
 * Tests the schedule editor's form logic without widgets: how a choice of timing becomes cron text
 * and is recognised again, how the next runs are previewed, and what a save sends. A fixture
 * scripts the server's answers and supplies a clock that tests can move, so every date is fixed.
 * Tests copy the form, change it and set it back, then read the cron text, the preview or the
 * request that went out. The last test covers the model menu's entries, which are built from plain
 * lists.
 */
#include "desktop/pages/scheduleeditormodel.h"
#include "desktop/pages/taskmodelmenu.h"

#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Timing = ScheduleEditorModel::Timing;

// Closes a scripted answer. Each list of events below ends with it.
const Wire::Event done{Wire::EventKind::done};
// A Tuesday, noon in New York.
const QDateTime opened = QDateTime(QDate(2026, 3, 10), QTime(16, 0), Qt::UTC);

// Runs the loop several times because handling one queued event may queue another. It doesn't wait
// for time to pass.
void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

// The task list is set but empty, which differs from having no list. An empty optional leaves the
// zone unset.
Wire::Event schedules(std::optional<QString> zone)
{
    Wire::Event event(Wire::EventKind::schedules);
    event.tasks = QList<ScheduledTask>{};
    event.timeZone = std::move(zone);
    return event;
}

AgentModel agentModel(const QString &provider, const QString &id, const QString &name)
{
    // The provider's identifier is its display name in lower case, so "Zeta" gives "zeta" while
    // the name keeps its capital for sorting.
    return AgentModel{provider.toLower(), id, name, provider};
}

// Holds one editor at a time, opened by default in New York with a US English locale, while the
// Mac's zone comes from a scripted answer.
class ScheduleEditorTest : public ::testing::Test {
protected:
    void macZone(const QString &zone)
    {
        links.on(u"schedule.list"_s, QList<Wire::Event>{schedules(zone), done});
        // Waits until the answer has been taken in, so the store knows the zone before the test
        // goes on.
        QCoro::waitFor(store.send(Wire::Request(Wire::RequestKind::scheduleList)));
    }
    // Builds a new editor and destroys the previous one, so a reference from an earlier call must
    // not be used after the next. A form copied from the old editor stays valid.
    ScheduleEditorModel &editor(std::optional<ScheduledTask> existing = {}, std::optional<ScheduledTask> templ = {},
                                QLocale locale = QLocale(QLocale::English, QLocale::UnitedStates))
    {
        // The moment of opening is copied, while the last option reads the member at each call.
        // Changing the member therefore moves the editor's clock but not its opening time.
        ScheduleEditorModel::Options options{{Project{u"p1"_s, u"/w/app"_s}},
                                             std::move(existing),
                                             std::move(templ),
                                             now,
                                             QByteArray("America/New_York"),
                                             locale,
                                             [this] { return now; }};
        model = std::make_unique<ScheduleEditorModel>(store, models, std::move(options));
        // Done before the editor is handed out, so tests don't edit a form that is still being
        // filled in.
        QCoro::waitFor(model->populate());
        return *model;
    }

    // The clock the sheet reads; it opened now.
    QDateTime now = opened;
    ManualTimers timers;
    ScriptedLinks links{timers};
    ScheduleStore store{links.maker(LinkTarget::local(QByteArray(32, 'k')))};
    ModelStore models{links.maker(LinkTarget::local(QByteArray(32, 'k'))), ChoiceKey{}};
    // Declared last and so destroyed first, while the stores and the clock it refers to still
    // exist.
    std::unique_ptr<ScheduleEditorModel> model;
};

TEST_F(ScheduleEditorTest, EachKindMakesItsCronTextAndReopensAsTheSameKind)
{
    // Weekday 0 is Sunday. A kind that doesn't use the weekday or the hour must leave it out of
    // the text: hourly at 14:30 gives "30 * * * *".
    const struct {
        Timing timing;
        int hour;
        int minute;
        int weekday;
        QString custom;
        QString cron;
    } cases[] = {
        {Timing::weekly, 9, 5, 1, {}, u"5 9 * * 1"_s},
        {Timing::hourly, 14, 30, 1, {}, u"30 * * * *"_s},
        {Timing::weekdays, 18, 0, 1, {}, u"0 18 * * 1-5"_s},
        {Timing::daily, 7, 45, 1, {}, u"45 7 * * *"_s},
        {Timing::weekly, 9, 0, 0, {}, u"0 9 * * 0"_s},
        {Timing::custom, 9, 0, 1, u"  0 9 * * *  "_s, u"0 9 * * *"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cron.toStdString());
        ScheduleEditorModel &e = editor();
        ScheduleEditorModel::Form form = e.form();
        form.timing = c.timing;
        form.hour = c.hour;
        form.minute = c.minute;
        form.weekday = c.weekday;
        form.customCron = c.custom;
        e.setForm(form);
        EXPECT_EQ(e.cronText(), c.cron);

        ScheduledTask stored;
        stored.id = u"t"_s;
        stored.cron = c.cron;
        // Replaces the editor above, so the form it held is gone and the kind can only have been
        // read from the stored text.
        ScheduleEditorModel &again = editor(stored);
        // The custom text, once trimmed, is "0 9 * * *". That is exactly what daily writes, so it
        // reopens as daily.
        const Timing expected = c.timing == Timing::custom ? Timing::daily : c.timing;
        EXPECT_EQ(again.form().timing, expected);
        EXPECT_EQ(again.cronText(), c.cron);
    }
}

TEST_F(ScheduleEditorTest, StoredTextsOpenOnTheirPresetOrOnCustom)
{
    // Day 7 is read as Sunday and becomes 0, and ranges that cover everything, such as 1-31 and
    // 0-6, count as stars. Steps, lists and a set day of the month match no preset. An hour of -1
    // means that the hour and minute are not checked.
    const struct {
        QString cron;
        Timing timing;
        int hour;
        int minute;
        int weekday;
    } cases[] = {
        {u"30 9 * * 1-5"_s, Timing::weekdays, 9, 30, 1},
        {u"15 * * * *"_s, Timing::hourly, 0, 15, 1},
        {u"0 9 * * 7"_s, Timing::weekly, 9, 0, 0},
        {u"0 9 1-31 * 0-6"_s, Timing::daily, 9, 0, 1},
        {u"*/15 * * * *"_s, Timing::custom, -1, -1, 1},
        {u"0 9 1 * *"_s, Timing::custom, -1, -1, 1},
        {u"0 9,17 * * *"_s, Timing::custom, -1, -1, 1},
        {u"0 9 * *"_s, Timing::custom, -1, -1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cron.toStdString());
        ScheduledTask stored;
        stored.id = u"t"_s;
        stored.cron = c.cron;
        ScheduleEditorModel &e = editor(stored);
        EXPECT_EQ(e.form().timing, c.timing);
        // The stored text is kept in the custom field even when a preset matched, so switching to
        // custom starts from it.
        EXPECT_EQ(e.form().customCron, c.cron);
        EXPECT_EQ(e.form().weekday, c.weekday);
        if (c.hour >= 0) {
            EXPECT_EQ(e.form().hour, c.hour);
            EXPECT_EQ(e.form().minute, c.minute);
        }
    }
    // Four fields are too few for a cron text. The editor must still open, and say so in the
    // preview instead of showing none.
    ScheduleEditorModel &unparsable = editor([] {
        ScheduledTask t;
        t.id = u"t"_s;
        t.cron = u"0 9 * *"_s;
        return t;
    }());
    ASSERT_TRUE(unparsable.preview().has_value());
    EXPECT_EQ(unparsable.preview()->color, DesignColors::danger);
}

TEST_F(ScheduleEditorTest, APreviewListsTheNextRunsOnTheMacsClockAndSaysWhenThatIsAnotherZone)
{
    macZone(u"Europe/Berlin"_s);
    ScheduleEditorModel &e = editor();
    ScheduleEditorModel::Form form = e.form();
    form.timing = Timing::daily;
    form.hour = 9;
    form.minute = 0;
    e.setForm(form);
    const auto runs = e.upcomingRuns(*e.cronText());
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 3);
    for (const QDateTime &run : *runs)
        EXPECT_EQ(run.toTimeZone(QTimeZone("Europe/Berlin")).time(), QTime(9, 0)) << "nine on the Mac's clock";
    // It is 17:00 in Berlin when the sheet opens, so today's nine o'clock has passed. The first
    // run is the next day at 09:00 there, one hour ahead of UTC, which is 08:00 UTC.
    EXPECT_EQ(runs->first().toUTC(), QDateTime(QDate(2026, 3, 11), QTime(8, 0), Qt::UTC));
    const auto preview = e.preview();
    ASSERT_TRUE(preview.has_value());
    EXPECT_TRUE(preview->text.startsWith(u"Runs Mar 11, 2026, "_s)) << preview->text.toStdString();
    EXPECT_TRUE(preview->text.endsWith(u" (the Mac's time, Europe/Berlin)"_s)) << preview->text.toStdString();

    // Now the Mac is in the sheet's own zone, so the note must go. The editor was not rebuilt, so
    // it has to read the zone from the store each time.
    macZone(u"America/New_York"_s);
    EXPECT_FALSE(e.preview()->text.contains(u"the Mac's time"_s));

    form.timing = Timing::custom;
    // Each field is in range taken alone. Only the day and the month together make it impossible.
    form.customCron = u"0 0 31 2 *"_s;
    e.setForm(form);
    EXPECT_EQ(e.preview()->text, u"This schedule never runs: February has no day 31."_s) << "refused as the Mac refuses it";
    EXPECT_EQ(e.preview()->color, DesignColors::danger);
    // A single run has no repeats to list, so there is no preview, not even an error.
    form.timing = Timing::once;
    e.setForm(form);
    EXPECT_FALSE(e.preview().has_value());

    // A locale whose short time has seconds: the runs are still told to the minute.
    ScheduleEditorModel &c = editor({}, {}, QLocale::c());
    // The form was copied from the previous editor, which the call above destroyed, so the copy is
    // used and not the old reference. It is noon in New York, past nine, so the runs start on
    // March 11.
    form.timing = Timing::daily;
    c.setForm(form);
    EXPECT_EQ(c.preview()->text, u"Runs Mar 11, 2026, 09:00, Mar 12, 2026, 09:00, Mar 13, 2026, 09:00"_s);
}

// The preview counts from the clock's now, not from when the sheet opened: a time picked after
// opening that has just passed runs tomorrow, and the preview says when it next reads anew.
TEST_F(ScheduleEditorTest, ThePreviewCountsFromNowNotFromWhenTheSheetOpened)
{
    // Opened at 04:03:50 in New York.
    now = QDateTime(QDate(2026, 3, 10), QTime(8, 3, 50), Qt::UTC);
    ScheduleEditorModel &e = editor();
    // The form opens on the current hour and minute, with the seconds dropped.
    EXPECT_EQ(e.form().hour, 4);
    EXPECT_EQ(e.form().minute, 3);
    const QTimeZone york("America/New_York");
    // The hour stays at 4 from opening, so minute 4 means 04:04:00. At 04:03:55 that is five
    // seconds ahead and runs today; at 04:04:21 it has passed and the first run moves to March 11.
    const struct {
        const char *name;
        QTime pickedAt; // on the sheet's clock
        int minute;
        QDateTime firstRun;
    } cases[] = {
        {"picked before it passes", QTime(4, 3, 55), 4, QDateTime(QDate(2026, 3, 10), QTime(4, 4), york)},
        {"picked just after it passed", QTime(4, 4, 21), 4, QDateTime(QDate(2026, 3, 11), QTime(4, 4), york)},
        {"an hour later", QTime(5, 10), 4, QDateTime(QDate(2026, 3, 11), QTime(4, 4), york)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Moves the clock under an open editor. An editor counting from its opening time of
        // 04:03:50 would give March 10 in every case.
        now = QDateTime(QDate(2026, 3, 10), c.pickedAt, york);
        ScheduleEditorModel::Form form = e.form();
        form.timing = Timing::daily;
        form.minute = c.minute;
        e.setForm(form);
        const auto runs = e.upcomingRuns(*e.cronText());
        ASSERT_TRUE(runs);
        ASSERT_FALSE(runs->isEmpty());
        EXPECT_EQ(runs->first(), c.firstRun);
        // The listed runs stay right until the first of them comes due, so that is the moment to
        // read the preview again.
        EXPECT_EQ(e.previewChangesAt(), c.firstRun);
        EXPECT_TRUE(e.preview()->text.startsWith(u"Runs "_s + c.firstRun.toTimeZone(york).toString(u"MMM d"_s)))
            << e.preview()->text.toStdString();
    }
    ScheduleEditorModel::Form once = e.form();
    once.timing = Timing::once;
    e.setForm(once);
    EXPECT_EQ(e.previewChangesAt(), std::nullopt);
}

TEST_F(ScheduleEditorTest, SaveBuildsTheRecordAndKeepsTheSheetOnARefusal)
{
    // A paused task whose project is not among the choices and whose model is not offered. Saving
    // it without an edit shows what the editor keeps and what it drops.
    ScheduledTask paused;
    paused.id = u"T1"_s;
    paused.name = u"Nightly"_s;
    paused.project = u"/not/listed"_s;
    paused.prompt = u"Build"_s;
    paused.cron = u"0 2 * * *"_s;
    paused.enabled = false;
    paused.providerID = u"gone"_s;
    paused.modelID = u"model"_s;
    paused.lastOutcome = u"succeeded"_s;
    links.on(u"schedule.save"_s, QList<Wire::Event>{schedules(u"UTC"_s), done});
    ScheduleEditorModel &e = editor(paused);
    EXPECT_EQ(e.title(), u"Edit Task"_s);
    EXPECT_FALSE(e.form().model.has_value()) << "a model no longer offered reads as the Mac's default";
    QSignalSpy finished(&e, &ScheduleEditorModel::finished);
    e.save();
    settle();
    EXPECT_EQ(finished.size(), 1);
    const auto sent = links.requests(u"schedule.save"_s);
    ASSERT_EQ(sent.size(), 1);
    // Built field by field and compared as a whole, so anything extra in the request fails. The
    // model's two identifiers are absent because the form opened on the default, and the last
    // outcome is absent because it describes a run.
    ScheduledTask expected;
    expected.id = u"T1"_s;
    expected.name = u"Nightly"_s;
    expected.project = u"/not/listed"_s;
    expected.prompt = u"Build"_s;
    expected.cron = u"0 2 * * *"_s;
    expected.enabled = false;
    EXPECT_EQ(sent[0].task, expected) << "kept paused, its path and cron as they were, no run fields";

    ScheduledTask templ;
    templ.id = u"suggest-triage"_s;
    templ.name = u"Morning triage"_s;
    templ.prompt = u"Triage"_s;
    templ.cron = u"0 9 * * 1-5"_s;
    // Passed as a template and not as an existing task, so the editor starts a new one that only
    // borrows its texts.
    ScheduleEditorModel &fromTemplate = editor(std::nullopt, templ);
    EXPECT_EQ(fromTemplate.title(), u"New Task"_s);
    EXPECT_FALSE(fromTemplate.canSave()) << "a suggestion has no project";
    ScheduleEditorModel::Form form = fromTemplate.form();
    form.project = u"/w/app"_s;
    // A name of spaces alone counts as none and is left out of the request, while the prompt is
    // trimmed at both ends and kept.
    form.name = u"   "_s;
    form.prompt = u"\n  Triage  \n"_s;
    fromTemplate.setForm(form);
    ASSERT_TRUE(fromTemplate.canSave());
    // The refusal replaces the earlier answer to the same request, so this save fails with the
    // server's own words.
    links.on(u"schedule.save"_s, QList<Wire::Event>{ScriptedLinks::event(u"failed"_s, u"The project is not on this Mac."_s), done});
    fromTemplate.save();
    settle();
    const auto second = links.requests(u"schedule.save"_s).last().task;
    ASSERT_TRUE(second.has_value());
    // A new task needs an id of its own. Reusing the suggestion's would make every task made from
    // it share one.
    EXPECT_NE(second->id, u"suggest-triage"_s);
    EXPECT_FALSE(second->name.has_value());
    EXPECT_EQ(second->prompt, u"Triage"_s);
    EXPECT_FALSE(second->enabled.has_value());
    EXPECT_EQ(fromTemplate.problem(), u"The project is not on this Mac."_s);
    // The form must remain usable after a refusal, so the user can correct it and try again.
    EXPECT_TRUE(fromTemplate.canSave());

    // A bad custom text stops before anything is sent.
    const auto before = links.sent().size();
    // The project and the prompt are still valid from before, so only the cron text can stop this
    // save. Minutes end at 59, and 61 is out of range.
    form.timing = Timing::custom;
    form.customCron = u"61 * * * *"_s;
    fromTemplate.setForm(form);
    fromTemplate.save();
    EXPECT_EQ(links.sent().size(), before);
    EXPECT_EQ(fromTemplate.problem(), fromTemplate.preview()->text);
}

TEST(TaskModelMenu, FlatUpToTwelveThenGroupedByProviderName)
{
    // Twelve models alternate between two providers, the largest list that still stays flat.
    // Numbers are padded to two digits, so sorting by name keeps them in numeric order.
    QList<AgentModel> models;
    for (int i = 0; i < 12; ++i)
        models.append(agentModel(i % 2 ? u"beta"_s : u"Zeta"_s, u"m%1"_s.arg(i), u"Model %1"_s.arg(i, 2, 10, QChar(u'0'))));
    const auto flat = TaskModelMenu::entries(models, models[3]);
    ASSERT_EQ(flat.size(), 13);
    EXPECT_EQ(flat[0].title, u"Mac's default"_s);
    EXPECT_EQ(flat[0].symbol, u"desktopcomputer"_s);
    // The default takes index 0, so the chosen model at index 3 of the list is entry 4 of the
    // menu.
    EXPECT_EQ(flat[4].symbol, u"checkmark"_s);
    EXPECT_TRUE(flat[5].symbol.isEmpty());

    // The thirteenth model tips the menu into groups: the default and one entry for each of the
    // two providers make three.
    models.append(agentModel(u"beta"_s, u"x"_s, u"A first"_s));
    const auto grouped = TaskModelMenu::entries(models, std::nullopt);
    ASSERT_EQ(grouped.size(), 3);
    EXPECT_EQ(grouped[0].symbol, u"checkmark"_s);
    EXPECT_EQ(grouped[1].title, u"Zeta"_s) << "capitals before lower case";
    EXPECT_EQ(grouped[2].title, u"beta"_s);
    // This model was appended last but comes first in its group, so the children are sorted by
    // name and not kept in list order.
    EXPECT_EQ(grouped[2].children.first().title, u"A first"_s);
    EXPECT_EQ(TaskModelMenu::label(std::nullopt), u"Mac's default"_s);
    // With no models at all the menu still offers the default.
    EXPECT_EQ(TaskModelMenu::entries({}, std::nullopt).size(), 1);
}

} // namespace
} // namespace kestrel::test
