// The schedule page over its model: a relative time that moves on with the clock changes its
// text in place, so the row, the keyboard and everything else on the page stay.
#include "desktop/pages/scheduleeditor.h"
#include "desktop/pages/schedulepage.h"
#include "desktop/state/agentstores.h"
#include "desktop/style/focusring.h"

#include "support/focusrings.h"
#include "support/manualtimers.h"
#include "support/schedulestores.h"
#include "support/scriptedlinks.h"

#include <QApplication>
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Runs the queued Qt events a fixed number of times, since handling one may post the next. Time on
// the manual timers stands still meanwhile.
void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

TEST(SchedulePageTimes, ARowsTimesChangeInPlaceAndTheKeyboardStays)
{
    ManualTimers timers;
    ScriptedLinks links{timers};
    const MakeLink makeLink = links.maker(LinkTarget::local(QByteArray(32, 'k')));
    ScheduleStore store{makeLink};
    ModelStore models{makeLink, ChoiceKey{}};
    // Takes the time from the manual timers, so the moment a wait ends and the time the texts are
    // computed from cannot drift apart.
    const auto clock = [&timers] {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(timers.wallNow().time_since_epoch());
        return QDateTime::fromMSecsSinceEpoch(since.count(), Qt::UTC);
    };
    ScheduledTask task;
    task.id = u"a"_s;
    task.name = u"Report"_s;
    task.cron = u"0 9 * * *"_s;
    // Both times sit where a small step shows: exactly 3 hours ahead reads "in 3 hours", and 90 s
    // back reads "1 minute ago".
    task.nextFire = Date::fromDateTime(clock().addSecs(3 * 3600));
    task.lastOutcome = u"succeeded"_s;
    task.lastRun = Date::fromDateTime(clock().addSecs(-90));
    task.lastSessionID = u"ses_1"_s;
    Wire::Event answer(Wire::EventKind::schedules);
    answer.tasks = QList{task};
    links.on(u"schedule.list"_s, QList<Wire::Event>{answer, Wire::Event(Wire::EventKind::done)});

    ScheduleListModel::Options options;
    options.now = clock;
    options.locale = QLocale(QLocale::English, QLocale::UnitedStates);
    options.timers = &timers;
    SchedulePage page(store, models, {}, options);
    page.resize(900, 600);
    page.show();
    // QApplication::focusWidget() reports a widget only while one of the application's windows is
    // active, so the focus checks need this first.
    QApplication::setActiveWindow(&page);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    settle();
    // QPointer turns null when its widget is destroyed. That is how the check after the time step
    // tells a changed text from a row that was built again.
    QPointer<QWidget> row = page.findChild<QWidget *>(u"task:a"_s);
    ASSERT_NE(row, nullptr);
    QPointer<QLabel> status = row->findChild<QLabel *>(u"statusLine"_s);
    QPointer<QLabel> outcome = row->findChild<QLabel *>(u"outcome"_s);
    auto *toggle = row->findChild<Switch *>(u"enabledSwitch"_s);
    ASSERT_TRUE(status && outcome && toggle);
    EXPECT_TRUE(status->text().endsWith(u"Next run in 3 hours"_s)) << status->text().toStdString();
    EXPECT_EQ(outcome->text(), u"Last run succeeded 1 minute ago  \u203A"_s);
    toggle->setFocus();
    settle();
    ASSERT_EQ(QApplication::focusWidget(), toggle);

    // The last run is now 90 + 30 = 120 s old, so "2 minutes ago"; the next run is 2 h 59 min 30 s
    // away, so "in 2 hours". One step changes both labels.
    timers.advance(30s);
    settle();
    ASSERT_TRUE(row && status && outcome) << "the row was built again";
    EXPECT_EQ(outcome->text(), u"Last run succeeded 2 minutes ago  \u203A"_s);
    EXPECT_TRUE(status->text().endsWith(u"Next run in 2 hours"_s)) << status->text().toStdString();
    // The row's accessible name contains the status text, so it has to be renewed together with
    // the label or a screen reader would read out the old time.
    EXPECT_EQ(row->accessibleName(), u"Report, "_s + status->text());
    EXPECT_EQ(QApplication::focusWidget(), toggle);
    // The one request is the page's first load.
    EXPECT_EQ(links.requests(u"schedule.list"_s).size(), 1) << "the clock asks the Mac nothing";
}

// The search field's clear button ("Clear search" to a screen reader) shows only while
// something is typed, and empties the search, bringing the whole list back.
TEST(SchedulePageSearch, TheClearButtonShowsWhileTypedAndEmptiesTheSearch)
{
    ManualTimers timers;
    ScriptedLinks links{timers};
    const MakeLink makeLink = links.maker(LinkTarget::local(QByteArray(32, 'k')));
    ScheduleStore store{makeLink};
    ModelStore models{makeLink, ChoiceKey{}};
    ScheduledTask report;
    report.id = u"a"_s;
    report.name = u"Weekly report"_s;
    report.cron = u"0 9 * * 1"_s;
    ScheduledTask build = report;
    build.id = u"b"_s;
    build.name = u"Nightly build"_s;
    Wire::Event answer(Wire::EventKind::schedules);
    answer.tasks = QList{report, build};
    links.on(u"schedule.list"_s, QList<Wire::Event>{answer, Wire::Event(Wire::EventKind::done)});
    ScheduleListModel::Options options;
    options.timers = &timers;
    SchedulePage page(store, models, {}, options);
    page.resize(900, 600);
    page.show();
    settle();
    // The page builds its rows afresh as the search changes; the old ones linger hidden.
    const auto field = [&page]() -> QLineEdit * {
        for (QLineEdit *edit : page.findChildren<QLineEdit *>(u"search"_s)) {
            if (edit->isVisible())
                return edit;
        }
        return nullptr;
    };
    // Searches inside the current field, so field() must not be null; the test asserts that before
    // the first call. The button is found while hidden too, which lets the test tell a hidden
    // button from a missing one.
    const auto clearButton = [&]() -> QToolButton * {
        for (QToolButton *button : field()->findChildren<QToolButton *>()) {
            if (button->accessibleName() == u"Clear search"_s || button->text() == u"Clear search"_s)
                return button;
        }
        return nullptr;
    };
    // Counts visible rows only. Counting every match would include rows of earlier builds and give
    // more than the two tasks.
    const auto rows = [&page] {
        int shown = 0;
        for (const QString &id : {u"task:a"_s, u"task:b"_s}) {
            for (QWidget *row : page.findChildren<QWidget *>(id))
                shown += row->isVisible() ? 1 : 0;
        }
        return shown;
    };
    ASSERT_NE(field(), nullptr);
    ASSERT_NE(clearButton(), nullptr);
    EXPECT_FALSE(clearButton()->isVisible());
    EXPECT_EQ(rows(), 2);

    // field() is evaluated once, so all six letters go to the same field. In capitals they still
    // match "Weekly report" and leave out "Nightly build".
    QTest::keyClicks(field(), u"REPORT"_s);
    settle();
    ASSERT_NE(clearButton(), nullptr);
    EXPECT_TRUE(clearButton()->isVisible());
    EXPECT_EQ(rows(), 1);
    // The lookup above also accepts a button by its plain text. This asks the accessibility
    // interface itself for the name a screen reader gets.
    QAccessibleInterface *spoken = QAccessible::queryAccessibleInterface(clearButton());
    ASSERT_NE(spoken, nullptr);
    EXPECT_EQ(spoken->text(QAccessible::Name), u"Clear search"_s);

    clearButton()->click();
    settle();
    EXPECT_TRUE(field()->text().isEmpty());
    EXPECT_EQ(rows(), 2);
    ASSERT_NE(clearButton(), nullptr);
    EXPECT_FALSE(clearButton()->isVisible());
}

// The task rows and the suggestion rows open on Return, Enter or Space as on a click: Tab stops
// on each (before the row's own controls) and its ring shows, light and dark.
TEST(SchedulePageKeys, TabReachesEveryRowWithItsRingAndItsKeysOpenIt)
{
    showFocusRings();
    ScheduleStores stores;
    ScriptedLinks &links = stores.links;
    ScheduledTask report;
    report.id = u"a"_s;
    report.name = u"Weekly report"_s;
    report.cron = u"0 9 * * 1"_s;
    // With a last session the task row opens that session. Without one it would open the task's
    // editor, and nothing would be recorded in opened.
    report.lastSessionID = u"ses_1"_s;
    Wire::Event answer(Wire::EventKind::schedules);
    answer.tasks = QList{report};
    links.on(u"schedule.list"_s, QList<Wire::Event>{answer, Wire::Event(Wire::EventKind::done)});
    ScheduleListModel::Options options;
    options.timers = &stores.timers;
    QStringList opened;
    // Records the id instead of opening anything, so the key checks can compare what each press
    // asked for.
    options.openSession = [&](const Session &session) { opened.append(session.id); };
    SchedulePage page(stores.schedules, stores.models, {}, options);
    page.resize(900, 900);
    page.show();
    QApplication::setActiveWindow(&page);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    settle();

    // The suggestion rows come from the model's own list, so a suggestion added there is covered
    // here without a change.
    QStringList rows{u"task:a"_s};
    for (const ScheduleListModel::Suggestion &suggestion : ScheduleListModel::suggestions())
        rows.append(u"suggestion:"_s + suggestion.id);
    // Round the Tab chain once, from the search field.
    QLineEdit *field = page.findChild<QLineEdit *>(u"search"_s);
    ASSERT_NE(field, nullptr);
    field->setFocus(Qt::TabFocusReason);
    QStringList reached;
    // Ends when Tab comes back to the search field or nothing has the focus. The limit of 60 keeps
    // a chain that does not return to the field from looping without end.
    for (int i = 0; i < 60 && QApplication::focusWidget(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
        if (QApplication::focusWidget() == field)
            break;
        reached.append(QApplication::focusWidget()->objectName());
    }
    for (const QString &row : rows)
        EXPECT_TRUE(reached.contains(row)) << row.toStdString() << " not reached by Tab";
    // indexOf gives -1 for a name that was not reached. A missing row would pass this comparison,
    // which is why the loop above checks the rows first; a missing taskActions fails it.
    EXPECT_LT(reached.indexOf(u"task:a"_s), reached.indexOf(u"taskActions"_s)) << "the row comes before its ⋯";

    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {{"Return", Qt::Key_Return, {}}, {"Enter", Qt::Key_Enter, Qt::KeypadModifier}, {"Space", Qt::Key_Space, {}}};
    for (const QString &id : rows) {
        for (const auto &k : keys) {
            SCOPED_TRACE(id.toStdString() + ", " + k.name);
            // The one on screen: rows built afresh leave the old ones hidden a while.
            QWidget *row = nullptr;
            // Keeps the last visible match and stays null if there is none. It is looked up again
            // for every key, because opening and closing an editor may have rebuilt the rows.
            for (QWidget *shown : page.findChildren<QWidget *>(id))
                row = shown->isVisible() ? shown : row;
            ASSERT_NE(row, nullptr);
            // A sheet that closed leaves no window active here.
            QApplication::setActiveWindow(&page);
            ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
            // The focus is given with the Tab reason, as the keyboard would give it, so the ring
            // is checked under the same condition as in the Tab round above.
            row->setFocus(Qt::TabFocusReason);
            settle();
            ASSERT_EQ(QApplication::focusWidget(), row);
            // The page's palette decides whether the light or the dark ring is looked for around
            // the row.
            EXPECT_GT(ringPixels(page, *row, isDarkPalette(page.palette())), 100) << "a ring round the row";
            // Cleared before each press, since an id left by the previous key would satisfy the
            // check even if this key did nothing.
            opened.clear();
            QTest::keyClick(row, k.key, k.modifiers);
            settle();
            if (id == u"task:a"_s) {
                EXPECT_EQ(opened, QStringList{u"ses_1"_s}) << "the latest run";
            } else {
                ASSERT_NE(page.editor(), nullptr) << "a new task from the suggestion";
                // Closes the editor before the next key. One left open would make the next null
                // check pass without that key having opened anything.
                page.editor()->reject();
                settle();
            }
        }
    }
}

} // namespace
} // namespace kestrel::test
