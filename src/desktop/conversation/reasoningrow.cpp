/*
 * Draws the model's reasoning as a card: a head line and, below it, a window onto the text that is
 * open while thinking or when unfolded. follow() watches the rows and tells each ReasoningState
 * when its thinking starts and ends. laidOut() works out the height the window should have, and
 * paint() starts the transitions in m_folds that lead there. measure(), scroll() and the text
 * offsets read those same transitions, so they match the window as it stands at that moment of a
 * fold.
 */
#include "desktop/conversation/transcriptrows.h"

#include "desktop/state/turncontroller.h"
#include "desktop/style/glyphs.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>

namespace kestrel {

namespace TL = TranscriptLayout;

namespace {

constexpr int keptLayouts = 400;

} // namespace

// A block's clock starts when its id is first asked for, because a missing state is created with
// `now` as its start.
ReasoningState &ReasoningRow::state(const QString &id, Date now)
{
    auto it = m_states.find(id);
    if (it == m_states.end())
        it = m_states.insert(id, ReasoningState(now));
    return *it;
}

// ids runs parallel to rows. A block first seen at 100 and found finished at 112.6 gets a duration
// of 12.6 seconds.
void ReasoningRow::follow(const QList<TurnPart> &rows, const QStringList &ids, bool running, Date now)
{
    // Only the last row can think live, and only the previous last one can have stopped.
    for (qsizetype i = std::max<qsizetype>(0, rows.size() - 2); i < rows.size(); ++i) {
        if (rows[i].type != u"reasoning")
            continue;
        const QString &id = ids[i];
        const bool active = TL::reasoningActive(rows, i, running);
        ReasoningState &block = state(id, now);
        const auto was = m_active.constFind(id);
        // A block that is already finished when first seen reports no change, so it gets no
        // duration and its title names none.
        if (was != m_active.cend() && *was != active)
            block.activeChanged(active, now);
        m_active.insert(id, active);
    }
    // Catches blocks the loop above no longer reaches: their row was removed, more than one row
    // was added since, or the turn stopped. Without this they would stay marked as active.
    for (auto it = m_active.begin(); it != m_active.end(); ++it) {
        if (it.value() && (rows.isEmpty() || ids.constLast() != it.key() || !running)) {
            it.value() = false;
            state(it.key(), now).activeChanged(false, now);
        }
    }
}

void ReasoningRow::toggle(const QString &id, bool active, Date now)
{
    // An unfolded block opens at the top of its text.
    m_scroll.remove(id);
    state(id, now).toggle(active);
}

// The maps share their row ids and are emptied together. An active mark left behind would make the
// next follow() create a new state for a row that is gone.
void ReasoningRow::clear()
{
    m_scroll.clear();
    m_states.clear();
    m_active.clear();
    m_folds.clear();
    m_text.clear();
}

// Empty until the row has been painted once, since only paint() creates a fold.
std::optional<double> ReasoningRow::window(const QString &id, double now) const
{
    const auto it = m_folds.constFind(id);
    if (it == m_folds.cend())
        return std::nullopt;
    return it->height.value(now);
}

// The height is left out here and reported by moving(): it changes the row's measured height,
// while these two change only what is drawn inside the row.
bool ReasoningRow::gliding(double now) const
{
    return std::any_of(m_folds.cbegin(), m_folds.cend(),
                       [now](const Fold &f) { return f.follow.running(now) || f.chevron.running(now); });
}

QSet<QString> ReasoningRow::moving(double now) const
{
    QSet<QString> ids;
    for (auto it = m_folds.cbegin(); it != m_folds.cend(); ++it) {
        if (it->height.running(now))
            ids.insert(it.key());
    }
    return ids;
}

ReasoningRow::Laid ReasoningRow::laidOut(const RowContext &c, int width)
{
    const QList<TurnPart> &rows = c.turn.rows();
    const RowStyle &g = c.style;
    Laid laid;
    laid.active = TL::reasoningActive(rows, c.row, c.turn.running());
    laid.headHeight = QFontMetrics(g.footnote).height() + 4;
    const auto known = m_states.constFind(c.id);
    const bool expanded = known != m_states.cend() && known->expanded();
    const QString &text = rows[c.row].text.value_or(QString());
    const int textWidth = width - 24;
    auto cached = m_text.find(c.id);
    // Text is measured again only when it or the width changed, which spares folded rows a new
    // layout at each frame.
    if (cached == m_text.end() || cached->text != text || cached->width != textWidth) {
        if (m_text.size() > keptLayouts)
            m_text.clear();
        // The clear above makes `cached` invalid, so it has to be assigned anew from the insert.
        cached = m_text.insert(c.id, Text{text, textWidth, measureWrapped(text, g.footnote, textWidth)});
    }
    laid.text = cached->height;
    // The window is as high as its text up to a limit. If the style leaves 132 unscaled, a live
    // text of 90 gets 90 and one of 500 gets 132.
    if (laid.active || expanded) {
        const int limit = g.s(laid.active ? ReasoningState::liveHeight : ReasoningState::expandedHeight);
        laid.natural = std::min(limit, laid.text.taken);
    }
    return laid;
}

int ReasoningRow::windowAt(const QString &id, const Laid &laid, bool expanded, double now) const
{
    // Folding, unfolding and the end of thinking move the window; text streaming into it does
    // not. A change not yet painted starts from where the window stands.
    const auto fold = m_folds.constFind(id);
    if (fold == m_folds.cend())
        return laid.natural;
    // Between a change of state and the next paint() the fold still holds the old state. Returning
    // its present height keeps the row from jumping before the glide has begun.
    const bool changed = fold->active != laid.active || fold->expanded != expanded;
    if (!changed && !fold->height.running(now))
        return laid.natural;
    return int(std::lround(fold->height.value(now)));
}

int ReasoningRow::heightOf(const Laid &laid, int window) const
{
    // The gap of 8 above the text exists only with an open window: a head of 20 makes 44 when
    // folded and 184 with a window of 132.
    return 12 + laid.headHeight + (window > 0 ? 8 + window : 0) + 12;
}

int ReasoningRow::measure(const RowContext &c, int width)
{
    const Laid laid = laidOut(c, width);
    const auto known = m_states.constFind(c.id);
    const bool expanded = known != m_states.cend() && known->expanded();
    return heightOf(laid, windowAt(c.id, laid, expanded, c.now));
}

void ReasoningRow::paint(const RowContext &c, QPainter &p, const QRect &box)
{
    const Laid laid = laidOut(c, box.width());
    const ReasoningState &block = state(c.id, Date{c.now});
    const double now = c.now;
    auto fold = m_folds.find(c.id);
    const double turned = block.expanded() ? 180 : 0;
    const bool fresh = fold == m_folds.end();
    // A row painted for the first time appears in its final shape, without a glide.
    if (fresh) {
        fold = m_folds.insert(c.id, Fold{Transition(laid.natural), laid.active, block.expanded(), Transition(),
                                         Transition(turned)});
    } else if (fold->active != laid.active || fold->expanded != block.expanded()) {
        fold->active = laid.active;
        fold->expanded = block.expanded();
        fold->height.setTarget(laid.natural, now, Motion::fold);
        fold->chevron.setTarget(turned, now, Motion::fold);
        // The host is told that this row's height is moving and asked for further frames, as the
        // transition is only read when something measures or paints.
        m_host.heightMoving(c.id);
        m_host.animate();
    } else if (!fold->height.running(now)) {
        // At rest, the window takes the height of streamed text at once. During a glide the target
        // is left alone, so text that arrives meanwhile counts when the glide has ended.
        fold->height.jump(laid.natural);
    }
    const int window = int(std::lround(fold->height.value(now)));
    // While it thinks, the text glides up to its newest line rather than jumping a line at a time.
    const int newest = laid.active ? newestAbove(c, laid, window) : 0;
    if (fresh || !laid.active || window <= 0)
        fold->follow.jump(newest);
    else if (fold->follow.target() != newest) {
        // If less text is hidden than before, gliding back would show an offset past the end of
        // the text, so it jumps.
        if (newest < fold->follow.target())
            fold->follow.jump(newest);
        else
            fold->follow.setTarget(newest, now, Motion::quick);
        m_host.animate();
    }

    const RowStyle &g = c.style;
    const int y = box.top();
    const QRect head(box.left() + 12, y + 12, box.width() - 24, laid.headHeight);
    // The card's height comes from this frame's window, not from the box, which may have been
    // measured at another moment.
    roundedBox(p, QRectF(box.left(), y, box.width(), heightOf(laid, window)), 12, g.c(DesignColors::surface));
    const QColor muted = g.c(DesignColors::textMuted);
    glyph(p, Glyph::brain, QRectF(head.left(), head.top() + 1, head.height() - 2, head.height() - 2), muted);
    QFont semibold = g.footnote;
    semibold.setWeight(QFont::DemiBold);
    p.setFont(semibold);
    p.setPen(muted);
    p.drawText(head.adjusted(head.height() + 6, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, block.headTitle(laid.active));
    // No chevron while thinking, as a live block can't be folded.
    if (!laid.active)
        glyph(p, Glyph::chevronDown,
              QRectF(head.right() - head.height() + 4, head.top() + 2, head.height() - 6, head.height() - 6), muted,
              fold->chevron.value(now));
    if (window > 0) {
        const QString &text = c.turn.rows()[c.row].text.value_or(QString());
        const Placed at = placed(c, laid, box, window);
        if (c.hasSelection()) {
            p.save();
            // Scrolled text starts above the window, so without the clip its marks and lines would
            // run over the head.
            p.setClipRect(at.window);
            for (const QRectF &mark : wrappedRange(text, g.footnote, at.window.width(), c.selectedFrom, c.selectedTo))
                p.fillRect(mark.translated(at.origin), g.c(DesignColors::selection));
            p.restore();
        }
        p.save();
        p.setClipRect(at.window);
        drawWrapped(p, text, g.footnote, QRect(at.origin, at.window.size()),
                    WrappedHeight{laid.text.full, laid.text.full, laid.text.taken}, muted);
        p.restore();
        // The window's top 8 % fades into the card where text is scrolled past its edge, so that
        // text trails off; with nothing above, the first line shows as clearly as the rest.
        const double above = at.window.top() - at.origin.y();
        const QRectF fade(at.window.left(), at.window.top(), at.window.width(), at.window.height() * 0.08);
        if (above > 0 && fade.height() > 0) {
            QLinearGradient mask(fade.topLeft(), fade.bottomLeft());
            QColor card = g.c(DesignColors::surface);
            // The fade grows with the hidden part: in a window of 120 it is 9.6 high, and with 4.8
            // pixels scrolled away its top is half opaque.
            card.setAlphaF(float(std::min(1.0, above / fade.height())));
            mask.setColorAt(0, card);
            // The gradient ends in the same colour at no opacity, so it only thins out and doesn't
            // shift in hue.
            card.setAlpha(0);
            mask.setColorAt(1, card);
            p.fillRect(fade, mask);
        }
    }
}

// Moves the text of a finished, unfolded block and returns whether it moved; at either end of the
// text it returns false.
bool ReasoningRow::scroll(const RowContext &c, const QRect &box, QPoint at, int dy)
{
    const Laid laid = laidOut(c, box.width());
    const auto known = m_states.constFind(c.id);
    if (laid.active || known == m_states.cend() || !known->expanded())
        return false;
    const auto fold = m_folds.constFind(c.id);
    const int window = fold != m_folds.cend() ? int(std::lround(fold->height.value(c.now))) : laid.natural;
    const Placed where = placed(c, laid, box, window);
    if (window <= 0 || !where.window.contains(at))
        return false;
    const int was = m_scroll.value(c.id);
    // `now` is the new offset in pixels here, not a time. With 300 of text and 270 shown, 50 more
    // from offset 20 stops at 30.
    const int now = std::clamp(was + dy, 0, std::max(0, laid.text.full - where.window.height()));
    if (now == was)
        return false;
    m_scroll.insert(c.id, now);
    m_host.refresh();
    return true;
}

int ReasoningRow::shownHeight(const RowContext &c, const Laid &laid, int window) const
{
    const int spacing = QFontMetrics(c.style.footnote).lineSpacing();
    // Rounded down to whole lines so that no line is cut at the edge: a window of 132 with a
    // spacing of 15 shows 8 lines, 120 pixels. Of a text of 300, newestAbove() then gives 180.
    const int lines = window / spacing;
    return lines > 0 ? std::min(laid.text.full, lines * spacing) : laid.text.full;
}

int ReasoningRow::newestAbove(const RowContext &c, const Laid &laid, int window) const
{
    return std::max(0, laid.text.full - shownHeight(c, laid, window));
}

ReasoningRow::Placed ReasoningRow::placed(const RowContext &c, const Laid &laid, const QRect &box, int window) const
{
    const int shown = shownHeight(c, laid, window);
    const QRect text(box.left() + 12, box.top() + 12 + laid.headHeight + 8, box.width() - 24, shown);
    // Live, the newest lines are in view (or on their way); unfolded, the text is where the
    // reader scrolled it.
    int above = 0;
    if (laid.active) {
        above = newestAbove(c, laid, window);
        const auto fold = m_folds.constFind(c.id);
        // The gliding offset is capped by the newest one, or a text that became shorter would be
        // pushed out of the window.
        if (fold != m_folds.cend())
            above = std::min(above, int(std::lround(fold->follow.value(c.now))));
    } else {
        // The stored offset may come from a narrower layout with more lines, so it is held inside
        // the present text each time.
        above = std::clamp(m_scroll.value(c.id), 0, std::max(0, laid.text.full - shown));
    }
    return {text, text.topLeft() - QPoint(0, above)};
}

QString ReasoningRow::selectable(const RowContext &c, int width)
{
    const Laid laid = laidOut(c, width);
    const auto fold = m_folds.constFind(c.id);
    const double window = fold != m_folds.cend() ? fold->height.value(c.now) : laid.natural;
    return window > 0 ? c.turn.rows()[c.row].text.value_or(QString()) : QString();
}

int ReasoningRow::offsetAt(const RowContext &c, const QRect &box, QPoint at)
{
    const Laid laid = laidOut(c, box.width());
    const auto fold = m_folds.constFind(c.id);
    const int window = fold != m_folds.cend() ? int(std::lround(fold->height.value(c.now))) : laid.natural;
    if (window <= 0)
        return 0;
    const Placed where = placed(c, laid, box, window);
    // at.origin moves up with the scroll offset, so subtracting it turns the point into a place in
    // the whole text.
    return wrappedOffsetAt(c.turn.rows()[c.row].text.value_or(QString()), c.style.footnote, where.window.width(),
                           at - where.origin);
}

void ReasoningRow::hitTest(const RowContext &c, const QRect &box, RowProbe &probe)
{
    const int headHeight = QFontMetrics(c.style.footnote).height() + 4;
    // Head plus 24 is exactly the height of a folded card, so all of it reacts; on an open card
    // the text below stays free for selecting. The head height must match the one in laidOut().
    if (QRect(box.left(), box.top(), box.width(), headHeight + 24).contains(probe.at)) {
        probe.hit = RowHit::reasoning;
        probe.payload = c.id;
    }
}

RowAccess ReasoningRow::accessible(const RowContext &c)
{
    const bool active = TL::reasoningActive(c.turn.rows(), c.row, c.turn.running());
    const auto known = m_states.constFind(c.id);
    // An unknown block gets a temporary state, folded and without duration, so that asking for its
    // description stores nothing and starts no clock.
    const ReasoningState block = known != m_states.cend() ? *known : ReasoningState(Date{c.now});
    RowAccess access{QAccessible::Button, block.accessibleLabel(active), {}, {}, RowHit::reasoning, c.id, !active};
    if (block.showsText(active))
        access.value = c.turn.rows()[c.row].text.value_or(QString());
    return access;
}

} // namespace kestrel
