/*
 * Parses short pieces of Markdown with InlineMarkdown::parse and compares the resulting runs,
 * styles and links included, with the expected ones. Each case in the table is a source string and
 * its runs, put together by small builder functions. When a comparison fails, the printer below
 * shows each run as its quoted text followed by its styles and link.
 */
#include "desktop/text/inlinetext.h"

#include <gtest/gtest.h>

namespace kestrel {

// GoogleTest finds this by argument-dependent lookup, which does not search the unnamed namespace,
// so it has to stay out here in kestrel.
void PrintTo(const InlineRun &run, std::ostream *os)
{
    *os << "\"" << run.text.toStdString() << "\"" << (run.emphasis ? " em" : "") << (run.strong ? " strong" : "")
        << (run.strikethrough ? " strike" : "") << (run.code ? " code" : "")
        << (run.link.isEmpty() ? "" : " -> " + run.link.toStdString());
}

namespace {

using namespace Qt::StringLiterals;

// These builders fill InlineRun by position, so reordering its flags would silently change what
// they build.
InlineRun plain(const QString &text) { return {text}; }
InlineRun em(const QString &text) { return {text, true}; }
InlineRun strong(const QString &text) { return {text, false, true}; }
InlineRun strike(const QString &text) { return {text, false, false, true}; }
InlineRun code(const QString &text) { return {text, false, false, false, true}; }
// Takes the run by value and keeps its styles, so link(em(text), url) gives an emphasised link.
InlineRun link(InlineRun run, const QString &url)
{
    run.link = url;
    return run;
}

// The name ends up in the test's name, so it must be unique and made of letters, digits or
// underscores.
struct InlineCase {
    const char *name;
    QString source;
    InlineText expected;
};

class InlineRuns : public testing::TestWithParam<InlineCase> {};

TEST_P(InlineRuns, ParseToTheExpectedRuns)
{
    EXPECT_EQ(InlineMarkdown::parse(GetParam().source), GetParam().expected);
}

// Markers that pair with nothing stay as text: in ***a** the last two stars close the inner two,
// and the first star is left over as plain text. A link drops its title and gives its address to
// each run of its label, so a label with one emphasised word becomes two linked runs. An image
// leaves only its alt text, which joins the plain text before it: "see " and "the " come out as
// one run.
INSTANTIATE_TEST_SUITE_P(
    Syntax, InlineRuns,
    testing::Values(
        InlineCase{"PlainKeepsWhitespace", u"a  b\tc"_s, {plain(u"a  b\tc"_s)}},
        InlineCase{"Emphasis", u"an *odd* _word_"_s, {plain(u"an "_s), em(u"odd"_s), plain(u" "_s), em(u"word"_s)}},
        InlineCase{"Strong", u"**bold** and __this__"_s, {strong(u"bold"_s), plain(u" and "_s), strong(u"this"_s)}},
        InlineCase{"StrongAndEmphasis", u"***both***"_s, {InlineRun{u"both"_s, true, true}}},
        InlineCase{"NestedEmphasisInStrong", u"**a *b* c**"_s,
                   {strong(u"a "_s), InlineRun{u"b"_s, true, true}, strong(u" c"_s)}},
        InlineCase{"Strikethrough", u"~~gone~~ ~too~"_s, {strike(u"gone"_s), plain(u" "_s), strike(u"too"_s)}},
        InlineCase{"UnderscoresInsideWordsStay", u"snake_case_name"_s, {plain(u"snake_case_name"_s)}},
        InlineCase{"SpacedStarsStay", u"2 * 3 * 4"_s, {plain(u"2 * 3 * 4"_s)}},
        InlineCase{"UnclosedEmphasisStays", u"*open"_s, {plain(u"*open"_s)}},
        InlineCase{"LeftoverStarOutside", u"***a**"_s, {plain(u"*"_s), strong(u"a"_s)}},
        InlineCase{"CodeSpanIsLiteral", u"run `*x* [y](z)` now"_s, {plain(u"run "_s), code(u"*x* [y](z)"_s), plain(u" now"_s)}},
        InlineCase{"DoubleBackticksHoldOne", u"`` a`b ``"_s, {code(u"a`b"_s)}},
        InlineCase{"UnmatchedBackticksStay", u"``a`"_s, {plain(u"``a`"_s)}},
        InlineCase{"Link", u"see [the *docs*](https://x.org/a_(b) \"Title\")!"_s,
                   {plain(u"see "_s), link(plain(u"the "_s), u"https://x.org/a_(b)"_s), link(em(u"docs"_s), u"https://x.org/a_(b)"_s),
                    plain(u"!"_s)}},
        InlineCase{"BracketsWithoutDestinationStay", u"[not a link] (x)"_s, {plain(u"[not a link] (x)"_s)}},
        InlineCase{"Autolink", u"<https://a.b/c>"_s, {link(plain(u"https://a.b/c"_s), u"https://a.b/c"_s)}},
        InlineCase{"EmailAutolink", u"<me@example.com>"_s, {link(plain(u"me@example.com"_s), u"mailto:me@example.com"_s)}},
        InlineCase{"AngleTextStays", u"a <b> c"_s, {plain(u"a <b> c"_s)}},
        InlineCase{"ImageShowsItsAltText", u"see ![the *chart*](c.png \"Sales\") here"_s,
                   {plain(u"see the "_s), em(u"chart"_s), plain(u" here"_s)}},
        InlineCase{"ImageInALinkLinksItsAltText", u"[![logo](l.png)](https://x.org)"_s, {link(plain(u"logo"_s), u"https://x.org"_s)}},
        InlineCase{"ImageWithoutAltShowsNothing", u"a![](x.png)b"_s, {plain(u"ab"_s)}},
        InlineCase{"BangWithoutImageStays", u"wow! ![not an image] !"_s, {plain(u"wow! ![not an image] !"_s)}},
        InlineCase{"EscapedBangStays", u"\\![x](y)"_s, {plain(u"!"_s), link(plain(u"x"_s), u"y"_s)}},
        InlineCase{"EscapesAreLiteral", u"\\*not\\* \\`x\\`"_s, {plain(u"*not* `x`"_s)}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kestrel
