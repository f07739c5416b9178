/*
 * Turns Markdown into blocks, and blocks into the HTML subset that Qt's rich text reads. Parser
 * takes the text line by line, gathers lines of one kind and closes them into a Block when another
 * kind begins; BlockHtml then writes the blocks with colours and sizes taken from the Context.
 * Paragraph, heading, list and table text passes through inlineText and renderInline, while code
 * is escaped as it stands. render joins the blocks into one document, renderPieces cuts them at
 * code and tables, and grownBy compares two such pieces to find text that can be appended without
 * a new render.
 */
#include "desktop/text/markdowntext.h"

#include "desktop/style/designcolors.h"
#include "desktop/text/filelinks.h"
#include "kit/core/characters.h"

#include <algorithm>

namespace kestrel::MarkdownText {
namespace {

using namespace Qt::StringLiterals;

// Narrows the view without copying, so the result is valid only as long as the text behind it.
QStringView trimmed(QStringView line)
{
    while (!line.isEmpty() && isBlank(line.front()))
        line = line.mid(1);
    while (!line.isEmpty() && isBlank(line.back()))
        line.chop(1);
    return line;
}

// Every line-break character ends a line on its own, so CR LF leaves an empty line between.
QList<QStringView> splitLines(QStringView text)
{
    QList<QStringView> lines;
    if (text.isEmpty())
        return lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isLineBreak(text[i])) {
            lines.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    // The rest after the last break is a line even when empty: "a\n" gives "a" and "".
    lines.append(text.mid(start));
    return lines;
}

// Two leading characters make one level, up to 3: five spaces give 5 / 2 = 2, and eight give 4,
// cut to 3.
int depthOf(QStringView line)
{
    int indent = 0;
    while (indent < line.size() && (line[indent] == u' ' || line[indent] == u'\t'))
        ++indent;
    return std::min(indent / 2, 3);
}

// std::all_of is true for an empty range, so a row without cells and an empty cell are turned away
// first; otherwise a row of blank cells would pass as a separator.
bool isSeparatorRow(const QStringList &cells)
{
    if (cells.isEmpty())
        return false;
    return std::all_of(cells.cbegin(), cells.cend(), [](const QString &cell) {
        return !cell.isEmpty() && std::all_of(cell.cbegin(), cell.cend(), [](QChar c) { return c == u'-' || c == u':'; });
    });
}

// Between lines at most one of m_paragraph, m_items and m_rows holds anything, because take()
// flushes the other two before it adds to one. That keeps the blocks in source order. A parser
// serves one run, which moves its blocks out.
class Parser {
public:
    QList<Block> run(QStringView text)
    {
        for (QStringView line : splitLines(text))
            take(line);
        // A fence still open at the end gives its lines as code, so a block shows before its
        // closing fence has arrived. With no lines yet it gives nothing, whereas a closed empty
        // fence gives an empty code block.
        if (m_inCode && !m_code.isEmpty())
            m_blocks.append(Block::code(m_code.join(u'\n')));
        flushParagraph();
        flushList();
        flushTable();
        return std::move(m_blocks);
    }

private:
    void flushParagraph()
    {
        if (!m_paragraph.isEmpty())
            m_blocks.append(Block::paragraph(m_paragraph.join(u' ')));
        m_paragraph.clear();
    }
    void flushList()
    {
        if (!m_items.isEmpty())
            m_blocks.append(Block::bullet(m_items));
        m_items.clear();
    }
    void flushTable()
    {
        if (!m_rows.isEmpty())
            m_blocks.append(Block::table(m_rows, m_hasHeader));
        m_rows.clear();
        m_hasHeader = false;
    }
    void flushAll()
    {
        flushParagraph();
        flushList();
        flushTable();
    }

    // The order of the tests matters: fences come first so that a code block can end, and code
    // lines next so that blank lines, "#" and "|" inside a block stay code.
    void take(QStringView line)
    {
        const QStringView t = trimmed(line);
        // Whatever follows the backticks on the line, such as a language name, is dropped.
        if (t.startsWith(u"```")) {
            if (m_inCode) {
                m_blocks.append(Block::code(m_code.join(u'\n')));
                m_code.clear();
                m_inCode = false;
            } else {
                flushAll();
                m_inCode = true;
            }
            return;
        }
        if (m_inCode) {
            // The untrimmed line is kept, since indentation is part of code.
            m_code.append(line.toString());
            return;
        }
        if (t.isEmpty()) {
            flushAll();
            return;
        }
        if (t.front() == u'#') {
            int level = 0;
            while (level < t.size() && t[level] == u'#')
                ++level;
            const QStringView heading = trimmed(t.mid(level));
            // A line of "#" signs alone has no heading text and falls through to become paragraph
            // text. "###Title" is a heading of level 3.
            if (!heading.isEmpty()) {
                flushAll();
                m_blocks.append(Block::heading(heading.toString(), level));
                return;
            }
        }
        // A second "|" is required, so "|x" stays text.
        if (t.front() == u'|' && t.indexOf(u'|', 1) > 0) {
            flushParagraph();
            flushList();
            QStringList cells = tableCells(t);
            // A separator counts only directly after the first row, and is not stored itself. Any
            // later row of dashes is kept as data.
            if (m_rows.size() == 1 && !m_hasHeader && isSeparatorRow(cells))
                m_hasHeader = true;
            else
                m_rows.append(std::move(cells));
            return;
        }
        // Measured on the untrimmed line, as `t` has lost its indent.
        const int depth = depthOf(line);
        // The space after the marker keeps a line such as "**bold** text" out of the list.
        if ((t.front() == u'-' || t.front() == u'*' || t.front() == u'+') && t.size() >= 2 && t[1] == u' ') {
            flushParagraph();
            flushTable();
            m_items.append({u"•"_s, trimmed(t.mid(1)).toString(), depth});
            return;
        }
        if (auto item = orderedItem(t, depth)) {
            flushParagraph();
            flushTable();
            m_items.append(*item);
            return;
        }
        // Plain text ends an open list or table; it does not continue the last item.
        flushList();
        flushTable();
        m_paragraph.append(t.toString());
    }

    // "3. text" or "3) text": at most two numeric characters, then "." or ")" and a space.
    static std::optional<Item> orderedItem(QStringView t, int depth)
    {
        // The first "." or ")" decides: "12. x" puts the mark at 2 and passes, "123. x" puts it at
        // 3 and fails, and "1.5 kg" fails because no space follows the mark.
        qsizetype mark = -1;
        for (qsizetype i = 0; i < t.size(); ++i) {
            if (t[i] == u'.' || t[i] == u')') {
                mark = i;
                break;
            }
        }
        // A marker needs a number: a bare "." or ")" opening a line is text.
        if (mark < 1 || mark > 2 || mark + 1 >= t.size() || t[mark + 1] != u' ')
            return std::nullopt;
        const QStringView number = t.first(mark);
        if (!std::all_of(number.cbegin(), number.cend(), [](QChar c) { return c.isNumber(); }))
            return std::nullopt;
        // Both forms end up with a full stop: "3) text" gets the marker "3.".
        return Item{number.toString() + u'.', trimmed(t.mid(mark + 1)).toString(), depth};
    }

    QList<Block> m_blocks;
    QStringList m_paragraph;
    QList<Item> m_items;
    QList<QStringList> m_rows;
    bool m_hasHeader = false;
    QStringList m_code;
    bool m_inCode = false;
};

QString colorName(const QColor &color)
{
    return color.name(QColor::HexRgb);
}

// Rounds to whole pixels: at a body size of 15, blockSpacing becomes 11 × 15 / 13 = 12.7 and is
// written as "13px".
QString px(double points)
{
    return QString::number(qRound(points)) + u"px"_s;
}

// Inline text of a block: emphasis, code and links as markup, the text itself escaped.
QString inlineHtml(QStringView text, const Context &context)
{
    return renderInline(inlineText(text, context.fileLinks), context);
}

} // namespace

QList<Block> parse(QStringView text)
{
    return Parser().run(text);
}

// Drops at most one empty cell at either end, the ones the outer pipes leave. Inner empty cells
// stay so that columns keep their place: "|a||b|" gives "a", "" and "b".
QStringList tableCells(QStringView line)
{
    QStringList cells;
    for (QStringView piece : line.split(u'|'))
        cells.append(trimmed(piece).toString());
    if (!cells.isEmpty() && cells.front().isEmpty())
        cells.removeFirst();
    if (!cells.isEmpty() && cells.back().isEmpty())
        cells.removeLast();
    return cells;
}

// Rendering and grownBy both get their runs here, so growth is judged on the same runs that are
// drawn, provided both are given the same links.
InlineText inlineText(QStringView text, const FileLinks *links)
{
    InlineText runs = InlineMarkdown::parse(text);
    return links ? links->linkify(runs) : runs;
}

QString renderInline(const InlineText &runs, const Context &context)
{
    const QString codeBackground = colorName(blend(context.background, context.text, 0.08));
    QString html;
    for (const InlineRun &run : runs) {
        // Escaping comes before the tags are wrapped around the text, or the tags would be escaped
        // too.
        QString piece = run.text.toHtmlEscaped();
        // Both strings go in through one arg call, which fills the markers in a single pass, so a
        // "%1" in the source text stays text. The other templates that take source text do the
        // same.
        if (run.code)
            piece = u"<span style=\"font-family:monospace; background-color:%1\">%2</span>"_s.arg(codeBackground, piece);
        if (run.emphasis)
            piece = u"<i>"_s + piece + u"</i>"_s;
        if (run.strong)
            piece = u"<b>"_s + piece + u"</b>"_s;
        if (run.strikethrough)
            piece = u"<s>"_s + piece + u"</s>"_s;
        // toHtmlEscaped also turns double quotes into entities, so a link cannot end the href
        // attribute early.
        if (!run.link.isEmpty())
            piece = u"<a href=\"%1\" style=\"color:%2\">%3</a>"_s.arg(run.link.toHtmlEscaped(), colorName(context.link), piece);
        html += piece;
    }
    return html;
}

namespace {

// The rich text of single blocks, in the context's colours and sizes.
class BlockHtml {
public:
    explicit BlockHtml(const Context &context)
        : m_context(context), m_scale(context.bodyPointSize / 13.0),
          m_lineSpacing(u"-qt-line-height-type:line-distance; line-height:%1;"_s.arg(px(bodyLineSpacing * m_scale))),
          m_boxBackground(colorName(blend(context.background, context.text, 0.06))),
          m_dimmed(colorName(blend(context.background, context.text, 0.55))),
          m_subheadline(QString::number(context.bodyPointSize * 11.0 / 13.0, 'f', 1))
    {
    }

    // A block with the space below it (none after the last); a boxed block's content alone
    // when `boxed`, the box drawn around it otherwise.
    QString of(const Block &block, bool last, bool boxed) const
    {
        const QString bottom = u"margin-top:0px; margin-bottom:%1;"_s.arg(last ? u"0px"_s : px(blockSpacing * m_scale));
        switch (block.kind) {
        case Block::Kind::paragraph:
            return u"<p style=\"%1 %2 white-space:pre-wrap\">%3</p>"_s.arg(bottom, m_lineSpacing, inline_(block.text));
        case Block::Kind::heading: {
            // With a body size of 13, level 1 is 20 points, level 2 is 13 and deeper levels are
            // 11.
            const double size = block.level == 1 ? m_context.bodyPointSize * 20.0 / 13.0
                : block.level == 2                ? m_context.bodyPointSize
                                                  : m_context.bodyPointSize * 11.0 / 13.0;
            return u"<p style=\"%1 margin-top:%2; font-size:%3pt; font-weight:%4; white-space:pre-wrap\">%5</p>"_s.arg(
                bottom, px(headingTopPadding * m_scale), QString::number(size, 'f', 1),
                block.level == 2 ? u"600"_s : u"700"_s, inline_(block.text));
        }
        case Block::Kind::bullet: {
            // An item is a table of its own with marker and text in two cells, so wrapped lines
            // align under the text. The last item takes the space below the whole block instead of
            // the item spacing.
            QString html;
            for (qsizetype i = 0; i < block.items.size(); ++i) {
                const Item &item = block.items[i];
                const bool lastItem = i + 1 == block.items.size();
                html += u"<table cellspacing=\"0\" cellpadding=\"0\" style=\"margin-left:%1; margin-top:0px; margin-bottom:%2\">"
                        "<tr><td style=\"color:%3; padding-right:6px\">%4</td><td style=\"%5 white-space:pre-wrap\">%6</td></tr></table>"_s
                            .arg(px(item.depth * 14), lastItem ? (last ? u"0px"_s : px(blockSpacing * m_scale)) : px(itemSpacing * m_scale),
                                 m_dimmed, item.marker.toHtmlEscaped(), m_lineSpacing, inline_(item.text));
            }
            return html;
        }
        case Block::Kind::code: {
            // Code skips the inline parser, so "*" and "_" inside it are shown as written.
            const QString code = u"<pre style=\"margin:0px; font-size:%1pt; %2\">%3</pre>"_s.arg(
                m_subheadline, m_lineSpacing, block.text.toHtmlEscaped());
            return boxed ? code : box(code, bottom);
        }
        case Block::Kind::table: {
            const QString grid = u"<table cellspacing=\"0\" cellpadding=\"0\">%1</table>"_s.arg(gridRows(block, boxed));
            return boxed ? grid : box(grid, bottom);
        }
        }
        return {};
    }

private:
    QString inline_(QStringView text) const { return inlineHtml(text, m_context); }

    // Inside a box a cell never wraps: a wide table scrolls instead.
    QString gridRows(const Block &block, bool boxed) const
    {
        // Short rows are filled up to the widest one: two cells in a table of four columns get two
        // empty cells after them.
        qsizetype columns = 0;
        for (const QStringList &row : block.rows)
            columns = std::max(columns, row.size());
        QString grid;
        for (qsizetype r = 0; r < block.rows.size(); ++r) {
            const QStringList &row = block.rows[r];
            const bool header = r == 0 && block.hasHeader;
            grid += u"<tr>"_s;
            for (qsizetype c = 0; c < columns; ++c) {
                const QString cell = c < row.size() ? inline_(row[c]) : QString();
                grid += u"<td style=\"padding-right:%1; padding-bottom:%2; font-size:%3pt;%4 %5%6\">%7</td>"_s.arg(
                    c + 1 < columns ? u"16px"_s : u"0px"_s,
                    r + 1 < block.rows.size() ? px(itemSpacing * m_scale) : u"0px"_s, m_subheadline,
                    header ? u" font-weight:600;"_s : QString(), m_lineSpacing,
                    boxed ? u" white-space:nowrap;"_s : QString(), cell);
            }
            grid += u"</tr>"_s;
        }
        return grid;
    }

    // A table of one cell carries the background and padding around the content.
    QString box(const QString &content, const QString &bottom) const
    {
        return u"<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" bgcolor=\"%1\" style=\"%2\"><tr><td style=\"%3\">%4</td></tr></table>"_s
            .arg(m_boxBackground, bottom,
                 u"padding-left:%1px; padding-right:%1px; padding-top:%2px; padding-bottom:%2px;"_s.arg(boxPaddingX).arg(boxPaddingY),
                 content);
    }

    // Held by reference, so the context must outlive this object.
    const Context &m_context;
    // Must stay declared before m_lineSpacing, which is computed from it: members are initialised
    // in order of declaration.
    double m_scale;
    QString m_lineSpacing;
    QString m_boxBackground;
    QString m_dimmed;
    QString m_subheadline;
};

// The body is joined on after arg has run, so a "%1" in it is left alone.
QString document(const Context &context, const QString &body)
{
    return u"<html><body style=\"color:%1\">"_s.arg(colorName(context.text)) + body + u"</body></html>"_s;
}

// Must name the same kinds for which BlockHtml::of heeds `boxed`.
bool isBoxed(const Block &block)
{
    return block.kind == Block::Kind::code || block.kind == Block::Kind::table;
}

} // namespace

QString render(QStringView text, const Context &context)
{
    const BlockHtml html(context);
    const QList<Block> blocks = parse(text);
    QString body;
    for (qsizetype b = 0; b < blocks.size(); ++b)
        body += html.of(blocks[b], b + 1 == blocks.size(), false);
    return document(context, body);
}

QList<Piece> renderPieces(QStringView text, const Context &context)
{
    const BlockHtml html(context);
    const QList<Block> blocks = parse(text);
    QList<Piece> pieces;
    for (qsizetype b = 0; b < blocks.size(); ++b) {
        const Block &block = blocks[b];
        if (isBoxed(block)) {
            pieces.append({true, document(context, html.of(block, true, true)), {block}});
            continue;
        }
        // A flowing run ends where a box begins, or with the text.
        QString body;
        QList<Block> run;
        for (; b < blocks.size() && !isBoxed(blocks[b]); ++b) {
            // The last block of a run gets no space below it, even when a box follows; the gap
            // between pieces is left to the caller.
            const bool lastOfRun = b + 1 == blocks.size() || isBoxed(blocks[b + 1]);
            body += html.of(blocks[b], lastOfRun, false);
            run.append(blocks[b]);
        }
        // The inner loop stops on the box or past the end, and the outer loop's ++b would skip
        // that box. For paragraph, list, code it stops at 2, steps back to 1, and the next round
        // starts at the code.
        --b;
        pieces.append({false, document(context, body), std::move(run)});
    }
    return pieces;
}

// Narrows the change down from blocks to inline runs to characters: "Hello wor" growing to "Hello
// world" gives "ld". A paragraph that did not change gives an empty string, which is not the same
// as nothing.
std::optional<QString> grownBy(const Piece &before, const Piece &after, const FileLinks *links)
{
    const QList<Block> &was = before.blocks;
    const QList<Block> &is = after.blocks;
    // The emptiness and size checks come first because cend() - 1 and back() need a block, and
    // std::equal reads as many blocks from `is` as it compares.
    if (before.boxed || after.boxed || was.isEmpty() || was.size() != is.size()
        || !std::equal(was.cbegin(), was.cend() - 1, is.cbegin()) || was.back().kind != Block::Kind::paragraph
        || is.back().kind != Block::Kind::paragraph || !is.back().text.startsWith(was.back().text))
        return std::nullopt;
    // Emphasis closed or a link completed restyles what came before: not a growth at the end.
    const InlineText old = inlineText(was.back().text, links);
    const InlineText now = inlineText(is.back().text, links);
    if (old.isEmpty() || now.size() < old.size() || !std::equal(old.cbegin(), old.cend() - 1, now.cbegin()))
        return std::nullopt;
    const InlineRun &last = old.back();
    const InlineRun &grown = now[old.size() - 1];
    if (!grown.sameLook(last) || !grown.text.startsWith(last.text))
        return std::nullopt;
    QString added = grown.text.mid(last.text.size());
    // Further runs must share the look too, as the added text is appended in a single look.
    for (qsizetype i = old.size(); i < now.size(); ++i) {
        if (!now[i].sameLook(last))
            return std::nullopt;
        added += now[i].text;
    }
    // Rich text reads some characters its own way (a no-break space, controls, a half of a pair):
    // those take a full render.
    const bool plain = std::all_of(added.cbegin(), added.cend(), [](QChar ch) {
        return ch == u' ' || (ch.isPrint() && !ch.isSurrogate() && ch != QChar::Nbsp && !ch.isSpace());
    });
    if (!plain)
        return std::nullopt;
    return added;
}

} // namespace kestrel::MarkdownText
