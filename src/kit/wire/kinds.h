#pragma once

#include <QLatin1StringView>
#include <QStringView>

#include <optional>

namespace kestrel::Wire {

// The kinds of the line protocol. Code names a kind through these enums, so a mistyped kind
// does not compile; a message keeps its kind as text, since a peer may send one this build
// does not know (and is told so).
enum class RequestKind {
    status,
    projects,
    projectAdd,
    projectRemove,
    sessions,
    sessionRename,
    sessionDelete,
    abort,
    agents,
    commands,
    models,
    changes,
    mcp,
    mcpList,
    mcpSave,
    mcpRemove,
    mcpDefaults,
    mcpRestart,
    opencodeRestart,
    prompt,
    watch,
    resume,
    permission,
    question,
    pending,
    transcript,
    files,
    file,
    filesIndex,
    fileSave,
    fileWatch,
    scheduleList,
    scheduleSave,
    scheduleDelete,
    scheduleRun,
};

enum class EventKind {
    challenge,
    ready,
    failed,
    done,
    interrupted,
    unknown,
    status,
    projects,
    sessions,
    agents,
    commands,
    changes,
    pending,
    models,
    mcp,
    transcript,
    part,
    diff,
    usage,
    todos,
    background,
    permission,
    question,
    idle,
    files,
    file,
    filesIndex,
    schedules,
};

// The kind as it stands on the wire ("project.add", "files.index", ...).
QLatin1StringView text(RequestKind kind);
QLatin1StringView text(EventKind kind);

// The kind a text names; nothing for a kind this build does not know (kinds are case-sensitive).
std::optional<RequestKind> requestKind(QStringView text);
std::optional<EventKind> eventKind(QStringView text);

} // namespace kestrel::Wire
