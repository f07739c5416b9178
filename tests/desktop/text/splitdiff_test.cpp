#include "desktop/text/diffmodel.h"
#include "desktop/text/splitdiffmodel.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using Line = DiffModel::Line;
using Kind = Line::Kind;
using Row = SplitDiffModel::Row;
using Tint = SplitDiffModel::Tint;

Line context(const QString &text, int oldN, int newN) { return {Kind::context, text, oldN, newN}; }
Line deleted(const QString &text, int oldN) { return {Kind::deletion, text, oldN, std::nullopt}; }
Line added(const QString &text, int newN) { return {Kind::addition, text, std::nullopt, newN}; }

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
                         "+--- looks like a header\n"
                         "-- \n"
                         "signature\n"_s;

TEST(DiffModel, ReadsHunksWithTheirNumbersAndPairsChanges)
{
    const QList<DiffModel::Hunk> hunks = DiffModel::parse(twoHunks);
    ASSERT_EQ(hunks.size(), 2);
    EXPECT_EQ(hunks[0].header, u"@@ -10,5 +10,3 @@ int main()"_s);
    EXPECT_EQ(hunks[0].lines, (QList<Line>{context(u"keep"_s, 10, 10), deleted(u"one"_s, 11), deleted(u"two"_s, 12),
                                            deleted(u"three"_s, 13), added(u"uno"_s, 11), context(u"end"_s, 14, 12)}));
    EXPECT_EQ(hunks[0].rows, (QList<DiffModel::SplitRow>{{context(u"keep"_s, 10, 10), context(u"keep"_s, 10, 10)},
                                                          {deleted(u"one"_s, 11), added(u"uno"_s, 11)},
                                                          {deleted(u"two"_s, 12), std::nullopt},
                                                          {deleted(u"three"_s, 13), std::nullopt},
                                                          {context(u"end"_s, 14, 12), context(u"end"_s, 14, 12)}}));
    EXPECT_EQ(hunks[1].lines, (QList<Line>{deleted(u"old"_s, 40), added(u"new"_s, 38), added(u"--- looks like a header"_s, 39)}));
}

TEST(DiffModel, TextWithoutHunksGivesNothing)
{
    for (const QString &patch : {u""_s, u"diff --git a/x b/x\nBinary files differ\n"_s, u"--- a\n+++ b\n"_s}) {
        SCOPED_TRACE(patch.toStdString());
        EXPECT_TRUE(DiffModel::parse(patch).isEmpty());
        EXPECT_TRUE(SplitDiffModel::rows(FileDiff{u"x"_s, patch}, true).isEmpty());
    }
    EXPECT_TRUE(SplitDiffModel::rows(FileDiff{u"x"_s, std::nullopt}, false).isEmpty());
}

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
    EXPECT_EQ(model.rowCount(), 2 + 5 + 2) << "each header above its own rows";
    EXPECT_EQ(model.currentRows()[0].kind, Row::Kind::header);
    EXPECT_EQ(model.currentRows()[6].kind, Row::Kind::header);
    model.setWidth(699);
    EXPECT_EQ(model.rowCount(), 2 + 6 + 3);
    EXPECT_EQ(model.currentRows()[1].kind, Row::Kind::unified);
    model.setWidth(700);
    model.setForceUnified(true);
    EXPECT_FALSE(model.sideBySide());
    EXPECT_EQ(model.rowCount(), 11);
}

TEST(SplitDiff, EmptySidesAreTintedFaintlyAndContextNotAtAll)
{
    const QList<Row> rows = SplitDiffModel::rows(FileDiff{u"x.c"_s, twoHunks}, true);
    const Row &lonely = rows[3]; // "two" against nothing
    EXPECT_EQ(SplitDiffModel::cellTint(true, lonely.old), (Tint{Tint::Colour::danger, 0.1}));
    EXPECT_EQ(SplitDiffModel::cellTint(false, lonely.added), (Tint{Tint::Colour::success, 0.04}));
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
