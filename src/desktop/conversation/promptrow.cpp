/*
 * Lays out and draws the user's prompt as a bubble at the right edge of its row, with the names of
 * attached files on lines of their own below the text. laidOut() does all the measuring and keeps
 * the result by row id; measuring, painting, selecting and hit offsets all read that one result,
 * so they agree on where each line stands. Only the prompt text can be selected: the attachment
 * names have no offsets.
 */
#include "desktop/conversation/transcriptrows.h"

#include "desktop/state/turncontroller.h"
#include "desktop/style/glyphs.h"

#include <QFontMetrics>
#include <QPainter>

namespace kestrel {

namespace TL = TranscriptLayout;

namespace {

constexpr int keptLayouts = 400;

} // namespace

// The reference points into m_laid, and the next call may clear that cache, so a caller must be
// done with it before asking for another row. An entry counts only while both text and width
// match.
const PromptRow::Laid &PromptRow::laidOut(const RowContext &c, int width)
{
    const QString &text = c.turn.rows()[c.row].text.value_or(QString());
    const auto found = m_laid.constFind(c.id);
    if (found != m_laid.cend() && found->text == text && found->width == width)
        return *found;
    // Clearing comes before the insert below, so the entry handed back survives it.
    if (m_laid.size() > keptLayouts)
        m_laid.clear();
    Laid laid;
    laid.text = text;
    laid.width = width;
    laid.prompt = TL::userPrompt(text);
    const RowStyle &g = c.style;
    // 28 is the bubble's padding, 14 pixels at each side.
    const int inner = width - g.s(TL::userInset) - 28;
    const QFontMetrics fm(g.body);
    const auto natural = [&fm](const QString &t, int w) {
        return fm.boundingRect(QRect(0, 0, std::max(w, 1), 100000), Qt::TextWordWrap, t).width();
    };
    // The names of attached files stand on their own line, behind a painted paperclip.
    laid.clip = fm.height();
    laid.indent = laid.prompt.attachments ? laid.clip + 4 : 0;
    // Without attachments even an empty prompt keeps its body; only a prompt made of nothing but
    // attachments drops it.
    laid.body = !laid.prompt.text.isEmpty() || !laid.prompt.attachments;
    int want = laid.body ? natural(laid.prompt.text, inner) : 0;
    if (laid.prompt.attachments)
        want = std::max(want, laid.indent + natural(*laid.prompt.attachments, inner - laid.indent));
    // The bubble shrinks to its widest line: with 400 inside and 120 wanted it is 148 wide and the
    // text wraps at 120; a line wanting 600 is held to 400.
    laid.bubbleWidth = std::min(inner, std::max(want, 1)) + 28;
    laid.textWidth = laid.bubbleWidth - 28;
    int th = 0;
    if (laid.body) {
        laid.textHeight = measureWrapped(laid.prompt.text, g.body, laid.textWidth);
        th = laid.textHeight.taken;
    }
    // One line is left blank between text and names: text 40 high with a line spacing of 17 puts
    // the names at 57.
    laid.namesTop = laid.body ? th + fm.lineSpacing() : 0;
    if (laid.prompt.attachments) {
        laid.namesHeight = measureWrapped(*laid.prompt.attachments, g.body, laid.textWidth - laid.indent);
        th = laid.namesTop + laid.namesHeight.taken;
    }
    laid.height = th + 20;
    return *m_laid.insert(c.id, std::move(laid));
}

int PromptRow::measure(const RowContext &c, int width)
{
    return laidOut(c, width).height;
}

QPoint PromptRow::textOrigin(const Laid &laid, const QRect &box)
{
    // QRect::right() is the last pixel inside, hence the +1. In a box from 0 to 499 a bubble of
    // 148 starts at 352 and its text at 366. paint() must use the same sums.
    return QPoint(box.right() - laid.bubbleWidth + 1 + 14, box.top() + 10);
}

QString PromptRow::selectable(const RowContext &c, int width)
{
    const Laid &laid = laidOut(c, width);
    return laid.body ? laid.prompt.text : QString();
}

int PromptRow::offsetAt(const RowContext &c, const QRect &box, QPoint at)
{
    const Laid &laid = laidOut(c, box.width());
    if (!laid.body)
        return 0;
    return wrappedOffsetAt(laid.prompt.text, c.style.body, laid.textWidth, at - textOrigin(laid, box));
}

void PromptRow::paint(const RowContext &c, QPainter &p, const QRect &box)
{
    const Laid &laid = laidOut(c, box.width());
    const RowStyle &g = c.style;
    const QRect bubble(box.right() - laid.bubbleWidth + 1, box.top(), laid.bubbleWidth, laid.height);
    roundedBox(p, bubble, 12, g.c(DesignColors::fill));
    const QRect inside = bubble.adjusted(14, 10, -14, -10);
    // The marks are filled before the text is drawn, or they would cover it.
    if (laid.body && c.hasSelection()) {
        for (const QRectF &mark : wrappedRange(laid.prompt.text, g.body, laid.textWidth, c.selectedFrom, c.selectedTo))
            p.fillRect(mark.translated(textOrigin(laid, box)), g.c(DesignColors::selection));
    }
    if (laid.body)
        drawWrapped(p, laid.prompt.text, g.body, inside, laid.textHeight, g.c(DesignColors::text));
    if (laid.prompt.attachments) {
        const int top = inside.top() + laid.namesTop;
        glyph(p, Glyph::paperclip, QRectF(inside.left(), top, laid.clip, laid.clip), g.c(DesignColors::textMuted));
        drawWrapped(p, *laid.prompt.attachments, g.body,
                    QRect(inside.left() + laid.indent, top, laid.textWidth - laid.indent, 0), laid.namesHeight,
                    g.c(DesignColors::text));
    }
}

RowAccess PromptRow::accessible(const RowContext &c)
{
    return {QAccessible::StaticText, c.turn.rows()[c.row].text.value_or(QString()), {}, {}, RowHit::none, {}, true};
}

} // namespace kestrel
