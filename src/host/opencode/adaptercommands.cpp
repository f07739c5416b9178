// Slash commands: OpenCode's own and the five built-ins the adapter carries out itself.
#include "host/opencode/opencodeadapter.h"

#include "host/opencode/adaptercall.h"
#include "host/opencode/lenientjson.h"
#include "kit/rules/promptparts.h"

#include <algorithm>
#include <array>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

// Ties an enum value to the word a user types and the text shown beside it. Both lookups below
// scan these rows from the top, so two rows must not share a name or an enum value: the later one
// could never be found. The views point at string literals, which live as long as the program.
struct BuiltinEntry {
    OpenCodeAdapter::Builtin builtin;
    QStringView name;
    QStringView description;
};

// A new Builtin needs a row here as well as a case in runBuiltin. The order of rows has no effect
// on what users see, because withBuiltins sorts the finished list.
constexpr std::array<BuiltinEntry, 5> builtins{{
    {OpenCodeAdapter::Builtin::summarize, u"summarize", u"compact this conversation, keeping the key context"},
    {OpenCodeAdapter::Builtin::share, u"share", u"create a shareable link for this session"},
    {OpenCodeAdapter::Builtin::unshare, u"unshare", u"make this session private again"},
    {OpenCodeAdapter::Builtin::undo, u"undo", u"revert the last exchange and its file changes"},
    {OpenCodeAdapter::Builtin::redo, u"redo", u"restore what undo reverted"},
}};

} // namespace

// The match is exact and case-sensitive, with no slash expected: "undo" gives Builtin::undo, while
// "Undo" and "/undo" give nullopt.
std::optional<OpenCodeAdapter::Builtin> OpenCodeAdapter::builtinFromRawValue(QStringView raw)
{
    for (const BuiltinEntry &entry : builtins) {
        if (entry.name == raw)
            return entry.builtin;
    }
    return std::nullopt;
}

QString OpenCodeAdapter::rawValue(Builtin builtin)
{
    for (const BuiltinEntry &entry : builtins) {
        if (entry.builtin == builtin)
            return entry.name.toString();
    }
    // Reached just for a value that has no row in the table.
    return {};
}

namespace {

// The server's commands with the built-ins it does not name itself, by name.
QList<AgentCommand> withBuiltins(QList<AgentCommand> commands, bool v2)
{
    // The names are collected before anything is appended, so a server command called "share"
    // keeps its place and its own source, and the built-in of that name is left out.
    QSet<QString> names;
    for (const AgentCommand &command : commands)
        names.insert(command.name);
    for (const BuiltinEntry &entry : builtins) {
        // A v2 server has no sharing.
        if (v2 && (entry.builtin == OpenCodeAdapter::Builtin::share || entry.builtin == OpenCodeAdapter::Builtin::unshare))
            continue;
        if (!names.contains(entry.name.toString()))
            commands.append(AgentCommand{.name = entry.name.toString(),
                                         .description = entry.description.toString(),
                                         .source = u"session"_s});
    }
    // Stable, so two server commands with the same name stay in the order the server sent them.
    std::stable_sort(commands.begin(), commands.end(),
                     [](const AgentCommand &a, const AgentCommand &b) { return a.name < b.name; });
    return commands;
}

} // namespace

QList<AgentCommand> OpenCodeAdapter::decodeCommands(const QJsonValue &answer)
{
    QList<AgentCommand> out;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(answer)) {
        // An entry without a name could be neither listed nor run, so it is dropped. The other
        // fields are optional and stay unset when absent.
        const auto name = lenient::string(entry, u"name");
        if (!name)
            continue;
        out.append(AgentCommand{.name = *name,
                                .description = lenient::string(entry, u"description"),
                                .source = lenient::string(entry, u"source"),
                                .hints = lenient::strings(entry.value(u"hints")),
                                .subtask = lenient::boolean(entry, u"subtask")});
    }
    return withBuiltins(std::move(out), false);
}

QList<AgentCommand> OpenCodeAdapter::decodeCommandsV2(const QJsonValue &answer)
{
    // Name and description are the two fields read here. The source stays unset, which runCommand
    // takes as a command of the server's own.
    QList<AgentCommand> out;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(answer)) {
        if (const auto name = lenient::string(entry, u"name"))
            out.append(AgentCommand{.name = *name, .description = lenient::string(entry, u"description")});
    }
    return withBuiltins(std::move(out), true);
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<AgentCommand>>> OpenCodeAdapter::commands() const
{
    // Hands over both ways to get the list: a call to commandsV2 for a v2 server, and the plain
    // request with decodeCommands to turn its answer into commands.
    return adaptercall::run<QList<AgentCommand>>(
        *this, [](const OpenCodeAdapter &v2) { return v2.commandsV2(); }, {.method = "GET", .path = u"/command"_s},
        decodeCommands);
}

QCoro::Task<OpenCodeAdapter::Outcome<std::optional<QString>>>
OpenCodeAdapter::runBuiltin(Builtin builtin, QString sessionId, QString directory, std::optional<QString> providerId,
                            std::optional<QString> modelId) const
{
    // The coroutine works on its own copy, since the adapter it was called on may be gone once a
    // co_await resumes. A QCoro task starts running at the call, so the copy is made while the
    // original still exists.
    const OpenCodeAdapter self = *this;
    if (self.m_api == API::v2)
        co_return co_await self.runBuiltinV2(builtin, sessionId, directory, providerId, modelId);
    using Reply = std::optional<QString>;
    // Must come before the switch, because the summarize case dereferences both optionals. Status
    // 0 marks a failure without an HTTP answer, and the user reads "OpenCode /summarize: No model
    // configured."
    if (builtin == Builtin::summarize && (!providerId || !modelId))
        co_return AdapterError::http(u"/summarize"_s, 0, u"No model configured."_s);
    // requestOn puts the encoded session id between this and the suffix: session "abc" and
    // "/share" become "/session/abc/share".
    const QString route = u"/session/"_s;

    switch (builtin) {
    case Builtin::summarize: {
        const QJsonObject body{{u"providerID"_s, *providerId}, {u"modelID"_s, *modelId}};
        // Compacting waits under commandTimeout, as runCommand does, in place of the default limit
        // used by the other built-ins.
        auto answer = co_await self.requestOn("POST", route, sessionId, u"/summarize"_s, directory, body, commandTimeout);
        if (!answer)
            co_return answer.error();
        co_return Reply();
    }
    case Builtin::share: {
        auto answer = co_await self.requestOn("POST", route, sessionId, u"/share"_s, directory, QJsonObject());
        if (!answer)
            co_return answer.error();
        // The session is already shared by now, so an answer without a link is still a success and
        // gets the plain sentence below.
        const auto share = lenient::object(lenient::objectOrEmpty(*answer), u"share");
        if (const auto url = share ? lenient::string(*share, u"url") : std::nullopt)
            co_return Reply(u"Shared: "_s + *url);
        co_return Reply(u"Session shared."_s);
    }
    case Builtin::unshare: {
        auto answer = co_await self.requestOn("DELETE", route, sessionId, u"/share"_s, directory);
        if (!answer)
            co_return answer.error();
        co_return Reply(u"Session is private again."_s);
    }
    case Builtin::undo: {
        // An undo takes three steps: read the boundary of an earlier undo, read the messages, then
        // revert. With no boundary, nullopt is passed on to heldMessages.
        const std::optional<RevertBoundary> held = co_await self.revertBoundary(sessionId, directory);
        auto messages = co_await self.requestOn("GET", route, sessionId, u"/message"_s, directory);
        if (!messages)
            co_return messages.error();
        // The last user message, whatever came after it, among those still held: after an undo
        // the next one reverts the exchange before.
        const QList<QJsonObject> list = heldMessages(lenient::objectsOrEmpty(*messages), held);
        std::optional<QString> target;
        // Walks from the newest message back and stops at the first one of the user. With u1, a1,
        // u2, a2, where u is the user and a the assistant, the target is u2. The loop also stops
        // if that message has no id, which leaves the target unset instead of reverting an older
        // exchange.
        for (auto it = list.crbegin(); it != list.crend(); ++it) {
            const auto info = lenient::object(*it, u"info");
            if (!info || lenient::string(*info, u"role") != u"user"_s)
                continue;
            target = lenient::string(*info, u"id");
            break;
        }
        // An empty session is no failure, so this is a normal reply and not an error.
        if (!target)
            co_return Reply(u"Nothing to undo."_s);
        const QJsonObject body{{u"messageID"_s, *target}};
        auto reverted = co_await self.requestOn("POST", route, sessionId, u"/revert"_s, directory, body);
        if (!reverted)
            co_return reverted.error();
        co_return Reply(u"Reverted the last exchange."_s);
    }
    case Builtin::redo: {
        // Names no message, unlike the revert: the request carries an empty object as its body.
        auto answer = co_await self.requestOn("POST", route, sessionId, u"/unrevert"_s, directory, QJsonObject());
        if (!answer)
            co_return answer.error();
        co_return Reply(u"Restored."_s);
    }
    }
    // Each Builtin returns from its own case, so this serves a value outside the enum.
    co_return Reply();
}

QCoro::Task<OpenCodeAdapter::Outcome<Ok>>
OpenCodeAdapter::runCommand(QString sessionId, QString directory, QString command, QString arguments,
                            std::optional<QString> providerId, std::optional<QString> modelId,
                            QList<Attachment> attachments, std::optional<QString> agent) const
{
    const OpenCodeAdapter self = *this;
    const bool v2 = self.m_api == API::v2;
    // On v2, commands() is already the v2 list.
    auto listed = co_await self.commands();
    // Without the list the name can't be checked, so a failed listing stops the command too.
    if (!listed)
        co_return listed.error();
    // The adapter's own commands (source "session") never reach OpenCode's command route.
    const bool known = std::any_of(listed->begin(), listed->end(), [&](const AgentCommand &c) {
        // An unset source differs from "session" and so counts as the server's. The "undo" that
        // withBuiltins added carries "session" and ends as an unknown command here; runBuiltin is
        // the way to carry it out.
        return c.name == command && c.source != u"session"_s;
    });
    if (!known)
        co_return AdapterError::unknownCommand(command);

    const QString route = v2 ? u"/api/session/"_s : u"/session/"_s;
    if (v2) {
        // Refused attachments leave the session's model and agent as they were.
        auto prompt = self.v2Prompt(arguments, attachments);
        if (!prompt)
            co_return prompt.error();
        // The v2 body has no field for model or agent, so both must be set on the session before
        // the command is sent. If that fails, the command isn't sent at all.
        auto selected = co_await self.selectModelAndAgentV2(sessionId, providerId, modelId, agent);
        if (!selected)
            co_return selected.error();
        QJsonObject body{{u"name"_s, command}, {u"text"_s, prompt->text}};
        if (!prompt->files.isEmpty())
            body.insert(u"files"_s, prompt->files);
        // No directory goes along on v2; the older route below passes it.
        auto sent = co_await self.requestOn("POST", route, sessionId, u"/command"_s, std::nullopt, body, commandTimeout);
        if (!sent)
            co_return sent.error();
        co_return Ok{};
    }

    QJsonObject body{{u"command"_s, command}, {u"arguments"_s, arguments}};
    // One string holds both halves, "p" and "m" giving "p/m", so with either one missing the key
    // is left out altogether.
    if (providerId && modelId)
        body.insert(u"model"_s, QString(*providerId + u'/' + *modelId));
    if (agent)
        body.insert(u"agent"_s, *agent);
    if (!attachments.isEmpty()) {
        // Runs before the request, so attachments that can't be turned into parts stop the command
        // with their own message and nothing is sent.
        auto parts = PromptParts::parts(attachments);
        if (!parts)
            co_return AdapterError::attachment(parts.error().message);
        body.insert(u"parts"_s, *parts);
    }
    auto sent = co_await self.requestOn("POST", route, sessionId, u"/command"_s, directory, body, commandTimeout);
    if (!sent)
        co_return sent.error();
    co_return Ok{};
}

} // namespace kestrel
