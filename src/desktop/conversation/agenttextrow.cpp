#include "desktop/conversation/transcriptrows.h"

#include "desktop/conversation/previewtext.h"
#include "desktop/state/turncontroller.h"
#include "desktop/text/markdowntext.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTextDocument>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextTable>

#include <algorithm>
#include <vector>

namespace kestrel {

namespace {

constexpr int keptDocuments = 400;
// The slim bar sits in a box's bottom padding; a press this close to it takes hold of it.
constexpr int barHeight = 3;
constexpr int barFromBottom = 5;

QTextCursor cursorOver(QTextDocument &document, int from, int to)
{
    const int last = document.characterCount() - 1;
    QTextCursor cursor(&document);
    cursor.setPosition(std::clamp(from, 0, last));
    cursor.setPosition(std::clamp(to, 0, last), QTextCursor::KeepAnchor);
    return cursor;
}

} // namespace

QString AgentTextRow::plainOf(const QTextDocument &document, int from, int to)
{
    // Block by block rather than through a fragment, which puts every cell of a table on a line
    // of its own after a blank one: here a table row is one line with its cells between tabs.
    from = std::max(from, 0);
    to = std::min(to, document.characterCount() - 1);
    QString out;
    bool started = false;
    const QTextTable *table = nullptr;
    QTextTableCell cell;
    for (QTextBlock block = document.findBlock(from); block.isValid() && to > from; block = block.next()) {
        const int start = block.position();
        if (start > to || (started && start == to))
            break;
        const int a = std::max(from, start) - start;
        const int b = std::min(to, start + block.length() - 1) - start;
        QString piece = block.text().mid(a, std::max(b - a, 0));
        piece.remove(QChar(0xFDD0)).remove(QChar(0xFDD1)); // a frame's edges
        piece.replace(QChar::LineSeparator, u'\n').replace(QChar::Nbsp, u' ');
        const QTextTable *inTable = QTextCursor(block).currentTable();
        const QTextTableCell here = inTable ? inTable->cellAt(start) : QTextTableCell();
        // Where the selection starts at the end of a block, that block adds no empty line; nor
        // does the empty block that closes a table.
        if (piece.isEmpty() && !inTable && (!started || table))
            continue;
        if (started) {
            const bool sameRow = inTable && inTable == table && here.row() == cell.row() && here.column() != cell.column();
            out += sameRow ? u'\t' : u'\n';
        }
        out += piece;
        started = true;
        table = inTable;
        cell = here;
    }
    return out;
}

namespace {

// The character of a laid-out document nearest a point of it. The layout's own hit test answers
// the position before a table for any point inside one (lists and tables are tables), so the
// block under the point is found by its rectangle.
int offsetIn(const QTextDocument &laid, QPointF inside)
{
    const QAbstractTextDocumentLayout *layout = laid.documentLayout();
    QTextBlock chosen;
    QRectF chosenRect;
    int above = 0; // the end of the last block above the point
    for (QTextBlock block = laid.begin(); block.isValid(); block = block.next()) {
        const QRectF r = layout->blockBoundingRect(block);
        if (r.bottom() <= inside.y()) {
            above = block.position() + block.length() - 1;
            continue;
        }
        if (r.top() > inside.y()) {
            if (!chosen.isValid())
                return block.position(); // between blocks: the start of the next
            break;
        }
        // Cells of one table row share the height: the rightmost one starting left of the point.
        if (!chosen.isValid() || r.left() <= inside.x()) {
            chosen = block;
            chosenRect = r;
        }
    }
    if (!chosen.isValid())
        return above;
    const QTextLayout *lines = chosen.layout();
    const QPointF local = inside - chosenRect.topLeft();
    for (int i = 0; i < lines->lineCount(); ++i) {
        const QTextLine line = lines->lineAt(i);
        if (local.y() < line.y() + line.height() || i == lines->lineCount() - 1)
            return chosen.position() + line.xToCursor(local.x());
    }
    return chosen.position();
}

} // namespace

// One piece of the answer: a run of flowing blocks laid out at the column's width, or a code
// block or table laid out unwrapped in a box of its own.
struct AgentTextRow::Piece {
    bool boxed = false;
    int index = 0;        // a box's place among the row's boxes
    MarkdownText::Piece source;
    QTextDocument document;
    QString shown;        // the document's text
    int top = 0;          // from the row's top
    int height = 0;       // a box's with its padding
    int contentWidth = 0; // a box's content with its padding, which may pass the column
    int start = 0;        // where its text starts in the row's text
    int length = 0;

    int end() const { return start + length; }
    QRect rect(const QRect &row) const { return QRect(row.left(), row.top() + top, row.width(), height); }
    // Where a box's content is drawn, scrolled by `scroll`.
    QPoint origin(const QRect &row, int scroll) const
    {
        return boxed ? QPoint(row.left() + MarkdownText::boxPaddingX - scroll, row.top() + top + MarkdownText::boxPaddingY)
                     : QPoint(row.left(), row.top() + top);
    }
    PreviewText::SlimBar bar(const QRect &row, int scroll, int minThumb) const
    {
        return PreviewText::slimBar(row.left() + MarkdownText::boxPaddingX, row.width() - 2 * MarkdownText::boxPaddingX,
                                    contentWidth, row.width(), scroll, minThumb);
    }
};

// The agent's text laid out at one width, in one appearance.
struct AgentTextRow::Document {
    std::vector<std::unique_ptr<Piece>> pieces;
    QString text;
    QString plain; // the pieces' texts, a line feed between two
    int width = 0;
    int height = 0;
    bool dark = false;
    int unchanged = 0; // how far down it draws as the layout it replaced did

    Piece *pieceAt(int y) const
    {
        for (const auto &piece : pieces) {
            if (y < piece->top + piece->height)
                return piece.get();
        }
        return nullptr;
    }
};

AgentTextRow::AgentTextRow() = default;
AgentTextRow::~AgentTextRow() = default;

void AgentTextRow::setFileLinks(const FileLinks *links)
{
    // Agent text is linked anew against the new index.
    m_fileLinks = links;
    m_documents.clear();
}

AgentTextRow::Document &AgentTextRow::document(const RowContext &c, int width)
{
    const QString &text = c.turn.rows()[c.row].text.value_or(QString());
    const RowStyle &g = c.style;
    const auto found = m_documents.find(c.id);
    if (found != m_documents.end() && (*found)->text == text && (*found)->width == width && (*found)->dark == g.dark)
        return **found;
    // A streamed answer keeps what did not change: its pieces rendered alike stay laid out, and
    // a last paragraph that only grew takes the new characters in place.
    std::shared_ptr<Document> before;
    if (found != m_documents.end() && (*found)->width == width && (*found)->dark == g.dark)
        before = *found;
    else if (m_documents.size() > keptDocuments)
        m_documents.clear();
    auto laid = std::make_shared<Document>();
    MarkdownText::Context context;
    context.text = g.c(DesignColors::text);
    context.background = g.c(DesignColors::background);
    context.link = g.c(DesignColors::accent);
    context.fileLinks = m_fileLinks;
    context.bodyPointSize = g.body.pointSizeF();
    const int spacing = int(std::lround(MarkdownText::blockSpacing * context.bodyPointSize / 13.0));
    int y = 0;
    int boxes = 0;
    std::optional<int> changed;
    QList<MarkdownText::Piece> sources = MarkdownText::renderPieces(text, context);
    for (qsizetype i = 0; i < sources.size(); ++i) {
        MarkdownText::Piece &source = sources[i];
        std::unique_ptr<Piece> piece;
        int changedIn = 0; // from the piece's top
        if (before && size_t(i) < before->pieces.size()) {
            std::unique_ptr<Piece> &old = before->pieces[size_t(i)];
            if (old->source.boxed == source.boxed && old->source.html == source.html) {
                piece = std::move(old);
                changedIn = piece->height;
            } else if (const std::optional<QString> added = MarkdownText::grownBy(old->source, source, m_fileLinks)) {
                piece = std::move(old);
                changedIn = grow(*piece, *added);
                piece->source = std::move(source);
            }
        }
        if (!piece) {
            piece = std::make_unique<Piece>();
            piece->boxed = source.boxed;
            piece->document.setUndoRedoEnabled(false);
            piece->document.setDefaultFont(g.body);
            piece->document.setDocumentMargin(0);
            piece->document.setHtml(source.html);
            if (source.boxed) {
                // Unwrapped: as wide as its longest line or widest row.
                piece->document.setTextWidth(-1);
                piece->contentWidth = int(std::ceil(piece->document.size().width())) + 2 * MarkdownText::boxPaddingX;
            } else {
                piece->document.setTextWidth(width);
            }
            piece->shown = piece->document.toPlainText();
            piece->source = std::move(source);
        }
        piece->height = int(std::ceil(piece->document.size().height()));
        if (piece->boxed) {
            piece->index = boxes++;
            piece->height += 2 * MarkdownText::boxPaddingY;
        }
        if (!laid->pieces.empty()) {
            y += spacing;
            laid->plain += u'\n';
        }
        // What lies below a piece that moved or changed is drawn anew.
        if (!changed && (changedIn < piece->height || piece->top != y))
            changed = y + (piece->top == y ? changedIn : 0);
        piece->top = y;
        piece->start = int(laid->plain.size());
        piece->length = int(piece->shown.size());
        laid->plain += piece->shown;
        y += piece->height;
        laid->pieces.push_back(std::move(piece));
    }
    laid->height = y;
    laid->unchanged = before ? changed.value_or(y) : 0;
    laid->text = text;
    laid->width = width;
    laid->dark = g.dark;
    // A row's scrolls outlive its layout: a new width or a streamed line keeps them.
    if (boxes > 0 && m_scroll.value(c.id).size() < boxes)
        m_scroll[c.id].resize(boxes);
    return **m_documents.insert(c.id, std::move(laid));
}

int AgentTextRow::grow(Piece &piece, const QString &added)
{
    // The line the old text ended on may wrap otherwise now, and so may the one before it if its
    // last word runs on; the lines above stay as they were.
    const QTextBlock last = piece.document.lastBlock();
    const QTextLayout *lines = last.layout();
    const QRectF block = piece.document.documentLayout()->blockBoundingRect(last);
    int from = 0;
    if (lines && lines->lineCount() > 0) {
        const QTextLine ended = lines->lineForTextPosition(std::max(0, last.length() - 2));
        const int line = std::max(0, (ended.isValid() ? ended.lineNumber() : lines->lineCount() - 1) - 1);
        from = int(std::floor(block.top() + lines->lineAt(line).y()));
    }
    // In an edit block the cursor does not place itself on the lines (which would shape them all
    // again); the layout follows once, at its end.
    QTextCursor end(&piece.document);
    end.beginEditBlock();
    end.movePosition(QTextCursor::End);
    end.insertText(added);
    end.endEditBlock();
    piece.shown = piece.document.toPlainText();
    return from;
}

int AgentTextRow::scrollOf(const QString &id, int index) const
{
    const QList<int> scrolls = m_scroll.value(id);
    if (index < 0 || index >= scrolls.size())
        return 0;
    const auto laid = m_documents.constFind(id);
    if (laid == m_documents.cend())
        return scrolls[index];
    for (const auto &piece : (*laid)->pieces) {
        if (piece->boxed && piece->index == index)
            return PreviewText::clampScroll(scrolls[index], piece->contentWidth, (*laid)->width);
    }
    return 0;
}

int AgentTextRow::measure(const RowContext &c, int width)
{
    return document(c, width).height;
}

void AgentTextRow::paint(const RowContext &c, QPainter &p, const QRect &box)
{
    const RowStyle &g = c.style;
    Document &laid = document(c, box.width());
    const QRect clip = p.hasClipping() ? p.clipBoundingRect().toAlignedRect() : QRect();
    for (const auto &piece : laid.pieces) {
        const QRect area = piece->rect(box);
        if (clip.isValid() && !clip.intersects(area))
            continue;
        const int scroll = piece->boxed ? scrollOf(c.id, piece->index) : 0;
        p.save();
        if (piece->boxed) {
            QColor fill = g.c(DesignColors::text);
            fill.setAlphaF(0.06f);
            QPainterPath rounded;
            rounded.addRoundedRect(area, MarkdownText::boxRadius, MarkdownText::boxRadius);
            p.setRenderHint(QPainter::Antialiasing);
            p.fillPath(rounded, fill);
            p.setClipPath(rounded, Qt::IntersectClip);
        }
        p.translate(piece->origin(box, scroll));
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette.setColor(QPalette::Text, g.c(DesignColors::text));
        // Only the lines in the region being drawn.
        if (clip.isValid())
            context.clip = QRectF(clip.translated(-piece->origin(box, scroll)));
        const int from = std::clamp(c.selectedFrom - piece->start, 0, piece->length);
        const int to = c.selectedTo == toEnd ? piece->length : std::clamp(c.selectedTo - piece->start, 0, piece->length);
        if (c.hasSelection() && to > from) {
            QAbstractTextDocumentLayout::Selection marked;
            marked.cursor = cursorOver(piece->document, from, to);
            marked.format.setBackground(g.c(DesignColors::selection));
            context.selections.append(marked);
        }
        piece->document.documentLayout()->draw(&p, context);
        p.restore();
        // Where the box shows a part of wider content: the slim bar under it says which part.
        if (piece->boxed && piece->contentWidth > box.width()) {
            const PreviewText::SlimBar bar = piece->bar(box, scroll, g.s(24));
            QColor thumb = g.c(DesignColors::text);
            thumb.setAlphaF(0.25f);
            roundedBox(p, QRectF(bar.thumbLeft, area.bottom() + 1 - barFromBottom - barHeight, bar.thumbWidth, barHeight),
                       1.5, thumb);
        }
    }
}

void AgentTextRow::hitTest(const RowContext &c, const QRect &box, RowProbe &probe)
{
    Document &laid = document(c, box.width());
    const Piece *piece = laid.pieceAt(probe.at.y() - box.top());
    if (!piece || !piece->rect(box).contains(probe.at))
        return;
    const int scroll = piece->boxed ? scrollOf(c.id, piece->index) : 0;
    const QString href = piece->document.documentLayout()->anchorAt(probe.at - piece->origin(box, scroll));
    if (!href.isEmpty()) {
        probe.hit = RowHit::link;
        probe.payload = href;
    }
}

QString AgentTextRow::selectable(const RowContext &c, int width)
{
    return document(c, width).plain;
}

int AgentTextRow::offsetAt(const RowContext &c, const QRect &box, QPoint at)
{
    Document &laid = document(c, box.width());
    const Piece *piece = laid.pieceAt(at.y() - box.top());
    if (!piece)
        return int(laid.plain.size());
    if (at.y() < piece->rect(box).top())
        return piece->start; // between pieces: the start of the next
    const int scroll = piece->boxed ? scrollOf(c.id, piece->index) : 0;
    // Beside a box, the character at its edge: what is hidden past it is not under the pointer.
    if (piece->boxed)
        at.setX(std::clamp(at.x(), box.left(), box.right()));
    return piece->start + std::clamp(offsetIn(piece->document, at - piece->origin(box, scroll)), 0, piece->length);
}

bool AgentTextRow::followDrag(const RowContext &c, const QRect &box, QPoint at)
{
    Document &laid = document(c, box.width());
    const Piece *piece = laid.pieceAt(at.y() - box.top());
    if (!piece || !piece->boxed || piece->contentWidth <= box.width() || at.y() < piece->rect(box).top())
        return false;
    const int before = scrollOf(c.id, piece->index);
    const int past = at.x() > box.right() ? at.x() - box.right() : at.x() < box.left() ? at.x() - box.left() : 0;
    const int after = PreviewText::clampScroll(before + past, piece->contentWidth, box.width());
    m_scroll[c.id][piece->index] = after;
    return after != before;
}

QString AgentTextRow::copied(const RowContext &c, int width, int from, int to)
{
    // Taken whole, the answer copies as the Markdown the agent wrote; in part, as the text
    // shown, which for a code block is its source line for line.
    if (from <= 0 && to == toEnd)
        return c.turn.rows()[c.row].text.value_or(QString());
    Document &laid = document(c, width);
    QStringList pieces;
    for (const auto &piece : laid.pieces) {
        if (to <= piece->start || from >= piece->end())
            continue;
        pieces.append(plainOf(piece->document, from - piece->start, std::min(to, piece->end()) - piece->start));
    }
    return pieces.join(u'\n');
}

bool AgentTextRow::scroll(const RowContext &c, const QRect &box, QPoint at, int dx)
{
    Document &laid = document(c, box.width());
    Piece *piece = laid.pieceAt(at.y() - box.top());
    if (!piece || !piece->boxed || !piece->rect(box).contains(at) || piece->contentWidth <= box.width())
        return false;
    int &scroll = m_scroll[c.id][piece->index];
    scroll = PreviewText::clampScroll(scrollOf(c.id, piece->index) - dx, piece->contentWidth, box.width());
    return true;
}

AgentTextRow::Piece *AgentTextRow::barAt(Document &laid, const QRect &box, QPoint at)
{
    Piece *piece = laid.pieceAt(at.y() - box.top());
    if (!piece || !piece->boxed || piece->contentWidth <= box.width())
        return nullptr;
    const QRect area = piece->rect(box);
    // The bottom padding under the text, across the track.
    const QRect band(area.left() + MarkdownText::boxPaddingX, area.bottom() + 1 - MarkdownText::boxPaddingY,
                     area.width() - 2 * MarkdownText::boxPaddingX, MarkdownText::boxPaddingY);
    return band.contains(at) ? piece : nullptr;
}

bool AgentTextRow::onBar(const RowContext &c, const QRect &box, QPoint at)
{
    return barAt(document(c, box.width()), box, at) != nullptr;
}

bool AgentTextRow::grabBar(const RowContext &c, const QRect &box, QPoint at)
{
    const Piece *piece = barAt(document(c, box.width()), box, at);
    if (!piece)
        return false;
    const PreviewText::SlimBar bar = piece->bar(box, scrollOf(c.id, piece->index), c.style.s(24));
    // Held where it was pressed; a press beside the thumb brings the thumb's middle there.
    const bool onThumb = at.x() >= bar.thumbLeft && at.x() < bar.thumbLeft + bar.thumbWidth;
    m_grab = Grab{c.id, piece->index, onThumb ? at.x() - bar.thumbLeft : bar.thumbWidth / 2};
    return dragBar(c, box, at);
}

bool AgentTextRow::dragBar(const RowContext &c, const QRect &box, QPoint at)
{
    if (!m_grab || m_grab->id != c.id)
        return false;
    Document &laid = document(c, box.width());
    for (const auto &piece : laid.pieces) {
        if (!piece->boxed || piece->index != m_grab->index)
            continue;
        const PreviewText::SlimBar bar = piece->bar(box, scrollOf(c.id, piece->index), c.style.s(24));
        m_scroll[c.id][piece->index] = bar.scrollFor(at.x() - m_grab->offset);
        return true;
    }
    return false;
}

int AgentTextRow::unchangedAbove(const RowContext &c) const
{
    const auto laid = m_documents.constFind(c.id);
    return laid != m_documents.cend() ? (*laid)->unchanged : 0;
}

RowAccess AgentTextRow::accessible(const RowContext &c)
{
    // The text as read, without the Markdown's marks; any laid-out width reads the same.
    const auto laid = m_documents.constFind(c.id);
    const int width = laid != m_documents.cend() ? (*laid)->width : 600;
    return {QAccessible::StaticText, document(c, width).plain, {}, {}, RowHit::none, {}, true};
}

} // namespace kestrel
