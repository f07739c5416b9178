/*
 * Checks that two widgets follow their models. Typing into a ComposerWidget must reach the
 * ComposerModel, and the model's answers must come back as field text, chips and button names,
 * while focus must be visible on the buttons. A SplitDiffView must change its row layout with its
 * width. Real key and mouse events drive the widgets, and events are processed where a result
 * arrives later.
 */
#include "desktop/conversation/composerwidget.h"
#include "desktop/files/splitdiffview.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// Finds a button by the name a screen reader would speak. That name follows the state, so the send
// button is found under another name during a turn; null means no button bears the name, and
// callers assert on it before use.
QToolButton *buttonNamed(QWidget &root, const QString &name)
{
    for (QToolButton *button : root.findChildren<QToolButton *>()) {
        if (button->accessibleName() == name)
            return button;
    }
    return nullptr;
}

// The widget only binds: what is typed reaches the model, the model's answers reach the field.
TEST(ComposerWidget, BindsTheFieldTheSendButtonAndTheChips)
{
    PromptAttachments attachments;
    ComposerModel model(attachments, nullptr, nullptr, nullptr);
    ComposerWidget widget(model);
    widget.show();
    QSignalSpy sends(&model, &ComposerModel::sendRequested);
    QSignalSpy aborts(&model, &ComposerModel::abortRequested);

    QPlainTextEdit *field = widget.field();
    field->setFocus();
    QTest::keyClicks(field, u"hello"_s);
    EXPECT_EQ(model.input(), u"hello"_s);
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(field->toPlainText(), u"hello\n"_s);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(sends.size(), 1);
    EXPECT_EQ(field->toPlainText(), u"hello\n"_s) << "Return sends, it adds no line";

    // A long paste through the edit menu becomes a chip and leaves the field as it was.
    QMimeData long_;
    long_.setText(QString(900, u'x'));
    field->moveCursor(QTextCursor::End);
    // Goes in without a key press, so the key handling never sees it. The diversion has to come
    // from the model noticing how much the text grew.
    field->insertPlainText(long_.text());
    EXPECT_EQ(field->toPlainText(), u"hello\n"_s);
    ASSERT_EQ(attachments.items().size(), 1);
    QToolButton *remove = buttonNamed(widget, u"Remove pasted text"_s);
    ASSERT_TRUE(remove);
    remove->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(attachments.items().isEmpty());

    model.setRunning(true);
    QToolButton *stop = buttonNamed(widget, u"Stop the agent"_s);
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stop->isEnabled());
    stop->click();
    EXPECT_EQ(aborts.size(), 1);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(sends.size(), 1) << "no second prompt while one runs";

    model.setRunning(false);
    model.clearInput();
    EXPECT_TRUE(field->toPlainText().isEmpty());
    QToolButton *send = buttonNamed(widget, u"Send"_s);
    ASSERT_TRUE(send);
    EXPECT_FALSE(send->isEnabled());
}

// Tabbing through the panel shows where the keyboard is: each button draws a ring while it has it.
TEST(ComposerWidget, ButtonsShowARingWhileTheyHaveTheKeyboard)
{
    PromptAttachments attachments;
    ComposerModel model(attachments, nullptr, nullptr, nullptr);
    // Gives Send something to send: a disabled button cannot take the focus.
    model.setInput(u"ready"_s);
    ComposerWidget widget(model);
    widget.resize(600, 160);
    widget.show();
    QApplication::setActiveWindow(&widget);
    // hasFocus() is true only inside the active window, so the focus checks have to wait for it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&widget));
    for (const QString &name : {u"Add files to the conversation"_s, u"Send"_s}) {
        SCOPED_TRACE(name.toStdString());
        QToolButton *button = buttonNamed(widget, name);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->focusPolicy() & Qt::TabFocus);
        widget.field()->setFocus();
        // Taken while the field has the focus, so the picture shows the button without its ring.
        const QImage resting = button->grab().toImage();
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(button->hasFocus());
        EXPECT_NE(button->grab().toImage(), resting);
    }
}

// Side by side, the removed and the added line share a row: header, a beside b, c make three rows.
// In one column they stand apart, which makes four. The copied text leaves out the diff's signs.
TEST(SplitDiffView, SwitchesLayoutWhenItsWidthCrosses700)
{
    SplitDiffView view;
    view.setDiff(FileDiff{u"x.c"_s, u"@@ -1,2 +1,2 @@\n-a\n+b\n c\n"_s});
    view.resize(900, 300);
    view.show();
    QCoreApplication::processEvents();
    ASSERT_GE(view.viewport()->width(), 700);
    EXPECT_TRUE(view.model().sideBySide());
    EXPECT_EQ(view.model().rowCount(), 3);
    view.resize(500, 300);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view.model().sideBySide());
    EXPECT_EQ(view.model().rowCount(), 4);

    view.selectAll();
    QTest::keySequence(&view, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), u"@@ -1,2 +1,2 @@\na\nb\nc"_s);
}

} // namespace
} // namespace kestrel
