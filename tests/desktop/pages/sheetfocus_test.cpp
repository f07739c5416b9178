// Every sheet and editor of the pages gives the keyboard back to where the user was on the page
// when it closes, also when the page built its rows afresh meanwhile (a store's answer, a change
// of look): never to the window's next widget, the sidebar's search field.
#include "desktop/pages/mcpserverspage.h"
#include "desktop/pages/modelsourcespage.h"
#include "desktop/pages/schedulepage.h"
#include "desktop/state/agentstores.h"
#include "desktop/state/mcpregistrystore.h"
#include "desktop/state/schedulestore.h"
#include "kit/config/opencodeconfigfile.h"

#include "support/fakemodelsources.h"
#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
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
        QApplication::setActiveWindow(sheet);
        settle();
        // The rows are built afresh under the sheet, the opener among them.
        QPalette look = page->palette();
        look.setColor(QPalette::ToolTipBase, look.color(QPalette::ToolTipBase).lighter(101));
        page->setPalette(look);
        settle();
        c.close(*sheet);
        QApplication::setActiveWindow(&window);
        settle();
        QWidget *focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_NE(focused, search) << "the keyboard fell to the window's first field";
        EXPECT_EQ(focused->objectName(), c.opener);
        EXPECT_TRUE(page->isAncestorOf(focused));
    }
}

} // namespace
} // namespace kestrel::test
