/*
 * Answers a client's requests by asking OpenCode, through its adapter, or the host's own services,
 * and turning the outcome into a Reply: the events to send, or an Error. RequestDispatch awaits
 * the Reply, sends its events in order and then "done", or the failure in their place. Handlers
 * are coroutines that take their arguments by value, since they go on after the caller's
 * references are gone. Those that change the project list or the MCP servers answer with the list
 * as it stands afterwards. Project lists are also recorded in env->roots, which RequestDispatch
 * consults before it lets a request name a folder.
 */
#include "host/server/requesthandlers.h"

#include "host/files/knownprojects.h"
#include "host/files/projectfolders.h"
#include "host/files/projectlist.h"
#include "host/files/repodiscovery.h"
#include "host/link/readyprobe.h"
#include "host/mcp/mcpregistry.h"
#include "host/models/modelsourcestore.h"
#include "host/restart/opencoderestart.h"
#include "kit/core/background.h"
#include "kit/core/logtext.h"
#include "kit/model/project.h"

#include <algorithm>

namespace kestrel::RequestHandlers {

namespace {

constexpr int sessionLimit = 100;
// Longer than any title a list can show, and far short of what would burden OpenCode's store.
constexpr qsizetype titleLimit = 1000;

// An empty list is a success: the client gets "done" and nothing before it.
QList<Wire::Event> none() { return {}; }

// A change of the project folders that names no folder would answer as if done: a client that
// put the path in another field is told which one to use.
Error noFolder(const char *what)
{
    return Error{QStringLiteral("The request names no folder: \"project\" holds the folder to %1.")
                     .arg(QLatin1StringView(what))};
}

// Returns nothing when the title may be used. A missing title is refused like a blank one, so a
// caller that got no refusal may dereference it. Trimming serves the test only; the title itself
// is left as it came.
std::optional<Error> titleRefusal(const std::optional<QString> &title)
{
    if (!title || title->trimmed().isEmpty())
        return Error{QStringLiteral("A session's title can't be empty.")};
    // The limit counts code points, while size() counts UTF-16 units. 600 emoji of two units each
    // make 1200 units, over 1000, but 600 code points, so they pass. The conversion runs only when
    // the unit count is over the limit, as there are never more code points than units.
    if (title->size() > titleLimit && QStringView(*title).toUcs4().size() > titleLimit)
        return Error{QStringLiteral("A session's title can't be longer than %1 characters.").arg(titleLimit)};
    // Kept, a NUL or an escape would show as nothing, or restyle the terminal that lists it.
    if (holdsControlCharacter(*title))
        return Error{QStringLiteral("A session's title can't hold control characters (such as a NUL or an escape).")};
    return std::nullopt;
}

QList<Wire::Event> one(Wire::Event event) { return {std::move(event)}; }

// Only for an outcome that has failed: error() is read without a check.
template <class T>
Error failure(const OpenCodeAdapter::Outcome<T> &outcome)
{
    return outcome.error().toError();
}

// One event of `kind` carrying the outcome's value in `field`, or the outcome's failure.
template <class T, class Member>
Reply single(Wire::EventKind kind, OpenCodeAdapter::Outcome<T> &&outcome, Member Wire::Event::*field)
{
    if (!outcome)
        return failure(outcome);
    // The field is an optional, and emplace sets it even when the value is an empty list, which
    // keeps "none found" apart from "not given".
    Wire::Event event(kind);
    (event.*field).emplace(std::move(outcome).value());
    return one(std::move(event));
}

// No events, or the outcome's failure.
template <class T>
Reply nothingOr(const OpenCodeAdapter::Outcome<T> &outcome)
{
    if (!outcome)
        return failure(outcome);
    return none();
}

// The MCP kinds that may come without a project work on the chats folder instead.
QString mcpDirectory(const Wire::Request &request)
{
    return request.project.value_or(Project::chatsFolder());
}

// Needs env->mcp, which callers check first; env->modelSources may be null. restartNeeded is set
// only when it is true and otherwise left unset.
Wire::Event mcpEventWith(QList<McpServer> servers, const Env &env)
{
    Wire::Event event(Wire::EventKind::mcp);
    event.mcp = std::move(servers);
    if (env->modelSources && env->modelSources->restartNeededFor(ModelSourceStore::RestartCause::mcpServers))
        event.restartNeeded = true;
    event.configPath = env->mcp->configPath();
    return event;
}

// Lists the servers for a directory with no session named. The caller has made sure that env->mcp
// is there.
QCoro::Task<Reply> mcpEvent(QString directory, OpenCodeAdapter adapter, Env env)
{
    auto servers = co_await env->mcp->list(directory, std::nullopt, std::move(adapter));
    if (!servers)
        co_return failure(servers);
    co_return one(mcpEventWith(std::move(*servers), env));
}

// What the client may name from now on is recorded before it names any of it: the check of
// every request that names a project compares against these records.
QCoro::Task<> recordListed(QStringList listed, Env env)
{
    const std::shared_ptr<ProjectRoots> roots = env->roots;
    if (!roots)
        co_return;
    // The work runs off this thread, so the lambda holds its own share of the roots and its own
    // copy of the home path rather than reaching into env.
    auto recording = inBackground([roots, listed = std::move(listed), home = env->home] {
        roots->keepOnly(listed, home);
        return true;
    });
    // Awaited for the order alone: the caller must not go on to its reply before the records are
    // in place. The value says nothing.
    const bool recorded = co_await recording;
    (void)recorded;
}

QStringList worktreesOf(const QList<Project> &projects)
{
    QStringList out;
    for (const Project &project : projects)
        out.append(project.worktree);
    return out;
}

// Builds the full project list from OpenCode's projects, the added folders and the discovered
// repositories, and records it before replying. Needs env->folders and env->discovery;
// knownProjects and roots may be null.
QCoro::Task<Reply> projectListReply(OpenCodeAdapter adapter, Env env)
{
    // Asked first: when OpenCode fails, nothing is remembered or recorded and the earlier records
    // stand.
    auto known = co_await adapter.projects();
    if (!known)
        co_return failure(known);
    if (env->knownProjects)
        env->knownProjects->remember(*known);
    auto discovering = env->discovery->discover();
    const QStringList repositories = co_await discovering;
    // Read after the wait for discovery, so a folder added meanwhile is included. The same copy
    // goes to the records and to the reply, so the two agree.
    const QStringList folders = env->folders->folders();
    auto recording = recordListed(QStringList{Project::chatsFolder()} + folders + repositories + worktreesOf(*known), env);
    co_await recording;
    co_return one(projectList(Project::chats(), *known, folders, repositories));
}

} // namespace

QCoro::Task<Reply> status(Wire::Request, OpenCodeAdapter adapter, Env env)
{
    Wire::Event event(Wire::EventKind::status);
    if (env->readyProbe) {
        // The probe a link's "ready" just made answers too, while it is fresh.
        const auto probe = env->readyProbe;
        auto probed = co_await probe->capabilities(std::move(adapter));
        if (!probed)
            co_return failure(probed);
        event.capabilities = std::move(*probed);
        co_return one(std::move(event));
    }
    // Without a probe the capabilities are worked out from the version that OpenCode's health
    // check reports.
    auto health = co_await adapter.health();
    if (!health)
        co_return failure(health);
    event.capabilities = ReadyProbe::offered(health->version);
    co_return one(std::move(event));
}

// The folders known without asking OpenCode: the chats folder in any case, then the added folders
// and the discovered repositories where those services exist. Duplicates are not removed here.
QCoro::Task<QStringList> ownProjectFolders(Env env)
{
    QStringList listed{Project::chatsFolder()};
    if (env->folders)
        listed += env->folders->folders();
    if (env->discovery) {
        auto discovering = env->discovery->discover();
        const QStringList repositories = co_await discovering;
        listed += repositories;
    }
    co_return listed;
}

// Asks OpenCode when there is an adapter and falls back to the remembered worktrees when there is
// none or the call fails. An empty answer is still an answer: it gives an empty list, not the
// remembered one.
QCoro::Task<QStringList> openCodeWorktrees(std::optional<OpenCodeAdapter> adapter, Env env)
{
    std::optional<QList<Project>> fresh;
    if (adapter) {
        auto listing = adapter->projects();
        auto projects = co_await listing;
        if (projects)
            fresh = std::move(*projects);
    }
    QStringList worktrees;
    if (fresh) {
        // Kept for the fallback below, for a later call that finds OpenCode out of reach.
        if (env->knownProjects)
            env->knownProjects->remember(*fresh);
        worktrees = worktreesOf(*fresh);
    } else if (env->knownProjects) {
        worktrees = env->knownProjects->worktrees();
    }
    co_return worktrees;
}

// RequestDispatch awaits this once when a request names a folder not on record, then checks the
// request again. It reports no failure: with OpenCode down, the list is made from the host's own
// folders and the remembered worktrees.
QCoro::Task<> recordProjectList(std::optional<OpenCodeAdapter> adapter, Env env)
{
    auto own = ownProjectFolders(env);
    QStringList listed = co_await own;
    auto opencode = openCodeWorktrees(std::move(adapter), env);
    listed += co_await opencode;
    auto recording = recordListed(std::move(listed), env);
    co_await recording;
}

QCoro::Task<Reply> projects(Wire::Request, OpenCodeAdapter adapter, Env env)
{
    co_return co_await projectListReply(std::move(adapter), std::move(env));
}

QCoro::Task<Reply> addProject(Wire::Request request, OpenCodeAdapter adapter, Env env)
{
    if (!request.project)
        co_return noFolder("add");
    // On success this yields the folder that was added, and that value, not the client's text, is
    // what gets renewed below. A refusal returns before the roots are touched.
    auto added = env->folders->add(*request.project);
    if (!added)
        co_return added.error().toError();
    // Added anew, it is the folder there now.
    if (env->roots)
        env->roots->renew(*added, env->home);
    co_return co_await projectListReply(std::move(adapter), std::move(env));
}

QCoro::Task<Reply> removeProject(Wire::Request request, OpenCodeAdapter adapter, Env env)
{
    if (!request.project)
        co_return noFolder("remove");
    env->folders->remove(*request.project);
    if (env->roots)
        env->roots->renew(*request.project, env->home);
    // The list recorded here still holds the removed folder if OpenCode or discovery names it.
    co_return co_await projectListReply(std::move(adapter), std::move(env));
}

QCoro::Task<Reply> sessions(Wire::Request request, OpenCodeAdapter adapter, Env)
{
    // A list holds at most the sessions asked for by sessionLimit, with the client's search, if
    // any, passed along.
    auto list = co_await adapter.sessions(sessionLimit, request.search);
    co_return single(Wire::EventKind::sessions, std::move(list), &Wire::Event::sessions);
}

QCoro::Task<Reply> agents(Wire::Request, OpenCodeAdapter adapter, Env)
{
    auto list = co_await adapter.agents();
    co_return single(Wire::EventKind::agents, std::move(list), &Wire::Event::agents);
}

QCoro::Task<Reply> changes(Wire::Request request, OpenCodeAdapter adapter, Env)
{
    // RequestDispatch refuses a request that lacks a field its kind needs before it gets here;
    // this check, like those in the handlers below, keeps the dereferences valid for any other
    // caller.
    if (!request.project)
        co_return none();
    auto found = co_await adapter.workingChanges(*request.project, request.mode.value_or(QStringLiteral("git")));
    co_return single(Wire::EventKind::changes, std::move(found), &Wire::Event::changes);
}

QCoro::Task<Reply> deleteSession(Wire::Request request, OpenCodeAdapter adapter, Env)
{
    if (!request.session || !request.project)
        co_return none();
    auto done = co_await adapter.deleteSession(*request.session, *request.project);
    co_return nothingOr(done);
}

QCoro::Task<Reply> renameSession(Wire::Request request, OpenCodeAdapter adapter, Env)
{
    if (!request.session || !request.project)
        co_return none();
    // The title is not among the fields RequestDispatch checks, so a missing one is refused here.
    // Passing this check is what makes *request.title valid below.
    if (auto refused = titleRefusal(request.title))
        co_return std::move(*refused);
    auto done = co_await adapter.renameSession(*request.session, *request.project, *request.title);
    co_return nothingOr(done);
}

// Fills two fields from one outcome, which is why it does not go through single().
QCoro::Task<Reply> models(Wire::Request, OpenCodeAdapter adapter, Env)
{
    auto list = co_await adapter.models();
    if (!list)
        co_return failure(list);
    Wire::Event event(Wire::EventKind::models);
    event.models = std::move(list->models);
    event.defaultModel = std::move(list->defaultModel);
    co_return one(std::move(event));
}

QCoro::Task<Reply> abort(Wire::Request request, OpenCodeAdapter adapter, Env)
{
    if (!request.session || !request.project)
        co_return none();
    auto done = co_await adapter.abort(*request.session, *request.project);
    co_return nothingOr(done);
}

// Replies with the parts, one event each, then the diff, then the usage if there is any. Asked for
// newest first, three parts give a header with count 3, parts 3, 2 and 1, the diff and the usage:
// six events. Otherwise there is no header and the parts come as 1, 2, 3.
QCoro::Task<Reply> transcript(Wire::Request request, OpenCodeAdapter adapter, Env)
{
    if (!request.session || !request.project)
        co_return none();
    const QString session = *request.session;
    auto transcript = co_await adapter.transcriptRecords(session, *request.project);
    if (!transcript)
        co_return failure(transcript);
    QList<TurnPart> parts = co_await adapter.linkSubagents(std::move(transcript->parts), session, *request.project);
    QList<Wire::Event> events;
    if (request.newestFirst.value_or(false)) {
        // Only the parts are turned round; the diff and the usage stay at the end in either order.
        std::reverse(parts.begin(), parts.end());
        Wire::Event header(Wire::EventKind::transcript);
        header.session = session;
        header.count = parts.size();
        header.newestFirst = true;
        events.append(std::move(header));
    }
    for (TurnPart &part : parts) {
        Wire::Event event(Wire::EventKind::part);
        event.part = std::move(part);
        event.session = session;
        events.append(std::move(event));
    }
    // Sent even when there are no diffs, so the client gets one diff event with every transcript.
    Wire::Event diff(Wire::EventKind::diff);
    diff.diffs = std::move(transcript->diffs);
    diff.session = session;
    events.append(std::move(diff));
    // The parts and diffs have been moved from by now, so nothing from here on may read them out
    // of transcript. Finding no usage is no failure: the event is left out and the rest is still
    // sent.
    if (auto usage = co_await adapter.lastUsage(std::move(*transcript), session, *request.project)) {
        Wire::Event event(Wire::EventKind::usage);
        event.usage = std::move(*usage);
        event.session = session;
        events.append(std::move(event));
    }
    co_return events;
}

QCoro::Task<Reply> commands(Wire::Request, OpenCodeAdapter adapter, Env)
{
    auto list = co_await adapter.commands();
    co_return single(Wire::EventKind::commands, std::move(list), &Wire::Event::commands);
}

QCoro::Task<Reply> permission(Wire::Request request, OpenCodeAdapter adapter, Env env)
{
    if (!request.permissionID || !request.project || !request.reply)
        co_return none();
    auto restart = co_await adapter.replyPermission(*request.permissionID, *request.project, *request.reply,
                                                    request.message, request.grant);
    if (!restart)
        co_return restart.error();
    // A true outcome means that the reply takes effect fully only with a restart. It is noted
    // under its own cause, apart from the one the MCP events report, and the client gets just
    // "done".
    if (*restart && env->modelSources)
        env->modelSources->needRestartFor(ModelSourceStore::RestartCause::permissions);
    co_return none();
}

// Puts both lists in one event. If either call fails the whole request fails, so a client never
// takes half an answer for all that is waiting.
QCoro::Task<Reply> pending(Wire::Request request, OpenCodeAdapter adapter, Env)
{
    if (!request.project)
        co_return none();
    auto permissions = co_await adapter.pendingPermissions(*request.project);
    if (!permissions)
        co_return failure(permissions);
    auto questions = co_await adapter.pendingQuestions(*request.project);
    if (!questions)
        co_return failure(questions);
    Wire::Event event(Wire::EventKind::pending);
    event.permissions = std::move(*permissions);
    event.questions = std::move(*questions);
    co_return one(std::move(event));
}

QCoro::Task<Reply> question(Wire::Request request, OpenCodeAdapter adapter, Env)
{
    if (!request.questionID || !request.project || !request.answers)
        co_return none();
    auto done = co_await adapter.answerQuestion(*request.questionID, *request.project, *request.answers);
    co_return nothingOr(done);
}

// The servers as one session sees them, when the request names a session. Unlike the other MCP
// kinds, this event carries neither restartNeeded nor the config path.
QCoro::Task<Reply> mcp(Wire::Request request, OpenCodeAdapter adapter, Env env)
{
    if (!request.project || !env->mcp)
        co_return none();
    auto servers = co_await env->mcp->list(*request.project, request.session, std::move(adapter));
    co_return single(Wire::EventKind::mcp, std::move(servers), &Wire::Event::mcp);
}

QCoro::Task<Reply> mcpList(Wire::Request request, OpenCodeAdapter adapter, Env env)
{
    if (!env->mcp)
        co_return none();
    co_return co_await mcpEvent(mcpDirectory(request), std::move(adapter), std::move(env));
}

QCoro::Task<Reply> mcpSave(Wire::Request request, OpenCodeAdapter adapter, Env env)
{
    if (!request.server || !env->mcp)
        co_return none();
    // Worked out once, so that the save and the list sent back concern the same directory.
    const QString directory = mcpDirectory(request);
    auto saved = co_await env->mcp->save(*request.server, directory);
    if (!saved)
        co_return saved.error();
    co_return co_await mcpEvent(directory, std::move(adapter), std::move(env));
}

QCoro::Task<Reply> mcpRemove(Wire::Request request, OpenCodeAdapter adapter, Env env)
{
    if (!request.name || !env->mcp)
        co_return none();
    const QString directory = mcpDirectory(request);
    auto removed = co_await env->mcp->remove(*request.name, directory);
    // A failed removal sends the error alone, without a list.
    if (!removed)
        co_return removed.error();
    co_return co_await mcpEvent(directory, std::move(adapter), std::move(env));
}

QCoro::Task<Reply> mcpDefaults(Wire::Request request, OpenCodeAdapter adapter, Env env)
{
    if (!env->mcp)
        co_return none();
    // A request without a map is taken as an empty one, and setDefaults is still called with it.
    env->mcp->setDefaults(request.mcp.value_or(QMap<QString, bool>()));
    co_return co_await mcpEvent(mcpDirectory(request), std::move(adapter), std::move(env));
}

// Takes no adapter, as RequestDispatch answers both restart kinds before it looks for one; they
// work while OpenCode is down. The event has an empty server list because OpenCode is not asked,
// and its restartNeeded is read after the restart call.
QCoro::Task<Reply> mcpRestart(Env env)
{
    co_await restartOpenCode(env);
    if (!env->mcp)
        co_return none();
    co_return one(mcpEventWith({}, env));
}

QCoro::Task<Reply> restartOpenCode(Env env)
{
    // No confirmation and no regard for running turns: the client asked for exactly this.
    OpenCodeRestart::now(env->modelSources, env->mcp);
    // Nothing was awaited, so "done" tells the client that the restart was requested, not that
    // OpenCode answers again.
    co_return none();
}

} // namespace kestrel::RequestHandlers
