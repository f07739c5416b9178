/*
 * Checks the records with which permission and question requests are read and answered. Requests
 * are lenient about absent fields but strict about wrong types, and a missing or unknown risk
 * falls back to medium. A grant needs all its keys, and questions and their options must be
 * present even when empty. Equality and hashing are covered too, as they decide which requests
 * count as the same.
 */
#include "kit/model/permissionrequest.h"
#include "kit/model/permissionscope.h"
#include "kit/model/questionrequest.h"
#include "recordtest.h"

#include <QSet>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::decoded;
using Risk = PermissionRequest::Risk;

// An absent risk stays absent in the record; riskLevel() supplies medium only when asked, so the
// fallback does not affect equality.
TEST(PermissionRequest, OnlyIdReadsWithEverythingAbsentAndMediumRisk)
{
    const auto r = decoded<PermissionRequest>(R"({"id":"per_1"})");
    EXPECT_EQ(r, PermissionRequest{.id = u"per_1"_s});
    EXPECT_EQ(r.riskLevel(), Risk::medium);
}

TEST(PermissionRequest, ReadsStrictly)
{
    test::expectRoundTrip<PermissionRequest>(
        R"({"id":"p","sessionID":"s","permission":"read","patterns":["/a/src/*"],"always":[],"risk":"low",)"
        R"("scopes":[{"id":"folder","label":"This folder","patterns":["/a/src/*"]}]})");
    // One bad element spoils the whole request: a number among the patterns or a scope without its
    // patterns is not skipped. A risk must be text, though its wording is not checked until
    // riskLevel().
    for (const char *text : {
             R"({"sessionID":"s"})",
             R"({"id":"p","patterns":"ls"})",
             R"({"id":"p","patterns":["ls",1]})",
             R"({"id":"p","scopes":[{"id":"folder","label":"This folder"}]})",
             R"({"id":"p","risk":2})",
         }) {
        test::expectUnreadable<PermissionRequest>(text);
    }
}

// Matching is exact, with no trimming and no case folding, so "High" and " low" both end up as
// medium, as do an empty and an absent risk.
TEST(PermissionRequest, RiskLevel)
{
    struct Case {
        std::optional<QString> risk;
        Risk expected;
    } cases[] = {
        {u"low"_s, Risk::low},       {u"high"_s, Risk::high},   {u"medium"_s, Risk::medium},
        {u"High"_s, Risk::medium},   {u" low"_s, Risk::medium}, {QString(), Risk::medium},
        {std::nullopt, Risk::medium},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.risk.value_or(u"(absent)"_s).toStdString());
        EXPECT_EQ((PermissionRequest{.id = u"p"_s, .risk = c.risk}.riskLevel()), c.expected);
    }
    EXPECT_EQ(PermissionRequest::riskFromText(u"high"), Risk::high);
    // Unlike riskLevel(), riskFromText() has no fallback, so the caller can tell an unknown text
    // from a real "medium".
    EXPECT_EQ(PermissionRequest::riskFromText(u"HIGH"), std::nullopt);
    // A risk hashes as its text does under the same seed, so changing either hash alone breaks
    // this.
    EXPECT_EQ(qHash(Risk::low, 3), qHash(u"low"_s, 3));
}

TEST(PermissionRequest, PatternOrderMatters)
{
    const PermissionRequest a{.id = u"p"_s, .patterns = QStringList{u"a"_s, u"b"_s}};
    const PermissionRequest b{.id = u"p"_s, .patterns = QStringList{u"b"_s, u"a"_s}};
    EXPECT_NE(a, b);
}

// A grant has no defaults. Null is refused for persist just as a missing key is, so whether the
// grant lasts must be stated outright.
TEST(PermissionGrant, EveryKeyIsRequired)
{
    test::expectRoundTrip<PermissionGrant>(R"({"permission":"bash","patterns":["git *"],"persist":false})");
    test::expectRoundTrip<PermissionScope>(R"({"id":"prefix","label":"Every git command","patterns":["git *"]})");
    for (const char *text : {
             R"({"patterns":["git *"],"persist":true})",
             R"({"permission":"bash","persist":true})",
             R"({"permission":"bash","patterns":["git *"]})",
             R"({"permission":"bash","patterns":["git *"],"persist":null})",
             R"({"permission":"bash","patterns":["git *"],"persist":"true"})",
         }) {
        test::expectUnreadable<PermissionGrant>(text);
    }
    const PermissionGrant grant{.permission = u"bash"_s, .patterns = {u"git *"_s}, .persist = true};
    // The replies are equal, so only the grant can tell these two answers apart.
    EXPECT_NE((PermissionAnswer{.reply = u"always"_s, .grant = grant}), (PermissionAnswer{.reply = u"always"_s}));
}

TEST(QuestionRequest, QuestionsAndOptionsMustBePresentButMayBeEmpty)
{
    test::expectUnreadable<QuestionRequest>(R"({"id":"q"})");
    test::expectUnreadable<QuestionRequest>(R"({"id":"q","questions":[{"question":"Which?"}]})");
    // An option without a label makes the whole request unreadable, two levels up.
    test::expectUnreadable<QuestionRequest>(R"({"id":"q","questions":[{"question":"Which?","options":[{}]}]})");
    // An empty list reads the same as a request built with no questions at all.
    EXPECT_EQ(decoded<QuestionRequest>(R"({"id":"q","questions":[]})"), QuestionRequest{.id = u"q"_s});

    const auto item = decoded<QuestionItem>(R"({"question":"Which?","options":[]})");
    EXPECT_EQ(item, QuestionItem{.question = u"Which?"_s});
    test::expectRoundTrip<QuestionRequest>(
        R"({"id":"q","sessionID":"s","questions":[{"question":"Which?","header":"Pick","multiple":true,"custom":false,)"
        R"("options":[{"label":"A","description":"the first"},{"label":"B"}]}]})");
}

TEST(QuestionRequest, HashAgreesWithEquality)
{
    const QuestionRequest a{.id = u"q"_s, .questions = {{.question = u"Which?"_s, .options = {{.label = u"A"_s}}}}};
    QuestionRequest b = a;
    QuestionRequest c = a;
    // The description goes from absent to present but empty. That alone must make c unequal to a,
    // so the set below keeps two entries: one for a and b, one for c.
    c.questions[0].options[0].description = QString();
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ((QSet<QuestionRequest>{a, b, c}).size(), 2);
}

} // namespace
} // namespace kestrel
