#pragma once

#include "host/server/serverenvironment.h"
#include "kit/core/result.h"
#include "kit/core/wakeup.h"
#include "kit/wire/messages.h"

#include <QList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace kestrel {

class Scheduler;

// The answers of the simple request kinds: each checks the fields it needs, asks OpenCode
// or a neighbouring service, and returns its events; the reply wrapper adds "done" and
// turns a failure into "failed". A request missing a field its handler needs gets no
// events and causes no call. Every argument is taken by value: a handler may outlive the
// connection that started it.
namespace RequestHandlers {

using Reply = Result<QList<Wire::Event>>;
using Env = std::shared_ptr<const ServerEnvironment>;

QCoro::Task<Reply> status(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> projects(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> addProject(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> removeProject(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> sessions(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> agents(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> changes(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> deleteSession(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> renameSession(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> models(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> commands(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> permission(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> pending(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> question(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> abort(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> transcript(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> mcp(Wire::Request request, OpenCodeAdapter adapter, Env env);

// The MCP settings: each edits through the registry, then answers with the server list of the
// request's project (the Chats folder without one).
QCoro::Task<Reply> mcpList(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> mcpSave(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> mcpRemove(Wire::Request request, OpenCodeAdapter adapter, Env env);
QCoro::Task<Reply> mcpDefaults(Wire::Request request, OpenCodeAdapter adapter, Env env);

// The Chats folder, the folders added by hand and the repositories found: the list's own part.
QCoro::Task<QStringList> ownProjectFolders(Env env);
// OpenCode's projects' worktrees as it gives them now, remembered; while it does not run or
// cannot answer, the list it gave last.
QCoro::Task<QStringList> openCodeWorktrees(std::optional<OpenCodeAdapter> adapter, Env env);
// Records the project list as it is now (OpenCode's part as it last gave it while it does not
// answer), for the check of a request that names a folder the records do not hold yet.
QCoro::Task<> recordProjectList(std::optional<OpenCodeAdapter> adapter, Env env);

// Need no running OpenCode.
QCoro::Task<Reply> restartOpenCode(Env env);
// Restarts OpenCode and answers with an empty list, without waiting for it to come back.
QCoro::Task<Reply> mcpRestart(Env env);
// "schedule.list", "schedule.save", "schedule.delete" and "schedule.run".
bool isScheduleKind(std::optional<Wire::RequestKind> kind);
QCoro::Task<Reply> schedule(Wire::Request request, Scheduler *scheduler);

// The file requests. They need no running OpenCode: a project only it knows is among the
// roots a client may name, from its last project list while it does not answer. Each expects
// the request's `project`.
QCoro::Task<Reply> listFiles(Wire::Request request, std::optional<OpenCodeAdapter> adapter, Env env);
QCoro::Task<Reply> readFile(Wire::Request request, std::optional<OpenCodeAdapter> adapter, Env env);
QCoro::Task<Reply> fileIndex(Wire::Request request, std::optional<OpenCodeAdapter> adapter, Env env);
// A failed save is answered as events of its own, "failed" marked as a conflict when it is one,
// or as missing when the file is gone.
QCoro::Task<Reply> saveFile(Wire::Request request, std::optional<OpenCodeAdapter> adapter, Env env);
// "file.watch": follows the file `path` while the link lasts. The file as it is now when it is no
// longer the `version` the client holds, then a "file" event each time it changes on disk, and
// "failed" (marked missing when it is gone) when it can no longer be read; no "done". A file
// that cannot be read at the start is refused through `refuse` (its "failed", which "done"
// follows: the answer ends).
QCoro::Task<> followFile(Wire::Request request, Env env, std::function<void(const Wire::Event &)> send,
                         std::function<void(const Wire::Event &)> refuse, CancelToken cancel);

} // namespace RequestHandlers

} // namespace kestrel
