/*
 * Lays out, paints and probes the transcript card of a subagent run. Measuring, painting and hit
 * testing go through laidOut(), which keeps one layout per row id, so the height reserved, drawn
 * and clicked is the same at a given width. Whether the card leads anywhere is asked of
 * SubagentCard::route() each time, and the chevron, the click and the accessible link follow that
 * one answer.
 */
#include "desktop/conversation/transcriptrows.h"

#include "desktop/conversation/subagent.h"
#include "desktop/state/turncontroller.h"
#include "desktop/style/glyphs.h"

#include <QFontMetrics>
#include <QPainter>

namespace kestrel {

namespace {

constexpr int keptLayouts = 400;

QString descriptionOf(const TurnPart &part)
{
    return part.subagent ? part.subagent->description.value_or(QString()) : QString();
}

} // namespace

// The reference points into the cache, so use it before laying out another row, which may clear or
// move the entries.
const SubagentRow::Laid &SubagentRow::laidOut(const RowContext &c, int width)
{
    const QString description = descriptionOf(c.turn.rows()[c.row]);
    const auto found = m_laid.constFind(c.id);
    // A layout is reused only while description and width both match; a change in either replaces
    // the entry under the same id.
    if (found != m_laid.cend() && found->description == description && found->width == width)
        return *found;
    if (m_laid.size() > keptLayouts)
        m_laid.clear();
    const RowStyle &g = c.style;
    Laid laid;
    laid.description = description;
    laid.width = width;
    laid.textLeft = 12 + g.s(18) + 10;
    // Leaves room for the chevron on the right: if g.s() returned its argument, a width of 400
    // would give textLeft 40 and textWidth 331.
    laid.textWidth = width - 1 - 12 - g.s(16) - laid.textLeft;
    int height = 12 + QFontMetrics(g.headline).height();
    if (!description.isEmpty()) {
        laid.descriptionHeight = measureWrapped(description, g.callout, laid.textWidth, 2);
        height += 2 + laid.descriptionHeight.taken;
    }
    laid.height = height + 12;
    return *m_laid.insert(c.id, std::move(laid));
}

int SubagentRow::measure(const RowContext &c, int width)
{
    return laidOut(c, width).height;
}

void SubagentRow::paint(const RowContext &c, QPainter &p, const QRect &box)
{
    const Laid &laid = laidOut(c, box.width());
    const TurnPart &part = c.turn.rows()[c.row];
    const RowStyle &g = c.style;
    const int y = box.top();
    const int height = laid.height;
    const int textLeft = box.left() + laid.textLeft;
    const QFontMetrics titleMetrics(g.headline);
    roundedBox(p, QRectF(box.left(), y, box.width(), height), 12, g.c(DesignColors::surface));
    const QColor muted = g.c(DesignColors::textMuted);
    const QRectF icon(box.left() + 12, y + height / 2.0 - g.s(8), g.s(16), g.s(16));
    const auto status = SubagentCard::status(part);
    glyph(p, status == SubagentCard::Status::running ? Glyph::spinner
              : status == SubagentCard::Status::failed ? Glyph::cross : Glyph::check,
          icon, muted, spinnerAngle(c.now));
    if (status == SubagentCard::Status::running)
        m_host.spinning(icon);
    QFont titleFont = g.callout;
    titleFont.setWeight(QFont::DemiBold);
    p.setFont(titleFont);
    p.setPen(g.c(DesignColors::text));
    const QString title = SubagentCard::agentTitle(part.subagent ? part.subagent->agent : std::nullopt);
    p.drawText(QPoint(textLeft, y + 12 + titleMetrics.ascent()), title);
    // The same flag makes isRunning() true, so this badge goes with a spinner.
    if (part.subagent && part.subagent->background.value_or(false)) {
        const int bx = textLeft + QFontMetrics(titleFont).horizontalAdvance(title) + 6;
        const QFont badge = g.scaled(9.0 / 13);
        const QFontMetrics bm(badge);
        const QRect pill(bx, y + 12, bm.horizontalAdvance(SubagentCard::backgroundBadge) + 12, bm.height() + 4);
        QColor fill = g.c(DesignColors::text);
        fill.setAlphaF(0.08f);
        roundedBox(p, pill, pill.height() / 2.0, fill);
        p.setFont(badge);
        p.setPen(muted);
        p.drawText(pill, Qt::AlignCenter, SubagentCard::backgroundBadge);
    }
    // The 14 is the top margin of 12 and the gap of 2 that laidOut() counted; changing one side
    // alone would shift the text out of the measured height.
    if (!laid.description.isEmpty())
        drawWrapped(p, laid.description, g.callout, QRect(textLeft, y + 14 + titleMetrics.height(), laid.textWidth, 0),
                    laid.descriptionHeight, muted);
    if (SubagentCard::route(part, c.turn.project()))
        glyph(p, Glyph::chevronRight, QRectF(box.right() - 12 - g.s(12), y + height / 2.0 - g.s(6), g.s(12), g.s(12)),
              g.c(DesignColors::textFaint));
}

void SubagentRow::hitTest(const RowContext &c, const QRect &box, RowProbe &probe)
{
    if (!SubagentCard::route(c.turn.rows()[c.row], c.turn.project()))
        return;
    // The height comes from the layout rather than from box, so only the card's own area answers.
    if (QRect(box.left(), box.top(), box.width(), laidOut(c, box.width()).height).contains(probe.at)) {
        probe.hit = RowHit::subagent;
        probe.payload = c.id;
    }
}

RowAccess SubagentRow::accessible(const RowContext &c)
{
    const TurnPart &part = c.turn.rows()[c.row];
    RowAccess access{QAccessible::StaticText,
                     SubagentCard::agentTitle(part.subagent ? part.subagent->agent : std::nullopt),
                     descriptionOf(part), {}, RowHit::none, {}, true};
    // The press and payload equal those hitTest() reports; without a route the card stays plain
    // text.
    if (SubagentCard::route(part, c.turn.project())) {
        access.role = QAccessible::Link;
        access.hint = SubagentCard::opensHint;
        access.press = RowHit::subagent;
        access.payload = c.id;
    }
    return access;
}

} // namespace kestrel
