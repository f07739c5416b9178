// A stored transcript read from the answer's bytes straight into records. A long session's
// answer runs to tens of megabytes, and a parsed document of it costs more than everything done
// with it afterwards, so the bytes are walked once and only the fields a card shows are kept.
// The rules are the document decoders' (transcriptdecode.cpp): a value of another JSON type
// counts as missing, a list of objects is taken whole or not at all, the last of duplicate keys
// wins, and lone surrogates survive as the document keeps them.
#include "host/opencode/opencodeadapter.h"

#include "host/opencode/lenientreader.h"
#include "host/opencode/toolpartrules.h"

#include <algorithm>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

using json::ReadContext;
using json::Reader;
using lenient::integer;
using lenient::is;
using lenient::object;
using lenient::objects;
using lenient::text;
using lenient::flag;

// One element of a message's parts, with the fields of all handled part types side by side. JSON
// keys may come in any order, so the type can arrive after the fields it governs; turnPart picks
// the ones that apply once the whole object is read.
struct PartFields {
    std::optional<QString> type;
    std::optional<QString> text;
    std::optional<QString> agent;
    std::optional<QString> description;
    toolpart::Fields tool; // id, tool and state serve every type
};

// Raw fields of one changed file. They stay optional until add turns them into a FileDiff, which
// needs at least the file name.
struct DiffFields {
    std::optional<QString> file;
    std::optional<QString> patch;
    std::optional<qint64> additions;
    std::optional<qint64> deletions;
    std::optional<QString> status;
};

struct Summary {
    std::optional<QList<DiffFields>> diffs;
};

struct Cache {
    std::optional<qint64> read;
    std::optional<qint64> write;
};

struct Tokens {
    std::optional<qint64> input;
    std::optional<qint64> output;
    std::optional<qint64> reasoning;
    std::optional<Cache> cache;
};

// What a message says about itself. The role decides how its parts are labelled and whether its
// tokens count, and the id is matched against the revert boundary.
struct Info {
    std::optional<QString> id;
    std::optional<QString> role;
    std::optional<QString> providerID;
    std::optional<QString> modelID;
    std::optional<Summary> summary;
    std::optional<Tokens> tokens;
};

// One element of the answer's array, filled completely before anything reaches the transcript.
// That is needed because parts may come before info in the bytes, while the role and the id in
// info decide what happens to them.
struct Message {
    std::optional<Info> info;
    std::optional<QList<PartFields>> parts;
};

// Sends each key to the field it fills, with one method per object level. A method is called with
// the reader standing on that key's value and has to consume exactly that value, by storing or
// skipping it, or the next key would be read from the wrong place. A false result ends the walk,
// and the reason is then taken from the context.
class TranscriptReader {
public:
    TranscriptReader(Reader &r, ReadContext &ctx) : m_r(r), m_ctx(ctx) {}

    bool message(QByteArrayView key, Message &m)
    {
        // The lambda's parameter hides the method of the same name, hence the explicit this.
        if (is(key, "info"))
            return object(m_r, m_ctx, m.info, [this](QByteArrayView k, Info &info) { return this->info(k, info); });
        if (is(key, "parts"))
            return objects(m_r, m_ctx, m.parts, [this](QByteArrayView k, PartFields &p) { return part(k, p); });
        return m_r.skipValue(m_ctx);
    }

private:
    bool info(QByteArrayView key, Info &info)
    {
        if (is(key, "id"))
            return text(m_r, m_ctx, info.id);
        if (is(key, "role"))
            return text(m_r, m_ctx, info.role);
        if (is(key, "providerID"))
            return text(m_r, m_ctx, info.providerID);
        if (is(key, "modelID"))
            return text(m_r, m_ctx, info.modelID);
        if (is(key, "summary"))
            return object(m_r, m_ctx, info.summary, [this](QByteArrayView k, Summary &s) {
                if (!is(k, "diffs"))
                    return m_r.skipValue(m_ctx);
                return objects(m_r, m_ctx, s.diffs, [this](QByteArrayView d, DiffFields &f) { return diff(d, f); });
            });
        if (is(key, "tokens"))
            return object(m_r, m_ctx, info.tokens, [this](QByteArrayView k, Tokens &t) { return tokens(k, t); });
        return m_r.skipValue(m_ctx);
    }

    bool diff(QByteArrayView key, DiffFields &d)
    {
        if (is(key, "file"))
            return text(m_r, m_ctx, d.file);
        if (is(key, "patch"))
            return text(m_r, m_ctx, d.patch);
        if (is(key, "additions"))
            return integer(m_r, m_ctx, d.additions);
        if (is(key, "deletions"))
            return integer(m_r, m_ctx, d.deletions);
        if (is(key, "status"))
            return text(m_r, m_ctx, d.status);
        return m_r.skipValue(m_ctx);
    }

    bool tokens(QByteArrayView key, Tokens &t)
    {
        if (is(key, "input"))
            return integer(m_r, m_ctx, t.input);
        if (is(key, "output"))
            return integer(m_r, m_ctx, t.output);
        if (is(key, "reasoning"))
            return integer(m_r, m_ctx, t.reasoning);
        if (is(key, "cache"))
            return object(m_r, m_ctx, t.cache, [this](QByteArrayView k, Cache &c) {
                if (is(k, "read"))
                    return integer(m_r, m_ctx, c.read);
                if (is(k, "write"))
                    return integer(m_r, m_ctx, c.write);
                return m_r.skipValue(m_ctx);
            });
        return m_r.skipValue(m_ctx);
    }

    bool part(QByteArrayView key, PartFields &p)
    {
        if (is(key, "type"))
            return text(m_r, m_ctx, p.type);
        if (is(key, "id"))
            return text(m_r, m_ctx, p.tool.id);
        if (is(key, "text"))
            return text(m_r, m_ctx, p.text);
        if (is(key, "tool"))
            return text(m_r, m_ctx, p.tool.tool);
        if (is(key, "agent"))
            return text(m_r, m_ctx, p.agent);
        if (is(key, "description"))
            return text(m_r, m_ctx, p.description);
        if (is(key, "state"))
            return object(m_r, m_ctx, p.tool.state, [this](QByteArrayView k, toolpart::State &s) { return state(k, s); });
        return m_r.skipValue(m_ctx);
    }

    bool state(QByteArrayView key, toolpart::State &s)
    {
        if (is(key, "status"))
            return text(m_r, m_ctx, s.status);
        if (is(key, "title"))
            return text(m_r, m_ctx, s.title);
        if (is(key, "output"))
            return text(m_r, m_ctx, s.output);
        if (is(key, "input"))
            return object(m_r, m_ctx, s.input, [this](QByteArrayView k, toolpart::Input &i) { return input(k, i); });
        if (is(key, "metadata"))
            return object(m_r, m_ctx, s.metadata, [this](QByteArrayView k, toolpart::Metadata &m) {
                // Both spellings are stored in fields of their own, so neither overwrites the
                // other when an answer carries the two.
                if (is(k, "sessionID"))
                    return text(m_r, m_ctx, m.sessionID);
                if (is(k, "sessionId"))
                    return text(m_r, m_ctx, m.sessionId);
                if (is(k, "status"))
                    return text(m_r, m_ctx, m.status);
                if (is(k, "output"))
                    return text(m_r, m_ctx, m.output);
                if (is(k, "exit")) {
                    // Just whether the value is null is kept, and it has to be looked at before
                    // skipValue moves past it. The flag is assigned each time, so null followed by
                    // a duplicate key with 0 ends as false.
                    m.exitNull = m_r.peek() == Reader::Kind::null;
                    return m_r.skipValue(m_ctx);
                }
                return m_r.skipValue(m_ctx);
            });
        return m_r.skipValue(m_ctx);
    }

    bool input(QByteArrayView key, toolpart::Input &i)
    {
        if (is(key, "content"))
            return text(m_r, m_ctx, i.content);
        if (is(key, "newString"))
            return text(m_r, m_ctx, i.newString);
        if (is(key, "filePath"))
            return text(m_r, m_ctx, i.filePath);
        if (is(key, "command"))
            return text(m_r, m_ctx, i.command);
        if (is(key, "sessionID"))
            return text(m_r, m_ctx, i.sessionID);
        if (is(key, "agent"))
            return text(m_r, m_ctx, i.agent);
        if (is(key, "subagent_type"))
            return text(m_r, m_ctx, i.subagentType);
        if (is(key, "description"))
            return text(m_r, m_ctx, i.description);
        if (is(key, "background"))
            return flag(m_r, m_ctx, i.background);
        return m_r.skipValue(m_ctx);
    }

    // Shared with decodeTranscript, which goes on reading from the same position after each
    // message. Both objects must outlive this one.
    Reader &m_r;
    ReadContext &m_ctx;
};

// Turns the raw fields into a part of the turn, or nothing when the type is missing or not one of
// tool, text, reasoning and subtask. It moves strings out of p, so p is spent afterwards.
std::optional<TurnPart> turnPart(PartFields &&p, QStringView role)
{
    if (!p.type)
        return std::nullopt;
    // Handled before the id is moved out below, since the tool rules get the whole tool record.
    if (*p.type == u"tool")
        return toolpart::part(p.tool);
    TurnPart out;
    out.id = std::move(p.tool.id);
    if (*p.type == u"text") {
        // The same stored type gives two kinds of part: "text" in a user message becomes "user",
        // and under any other role it stays "text".
        out.type = role == u"user" ? u"user"_s : u"text"_s;
        out.text = std::move(p.text);
    } else if (*p.type == u"reasoning") {
        out.type = u"reasoning"_s;
        out.text = std::move(p.text);
    } else if (*p.type == u"subtask") {
        // A subtask is shown as a call of the subagent tool. Agent and description come from the
        // part itself here, not from a tool input, and without a state the status stays unset.
        out.type = u"tool"_s;
        out.tool = u"subagent"_s;
        out.status = p.tool.state ? p.tool.state->status : std::nullopt;
        out.subagent = SubagentRef{.agent = std::move(p.agent), .description = std::move(p.description)};
    } else {
        return std::nullopt;
    }
    return out;
}

// Token figures of an answer, or nothing when there is none to report. The role must be present
// and say "assistant"; the default role that add uses for parts does not apply here.
std::optional<TurnUsage> usageOf(const Info &info)
{
    if (info.role != u"assistant"_s || !info.tokens)
        return std::nullopt;
    TurnUsage usage;
    usage.input = info.tokens->input;
    usage.output = info.tokens->output;
    usage.reasoning = info.tokens->reasoning;
    if (info.tokens->cache) {
        usage.cacheRead = info.tokens->cache->read;
        usage.cacheWrite = info.tokens->cache->write;
    }
    // A message with a tokens object but a total below one counts as having no usage, so the
    // figures of an earlier message stay in place.
    if (usage.total() < 1)
        return std::nullopt;
    return usage;
}

// Appends one message to the transcript. Messages must come in stored order: parts pile up, diffs
// start over at each user message, and usage is replaced by the latest message that has some.
void add(Message &&m, OpenCodeAdapter::Transcript &out)
{
    // Without info or a role the parts are still kept and labelled as the assistant's.
    const QString role = (m.info ? m.info->role : std::nullopt).value_or(u"assistant"_s);
    if (m.parts) {
        for (PartFields &p : *m.parts) {
            if (auto part = turnPart(std::move(p), role))
                out.parts.append(std::move(*part));
        }
    }
    if (!m.info)
        return;
    // A new turn: the diffs so far belong to the turns before it.
    if (role == u"user")
        out.diffs.clear();
    // Runs after the clearing above, so the diffs in a user message's own summary survive it.
    // Entries without a file name are dropped one by one, and the rest of the list is kept.
    if (m.info->summary && m.info->summary->diffs) {
        for (DiffFields &d : *m.info->summary->diffs) {
            if (d.file)
                out.diffs.append(FileDiff{.file = std::move(*d.file),
                                          .patch = std::move(d.patch),
                                          .additions = d.additions,
                                          .deletions = d.deletions,
                                          .status = std::move(d.status)});
        }
    }
    if (auto usage = usageOf(*m.info)) {
        // Usage, provider and model change together, so the model named is the one that produced
        // the figures. A missing provider or model id clears the older one too.
        out.usage = usage;
        out.providerId = std::move(m.info->providerID);
        out.modelId = std::move(m.info->modelID);
    }
}

} // namespace

// Gives an error for bytes that do not parse, an empty transcript for valid JSON that is not a
// list of objects, and otherwise the messages up to the held boundary.
Result<OpenCodeAdapter::Transcript> OpenCodeAdapter::decodeTranscript(QByteArrayView body,
                                                                     const std::optional<RevertBoundary> &held)
{
    Transcript out;
    if (body.isEmpty()) // an empty answer reads as null
        return out;
    Reader r(body, Reader::LoneSurrogates::keep);
    ReadContext ctx;
    // Reads the context when called, so it reports the failure that has just happened.
    const auto broken = [&] { return makeError(ctx.message()); };
    if (r.peek() != Reader::Kind::array) {
        if (r.peek() == Reader::Kind::invalid) {
            r.syntaxError(ctx, "expected a value");
            return broken();
        }
        // The value is of no use but is still read to the end, so that broken JSON gives an error
        // and not an empty transcript.
        if (!r.skipValue(ctx) || !r.finish(ctx))
            return broken();
        return out; // one value, but not a list of messages
    }
    TranscriptReader reader(r, ctx);
    if (!r.beginArray(ctx))
        return broken();
    bool whole = true; // one element that is not an object empties the whole list
    bool first = true;
    bool end = false;
    bool reverted = false; // past the boundary: read to the end, kept nowhere
    for (;;) {
        if (!r.nextElement(first, end, ctx))
            return broken();
        if (end)
            break;
        // After the first odd element the remaining ones are skipped without decoding, yet still
        // walked, because a syntax error further on must win over the empty result.
        if (!whole || r.peek() != Reader::Kind::object) {
            whole = false;
            if (!r.skipValue(ctx))
                return broken();
            continue;
        }
        Message m;
        if (!r.forEachMember(ctx, [&](QByteArrayView key) { return reader.message(key, m); }))
            return broken();
        if (reverted)
            continue;
        // The boundary message. With no part id the whole message goes, and with one the cut falls
        // inside it: for parts p1, p2, p3 and a held p2, p1 is kept. If no part has that id,
        // find_if gives the end and all parts stay.
        if (held && m.info && m.info->id == held->messageID) {
            // Set before the cut is worked out, so later messages are dropped whichever way this
            // one is handled.
            reverted = true;
            if (!held->partID || !m.parts)
                continue;
            const auto at = std::find_if(m.parts->begin(), m.parts->end(),
                                         [&](const PartFields &p) { return p.tool.id == held->partID; });
            m.parts->erase(at, m.parts->end());
        }
        // A message cut at a part still brings its diffs and usage along, since just the parts
        // were shortened.
        add(std::move(m), out);
    }
    if (!r.finish(ctx))
        return broken();
    // Earlier messages may already be in out, so a fresh transcript is returned in its place.
    if (!whole)
        return Transcript{};
    return out;
}

} // namespace kestrel
