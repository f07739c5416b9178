#pragma once

#include "desktop/text/inlinetext.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrel {

class FileLinks;

// Agent-written Markdown: the block structure found line by line (paragraphs, headings
// without a required space, lists, backtick fences and pipe tables, nothing else), the
// inline text of each block as runs, and rich text for display in which every character of
// the source is escaped, so the agent's text can never become markup.
namespace MarkdownText {

struct Item {
    QString marker; // "•", or the number as written followed by "."
    QString text;
    int depth = 0; // 0 to 3
    bool operator==(const Item &) const = default;
};

struct Block {
    enum class Kind { paragraph, heading, bullet, code, table };
    Kind kind = Kind::paragraph;
    QString text; // paragraph, heading and code
    int level = 0; // heading
    QList<Item> items; // bullet
    QList<QStringList> rows; // table
    bool hasHeader = false; // table

    static Block paragraph(QString text) { return {Kind::paragraph, std::move(text), 0, {}, {}, false}; }
    static Block heading(QString text, int level) { return {Kind::heading, std::move(text), level, {}, {}, false}; }
    static Block bullet(QList<Item> items) { return {Kind::bullet, {}, 0, std::move(items), {}, false}; }
    static Block code(QString text) { return {Kind::code, std::move(text), 0, {}, {}, false}; }
    static Block table(QList<QStringList> rows, bool hasHeader)
    {
        return {Kind::table, {}, 0, {}, std::move(rows), hasHeader};
    }
    bool operator==(const Block &) const = default;
};

// Lengths in points at the default text size.
inline constexpr double bodyLineSpacing = 3;
inline constexpr double blockSpacing = 11;
inline constexpr double itemSpacing = 5;
inline constexpr double headingTopPadding = 8;

QList<Block> parse(QStringView text);
QStringList tableCells(QStringView line);
// The runs of one piece of inline text, with file mentions linked when `links` is given.
InlineText inlineText(QStringView text, const FileLinks *links = nullptr);

// What rich text needs from where it is shown.
struct Context {
    const FileLinks *fileLinks = nullptr;
    QColor text = Qt::black; // the caller's text colour
    QColor background = Qt::white; // what the text sits on, for the faint code backgrounds
    QColor link = QColor(0x2F, 0x6F, 0xD6);
    double bodyPointSize = 13; // the text size the lengths scale with
};

// The Markdown as rich text (Qt's HTML subset); every source character is escaped.
QString render(QStringView text, const Context &context);
// One inline text as rich text, for a caller that lays out blocks itself.
QString renderInline(const InlineText &runs, const Context &context);

// The Markdown cut where its blocks flow and where they are boxed: each run of paragraphs,
// headings and lists is one piece, each code block and table one boxed piece of its own, whose
// rich text is the box's content alone (the caller draws the box, pads it by `boxPadding` and
// scrolls it sideways), never wrapped. Pieces follow each other `blockSpacing` apart.
struct Piece {
    bool boxed = false;
    QString html;
    QList<Block> blocks; // what it was rendered from
};
QList<Piece> renderPieces(QStringView text, const Context &context);
// What a streamed flowing piece gained: the characters that, added at the end of `before`'s
// rich text in the look its last character has, give `after`'s. Only a last paragraph that
// grew at its end in the look it ended with (plain text, no breaks or invisible characters)
// qualifies; nothing for any other change, which is rendered anew.
std::optional<QString> grownBy(const Piece &before, const Piece &after, const FileLinks *links);
// A box's padding around its content, in points, and its corners' radius.
inline constexpr int boxPaddingX = 14;
inline constexpr int boxPaddingY = 12;
inline constexpr qreal boxRadius = 12;

} // namespace MarkdownText
} // namespace kestrel
