/*
 * Checks the strict mapping between JSON text and structs: what decoding refuses, what it accepts,
 * and what encoding writes back. Sample, with Inner and Colour inside it, lists its members in
 * fields(), and jsonNames supplies the text of the enum's values. The tests decode a text into a
 * Sample, then look at its members, at the error message, or at the text encoded from it again.
 */
#include "kit/core/json.h"

#include <gtest/gtest.h>

#include <array>

namespace kestrel {
namespace {

enum class Colour { red, green };
// The argument only picks the overload for Colour; its value is not used.
std::span<const std::pair<Colour, QLatin1StringView>> jsonNames(Colour)
{
    // Static, because the returned span points into the array after the call has ended.
    static constexpr std::array<std::pair<Colour, QLatin1StringView>, 2> names{{
        {Colour::red, QLatin1StringView("red")},
        {Colour::green, QLatin1StringView("green")},
    }};
    return names;
}

struct Inner {
    // Required, as it is not a std::optional; size below may be absent or null.
    QString name;
    std::optional<qint64> size;
    static constexpr auto fields()
    {
        return std::tuple{json::field("name", &Inner::name), json::field("size", &Inner::size)};
    }
    // Sample's own defaulted comparison needs this to compare its items.
    bool operator==(const Inner &) const = default;
};

struct Sample {
    QString id;
    std::optional<bool> flag;
    std::optional<double> ratio;
    std::optional<Date> when;
    std::optional<QByteArray> data;
    std::optional<QList<Inner>> items;
    std::optional<QMap<QString, bool>> switches;
    std::optional<Colour> colour;
    std::optional<QJsonValue> any;
    static constexpr auto fields()
    {
        return std::tuple{json::field("id", &Sample::id),       json::field("flag", &Sample::flag),
                          json::field("ratio", &Sample::ratio), json::field("when", &Sample::when),
                          json::field("data", &Sample::data),   json::field("items", &Sample::items),
                          json::field("switches", &Sample::switches), json::field("colour", &Sample::colour),
                          json::field("any", &Sample::any)};
    }
    bool operator==(const Sample &) const = default;
};

TEST(StrictJson, RefusesWhatIsNotExactlyTheDeclaredShape)
{
    const char *unreadable[] = {
        R"({})",                                   // required id missing
        R"({"id":null})",                          // null is absent, and id is required
        R"({"id":3})",                             // wrong type for required
        R"({"id":"a","flag":1})",                  // booleans are never numbers
        R"({"id":"a","flag":"true"})",             // nor text
        R"({"id":"a","ratio":"1.5"})",             // numbers are not text
        R"({"id":"a","items":[{"name":"x","size":1.5}]})",     // integer must be integral
        R"({"id":"a","items":[{"name":"x","size":1e19}]})",    // and fit in 64 bits
        R"({"id":"a","items":[{"size":1}]})",      // nested required field missing
        R"({"id":"a","items":{}})",                // array expected
        R"({"id":"a","switches":{"x":"on"}})",     // map values are typed too
        R"({"id":"a","data":"not base64!"})",      // data must be base64
        R"({"id":"a","data":"AAEC/w"})",           // with its padding
        R"({"id":"a","data":"AA=C"})",             // and padding only at the end
        R"({"id":"a","colour":"blue"})",           // unknown enum value
        R"([1,2])",                                // not an object
        R"({"id":"a",)",                           // not JSON
    };
    for (const char *text : unreadable) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(json::decode<Sample>(QByteArray(text)).ok());
    }
}

TEST(StrictJson, ReadsOptionalsAsAbsentAndIgnoresUnknownKeys)
{
    auto s = json::decode<Sample>(R"({"id":"a","flag":null,"extra":[1,2,3]})");
    ASSERT_TRUE(s.ok()) << s.error().message.toStdString();
    EXPECT_EQ(s->id, QStringLiteral("a"));
    EXPECT_FALSE(s->flag.has_value());
    // Neither the null nor the unknown key comes back: an optional without a value is left out,
    // not written as null.
    EXPECT_EQ(*json::encode(*s), QByteArray(R"({"id":"a"})"));
}

TEST(StrictJson, RoundTripsEveryMappedType)
{
    // The keys stand in alphabetical order, not in that of fields(), because encode writes them so
    // and the last check compares the text byte for byte.
    const QByteArray text =
        R"({"any":{"k":[null,true]},"colour":"green","data":"AAEC/w==","flag":false,"id":"a",)"
        R"("items":[{"name":"n","size":9007199254740993}],"ratio":0.25,"switches":{"s":true},"when":0.5})";
    auto s = json::decode<Sample>(text);
    ASSERT_TRUE(s.ok()) << s.error().message.toStdString();
    EXPECT_EQ(s->data, QByteArray("\x00\x01\x02\xff", 4));
    EXPECT_EQ(s->items->at(0).size, 9007199254740993LL); // beyond a double's exact range
    EXPECT_EQ(s->colour, Colour::green);
    EXPECT_EQ(s->when->sinceReference, 0.5);
    EXPECT_EQ(*json::encode(*s), text);
}

TEST(StrictJson, IntegralDoublesCountAsIntegers)
{
    // 3.0 has no fraction and is taken, where 1.5 for the same member is refused above.
    auto s = json::decode<Sample>(R"({"id":"a","items":[{"name":"n","size":3.0}]})");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->items->at(0).size, 3);
}

TEST(StrictJson, NamesThePathOfTheFirstFault)
{
    auto s = json::decode<Sample>(R"({"id":"a","items":[{"name":"x"},{"name":7}]})");
    ASSERT_FALSE(s.ok());
    // Indexes count from 0, so the second item is [1]; the first one is readable and adds nothing
    // to the message.
    EXPECT_EQ(s.error().message, QStringLiteral("items[1].name: expected a string, found a number"));
}

TEST(StrictJson, RefusesToEncodeNumbersThatAreNotFinite)
{
    // JSON has no way to write these values, so encode has to return an error. Date holds a double
    // of its own and is tried separately.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Sample s{.id = QStringLiteral("a"), .ratio = bad};
        EXPECT_FALSE(json::encode(s).ok());
        Sample d{.id = QStringLiteral("a"), .when = Date{bad}};
        EXPECT_FALSE(json::encode(d).ok());
    }
}

TEST(Date, ConvertsBetweenEpochs)
{
    EXPECT_EQ(Date{0}.toDateTime(), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
    // 978307200 seconds lie between the start of 1970 and that of 2001, so 978307201500 ms is
    // 978307201.5 s, and 1.5 s remain.
    EXPECT_DOUBLE_EQ(Date::fromUnixMilliseconds(978307201500.0).sinceReference, 1.5);
}

} // namespace
} // namespace kestrel
