/*
 * Runs logText over a table of texts and limits: characters that could break or disguise a log
 * line each become one "?", and a text that was cut ends in an ellipsis.
 */
#include "kit/core/logtext.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

TEST(LogText, HidesWhatCouldForgeOrDisguiseALineAndCutsLongText)
{
    // The limit counts characters, not UTF-16 units: at limit 2, two phones stay, four units in
    // all, and the ellipsis comes on top.
    const struct {
        const char *what;
        QString text;
        qsizetype limit;
        QString logged;
    } cases[] = {
        {"plain text stays", u"Zoë’s iPhone 📱"_s, 64, u"Zoë’s iPhone 📱"_s},
        {"line breaks", u"a\nb\r\nc"_s, 64, u"a?b??c"_s},
        {"other controls", u"a\tb\u001bc\u007fd\u0085"_s, 64, u"a?b?c?d?"_s},
        {"separators and direction overrides", u"a\u2028b\u2029c\u202ed"_s, 64, u"a?b?c?d"_s},
        {"a lone surrogate", u"a"_s + QChar(0xD800) + u"b"_s, 64, u"a?b"_s},
        {"cut at the limit", u"abcdef"_s, 3, u"abc\u2026"_s},
        {"exactly the limit is not cut", u"abc"_s, 3, u"abc"_s},
        {"a pair counts as one character", u"📱📱📱"_s, 2, u"📱📱\u2026"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(logText(c.text, c.limit), c.logged);
    }
}

} // namespace
} // namespace kestrel
