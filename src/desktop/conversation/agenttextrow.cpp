#include "desktop/conversation/transcriptrows.h"

#include "desktop/state/turncontroller.h"
#include "desktop/text/markdowntext.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextDocument>

namespace kestrel {

namespace {

constexpr int keptDocuments = 400;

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

} // namespace kestrel
