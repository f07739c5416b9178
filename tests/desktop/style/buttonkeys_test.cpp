// Return and Enter on the focused button of a card or a sheet press that button, as Space does:
// a card's buttons otherwise take Space alone, and a sheet sends Return to its default button
// whatever has the keyboard.
#include "desktop/conversation/cardwidgets.h"
#include "desktop/pages/modelsyncreviewsheet.h"
#include "kit/config/opencodeconfigfile.h"

#include "support/conversationfixture.h"
#include "support/fakemodelsources.h"
#include "support/widgetlookup.h"

#include <QApplication>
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

} // namespace
} // namespace kestrel::test
