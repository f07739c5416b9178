// Return and Enter on the focused button of a card or a sheet press that button, as Space does:
// a card's buttons otherwise take Space alone, and a sheet sends Return to its default button
// whatever has the keyboard.
#include "desktop/conversation/cardwidgets.h"
#include "desktop/pages/modelsyncreviewsheet.h"
#include "desktop/pages/scheduleeditor.h"
#include "desktop/pages/schedulepage.h"
#include "desktop/state/agentstores.h"
#include "desktop/state/schedulestore.h"
#include "desktop/style/buttonkeys.h"
#include "kit/config/opencodeconfigfile.h"

#include "support/conversationfixture.h"
#include "support/fakemodelsources.h"
#include "support/manualtimers.h"
#include "support/schedulestores.h"
#include "support/scriptedlinks.h"
#include "support/widgetlookup.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

ModelSyncPlan plan(const QString &provider)
{
    ModelSyncPlan p;
    p.providerID = provider;
    const QJsonObject block{{u"name"_s, provider}, {u"models"_s, QJsonObject{{u"qwen"_s, QJsonObject()}}}};
    p.after = OpenCodeConfigFile::serialize(block).valueOr({});
    p.modelsAfter = 1;
    return p;
}

// A permission card on screen for a bash request.
void showRequest(PermissionCardWidget &card, const QString &id)
{
    PermissionRequest request;
    request.id = id;
    request.permission = u"bash"_s;
    card.show(request, 0, std::nullopt);
    card.resize(560, 300);
    card.QWidget::show();
    settleEvents();
}

// Gives `button` the keyboard in its window and presses `key` there.
void press(QWidget &window, QAbstractButton *button, Qt::Key key, Qt::KeyboardModifiers modifiers = {})
{
    window.show();
    QApplication::setActiveWindow(&window);
    button->setFocus(Qt::TabFocusReason);
    settleEvents();
    ASSERT_EQ(QApplication::focusWidget(), button);
    QTest::keyClick(button, key, modifiers);
    settleEvents();
}

TEST(ButtonKeys, ReturnAndEnterPressTheFocusedButtonOfACardOrASheet)
{
    installButtonKeys();
    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {{"Return", Qt::Key_Return, {}}, {"Enter", Qt::Key_Enter, Qt::KeypadModifier}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.name);
        {
            std::optional<PermissionAnswer> answered;
            PermissionCardWidget card([&](const PermissionAnswer &answer) { answered = answer; });
            showRequest(card, u"perm-1"_s);
            QPushButton *once = visibleButton(card, u"Allow Once"_s);
            ASSERT_NE(once, nullptr);
            press(card, once, k.key, k.modifiers);
            ASSERT_TRUE(answered) << "the permission card's Allow Once";
            EXPECT_EQ(answered->reply, u"once"_s);
        }
        {
            PermissionCardWidget card([](const PermissionAnswer &) {});
            showRequest(card, u"perm-2"_s);
            QPushButton *reject = visibleButton(card, u"Reject\u2026"_s);
            ASSERT_NE(reject, nullptr);
            press(card, reject, k.key, k.modifiers);
            EXPECT_NE(card.findChild<QPlainTextEdit *>(u"redirection"_s), nullptr) << "Reject… opens the redirect";
        }
        {
            // The sheet's default button applies the plans: the disclosure under the keyboard
            // is what Return presses, and nothing is applied.
            FakeModelSources store;
            store.plans = {plan(u"vllm"_s)};
            ModelSyncReviewSheet sheet(store);
            sheet.resize(640, 480);
            sheet.show();
            settleEvents();
            auto *disclosure = sheet.findChild<QToolButton *>(u"showBlock"_s);
            ASSERT_NE(disclosure, nullptr);
            press(sheet, disclosure, k.key, k.modifiers);
            EXPECT_NE(sheet.findChild<QPlainTextEdit *>(u"preview"_s), nullptr) << "the block shows";
            EXPECT_EQ(store.applies, 0);
            EXPECT_TRUE(sheet.isVisible());
        }
    }
}

// Outside any card or sheet too: a page's own button ("+ New Task"), as Space presses it.
TEST(ButtonKeys, ReturnAndEnterPressAPagesButton)
{
    installButtonKeys();
    ScheduleStores stores;
    ScheduleStore &schedules = stores.schedules;
    ModelStore &models = stores.models;
    for (const auto &[name, key, modifiers] : {std::tuple{"Return", Qt::Key_Return, Qt::KeyboardModifiers{}},
                                               std::tuple{"Enter", Qt::Key_Enter, Qt::KeyboardModifiers{Qt::KeypadModifier}},
                                               std::tuple{"Space", Qt::Key_Space, Qt::KeyboardModifiers{}}}) {
        SCOPED_TRACE(name);
        SchedulePage page(schedules, models, {}, ScheduleListModel::Options{});
        page.resize(900, 600);
        page.show();
        settleEvents();
        auto *newTask = page.findChild<QPushButton *>(u"newTask"_s);
        ASSERT_NE(newTask, nullptr);
        press(page, newTask, key, modifiers);
        ASSERT_NE(page.editor(), nullptr) << "the editor opens";
        page.editor()->reject();
        settleEvents();
    }
}

// Every menu button opens its menu on Return and Enter as on Space, wherever it sits: a page
// row's "…" outside any card or sheet, a tool button, a push button with a menu.
TEST(ButtonKeys, ReturnAndEnterOpenTheMenuOfAnyMenuButtonAsSpaceDoes)
{
    installButtonKeys();
    ScheduleStores stores;
    ScheduleStore &schedules = stores.schedules;
    ModelStore &models = stores.models;

    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {{"Space", Qt::Key_Space, {}}, {"Return", Qt::Key_Return, {}}, {"Enter", Qt::Key_Enter, Qt::KeypadModifier}};
    const struct {
        const char *name;
        std::function<QAbstractButton *(QWidget &window, QVBoxLayout &column)> make;
    } buttons[] = {
        {"a page row's actions button",
         [&](QWidget &, QVBoxLayout &column) -> QAbstractButton * {
             auto *page = new SchedulePage(schedules, models, {}, ScheduleListModel::Options{});
             column.addWidget(page);
             auto *row = new QWidget(page);
             QToolButton *actions = page->actionsButton(u"Task actions"_s, row);
             actions->menu()->addAction(u"Edit\u2026"_s);
             return actions;
         }},
        {"a push button with a menu",
         [](QWidget &window, QVBoxLayout &column) -> QAbstractButton * {
             auto *button = new QPushButton(u"Model"_s, &window);
             button->setMenu(new QMenu(button));
             button->menu()->addAction(u"One"_s);
             column.addWidget(button);
             return button;
         }},
    };
    for (const auto &b : buttons) {
        for (const auto &k : keys) {
            SCOPED_TRACE(std::string(b.name) + ", " + k.name);
            QWidget window;
            auto *column = new QVBoxLayout(&window);
            QAbstractButton *button = b.make(window, *column);
            window.resize(400, 300);
            window.show();
            QApplication::setActiveWindow(&window);
            button->setFocus(Qt::TabFocusReason);
            settleEvents();
            ASSERT_EQ(QApplication::focusWidget(), button);
            QMenu *opened = nullptr;
            // The menu runs a loop of its own: it is seen, and closed, from inside it.
            QTimer::singleShot(0, &window, [&] {
                opened = qobject_cast<QMenu *>(QApplication::activePopupWidget());
                if (opened)
                    opened->close();
            });
            QTest::keyClick(button, k.key, k.modifiers);
            settleEvents();
            ASSERT_NE(opened, nullptr) << "no menu opened";
            EXPECT_TRUE(button->isAncestorOf(opened) || opened->parentWidget() == button);
        }
    }
}

} // namespace
} // namespace kestrel::test
