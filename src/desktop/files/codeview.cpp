#include "desktop/files/codeview.h"

#include "desktop/files/linegutter.h"
#include "desktop/style/designcolors.h"

#include <QAbstractTextDocumentLayout>
#include <QPlainTextDocumentLayout>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include <algorithm>

namespace kestrel {

class CodeView::Gutter : public QWidget {
public:
    explicit Gutter(CodeView *view) : QWidget(view), m_view(view) {}

protected:
    void paintEvent(QPaintEvent *event) override { m_view->paintGutter(event); }

private:
    CodeView *m_view;
};

namespace {

QFont codeFont(const QFont &body, double points)
{
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Sizes are given against the 13-point body text the rest of the desktop scales from.
    mono.setPointSizeF(body.pointSizeF() * points / 13);
    return mono;
}

} // namespace

CodeView::CodeView(QWidget *parent)
    : QPlainTextEdit(parent), m_gutter(new Gutter(this)), m_own(new QTextDocument(this))
{
    const QFont body = font();
    setFont(codeFont(body, 12));
    m_gutter->setFont(codeFont(body, 11));
    m_own->setDocumentLayout(new QPlainTextDocumentLayout(m_own));
    m_own->setDefaultFont(font());
    m_own->setDocumentMargin(4);
    setDocument(m_own);
    setLineWrapMode(NoWrap);
    setFrameShape(NoFrame);
    setReadOnly(true);
    setUndoRedoEnabled(true);
    setTabChangesFocus(false);
    m_restyle.setSingleShot(true);
    m_restyle.setInterval(restyleDelay);
    connect(&m_restyle, &QTimer::timeout, this, [this] { colour(toPlainText()); });
    connect(this, &QPlainTextEdit::blockCountChanged, this, [this] { recount(); });
    connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect &rect, int dy) {
        if (dy)
            m_gutter->scroll(0, dy);
        else
            m_gutter->update(0, rect.y(), m_gutter->width(), rect.height());
    });
    // Only the user's typing changes the text while editing; colours are no change.
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_draft)
            return;
        m_restyle.start();
        Q_EMIT edited();
    });
    recount();
}

CodeView::~CodeView()
{
    // The draft may outlive this view, or end with it: either way it is let go while shown by
    // nobody.
    if (m_draft)
        setDocument(m_own);
}

void CodeView::showText(const QString &text, const QString &path, std::optional<int> line,
                        const std::shared_ptr<QTextDocument> &draft, bool dark)
{
    m_language = CodeHighlighter::language(path);
    if (draft != m_draft) {
        const std::shared_ptr<QTextDocument> before = m_draft;
        m_draft = draft;
        m_restyle.stop();
        setReadOnly(!draft);
        if (draft) {
            draft->setDefaultFont(font());
            draft->setDocumentMargin(4);
            // The draft starts from the text on screen; only a view that showed something else
            // starts at the top.
            if (m_shownPath != path)
                m_shownText.reset();
            swapDocument(draft.get());
            m_shownPath = path;
            m_shownDark.reset();
            setFocus(Qt::OtherFocusReason);
        } else {
            // The view's own text is the file as read; what was typed went with the draft.
            swapDocument(m_own);
            m_shownText.reset();
            m_shownDark.reset();
        }
    }
    if (m_draft) {
        // The text on screen is the draft itself: typing colours it after its pause, and only
        // a change of look, or a draft just taken up, colours it at once.
        if (m_shownDark != dark) {
            m_shownDark = m_dark = dark;
            colour(toPlainText());
        }
        return;
    }
    if (!(m_shownText == text && m_shownDark == dark)) {
        const bool samePath = m_shownPath == path;
        const bool newText = m_shownText != text;
        m_shownText = text;
        m_shownPath = path;
        m_shownDark = m_dark = dark;
        if (newText) {
            setText(text, samePath);
            m_shownLine.reset();
        }
        colour(text, newText ? line : std::nullopt);
    }
    if (line && m_shownLine != line) {
        m_shownLine = line;
        // After this update's layout, so the line is found where it now lies.
        QPointer<CodeView> self(this);
        const int asked = *line;
        QMetaObject::invokeMethod(this, [self, asked] {
            if (self)
                self->revealLine(asked);
        }, Qt::QueuedConnection);
    }
}

void CodeView::swapDocument(QTextDocument *next)
{
    const int x = horizontalScrollBar()->value();
    const int y = verticalScrollBar()->value();
    // A line chosen before editing stays chosen, so typing replaces it as in any editor.
    const int anchor = textCursor().anchor();
    const int at = textCursor().position();
    {
        const QSignalBlocker quiet(this);
        setDocument(next);
    }
    recount();
    const int end = next->characterCount() - 1;
    QTextCursor cursor(next);
    cursor.setPosition(std::clamp(anchor, 0, end));
    cursor.setPosition(std::clamp(at, 0, end), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    verticalScrollBar()->setValue(y);
    horizontalScrollBar()->setValue(x);
}

void CodeView::setText(const QString &text, bool keepPosition)
{
    const int x = horizontalScrollBar()->value();
    const int y = verticalScrollBar()->value();
    {
        const QSignalBlocker quiet(this);
        setPlainText(text);
    }
    recount();
    if (keepPosition) {
        verticalScrollBar()->setValue(y);
        horizontalScrollBar()->setValue(x);
    } else {
        QTextCursor start(document());
        setTextCursor(start);
        verticalScrollBar()->setValue(0);
        horizontalScrollBar()->setValue(0);
    }
    m_gutter->update();
}

void CodeView::colour(const QString &text, std::optional<int> line)
{
    const quint64 job = ++m_job;
    QPointer<CodeView> self(this);
    const auto run = [](QPointer<CodeView> self, quint64 job, QString text, QString part, int offset,
                        std::optional<QString> language, bool dark, const QObject *owner) -> QCoro::Task<> {
        const std::optional<CodeHighlighter::Styled> styled =
            co_await CodeHighlighter::highlightFile(std::move(part), std::move(language), dark, owner);
        // Only colours for the text still on screen are of use.
        if (!self || !styled || job != self->m_job || self->document()->characterCount() - 1 != text.size() ||
            self->toPlainText() != text)
            co_return;
        self->apply(*styled, offset);
    };
    // A long file read anew: the lines in sight come back in milliseconds, the whole file in
    // about a third of a second per 300 KB, so the screen is asked for first. Colours of a few
    // lines cut from their file may be off (a comment begun above them) until the whole arrives.
    const int lines = document()->blockCount();
    const int screen = std::max(40, viewport()->height() / std::max(1, fontMetrics().lineSpacing()) + 1);
    if (!m_draft && m_language && lines > 4 * screen && text.toUtf8().size() <= CodeHighlighter::byteLimit) {
        const int anchor = line ? std::clamp(*line - 1, 0, lines - 1) : firstVisibleBlock().blockNumber();
        const int first = anchor < 2 * screen ? 0 : anchor - screen;
        const int last = std::min(lines - 1, first + 2 * screen + (anchor < 2 * screen ? anchor : screen));
        const QTextBlock from = document()->findBlockByNumber(first);
        const QTextBlock to = document()->findBlockByNumber(last);
        const int start = from.position();
        const int end = to.position() + to.length() - 1;
        run(self, job, text, text.mid(start, end - start), start, m_language, m_dark, &m_screenJobs);
    }
    run(self, job, text, text, 0, m_language, m_dark, m_draft ? &m_editJobs : &m_fileJobs);
}

void CodeView::apply(const CodeHighlighter::Styled &styled, int offset)
{
    const int limit = offset + int(styled.text.size());
    qsizetype run = 0;
    QTextBlock block = document()->findBlock(offset);
    const int firstLine = block.blockNumber();
    int lastLine = firstLine;
    for (; block.isValid() && block.position() <= limit; block = block.next()) {
        // In the styled text's own positions.
        const int start = block.position() - offset;
        const int end = start + block.length() - 1; // without the line's end
        lastLine = block.blockNumber();
        while (run < styled.runs.size() && styled.runs[run].start + styled.runs[run].length <= start)
            ++run;
        QList<QTextLayout::FormatRange> formats;
        for (qsizetype r = run; r < styled.runs.size() && styled.runs[r].start < end; ++r) {
            const CodeHighlighter::Run &span = styled.runs[r];
            QTextLayout::FormatRange range;
            range.start = std::max(span.start, start) - start;
            range.length = std::min(span.start + span.length, end) - start - range.start;
            if (range.length <= 0)
                continue;
            if (span.color.isValid())
                range.format.setForeground(span.color);
            if (span.bold)
                range.format.setFontWeight(QFont::DemiBold);
            if (span.italic)
                range.format.setFontItalic(true);
            formats.append(range);
        }
        if (QTextLayout *layout = block.layout())
            layout->setFormats(formats);
    }
    QPalette look = palette();
    look.setColor(QPalette::Text, styled.foreground);
    setPalette(look);
    // Laid out again without counting as a change of the text.
    document()->markContentsDirty(offset, std::min(limit, document()->characterCount()) - offset);
    m_colouredLines = {firstLine, lastLine};
    ++m_colourings;
}

void CodeView::revealLine(int line)
{
    if (line < 1 || line > document()->blockCount())
        return;
    const QTextBlock block = document()->findBlockByNumber(line - 1);
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    centerCursor();
    // The line is shown from its start, not scrolled to where the selection ends.
    horizontalScrollBar()->setValue(0);
    m_gutter->update();
}

double CodeView::pointScale() const
{
    // The gutter's labels are 11 points: their size in pixels says what a point is here.
    return QFontInfo(m_gutter->font()).pixelSize() / 11.0;
}

void CodeView::recount()
{
    m_gutterWidth = LineGutter::width(document()->blockCount()) * pointScale();
    setViewportMargins(int(std::ceil(m_gutterWidth)), 0, 0, 0);
    m_gutter->setGeometry(QRect(contentsRect().left(), contentsRect().top(), int(std::ceil(m_gutterWidth)),
                                contentsRect().height()));
    m_gutter->update();
}

void CodeView::keyPressEvent(QKeyEvent *event)
{
    // Read only, the text has no keyboard cursor, and Qt moves the view for Home and End alone:
    // Ctrl with them goes to the top and the end of the file as well.
    const bool toEdge = event->modifiers() == Qt::ControlModifier
                        && (event->key() == Qt::Key_Home || event->key() == Qt::Key_End);
    if (isReadOnly() && toEdge) {
        verticalScrollBar()->triggerAction(event->key() == Qt::Key_Home ? QAbstractSlider::SliderToMinimum
                                                                        : QAbstractSlider::SliderToMaximum);
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void CodeView::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    m_gutter->setGeometry(QRect(contentsRect().left(), contentsRect().top(), int(std::ceil(m_gutterWidth)),
                                contentsRect().height()));
}

void CodeView::paintGutter(QPaintEvent *event)
{
    QPainter painter(m_gutter);
    painter.setPen(DesignColors::textFaint.resolve(m_dark));
    painter.setFont(m_gutter->font());
    const double right = m_gutterWidth - LineGutter::labelInset * pointScale();
    QTextBlock block = firstVisibleBlock();
    double top = blockBoundingGeometry(block).translated(contentOffset()).top();
    const int bottom = event->rect().bottom();
    // Only the lines in sight are drawn.
    while (block.isValid() && top <= bottom) {
        const double height = blockBoundingRect(block).height();
        if (block.isVisible() && top + height >= event->rect().top()) {
            const QString label = QString::number(block.blockNumber() + 1);
            painter.drawText(QRectF(0, top, right, height), Qt::AlignRight | Qt::AlignVCenter, label);
        }
        top += height;
        block = block.next();
    }
}

} // namespace kestrel
