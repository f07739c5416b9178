#include "kit/rules/wildcard.h"

#include <QString>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(WildcardMatches, MatchesTheWholeTextWithLiteralSigns)
{
    struct Case {
        const char16_t *pattern;
        const char16_t *text;
        bool expected;
    };
    const Case cases[] = {
        {u"git *", u"git push origin", true},
        {u"git *", u"git ", true},
        {u"git *", u"git", false},
        {u"git *", u"xgit push", false},
        {u"git *", u"Git push", false},
        {u"a.b", u"axb", false},
        {u"a.b", u"a.b", true},
        {u"a?c", u"abc", true},
        {u"a?c", u"ac", false},
        {u"a?c", u"a\U0001F600c", true}, // one scalar, two UTF-16 units
        {u"/Users/a/app/**", u"/Users/a/app/src/deep/file.c", true},
        {u"/Users/a/app/**", u"/Users/a/application", false},
        {u"*", u"", true},
        {u"", u"", true},
        {u"", u"x", false},
        {u"(a)+[b]$^|\\d{2}", u"(a)+[b]$^|\\d{2}", true},
        {u"\\d", u"1", false},
        {u"*a*a*a*a*a*a*b", u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {u"*x*", u"abxcd", true},
        // No wildcard crosses a line break: a multi-line command needs a grant of its own.
        {u"git *", u"git status\nrm -rf /", false},
        {u"git *", u"git status\r\n", false},
        {u"a?b", u"a\nb", false},
        {u"a\n*", u"a\nb", true},
        {u"echo *", u"echo a\u2028b", false},
    };
    for (const Case &c : cases) {
        const QString pattern = QString::fromUtf16(c.pattern);
        const QString text = QString::fromUtf16(c.text);
        SCOPED_TRACE(QString(pattern + QStringLiteral(" ~ ") + text).toStdString());
        EXPECT_EQ(wildcardMatches(pattern, text), c.expected);
    }
}

TEST(WildcardMatches, LongCommandsStayCheap)
{
    // A grant of one exact long command, checked against another long command: without
    // stars only one position is ever live.
    const QString command = QStringLiteral("echo ") + QString(200000, u'x');
    EXPECT_TRUE(wildcardMatches(command, command));
    EXPECT_FALSE(wildcardMatches(command, QString(command + u'y')));
    EXPECT_TRUE(wildcardMatches(QStringLiteral("echo *"), command));
    EXPECT_FALSE(wildcardMatches(QStringLiteral("*x*y"), command));
}

} // namespace
} // namespace kestrel
