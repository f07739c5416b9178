/*
 * Checks counting, cutting and splitting text by the characters a reader sees, not by UTF-16
 * units. Both tests run tables over similar clusters, and the second also holds the number of
 * parts to graphemeCount, so that splitting and counting cannot drift apart.
 */
#include "kit/core/graphemes.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

TEST(Graphemes, CountsUserPerceivedCharacters)
{
    struct Case {
        const char *name;
        QString text;
        qsizetype count;
        // The whole text when there are two clusters or fewer. For "\r\nx\r", four units form
        // three clusters, and the first two of them take three units.
        QString firstTwo;
    } cases[] = {
        {"empty", QString(), 0, QString()},
        {"ascii", u"abc"_s, 3, u"ab"_s},
        {"CR LF is one", u"\r\nx\r"_s, 3, u"\r\nx"_s},
        {"combining accent", u"e\u0301a"_s, 2, u"e\u0301a"_s},
        {"surrogate pair", u"\U0001F600b"_s, 2, u"\U0001F600b"_s},
        {"family emoji", u"\U0001F468\u200D\U0001F469\u200D\U0001F467!"_s, 2, u"\U0001F468\u200D\U0001F469\u200D\U0001F467!"_s},
        {"flag", u"\U0001F1E9\U0001F1EAx"_s, 2, u"\U0001F1E9\U0001F1EAx"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(graphemeCount(c.text), c.count);
        EXPECT_EQ(graphemePrefix(c.text, 2).toString(), c.firstTwo);
    }
    EXPECT_EQ(graphemePrefix(u"abc", 0).size(), 0);
    EXPECT_EQ(graphemePrefix(u"abc", 10).size(), 3);
}

TEST(Graphemes, SplitsIntoViewsOfTheText)
{
    struct Case {
        const char *name;
        QString text;
        QStringList expected;
    } cases[] = {
        {"empty", QString(), {}},
        {"ascii with CR LF", u"a\r\nb\r"_s, {u"a"_s, u"\r\n"_s, u"b"_s, u"\r"_s}},
        {"combining accent", u"e\u0301x"_s, {u"e\u0301"_s, u"x"_s}},
        {"surrogate pair", u"\U0001F600!"_s, {u"\U0001F600"_s, u"!"_s}},
        {"flag", u"\U0001F1E9\U0001F1EA"_s, {u"\U0001F1E9\U0001F1EA"_s}},
        {"latin-1", u"\u00E9\u00FF"_s, {u"\u00E9"_s, u"\u00FF"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList got;
        // The views point into c.text and are valid only while it lives; toString copies them for
        // the comparison.
        for (const QStringView g : graphemeSplit(c.text))
            got.append(g.toString());
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(got.size(), graphemeCount(c.text));
    }
}

} // namespace
} // namespace kestrel
