#include "desktop/conversation/transcriptrows.h"

#include "desktop/state/turncontroller.h"
#include "desktop/text/markdowntext.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include <algorithm>

namespace kestrel {

namespace {

constexpr int keptDocuments = 400;

QTextCursor cursorOver(QTextDocument &document, int from, int to)
{
    const int last = document.characterCount() - 1;
    QTextCursor cursor(&document);
    cursor.setPosition(std::clamp(from, 0, last));
    cursor.setPosition(std::clamp(to, 0, last), QTextCursor::KeepAnchor);
    return cursor;
}

} // namespace

// The agent's text laid out as rich text at one width, in one appearance.
struct AgentTextRow::Document {
    QTextDocument document;
    QString text;
    int width = 0;
    bool dark = false;
};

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
    const auto found = m_documents.constFind(c.id);
    if (found != m_documents.cend() && (*found)->text == text && (*found)->width == width && (*found)->dark == g.dark)
        return **found;
    if (m_documents.size() > keptDocuments)
        m_documents.clear();
    auto laid = std::make_shared<Document>();
    laid->document.setDefaultFont(g.body);
    laid->document.setDocumentMargin(0);
    MarkdownText::Context context;
    context.text = g.c(DesignColors::text);
    context.background = g.c(DesignColors::background);
    context.link = g.c(DesignColors::accent);
    context.fileLinks = m_fileLinks;
    context.bodyPointSize = g.body.pointSizeF();
    laid->document.setHtml(MarkdownText::render(text, context));
    laid->document.setTextWidth(width);
    laid->text = text;
    laid->width = width;
    laid->dark = g.dark;
    return **m_documents.insert(c.id, std::move(laid));
}

int AgentTextRow::measure(const RowContext &c, int width)
{
    return int(std::ceil(document(c, width).document.size().height()));
}

void AgentTextRow::paint(const RowContext &c, QPainter &p, const QRect &box)
{
    Document &laid = document(c, box.width());
    p.save();
    p.translate(box.topLeft());
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, c.style.c(DesignColors::text));
    if (c.hasSelection()) {
        QAbstractTextDocumentLayout::Selection marked;
        marked.cursor = cursorOver(laid.document, c.selectedFrom, c.selectedTo);
        marked.format.setBackground(c.style.c(DesignColors::selection));
        context.selections.append(marked);
    }
    laid.document.documentLayout()->draw(&p, context);
    p.restore();
}

void AgentTextRow::hitTest(const RowContext &c, const QRect &box, RowProbe &probe)
{
    const QString href = document(c, box.width()).document.documentLayout()->anchorAt(probe.at - box.topLeft());
    if (!href.isEmpty()) {
        probe.hit = RowHit::link;
        probe.payload = href;
    }
}

QString AgentTextRow::selectable(const RowContext &c, int width)
{
    return document(c, width).document.toPlainText();
}

int AgentTextRow::offsetAt(const RowContext &c, const QRect &box, QPoint at)
{
    // The layout's own hit test answers the position before a table for any point inside one
    // (a code block is a table), so the block under the point is found by its rectangle.
    QTextDocument &laid = document(c, box.width()).document;
    const QPointF inside = at - box.topLeft();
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

QString AgentTextRow::copied(const RowContext &c, int width, int from, int to)
{
    // Taken whole, the answer copies as the Markdown the agent wrote; in part, as the text
    // shown, which for a code block is its source line for line.
    if (from <= 0 && to == toEnd)
        return c.turn.rows()[c.row].text.value_or(QString());
    return cursorOver(document(c, width).document, from, to).selection().toPlainText();
}

RowAccess AgentTextRow::accessible(const RowContext &c)
{
    // The text as read, without the Markdown's marks; any laid-out width reads the same.
    const auto laid = m_documents.constFind(c.id);
    const int width = laid != m_documents.cend() ? (*laid)->width : 600;
    return {QAccessible::StaticText, document(c, width).document.toPlainText(), {}, {}, RowHit::none, {}, true};
}

} // namespace kestrel
