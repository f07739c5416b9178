// The schedule editor's widgets bound to its model, on the offscreen platform.
#include "desktop/pages/scheduleeditor.h"

#include "support/scriptedlinks.h"

#include <QApplication>
#include <QAbstractButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// The model menu's label and its arrow both fit the button, whatever the label: a long model name
// widens it, and it stays at the row's trailing edge.
TEST(ScheduleEditorView, TheModelButtonFitsItsLabelAndItsArrow)
{
    ScriptedLinks links;
    ScheduleStore store{links.maker(LinkTarget::local(QByteArray(32, 'k')))};
    ModelStore models{links.maker(LinkTarget::local(QByteArray(32, 'k'))), ChoiceKey{}};
    ScheduleEditorModel::Options options;
    options.projects = {Project{u"p1"_s, u"/w/app"_s}};
    ScheduleEditor editor(store, models, std::move(options));
    editor.resize(560, 700);
    editor.show();
    QApplication::processEvents();
    auto *button = editor.findChild<QAbstractButton *>(u"taskModel"_s);
    ASSERT_NE(button, nullptr);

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
        EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()) + margin + arrow);
        const QWidget *box = button->parentWidget();
        const int right = button->mapTo(box, QPoint(button->width(), 0)).x();
        EXPECT_GT(right, box->width() - 24) << "at the row's trailing edge";
        EXPECT_LT(button->width(), box->width() / 2 + 100) << "as wide as it needs, not the row";
    }
}

} // namespace
} // namespace kestrel::test
