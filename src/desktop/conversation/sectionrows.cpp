/*
 * Measures, draws and describes the transcript rows that belong to a whole turn: plan, changed
 * files, error, background jobs, loading and working line. Each row reads its data from the turn
 * in the RowContext. The measuring, painting and hit testing of a row repeat the same paddings and
 * font heights, so a change to one has to be made in the others too. Most rows keep nothing
 * between calls; the plan keeps its last height, and the working line keeps its text, fade and
 * ring so that it can move them smoothly.
 */
#include "desktop/conversation/transcriptrows.h"

#include "desktop/conversation/backgroundwork.h"
#include "desktop/conversation/partrows.h"
#include "desktop/conversation/todolist.h"
#include "desktop/conversation/todolistview.h"
#include "desktop/conversation/usagebadge.h"
#include "desktop/state/activity.h"
#include "desktop/state/turncontroller.h"
#include "desktop/style/glyphs.h"
#include "desktop/style/tabulardigits.h"

#include <QFontMetrics>
#include <QPainter>

#include <cmath>

namespace kestrel {

namespace TL = TranscriptLayout;

int PlanRow::measure(const RowContext &c, int width)
{
    const QList<TodoItem> &todos = c.turn.todos();
    if (!m_height || m_height->width != width || m_height->todos != todos) {
        const RowStyle &g = c.style;
        // Without a painter the same function only yields the height, so measured and drawn card
        // follow one layout.
        m_height = Measured{todos, width,
                            drawTodoCard(nullptr, QRect(0, 0, width, 0), todos, g.caption, g.footnote, g.dark)};
    }
    return m_height->height;
}

void PlanRow::paint(const RowContext &c, QPainter &p, const QRect &box)
{
    const RowStyle &g = c.style;
    drawTodoCard(&p, QRect(box.left(), box.top(), box.width(), 0), c.turn.todos(), g.caption, g.footnote, g.dark);
}

namespace {

int changeLineHeight(const RowStyle &g)
{
    return QFontMetrics(g.caption).height() + 6;
}

// Distance from the card's top to its first file line: padding, heading and gap. With a caption
// height of 15 this is 33 and each line takes 21, so three files make a card of 33 + 63 + 6 = 102.
int changesTop(const RowStyle &g)
{
    return 12 + QFontMetrics(g.caption).height() + 6;
}

} // namespace

int ChangesRow::measure(const RowContext &c, int)
{
    return changesTop(c.style) + int(c.turn.diffs().size()) * changeLineHeight(c.style) + 6;
}

void ChangesRow::paint(const RowContext &c, QPainter &p, const QRect &box)
{
    const RowStyle &g = c.style;
    const QList<FileDiff> &diffs = c.turn.diffs();
    const QFontMetrics cm(g.caption);
    const int y = box.top();
    const int line = changeLineHeight(g);
    roundedBox(p, QRectF(box.left(), y, box.width(), measure(c, box.width())), 12, g.c(DesignColors::surface));
    QFont semibold = g.caption;
    semibold.setWeight(QFont::DemiBold);
    p.setFont(semibold);
    p.setPen(g.c(DesignColors::textMuted));
    p.drawText(QPoint(box.left() + 12, y + 12 + cm.ascent()), PartRows::changesHeading);
    int ry = y + changesTop(g);
    const QFont path = g.mono(10.0 / 13);
    const QFontMetrics pm(path);
    for (const FileDiff &diff : diffs) {
        const PartRows::ChangeLine l = PartRows::changeLine(diff, true);
        // The counts get their room first and the path is cut to what is left: in a box of 500,
        // counts needing 68 leave 408 after the padding of 12 at each side.
        const int countsWidth = cm.horizontalAdvance(l.added + u"  " + l.removed) + 8;
        const int pathWidth = box.width() - 24 - countsWidth;
        p.setFont(path);
        p.setPen(g.c(DesignColors::text));
        const QString shown = pm.elidedText(l.path, Qt::ElideMiddle, pathWidth);
        // The path uses the caption's ascent although its font is another, so that path and counts
        // stand on one baseline.
        p.drawText(QPoint(box.left() + 12, ry + cm.ascent()), shown);
        // A path that opens is underlined, fainter than its text.
        if (l.opens) {
            p.setPen(QPen(g.c(DesignColors::textFaint), 1));
            const int under = ry + cm.ascent() + 2;
            p.drawLine(box.left() + 12, under, box.left() + 12 + pm.horizontalAdvance(shown), under);
        }
        p.setFont(g.caption);
        p.setPen(g.c(DesignColors::success));
        // Laid out from the right: the removed count ends at the padding, and the added count ends
        // 8 pixels before it.
        const int rx = box.right() - 12 - cm.horizontalAdvance(l.removed);
        p.drawText(QPoint(rx - 8 - cm.horizontalAdvance(l.added), ry + cm.ascent()), l.added);
        p.setPen(g.c(DesignColors::danger));
        p.drawText(QPoint(rx, ry + cm.ascent()), l.removed);
        ry += line;
    }
}

void ChangesRow::hitTest(const RowContext &c, const QRect &box, RowProbe &probe)
{
    const QList<FileDiff> &diffs = c.turn.diffs();
    const int line = changeLineHeight(c.style);
    for (qsizetype i = 0; i < diffs.size(); ++i) {
        // The same line positions as in paint(), over the full width of the card. They don't
        // overlap, so at most one file matches.
        const QRect area(box.left(), box.top() + changesTop(c.style) + int(i) * line, box.width(), line);
        if (!area.contains(probe.at))
            continue;
        probe.tip = diffs[i].file; // the path may be cut in its middle
        // The full path shows on hover for each file, but only a path that opens becomes a click
        // target.
        if (PartRows::changeLine(diffs[i], true).opens) {
            probe.hit = RowHit::file;
            probe.payload = diffs[i].file;
        }
    }
}

int ErrorRow::measure(const RowContext &c, int width)
{
    const QFontMetrics fm(c.style.callout);
    // The wrapping width must equal the one in paint(), which leaves the font height plus 6 for
    // the icon; otherwise the text could take more lines than the row has room for.
    return wrappedText(nullptr, c.turn.error().value_or(QString()), c.style.callout,
                       QRect(0, 0, width - fm.height() - 6, 0), {});
}

void ErrorRow::paint(const RowContext &c, QPainter &p, const QRect &box)
{
    const RowStyle &g = c.style;
    const QFontMetrics fm(g.callout);
    const QColor muted = g.c(DesignColors::textMuted);
    glyph(p, Glyph::triangle, QRectF(box.left(), box.top() + 1, fm.ascent(), fm.ascent()), muted);
    wrappedText(&p, c.turn.error().value_or(QString()), g.callout,
                QRect(box.left() + fm.height() + 6, box.top(), box.width() - fm.height() - 6, 0), muted);
}

int BackgroundRow::measure(const RowContext &c, int)
{
    const QFontMetrics cm(c.style.caption);
    const int row = QFontMetrics(c.style.footnote).height() + 6;
    // Top padding, heading, gap, jobs, gap, footer, bottom padding. With a caption of 15 and a
    // footnote of 17, two jobs take 12 + 15 + 8 + 46 + 2 + 15 + 12 = 110.
    return 12 + cm.height() + 8 + int(c.turn.backgroundWork().size()) * row + 2 + cm.height() + 12;
}

void BackgroundRow::paint(const RowContext &c, QPainter &p, const QRect &box)
{
    const RowStyle &g = c.style;
    const QList<BackgroundJob> &jobs = c.turn.backgroundWork();
    const QFontMetrics cm(g.caption);
    const QFontMetrics fm(g.footnote);
    const int y = box.top();
    const int row = fm.height() + 6;
    const QColor muted = g.c(DesignColors::textMuted);
    roundedBox(p, QRectF(box.left(), y, box.width(), measure(c, box.width())), 12, g.c(DesignColors::surface));
    const int dot = g.s(6);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(g.c(DesignColors::accent));
    p.drawEllipse(QRectF(box.left() + 12, y + 12 + (cm.height() - dot) / 2.0, dot, dot));
    QFont semibold = g.caption;
    semibold.setWeight(QFont::DemiBold);
    p.setFont(semibold);
    p.setPen(muted);
    // 32 is the padding of 12 at both sides plus the gap of 8 after the dot. Heading and count
    // share this rectangle, one aligned left and the other right.
    const QRect head(box.left() + 12 + dot + 8, y + 12, box.width() - 32 - dot, cm.height());
    p.drawText(head, Qt::AlignLeft | Qt::AlignVCenter, BackgroundWork::heading);
    if (const auto count = BackgroundWork::countText(jobs)) {
        p.setFont(g.caption);
        p.drawText(head, Qt::AlignRight | Qt::AlignVCenter, *count);
    }
    // QRect::bottom() is the last pixel inside, so 9 makes a gap of 8, the same as in measure()
    // and hitTest().
    int ry = head.bottom() + 9;
    const Date now{c.now};
    const QFont title = g.mono(10.0 / 13);
    for (const BackgroundJob &job : jobs) {
        glyph(p, BackgroundWork::isSubagent(job) ? Glyph::people : Glyph::terminal,
              QRectF(box.left() + 12, ry + 1, cm.height() - 2, cm.height() - 2), g.c(DesignColors::accent));
        // A job without a start time has an empty text of no width here, and its title may use
        // that room.
        const QString elapsed = job.started ? BackgroundWork::elapsed(*job.started, now) : QString();
        const int ew = cm.horizontalAdvance(elapsed);
        p.setFont(title);
        p.setPen(g.c(DesignColors::text));
        const int tx = box.left() + 12 + cm.height() + 8;
        p.drawText(QPoint(tx, ry + fm.ascent()),
                   QFontMetrics(title).elidedText(BackgroundWork::title(job), Qt::ElideMiddle, box.right() - 12 - ew - 8 - tx));
        p.setFont(g.caption);
        p.setPen(g.c(DesignColors::textFaint));
        p.drawText(QPoint(box.right() - 12 - ew, ry + fm.ascent()), elapsed);
        ry += row;
    }
    // The footer sets no font or colour of its own: it takes over those of the last job's elapsed
    // time, so a change to that drawing shows here too.
    p.drawText(QPoint(box.left() + 12, ry + 2 + cm.ascent()), BackgroundWork::footer(jobs));
}

void BackgroundRow::hitTest(const RowContext &c, const QRect &box, RowProbe &probe)
{
    // A job's title, cut in its middle when long, shows whole on hover.
    const QList<BackgroundJob> &jobs = c.turn.backgroundWork();
    const int top = box.top() + 12 + QFontMetrics(c.style.caption).height() + 8;
    const int row = QFontMetrics(c.style.footnote).height() + 6;
    // Tested before dividing, because integer division rounds towards zero: 5 pixels above the
    // list would otherwise give index 0 and show the first job's title.
    if (probe.at.y() < top)
        return;
    // 30 pixels below the top with rows of 23 gives index 1. Points on the footer give an index
    // past the last job or its bottom edge, so the size is checked below.
    const qsizetype i = (probe.at.y() - top) / row;
    if (i < jobs.size())
        probe.tip = jobs[i].title;
}

int LoadingRow::measure(const RowContext &c, int)
{
    return QFontMetrics(c.style.callout).height();
}

void LoadingRow::paint(const RowContext &c, QPainter &p, const QRect &box)
{
    const RowStyle &g = c.style;
    const QFontMetrics fm(g.callout);
    const QColor muted = g.c(DesignColors::textMuted);
    const QRectF spinner(box.left(), box.top() + 1, fm.ascent(), fm.ascent());
    // The angle follows from the time alone, so the spinner turns only by being painted again; the
    // host is handed its rectangle for that.
    glyph(p, Glyph::spinner, spinner, muted, spinnerAngle(c.now));
    m_host.spinning(spinner);
    p.setFont(g.callout);
    p.setPen(muted);
    p.drawText(QPoint(box.left() + fm.ascent() + 8, box.top() + fm.ascent()), TL::loadingText);
}

int WorkingRow::measure(const RowContext &c, int)
{
    return QFontMetrics(c.style.callout).height();
}

void WorkingRow::paint(const RowContext &c, QPainter &p, const QRect &box)
{
    // The two halves are independent: the usage figure can stand alone in a section that isn't
    // working.
    if (c.section == TL::Section::working)
        paintWorking(c, p, box);
    if (c.turn.usage())
        paintUsage(c, p, box);
}

void WorkingRow::hitTest(const RowContext &c, const QRect &box, RowProbe &probe)
{
    // The usage badge at the right explains itself on hover.
    if (!c.turn.usage())
        return;
    if (probe.at.x() > box.right() - usageWidth(c))
        probe.tip = UsageBadge::spokenSummary(*c.turn.usage());
}

// Width of the figure and its ring, which hitTest() uses to find the badge. It has to follow
// paintUsage(): a text of 80.3 takes 81, and a ring of 12 with its gap of 5 makes 98.
int WorkingRow::usageWidth(const RowContext &c)
{
    if (!c.turn.usage())
        return 0;
    const TurnUsage &usage = *c.turn.usage();
    const int d = usage.contextFraction() ? c.style.s(12) + 5 : 0;
    return int(std::ceil(TabularDigits::width(QFontMetricsF(c.style.caption), UsageBadge::summary(usage)))) + d;
}

void WorkingRow::paintWorking(const RowContext &c, QPainter &p, const QRect &box)
{
    const RowStyle &g = c.style;
    const QFontMetrics fm(g.callout);
    const double elapsed = c.now - c.turn.turnStartedAt().sinceReference;
    const int dot = g.s(7);
    QColor accent = g.c(DesignColors::accent);
    // With reduced motion the dot keeps one fixed opacity instead of pulsing with the elapsed
    // time.
    accent.setAlphaF(float(Motion::reduced() ? WorkingIndicator::reducedMotionOpacity : WorkingIndicator::pulse(elapsed)));
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawEllipse(QRectF(box.left(), box.top() + (fm.height() - dot) / 2.0, dot, dot));
    // Stopping, or waiting for the person, is no time to say the turn is still going.
    const QString status = c.turn.stopping()       ? c.turn.activity() + QStringLiteral("\u2026")
                         : c.turn.waitingForYou() ? c.turn.activity()
                                                  : WorkingIndicator::statusText(c.turn.activity(), elapsed);
    // The first text appears at full strength, later ones start at zero. m_text is updated at
    // once, so the fade isn't started again at the next frame.
    if (status != m_text) {
        // A new activity fades in over the old line's place.
        m_fade.jump(m_text.isEmpty() ? 1 : 0);
        m_fade.setTarget(1, c.now);
        m_text = status;
        m_host.animate();
    }
    p.setFont(g.callout);
    const QColor muted = g.c(DesignColors::textMuted);
    QColor faded = muted;
    // The fade multiplies the colour's own opacity, so it ends at the muted tone and not at full
    // strength.
    faded.setAlphaF(float(muted.alphaF() * m_fade.value(c.now)));
    p.setPen(faded);
    p.drawText(QPoint(box.left() + dot + g.s(10), box.top() + fm.ascent()), status);
}

void WorkingRow::paintUsage(const RowContext &c, QPainter &p, const QRect &box)
{
    const RowStyle &g = c.style;
    const TurnUsage &usage = *c.turn.usage();
    const QFontMetrics fm(g.callout);
    const QString summary = UsageBadge::summary(usage);
    const QColor tint = UsageBadge::tint(usage) == UsageBadge::Tint::danger    ? g.c(DesignColors::danger)
                        : UsageBadge::tint(usage) == UsageBadge::Tint::warning ? g.c(DesignColors::warning)
                                                                                : g.c(DesignColors::textMuted);
    const QFontMetrics cm(g.caption);
    // Digits of one width: the figure keeps its place as the count grows.
    const int x = box.right() - int(std::ceil(TabularDigits::width(QFontMetricsF(g.caption), summary)));
    const int y = box.top();
    p.setFont(g.caption);
    p.setPen(tint);
    // The baseline centres the smaller caption in the height of the callout line: with a height of
    // 20, an ascent of 12 and a descent of 3 it lies at 14.
    TabularDigits::draw(p, QPointF(x, y + (fm.height() + cm.ascent() - cm.descent()) / 2), summary);
    const auto fraction = usage.contextFraction();
    // Without a known share there is only the figure; usageWidth() leaves out the ring in the same
    // case.
    if (!fraction)
        return;
    // The ring fills or empties towards a new share instead of jumping.
    const double share = std::clamp(*fraction, 0.0, 1.0);
    // The first share is shown at once, as there is no earlier one to move from.
    if (!m_ringShown) {
        m_ring.jump(share);
        m_ringShown = true;
    } else if (m_ring.target() != share) {
        m_ring.setTarget(share, c.now);
        m_host.animate();
    }
    const int d = g.s(12);
    const QRectF ring(x - 5 - d, y + (fm.height() - d) / 2.0, d, d);
    // A sixth of the diameter but at least 1.5: a ring of 12 gets a line of 2. Both circles are
    // inset by half of it, since a pen draws to both sides of its path.
    const qreal lw = std::max(d / 6.0, 1.5);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(g.c(DesignColors::hairline), lw, Qt::SolidLine, Qt::FlatCap));
    p.drawEllipse(ring.adjusted(lw / 2, lw / 2, -lw / 2, -lw / 2));
    p.setPen(QPen(tint, lw, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock. Starting at
    // 90 degrees and going negative fills the ring clockwise from the top; a share of 0.25 spans
    // -1440.
    p.drawArc(ring.adjusted(lw / 2, lw / 2, -lw / 2, -lw / 2), 90 * 16, -int(m_ring.value(c.now) * 360 * 16));
}

RowAccess PlanRow::accessible(const RowContext &c)
{
    return {QAccessible::StaticText, TodoList::accessibleLabel(c.turn.todos()), {}, {}, RowHit::none, {}, true};
}

RowAccess ChangesRow::accessible(const RowContext &c)
{
    QStringList lines;
    for (const FileDiff &diff : c.turn.diffs()) {
        const PartRows::ChangeLine l = PartRows::changeLine(diff, true);
        // One line per file with the full path from changeLine(), not the shortened one that
        // paint() shows.
        lines.append(l.path + u' ' + l.added + u' ' + l.removed);
    }
    return {QAccessible::StaticText, PartRows::changesHeading, lines.join(u'\n'), {}, RowHit::none, {}, true};
}

RowAccess ErrorRow::accessible(const RowContext &c)
{
    return {QAccessible::StaticText, c.turn.error().value_or(QString()), {}, {}, RowHit::none, {}, true};
}

RowAccess BackgroundRow::accessible(const RowContext &c)
{
    return {QAccessible::StaticText, BackgroundWork::summary(c.turn.backgroundWork()), {}, {}, RowHit::none, {}, true};
}

RowAccess LoadingRow::accessible(const RowContext &)
{
    return {QAccessible::StaticText, TL::loadingText, {}, {}, RowHit::none, {}, true};
}

RowAccess WorkingRow::accessible(const RowContext &c)
{
    // While working, the activity is described and the usage left out; otherwise the usage is
    // spoken, or an empty text if there is none.
    if (c.section == TL::Section::working)
        return {QAccessible::StaticText, WorkingIndicator::accessibleText(c.turn.activity()), {}, {}, RowHit::none, {},
                true, true};
    return {QAccessible::StaticText, c.turn.usage() ? UsageBadge::spokenSummary(*c.turn.usage()) : QString(), {}, {},
            RowHit::none, {}, true};
}

} // namespace kestrel
