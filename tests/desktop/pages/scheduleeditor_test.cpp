// The schedule editor's widgets bound to its model, on the offscreen platform.
#include "desktop/pages/scheduleeditor.h"

#include "support/scriptedlinks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionSpinBox>
#include <QTest>
#include <QTimeEdit>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// The model menu's label and its arrow both fit the button, whatever the label: a long model name
// widens it, and it stays at the row's trailing edge.
TEST(ScheduleEditorView, TheModelButtonFitsItsLabelAndItsArrow)
{
    // Declared before the stores, which are built on its link makers, so it is destroyed after
    // them.
    ScriptedLinks links;
    ScheduleStore store{links.maker(LinkTarget::local(QByteArray(32, 'k')))};
    ModelStore models{links.maker(LinkTarget::local(QByteArray(32, 'k'))), ChoiceKey{}};
    ScheduleEditorModel::Options options;
    options.projects = {Project{u"p1"_s, u"/w/app"_s}};
    ScheduleEditor editor(store, models, std::move(options));
    editor.resize(560, 700);
    editor.show();
    // Lets the pending show and layout events run, since the widths measured below mean nothing
    // before the layout has settled.
    QApplication::processEvents();
    auto *button = editor.findChild<QAbstractButton *>(u"taskModel"_s);
    ASSERT_NE(button, nullptr);

    // The two extremes: no choice, which shows the short default label, and a name long enough to
    // force the button wider.
    const std::optional<AgentModel> choices[] = {
        std::nullopt,
        AgentModel{u"anthropic"_s, u"sonnet"_s, u"Claude Sonnet 4.5 with extended thinking"_s, u"Anthropic"_s},
    };
    for (const auto &choice : choices) {
        SCOPED_TRACE(choice ? choice->name.toStdString() : "Mac's default");
        ScheduleEditorModel::Form form = editor.model().form();
        form.model = choice;
        editor.model().setForm(form);
        QApplication::processEvents();
        EXPECT_EQ(button->text(), choice ? choice->name : u"Mac's default"_s);
        QStyleOptionButton option;
        option.initFrom(button);
        // The text, the menu's arrow and the style's margin between them.
        const int arrow = button->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, button);
        const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, button);
        // A lower bound only. The style decides how wide the arrow and the margin are, so both are
        // asked of it and not written as pixel counts.
        EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()) + margin + arrow);
        const QWidget *box = button->parentWidget();
        // The button's right edge in its parent's coordinates.
        const int right = button->mapTo(box, QPoint(button->width(), 0)).x();
        // Together the two bounds pin the place and the width. In a row 500 wide, the right edge
        // must lie beyond 476 and the button must be narrower than 350.
        EXPECT_GT(right, box->width() - 24) << "at the row's trailing edge";
        EXPECT_LT(button->width(), box->width() / 2 + 100) << "as wide as it needs, not the row";
    }
}

using Timing = ScheduleEditorModel::Timing;

// Opens the real editor widget on a chosen time and works its picker and its menu with simulated
// input, while the tests mostly read the results from the model.
class ScheduleEditorWidgets : public ::testing::Test {
protected:
    std::unique_ptr<ScheduleEditor> open(Timing timing, int hour, int minute)
    {
        ScheduleEditorModel::Options options;
        options.projects = {Project{u"p1"_s, u"/w/app"_s}};
        auto editor = std::make_unique<ScheduleEditor>(store, models, std::move(options));
        // Starts from the form the editor opened with, so only the timing, the hour and the minute
        // differ from its defaults.
        ScheduleEditorModel::Form form = editor->model().form();
        form.timing = timing;
        form.hour = hour;
        form.minute = minute;
        editor->model().setForm(form);
        editor->resize(560, 700);
        editor->show();
        QApplication::processEvents();
        return editor;
    }

    // Asks the style where the up arrow lies and clicks its centre, so the click lands under any
    // style. The option is filled in by hand because the spin box's own initStyleOption() is
    // protected.
    static void clickUpArrow(QTimeEdit *edit)
    {
        QStyleOptionSpinBox option;
        option.initFrom(edit);
        option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown | QStyle::SC_SpinBoxEditField;
        // Both steps are marked as possible, as they would be for a time that can go either way.
        option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
        const QRect up = edit->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, edit);
        QTest::mouseClick(edit, Qt::LeftButton, {}, up.center());
    }

    ScriptedLinks links;
    ScheduleStore store{links.maker(LinkTarget::local(QByteArray(32, 'k')))};
    ModelStore models{links.maker(LinkTarget::local(QByteArray(32, 'k'))), ChoiceKey{}};
};

// Once the minutes are picked, every step (the arrow key, the spin button) and every digit typed
// changes the minutes, and the hour stays: the picker is never sent back to its hours.
TEST_F(ScheduleEditorWidgets, TheTimePickersMinutesStepAndTakeDigitsInPlace)
{
    // The three kinds share one picker. Hourly differs in its title and in its cron text, which
    // leaves the hour out.
    const struct {
        Timing timing;
        const char *title;
    } cases[] = {{Timing::daily, "At"}, {Timing::weekdays, "At"}, {Timing::hourly, "At minute"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        auto editor = open(c.timing, 10, 30);
        QTimeEdit *time = editor->timeEdit();
        ASSERT_TRUE(time->isVisibleTo(editor.get()));
        EXPECT_EQ(editor->timeTitle()->text(), QString::fromLatin1(c.title));
        time->setFocus();
        time->setCurrentSection(QDateTimeEdit::MinuteSection);
        // Reads the model and not the widget, so each check also proves that the picker's change
        // reached the form.
        const auto picked = [&] { return std::pair{editor->model().form().hour, editor->model().form().minute}; };

        // Each step must add one minute: from 30, three key presses give 33 and two clicks then
        // give 35. A picker sent back to its hours would change the 10 instead.
        for (int step = 1; step <= 3; ++step)
            QTest::keyClick(time, Qt::Key_Up);
        EXPECT_EQ(picked(), std::pair(10, 33)) << "three steps up by the arrow key";
        clickUpArrow(time);
        clickUpArrow(time);
        EXPECT_EQ(picked(), std::pair(10, 35)) << "two clicks on the spin button";

        // Selects the minutes so that the typed digits replace them. Both digits must land in the
        // same section, so the 4 must not move the picker on or back before the 7 arrives.
        time->setSelectedSection(QDateTimeEdit::MinuteSection);
        QTest::keyClicks(time, u"47"_s);
        EXPECT_EQ(picked(), std::pair(10, 47)) << "digits typed into the minutes";
        // The hour is still 10 in the form for the hourly kind, but its cron text has a star in
        // that place: "47 * * * *".
        EXPECT_EQ(editor->model().cronText(),
                  c.timing == Timing::hourly ? u"47 * * * *"_s
                                             : (c.timing == Timing::daily ? u"47 10 * * *"_s : u"47 10 * * 1-5"_s));

        // Switching the kind keeps the time the picker showed.
        editor->timingBox()->setCurrentIndex(int(c.timing == Timing::hourly ? Timing::daily : Timing::hourly));
        // Indexes are cast from the enum, so the box must list the kinds in the enum's order. The
        // hourly case is already on daily here, and the call changes nothing for it.
        editor->timingBox()->setCurrentIndex(int(Timing::daily));
        EXPECT_EQ(picked(), std::pair(10, 47));
        EXPECT_EQ(time->time(), QTime(10, 47));
        EXPECT_EQ(editor->timeTitle()->text(), u"At"_s);
    }
}

// The model menu marks what the task runs with: "Mac's default" until a model is chosen, then that
// model, with the menu's own check mark.
TEST_F(ScheduleEditorWidgets, TheModelMenuChecksTheChoice)
{
    Wire::Event listed(Wire::EventKind::models);
    listed.models = QList<AgentModel>{AgentModel{u"anthropic"_s, u"sonnet"_s, u"Sonnet"_s, u"Anthropic"_s},
                                      AgentModel{u"openai"_s, u"gpt"_s, u"GPT"_s, u"OpenAI"_s}};
    // The test never asks for the models itself, so the scripted answer has to be in place before
    // the editor opens.
    links.on(u"models"_s, QList<Wire::Event>{listed, Wire::Event(Wire::EventKind::done)});
    auto editor = open(Timing::daily, 9, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return models.models().size() == 2; }));
    QApplication::processEvents();
    // Collects every checked title instead of looking for one, so two marks at the same time fail
    // as well. The menu is read afresh on each call, so no action is kept across a choice.
    const auto checked = [&] {
        QStringList titles;
        for (QAction *action : editor->modelMenuButton()->menu()->actions()) {
            if (action->isCheckable() && action->isChecked())
                titles.append(action->text());
        }
        return titles;
    };
    EXPECT_EQ(checked(), QStringList{u"Mac's default"_s});

    // The default is at index 0 and the two models follow in the order they were listed, so GPT is
    // at index 2.
    QAction *gpt = editor->modelMenuButton()->menu()->actions().at(2);
    ASSERT_EQ(gpt->text(), u"GPT"_s);
    gpt->trigger();
    QApplication::processEvents();
    EXPECT_EQ(checked(), QStringList{u"GPT"_s});
    EXPECT_EQ(editor->modelMenuButton()->text(), u"GPT"_s);
    // Being unchecked is not enough here: once a model is chosen, the default entry must not be
    // checkable at all.
    EXPECT_FALSE(editor->modelMenuButton()->menu()->actions().first()->isCheckable());

    // Choosing the default has to clear the model in the form, not store a model by that name.
    editor->modelMenuButton()->menu()->actions().first()->trigger();
    QApplication::processEvents();
    EXPECT_EQ(checked(), QStringList{u"Mac's default"_s});
    EXPECT_FALSE(editor->model().form().model.has_value());
}

} // namespace
} // namespace kestrel::test
