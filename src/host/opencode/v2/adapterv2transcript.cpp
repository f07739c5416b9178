// v2 shells, message pages, model and agent selection, transcripts, built-in commands and
// prompt content.
#include "host/opencode/opencodeadapter.h"

#include "host/opencode/adapterpaths.h"
#include "host/opencode/lenientjson.h"
#include "kit/rules/attachmentdelivery.h"
#include "kit/rules/promptparts.h"

#include <QHash>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

// Ends in a slash because the session id follows directly; requestOn is given this, the id and a
// suffix as separate arguments.
const QString sessionRoute = u"/api/session/"_s;

} // namespace

// The id is passed in because runningShellV2 has already checked that the shell has one. A missing
// command gives an empty title, and a missing start time stays unset.
BackgroundJob OpenCodeAdapter::backgroundJob(const QString &id, const QJsonObject &shell)
{
    return BackgroundJob{.id = id,
                         .kind = u"shell"_s,
                         .title = lenient::string(shell, u"command").value_or(QString()),
                         .started = lenient::time(shell, u"started")};
}

// Nullopt for a shell that has no id or isn't running. The owning session is read from the
// metadata and may be unset.
std::optional<OpenCodeAdapter::RunningShell> OpenCodeAdapter::runningShellV2(const QJsonObject &shell)
{
    const auto id = lenient::string(shell, u"id");
    // An unset optional is unequal to any string, so a shell without a status is treated as not
    // running.
    if (!id || lenient::string(shell, u"status") != u"running"_s)
        return std::nullopt;
    const auto metadata = lenient::object(shell, u"metadata");
    return RunningShell{metadata ? lenient::string(*metadata, u"sessionID") : std::nullopt, backgroundJob(*id, shell)};
}

// Shells with no session in their metadata are still listed, with that field unset, so callers
// that filter by session have to allow for it.
QCoro::Task<OpenCodeAdapter::Outcome<QList<OpenCodeAdapter::RunningShell>>>
OpenCodeAdapter::backgroundJobsV2(QString directory) const
{
    auto answer = co_await request("GET", u"/api/shell"_s, directory);
    if (!answer)
        co_return answer.error();
    QList<RunningShell> out;
    for (const QJsonObject &shell : lenient::objectsOrEmpty(unwrapData(*answer))) {
        if (auto running = runningShellV2(shell))
            out.append(std::move(*running));
    }
    co_return out;
}

// Collects the pages from the oldest message on and returns either the complete list or an error.
// The messages keep their v2 shape, which exchangeStartIDs and undo rely on.
QCoro::Task<OpenCodeAdapter::Outcome<QList<QJsonObject>>> OpenCodeAdapter::messagesV2(QString sessionId) const
{
    const OpenCodeAdapter self = *this;
    const QString firstPage = u"/message?limit="_s + QString::number(messagePageSize);
    QList<QJsonObject> messages;
    std::optional<QString> cursor;
    // Bounds the number of requests. If the last page allowed still names a next one, the loop
    // runs out and the error below is returned in place of the messages read so far.
    for (int page = 0; page < messagePageCap; ++page) {
        // The first request sets the order; later ones send the cursor in its place. The page
        // limit is repeated on each.
        const QString suffix = firstPage + (cursor ? u"&cursor="_s + adapterpaths::queryValue(*cursor) : u"&order=asc"_s);
        auto answer = co_await self.requestOn("GET", sessionRoute, sessionId, suffix, std::nullopt);
        if (!answer)
            co_return answer.error();
        // The reply is read without unwrapData because the cursor sits beside `data`, not inside
        // it.
        const QJsonObject object = lenient::objectOrEmpty(*answer);
        const QList<QJsonObject> entries = lenient::objectsOrEmpty(object.value(u"data"));
        messages.append(entries);
        // The page says whether more follow, whatever its size; an empty page ends it anyway.
        const auto next = lenient::object(object, u"cursor");
        // Replaces the previous cursor even when there is no next one. Keeping the old one would
        // fetch the same page again.
        cursor = next ? lenient::string(*next, u"next") : std::nullopt;
        if (!cursor || entries.isEmpty())
            co_return messages;
    }
    // A transcript cut short would make undo revert at an older exchange.
    co_return AdapterError::http(sessionRoute + sessionId + u"/message"_s, 0,
                                 u"more message pages than Kestrel reads"_s);
}

// Reads the session first and posts only what differs from it. A model counts as given only with
// both its ids; one alone is ignored. The two changes are separate requests, so if the agent's
// fails, the model's has already been made.
QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::selectModelAndAgentV2(QString sessionId,
                                                                                 std::optional<QString> providerId,
                                                                                 std::optional<QString> modelId,
                                                                                 std::optional<QString> agent) const
{
    const OpenCodeAdapter self = *this;
    const bool model = providerId && modelId;
    // With nothing to select, no request is sent.
    if (!model && !agent)
        co_return Ok{};
    auto session = co_await self.sessionV2(sessionId);
    if (!session)
        co_return session.error();
    if (model) {
        const QJsonObject current = lenient::object(*session, u"model").value_or(QJsonObject());
        // A session without a model has unset ids, which differ from any given one, so the model
        // is sent. Both ids go together even when only one has changed.
        if (lenient::string(current, u"providerID") != *providerId || lenient::string(current, u"id") != *modelId) {
            const QJsonObject body{{u"model"_s, QJsonObject{{u"providerID"_s, *providerId}, {u"id"_s, *modelId}}}};
            auto sent = co_await self.requestOn("POST", sessionRoute, sessionId, u"/model"_s, std::nullopt, body);
            if (!sent)
                co_return sent.error();
        }
    }
    // Compares with the session as it was read before the model was posted.
    if (agent && lenient::string(*session, u"agent") != *agent) {
        const QJsonObject body{{u"agent"_s, *agent}};
        auto posting = self.requestOn("POST", sessionRoute, sessionId, u"/agent"_s, std::nullopt, body);
        auto sent = co_await posting;
        if (!sent)
            co_return sent.error();
    }
    co_return Ok{};
}

// Hands the message id back with its diffs, so that diffsByMessageV2 can key the result without
// tracking which task belongs to which message.
QCoro::Task<std::pair<QString, QList<QJsonObject>>> OpenCodeAdapter::diffsOfMessageV2(QString sessionId,
                                                                                      QString messageId) const
{
    const OpenCodeAdapter self = *this;
    auto answer = co_await self.requestOn("GET", sessionRoute, sessionId,
                                          u"/diff?from="_s + adapterpaths::queryValue(messageId), std::nullopt);
    // A message whose diffs cannot be read shows as one without diffs.
    co_return std::pair{messageId, answer ? lenient::objectsOrEmpty(unwrapData(*answer)) : QList<QJsonObject>()};
}

// Each id ends up as a key, with an empty list where there were no diffs or they couldn't be read.
// A repeated id is asked for twice and its later answer is kept.
QCoro::Task<QHash<QString, QList<QJsonObject>>> OpenCodeAdapter::diffsByMessageV2(QString sessionId,
                                                                                  QStringList messageIds) const
{
    const OpenCodeAdapter self = *this;
    // Every request starts before the first answer is awaited.
    std::vector<QCoro::Task<std::pair<QString, QList<QJsonObject>>>> pending;
    pending.reserve(messageIds.size());
    // A QCoro task starts running when it is called, up to its first suspension, so filling this
    // vector is what sends the requests. Awaiting inside this loop would send them one after the
    // other.
    for (const QString &id : messageIds)
        pending.push_back(self.diffsOfMessageV2(sessionId, id));
    QHash<QString, QList<QJsonObject>> out;
    for (auto &task : pending) {
        auto [id, diffs] = co_await task;
        out.insert(id, std::move(diffs));
    }
    co_return out;
}

// Makes one v1 part from one content block, or nullopt for a type other than text, reasoning and
// tool. `index` is the block's number within its own type, as messageV2 counts it.
std::optional<QJsonObject> OpenCodeAdapter::partV2(const QJsonObject &entry, const QString &messageID, qint64 index)
{
    const auto type = lenient::string(entry, u"type");
    if (!type)
        return std::nullopt;
    // In message m1 the second text block gets the id "m1:text:1" and the first reasoning block
    // "m1:reasoning:0".
    if (*type == u"text" || *type == u"reasoning")
        return QJsonObject{{u"type"_s, *type},
                           {u"id"_s, QString(messageID + u':' + *type + u':' + QString::number(index))},
                           {u"text"_s, lenient::string(entry, u"text").value_or(QString())}};
    if (*type != u"tool")
        return std::nullopt;
    // A tool block without a state still becomes a part, with status, input and metadata unset.
    const QJsonObject state = lenient::object(entry, u"state").value_or(QJsonObject());
    // The block's own id is preferred; without one, the first tool block of message m1 becomes
    // "m1:tool:0".
    const QString callID = lenient::string(entry, u"id").value_or(QString(messageID + u":tool:"_s + QString::number(index)));
    return toolPartV2(callID, lenient::string(entry, u"name"), lenient::string(state, u"status"),
                      lenient::object(state, u"input"), lenient::object(state, u"metadata"));
}

// Builds the v1 pair of `info` and `parts`. Types other than user and assistant give nullopt, so
// idle messages don't reach the converted transcript.
std::optional<QJsonObject> OpenCodeAdapter::messageV2(const QJsonObject &message)
{
    const auto id = lenient::string(message, u"id");
    const auto type = lenient::string(message, u"type");
    if (!id || !type)
        return std::nullopt;
    if (*type == u"user") {
        // A user message has one text part, made even when the text is missing. Its id, such as
        // "m1:text", carries no number, unlike the ids of assistant blocks.
        const QJsonObject text{{u"type"_s, u"text"_s},
                               {u"id"_s, QString(*id + u":text"_s)},
                               {u"text"_s, lenient::string(message, u"text").value_or(QString())}};
        return QJsonObject{{u"info"_s, QJsonObject{{u"id"_s, *id}, {u"role"_s, u"user"_s}}},
                           {u"parts"_s, QJsonArray{text}}};
    }
    if (*type != u"assistant")
        return std::nullopt;
    QJsonObject info{{u"id"_s, *id}, {u"role"_s, u"assistant"_s}};
    // The model's `id` is called `modelID` in v1. Each key is copied only if present, so a missing
    // one stays absent.
    if (const auto model = lenient::object(message, u"model")) {
        if (model->contains(u"providerID"))
            info.insert(u"providerID"_s, model->value(u"providerID"));
        if (model->contains(u"id"))
            info.insert(u"modelID"_s, model->value(u"id"));
    }
    if (message.contains(u"tokens"))
        info.insert(u"tokens"_s, message.value(u"tokens"));
    // Each block is numbered among the blocks of its own type, as the live events number them.
    QHash<QString, qint64> counters;
    QJsonArray parts;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(message.value(u"content"))) {
        const QString entryType = lenient::string(entry, u"type").value_or(QString());
        // Content of text, tool, text is numbered 0, 0, 1. The count advances even for a block
        // that partV2 turns down, so a number depends on the content alone and not on what could
        // be converted.
        const qint64 index = counters.value(entryType, 0);
        counters.insert(entryType, index + 1);
        if (auto part = partV2(entry, *id, index))
            parts.append(*part);
    }
    return QJsonObject{{u"info"_s, info}, {u"parts"_s, parts}};
}

// An exchange starts at the first user message of the list or after an idle one; user messages
// sent before the next idle belong to it. For user u1, assistant, user u2, idle, user u3 the
// result is u1, u3.
QStringList OpenCodeAdapter::exchangeStartIDs(const QList<QJsonObject> &messages)
{
    QStringList starts;
    bool open = false;
    for (const QJsonObject &message : messages) {
        const auto type = lenient::string(message, u"type");
        if (!type)
            continue;
        if (*type == u"idle") {
            open = false;
        } else if (*type == u"user" && !open) {
            if (const auto id = lenient::string(message, u"id"))
                starts.append(*id);
            // Set even if the message had no id. Otherwise a later user message of the same
            // exchange would be listed as its start.
            open = true;
        }
    }
    return starts;
}

// Reads the v2 messages, converts them, then fetches diffs for the latest exchanges and attaches
// them to the messages that start those exchanges.
QCoro::Task<OpenCodeAdapter::Outcome<QList<QJsonObject>>> OpenCodeAdapter::transcriptV2(QString sessionId) const
{
    const OpenCodeAdapter self = *this;
    auto messages = co_await self.messagesV2(sessionId);
    if (!messages)
        co_return messages.error();
    QList<QJsonObject> converted;
    for (const QJsonObject &message : *messages) {
        if (auto v1 = messageV2(message))
            converted.append(std::move(*v1));
    }
    // Taken from the v2 messages, since the converted ones have lost the idle markers that
    // separate exchanges.
    QStringList starts = exchangeStartIDs(*messages);
    // Keeps the newest exchanges, which are last in the list: with 12 starts and a limit of, say,
    // 5, mid(7) leaves the last five. This also limits how many diff requests run at once.
    if (starts.size() > diffedExchanges)
        starts = starts.mid(starts.size() - diffedExchanges);
    const QHash<QString, QList<QJsonObject>> diffs = co_await self.diffsByMessageV2(sessionId, starts);
    for (QJsonObject &message : converted) {
        QJsonObject info = lenient::object(message, u"info").value_or(QJsonObject());
        const auto id = lenient::string(info, u"id");
        const QList<QJsonObject> list = id ? diffs.value(*id) : QList<QJsonObject>();
        // Messages without diffs get no `summary` at all. That covers assistant messages, older
        // exchanges and diffs that couldn't be read.
        if (list.isEmpty())
            continue;
        QJsonArray array;
        for (const QJsonObject &diff : list)
            array.append(diff);
        info.insert(u"summary"_s, QJsonObject{{u"diffs"_s, array}});
        // `info` is a copy of the nested object, so the change is lost unless it is written back
        // into the message.
        message.insert(u"info"_s, info);
    }
    co_return converted;
}

// A reply with text carries a message for the caller, and an unset one means success with nothing
// to say. Failed requests come back as errors instead. The three unnamed parameters are not used
// here.
QCoro::Task<OpenCodeAdapter::Outcome<std::optional<QString>>>
OpenCodeAdapter::runBuiltinV2(Builtin builtin, QString sessionId, QString, std::optional<QString>,
                              std::optional<QString>) const
{
    const OpenCodeAdapter self = *this;
    using Reply = std::optional<QString>;
    switch (builtin) {
    // Answered without a request, and as an ordinary reply, not an error.
    case Builtin::share:
    case Builtin::unshare:
        co_return Reply(u"OpenCode 2 removed session sharing."_s);
    // Success gives an unset reply, so the caller gets no text for it.
    case Builtin::summarize: {
        auto answer = co_await self.requestOn("POST", sessionRoute, sessionId, u"/compact"_s, std::nullopt, QJsonObject());
        if (!answer)
            co_return answer.error();
        co_return Reply();
    }
    case Builtin::undo: {
        const std::optional<RevertBoundary> held = co_await self.revertBoundary(sessionId, std::nullopt);
        // Needs the complete list, because the target is looked for from its end. A transcript
        // with too many pages stops here with an error, before anything is reverted.
        auto listed = co_await self.messagesV2(sessionId);
        if (!listed)
            co_return listed.error();
        // Among the messages still held: after an undo the next one reverts the exchange before.
        const QList<QJsonObject> messages = heldMessages(std::move(*listed), held);
        std::optional<QString> target;
        // Walks back to the latest user message and stops there even if it has no id. The target
        // then stays unset and nothing is undone, where searching on would revert from an older
        // message.
        for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
            if (lenient::string(*it, u"type") == u"user"_s) {
                target = lenient::string(*it, u"id");
                break;
            }
        }
        if (!target)
            co_return Reply(u"Nothing to undo."_s);
        const QJsonObject body{{u"messageID"_s, *target}, {u"files"_s, true}};
        auto staged = co_await self.requestOn("POST", sessionRoute, sessionId, u"/revert/stage"_s, std::nullopt, body);
        if (!staged)
            co_return staged.error();
        co_return Reply(u"Reverted the last exchange."_s);
    }
    case Builtin::redo: {
        // Doesn't look for a held revert first; whether there is anything to restore is left to
        // the server's answer.
        auto answer = co_await self.requestOn("DELETE", sessionRoute, sessionId, u"/revert"_s, std::nullopt);
        if (!answer)
            co_return answer.error();
        co_return Reply(u"Restored."_s);
    }
    }
    // Each case above returns, so this is reached only by a value that the switch doesn't name.
    co_return Reply();
}

// Images and PDFs become entries in `files`, while text attachments are added to the prompt's own
// text. One attachment that can't be delivered fails the whole prompt, so nothing is dropped
// silently.
OpenCodeAdapter::Outcome<OpenCodeAdapter::V2Prompt> OpenCodeAdapter::v2Prompt(const QString &text,
                                                                           const QList<Attachment> &attachments)
{
    V2Prompt prompt{text, {}};
    for (const Attachment &attachment : attachments) {
        const AttachmentDelivery delivery = AttachmentDelivery::classify(attachment);
        switch (delivery.kind) {
        // Both kinds are sent inline as a data URI: the type image/png with the data "AAAA" gives
        // "data:image/png;base64,AAAA".
        case AttachmentDelivery::Kind::image:
        case AttachmentDelivery::Kind::pdf:
            // The base64 text travels as it came; it was only decoded to look at.
            prompt.files.append(QJsonObject{{u"uri"_s, QString(u"data:"_s + attachment.mime + u";base64,"_s + attachment.data)},
                                            {u"name"_s, attachment.name}});
            break;
        case AttachmentDelivery::Kind::text:
            // Attachments follow the user's text in list order, each after a blank line, so the
            // order of the list decides the order in the prompt.
            prompt.text += u"\n\n"_s + AttachmentDelivery::promptText(attachment.name, delivery.text);
            break;
        case AttachmentDelivery::Kind::tooLarge:
            // Returning here discards the prompt built so far, including attachments already
            // added. The message names the attachment at fault.
            return AdapterError::attachment(PromptParts::tooLargeMessage(attachment.name));
        case AttachmentDelivery::Kind::unreadable:
            return AdapterError::attachment(PromptParts::unreadableMessage(attachment.name));
        }
    }
    return prompt;
}

} // namespace kestrel
