#pragma once

#include "kit/model/todoitem.h"

#include <QList>
#include <QString>

namespace kestrel {

// The agent's plan for its turn: how far it has come and each item's state.
namespace TodoList {

inline const QString heading = QStringLiteral("Plan");

// Items neither completed nor cancelled; the status words are compared exactly.
int openCount(const QList<TodoItem> &todos);
// "2/3" while something is open, else "all done".
QString progressText(const QList<TodoItem> &todos);
QString accessibleLabel(const QList<TodoItem> &todos);

enum class Mark { completed, cancelled, inProgress, open };
Mark mark(const TodoItem &item);

} // namespace TodoList

} // namespace kestrel
