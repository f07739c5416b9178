#pragma once

#include "kit/model/project.h"
#include "kit/wire/messages.h"

#include <QList>
#include <QStringList>

namespace kestrel {

// The "projects" event a sidebar shows: Chats first, then OpenCode's projects in its order
// (any inside the chat folder dropped), then the hand-added folders and the discovered
// repositories, each sorted and each without a worktree listed before it.
Wire::Event projectList(const Project &chats, const QList<Project> &opencode, QStringList folders,
                        QStringList repositories);

} // namespace kestrel
