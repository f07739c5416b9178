/*
 * Draws the plan card and wraps it in a widget. One function does both measuring and painting:
 * without a painter it stops once the height is known, and with one it walks the items again using
 * the heights from the first pass. The widget holds the items and asks that function for its
 * height and its picture, so both come from the same fonts and width rules.
 */
#include "desktop/conversation/todolistview.h"

#include "desktop/conversation/todolist.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/drawing.h"
#include "desktop/style/glyphs.h"

#include <QPainter>

namespace kestrel {

int drawTodoCard(QPainter *p, const QRect &box, const QList<TodoItem> &todos, const QFont &caption,
                 const QFont &footnote, bool dark, bool outlined)
{
    const QFontMetrics cm(caption);
    const int y = box.top();
    const int textIndent = cm.height() + 8;
    int cy = y + 12 + cm.height() + 8;
    QList<int> heights;
    for (const TodoItem &item : todos) {
        // This width must equal the one used when painting, head.width() - textIndent, or the text
        // would wrap differently from its measured height.
        heights.append(wrappedText(nullptr, item.content, footnote, QRect(0, 0, box.width() - 24 - textIndent, 0), {}));
        cy += heights.constLast() + 8;
    }
    // Each item already adds 8 below itself, so 4 more makes a bottom margin of 12: a caption
    // height of 16 and two items of 16 give 36 + 24 + 24 + 4 = 88.
    const int height = cy + 4 - y;
    if (!p)
        return height;
    const QColor muted = DesignColors::textMuted.resolve(dark);
    const QColor faint = DesignColors::textFaint.resolve(dark);
    roundedBox(*p, QRectF(box.left(), y, box.width(), height), 12, DesignColors::surface.resolve(dark),
               outlined ? DesignColors::hairline.resolve(dark) : QColor());
    QFont semibold = caption;
    semibold.setWeight(QFont::DemiBold);
    p->setFont(semibold);
    p->setPen(muted);
    const QRect head(box.left() + 12, y + 12, box.width() - 24, cm.height());
    p->drawText(head, Qt::AlignLeft | Qt::AlignVCenter, TodoList::heading);
    p->setFont(caption);
    p->drawText(head, Qt::AlignRight | Qt::AlignVCenter, TodoList::progressText(todos));
    // QRect::bottom() is one less than top plus height, so 9 gives the gap of 8 that was measured.
    int ry = head.bottom() + 9;
    for (qsizetype i = 0; i < todos.size(); ++i) {
        const TodoList::Mark mark = TodoList::mark(todos[i]);
        const QRectF icon(head.left(), ry + 1, cm.height() - 2, cm.height() - 2);
        switch (mark) {
        case TodoList::Mark::completed:
            glyph(*p, Glyph::filledCheck, icon, DesignColors::success.resolve(dark));
            break;
        case TodoList::Mark::cancelled:
            glyph(*p, Glyph::cross, icon, faint);
            break;
        case TodoList::Mark::inProgress:
            glyph(*p, Glyph::dottedCircle, icon, DesignColors::accent.resolve(dark));
            break;
        case TodoList::Mark::open:
            glyph(*p, Glyph::circle, icon, faint);
            break;
        }
        QFont f = footnote;
        f.setStrikeOut(mark == TodoList::Mark::cancelled);
        const bool finished = mark == TodoList::Mark::completed || mark == TodoList::Mark::cancelled;
        wrappedText(p, todos[i].content, f, QRect(head.left() + textIndent, ry, head.width() - textIndent, 0),
                    finished ? faint : DesignColors::text.resolve(dark));
        ry += heights[i] + 8;
    }
    return height;
}

TodoListWidget::TodoListWidget(QWidget *parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(TodoList::heading);
}

void TodoListWidget::setTodos(QList<TodoItem> todos)
{
    m_todos = std::move(todos);
    setAccessibleDescription(TodoList::accessibleLabel(m_todos));
    // Makes the parent layout ask for the height again, as new items may need more or less.
    updateGeometry();
    update();
}

QFont TodoListWidget::caption() const
{
    QFont f = font();
    // A 13 point widget font gives 10 points here.
    f.setPointSizeF(f.pointSizeF() * 10.0 / 13);
    return f;
}

QFont TodoListWidget::footnote() const
{
    return caption();
}

int TodoListWidget::heightForWidth(int width) const
{
    return drawTodoCard(nullptr, QRect(0, 0, width, 0), m_todos, caption(), footnote(), isDarkPalette(palette()));
}

QSize TodoListWidget::sizeHint() const
{
    // The hint's height is worked out for the width it returns, so a widget narrower than 240
    // still gets a matching pair.
    const int width = std::max(this->width(), 240);
    return {width, heightForWidth(width)};
}

void TodoListWidget::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    drawTodoCard(&p, rect(), m_todos, caption(), footnote(), isDarkPalette(palette()), true);
}

} // namespace kestrel
