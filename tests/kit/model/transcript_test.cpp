/*
 * Exercises the records that make up a transcript: how strictly they decode, how they encode, and
 * what their small derived predicates and sums return. Most checks are tables of cases run in a
 * loop, with SCOPED_TRACE naming the failing row. JSON checks go through the shared helpers, which
 * decode, encode again and compare both the object and the record. Equality and hashing are
 * covered by counting what a QSet keeps.
 */
#include "kit/model/backgroundjob.h"
#include "kit/model/todoitem.h"
#include "kit/model/turnpart.h"
#include "kit/model/turnusage.h"
#include "recordtest.h"

#include <QSet>

#include <limits>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::decoded;
using test::encoded;
using test::objectOf;

TEST(TurnPart, ReadsStrictly)
{
    test::expectUnreadable<TurnPart>(R"({"id":"p1","text":"hi"})");
    // The link must be an object, and a wrongly typed field inside it, as on the next line, makes
    // the whole part unreadable.
    test::expectUnreadable<TurnPart>(R"({"type":"tool","subagent":"child"})");
    test::expectUnreadable<TurnPart>(R"({"type":"tool","subagent":{"background":"yes"}})");
    EXPECT_EQ(decoded<TurnPart>(R"({"type":"tool"})"), TurnPart{.type = u"tool"_s});
    test::expectRoundTrip<TurnPart>(
        R"({"type":"tool","id":"p","tool":"task","status":"running","file":"a.c","preview":"x",)"
        R"("subagent":{"session":"s2","agent":"explore","description":"look","background":true}})");
    // In a raw literal the backslashes reach the JSON parser, so this text holds a real line break
    // and real quotes. The break must be escaped again on output, because encoded() fails on any
    // newline byte.
    test::expectRoundTrip<TurnPart>(R"({"type":"text","id":"p","text":"line one\nline \"two\" / é"})");
}

TEST(TurnPart, IsSubagent)
{
    // A part counts as a subagent when it is a tool named exactly "task" or "subagent", or when it
    // carries a link, even a default one on a text part. The tool name alone is not enough on a
    // text part.
    struct Case {
        const char *name;
        TurnPart part;
        bool expected;
    } cases[] = {
        {"task tool", {.type = u"tool"_s, .tool = u"task"_s}, true},
        {"subagent tool", {.type = u"tool"_s, .tool = u"subagent"_s}, true},
        {"text with a link", {.type = u"text"_s, .subagent = SubagentRef{}}, true},
        {"capitalised Task", {.type = u"tool"_s, .tool = u"Task"_s}, false},
        {"tool without a name", {.type = u"tool"_s}, false},
        {"text named task", {.type = u"text"_s, .tool = u"task"_s}, false},
        {"bash", {.type = u"tool"_s, .tool = u"bash"_s}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.part.isSubagent(), c.expected);
    }
}

TEST(TurnUsage, TotalAndContextFraction)
{
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    // The total adds the five token counts and leaves the cost out: 1+2+3+4+5 gives 15 despite a
    // cost of 9.5. The fraction is total over limit, so 50000 of 200000 is 0.25, and 300000 of
    // 200000 is capped at 1.0. It is absent without a positive limit, and also when the total is
    // 0. Sums clamp at the ends of qint64, since signed overflow is undefined behaviour.
    struct Case {
        const char *name;
        TurnUsage usage;
        qint64 total;
        std::optional<double> fraction;
    } cases[] = {
        {"empty", {}, 0, std::nullopt},
        {"output only", {.output = 7}, 7, std::nullopt},
        {"every count", {.input = 1, .output = 2, .reasoning = 3, .cacheRead = 4, .cacheWrite = 5, .cost = 9.5},
         15, std::nullopt},
        {"empty with a limit", {.contextLimit = 200000}, 0, std::nullopt},
        {"over the limit", {.input = 300000, .contextLimit = 200000}, 300000, 1.0},
        {"a quarter", {.input = 40000, .output = 10000, .contextLimit = 200000}, 50000, 0.25},
        {"limit zero", {.input = 5, .contextLimit = 0}, 5, std::nullopt},
        {"negative limit", {.input = 5, .contextLimit = -1}, 5, std::nullopt},
        {"overflow saturates", {.input = max, .output = max, .cacheRead = 1, .contextLimit = 10}, max, 1.0},
        {"underflow saturates", {.input = min, .output = -1}, min, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.usage.total(), c.total);
        EXPECT_EQ(c.usage.contextFraction(), c.fraction);
    }
}

TEST(TurnUsage, CostTakesPartInEqualityAndIntegersStayExact)
{
    // A cost of zero is a known cost and must differ from no cost at all.
    EXPECT_NE(TurnUsage{.cost = 0.0}, TurnUsage{});
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
    // would change it.
    test::expectRoundTrip<TurnUsage>(R"({"input":9007199254740993,"output":1,"cost":0.0125,"contextLimit":200000})");
    test::expectUnreadable<TurnUsage>(R"({"input":1.5})");
    test::expectUnreadable<TurnUsage>(R"({"cost":"0.1"})");
    // JSON has no NaN, so encoding must report an error and not write a substitute value.
    EXPECT_FALSE(json::encode(TurnUsage{.cost = std::numeric_limits<double>::quiet_NaN()}).ok());
}

TEST(TodoItem, StatusIsComparedExactly)
{
    // An unknown spelling, such as a hyphen for the underscore or a capital letter, is not an
    // error: all three predicates just return false.
    struct Case {
        QString status;
        bool completed, inProgress, cancelled;
    } cases[] = {
        {u"completed"_s, true, false, false},  {u"in_progress"_s, false, true, false},
        {u"cancelled"_s, false, false, true},  {u"pending"_s, false, false, false},
        {u"in-progress"_s, false, false, false}, {u"Completed"_s, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status.toStdString());
        const TodoItem t{.id = u"todo-0"_s, .content = u"x"_s, .status = c.status};
        EXPECT_EQ(t.isCompleted(), c.completed);
        EXPECT_EQ(t.isInProgress(), c.inProgress);
        EXPECT_EQ(t.isCancelled(), c.cancelled);
    }
    test::expectUnreadable<TodoItem>(R"({"id":"t","content":"x"})");
    test::expectRoundTrip<TodoItem>(R"({"id":"t","content":"x","status":"pending"})");
}

TEST(BackgroundJob, EmptyTitleStaysEmpty)
{
    // A null QString still has to be written as "", because the title is required when reading:
    // dropping it would produce a record that cannot be decoded again.
    const BackgroundJob job{.id = u"sh1"_s, .kind = u"shell"_s, .title = QString()};
    EXPECT_EQ(encoded(job), objectOf(R"({"id":"sh1","kind":"shell","title":""})"));
    test::expectRoundTrip<BackgroundJob>(R"({"id":"sh1","kind":"subagent","title":"","started":3.5})");
    test::expectUnreadable<BackgroundJob>(R"({"id":"sh1","kind":"shell"})");
    // The repeated job collapses into one element, while a different title alone makes a second.
    EXPECT_EQ((QSet<BackgroundJob>{job, job, BackgroundJob{.id = u"sh1"_s, .kind = u"shell"_s, .title = u"ls"_s}}).size(),
              2);
}

} // namespace
} // namespace kestrel
