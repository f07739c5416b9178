/*
 * Turns the bytes of an endpoint's model listing into DiscoveredModel values. parse first lets
 * entryCount scan the raw bytes, so that an oversized list is refused before a document is built,
 * then has QJsonDocument judge the syntax, picks out the array and hands its objects to
 * parseModel. That one reads values through count, modalities and flag, which give nothing for a
 * value of the wrong type, so a bad field stays unset, or a later key fills it, and the rest of
 * the entry survives. Entries without a usable id are dropped silently.
 */
#include "kit/config/modellisting.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrel::ModelListing {
namespace {

// Names are compared after lower-casing, so an entry added here must be lower case to match.
const QStringList &knownModalities()
{
    static const QStringList names{QStringLiteral("text"), QStringLiteral("audio"), QStringLiteral("image"),
                                   QStringLiteral("video"), QStringLiteral("pdf")};
    return names;
}

// A token count: positive integers as they are; fractions above zero cut toward zero; numbers
// past 64 bits held at the largest one rather than failing the listing.
std::optional<qint64> count(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const QCborValue exact = QCborValue::fromJsonValue(value);
    if (exact.isInteger()) {
        const qint64 n = exact.toInteger();
        return n >= 1 ? std::optional<qint64>(n) : std::nullopt;
    }
    const double d = value.toDouble();
    // Written as a negation so that a NaN would be turned away as well as zero and negatives.
    if (!(d > 0))
        return std::nullopt;
    // The bound is 2^63, one past the largest qint64; casting a double that large would be
    // undefined behaviour.
    if (d >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    return qint64(std::trunc(d));
}

// One item that is no string voids the whole list, while an unknown name is only left out:
// ["Text", "file"] gives ["text"]. When nothing known remains the result is unset rather than
// empty, which lets parseModel try another key.
std::optional<QStringList> modalities(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    QStringList kept;
    for (const QJsonValue &item : array) {
        if (!item.isString())
            return std::nullopt;
        const QString name = item.toString().toLower();
        if (knownModalities().contains(name))
            kept.append(name);
    }
    if (kept.isEmpty())
        return std::nullopt;
    return kept;
}

// Takes only a real JSON boolean; "true" as a string or 1 counts as nothing said.
std::optional<bool> flag(const QJsonValue &value)
{
    return value.isBool() ? std::optional<bool>(value.toBool()) : std::nullopt;
}

// True for an empty array too, so a listing of no models is a valid answer and not a missing list.
bool allObjects(const QJsonArray &array)
{
    for (const QJsonValue &item : array) {
        if (!item.isObject())
            return false;
    }
    return true;
}

// The number of entries in the list `parse` would take, read from the bytes without building
// the document: a listing of millions is refused before it costs its parse. Nothing when the
// bytes do not show such a list; a body that is no JSON is left for the parser to say so.
std::optional<qsizetype> entryCount(QByteArrayView body)
{
    qsizetype at = 0;
    const auto skipSpace = [&] {
        while (at < body.size() && (body[at] == ' ' || body[at] == '\n' || body[at] == '\r' || body[at] == '\t'))
            ++at;
    };
    // Past one string at `at` (its opening quote); false when it does not end.
    const auto skipString = [&] {
        for (++at; at < body.size(); ++at) {
            // The byte after a backslash is skipped unseen, so an escaped quote doesn't end the
            // string.
            if (body[at] == '\\')
                ++at;
            else if (body[at] == '"')
                return ++at, true;
        }
        return false;
    };
    // Past one value at `at`; counts the elements when it is an array and `count` is given.
    const auto skipValue = [&](qsizetype *count) {
        skipSpace();
        if (at >= body.size())
            return false;
        if (body[at] == '"')
            return skipString();
        // A number or word runs up to the next separator. Its spelling isn't checked here, as the
        // parser does that later.
        if (body[at] != '[' && body[at] != '{') {
            while (at < body.size() && body[at] != ',' && body[at] != ']' && body[at] != '}')
                ++at;
            return true;
        }
        const bool array = body[at] == '[';
        // Used as a stack. Its size is the nesting depth, so depth 1 means directly inside the
        // outermost bracket, where the elements being counted stand.
        QByteArray open; // the closers the open brackets wait for
        bool empty = true;
        while (at < body.size()) {
            const char c = body[at];
            const qsizetype depth = open.size();
            if (c == '"') {
                // skipString already leaves the cursor past the closing quote, hence the continue
                // around the ++at below. Brackets and commas inside a string are never seen as
                // structure.
                if (!skipString())
                    return false;
                empty = false;
                continue;
            }
            if (c == '[' || c == '{') {
                if (depth == 1)
                    empty = false;
                open.append(c == '[' ? ']' : '}');
            } else if (c == ']' || c == '}') {
                if (open.back() != c)
                    return false;
                open.chop(1);
                if (open.isEmpty()) {
                    ++at;
                    // Commas at depth 1 give one less than the number of elements, so a non-empty
                    // array adds one: [{"id":"a"},{"id":"b"}] has one such comma and counts 2,
                    // while [ ] counts 0.
                    if (array && count)
                        *count += empty ? 0 : 1;
                    return true;
                }
            } else if (c == ',' && depth == 1 && array && count) {
                ++*count;
            } else if (depth == 1 && c != ' ' && c != '\n' && c != '\r' && c != '\t') {
                empty = false;
            }
            ++at;
        }
        return false;
    };

    skipSpace();
    if (at >= body.size())
        return std::nullopt;
    qsizetype count = 0;
    // A bare array is the list itself. In an object, the loop below walks the members until one
    // named "data" holds an array.
    if (body[at] == '[')
        return skipValue(&count) ? std::optional(count) : std::nullopt;
    if (body[at] != '{')
        return std::nullopt;
    ++at;
    while (true) {
        skipSpace();
        if (at >= body.size() || body[at] != '"')
            return std::nullopt;
        const qsizetype keyStart = at;
        if (!skipString())
            return std::nullopt;
        // The slice still has its quotes, so the comparison does too.
        const bool data = body.sliced(keyStart, at - keyStart) == "\"data\"";
        skipSpace();
        if (at >= body.size() || body[at] != ':')
            return std::nullopt;
        ++at;
        skipSpace();
        if (data && at < body.size() && body[at] == '[')
            return skipValue(&count) ? std::optional(count) : std::nullopt;
        // Other members are stepped over without counting, and so is a "data" that holds no array.
        if (!skipValue(nullptr))
            return std::nullopt;
        skipSpace();
        if (at >= body.size() || body[at] != ',')
            return std::nullopt;
        ++at;
    }
}

} // namespace

QString ListingError::message() const
{
    switch (kind) {
    case Kind::notJSON:
        return QStringLiteral("The endpoint didn't answer with JSON.");
    case Kind::noModels:
        return QStringLiteral("The endpoint's answer has no model list.");
    case Kind::tooManyModels:
        // Breaks the build when maxModels changes and the sentence below still names the old
        // number.
        static_assert(maxModels == 10'000, "the text names the limit");
        return QStringLiteral("The endpoint lists more than 10,000 models, the most Kestrel takes from one source.");
    }
    return {};
}

std::optional<DiscoveredModel> parseModel(const QJsonObject &entry)
{
    const QJsonValue id = entry.value(QLatin1StringView("id"));
    if (!id.isString() || id.toString().isEmpty())
        return std::nullopt;
    DiscoveredModel model;
    model.id = id.toString();
    if (const QJsonValue name = entry.value(QLatin1StringView("name")); name.isString())
        model.name = name.toString();

    if (const QJsonValue limit = entry.value(QLatin1StringView("limit")); limit.isObject()) {
        model.contextLimit = count(limit.toObject().value(QLatin1StringView("context")));
        model.outputLimit = count(limit.toObject().value(QLatin1StringView("output")));
    }
    // Tried in this order, and only while no limit is known. As count refuses zero, a
    // limit.context of 0 with a context_length of 8192 gives 8192.
    for (const char *key : {"max_model_len", "context_length", "max_context_length"}) {
        if (model.contextLimit)
            break;
        model.contextLimit = count(entry.value(QLatin1StringView(key)));
    }
    if (!model.outputLimit)
        model.outputLimit = count(entry.value(QLatin1StringView("max_output_tokens")));

    if (const QJsonValue mods = entry.value(QLatin1StringView("modalities")); mods.isObject()) {
        model.inputModalities = modalities(mods.toObject().value(QLatin1StringView("input")));
        model.outputModalities = modalities(mods.toObject().value(QLatin1StringView("output")));
    }
    // Fills only the sides that "modalities" left unset, so input may come from one object and
    // output from the other.
    if (const QJsonValue arch = entry.value(QLatin1StringView("architecture")); arch.isObject()) {
        if (!model.inputModalities)
            model.inputModalities = modalities(arch.toObject().value(QLatin1StringView("input_modalities")));
        if (!model.outputModalities)
            model.outputModalities = modalities(arch.toObject().value(QLatin1StringView("output_modalities")));
    }

    model.attachment = flag(entry.value(QLatin1StringView("attachment")));
    // Image input implies attachments only where the listing is silent; an explicit false stays
    // false. This must run after both modality sources have been read.
    if (!model.attachment && model.inputModalities && model.inputModalities->contains(QLatin1StringView("image")))
        model.attachment = true;
    model.reasoning = flag(entry.value(QLatin1StringView("reasoning")));
    model.toolCall = flag(entry.value(QLatin1StringView("tool_call")));
    model.temperature = flag(entry.value(QLatin1StringView("temperature")));
    return model;
}

Result<QList<DiscoveredModel>, ListingError> parse(const QByteArray &body)
{
    // Counts raw entries, including ones parseModel would drop. When the scan can't tell, parsing
    // goes on and the check in the loop below still holds the limit.
    if (const auto entries = entryCount(body); entries && *entries > maxModels)
        return ListingError{ListingError::Kind::tooManyModels};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        return ListingError{ListingError::Kind::notJSON};

    QJsonArray list;
    bool found = false;
    if (document.isObject()) {
        const QJsonValue data = document.object().value(QLatin1StringView("data"));
        // A single element that is no object disqualifies the array, and the answer is then
        // reported as having no model list.
        if (data.isArray() && allObjects(data.toArray())) {
            list = data.toArray();
            found = true;
        }
    } else if (allObjects(document.array())) {
        list = document.array();
        found = true;
    }
    if (!found)
        return ListingError{ListingError::Kind::noModels};

    QList<DiscoveredModel> models;
    models.reserve(std::min(list.size(), maxModels));
    for (const QJsonValue &item : list) {
        if (auto model = parseModel(item.toObject())) {
            // Checked before appending, so exactly maxModels usable entries pass and the next one
            // fails the whole listing instead of cutting it short.
            if (models.size() == maxModels)
                return ListingError{ListingError::Kind::tooManyModels};
            models.append(std::move(*model));
        }
    }
    return models;
}

} // namespace kestrel::ModelListing
