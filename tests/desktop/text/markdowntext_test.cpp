/*
 * Tests how MarkdownText::parse splits text into blocks, how tableCells splits one table line, and
 * how render and renderPieces turn a source into HTML. The parsing tests compare the result with
 * blocks written out in full. The rendering tests look for strings in the HTML and also load it
 * into a QTextDocument, to check what a reader would see. File links appear once the render
 * context is given a FileLinks index.
 */
#include "desktop/text/filelinks.h"
#include "desktop/text/markdowntext.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace kestrel {

// Row cells are joined with bars, which cannot be mistaken for cell text, as parsing splits a row
// at every bar; the kind is printed as its number.
void PrintTo(const MarkdownText::Block &block, std::ostream *os)
{
    *os << "Block{" << int(block.kind) << ", \"" << block.text.toStdString() << "\", level " << block.level;
    for (const auto &item : block.items)
        *os << ", [" << item.marker.toStdString() << " " << item.text.toStdString() << " @" << item.depth << "]";
    for (const auto &row : block.rows)
        *os << ", |" << row.join(u'|').toStdString() << "|";
    *os << (block.hasHeader ? ", header}" : "}");
}

namespace {

using namespace Qt::StringLiterals;
using Block = MarkdownText::Block;
using Item = MarkdownText::Item;

struct BlockCase {
    const char *name;
    QString source;
    QList<Block> expected;
};

// Items written with -, * or + all get this marker; numbered ones keep their number and end in a
// dot, so 2) becomes "2.".
const QString bullet = u"•"_s;

class MarkdownBlocks : public testing::TestWithParam<BlockCase> {};

TEST_P(MarkdownBlocks, ParseToTheExpectedBlocks)
{
    EXPECT_EQ(MarkdownText::parse(GetParam().source), GetParam().expected);
}

// A separator row counts only as a table's second line, where it sets the header flag and
// disappears; as the first or third line it is ordinary cells. A fence with no lines in it gives
// an empty code block if it is closed and nothing if it is not. With CRLF, both characters break
// the line, and the empty line between them ends the paragraph. In Depths one tab gives 0, two
// tabs 1, four spaces 2 and ten spaces 3, so a tab does not count as four spaces.
INSTANTIATE_TEST_SUITE_P(
    Rules, MarkdownBlocks,
    testing::Values(
        BlockCase{"EmptyText", u""_s, {}},
        BlockCase{"BlankLinesOnly", u"\n  \n\t\n"_s, {}},
        BlockCase{"ParagraphLinesJoinTrimmed", u"  one\ntwo  \n\nthree"_s,
                  {Block::paragraph(u"one two"_s), Block::paragraph(u"three"_s)}},
        BlockCase{"HeadingWithoutSpace", u"#Title"_s, {Block::heading(u"Title"_s, 1)}},
        BlockCase{"HashesAloneAreText", u"###"_s, {Block::paragraph(u"###"_s)}},
        BlockCase{"DeepHeadingKeepsItsLevel", u"####### Deep"_s, {Block::heading(u"Deep"_s, 7)}},
        BlockCase{"HeadingEndsAParagraph", u"text\n## Next\nmore"_s,
                  {Block::paragraph(u"text"_s), Block::heading(u"Next"_s, 2), Block::paragraph(u"more"_s)}},
        BlockCase{"BlankLineSplitsLists", u"- a\n- b\n\n- c"_s,
                  {Block::bullet({{bullet, u"a"_s, 0}, {bullet, u"b"_s, 0}}), Block::bullet({{bullet, u"c"_s, 0}})}},
        BlockCase{"NoLazyContinuation", u"- a\nplain"_s,
                  {Block::bullet({{bullet, u"a"_s, 0}}), Block::paragraph(u"plain"_s)}},
        BlockCase{"ParagraphThenItem", u"intro\n* item"_s,
                  {Block::paragraph(u"intro"_s), Block::bullet({{bullet, u"item"_s, 0}})}},
        BlockCase{"OrderedMarkersMixIntoOneList", u"1. one\n2) two\n+ three"_s,
                  {Block::bullet({{u"1."_s, u"one"_s, 0}, {u"2."_s, u"two"_s, 0}, {bullet, u"three"_s, 0}})}},
        BlockCase{"UnicodeDigitsNumberAnItem", u"٣. three"_s, {Block::bullet({{u"٣."_s, u"three"_s, 0}})}},
        BlockCase{"EmphasisIsNoItem", u"*word* here"_s, {Block::paragraph(u"*word* here"_s)}},
        BlockCase{"ThreeDigitsAreText", u"100. items"_s, {Block::paragraph(u"100. items"_s)}},
        BlockCase{"DecimalNumberIsText", u"3.14 is pi"_s, {Block::paragraph(u"3.14 is pi"_s)}},
        BlockCase{"NumberAndDotAloneIsText", u"7."_s, {Block::paragraph(u"7."_s)}},
        BlockCase{"DashWithTrailingSpacesIsText", u"-   "_s, {Block::paragraph(u"-"_s)}},
        BlockCase{"BareDotIsText", u". not an item"_s, {Block::paragraph(u". not an item"_s)}},
        BlockCase{"Depths", u"\t- a\n\t\t- b\n    - c\n          - d"_s,
                  {Block::bullet({{bullet, u"a"_s, 0}, {bullet, u"b"_s, 1}, {bullet, u"c"_s, 2}, {bullet, u"d"_s, 3}})}},
        BlockCase{"TableWithHeader", u"| a | b |\n|---|:-:|\n| 1 | 2 |"_s,
                  {Block::table({{u"a"_s, u"b"_s}, {u"1"_s, u"2"_s}}, true)}},
        BlockCase{"TableWithoutSeparator", u"| a | b |\n| 1 | 2 |"_s, {Block::table({{u"a"_s, u"b"_s}, {u"1"_s, u"2"_s}}, false)}},
        BlockCase{"DashesFirstAreARow", u"|---|---|\n| 1 | 2 |"_s,
                  {Block::table({{u"---"_s, u"---"_s}, {u"1"_s, u"2"_s}}, false)}},
        BlockCase{"SecondSeparatorIsARow", u"|a|\n|-|\n|-|"_s, {Block::table({{u"a"_s}, {u"-"_s}}, true)}},
        BlockCase{"TableEndsAtText", u"| a | b |\nafter"_s,
                  {Block::table({{u"a"_s, u"b"_s}}, false), Block::paragraph(u"after"_s)}},
        BlockCase{"FenceKeepsIndentAndBlanks", u"```swift\n  let x\n\n    y\n``` trailing"_s,
                  {Block::code(u"  let x\n\n    y"_s)}},
        BlockCase{"EmptyFence", u"```\n```"_s, {Block::code(QString())}},
        BlockCase{"UnclosedFenceRunsToTheEnd", u"text\n```\n# not a heading\n- nor an item"_s,
                  {Block::paragraph(u"text"_s), Block::code(u"# not a heading\n- nor an item"_s)}},
        BlockCase{"UnclosedFenceWithoutLines", u"```"_s, {}},
        BlockCase{"TildesAreNoFence", u"~~~\ncode\n~~~"_s, {Block::paragraph(u"~~~ code ~~~"_s)}},
        BlockCase{"CrLfLinesAreParagraphsOfTheirOwn", u"one\r\ntwo\r\nthree"_s,
                  {Block::paragraph(u"one"_s), Block::paragraph(u"two"_s), Block::paragraph(u"three"_s)}},
        BlockCase{"EveryLineBreakCharacterSplits", u"a\u2028b\u0085c"_s, {Block::paragraph(u"a b c"_s)}},
        BlockCase{"QuotesAndRulesAreText", u"> quoted\n---"_s, {Block::paragraph(u"> quoted ---"_s)}}),
    [](const auto &info) { return std::string(info.param.name); });

// Outer bars make no cells of their own, so "||" leaves a single empty cell and "a | b" works
// without them. Backticks do not protect a bar: the code span in the third case is split into two
// cells.
TEST(MarkdownTableCells, SplitAtEveryBarKeepingInnerEmptyCells)
{
    const struct {
        QString line;
        QStringList cells;
    } cases[] = {
        {u"| a |  | c |"_s, {u"a"_s, u""_s, u"c"_s}},
        {u"a | b"_s, {u"a"_s, u"b"_s}},
        {u"| `x|y` |"_s, {u"`x"_s, u"y`"_s}},
        {u"||"_s, {u""_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(MarkdownText::tableCells(c.line), c.cells);
    }
}

TEST(MarkdownText, ALongCodeBlockIsKeptWhole)
{
    QStringList lines;
    for (int i = 0; i < 5000; ++i)
        lines.append(u"line %1"_s.arg(i));
    const auto blocks = MarkdownText::parse(QString(u"```\n"_s + lines.join(u'\n') + u"\n```"_s));
    ASSERT_EQ(blocks.size(), 1);
    // The 5000 lines are joined by 4999 breaks; the breaks next to the fences are not part of the
    // text.
    EXPECT_EQ(blocks[0].text.count(u'\n'), 4999);
}

// Agent text is shown as written: markup in it is text, never tags or attributes, whole or cut
// into pieces.
TEST(MarkdownRender, EverySourceCharacterIsEscaped)
{
    // Puts markup in a heading, a paragraph, a link address, a list item, table cells and a code
    // block, so that a missed escape in any one of them shows up.
    const QString source = u"# <b>Head</b>\n<img src=x onerror=alert(1)> & [a](\"><script>x</script>)\n"
                           "- <i>item</i>\n| <td> | `<code>` |\n```\n</pre><h1>x</h1>\n```"_s;
    // The pieces are joined so that the same checks run on both forms of output.
    QString cut;
    for (const MarkdownText::Piece &piece : MarkdownText::renderPieces(source, {}))
        cut += piece.html;
    for (const auto &[how, html] : {std::pair{"whole", MarkdownText::render(source, {})}, std::pair{"in pieces", cut}}) {
        SCOPED_TRACE(how);
        EXPECT_FALSE(html.contains(u"<img"_s));
        EXPECT_FALSE(html.contains(u"<script"_s));
        EXPECT_FALSE(html.contains(u"<h1>"_s));
        EXPECT_FALSE(html.contains(u"<b>Head"_s));
        // The document turns entities back into characters, so escaped markup reads exactly as it
        // was written, while a tag that got through would vanish from the text.
        QTextDocument document;
        document.setHtml(html);
        const QString shown = document.toPlainText();
        for (const QString &visible : {u"<b>Head</b>"_s, u"<img src=x onerror=alert(1)> & "_s, u"<i>item</i>"_s,
                                       u"<td>"_s, u"<code>"_s, u"</pre><h1>x</h1>"_s}) {
            SCOPED_TRACE(visible.toStdString());
            EXPECT_TRUE(shown.contains(visible));
        }
    }
}

// Paragraphs, headings and lists run together in one piece; each code block and table is a
// boxed piece of its own, laid out unwrapped.
TEST(MarkdownRender, PiecesCutWhereBoxesBegin)
{
    // Heading, paragraph and list come first to show that they share a piece; the two fences with
    // nothing between them must still give two, and "after" starts a new unboxed one.
    const QString source = u"# Head\npara\n- item\n```\nfirst\n```\n```\nsecond\n```\n| a | b |\n|---|---|\n| 1 | 2 |\nafter"_s;
    const QList<MarkdownText::Piece> pieces = MarkdownText::renderPieces(source, {});
    QList<bool> boxed;
    QStringList shown;
    for (const MarkdownText::Piece &piece : pieces) {
        boxed.append(piece.boxed);
        QTextDocument document;
        document.setHtml(piece.html);
        // simplified() turns the breaks between blocks and cells into single spaces, so each piece
        // compares as one line.
        shown.append(document.toPlainText().simplified());
    }
    EXPECT_EQ(boxed, (QList<bool>{false, true, true, true, false}));
    EXPECT_EQ(shown, (QStringList{u"Head para • item"_s, u"first"_s, u"second"_s, u"a b 1 2"_s, u"after"_s}));
    // A source with no blocks gives no pieces, not one empty piece.
    EXPECT_TRUE(MarkdownText::renderPieces(u"\n\n"_s, {}).isEmpty());

    // A table's cells keep to one line, even in a narrow width.
    QTextDocument table;
    table.setHtml(MarkdownText::renderPieces(u"| a cell of quite a few words | b |"_s, {}).constFirst().html);
    // 40 is far too narrow for the first cell's words on one line, so a cell that could wrap would
    // give a block of several lines.
    table.setTextWidth(40);
    for (QTextBlock block = table.begin(); block.isValid(); block = block.next()) {
        SCOPED_TRACE(block.text().toStdString());
        EXPECT_LE(block.layout()->lineCount(), 1);
    }
}

TEST(MarkdownRender, FileMentionsBecomeLinksOnlyWithAnIndex)
{
    // The index holds one path. The bare name main.c in the code span still resolves to
    // src/main.c, and :12 after the full path turns into line=12.
    const FileLinks links(u"/p/proj"_s, {u"src/main.c"_s});
    MarkdownText::Context context;
    const QString text = u"See src/main.c:12 and `main.c`."_s;
    EXPECT_FALSE(MarkdownText::render(text, context).contains(u"kestrelapp-file"_s));
    // The context holds only a pointer, so links has to outlive the render calls made with it.
    context.fileLinks = &links;
    const QString html = MarkdownText::render(text, context);
    EXPECT_TRUE(html.contains(u"href=\"kestrelapp-file://file/src/main.c?line=12\""_s)) << html.toStdString();
    EXPECT_TRUE(html.contains(u"href=\"kestrelapp-file://file/src/main.c\""_s)) << html.toStdString();
}

} // namespace
} // namespace kestrel
