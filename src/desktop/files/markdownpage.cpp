#include "desktop/files/markdownpage.h"

#include "desktop/files/fileviewermodel.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBrowser>
#include <QWheelEvent>

#include <cmath>

namespace kestrel {
namespace {

// A piece's text: selectable, its links reported, and no picture ever fetched (the Markdown's
// characters are all escaped, so none is asked for; this holds should one be).
class PieceText : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;
    QVariant loadResource(int type, const QUrl &name) override
    {
        if (type == QTextDocument::ImageResource)
            return QImage();
        return QTextBrowser::loadResource(type, name);
    }
};

// How far one notch of the wheel moves a box sideways.
constexpr int notchPixels = 48;
// The slim bar in a box's bottom padding.
constexpr int barHeight = 8;
constexpr int barFromBottom = 2;

} // namespace

// A code block's or a table's box: its content unwrapped and padded, on a faint rounded fill,
// scrolled sideways on its own. Up and down belong to the page.
class MarkdownPage::Box : public QScrollArea {
public:
    Box(QTextBrowser *content, const QColor &text, QWidget *parent)
        : QScrollArea(parent), m_content(content), m_padded(new QWidget), m_bar(new QScrollBar(Qt::Horizontal, this))
    {
        m_fill = text;
        m_fill.setAlphaF(0.06f);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWidgetResizable(false);
        viewport()->setAutoFillBackground(false);
        m_padded->setAutoFillBackground(false);
        content->setParent(m_padded);
        content->move(MarkdownText::boxPaddingX, MarkdownText::boxPaddingY);
        setWidget(m_padded);
        QScrollBar *own = horizontalScrollBar();
        connect(own, &QScrollBar::rangeChanged, m_bar, [this](int min, int max) {
            m_bar->setRange(min, max);
            m_bar->setPageStep(horizontalScrollBar()->pageStep());
            m_bar->setVisible(max > min);
        });
        connect(own, &QScrollBar::valueChanged, m_bar, &QScrollBar::setValue);
        connect(m_bar, &QScrollBar::valueChanged, own, &QScrollBar::setValue);
        m_bar->setCursor(Qt::ArrowCursor);
        m_bar->hide();
    }

    // Sized for its content, whatever the column's width; answers its height.
    int fit()
    {
        QTextDocument *document = m_content->document();
        // Unwrapped: as wide as its longest line or widest row.
        document->setTextWidth(-1);
        const QSize content(int(std::ceil(document->size().width())), int(std::ceil(document->size().height())));
        m_content->setFixedSize(content);
        m_padded->setFixedSize(content.width() + 2 * MarkdownText::boxPaddingX, content.height() + 2 * MarkdownText::boxPaddingY);
        return m_padded->height();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(viewport());
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(viewport()->rect()), MarkdownText::boxRadius, MarkdownText::boxRadius);
        p.fillPath(rounded, m_fill);
    }

    void resizeEvent(QResizeEvent *event) override
    {
        QScrollArea::resizeEvent(event);
        m_bar->setGeometry(MarkdownText::boxPaddingX, height() - barHeight - barFromBottom,
                           std::max(0, width() - 2 * MarkdownText::boxPaddingX), barHeight);
        m_bar->setPageStep(horizontalScrollBar()->pageStep());
    }

    // The wheel sideways, or with Shift, moves the box; a box already at that end, or the wheel
    // up and down, leaves the event to the page.
    void wheelEvent(QWheelEvent *event) override
    {
        const QPoint delta = event->angleDelta();
        int sideways = delta.x();
        if (sideways == 0 && (event->modifiers() & Qt::ShiftModifier))
            sideways = delta.y();
        QScrollBar *bar = horizontalScrollBar();
        const int before = bar->value();
        if (sideways != 0)
            bar->setValue(before - sideways * notchPixels / 120);
        event->setAccepted(bar->value() != before);
    }

private:
    QTextBrowser *m_content;
    QWidget *m_padded;
    QScrollBar *m_bar;
    QColor m_fill;
};

MarkdownPage::MarkdownPage(QWidget *parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(false);
    auto *column = new QWidget;
    column->setBackgroundRole(QPalette::Base);
    column->setAutoFillBackground(true);
    setWidget(column);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
}

QList<QTextBrowser *> MarkdownPage::texts() const
{
    QList<QTextBrowser *> all;
    for (const Piece &piece : m_pieces)
        all.append(piece.text);
    return all;
}

QList<QScrollArea *> MarkdownPage::boxes() const
{
    QList<QScrollArea *> all;
    for (const Piece &piece : m_pieces) {
        if (piece.box)
            all.append(piece.box);
    }
    return all;
}

void MarkdownPage::display(const QString &text, const MarkdownText::Context &context)
{
    const QList<MarkdownText::Piece> pieces = MarkdownText::renderPieces(text, context);
    QString shown;
    for (const MarkdownText::Piece &piece : pieces)
        shown += piece.html + (piece.boxed ? u'\x1' : u'\x2');
    if (shown == m_shown && context.background == m_shownBackground)
        return;
    m_shown = shown;
    m_shownBackground = context.background;
    for (const Piece &piece : m_pieces) {
        // A box holds its text.
        if (piece.box)
            delete piece.box;
        else
            delete piece.text;
    }
    m_pieces.clear();
    m_spacing = int(std::lround(MarkdownText::blockSpacing * context.bodyPointSize / 13.0));
    for (const MarkdownText::Piece &source : pieces) {
        Piece piece;
        piece.text = makeText(source.html, source.boxed, context);
        if (source.boxed)
            piece.box = new Box(piece.text, context.text, widget());
        else
            piece.text->setParent(widget());
        (piece.box ? static_cast<QWidget *>(piece.box) : piece.text)->show();
        m_pieces.push_back(piece);
    }
    layOut();
    // Another page starts at its top.
    verticalScrollBar()->setValue(0);
}

QTextBrowser *MarkdownPage::makeText(const QString &html, bool boxed, const MarkdownText::Context &context)
{
    auto *text = new PieceText;
    text->setFrameShape(QFrame::NoFrame);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setOpenLinks(false);
    text->setLineWrapMode(boxed ? QTextEdit::NoWrap : QTextEdit::WidgetWidth);
    text->viewport()->setAutoFillBackground(false);
    QFont body = font();
    body.setPointSizeF(context.bodyPointSize);
    text->document()->setDefaultFont(body);
    text->document()->setDocumentMargin(0);
    text->setHtml(html);
    connect(text, &QTextBrowser::anchorClicked, this, &MarkdownPage::linkActivated);
    return text;
}

void MarkdownPage::layOut()
{
    const int paneWidth = viewport()->width();
    const FileViewerModel::Column column = FileViewerModel::markdownColumn(paneWidth, isRightToLeft());
    int y = FileViewerModel::markdownPadding;
    for (const Piece &piece : m_pieces) {
        int height = 0;
        if (piece.box) {
            height = piece.box->fit();
            piece.box->setGeometry(column.left, y, column.width, height);
        } else {
            QTextDocument *document = piece.text->document();
            document->setTextWidth(column.width);
            height = int(std::ceil(document->size().height()));
            piece.text->setGeometry(column.left, y, column.width, height);
        }
        y += height + m_spacing;
    }
    if (!m_pieces.empty())
        y -= m_spacing;
    widget()->setFixedSize(paneWidth, y + FileViewerModel::markdownPadding);
}

bool MarkdownPage::viewportEvent(QEvent *event)
{
    // Also when the page's scroll bar comes or goes, which narrows the column's room.
    if (event->type() == QEvent::Resize)
        layOut();
    return QScrollArea::viewportEvent(event);
}

bool MarkdownPage::event(QEvent *event)
{
    const bool handled = QScrollArea::event(event);
    if (event->type() == QEvent::LayoutDirectionChange)
        layOut();
    return handled;
}

} // namespace kestrel
