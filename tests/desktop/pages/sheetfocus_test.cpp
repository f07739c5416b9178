// Every sheet and editor of the pages gives the keyboard back to where the user was on the page
// when it closes, also when the page built its rows afresh meanwhile (a store's answer, a change
// of look): never to the window's next widget, the sidebar's search field.
#include "desktop/pages/mcpserverspage.h"
#include "desktop/pages/modelsourcespage.h"
#include "desktop/pages/schedulepage.h"
#include "desktop/state/agentstores.h"
#include "desktop/state/mcpregistrystore.h"
#include "desktop/state/schedulestore.h"
#include "desktop/style/buttonkeys.h"
#include "kit/config/opencodeconfigfile.h"

#include "support/fakemodelsources.h"
#include "support/manualtimers.h"
#include "support/schedulestores.h"
#include "support/scriptedlinks.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

ModelSyncPlan plan(const QString &provider)
{
    ModelSyncPlan p;
    p.providerID = provider;
    p.after = OpenCodeConfigFile::serialize(QJsonObject{{u"name"_s, provider}}).valueOr({});
    p.modelsAfter = 1;
    return p;
}

QDialog *openSheet(QWidget &page)
{
    for (QDialog *dialog : page.findChildren<QDialog *>()) {
        if (dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// Closes the sheet after the page's rows were built afresh under it, as a save's answer does,
// with the window active again; the widget the keyboard is then on.
QWidget *closeOverRebuiltRows(QWidget &window, QWidget &page, QDialog &sheet,
                              const std::function<void(QDialog &)> &close)
{
    QApplication::setActiveWindow(&sheet);
    settle();
    QPalette look = page.palette();
    look.setColor(QPalette::ToolTipBase, look.color(QPalette::ToolTipBase).lighter(101));
    page.setPalette(look);
    settle();
    close(sheet);
    QApplication::setActiveWindow(&window);
    settle();
    return QApplication::focusWidget();
}

TEST(SheetFocus, ClosingASheetGivesTheKeyboardBackToWhereTheUserWasOnThePage)
{
    ManualTimers timers;
    ScriptedLinks links{timers};
    const MakeLink makeLink = links.maker(LinkTarget::local(QByteArray(32, 'k')));
    McpRegistryStore registry{makeLink, timers};
    ScheduleStore schedules{makeLink};
    ModelStore models{makeLink, ChoiceKey{}};
    FakeModelSources sources;
    sources.plans = {plan(u"vllm"_s)};

    // How each sheet ends: closed unsaved, or saved.
    const std::function<void(QDialog &)> cancel = [](QDialog &sheet) { sheet.reject(); };
    const std::function<void(QDialog &)> saveSource = [](QDialog &sheet) {
        sheet.findChild<QLineEdit *>(u"providerID"_s)->setText(u"home"_s);
        sheet.findChild<QLineEdit *>(u"baseURL"_s)->setText(u"http://127.0.0.1:9/v1"_s);
        sheet.findChild<QPushButton *>(u"save"_s)->click();
    };
    const struct {
        const char *name;
        std::function<QWidget *()> page;
        QString opener;
        std::function<void(QDialog &)> close;
    } cases[] = {
        {"the MCP server editor", [&] { return new McpServersPage(registry); }, u"addServer"_s, cancel},
        {"the model source editor, cancelled", [&] { return new ModelSourcesPage(sources); }, u"addSource"_s, cancel},
        {"the model source editor, saved", [&] { return new ModelSourcesPage(sources); }, u"addSource"_s, saveSource},
        {"the model changes review", [&] { return new ModelSourcesPage(sources); }, u"review"_s, cancel},
        {"the scheduled task editor",
         [&] { return new SchedulePage(schedules, models, {}, ScheduleListModel::Options{}); }, u"newTask"_s, cancel},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto *column = new QVBoxLayout(&window);
        auto *search = new QLineEdit(&window);
        column->addWidget(search);
        QWidget *page = c.page();
        column->addWidget(page);
        window.resize(900, 700);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        settle();
        auto *opener = page->findChild<QPushButton *>(c.opener);
        ASSERT_NE(opener, nullptr);
        opener->setFocus(Qt::TabFocusReason);
        settle();
        QTest::keyClick(opener, Qt::Key_Space);
        settle();
        QDialog *sheet = openSheet(*page);
        ASSERT_NE(sheet, nullptr);
        // The rows are built afresh under the sheet, the opener among them.
        QWidget *focused = closeOverRebuiltRows(window, *page, *sheet, c.close);
        ASSERT_NE(focused, nullptr);
        EXPECT_NE(focused, search) << "the keyboard fell to the window's first field";
        EXPECT_EQ(focused->objectName(), c.opener);
        EXPECT_TRUE(page->isAncestorOf(focused));
    }
}

// The same whatever device opened the sheet: a click on a row's "…" and Edit… gives the
// keyboard back to that "…", a click on the row itself to the row (each found again among the
// rows built afresh); never to nothing.
TEST(SheetFocus, ASheetOpenedByMouseGivesTheKeyboardBackToItsOpener)
{
    installButtonKeys();
    ScheduleStores stores;
    ScriptedLinks &links = stores.links;
    ScheduleStore &schedules = stores.schedules;
    ModelStore &models = stores.models;
    ScheduledTask task;
    task.id = u"a"_s;
    task.name = u"Report"_s;
    task.cron = u"0 9 * * *"_s;
    Wire::Event answer(Wire::EventKind::schedules);
    answer.tasks = QList{task};
    links.on(u"schedule.list"_s, QList<Wire::Event>{answer, Wire::Event(Wire::EventKind::done)});

    // Chooses `title` in the menu that opens next, as a person does.
    const auto choose = [](const QString &title) {
        QTimer::singleShot(0, [title] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu)
                return;
            for (QAction *action : menu->actions()) {
                if (action->text() == title)
                    menu->setActiveAction(action);
            }
            QTest::keyClick(menu, Qt::Key_Return);
        });
    };
    // The row on screen: the old ones wait hidden until they are deleted.
    const auto rowOf = [](QWidget &page) -> QWidget * {
        for (QWidget *row : page.findChildren<QWidget *>(u"task:a"_s)) {
            if (row->isVisible())
                return row;
        }
        return nullptr;
    };
    const auto actionsOf = [&](QWidget &page) { return rowOf(page)->findChild<QToolButton *>(u"taskActions"_s); };
    const struct {
        const char *name;
        std::function<void(QWidget &page)> open;
        std::function<void(QDialog &)> close;
        std::function<QWidget *(QWidget &page)> opener; // where the keyboard is after
    } cases[] = {
        {"\u2026 clicked, Edit\u2026, cancelled",
         [&](QWidget &page) {
             choose(u"Edit\u2026"_s);
             QTest::mouseClick(actionsOf(page), Qt::LeftButton);
         },
         [](QDialog &sheet) { sheet.reject(); }, actionsOf},
        {"\u2026 clicked, Delete, cancelled",
         [&](QWidget &page) {
             choose(u"Delete"_s);
             QTest::mouseClick(actionsOf(page), Qt::LeftButton);
         },
         [](QDialog &sheet) { sheet.reject(); }, actionsOf},
        {"\u2026 by Return, Edit\u2026, cancelled",
         [&](QWidget &page) {
             actionsOf(page)->setFocus(Qt::TabFocusReason);
             choose(u"Edit\u2026"_s);
             QTest::keyClick(actionsOf(page), Qt::Key_Return);
         },
         [](QDialog &sheet) { sheet.reject(); }, actionsOf},
        // The row takes the keyboard with the click, as Tab gives it: it has it back after.
        {"the row clicked",
         [&](QWidget &page) { QTest::mouseClick(rowOf(page), Qt::LeftButton, {}, QPoint(200, 10)); },
         [](QDialog &sheet) { sheet.reject(); }, rowOf},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto *column = new QVBoxLayout(&window);
        auto *search = new QLineEdit(&window);
        column->addWidget(search);
        auto *page = new SchedulePage(schedules, models, {}, ScheduleListModel::Options{});
        column->addWidget(page);
        window.resize(900, 700);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        settle();
        ASSERT_NE(rowOf(*page), nullptr);
        search->setFocus(Qt::MouseFocusReason);
        c.open(*page);
        settle();
        QDialog *sheet = openSheet(*page);
        ASSERT_NE(sheet, nullptr);
        QWidget *focused = closeOverRebuiltRows(window, *page, *sheet, c.close);
        ASSERT_NE(focused, nullptr);
        ASSERT_TRUE(page->isAncestorOf(focused)) << "the keyboard is off the page: " << focused->metaObject()->className();
        EXPECT_TRUE(focused->isVisible());
        EXPECT_EQ(focused, c.opener(*page)) << focused->metaObject()->className() << " " << focused->objectName().toStdString();
    }
}

} // namespace
} // namespace kestrel::test
