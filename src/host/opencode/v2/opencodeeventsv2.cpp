/*
 * Turns one v2 event into a list of at most two events in the v1 shape. translateText() first
 * tries translateDelta(), which reads text and reasoning deltas without a document, and otherwise
 * parses the text for translate(), which picks a handler by the event's type. Both roads end in
 * the same blockID() and delta(), so a block keeps one id whichever road its events take. Later
 * events may say less than earlier ones; the handlers fill the gaps from what they noted by
 * message, call or session, so events must come in stream order.
 */
#include "host/opencode/v2/opencodeeventsv2.h"

#include "host/opencode/lenientjson.h"
#include "host/opencode/lenientreader.h"
#include "host/opencode/opencodeadapter.h"

#include <QJsonDocument>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

// An absent value becomes an explicit null, so the key is still there for the reader and "not
// known" stays apart from an empty string.
QJsonValue orNull(const std::optional<QString> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// The id is present even when null, while title and parentID are left out when the event lacks
// them, so an update does not claim that they are empty.
QJsonObject sessionInfo(const QJsonObject &data, const std::optional<QString> &sessionID)
{
    QJsonObject info{{u"id"_s, orNull(sessionID)}};
    if (const auto title = lenient::string(data, u"title"))
        info.insert(u"title"_s, *title);
    if (const auto parent = lenient::string(data, u"parentID"))
        info.insert(u"parentID"_s, *parent);
    return info;
}

// Only the envelope changes: "data" becomes "properties", and other top-level keys of the event,
// such as its "id", are dropped.
QList<QJsonObject> passThrough(const QString &type, const QJsonObject &data)
{
    return {OpenCodeEventsV2::event(type, data)};
}

} // namespace

bool OpenCodeAdapter::isTodoTool(const std::optional<QString> &name)
{
    return name && (*name == u"todo" || *name == u"todowrite");
}

bool OpenCodeAdapter::isShellTool(const std::optional<QString> &name)
{
    return name && (*name == u"shell" || *name == u"bash");
}

// Builds the v1 tool part. The call's id serves as the part's id, so every state of one call lands
// on the same part. An absent status and "streaming" both become "pending"; any other status is
// kept as it is.
QJsonObject OpenCodeAdapter::toolPartV2(const QString &callID, const std::optional<QString> &tool,
                                        const std::optional<QString> &status, const std::optional<QJsonObject> &input,
                                        const std::optional<QJsonObject> &metadata)
{
    QJsonObject state{{u"status"_s, !status || *status == u"streaming" ? u"pending"_s : *status}};
    if (input) {
        QJsonObject copy = *input;
        // The path is given under both keys: {"path": "a.txt"} becomes {"path": "a.txt",
        // "filePath": "a.txt"}. A filePath already in the input wins.
        if (!copy.isEmpty() && !copy.contains(u"filePath") && copy.contains(u"path"))
            copy.insert(u"filePath"_s, copy.value(u"path"));
        state.insert(u"input"_s, copy);
    }
    // Empty metadata is left out, unlike an empty input, which is still written as {}.
    if (metadata && !metadata->isEmpty())
        state.insert(u"metadata"_s, *metadata);
    QJsonObject part{{u"type"_s, u"tool"_s}, {u"id"_s, callID}, {u"state"_s, state}};
    if (tool)
        part.insert(u"tool"_s, *tool);
    return part;
}

QJsonObject OpenCodeEventsV2::event(const QString &type, const QJsonObject &properties)
{
    return QJsonObject{{u"type"_s, type}, {u"properties"_s, properties}};
}

QJsonObject OpenCodeEventsV2::partUpdated(QJsonObject part, const QString &messageID,
                                          const std::optional<QString> &sessionID)
{
    if (sessionID)
        part.insert(u"sessionID"_s, *sessionID);
    else
        part.remove(u"sessionID");
    // Replaces any message id the part already carried, so the argument decides where the part
    // belongs.
    part.insert(u"messageID"_s, messageID);
    return event(u"message.part.updated"_s, QJsonObject{{u"part"_s, part}});
}

// The model comes from what stepStarted() noted for this message, so the update at a step's end
// names it too although that event is not asked for it. Without a noted model both model keys are
// left out. Tokens are passed on as they came, whatever their JSON type.
QJsonObject OpenCodeEventsV2::assistantMessageUpdated(const std::optional<QJsonValue> &tokens,
                                                      const QString &messageID,
                                                      const std::optional<QString> &sessionID) const
{
    QJsonObject info{{u"id"_s, messageID}, {u"role"_s, u"assistant"_s}, {u"sessionID"_s, orNull(sessionID)}};
    if (const auto model = m_models.constFind(messageID); model != m_models.cend()) {
        info.insert(u"providerID"_s, model->first);
        info.insert(u"modelID"_s, model->second);
    }
    if (tokens)
        info.insert(u"tokens"_s, *tokens);
    return event(u"message.updated"_s, QJsonObject{{u"info"_s, info}});
}

// Gives the id "message:kind:place". For a message seen from its first step, the place counts
// blocks of one kind in the order they first appear: text at ordinal 0, reasoning at 1 and text at
// 2 become m1:text:0, m1:reasoning:0 and m1:text:1. For other messages the ordinal itself is the
// place, so the last one would be m1:text:2.
QString OpenCodeEventsV2::blockID(const QString &messageID, const QString &kind, qint64 ordinal)
{
    // Consecutive deltas mostly hit this. The kept id holds only while the message's numbering
    // does, which is why stepStarted() clears it.
    if (m_lastBlock && m_lastBlock->ordinal == ordinal && m_lastBlock->kind == kind && m_lastBlock->messageID == messageID)
        return m_lastBlock->id;
    qint64 place = ordinal;
    if (auto message = m_blocks.find(messageID); message != m_blocks.end()) {
        // The same hash holds the places under "text:0" and the next free place under plain
        // "text"; the colon keeps the two sorts of key apart.
        const QString key = kind + u':' + QString::number(ordinal);
        auto found = message->constFind(key);
        if (found == message->cend()) {
            // A kind not met before starts at 0. count++ hands insert() a copy of the old value,
            // so the reference is no longer needed if the insertion moves the table's entries. The
            // result must go back into found, which pointed at the end.
            qint64 &count = (*message)[kind];
            found = message->insert(key, count++);
        }
        place = *found;
    }
    QString id = messageID + u':' + kind + u':' + QString::number(place);
    m_lastBlock = LastBlock{messageID, kind, ordinal, id};
    return id;
}

QJsonObject OpenCodeEventsV2::delta(const std::optional<QString> &sessionID, const QString &messageID,
                                    const QString &partID, const QString &text)
{
    // The kept properties are rebuilt as soon as session, message or part differs. All three are
    // compared because each of them is written into the object.
    if (!m_lastDelta || m_lastDelta->partID != partID || m_lastDelta->messageID != messageID
        || m_lastDelta->sessionID != sessionID)
        m_lastDelta = LastDelta{sessionID, messageID, partID,
                                QJsonObject{{u"sessionID"_s, orNull(sessionID)},
                                            {u"messageID"_s, messageID},
                                            {u"partID"_s, partID},
                                            {u"field"_s, u"text"_s},
                                            {u"delta"_s, QString()}}};
    // The text goes into a copy, so the kept object stays with its empty "delta" and does not hold
    // on to the last text.
    QJsonObject properties = m_lastDelta->properties;
    properties.insert(u"delta"_s, text);
    return event(u"message.part.delta"_s, properties);
}

QString OpenCodeEventsV2::compactionID(const QJsonObject &event, const QJsonObject &data,
                                       const std::optional<QString> &sessionID, const QString &messageID,
                                       CompactionStep step)
{
    // Named after what the event says of it, never after a count, so every stream that sees a
    // compaction (a turn's and a watch's, one opened later) gives it the same id.
    const QString session = sessionID.value_or(QString());
    // The name is looked for in "inputID", then in the message id. Only a start may fall back on
    // the event's own "id": later events have ids of their own, which would give each of them a
    // different compaction.
    std::optional<QString> name = lenient::string(data, u"inputID");
    if (!name && !messageID.isEmpty())
        name = messageID;
    if (step == CompactionStep::started) {
        if (!name)
            name = lenient::string(event, u"id");
        // Stored even when empty, so that a new start replaces the name left by an earlier
        // compaction whose end was not seen. For example, a start with id e1 in session s1 gives
        // s1:compaction:e1, and a delta without a name finds e1 here and gets the same id.
        m_compactions.insert(session, name.value_or(QString()));
    } else if (!name) {
        // Its later events may not repeat the name; the start this stream saw gave it.
        name = m_compactions.value(session);
    }
    // Removed only after the lookup above, so the end event still gets its name, and the next
    // compaction cannot inherit it.
    if (step == CompactionStep::ended)
        m_compactions.remove(session);
    // Reached without a name when the stream was joined after the start; the session alone then
    // has to identify the compaction.
    if (!name || name->isEmpty())
        return session + u":compaction"_s;
    return session + u":compaction:"_s + *name;
}

QList<QJsonObject> OpenCodeEventsV2::toolCall(const QString &type, const QJsonObject &data, const QString &messageID,
                                              const std::optional<QString> &sessionID)
{
    // The call id is the key to everything remembered about a call, so an event without one gives
    // nothing.
    const auto callID = lenient::string(data, u"id");
    if (!callID)
        return {};
    // Whatever the event brings is noted before anything is decided, and a newer value replaces
    // the older one whole. Even a progress event that is merely passed through leaves its metadata
    // here for the part sent at the end.
    if (const auto name = lenient::string(data, u"name"))
        m_toolNames.insert(*callID, *name);
    if (const auto input = lenient::object(data, u"input"))
        m_toolInputs.insert(*callID, *input);
    if (const auto metadata = lenient::object(data, u"metadata"))
        m_toolMetadata.insert(*callID, *metadata);

    // Stands for "called" and "progress", the two types not named below.
    QString status = u"running"_s;
    if (type == u"session.tool.input.started")
        status = u"pending"_s;
    else if (type == u"session.tool.success")
        status = u"completed"_s;
    else if (type == u"session.tool.failed")
        status = u"error"_s;

    // Stays empty if no event has named the call. Its progress is then passed through, and its
    // part has no "tool".
    const std::optional<QString> name =
        m_toolNames.contains(*callID) ? std::optional<QString>(m_toolNames.value(*callID)) : std::nullopt;
    // Progress matters only for the tools that run a subagent.
    if (type == u"session.tool.progress" && name != u"task"_s && name != u"subagent"_s)
        return passThrough(type, data);

    const auto input = m_toolInputs.constFind(*callID);
    const auto metadata = m_toolMetadata.constFind(*callID);
    // Empty means that no event gave an input, which leaves "input" out of the part; an input that
    // was given but is empty is kept as {}.
    const std::optional<QJsonObject> knownInput =
        input != m_toolInputs.cend() ? std::optional<QJsonObject>(*input) : std::nullopt;
    const std::optional<QJsonObject> knownMetadata =
        metadata != m_toolMetadata.cend() ? std::optional<QJsonObject>(*metadata) : std::nullopt;

    QList<QJsonObject> events{
        partUpdated(OpenCodeAdapter::toolPartV2(*callID, name, status, knownInput, knownMetadata), messageID, sessionID)};
    if (type == u"session.tool.called" && OpenCodeAdapter::isTodoTool(name) && knownInput
        && knownInput->contains(u"todos"))
        events.append(event(u"todo.updated"_s,
                            QJsonObject{{u"sessionID"_s, orNull(sessionID)}, {u"todos"_s, knownInput->value(u"todos")}}));
    // The metadata may have come with this event or an earlier one. {"status": "running",
    // "shellID": "x"} adds the second event; without a shellID the shell could not be named, and
    // only the part is sent.
    if (type == u"session.tool.success" && OpenCodeAdapter::isShellTool(name) && knownMetadata
        && lenient::string(*knownMetadata, u"status") == u"running"_s) {
        // The command went on running after its tool call returned.
        if (const auto shellID = lenient::string(*knownMetadata, u"shellID"))
            events.append(event(u"shell.backgrounded"_s,
                                QJsonObject{{u"sessionID"_s, orNull(sessionID)},
                                            {u"shellID"_s, *shellID},
                                            {u"command"_s, knownInput ? lenient::string(*knownInput, u"command")
                                                                            .value_or(QString())
                                                                      : QString()}}));
    }
    // The call is over, so its notes go, but only after the last part has been built from them.
    // Otherwise the three hashes would grow with every call of the stream.
    if (type == u"session.tool.success" || type == u"session.tool.failed") {
        m_toolNames.remove(*callID);
        m_toolInputs.remove(*callID);
        m_toolMetadata.remove(*callID);
    }
    return events;
}

QList<QJsonObject> OpenCodeEventsV2::translateText(const QByteArray &text)
{
    // A refusal here leaves no trace: translateDelta() touches the numbering and the kept delta
    // only once the whole text has been accepted, so the parse below starts from the same state.
    if (auto delta = translateDelta(text))
        return {std::move(*delta)};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    return translate(doc.object());
}

// A text or reasoning delta read as translate() reads its document. Anything else, and any
// text the reader cannot take whole, is left to the document road, which has the last word.
std::optional<QJsonObject> OpenCodeEventsV2::translateDelta(QByteArrayView text)
{
    using lenient::is;
    lenient::Reader r(text, lenient::Reader::LoneSurrogates::keep);
    lenient::ReadContext ctx;
    if (r.peek() != lenient::Reader::Kind::object)
        return std::nullopt;
    std::optional<QString> type;
    std::optional<QString> sessionID;
    std::optional<QString> messageID;
    std::optional<qint64> ordinal;
    std::optional<QString> deltaText;
    const auto isDelta = [](const std::optional<QString> &t) {
        return t == u"session.text.delta"_s || t == u"session.reasoning.delta"_s;
    };
    // "type" and "data" may come in either order. The fields are gathered as they appear, and the
    // type is checked again after the last member.
    const bool read = r.forEachMember(ctx, [&](QByteArrayView key) {
        if (is(key, "type")) {
            // Any other type goes the document road: no need to read on.
            return lenient::text(r, ctx, type) && isDelta(type);
        }
        if (!is(key, "data"))
            return r.skipValue(ctx);
        // A second "data" replaces the first as a whole; without the resets, fields of both would
        // be mixed.
        sessionID.reset();
        messageID.reset();
        ordinal.reset();
        deltaText.reset();
        // "data" that is no object counts as empty, just as in translate().
        if (r.peek() != lenient::Reader::Kind::object)
            return r.skipValue(ctx);
        return r.forEachMember(ctx, [&](QByteArrayView field) {
            if (is(field, "sessionID"))
                return lenient::text(r, ctx, sessionID);
            if (is(field, "assistantMessageID"))
                return lenient::text(r, ctx, messageID);
            if (is(field, "ordinal"))
                return lenient::integer(r, ctx, ordinal);
            if (is(field, "delta"))
                return lenient::text(r, ctx, deltaText);
            return r.skipValue(ctx);
        });
    });
    // The type is tested again because the text may have had no "type" at all, in which case
    // nothing above refused it.
    if (!read || !r.finish(ctx) || !isDelta(type))
        return std::nullopt;
    static const QString textKind = u"text"_s, reasoningKind = u"reasoning"_s;
    const QString message = messageID.value_or(QString());
    const QString id = blockID(message, *type == u"session.text.delta" ? textKind : reasoningKind, ordinal.value_or(0));
    return delta(sessionID, message, id, deltaText.value_or(QString()));
}

namespace {

// A prompt queued for the session: the user's message, with its text as its one part.
QList<QJsonObject> inboxEnqueued(const QString &type, const QJsonObject &data, const std::optional<QString> &sessionID)
{
    const auto item = lenient::object(data, u"item");
    const auto inboxID = lenient::string(data, u"inboxID");
    // Without an id there is no message to create, and an item that is not the user's is no
    // prompt; both go on unchanged.
    if (!item || lenient::string(*item, u"type") != u"user"_s || !inboxID)
        return passThrough(type, data);
    const auto payload = lenient::object(*item, u"payload");
    // A prompt without text still becomes a message, with an empty part.
    const QString prompt = payload ? lenient::string(*payload, u"text").value_or(QString()) : QString();
    // The message comes before the part that refers to it. The inbox id i1 names the message, and
    // i1:text its part.
    return {OpenCodeEventsV2::event(u"message.updated"_s,
                                    QJsonObject{{u"info"_s, QJsonObject{{u"id"_s, *inboxID},
                                                                        {u"role"_s, u"user"_s},
                                                                        {u"sessionID"_s, orNull(sessionID)}}}}),
            OpenCodeEventsV2::partUpdated(
                QJsonObject{{u"type"_s, u"text"_s}, {u"id"_s, QString(*inboxID + u":text"_s)}, {u"text"_s, prompt}},
                *inboxID, sessionID)};
}

// A failed run as the error event v1 sends before its idle.
QJsonObject executionFailed(const QJsonObject &data, const std::optional<QString> &sessionID)
{
    QString name = u"Error"_s;
    QString message = u"Error"_s;
    if (const auto error = lenient::object(data, u"error")) {
        // An error of type "Limit" with status 429 is named "Limit 429", and that name is also the
        // message if the error has none. With no error object both stay "Error".
        name = lenient::string(*error, u"type").value_or(u"Error"_s);
        if (const auto status = lenient::integer(*error, u"status"))
            name += u' ' + QString::number(*status);
        message = lenient::string(*error, u"message").value_or(name);
    }
    const QJsonObject failure{{u"sessionID"_s, orNull(sessionID)},
                              {u"error"_s, QJsonObject{{u"name"_s, name},
                                                       {u"data"_s, QJsonObject{{u"message"_s, message}}}}}};
    return OpenCodeEventsV2::event(u"session.error"_s, failure);
}

} // namespace

QList<QJsonObject> OpenCodeEventsV2::stepStarted(const QJsonObject &data, const QString &messageID,
                                                 const std::optional<QString> &sessionID)
{
    if (const auto model = lenient::object(data, u"model")) {
        const auto provider = lenient::string(*model, u"providerID");
        const auto id = lenient::string(*model, u"id");
        // Noted only when both halves are known; otherwise a model noted by an earlier step of
        // this message stays.
        if (provider && id)
            m_models.insert(messageID, {*provider, *id});
    }
    // From its first step on, a message's blocks are numbered by their place.
    if (!m_blocks.contains(messageID)) {
        // The kept id may have been built from the bare ordinal, before the message was numbered.
        // Left in place, it would be handed out again for the same block and bypass the new
        // numbering.
        m_lastBlock.reset();
        // Done once per message: a further step finds the entry and goes on counting. The list
        // gets the id at the same moment, so it holds each key of m_blocks once, oldest first.
        m_blocks.insert(messageID, {});
        m_blockOrder.append(messageID);
        // One entry is added at a time, so removing one is enough: the 257th message pushes out
        // the first, whose blocks then go by their bare ordinals.
        if (m_blockOrder.size() > rememberedMessages)
            m_blocks.remove(m_blockOrder.takeFirst());
    }
    return {assistantMessageUpdated(std::nullopt, messageID, sessionID)};
}

QList<QJsonObject> OpenCodeEventsV2::translate(const QJsonObject &event)
{
    const QJsonValue typeValue = event.value(u"type");
    if (!typeValue.isString())
        return {};
    const QString type = typeValue.toString();
    // Missing "data" is read as an empty object, so the branches below need no check of their own.
    const QJsonObject data = lenient::object(event, u"data").value_or(QJsonObject());
    const std::optional<QString> sessionID = lenient::string(data, u"sessionID");
    const QString messageID = lenient::string(data, u"assistantMessageID").value_or(QString());

    if (type.startsWith(u"session.")) {
        if (type == u"session.step.started")
            return stepStarted(data, messageID, sessionID);
        if (type == u"session.step.ended") {
            // A "tokens" that is present but null is passed on as null; only a missing one leaves
            // the key out.
            const std::optional<QJsonValue> tokens =
                data.contains(u"tokens") ? std::optional<QJsonValue>(data.value(u"tokens")) : std::nullopt;
            return {assistantMessageUpdated(tokens, messageID, sessionID)};
        }
        const bool text = type.startsWith(u"session.text.");
        if (text || type.startsWith(u"session.reasoning.")) {
            static const QString textKind = u"text"_s, reasoningKind = u"reasoning"_s;
            const QString &kind = text ? textKind : reasoningKind;
            // 13 and 18 are the lengths of "session.text." and "session.reasoning.", so
            // "session.text.delta" leaves "delta". A changed prefix needs its number changed too.
            const QStringView suffix = QStringView(type).sliced(text ? 13 : 18);
            // Comes before blockID(), so that an event of an unknown sort does not use up a place
            // in the numbering.
            if (suffix != u"started" && suffix != u"ended" && suffix != u"delta")
                return passThrough(type, data);
            const QString id = blockID(messageID, kind, lenient::integer(data, u"ordinal").value_or(0));
            if (suffix == u"delta")
                return {delta(sessionID, messageID, id, lenient::string(data, u"delta").value_or(QString()))};
            // Start and end both send the whole part under one id, with the text the event carries
            // or an empty one.
            return {partUpdated(QJsonObject{{u"type"_s, kind},
                                            {u"id"_s, id},
                                            {u"text"_s, lenient::string(data, u"text").value_or(QString())}},
                                messageID, sessionID)};
        }
        // Listed one by one because toolCall() would report a type it does not know as "running".
        if (type == u"session.tool.input.started" || type == u"session.tool.called" || type == u"session.tool.progress"
            || type == u"session.tool.success" || type == u"session.tool.failed")
            return toolCall(type, data, messageID, sessionID);
        if (type == u"session.compaction.started" || type == u"session.compaction.ended") {
            const QString id = compactionID(event, data, sessionID, messageID,
                                            type == u"session.compaction.started" ? CompactionStep::started
                                                                                  : CompactionStep::ended);
            // The compaction's id is both message and part id, so its text stands as a message of
            // its own, apart from the assistant message the event may name.
            return {partUpdated(QJsonObject{{u"type"_s, u"text"_s},
                                            {u"id"_s, id},
                                            {u"text"_s, lenient::string(data, u"text").value_or(QString())}},
                                id, sessionID)};
        }
        if (type == u"session.compaction.delta") {
            const QString id = compactionID(event, data, sessionID, messageID, CompactionStep::delta);
            // A compaction's delta carries its piece under "text", where the other deltas use
            // "delta".
            return {delta(sessionID, id, id, lenient::string(data, u"text").value_or(QString()))};
        }
        if (type == u"session.inbox.enqueued")
            return inboxEnqueued(type, data, sessionID);
        if (type == u"session.usage.updated")
            return {OpenCodeEventsV2::event(
                u"session.updated"_s,
                QJsonObject{{u"info"_s, QJsonObject{{u"id"_s, orNull(sessionID)},
                                                    {u"cost"_s, data.contains(u"cost") ? data.value(u"cost")
                                                                                       : QJsonValue(QJsonValue::Null)}}}})};
        if (type == u"session.created")
            return {OpenCodeEventsV2::event(u"session.created"_s, QJsonObject{{u"info"_s, sessionInfo(data, sessionID)}})};
        if (type == u"session.renamed")
            return {OpenCodeEventsV2::event(u"session.updated"_s, QJsonObject{{u"info"_s, sessionInfo(data, sessionID)}})};
        const QJsonObject idle = OpenCodeEventsV2::event(u"session.idle"_s, QJsonObject{{u"sessionID"_s, orNull(sessionID)}});
        if (type == u"session.execution.succeeded" || type == u"session.execution.interrupted")
            return {idle};
        if (type == u"session.execution.failed")
            return {executionFailed(data, sessionID), idle};
        // The idle event is made from the end of the execution above; passing these on as well
        // could report one end twice.
        if (type == u"session.idle" || type == u"session.status")
            return {};
        return passThrough(type, data);
    }
    if (type == u"permission.asked")
        return {OpenCodeEventsV2::event(type, OpenCodeAdapter::permissionV2(data))};
    if (type == u"permission.replied")
        return {OpenCodeEventsV2::event(type, QJsonObject{{u"sessionID"_s, orNull(sessionID)}})};
    if (type == u"form.created") {
        const auto form = lenient::object(data, u"form");
        const auto question = form ? OpenCodeAdapter::questionV2(*form) : std::nullopt;
        // A form that cannot be put as a question is dropped, not passed through.
        if (!question)
            return {};
        return {OpenCodeEventsV2::event(u"question.asked"_s, *question)};
    }
    // A cancelled form is reported like an answered one, since either way the question is closed.
    if (type == u"form.replied" || type == u"form.cancelled")
        return {OpenCodeEventsV2::event(u"question.replied"_s, QJsonObject{{u"sessionID"_s, orNull(sessionID)}})};
    return passThrough(type, data);
}

} // namespace kestrel
