/*
 * Checks the records for changed files and for attachments, with weight on the difference between
 * an absent value and zero. FileDiff keeps missing line counts as absent, WorkingChanges adds the
 * counts up with absent taken as zero, and Attachment estimates its size from the length of its
 * base64 text without decoding it.
 */
#include "kit/model/attachment.h"
#include "kit/model/filediff.h"
#include "recordtest.h"

#include <QSet>

#include <limits>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::decoded;

TEST(WorkingChanges, FilesMustBePresentButMayBeEmpty)
{
    test::expectUnreadable<WorkingChanges>(R"({"branch":"main"})");
    // A file entry without its "file" key makes the whole set of changes unreadable; the entry is
    // not skipped.
    test::expectUnreadable<WorkingChanges>(R"({"files":[{"patch":"@@"}]})");
    const auto empty = decoded<WorkingChanges>(R"({"files":[]})");
    EXPECT_EQ(empty.additions(), 0);
    EXPECT_EQ(empty.deletions(), 0);
    test::expectRoundTrip<WorkingChanges>(
        R"({"branch":"feature","defaultBranch":"main","mode":"branch","files":[)"
        R"({"file":"a.c","patch":"@@ -1 +1 @@\n-a\n+b\n","additions":1,"deletions":1,"status":"modified"},)"
        R"({"file":"b.c","status":"added"}]})");
}

// Additions and deletions are summed separately: 3 and 4 give 7 while b adds nothing. The sum
// stops at the largest qint64, because max + 5 would be signed overflow, which is undefined in
// C++.
TEST(WorkingChanges, Totals)
{
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    struct Case {
        const char *name;
        QList<FileDiff> files;
        qint64 additions, deletions;
    } cases[] = {
        {"absent counts as zero",
         {{.file = u"a"_s, .additions = 3}, {.file = u"b"_s, .deletions = 2}, {.file = u"c"_s, .additions = 4}}, 7, 2},
        {"saturates", {{.file = u"a"_s, .additions = max}, {.file = u"b"_s, .additions = 5}}, max, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const WorkingChanges changes{.files = c.files};
        EXPECT_EQ(changes.additions(), c.additions);
        EXPECT_EQ(changes.deletions(), c.deletions);
    }
}

TEST(FileDiff, AbsentCountsAreNotZero)
{
    const auto diff = decoded<FileDiff>(R"({"file":"a.c"})");
    EXPECT_EQ(diff, FileDiff{.file = u"a.c"_s});
    EXPECT_FALSE(diff.additions.has_value());
    const FileDiff zeros{.file = u"a.c"_s, .additions = 0, .deletions = 0};
    // Absent means the count is not known, zero means no lines changed. Equality must keep the two
    // apart even though the totals treat them alike.
    EXPECT_NE(diff, zeros);
    EXPECT_EQ((QSet<FileDiff>{diff, zeros, diff}).size(), 2);
}

// The estimate is the number of characters times three, divided by four and rounded down. Three
// characters give 9 / 4 = 2, and eight give 6. The accented row has eight code units but four
// characters, so the result is 3 and not 6; "a", CR LF and "b" count as three characters.
TEST(Attachment, EstimatedBytes)
{
    struct Case {
        QString data;
        qint64 expected;
    } cases[] = {
        {QString(), 0},
        {u"AAEC"_s, 3},       // three bytes
        {u"AA=="_s, 3},       // one byte; padding is not subtracted
        {u"AAECAw=="_s, 6},
        {u"AAE"_s, 2},
        {u"e\u0301e\u0301e\u0301e\u0301"_s, 3}, // characters, not code units: four accented letters
        {u"a\r\nb"_s, 2},     // CR LF is one character
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data.toStdString());
        EXPECT_EQ((Attachment{.id = u"1"_s, .name = u"n"_s, .mime = u"text/plain"_s, .data = c.data}.estimatedBytes()),
                  c.expected);
    }
}

TEST(Attachment, EveryFieldIsRequired)
{
    test::expectRoundTrip<Attachment>(R"({"id":"1","name":"a.png","mime":"image/png","data":"iVBORw0KGgo="})");
    test::expectUnreadable<Attachment>(R"({"id":"1","name":"a.png","data":"AA=="})");
    // Data is text on the wire and is not decoded here.
    EXPECT_EQ(decoded<Attachment>(R"({"id":"1","name":"a","mime":"m","data":"not base64"})").data, u"not base64"_s);
}

} // namespace
} // namespace kestrel
