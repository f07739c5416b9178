/*
 * Tests the path from patch text to the rows of a diff. DiffModel::parse cuts a patch into hunks,
 * each with numbered lines and with rows that pair deletions with additions, and
 * DiffModel::trimContext shortens long unchanged runs. SplitDiffModel turns a file's patch into
 * header and line rows, side by side or unified depending on the width, and supplies tints and
 * number texts. The patches come from a fixed sample, from short strings in tables and from
 * wholeFile, which writes a patch covering a complete file.
 */
#include "desktop/text/diffmodel.h"
#include "desktop/text/splitdiffmodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using Line = DiffModel::Line;
using Kind = Line::Kind;
using Row = SplitDiffModel::Row;
using Tint = SplitDiffModel::Tint;

// A deletion exists only in the old file and an addition only in the new one, so the other number
// is left unset rather than 0.
Line context(const QString &text, qint64 oldN, qint64 newN) { return {Kind::context, text, oldN, newN}; }
Line deleted(const QString &text, qint64 oldN) { return {Kind::deletion, text, oldN, std::nullopt}; }
Line added(const QString &text, qint64 newN) { return {Kind::addition, text, std::nullopt, newN}; }

// The first hunk has three deletions against one addition, which leaves rows with an empty side.
// The second leaves out the old count, holds the marker for a missing final newline, and ends with
// an added line whose text begins like a file header. Several tests below count on these exact
// lines.
const QString twoHunks = u"diff --git a/x.c b/x.c\n"
                         "--- a/x.c\n"
                         "+++ b/x.c\n"
                         "@@ -10,5 +10,3 @@ int main()\n"
                         " keep\n"
                         "-one\n"
                         "-two\n"
                         "-three\n"
                         "+uno\n"
                         " end\n"
                         "@@ -40 +38,2 @@\n"
                         "-old\n"
                         "\\ No newline at end of file\n"
                         "+new\n"
                         "+--- looks like a header\n"_s;

TEST(DiffModel, ReadsHunksWithTheirNumbersAndPairsChanges)
{
    const QList<DiffModel::Hunk> hunks = DiffModel::parse(twoHunks);
    ASSERT_EQ(hunks.size(), 2);
    EXPECT_EQ(hunks[0].header, u"@@ -10,5 +10,3 @@ int main()"_s);
    // Old and new numbers advance separately: after keep at 10, the deletions take old 11 to 13
    // and uno takes new 11, so end is old 14 and new 12.
    EXPECT_EQ(hunks[0].lines, (QList<Line>{context(u"keep"_s, 10, 10), deleted(u"one"_s, 11), deleted(u"two"_s, 12),
                                            deleted(u"three"_s, 13), added(u"uno"_s, 11), context(u"end"_s, 14, 12)}));
    // Deletions and additions of one change pair by position, so uno stands beside one, while two
    // and three face nothing.
    EXPECT_EQ(hunks[0].rows, (QList<DiffModel::SplitRow>{{context(u"keep"_s, 10, 10), context(u"keep"_s, 10, 10)},
                                                          {deleted(u"one"_s, 11), added(u"uno"_s, 11)},
                                                          {deleted(u"two"_s, 12), std::nullopt},
                                                          {deleted(u"three"_s, 13), std::nullopt},
                                                          {context(u"end"_s, 14, 12), context(u"end"_s, 14, 12)}}));
    // The backslash line gives no line and uses up no number. The last line is an addition because
    // of its first character; inside a hunk, dashes do not begin a file header.
    EXPECT_EQ(hunks[1].lines, (QList<Line>{deleted(u"old"_s, 40), added(u"new"_s, 38), added(u"--- looks like a header"_s, 39)}));
}

// A number that is missing or cannot be read becomes 1, whereas a readable 0 is kept, as in the
// header of a new file.
TEST(DiffModel, HeaderStartNumbers)
{
    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    const struct {
        QString header;
        qint64 oldStart, newStart;
    } cases[] = {
        {u"@@ -12,5 +14,7 @@ func parse() -> Int"_s, 12, 14},
        {u"@@ -3 +3 @@"_s, 3, 3},
        {u"@@ -0,0 +1,4 @@"_s, 0, 1},
        {u"@@ -x +y @@"_s, 1, 1},
        {u"@@ @@"_s, 1, 1},
        {u"@@"_s, 1, 1},
        {u"@@  -7,2   +9 @@ -1 +1"_s, 7, 9},                     // blank runs; section words are not read
        {u"@@ -7 +9"_s, 7, 9},                                     // no closing marker
        {u"@@ -1 -5 +2 +6 @@"_s, 5, 6},                           // the later token wins
        {u"@@ -,,4,2 +, @@"_s, 4, 1},                              // empty pieces dropped; none gives 1
        {u"@@ --3 ++4 @@"_s, -3, 4},                               // a sign after the marker
        {u"@@ -9223372036854775807 +9223372036854775808 @@"_s, largest, 1}, // past 64 bits gives 1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header.toStdString());
        EXPECT_EQ(DiffModel::starts(c.header), std::pair(c.oldStart, c.newStart));
        // A context line right after the header carries both start numbers, which shows that
        // parse() uses the same ones as starts().
        const QList<DiffModel::Hunk> hunks = DiffModel::parse(QString(c.header + u"\n x\n"_s));
        ASSERT_EQ(hunks.size(), 1);
        EXPECT_EQ(hunks[0].header, c.header);
        EXPECT_EQ(hunks[0].lines, QList<Line>{context(u"x"_s, c.oldStart, c.newStart)});
    }
}

// Additions pair with the deletions just before them. In the alternating case the second deletion
// opens a new group, giving rows {0, 1} and {2, 3}; where the addition comes first it has nothing
// to pair with, so each line gets a row of its own. The counts in the header do not end a hunk.
TEST(DiffModel, HunkLinesAndRows)
{
    // Rows written as pairs of line indexes into `lines`, -1 for an empty cell.
    const struct {
        const char *what;
        QString body; // the lines after "@@ -1 +1 @@"
        QList<Line> lines;
        QList<std::pair<int, int>> rows;
    } cases[] = {
        {"deletions then an addition", u"-a\n-b\n+c"_s, {deleted(u"a"_s, 1), deleted(u"b"_s, 2), added(u"c"_s, 1)}, {{0, 2}, {1, -1}}},
        {"alternating changes", u"-a\n+b\n-c\n+d"_s,
         {deleted(u"a"_s, 1), added(u"b"_s, 1), deleted(u"c"_s, 2), added(u"d"_s, 2)}, {{0, 1}, {2, 3}}},
        {"an addition before a deletion", u"+a\n-b"_s, {added(u"a"_s, 1), deleted(u"b"_s, 1)}, {{-1, 0}, {1, -1}}},
        {"the no-newline marker", u"-a\n\\ No newline at end of file\n+b"_s, {deleted(u"a"_s, 1), added(u"b"_s, 1)}, {{0, 1}}},
        {"context around a change", u" x\n-a\n y"_s, {context(u"x"_s, 1, 1), deleted(u"a"_s, 2), context(u"y"_s, 3, 2)},
         {{0, 0}, {1, -1}, {2, 2}}},
        {"an empty line is context", u"-a\n\n+b"_s, {deleted(u"a"_s, 1), context(QString(), 2, 1), added(u"b"_s, 2)},
         {{0, -1}, {1, 1}, {-1, 2}}},
        {"any other first character is context", u"xab\n\tc"_s, {context(u"ab"_s, 1, 1), context(u"c"_s, 2, 2)}, {{0, 0}, {1, 1}}},
        {"header-like lines inside a hunk", u"--- a\n+++ b"_s, {deleted(u"-- a"_s, 1), added(u"++ b"_s, 1)}, {{0, 1}}},
        {"carriage returns stay in the text", u"-a\r\n+b\r\n c\r"_s,
         {deleted(u"a\r"_s, 1), added(u"b\r"_s, 1), context(u"c\r"_s, 2, 2)}, {{0, 1}, {2, 2}}},
        {"more lines than the counts say", u" a\n b\n c"_s,
         {context(u"a"_s, 1, 1), context(u"b"_s, 2, 2), context(u"c"_s, 3, 3)}, {{0, 0}, {1, 1}, {2, 2}}},
        {"a header alone", QString(), {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString header = u"@@ -1,1 +1,1 @@"_s;
        const QString patch = c.body.isEmpty() ? header : header + u'\n' + c.body;
        // A newline at the end of the patch closes the last line and must not add an empty context
        // line, though an empty line in the middle does count as context.
        for (const QString &text : {patch, QString(patch + u'\n')}) {
            const QList<DiffModel::Hunk> hunks = DiffModel::parse(text);
            ASSERT_EQ(hunks.size(), 1);
            EXPECT_EQ(hunks[0].lines, c.lines);
            QList<DiffModel::SplitRow> rows;
            for (const auto &[left, right] : c.rows) {
                rows.append({left < 0 ? std::nullopt : std::optional(c.lines[left]),
                             right < 0 ? std::nullopt : std::optional(c.lines[right])});
            }
            EXPECT_EQ(hunks[0].rows, rows);
        }
    }
}

TEST(DiffModel, ASecondHeaderRestartsTheNumbersAndTheyStopAtTheLargest)
{
    const QList<DiffModel::Hunk> hunks =
        DiffModel::parse(u"@@ -5 +5 @@\n a\n@@ -20 +30 @@\n-b\n+c\n@@ -9223372036854775806 +1 @@\n x\n y\n z\n"_s);
    ASSERT_EQ(hunks.size(), 3);
    EXPECT_EQ(hunks[0].lines, QList<Line>{context(u"a"_s, 5, 5)});
    EXPECT_EQ(hunks[1].lines, (QList<Line>{deleted(u"b"_s, 20), added(u"c"_s, 30)}));
    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    // Old numbers stop at the largest value instead of overflowing: x is one below it, y reaches
    // it and z repeats it, while the new numbers go on.
    EXPECT_EQ(hunks[2].lines, (QList<Line>{context(u"x"_s, largest - 1, 1), context(u"y"_s, largest, 2),
                                           context(u"z"_s, largest, 3)}));
}

TEST(DiffModel, TextWithoutHunksGivesNothing)
{
    // The --- and +++ lines here have no hunk header before them, so they are not read as a
    // deletion and an addition.
    for (const QString &patch : {u""_s, u"diff --git a/x b/x\nBinary files differ\n"_s, u"--- a\n+++ b\n"_s}) {
        SCOPED_TRACE(patch.toStdString());
        EXPECT_TRUE(DiffModel::parse(patch).isEmpty());
        EXPECT_TRUE(SplitDiffModel::rows(FileDiff{u"x"_s, patch}, true).isEmpty());
    }
    EXPECT_TRUE(SplitDiffModel::rows(FileDiff{u"x"_s, std::nullopt}, false).isEmpty());
}

// A file sent whole: `size` unchanged lines "l1".."lN" as one hunk, with the old line `at` of each
// change deleted ('-'), replaced ('~') or followed by an inserted line ('+').
QString wholeFile(int size, const QList<std::pair<int, char>> &changes)
{
    QString patch = u"--- a/f\n+++ b/f\n"_s;
    QString body;
    int oldCount = 0, newCount = 0;
    for (int n = 1; n <= size; ++n) {
        const auto change = std::find_if(changes.begin(), changes.end(), [n](const auto &c) { return c.first == n; });
        const QString line = u"l"_s + QString::number(n);
        const char how = change == changes.end() ? ' ' : change->second;
        if (how == '-' || how == '~') {
            body += u'-' + line + u'\n';
            ++oldCount;
        } else {
            body += u' ' + line + u'\n';
            ++oldCount;
            ++newCount;
        }
        if (how == '~' || how == '+') {
            body += u"+new "_s + line + u'\n';
            ++newCount;
        }
    }
    // The counts are known only after the loop. The arg() calls apply to the header alone, since
    // they bind before the +, so the body is not searched for placeholders.
    return patch + u"@@ -1,%1 +1,%2 @@\n"_s.arg(oldCount).arg(newCount) + body;
}

QStringList headers(const QList<DiffModel::Hunk> &hunks)
{
    QStringList out;
    for (const DiffModel::Hunk &hunk : hunks)
        out.append(hunk.header);
    return out;
}

TEST(DiffModel, UnchangedRunsAreCutToThreeLinesAroundEachChange)
{
    const struct {
        const char *name;
        QString patch;
        QStringList headers;
    } cases[] = {
        {"one line changed in a whole file", wholeFile(40, {{20, '~'}}), {u"@@ -17,7 +17,7 @@"_s}},
        {"two changes far apart", wholeFile(40, {{3, '~'}, {30, '-'}}), {u"@@ -1,6 +1,6 @@"_s, u"@@ -27,7 +27,6 @@"_s}},
        {"six unchanged lines between: one hunk", wholeFile(40, {{10, '~'}, {17, '~'}}), {u"@@ -7,14 +7,14 @@"_s}},
        {"seven between: two", wholeFile(40, {{10, '~'}, {18, '~'}}), {u"@@ -7,7 +7,7 @@"_s, u"@@ -15,7 +15,7 @@"_s}},
        {"a line inserted", wholeFile(40, {{10, '+'}}), {u"@@ -8,6 +8,7 @@"_s}},
        {"the first line deleted", wholeFile(40, {{1, '-'}}), {u"@@ -1,4 +1,3 @@"_s}},
        {"the last line replaced", wholeFile(40, {{40, '~'}}), {u"@@ -37,4 +37,4 @@"_s}},
        {"already cut: headers and their section text stay", twoHunks,
         {u"@@ -10,5 +10,3 @@ int main()"_s, u"@@ -40 +38,2 @@"_s}},
        {"a new file", u"@@ -0,0 +1,2 @@\n+a\n+b\n"_s, {u"@@ -0,0 +1,2 @@"_s}},
        {"nothing changed", wholeFile(10, {}), {u"@@ -1,10 +1,10 @@"_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<DiffModel::Hunk> hunks = DiffModel::trimContext(DiffModel::parse(c.patch), 3);
        EXPECT_EQ(headers(hunks), c.headers);
        // Each piece reads back the same from its own header: its lines keep the file's numbers.
        for (const DiffModel::Hunk &hunk : hunks) {
            // Rebuilds the patch from text and kind only, so the numbers read back can come from
            // nowhere but the hunk's header.
            QString text = hunk.header + u'\n';
            for (const Line &line : hunk.lines)
                text += (line.kind == Kind::addition ? u'+' : line.kind == Kind::deletion ? u'-' : u' ') + line.text + u'\n';
            const QList<DiffModel::Hunk> again = DiffModel::parse(text);
            ASSERT_EQ(again.size(), 1);
            EXPECT_EQ(again[0].lines, hunk.lines) << hunk.header.toStdString();
            EXPECT_EQ(again[0].rows, hunk.rows) << hunk.header.toStdString();
        }
    }

    // The inserted line with its context, as the pane shows it.
    const QList<DiffModel::Hunk> inserted = DiffModel::trimContext(DiffModel::parse(wholeFile(40, {{10, '+'}})), 3);
    ASSERT_EQ(inserted.size(), 1);
    // After the inserted line the new numbers run one ahead: l11 is old 11 and new 12.
    EXPECT_EQ(inserted[0].lines, (QList<Line>{context(u"l8"_s, 8, 8), context(u"l9"_s, 9, 9), context(u"l10"_s, 10, 10),
                                               added(u"new l10"_s, 11), context(u"l11"_s, 11, 12),
                                               context(u"l12"_s, 12, 13), context(u"l13"_s, 13, 14)}));
}

TEST(SplitDiff, AFileSentWholeShowsOnlyItsChangesWithTheirContext)
{
    SplitDiffModel model;
    model.setDiff(FileDiff{u"f"_s, wholeFile(500, {{250, '~'}})});
    model.setWidth(900);
    // One header, three lines before, the deletion and addition sharing a row, and three lines
    // after.
    EXPECT_EQ(model.rowCount(), 1 + 3 + 1 + 3);
    EXPECT_EQ(model.currentRows()[0].header, u"@@ -247,7 +247,7 @@"_s);
    model.setWidth(400);
    // At this width the layout is unified, where the deletion and the addition take a row each.
    EXPECT_EQ(model.rowCount(), 1 + 3 + 2 + 3);
}

// 700 is the smallest width that shows both sides, and forcing the unified layout wins at any
// width.
TEST(SplitDiff, TheLayoutFollowsTheWidth)
{
    const struct {
        double width;
        bool force, sideBySide;
    } cases[] = {{700, false, true}, {699.5, false, false}, {1400, true, false}, {300, true, false}, {2000, false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(SplitDiffModel::usesSideBySide(c.width, c.force), c.sideBySide);
    }

    SplitDiffModel model;
    model.setDiff(FileDiff{u"x.c"_s, twoHunks});
    model.setWidth(900);
    // The first hunk has five rows. The second has two: old beside new, then the last addition
    // alone. Its header is therefore at index 1 + 5 = 6.
    EXPECT_EQ(model.rowCount(), 2 + 5 + 2) << "each header above its own rows";
    EXPECT_EQ(model.currentRows()[0].kind, Row::Kind::header);
    EXPECT_EQ(model.currentRows()[6].kind, Row::Kind::header);
    model.setWidth(699);
    // Unified rows follow the lines themselves: six in the first hunk and three in the second.
    EXPECT_EQ(model.rowCount(), 2 + 6 + 3);
    EXPECT_EQ(model.currentRows()[1].kind, Row::Kind::unified);
    // This width alone would give both sides, so only the forced flag can account for the 11 rows
    // that follow.
    model.setWidth(700);
    model.setForceUnified(true);
    EXPECT_FALSE(model.sideBySide());
    EXPECT_EQ(model.rowCount(), 11);
}

// The first argument of cellTint picks the side, and with it the colour: danger for the old side,
// success for the new one. A changed cell has strength 0.1, an empty one 0.04, and context gets
// the default tint.
TEST(SplitDiff, EmptySidesAreTintedFaintlyAndContextNotAtAll)
{
    const QList<Row> rows = SplitDiffModel::rows(FileDiff{u"x.c"_s, twoHunks}, true);
    const Row &lonely = rows[3]; // "two" against nothing
    EXPECT_EQ(SplitDiffModel::cellTint(true, lonely.old), (Tint{Tint::Colour::danger, 0.1}));
    EXPECT_EQ(SplitDiffModel::cellTint(false, lonely.added), (Tint{Tint::Colour::success, 0.04}));
    // A missing line or number gives empty text, so no 0 appears beside an empty cell.
    EXPECT_EQ(SplitDiffModel::number(lonely.added ? lonely.added->newNumber : std::nullopt), QString());
    const Row &keep = rows[1];
    EXPECT_EQ(SplitDiffModel::cellTint(true, keep.old), Tint{});
    EXPECT_EQ(SplitDiffModel::number(keep.old->oldNumber), u"10"_s);
    EXPECT_EQ(SplitDiffModel::number(keep.added->newNumber), u"10"_s);
    EXPECT_EQ(SplitDiffModel::cellTint(true, std::nullopt), (Tint{Tint::Colour::danger, 0.04}));
    EXPECT_EQ(SplitDiffModel::lineTint(added(u"x"_s, 1)), (Tint{Tint::Colour::success, 0.1}));
    EXPECT_EQ(SplitDiffModel::number(12345), u"12345"_s);
}

} // namespace
} // namespace kestrel
