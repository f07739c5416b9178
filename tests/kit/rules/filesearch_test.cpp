/*
 * Pins down fuzzy path search by exact numbers: how one path scores against a query, and how
 * scored paths are ordered and cut to a limit. The score is fixed first, then the order of ranked
 * results with its tie-breaks. The last test takes the score as given, rebuilds the ranking by
 * scoring and sorting everything, and compares that list with both the one-call form and the
 * incremental ranker, so the two forms must stay in step.
 */
#include "kit/rules/filesearch.h"

#include "kit/core/graphemes.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// Expected values are spelled as sums so that their terms can be read. A matched character earns
// 1, plus 6 at a word start, plus 8 when it directly follows the previous match. A match within
// the file name adds 1000 and subtracts the name's length; otherwise the whole path is tried and a
// quarter of its length, rounded down, is subtracted. So "main" in src/main.c gives 1000 + 7 + 9 +
// 9 + 9 - 6 = 1028, while "sm" gives 14 - 10 / 4 = 12.
TEST(FileSearch, ScoresNameMatchesAbovePathMatches)
{
    struct Case {
        QString query;
        QString path;
        std::optional<qint64> expected;
    };
    // Both bonuses can add up: in the "éÉ" row the second character is a hump and adjacent, so it
    // earns 1 + 6 + 8 = 15. The emoji path counts as 3 characters and loses 3 / 4 = 0; as 4 UTF-16
    // units it would lose a point. Blank queries give no value, not a score of zero.
    const Case cases[] = {
        {QStringLiteral("main"), QStringLiteral("src/main.c"), 1000 + (7 + 9 + 9 + 9) - 6},
        {QStringLiteral("sm"), QStringLiteral("src/main.c"), 7 + 7 - 10 / 4},
        {QStringLiteral("main"), QStringLiteral("main/src/other.c"), 7 + 9 + 9 + 9 - 16 / 4},
        {QStringLiteral("mc"), QStringLiteral("src/main.c"), 1000 + 7 + 7 - 6},
        {QStringLiteral("MC"), QStringLiteral("src/main.c"), 1000 + 7 + 7 - 6},
        {QStringLiteral(" m\tc\u3000"), QStringLiteral("src/main.c"), 1000 + 7 + 7 - 6},
        {QStringLiteral("mx"), QStringLiteral("src/main.c"), std::nullopt},
        // Word starts: after the separators, and on a camel-case hump as written.
        {QStringLiteral("fb"), QStringLiteral("FooBar.swift"), 1000 + 7 + 7 - 12},
        {QStringLiteral("fb"), QStringLiteral("foobar.swift"), 1000 + 7 + 1 - 12},
        {QStringLiteral("fb"), QStringLiteral("FOOBAR.swift"), 1000 + 7 + 1 - 12},
        {QStringLiteral("b"), QStringLiteral("a b.txt"), 1000 + 7 - 7},
        {QStringLiteral("b"), QStringLiteral("a-b"), 1000 + 7 - 3},
        {QStringLiteral("b"), QStringLiteral("a_b"), 1000 + 7 - 3},
        {QStringLiteral("b"), QStringLiteral("a.b"), 1000 + 7 - 3},
        {QStringLiteral("b"), QStringLiteral("ab"), 1000 + 1 - 2},
        // Greedy: the first "a" is taken although a later one would score more.
        {QStringLiteral("ab"), QStringLiteral("a_xab"), 1000 + 7 + 1 - 5},
        // Characters, not code units: a decomposed "é" is one character equal to the composed one.
        {QStringLiteral("caf\u00E9"), QStringLiteral("docs/Cafe\u0301.md"), 1000 + 7 + 9 + 9 + 9 - 7},
        {QStringLiteral("CAFE\u0301"), QStringLiteral("docs/caf\u00E9.md"), 1000 + 7 + 9 + 9 + 9 - 7},
        {QStringLiteral("e"), QStringLiteral("x/e\u0301"), std::nullopt},
        {QStringLiteral("\u00C9t\u00E9"), QStringLiteral("x/\u00E9t\u00E9.txt"), 1000 + 7 + 9 + 9 - 7},
        {QStringLiteral("\U0001F600x"), QStringLiteral("\U0001F600/x"), 7 + 7 - 3 / 4},
        {QStringLiteral("k"), QStringLiteral("\u212A.txt"), 1000 + 7 - 5}, // Kelvin sign folds to k
        {QStringLiteral("zb"), QStringLiteral("\u00E9z\u00C9b"), 1000 + 1 + 1 - 4}, // no hump: É is not adjacent
        {QStringLiteral("\u00E9\u00E9"), QStringLiteral("\u00E9\u00C9"), 1000 + 7 + 8 + 7 - 2},
        {QStringLiteral(""), QStringLiteral("a"), std::nullopt},
        {QStringLiteral(" \n"), QStringLiteral("a"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QString(c.query + QStringLiteral(" ~ ") + c.path).toStdString());
        // A nullopt equals only another nullopt, so a missing match can't pass as a score of 0.
        // The path comes before the query; both are strings, so swapped arguments would still
        // compile.
        EXPECT_EQ(FileSearch::score(c.path, c.query), c.expected);
    }
}

TEST(FileSearch, RanksByScoreThenLengthThenCodePoints)
{
    const QStringList paths{
        QStringLiteral("main/src/other.c"), QStringLiteral("src/main.c"), QStringLiteral("README.md"),
        QStringLiteral("lib/main.c"),       QStringLiteral("a/main.c"),   QStringLiteral("main.c"),
    };
    struct Case {
        const char *name;
        QStringList paths;
        QString query;
        qsizetype limit;
        QStringList expected;
    };
    // The main.c files all score 1028, so shorter paths go first; lib/main.c and src/main.c are
    // both 10 characters long and fall back to code points. main/src/other.c matches only through
    // its folders and comes last with 34 - 4 = 30. README.md has no match and is left out even at
    // limit 60.
    const Case cases[] = {
        {"all", paths, QStringLiteral("main"), 60,
         {QStringLiteral("main.c"), QStringLiteral("a/main.c"), QStringLiteral("lib/main.c"), QStringLiteral("src/main.c"),
          QStringLiteral("main/src/other.c")}},
        {"limited", paths, QStringLiteral("main"), 2, {QStringLiteral("main.c"), QStringLiteral("a/main.c")}},
        {"limit 0", paths, QStringLiteral("main"), 0, {}},
        {"empty query", paths, QString(), 10, {}},
        {"blank query", paths, QStringLiteral(" \t "), 10, {}},
        {"no paths", {}, QStringLiteral("main"), 10, {}},
        {"no match", paths, QStringLiteral("zz"), 10, {}},
        // Same score and length: U+FF21 sorts before U+1F600 by code point, not by UTF-16 unit.
        {"code point order", {QStringLiteral("\U0001F600.c"), QStringLiteral("\uFF21.c")}, QStringLiteral("c"), 10,
         {QStringLiteral("\uFF21.c"), QStringLiteral("\U0001F600.c")}},
        // Length counts characters: "é" decomposed is as long as composed.
        {"length in characters", {QStringLiteral("b/e\u0301x"), QStringLiteral("a/\u00E9x")}, QStringLiteral("x"), 10,
         {QStringLiteral("a/\u00E9x"), QStringLiteral("b/e\u0301x")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileSearch::rank(c.paths, c.query, c.limit), c.expected);
    }
}

// The heap that keeps only the best hits must agree with scoring everything and sorting.
TEST(FileSearch, KeepingOnlyTheBestAgreesWithAFullSort)
{
    QStringList paths;
    const char *folders[] = {"src", "src/core", "lib/Main", "tests", "docs/caf\u00E9", "a"};
    const char *names[] = {"main.c", "Main.cpp", "domain.h", "m.a.i.n", "readme.md", "MainWindow.ui", "maintain.txt"};
    for (const char *folder : folders) {
        for (const char *name : names)
            paths.append(QString::fromUtf8(folder) + u'/' + QString::fromUtf8(name));
    }
    paths.append(paths.mid(0, 10)); // duplicates tie on every key

    for (const char *query : {"main", "m", "mc", "ai"}) {
        const QString q = QString::fromUtf8(query);
        struct Hit {
            qint64 score;
            qsizetype length;
            QString path;
        };
        std::vector<Hit> all;
        for (const QString &path : paths) {
            // This asks whether there is a value, not whether it is non-zero: a match through the
            // path can fall below zero, as in 1 - 16 / 4 = -3, and is still a hit.
            if (const auto s = FileSearch::score(path, q))
                all.push_back({*s, graphemeCount(path), path});
        }
        // std::sort isn't stable, but hits that tie on all three keys have identical path text, so
        // their order can't show.
        std::sort(all.begin(), all.end(), [](const Hit &a, const Hit &b) {
            if (a.score != b.score)
                return a.score > b.score;
            if (a.length != b.length)
                return a.length < b.length;
            // Comparing UTF-32 gives code point order. Plain QString comparison goes by UTF-16
            // units, where the surrogate D83D of U+1F600 would sort before U+FF21.
            return a.path.toStdU32String() < b.path.toStdU32String();
        });
        // The list holds 42 generated paths and 10 duplicates, so 1000 exceeds any possible number
        // of hits and tests the uncut result.
        for (const qsizetype limit : {1, 5, 17, 1000}) {
            SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit));
            QStringList expected;
            for (size_t i = 0; i < all.size() && qsizetype(i) < limit; ++i)
                expected.append(all[i].path);
            EXPECT_EQ(FileSearch::rank(paths, q, limit), expected);

            FileSearch::Ranker ranker(q, limit);
            for (const QString &path : paths)
                ranker.add(QStringView(path));
            EXPECT_EQ(ranker.results(), expected);
        }
    }
}

} // namespace
} // namespace kestrel
