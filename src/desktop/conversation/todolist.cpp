/*
 * Sums up a plan for display: openCount() feeds both the short progress and the accessible label,
 * so cancelled items count as done in both.
 */
#include "desktop/conversation/todolist.h"

#include <algorithm>

namespace kestrel::TodoList {

int openCount(const QList<TodoItem> &todos)
{
    return int(std::count_if(todos.cbegin(), todos.cend(),
                             [](const TodoItem &t) { return !t.isCompleted() && !t.isCancelled(); }));
}

QString progressText(const QList<TodoItem> &todos)
{
    const int open = openCount(todos);
    // An empty plan has nothing open either, so it too reads "all done".
    if (open == 0)
        return QStringLiteral("all done");
    // Five items, two completed and one cancelled, leave two open and give "3/5".
    return QString::number(todos.size() - open) + u'/' + QString::number(todos.size());
}

QString accessibleLabel(const QList<TodoItem> &todos)
{
    return QStringLiteral("Plan, ") + QString::number(todos.size() - openCount(todos)) + QStringLiteral(" of ")
           + QString::number(todos.size()) + QStringLiteral(" done");
}

Mark mark(const TodoItem &item)
{
    if (item.isCompleted())
        return Mark::completed;
    if (item.isCancelled())
        return Mark::cancelled;
    if (item.isInProgress())
        return Mark::inProgress;
    return Mark::open;
}

} // namespace kestrel::TodoList
