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

} // namespace
} // namespace kestrel
