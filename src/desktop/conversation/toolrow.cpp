/*
 * Lays out, paints and probes a tool call's row: a title line with a status icon, and below it an
 * optional code preview. block() computes the preview's geometry for measuring, painting and hit
 * testing, so they agree. State that outlives a paint, such as expansion, scroll position,
 * selection and colours, sits in m_previews under the row id. preview() brings that entry up to
 * date with the code and starts highlighting, whose result arrives later and asks the host for a
 * refresh. Painting also stores the widths that scroll() clamps against.
 */
#include "desktop/conversation/transcriptrows.h"

#include "desktop/conversation/partrows.h"
#include "desktop/state/turncontroller.h"
#include "desktop/style/glyphs.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

namespace kestrel {

namespace {

// A preview shows this many lines until the reader asks for all of them.
constexpr int previewLines = 12;
constexpr int keptPreviews = 400;

// One line laid out as drawn, so a point and a character agree.
QTextLine laidOut(QTextLayout &layout)
{
    // The huge width keeps ordinary code lines from wrapping; painting and probing share this
    // layout, so an x position maps to the character drawn there.
    layout.beginLayout();
    QTextLine textLine = layout.createLine();
    if (textLine.isValid())
        textLine.setLineWidth(100000);
    layout.endLayout();
    return textLine;
}

} // namespace

// Where the parts of a preview go in its box.
struct ToolRow::Block {
    bool long_ = false;
    int shownLines = 0;
    int lineSpacing = 0;
    int height = 0;
    QString toggle;
    QRect toggleRect;
    QRect textArea;
};

ToolRow::ToolRow(RowHost &host) : m_host(host) {}

// Highlights still in flight hold a weak pointer to this flag and stop when they find it gone or
// false, so none touches a destroyed row.
ToolRow::~ToolRow()
{
    *m_alive = false;
}

ToolRow::Preview &ToolRow::preview(const QString &id, const QString &code, const std::optional<QString> &file, bool dark)
{
    // Pruning runs only when a new id arrives with more than 400 entries held; it also drops the
    // scroll position and selection of entries that aren't expanded.
    if (m_previews.size() > keptPreviews && !m_previews.contains(id)) {
        // Only a reader's choice to expand is worth keeping; colours come back on demand.
        for (auto it = m_previews.begin(); it != m_previews.end();)
            it = it->expanded ? std::next(it) : m_previews.erase(it);
    }
    Preview &preview = m_previews[id];
    // A new entry's code is empty, so empty code would not look changed; the isEmpty() test still
    // splits it into one empty line, which painting and probing index. This must come before
    // preview.code is overwritten.
    if (preview.lines.isEmpty() || preview.code != code)
        preview.lines = code.split(u'\n');
    if (preview.code != code || preview.dark != dark) {
        // New code or the other look: the old colours stay until the new ones come.
        if (preview.code != code)
            preview.styled.reset();
        preview.code = code;
        preview.dark = dark;
        preview.requested = false;
    }
    const std::optional<QString> language = file ? CodeHighlighter::language(*file) : std::nullopt;
    if (!preview.requested && language) {
        // Set before the call so that repaints during the wait don't start a second request.
        preview.requested = true;
        // Everything is passed as a parameter, because parameters are kept in the coroutine's
        // frame while captures would die with the temporary lambda.
        [](ToolRow *self, std::weak_ptr<bool> alive, QString id, QString code, QString language,
           bool dark) -> QCoro::Task<> {
            std::optional<CodeHighlighter::Styled> styled = co_await CodeHighlighter::highlight(code, language, dark);
            const std::shared_ptr<bool> living = alive.lock();
            if (!living || !*living)
                co_return;
            // The entry is looked up again, since it may have been pruned or moved during the
            // wait; a result for earlier code or the other look is dropped.
            const auto it = self->m_previews.find(id);
            if (it == self->m_previews.end() || it->code != code || it->dark != dark)
                co_return;
            it->styled = std::move(styled);
            self->m_host.refresh();
        }(this, m_alive, id, code, *language, dark);
    }
    return preview;
}

const ToolRow::Preview *ToolRow::existing(const QString &id) const
{
    const auto it = m_previews.constFind(id);
    return it == m_previews.cend() ? nullptr : &*it;
}

ToolRow::Block ToolRow::block(const RowContext &c, const QString &code, bool expanded, const QRect &box) const
{
    const RowStyle &g = c.style;
    // Matches the number of pieces split() yields, so an index below shownLines is valid in
    // preview.lines; a trailing newline counts as one more, empty line.
    const qsizetype lineCount = code.count(u'\n') + 1;
    Block b;
    b.long_ = lineCount > previewLines;
    b.shownLines = expanded || !b.long_ ? int(lineCount) : previewLines;
    const QFontMetrics cm(g.code);
    const QFontMetrics caption(g.caption);
    b.lineSpacing = cm.lineSpacing() + g.s(3);
    // The last line needs no gap after it. With a spacing of 20 that includes a gap of 3, twelve
    // lines take 237; a caption height of 15 makes the toggle 25, and the block is 12 + 237 + 12 +
    // 25 = 286 high.
    const int textHeight = b.shownLines * b.lineSpacing - g.s(3);
    const int toggleHeight = b.long_ ? caption.height() + 10 : 0;
    b.height = 12 + textHeight + 12 + toggleHeight;
    b.toggle = expanded ? QStringLiteral("Show less") : QStringLiteral("Show all %1 lines").arg(lineCount);
    b.toggleRect = QRect(box.left() + 14, box.top() + 12 + textHeight + 12, caption.horizontalAdvance(b.toggle),
                         caption.height());
    b.textArea = QRect(box.left() + 14, box.top() + 12, std::max(1, box.width() - 28), textHeight);
    return b;
}

int ToolRow::measure(const RowContext &c, int width)
{
    const TurnPart &part = c.turn.rows()[c.row];
    int height = QFontMetrics(c.style.callout).height();
    if (part.preview) {
        // Uses existing() rather than preview(), so measuring neither adds entries nor starts
        // highlighting; an unknown row measures as collapsed.
        const Preview *known = existing(c.id);
        height += 6 + block(c, *part.preview, known && known->expanded, QRect(0, 0, width, 0)).height;
    }
    return height;
}

void ToolRow::paint(const RowContext &c, QPainter &p, const QRect &box)
{
    const TurnPart &part = c.turn.rows()[c.row];
    const RowStyle &g = c.style;
    const PartRows::ToolTitle title = PartRows::toolTitle(part);
    const QFontMetrics fm(g.callout);
    const int line = fm.height();
    const int y = box.top();
    const int iconSize = fm.ascent();
    const int titleLeft = box.left() + iconSize + 6;
    const QColor muted = g.c(DesignColors::textMuted);
    const auto status = PartRows::toolStatus(part.status);
    const QRectF icon(box.left(), y + (line - iconSize) / 2.0, iconSize, iconSize);
    glyph(p, status == PartRows::Status::done ? Glyph::check : status == PartRows::Status::failed ? Glyph::cross : Glyph::spinner,
          icon, muted, spinnerAngle(c.now));
    if (status == PartRows::Status::running)
        m_host.spinning(icon);
    p.setFont(g.callout);
    p.setPen(muted);
    // A long command ends in an ellipsis at the column's edge rather than running past it.
    p.drawText(QPoint(titleLeft, y + fm.ascent()),
               fm.elidedText(title.text(), Qt::ElideRight, std::max(0, box.right() + 1 - titleLeft)));
    if (title.fileName) {
        const int fx = titleLeft + fm.horizontalAdvance(title.tool + QStringLiteral(" \u00B7 "));
        p.setPen(QPen(g.c(DesignColors::textFaint), 1));
        p.drawLine(fx, y + fm.ascent() + 2, fx + fm.horizontalAdvance(*title.fileName), y + fm.ascent() + 2);
    }
    if (part.preview) {
        Preview &shown = preview(c.id, *part.preview, part.file, g.dark);
        paintPreview(c, p, shown, QRect(box.left(), y + line + 6, box.width(), 0));
    }
}

void ToolRow::hitTest(const RowContext &c, const QRect &box, RowProbe &probe)
{
    const TurnPart &part = c.turn.rows()[c.row];
    const QFontMetrics fm(c.style.callout);
    const int line = fm.height();
    if (part.preview)
        probePreview(c, preview(c.id, *part.preview, part.file, c.style.dark),
                     QRect(box.left(), box.top() + line + 6, box.width(), 0), probe);
    const PartRows::ToolTitle title = PartRows::toolTitle(part);
    const int titleLeft = box.left() + fm.ascent() + 6;
    // Tested after the preview, so a hit on the title replaces one set there.
    if (title.fileName && QRect(titleLeft, box.top(), fm.horizontalAdvance(title.text()), line).contains(probe.at)) {
        probe.hit = RowHit::file;
        probe.payload = *part.file;
        probe.tip = *part.file;
    }
}

void ToolRow::probePreview(const RowContext &c, const Preview &preview, const QRect &box, RowProbe &probe) const
{
    const Block b = block(c, preview.code, preview.expanded, box);
    const QRect &textArea = b.textArea;
    // During a drag only the preview named by it answers, even when the pointer has left its text;
    // without a drag the pointer must be inside.
    if (b.shownLines > 0 && (probe.dragging == c.id || (probe.dragging.isEmpty() && textArea.contains(probe.at)))) {
        const int line = std::clamp((probe.at.y() - textArea.top()) / std::max(1, b.lineSpacing), 0, b.shownLines - 1);
        QTextLayout layout(preview.lines[line], c.style.code);
        const QTextLine textLine = laidOut(layout);
        int column = 0;
        // Above the text means its very start and below the last line its very end, so a drag past
        // an edge selects to that edge; otherwise scrollX turns the box position into one in the
        // line.
        if (probe.at.y() < textArea.top())
            column = 0;
        else if (probe.at.y() >= textArea.bottom() && line == b.shownLines - 1)
            column = int(preview.lines[line].size());
        else
            column = textLine.xToCursor(probe.at.x() - textArea.left() + preview.scrollX);
        probe.hit = RowHit::previewText;
        probe.payload = c.id;
        probe.textAt = {probe.at.y() < textArea.top() ? 0 : line, column};
    }
    if (b.long_ && b.toggleRect.contains(probe.at)) {
        probe.hit = RowHit::preview;
        probe.payload = c.id;
    }
}

void ToolRow::paintPreview(const RowContext &c, QPainter &p, Preview &preview, const QRect &box)
{
    const RowStyle &g = c.style;
    const Block b = block(c, preview.code, preview.expanded, box);
    const QRect &textArea = b.textArea;
    const QFontMetrics cm(g.code);
    int widest = 0;
    // Only shown lines count, so expanding can widen the content. The widths are stored for
    // scroll(), which has no layout at hand.
    for (int i = 0; i < b.shownLines; ++i)
        widest = std::max(widest, cm.horizontalAdvance(preview.lines[i]));
    preview.contentWidth = widest;
    preview.viewWidth = textArea.width();
    // Clamped again here because a resize, new code or collapsing may have left the old offset
    // past the end.
    preview.scrollX = PreviewText::clampScroll(preview.scrollX, widest, textArea.width());

    QColor fill = g.c(DesignColors::text);
    fill.setAlphaF(0.06f);
    const QRect area(box.left(), box.top(), box.width(), b.height);
    roundedBox(p, area, 12, fill);
    p.save();
    p.setClipRect(area.adjusted(14, 0, -14, 0));
    const QColor plain = preview.styled ? preview.styled->foreground : g.c(DesignColors::text);
    const QColor marked = g.c(DesignColors::selection);
    // Long lines run out of the box rather than wrap, as code does; the reader scrolls sideways.
    qsizetype offset = 0;
    const QList<CodeHighlighter::Run> runs = preview.styled ? preview.styled->runs : QList<CodeHighlighter::Run>{};
    // Runs count from the start of the whole code, and runAt is the first that may still reach
    // this line; stopping early needs the runs sorted by start. For "ab\ncd", a run at 1 of length
    // 3 colours column 1 on the first line and column 0 on the second.
    qsizetype runAt = 0;
    for (int i = 0; i < b.shownLines; ++i) {
        const QString &text = preview.lines[i];
        QList<QTextLayout::FormatRange> formats;
        for (qsizetype r = runAt; r < runs.size() && runs[r].start < offset + text.size(); ++r) {
            const CodeHighlighter::Run &run = runs[r];
            const qsizetype from = std::max<qsizetype>(run.start, offset);
            const qsizetype to = std::min<qsizetype>(run.start + run.length, offset + text.size());
            if (to <= from)
                continue;
            QTextLayout::FormatRange range;
            range.start = int(from - offset);
            range.length = int(to - from);
            if (run.color.isValid())
                range.format.setForeground(run.color);
            if (run.bold)
                range.format.setFontWeight(QFont::DemiBold);
            if (run.italic)
                range.format.setFontItalic(true);
            formats.append(range);
        }
        while (runAt < runs.size() && runs[runAt].start + runs[runAt].length <= offset + text.size())
            ++runAt;
        QTextLayout layout(text, g.code);
        layout.setFormats(formats);
        laidOut(layout);
        QList<QTextLayout::FormatRange> selections;
        if (preview.selection) {
            const auto [from, to] = PreviewText::columnsOn(preview.lines, *preview.selection, i);
            if (to > from) {
                QTextLayout::FormatRange range;
                range.start = from;
                range.length = to - from;
                range.format.setBackground(marked);
                selections.append(range);
            }
        }
        p.setPen(plain);
        layout.draw(&p, QPointF(textArea.left() - preview.scrollX, textArea.top() + i * b.lineSpacing), selections);
        // The extra 1 is the newline that split() removed; without it the colours would drift
        // right by one more character each line.
        offset += text.size() + 1;
    }
    p.restore();
    // Where the box shows a part of wider lines: a slim bar under them says which part.
    if (widest > textArea.width()) {
        // The bar lies in the margin of 12 under the text, so block() needs no extra height for
        // it.
        const PreviewText::SlimBar bar =
            PreviewText::slimBar(textArea.left(), textArea.width(), widest, textArea.width(), preview.scrollX, g.s(24));
        QColor thumb = g.c(DesignColors::text);
        thumb.setAlphaF(0.25f);
        roundedBox(p, QRectF(bar.thumbLeft, textArea.bottom() + 5, bar.thumbWidth, 3), 1.5, thumb);
    }
    if (b.long_) {
        p.setFont(g.caption);
        p.setPen(g.c(DesignColors::textMuted));
        p.drawText(b.toggleRect, Qt::AlignLeft | Qt::AlignVCenter, b.toggle);
    }
}

void ToolRow::select(const QString &id, PreviewText::Position at)
{
    // Clearing first keeps at most one preview selected, the one m_selected names. The new
    // selection is empty, with both ends at the same position.
    clearSelection();
    m_selected = id;
    m_previews[id].selection = PreviewText::Selection{at, at};
}

bool ToolRow::extendSelection(PreviewText::Position to)
{
    // The entry may have been pruned since select(), so it can be missing while m_selected is
    // still set.
    const auto it = m_previews.find(m_selected);
    if (it == m_previews.end() || !it->selection)
        return false;
    it->selection->focus = to;
    return true;
}

bool ToolRow::clearSelection()
{
    if (m_selected.isEmpty())
        return false;
    const auto it = m_previews.find(m_selected);
    if (it != m_previews.end())
        it->selection.reset();
    m_selected.clear();
    return true;
}

QString ToolRow::selectedText() const
{
    const Preview *shown = existing(m_selected);
    if (!shown || !shown->selection)
        return {};
    return PreviewText::selected(shown->lines, *shown->selection);
}

bool ToolRow::scroll(const QString &id, int dx)
{
    const auto it = m_previews.find(id);
    if (it == m_previews.end())
        return false;
    // A positive dx lowers the offset: 50 with dx 20 becomes 30, within the widths of the last
    // paint.
    it->scrollX = PreviewText::clampScroll(it->scrollX - dx, it->contentWidth, it->viewWidth);
    return true;
}

int ToolRow::scrollOf(const QString &id) const
{
    const Preview *shown = existing(id);
    return shown ? shown->scrollX : 0;
}

void ToolRow::toggleExpanded(const QString &id)
{
    // Creates the entry if needed, and being expanded then protects it from pruning; the row's
    // height can change, so it must be measured again.
    Preview &shown = m_previews[id];
    shown.expanded = !shown.expanded;
}

RowAccess ToolRow::accessible(const RowContext &c)
{
    const TurnPart &part = c.turn.rows()[c.row];
    const PartRows::ToolTitle title = PartRows::toolTitle(part);
    // The whole preview is given here, collapsed or not.
    RowAccess access{QAccessible::StaticText, title.text(), part.preview.value_or(QString()), {}, RowHit::none, {}, true};
    if (title.fileName) {
        access.role = QAccessible::Button;
        access.hint = PartRows::opensFileHint;
        access.press = RowHit::file;
        access.payload = *part.file;
    }
    return access;
}

} // namespace kestrel
