// The pure decoders of transcript JSON: messages, parts, diffs, usage, todos, failures.
// They serve the stored transcript and the live event stream alike.
#include "host/opencode/opencodeadapter.h"

#include "host/opencode/lenientjson.h"
#include "host/opencode/toolpartrules.h"
#include "kit/core/graphemes.h"
#include "kit/schedule/retrypolicy.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <array>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

// The match is exact, and an empty name matches nothing. toolpart::part uses the answer twice: to
// show the input's path, and to keep such a tool's output out of the preview.
bool isFileTool(QStringView tool)
{
    static constexpr std::array<QStringView, 5> fileTools{u"read", u"write", u"edit", u"multiedit", u"patch"};
    return std::find(fileTools.begin(), fileTools.end(), tool) != fileTools.end();
}

// Blanks and tabs, but not line breaks.
bool isInlineSpace(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

// The result is a view into the caller's text, so that text must outlive it. Text of nothing but
// blanks comes back empty, which failureMessage relies on to choose its next wording.
QStringView trimInlineSpace(QStringView text)
{
    while (!text.isEmpty() && isInlineSpace(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isInlineSpace(text.back()))
        text.chop(1);
    return text;
}

toolpart::Input toolInput(const QJsonObject &input)
{
    return toolpart::Input{.content = lenient::string(input, u"content"),
                           .newString = lenient::string(input, u"newString"),
                           .filePath = lenient::string(input, u"filePath"),
                           .command = lenient::string(input, u"command"),
                           .sessionID = lenient::string(input, u"sessionID"),
                           .agent = lenient::string(input, u"agent"),
                           .subagentType = lenient::string(input, u"subagent_type"),
                           .description = lenient::string(input, u"description"),
                           .background = lenient::boolean(input, u"background")};
}

toolpart::Metadata toolMetadata(const QJsonObject &metadata)
{
    // An "exit" key that is missing does not count as null: a call that never reports an exit must
    // not be taken for one that was ended early.
    return toolpart::Metadata{.sessionID = lenient::string(metadata, u"sessionID"),
                              .sessionId = lenient::string(metadata, u"sessionId"),
                              .status = lenient::string(metadata, u"status"),
                              .output = lenient::string(metadata, u"output"),
                              .exitNull = metadata.contains(u"exit") && metadata.value(u"exit").isNull()};
}

// Only gathers the fields; every decision about the card is left to toolpart::part. An object
// under "state" makes the state present even when it is empty, and "input" and "metadata" follow
// the same rule.
TurnPart toolPart(const QJsonObject &part)
{
    toolpart::Fields fields{.id = lenient::string(part, u"id"), .tool = lenient::string(part, u"tool")};
    if (const auto state = lenient::object(part, u"state")) {
        toolpart::State &s = fields.state.emplace();
        s.status = lenient::string(*state, u"status");
        s.title = lenient::string(*state, u"title");
        s.output = lenient::string(*state, u"output");
        if (const auto input = lenient::object(*state, u"input"))
            s.input = toolInput(*input);
        if (const auto metadata = lenient::object(*state, u"metadata"))
            s.metadata = toolMetadata(*metadata);
    }
    return toolpart::part(fields);
}

// Builds the link from a delegating call to its child session, and gives nothing for any other
// tool. The status must be the one toolpart::part has already corrected, since the background test
// below reads it.
std::optional<SubagentRef> subagentRef(const std::optional<QString> &tool, const std::optional<QString> &status,
                                       const std::optional<toolpart::Input> &input,
                                       const std::optional<toolpart::Metadata> &metadata,
                                       const std::optional<QString> &title)
{
    if (!tool || (*tool != u"task" && *tool != u"subagent"))
        return std::nullopt;
    SubagentRef ref;
    if (metadata)
        ref.session = metadata->sessionID ? metadata->sessionID : metadata->sessionId;
    // The metadata's id comes first, under either spelling; the one in the input is used only when
    // the metadata names none.
    if (!ref.session && input)
        ref.session = input->sessionID;
    if (input)
        ref.agent = input->agent ? input->agent : input->subagentType;
    const auto description = input ? input->description : std::nullopt;
    // An empty description counts as missing, so the state's title takes its place; that may be
    // absent too.
    ref.description = description && !description->isEmpty() ? description : title;
    // Two signs of background work: the input asks for it, or the call is completed while its
    // metadata still says running. An input that says false does not rule out the second.
    if (input && input->background == true)
        ref.background = true;
    else if (status == u"completed"_s && metadata && metadata->status == u"running"_s)
        ref.background = true;
    return ref;
}

} // namespace

QString OpenCodeAdapter::previewText(const QString &text)
{
    // A UTF-16 length within the limit cannot hold more user-perceived characters.
    if (text.size() <= previewLimit)
        return text;
    // The cut counts user-perceived characters, not UTF-16 units, so a character made of several
    // units is not split.
    QStringView cut = graphemePrefix(text, previewLimit);
    // Long in UTF-16 units but within the limit in characters: nothing was cut, so no ellipsis is
    // added.
    if (cut.size() == text.size())
        return text;
    // Drops the last, possibly partial line. Were the limit 5, "a\nb\ncc" would be cut to
    // "a\nb\nc", then to "a\nb", with the ellipsis on a line of its own. A single long line has no
    // line feed and is cut where the limit falls.
    const qsizetype lineFeed = cut.lastIndexOf(u'\n');
    if (lineFeed >= 0)
        cut = cut.first(lineFeed);
    return cut.toString() + u"\n\u2026"_s;
}

// Turns the gathered fields into a card. The order matters: the preview found in the input decides
// whether a path is shown, the status is corrected before subagentRef reads it, and only a part
// that is no subagent gets a title or falls back to its output.
TurnPart toolpart::part(const Fields &fields)
{
    const std::optional<State> &state = fields.state;
    const std::optional<Input> input = state ? state->input : std::nullopt;
    const std::optional<Metadata> metadata = state ? state->metadata : std::nullopt;
    std::optional<QString> preview;
    // Content that is present but empty still wins over newString; only an absent one falls
    // through.
    if (input)
        preview = input->content ? input->content : input->newString;

    TurnPart out;
    out.type = u"tool"_s;
    out.id = fields.id;
    out.tool = fields.tool;
    out.status = state ? state->status : std::nullopt;
    // A command ended before it finished is no success, whatever the call says of itself; one
    // left running in the background is still going.
    if (out.status == u"completed"_s && input && input->command && metadata && metadata->exitNull
        && metadata->status != u"running"_s)
        out.status = u"error"_s;
    // A path is shown for a known file tool, or for any tool whose input carries text to preview.
    // Another tool that merely has a filePath in its input shows none.
    const bool fileTool = isFileTool(out.tool.value_or(QString()));
    if ((preview || fileTool) && input)
        out.file = input->filePath;
    out.subagent = subagentRef(out.tool, out.status, input, metadata, state ? state->title : std::nullopt);
    if (!out.subagent) {
        // A command says best what a shell call does; other tools title themselves (a pattern,
        // an address). The output, live while the call runs and whole at its end, is what a
        // tool that writes no file has to show. Both are cut like any preview.
        const std::optional<QString> title = input && input->command ? input->command
                                             : state                 ? state->title
                                                                     : std::nullopt;
        if (title)
            out.title = OpenCodeAdapter::previewText(*title);
        // The metadata's output is preferred whenever it is present, even if empty. A file tool
        // without content in its input, such as a read, gets no preview at all.
        if (!preview && !fileTool && state)
            preview = metadata && metadata->output ? metadata->output : state->output;
    }
    // A subagent can still have a preview here, but only from its input, as its output is not
    // looked at above.
    if (preview)
        out.preview = OpenCodeAdapter::previewText(*preview);
    return out;
}

// Decodes one part of any known type; an absent result tells the caller to leave the part out. The
// role matters only to text parts, where it separates the user's words from the agent's.
std::optional<TurnPart> OpenCodeAdapter::turnPart(const QJsonObject &part, QStringView role)
{
    const auto type = lenient::string(part, u"type");
    if (!type)
        return std::nullopt;
    if (*type == u"tool")
        return toolPart(part);

    TurnPart out;
    out.id = lenient::string(part, u"id");
    if (*type == u"text") {
        out.type = role == u"user" ? u"user"_s : u"text"_s;
        out.text = lenient::string(part, u"text");
    } else if (*type == u"reasoning") {
        out.type = u"reasoning"_s;
        out.text = lenient::string(part, u"text");
    } else if (*type == u"subtask") {
        // A subtask is given the shape of a tool part, so it shows as a subagent card like those
        // from subagentRef. No child session is read for it.
        out.type = u"tool"_s;
        out.tool = u"subagent"_s;
        const auto state = lenient::object(part, u"state");
        out.status = state ? lenient::string(*state, u"status") : std::nullopt;
        out.subagent = SubagentRef{.agent = lenient::string(part, u"agent"),
                                   .description = lenient::string(part, u"description")};
    } else {
        return std::nullopt;
    }
    return out;
}

// A revert that names no message marks no place in the transcript and counts as none. Without a
// part id, heldMessages drops the named message whole.
std::optional<OpenCodeAdapter::RevertBoundary> OpenCodeAdapter::revertOf(const QJsonObject &session)
{
    const auto revert = lenient::object(session, u"revert");
    const auto message = revert ? lenient::string(*revert, u"messageID") : std::nullopt;
    if (!message)
        return std::nullopt;
    return RevertBoundary{*message, lenient::string(*revert, u"partID")};
}

// Keeps what comes before the revert boundary. Without a boundary, or when its message is not in
// the list, the list comes back unchanged.
QList<QJsonObject> OpenCodeAdapter::heldMessages(QList<QJsonObject> messages, const std::optional<RevertBoundary> &boundary)
{
    if (!boundary)
        return messages;
    // A message may carry its id inside "info" or at its top level; the top level is read only
    // when there is no "info" object.
    const auto idOf = [](const QJsonObject &message) {
        const auto info = lenient::object(message, u"info");
        return info ? lenient::string(*info, u"id") : lenient::string(message, u"id");
    };
    const auto at = std::find_if(messages.cbegin(), messages.cend(),
                                 [&](const QJsonObject &message) { return idOf(message) == boundary->messageID; });
    if (at == messages.cend())
        return messages;
    // The index and the copy are taken before the resize, which invalidates the iterator and
    // removes the boundary's message along with those after it.
    const qsizetype index = at - messages.cbegin();
    QJsonObject cut = messages.at(index);
    messages.resize(index);
    // Reverted at a part: the message stays with the parts before it.
    const auto parts = boundary->partID ? lenient::objects(cut.value(u"parts")) : std::nullopt;
    if (!parts)
        return messages;
    QJsonArray kept;
    // With parts p1, p2, p3 and a boundary at p2, only p1 is kept. A boundary at p1 leaves the
    // message with an empty list, and a part id that is not found keeps all of them.
    for (const QJsonObject &part : *parts) {
        if (lenient::string(part, u"id") == boundary->partID)
            break;
        kept.append(part);
    }
    cut.insert(u"parts"_s, kept);
    messages.append(cut);
    return messages;
}

// Flattens the messages into one list in their order; message borders are lost. A message that
// names no role is read as the assistant's, so its text is not shown as the user's.
QList<TurnPart> OpenCodeAdapter::turnParts(const QList<QJsonObject> &messages)
{
    QList<TurnPart> out;
    for (const QJsonObject &message : messages) {
        const auto info = lenient::object(message, u"info");
        const QString role = (info ? lenient::string(*info, u"role") : std::nullopt).value_or(u"assistant"_s);
        const auto parts = lenient::objects(message.value(u"parts"));
        if (!parts)
            continue;
        for (const QJsonObject &part : *parts) {
            if (auto decoded = turnPart(part, role))
                out.append(std::move(*decoded));
        }
    }
    return out;
}

OpenCodeAdapter::Transcript OpenCodeAdapter::transcriptOf(const QList<QJsonObject> &messages)
{
    // The diffs are the last turn's, carried by its prompt and the answers after it: earlier
    // turns' changes are not this one's, and the summary under a conversation shows what its
    // last turn changed.
    qsizetype lastTurn = 0;
    // Searches backwards for the newest user message. For user, answer, user, answer it stops at
    // 2, and the diffs come from messages 2 and 3. Index 0 is never tested because it is also the
    // default: with no later prompt the whole list counts as the last turn. An empty list skips
    // the loop.
    for (qsizetype i = messages.size() - 1; i > 0 && lastTurn == 0; --i) {
        const auto info = lenient::object(messages[i], u"info");
        if (info && lenient::string(*info, u"role") == u"user"_s)
            lastTurn = i;
    }
    Transcript out{.parts = turnParts(messages), .diffs = messageDiffs(messages.mid(lastTurn))};
    // Usage comes from the newest message that has any, and the provider and model ids from that
    // same message, so the three belong together. An answer that has no tokens counted yet is
    // passed over.
    for (auto it = messages.crbegin(); it != messages.crend() && !out.usage; ++it) {
        const QJsonObject info = lenient::object(*it, u"info").value_or(QJsonObject());
        out.usage = turnUsage(info);
        if (out.usage) {
            out.providerId = lenient::string(info, u"providerID");
            out.modelId = lenient::string(info, u"modelID");
        }
    }
    return out;
}

// Only the file name is required; any other field may be absent in the result.
std::optional<FileDiff> OpenCodeAdapter::fileDiff(const QJsonObject &diff)
{
    const auto file = lenient::string(diff, u"file");
    if (!file)
        return std::nullopt;
    return FileDiff{.file = *file,
                    .patch = lenient::string(diff, u"patch"),
                    .additions = lenient::integer(diff, u"additions"),
                    .deletions = lenient::integer(diff, u"deletions"),
                    .status = lenient::string(diff, u"status")};
}

// Diffs are appended in message order and not merged, so a file listed by two messages appears
// twice.
QList<FileDiff> OpenCodeAdapter::messageDiffs(const QList<QJsonObject> &messages)
{
    QList<FileDiff> out;
    for (const QJsonObject &message : messages) {
        const auto info = lenient::object(message, u"info");
        const auto summary = info ? lenient::object(*info, u"summary") : std::nullopt;
        const auto diffs = summary ? lenient::objects(summary->value(u"diffs")) : std::nullopt;
        if (!diffs)
            continue;
        for (const QJsonObject &diff : *diffs) {
            if (auto decoded = fileDiff(diff))
                out.append(std::move(*decoded));
        }
    }
    return out;
}

std::optional<TurnUsage> OpenCodeAdapter::turnUsage(const QJsonObject &info)
{
    if (lenient::string(info, u"role") != u"assistant"_s)
        return std::nullopt;
    const auto tokens = lenient::object(info, u"tokens");
    if (!tokens)
        return std::nullopt;
    TurnUsage usage;
    usage.input = lenient::integer(*tokens, u"input");
    usage.output = lenient::integer(*tokens, u"output");
    usage.reasoning = lenient::integer(*tokens, u"reasoning");
    if (const auto cache = lenient::object(*tokens, u"cache")) {
        usage.cacheRead = lenient::integer(*cache, u"read");
        usage.cacheWrite = lenient::integer(*cache, u"write");
    }
    // A total below one counts as no usage, which sends transcriptOf on to an older message
    // instead of reporting zeros.
    if (usage.total() < 1)
        return std::nullopt;
    return usage;
}

QList<TodoItem> OpenCodeAdapter::todos(const QJsonArray &list)
{
    QList<TodoItem> out;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QJsonObject todo = lenient::objectOrEmpty(list.at(i));
        const auto content = lenient::string(todo, u"content");
        if (!content)
            continue;
        out.append(TodoItem{.id = lenient::string(todo, u"id").value_or(u"todo-"_s + QString::number(i)),
                            .content = *content,
                            .status = lenient::string(todo, u"status").value_or(u"pending"_s)});
    }
    return out;
}

namespace {

// Whether the host is this computer or on its own network: a provider there is a server someone
// runs nearby, which the internet has nothing to do with.
bool isNearby(const QString &host)
{
    if (host.compare(u"localhost"_s, Qt::CaseInsensitive) == 0 || host.endsWith(u".localhost"_s, Qt::CaseInsensitive))
        return true;
    // Only a literal IP address is parsed here; no name is looked up. Any host name other than the
    // localhost ones above therefore counts as not nearby.
    QHostAddress address;
    if (!address.setAddress(host))
        return false;
    if (address.isLoopback() || address.isLinkLocal() || address.isUniqueLocalUnicast())
        return true;
    for (const auto &[network, bits] : {std::pair{u"10.0.0.0"_s, 8}, std::pair{u"172.16.0.0"_s, 12},
                                        std::pair{u"192.168.0.0"_s, 16}, std::pair{u"100.64.0.0"_s, 10}}) {
        if (address.isInSubnet(QHostAddress(network), bits))
            return true;
    }
    return false;
}

// OpenCode's own line when it could not reach its model provider (Node's and Bun's words for a
// failed lookup or connection), said first in words a person reads, the line kept after them.
std::optional<QString> unreachableProvider(const QString &line, const std::optional<OpenCodeProviderPlace> &place)
{
    static const QRegularExpression network(
        u"\\b(getaddrinfo|EAI_AGAIN|ENOTFOUND|ECONNREFUSED|ECONNRESET|ETIMEDOUT|EHOSTUNREACH|ENETUNREACH|"
        u"ConnectionRefused|FailedToOpenSocket|fetch failed)\\b|\\bUnable to connect\\b"_s);
    if (!network.match(line).hasMatch())
        return std::nullopt;
    // The advice to start the model server fits only a provider close by. One with no address, or
    // with an address elsewhere, falls through to the advice about the internet connection.
    if (place && !place->address.isEmpty()) {
        const QUrl url(place->address);
        if (url.isValid() && isNearby(url.host())) {
            // A provider with the name Home and the id box reads "Home (box)". The id stands alone
            // when there is no name or the name only repeats it.
            const QString name = place->name.isEmpty() || place->name == place->id
                                     ? place->id
                                     : place->name + u" ("_s + place->id + u')';
            return u"OpenCode couldn't reach its model provider "_s + name + u" at "_s + place->address +
                   u": nothing is answering there. Start the model server, or correct the provider's address "
                   u"(its baseURL in opencode.json, or the source in Model Sources). OpenCode said: "_s + line;
        }
    }
    // "getaddrinfo EAI_AGAIN opencode.ai": the name that was looked up.
    static const QRegularExpression lookup(u"getaddrinfo \\S+ ([A-Za-z0-9.-]+)"_s);
    // Only a failed name lookup in this form yields a host; for the other errors the provider is
    // mentioned without one.
    const QRegularExpressionMatch host = lookup.match(line);
    const QString provider = host.hasMatch() ? u"its model provider ("_s + host.captured(1) + u')' : u"its model provider"_s;
    return u"OpenCode couldn't reach "_s + provider +
           u" over the network. Check this computer's internet connection, or give OpenCode a provider it can "
           u"reach (opencode providers login, or a provider in its opencode.json). OpenCode said: "_s + line;
}

} // namespace

// Absent means the config has no entry for this id. An entry without a name or baseURL still gives
// a place with those left empty, which unreachableProvider allows for.
std::optional<OpenCodeProviderPlace> OpenCodeAdapter::providerPlace(const QJsonObject &config, const QString &providerID)
{
    const auto providers = lenient::object(config, u"provider");
    const auto entry = providers ? lenient::object(*providers, providerID) : std::nullopt;
    if (!entry)
        return std::nullopt;
    const auto options = lenient::object(*entry, u"options");
    return OpenCodeProviderPlace{providerID, lenient::string(*entry, u"name").value_or(QString()),
                                 options ? lenient::string(*options, u"baseURL").value_or(QString()) : QString()};
}

// Turns an error event into one line for the user, plus whether the failure is transient and
// whether the provider could not be reached. The error's own words are preferred, then its name,
// then the fallback.
OpenCodeAdapter::Failure OpenCodeAdapter::failureMessage(const QJsonObject &properties,
                                                         const std::optional<OpenCodeProviderPlace> &provider)
{
    static const QString fallback = u"The agent hit an error on your Mac."_s;
    const auto error = lenient::object(properties, u"error");
    if (!error)
        return Failure{fallback, false};
    const auto name = lenient::string(*error, u"name");
    const auto data = lenient::object(*error, u"data");
    // The message inside "data" is preferred; the one directly on the error is read only when that
    // is absent.
    auto message = data ? lenient::string(*data, u"message") : std::nullopt;
    if (!message)
        message = lenient::string(*error, u"message");

    QString text;
    if (message) {
        // Only the first line is shown: "  Timed out \n  at x" becomes "Timed out".
        const qsizetype lineFeed = message->indexOf(u'\n');
        text = trimInlineSpace(QStringView(*message).first(lineFeed < 0 ? message->size() : lineFeed)).toString();
    }
    if (text.isEmpty())
        text = name.value_or(fallback);
    // Judged from the original name and the whole message, not from the text being built, which
    // has lost its later lines and may be replaced below.
    const bool transient = RetryPolicy::isTransient(name, message);
    // The text is passed after trimming, so the sentence that quotes it ends in a single line.
    const auto unreachable = unreachableProvider(text, provider);
    if (unreachable)
        text = *unreachable;
    return Failure{text, transient, unreachable.has_value()};
}

} // namespace kestrel
