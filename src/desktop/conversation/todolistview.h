#pragma once

#include "kit/model/todoitem.h"

#include <QFont>
#include <QList>
#include <QRect>
#include <QWidget>

class QPainter;

namespace kestrel {

// The plan card as the transcript and the inspector draw it: a heading with the progress, then
// each item with its mark. Measures without a painter; the height it takes at the box's width.
// An outlined card stands on a panel of its own colour.
int drawTodoCard(QPainter *p, const QRect &box, const QList<TodoItem> &todos, const QFont &caption,
                 const QFont &footnote, bool dark, bool outlined = false);

// The plan card as a widget of its own, as tall as its items need at its width.
class TodoListWidget : public QWidget {
public:
    explicit TodoListWidget(QWidget *parent = nullptr);

    void setTodos(QList<TodoItem> todos);
    const QList<TodoItem> &todos() const { return m_todos; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont caption() const;
    QFont footnote() const;

    QList<TodoItem> m_todos;
};

} // namespace kestrel
