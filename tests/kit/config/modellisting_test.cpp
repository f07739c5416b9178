#include "kit/config/modellisting.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "support/printers.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

using ModelListing::ListingError;

QList<DiscoveredModel> parsed(const QByteArray &body)
{
    auto result = ModelListing::parse(body);
    if (!result) {
        ADD_FAILURE() << result.error().message().toStdString();
        return {};
    }
    return *result;
}

DiscoveredModel one(const QByteArray &entry)
{
    const auto model = ModelListing::parseModel(QJsonDocument::fromJson(entry).object());
    if (!model) {
        ADD_FAILURE() << "no model in " << entry.toStdString();
        return {};
    }
    return *model;
}

QStringList ids(const QList<DiscoveredModel> &models)
{
    QStringList out;
    for (const DiscoveredModel &m : models)
        out.append(m.id);
    return out;
}

TEST(ModelListing, FindsTheListInEitherShape)
{
    struct Case {
        const char *name;
        QByteArray body;
        QStringList ids;
    };
    const Case cases[] = {
        {"data beside other members", R"({"object": "list", "data": [{"id": "a"}, {"id": "b"}]})", {u"a"_s, u"b"_s}},
        {"bare array", R"([{"id": "only"}])", {u"only"_s}},
        {"empty data", R"({"data": []})", {}},
        {"unusable ids skipped in order", R"([{"id": ""}, {"id": "x"}, {"id": 7}, {"name": "n"}, {"id": "y"}])",
         {u"x"_s, u"y"_s}},
        {"duplicates kept", R"([{"id": "d"}, {"id": "d"}])", {u"d"_s, u"d"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(parsed(c.body)), c.ids);
    }
    const DiscoveredModel plain = parsed(R"({"data": [{"id": "a"}]})").value(0);
    DiscoveredModel expected;
    expected.id = u"a"_s;
    EXPECT_EQ(plain, expected) << "no field is guessed";
}

TEST(ModelListing, FailsOnlyForTheWholeAnswer)
{
    struct Case {
        const char *name;
        QByteArray body;
        ListingError::Kind kind;
    };
    const Case cases[] = {
        {"plain text", "Service Unavailable", ListingError::Kind::notJSON},
        {"html", "<html><body>502</body></html>", ListingError::Kind::notJSON},
        {"empty body", "", ListingError::Kind::notJSON},
        {"list under another key", R"({"models": [{"id": "a"}]})", ListingError::Kind::noModels},
        {"data is an object", R"({"data": {"id": "a"}})", ListingError::Kind::noModels},
        {"data of strings", R"({"data": ["a", "b"]})", ListingError::Kind::noModels},
        {"array with one string", R"([{"id": "a"}, "b"])", ListingError::Kind::noModels},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = ModelListing::parse(c.body);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.kind);
    }
    EXPECT_EQ(ListingError{ListingError::Kind::notJSON}.message(), u"The endpoint didn't answer with JSON."_s);
    EXPECT_EQ(ListingError{ListingError::Kind::tooManyModels}.message(),
              u"The endpoint lists more than 10,000 models, the most Kestrel takes from one source."_s);
    EXPECT_EQ(ListingError{ListingError::Kind::noModels}.message(), u"The endpoint's answer has no model list."_s);
}

// Every entry of the list counts, also one without an id, so that a listing of millions is
// refused before it is read whole. Ids and members that hold brackets, commas and quotes, and
// lists inside entries, count for nothing.
TEST(ModelListing, ALongerListingThanTheLimitIsRefusedWhole)
{
    const auto listing = [](qsizetype models, qsizetype withoutID, bool bare) {
        QJsonArray data;
        for (qsizetype i = 0; i < models; ++i)
            data.append(QJsonObject{{u"id"_s, QString(u"m\"],[{,"_s + QString::number(i))},
                                    {u"modalities"_s, QJsonObject{{u"input"_s, QJsonArray{u"text"_s, u"image"_s}}}}});
        for (qsizetype i = 0; i < withoutID; ++i)
            data.append(QJsonObject{{u"object"_s, u"model"_s}});
        if (bare)
            return QJsonDocument(data).toJson(QJsonDocument::Indented);
        return QJsonDocument(QJsonObject{{u"a"_s, QJsonArray{1, 2, u"],"_s}}, {u"data"_s, data}, {u"object"_s, u"list"_s}})
            .toJson(QJsonDocument::Compact);
    };
    const struct {
        const char *name;
        qsizetype models;
        qsizetype withoutID;
        bool refused;
    } cases[] = {
        {"at the limit", ModelListing::maxModels, 0, false},
        {"one more", ModelListing::maxModels + 1, 0, true},
        {"one more entry without an id", ModelListing::maxModels, 1, true},
        {"far more", 4 * ModelListing::maxModels, 0, true},
    };
    for (const auto &c : cases) {
        for (const bool bare : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bare ? ", a bare list" : ", under data"));
            const auto result = ModelListing::parse(listing(c.models, c.withoutID, bare));
            ASSERT_EQ(!result.ok(), c.refused);
            if (c.refused)
                EXPECT_EQ(result.error().kind, ListingError::Kind::tooManyModels);
            else
                EXPECT_EQ(result->size(), c.models);
        }
    }
    // Bytes that only look like a long list are left to the parser's own words.
    QByteArray broken = "{\"data\":[";
    for (qsizetype i = 0; i <= ModelListing::maxModels; ++i)
        broken += "{},";
    const auto result = ModelListing::parse(broken.left(broken.size() - 1) + "}");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ListingError::Kind::notJSON);
}

TEST(ModelListing, ReadsLimitsFromTheKeysServersUse)
{
    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    struct Case {
        const char *name;
        QByteArray entry;
        std::optional<qint64> context;
        std::optional<qint64> output;
    };
    const Case cases[] = {
        {"limit object first", R"({"id": "m", "limit": {"context": 131072, "output": 8192}, "max_model_len": 32768})",
         131072, 8192},
        {"max_model_len before context_length", R"({"id": "m", "context_length": 32768, "max_model_len": 8192})", 8192,
         std::nullopt},
        {"max_context_length last", R"({"id": "m", "max_context_length": 2048, "max_output_tokens": 512})", 2048, 512},
        {"limit without context falls back", R"({"id": "m", "limit": {"output": 100}, "context_length": 4000})", 4000,
         100},
        {"digits in a string", R"({"id": "m", "max_model_len": "4096"})", std::nullopt, std::nullopt},
        {"zero", R"({"id": "m", "max_model_len": 0, "context_length": 16})", 16, std::nullopt},
        {"negative", R"({"id": "m", "max_model_len": -5})", std::nullopt, std::nullopt},
        {"fraction cut", R"({"id": "m", "max_model_len": 4096.7})", 4096, std::nullopt},
        {"fraction below one", R"({"id": "m", "max_model_len": 0.5})", 0, std::nullopt},
        {"written with a fraction", R"({"id": "m", "max_model_len": 8192.0})", 8192, std::nullopt},
        {"a boolean", R"({"id": "m", "max_model_len": true})", std::nullopt, std::nullopt},
        {"largest 64-bit", R"({"id": "m", "max_model_len": 9223372036854775807})", largest, std::nullopt},
        {"past 64 bits", R"({"id": "m", "max_model_len": 18446744073709551616, "max_output_tokens": 1e300})", largest,
         largest},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const DiscoveredModel model = one(c.entry);
        EXPECT_EQ(model.contextLimit, c.context);
        EXPECT_EQ(model.outputLimit, c.output);
    }
}

TEST(ModelListing, ReadsModalitiesAndAbilities)
{
    const DiscoveredModel mixed =
        one(R"({"id": "m", "modalities": {"input": ["Text", "IMAGE", "smell"], "output": ["text"]}})");
    EXPECT_EQ(mixed.inputModalities, (QStringList{u"text"_s, u"image"_s}));
    EXPECT_EQ(mixed.outputModalities, QStringList{u"text"_s});
    EXPECT_EQ(mixed.attachment, true) << "an image input accepts attachments";

    const DiscoveredModel refused =
        one(R"({"id": "m", "attachment": false, "modalities": {"input": ["text", "image"]}})");
    EXPECT_EQ(refused.attachment, false);

    // A list of nothing known counts as absent, so the other key is read.
    const DiscoveredModel fallback = one(R"({"id": "m", "modalities": {"input": ["smell"]},
        "architecture": {"input_modalities": ["text"], "output_modalities": ["text", "audio", "text"]},
        "input_modalities": ["video"]})");
    EXPECT_EQ(fallback.inputModalities, QStringList{u"text"_s});
    EXPECT_EQ(fallback.outputModalities, (QStringList{u"text"_s, u"audio"_s, u"text"_s}));
    EXPECT_EQ(fallback.attachment, std::nullopt) << "false is never inferred";

    const DiscoveredModel broken = one(R"({"id": "m", "modalities": {"input": ["text", 1], "output": "text"}})");
    EXPECT_EQ(broken.inputModalities, std::nullopt);
    EXPECT_EQ(broken.outputModalities, std::nullopt);

    const DiscoveredModel abilities =
        one(R"({"id": "m", "name": "", "reasoning": "yes", "tool_call": false, "temperature": true})");
    EXPECT_EQ(abilities.name, u""_s);
    EXPECT_EQ(abilities.reasoning, std::nullopt);
    EXPECT_EQ(abilities.toolCall, false);
    EXPECT_EQ(abilities.temperature, true);
}

} // namespace
} // namespace kestrel
