#include "desktop/conversation/transcriptview.h"

#include "desktop/conversation/partrows.h"
#include "desktop/conversation/transcriptaccessible.h"
#include "desktop/state/turncontroller.h"
#include "desktop/style/alertbox.h"
#include "desktop/text/linkaction.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <tuple>
#include <utility>

namespace kestrel {

namespace TL = TranscriptLayout;

namespace {

Date nowOr(const std::function<Date()> &now) { return now ? now() : Date::now(); }

} // namespace

TranscriptView::TranscriptView(TurnController &turn, std::function<Date()> now, QWidget *parent)
    : QAbstractScrollArea(parent), m_turn(turn), m_now(std::move(now)),
      m_openExternally([](const QUrl &url) { return QDesktopServices::openUrl(url); })
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab reaches the transcript too, for copying and its context menu from the keyboard.
    setFocusPolicy(Qt::StrongFocus);
    verticalScrollBar()->setSingleStep(24);
    viewport()->setMouseTracking(true);
    // Every pixel is painted here: no background fill first, and a scroll moves what is drawn
    // instead of drawing it all again.
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // Screen readers read the rows through the transcript's own accessible interface.
    static const bool readable = (QAccessible::installFactory(&transcriptAccessible), true);
    Q_UNUSED(readable);
    connect(&turn, &TurnController::rowsReset, this, &TranscriptView::rebuild);
    connect(&turn, &TurnController::rowAppended, this, &TranscriptView::rowsAppended);
    connect(&turn, &TurnController::rowReplaced, this, &TranscriptView::rowReplaced);
    connect(&turn, &TurnController::changed, this, &TranscriptView::stateChanged);
    // The working dot pulses and the spinners turn at most 30 times a second, and only their own
    // places are redrawn.
    m_pulse.setInterval(1000 / 30);
    connect(&m_pulse, &QTimer::timeout, this, [this] {
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].row < 0 && m_entries[i].section == TL::Section::working) {
                const int top = m_tops[i] - verticalScrollBar()->value();
                viewport()->update(0, top, viewport()->width(), m_entries[i].height);
            }
        }
        if (!m_spinners.isEmpty())
            viewport()->update(m_spinners);
        else if (!m_turn.running())
            m_pulse.stop();
    });
    m_motion.setInterval(Motion::frame);
    connect(&m_motion, &QTimer::timeout, this, &TranscriptView::motionFrame);
    m_seconds.setInterval(1000);
    connect(&m_seconds, &QTimer::timeout, viewport(), qOverload<>(&QWidget::update));
    rebuild();
}

TranscriptView::~TranscriptView() = default;

bool TranscriptView::dark() const { return isDarkPalette(palette()); }

double TranscriptView::seconds() const
{
    return nowOr(m_now).sinceReference;
}

void TranscriptView::animate()
{
    if (!m_motion.isActive())
        m_motion.start();
}

void TranscriptView::heightMoving(const QString &id)
{
    m_moving.insert(id);
}

void TranscriptView::refresh()
{
    viewport()->update();
}

void TranscriptView::spinning(const QRectF &where)
{
    m_spinners += where.toAlignedRect().adjusted(-1, -1, 1, 1);
    if (!Motion::reduced() && !m_pulse.isActive())
        m_pulse.start();
}

void TranscriptView::motionFrame()
{
    const double now = seconds();
    // A fold that moved at the last frame is measured again, once more after it stops.
    for (const QString &id : std::as_const(m_moving)) {
        const qsizetype row = m_rowIDs.indexOf(id);
        if (row >= 0 && size_t(row) < m_rowEntries)
            m_entries[size_t(row)].measured = false;
    }
    const bool folded = !m_moving.isEmpty();
    m_moving = m_reasoning.moving(now);
    placeScroll();
    const bool thinking = m_reasoning.gliding(now);
    if (m_moving.isEmpty() && !m_working.moving(now) && !m_follow.gliding(now) && !thinking)
        m_motion.stop();
    if (thinking)
        viewport()->update();
    // A fold moves the rows below it, so all is drawn again; a glide only scrolls what is drawn,
    // and the sections' own motions (the working line's fade, the ring) are in their rows.
    if (folded || !m_moving.isEmpty()) {
        viewport()->update();
        return;
    }
    const int offset = verticalScrollBar()->value();
    for (size_t i = m_rowEntries; i < m_entries.size(); ++i)
        viewport()->update(0, m_tops[i] - offset, viewport()->width(), m_entries[i].height);
}

bool TranscriptView::gliding() const
{
    return m_follow.gliding(seconds());
}

std::optional<double> TranscriptView::reasoningWindow(const QString &rowID) const
{
    return m_reasoning.window(rowID, seconds());
}

double TranscriptView::ringFraction() const
{
    return m_working.ringFraction(seconds());
}

double TranscriptView::workingOpacity() const
{
    return m_working.workingOpacity(seconds());
}

void TranscriptView::setFileLinks(std::shared_ptr<const FileLinks> links)
{
    m_fileLinks = std::move(links);
    m_agentText.setFileLinks(m_fileLinks.get());
    for (Entry &e : m_entries)
        e.measured = false;
    relayout();
}

void TranscriptView::setExternalOpener(ExternalOpener opener)
{
    m_openExternally = std::move(opener);
}

void TranscriptView::followLink(const QString &href)
{
    const LinkAction action = LinkAction::forLink(href, m_fileLinks.get());
    switch (action.kind) {
    case LinkAction::Kind::openFile:
        Q_EMIT openFile(action.file);
        break;
    case LinkAction::Kind::openExternally:
        if (m_openExternally && !m_openExternally(action.url))
            showUnopenedAddress(action.url, this);
        break;
    case LinkAction::Kind::ignore:
        break;
    }
}

TL::Inputs TranscriptView::inputs() const
{
    return TL::Inputs{m_turn.rows(), m_turn.diffs(), m_turn.error(), m_turn.running(),
                      m_turn.todos(), m_turn.backgroundWork(), m_turn.usage(), m_turn.loading()};
}

int TranscriptView::measuredCount() const
{
    return int(std::count_if(m_entries.cbegin(), m_entries.cend(), [](const Entry &e) { return e.measured; }));
}

void TranscriptView::rebuild()
{
    const QList<TurnPart> &rows = m_turn.rows();
    // Rows that stay keep their measured height as a first guess, so the scroll position holds;
    // the others were estimated and are estimated again. The font's measures are read once.
    QHash<QString, int> known;
    for (size_t i = 0; i < m_rowEntries && i < m_entries.size(); ++i) {
        if (m_entries[i].measured)
            known.insert(m_entries[i].id, m_entries[i].height);
    }
    const Estimator by = estimator();
    // The entries a selection named may now hold other rows.
    m_text.reset();
    m_selectingText = false;
    m_ids.clear();
    m_rowIDs.clear();
    m_entries.clear();
    // As much room as the controller keeps for rows, so streaming after a load grows nothing.
    m_entries.reserve(size_t(std::max(rows.size(), rows.capacity())) + 8);
    m_rowIDs.reserve(std::max(rows.size(), rows.capacity()));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        m_rowIDs.append(m_ids.add(rows[i].id, i));
        Entry e{TL::Section::todos, int(i), m_rowIDs.constLast(), 0, false};
        e.height = known.value(e.id, 0);
        if (!e.height)
            e.height = estimate(e, by);
        m_entries.push_back(e);
    }
    m_rowEntries = m_entries.size();
    refreshSections();
}

void TranscriptView::rowsAppended()
{
    const QList<TurnPart> &rows = m_turn.rows();
    if (size_t(rows.size()) < m_rowEntries) {
        rebuild();
        return;
    }
    keepSelectionOnRows();
    m_entries.resize(m_rowEntries);
    const Estimator by = estimator();
    for (qsizetype i = qsizetype(m_rowEntries); i < rows.size(); ++i) {
        m_rowIDs.append(m_ids.add(rows[i].id, i));
        Entry e{TL::Section::todos, int(i), m_rowIDs.constLast(), 0, false};
        e.height = estimate(e, by);
        m_entries.push_back(e);
    }
    // The row before a new one may gain or lose its live look (a reasoning block).
    if (m_rowEntries > 0)
        m_entries[m_rowEntries - 1].measured = false;
    m_rowEntries = m_entries.size();
    // A new row glides into view, but only for a reader who stayed at the end.
    if (m_follow.following())
        endChanged();
    refreshSections();
}

void TranscriptView::keepSelectionOnRows()
{
    // The sections below the rows are laid out anew and new rows come in where they stood: an
    // end of the selection among them (as Select All leaves it) stays at the end of the last row,
    // so that what comes later is not shown selected.
    if (!m_text)
        return;
    if (m_rowEntries == 0) {
        m_text.reset();
        return;
    }
    const TextEnd lastRow{m_rowEntries - 1, TranscriptRow::toEnd};
    for (TextEnd *end : {&m_text->anchor, &m_text->focus}) {
        if (end->entry >= m_rowEntries)
            *end = lastRow;
    }
}

void TranscriptView::refreshSections()
{
    keepSelectionOnRows();
    m_entries.resize(m_rowEntries);
    const Estimator by = estimator();
    for (TL::Section section : TL::sections(inputs())) {
        Entry e{section, -1, QStringLiteral("section-") + QString::number(int(section)), 0, false};
        e.height = estimate(e, by);
        m_entries.push_back(e);
    }
    if (m_rowEntries > 0)
        m_entries[m_rowEntries - 1].measured = false;
    m_reasoning.follow(m_turn.rows(), m_rowIDs, m_turn.running(), nowOr(m_now));
    relayout();
}

void TranscriptView::rowReplaced(int index)
{
    if (index < 0 || size_t(index) >= m_entries.size() || m_entries[size_t(index)].row != index) {
        rebuild();
        return;
    }
    Entry &e = m_entries[size_t(index)];
    const int offset = verticalScrollBar()->value();
    const bool inView = m_tops[size_t(index)] < offset + viewport()->height() && m_tops[size_t(index) + 1] > offset;
    if (!e.measured || !inView) {
        e.measured = false;
        relayout();
        return;
    }
    // A row in view is measured at once, so the scroll moves once and only what the row changed
    // is drawn again (for a streamed answer, its last lines) with what moved below it.
    e.height = measure(e, column().width);
    relayout(m_tops[size_t(index)] + gapAbove(e) + kindOf(e).unchangedAbove(context(e)));
}

void TranscriptView::stateChanged()
{
    const TL::Inputs in = inputs();
    const bool running = in.running;
    const bool background = !in.backgroundWork.isEmpty();
    const bool started = running && !m_wasRunning;
    const bool scroll = running != m_wasRunning || background != m_hadBackground;
    m_wasRunning = running;
    m_hadBackground = background;
    // With less motion asked for, the dot holds still and nothing redraws on its own.
    if (running && !Motion::reduced())
        m_pulse.start();
    else
        m_pulse.stop();
    if (background)
        m_seconds.start();
    else
        m_seconds.stop();
    // A turn starting brings the end back. A turn ending, or background work coming or going,
    // glides to the end only for a reader who stayed there: one who scrolled up is reading.
    if (started || (scroll && m_follow.following()))
        endChanged();
    refreshSections();
}

TL::Span TranscriptView::column() const
{
    // Centred in the whole view, as the cards below are, then kept clear of the scroll bar.
    TL::Span span = TL::column(width() - 2 * frameWidth());
    span.left -= viewport()->x() - frameWidth();
    span.width = std::min(span.width, viewport()->width());
    span.left = std::clamp(span.left, 0, viewport()->width() - span.width);
    return span;
}

TranscriptView::Estimator TranscriptView::estimator() const
{
    const QFontMetrics fm(font());
    const int width = std::max(column().width, 100);
    return {fm.lineSpacing(), std::max(10, width / std::max(1, fm.averageCharWidth()))};
}

int TranscriptView::estimate(const Entry &entry, const Estimator &by) const
{
    if (entry.row < 0)
        return by.lineSpacing * 3;
    const TurnPart &part = m_turn.rows()[entry.row];
    const int chars = part.text ? int(part.text->size()) : 0;
    const int lines = part.type == u"text" || part.type == u"user" ? chars / by.perLine + 1 : 2;
    return lines * by.lineSpacing + TL::betweenParts;
}

void TranscriptView::relayout(std::optional<int> changedFrom)
{
    placeRows();
    // The rows coming into view are measured now rather than in the paint, which would have
    // to paint them all again.
    if (isVisible() && settleVisible())
        changedFrom.reset();
    if (!changedFrom) {
        viewport()->update();
        return;
    }
    // Above it everything is drawn as it was (a scroll has moved it along).
    const int top = std::max(0, *changedFrom - verticalScrollBar()->value());
    if (top < viewport()->height())
        viewport()->update(0, top, viewport()->width(), viewport()->height() - top);
}

void TranscriptView::placeRows()
{
    m_tops.assign(m_entries.size() + 1, 0);
    const int pad = TL::betweenParts;
    int y = pad;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        m_tops[i] = y;
        y += m_entries[i].height;
    }
    m_tops[m_entries.size()] = y + pad;
    const int end = std::max(0, m_tops.back() - viewport()->height());
    if (m_toEnd)
        m_follow.toEnd(end, seconds(), *std::exchange(m_toEnd, std::nullopt));
    else
        m_follow.endMoved(end, seconds());
    placeScroll();
}

void TranscriptView::placeScroll()
{
    const double now = seconds();
    QScrollBar *bar = verticalScrollBar();
    m_placing = true;
    bar->setPageStep(viewport()->height());
    bar->setRange(0, std::max(0, m_tops.back() - viewport()->height()));
    bar->setValue(m_follow.position(now));
    m_placing = false;
    if (m_follow.gliding(now))
        animate();
}

void TranscriptView::endChanged()
{
    // A transcript being loaded jumps to its end.
    m_toEnd = m_turn.loading() ? ScrollFollow::Move::jump : ScrollFollow::Move::glide;
}

void TranscriptView::scrollToEnd()
{
    m_toEnd = ScrollFollow::Move::jump;
    relayout();
}

bool TranscriptView::settleVisible()
{
    bool moved = false;
    // Measuring the rows in view may change their heights, which moves what is in view.
    for (int round = 0; round < 4; ++round) {
        const int top = verticalScrollBar()->value();
        const int bottom = top + viewport()->height();
        auto first = std::upper_bound(m_tops.begin(), m_tops.end() - 1, top);
        size_t i = first == m_tops.begin() ? 0 : size_t(first - m_tops.begin() - 1);
        bool changed = false;
        for (; i < m_entries.size() && m_tops[i] < bottom; ++i) {
            Entry &e = m_entries[i];
            if (e.measured)
                continue;
            const int h = measure(e, column().width);
            e.measured = true;
            if (h != e.height) {
                e.height = h;
                changed = true;
            }
        }
        if (!changed)
            return moved;
        placeRows();
        moved = true;
    }
    return moved;
}

void TranscriptView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    for (Entry &e : m_entries)
        e.measured = false;
    relayout();
}

void TranscriptView::scrollContentsBy(int, int dy)
{
    // The view moved by the reader's hand (wheel, keys, the bar), not by the follow.
    if (!m_placing)
        m_follow.readerMoved(verticalScrollBar()->value(), verticalScrollBar()->maximum());
    // What is drawn moves along; only the strip brought into view is painted.
    m_spinners.translate(0, dy);
    viewport()->scroll(0, dy);
}

std::optional<size_t> TranscriptView::entryOf(const QString &id) const
{
    const qsizetype row = m_rowIDs.indexOf(id);
    if (row >= 0 && size_t(row) < m_rowEntries)
        return size_t(row);
    for (size_t i = m_rowEntries; i < m_entries.size(); ++i) {
        if (m_entries[i].id == id)
            return i;
    }
    return std::nullopt;
}

QString TranscriptView::toolTipAt(const QPoint &point)
{
    RowProbe probe;
    probeAt(point, probe);
    return probe.tip;
}

bool TranscriptView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        if (const QString tip = toolTipAt(help->pos()); !tip.isEmpty())
            QToolTip::showText(help->globalPos(), tip, viewport());
        else
            QToolTip::hideText();
        return true;
    }
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange)
        rebuild();
    return QAbstractScrollArea::viewportEvent(event);
}

const RowStyle &TranscriptView::style()
{
    const bool isDark = dark();
    if (!m_style || m_style->dark != isDark || m_style->base != font()) {
        m_style = RowStyle::of(font(), isDark);
        for (TranscriptRow *kind : std::initializer_list<TranscriptRow *>{
                 &m_prompts, &m_reasoning, &m_agentText, &m_tools, &m_subagents, &m_hidden, &m_plan, &m_changes,
                 &m_error, &m_background, &m_loading, &m_working})
            kind->restyle();
    }
    return *m_style;
}

TranscriptRow &TranscriptView::kindOf(const Entry &entry)
{
    if (entry.row >= 0) {
        const TurnPart &part = m_turn.rows()[entry.row];
        if (part.type == u"user")
            return m_prompts;
        if (part.type == u"reasoning")
            return m_reasoning;
        switch (PartRows::kindOf(part)) {
        case PartRows::Kind::text: return m_agentText;
        case PartRows::Kind::subagent: return m_subagents;
        case PartRows::Kind::tool: return m_tools;
        case PartRows::Kind::nothing: return m_hidden;
        }
        return m_hidden;
    }
    switch (entry.section) {
    case TL::Section::todos: return m_plan;
    case TL::Section::changes: return m_changes;
    case TL::Section::error: return m_error;
    case TL::Section::background: return m_background;
    case TL::Section::loading: return m_loading;
    case TL::Section::working:
    case TL::Section::usage: return m_working;
    }
    return m_hidden;
}

RowContext TranscriptView::context(const Entry &entry)
{
    return RowContext{style(), m_turn, entry.id, entry.row, entry.section, seconds()};
}

int TranscriptView::gapAbove(const Entry &entry)
{
    const RowStyle &g = style();
    if (entry.row < 0)
        return g.s(TL::betweenParts);
    switch (TL::gapAbove(m_turn.rows(), entry.row)) {
    case TL::Gap::none: return 0;
    case TL::Gap::betweenParts: return g.s(TL::betweenParts);
    case TL::Gap::betweenTurns: return g.s(TL::betweenTurns);
    }
    return 0;
}

QRect TranscriptView::rowBox(size_t index)
{
    const Entry &entry = m_entries[index];
    const int gap = gapAbove(entry);
    const auto [left, width] = column();
    return QRect(left, m_tops[index] + gap, width, entry.height - gap);
}

int TranscriptView::measure(const Entry &entry, int width)
{
    return gapAbove(entry) + kindOf(entry).measure(context(entry), width);
}

void TranscriptView::paintEvent(QPaintEvent *event)
{
    // Rows a scroll brought into view unmeasured: what they moved is drawn again next.
    if (settleVisible())
        viewport()->update();
    // Only the rows the region touches are drawn; the spinners drawn now mark their places
    // again, those outside it keep theirs.
    const QRect dirty = event->rect();
    m_spinners -= event->region();
    QPainter p(viewport());
    p.setClipRect(dirty);
    p.fillRect(dirty, DesignColors::background.resolve(dark()));
    const int offset = verticalScrollBar()->value();
    const int top = offset + dirty.top();
    const int bottom = offset + dirty.bottom() + 1;
    auto first = std::upper_bound(m_tops.begin(), m_tops.end() - 1, top);
    for (size_t i = first == m_tops.begin() ? 0 : size_t(first - m_tops.begin() - 1);
         i < m_entries.size() && m_tops[i] < bottom; ++i) {
        RowContext c = context(m_entries[i]);
        std::tie(c.selectedFrom, c.selectedTo) = selectedIn(i);
        kindOf(m_entries[i]).paint(c, p, rowBox(i).translated(0, -offset));
    }
}

std::optional<size_t> TranscriptView::probeAt(const QPoint &point, RowProbe &probe)
{
    const int offset = verticalScrollBar()->value();
    size_t i = 0;
    if (!probe.dragging.isEmpty()) {
        i = m_selectingEntry;
    } else {
        auto it = std::upper_bound(m_tops.begin(), m_tops.end() - 1, point.y() + offset);
        if (it == m_tops.begin())
            return std::nullopt;
        i = size_t(it - m_tops.begin() - 1);
    }
    if (i >= m_entries.size())
        return std::nullopt;
    probe.at = point + QPoint(0, offset);
    kindOf(m_entries[i]).hitTest(context(m_entries[i]), rowBox(i), probe);
    return i;
}

void TranscriptView::clearSelection()
{
    const bool had = m_text.has_value();
    m_text.reset();
    m_selectingText = false;
    if (m_tools.clearSelection() || had)
        viewport()->update();
}

TranscriptView::TextEnd TranscriptView::textEndAt(const QPoint &point)
{
    if (m_entries.empty())
        return {};
    const int offset = verticalScrollBar()->value();
    const auto it = std::upper_bound(m_tops.begin(), m_tops.end() - 1, point.y() + offset);
    const size_t i = std::min(it == m_tops.begin() ? 0 : size_t(it - m_tops.begin() - 1), m_entries.size() - 1);
    return {i, kindOf(m_entries[i]).offsetAt(context(m_entries[i]), rowBox(i), point + QPoint(0, offset))};
}

std::pair<int, int> TranscriptView::selectedIn(size_t entry) const
{
    if (!m_text)
        return {0, 0};
    const TextEnd start = std::min(m_text->anchor, m_text->focus);
    const TextEnd end = std::max(m_text->anchor, m_text->focus);
    if (entry < start.entry || entry > end.entry)
        return {0, 0};
    return {entry == start.entry ? start.offset : 0, entry == end.entry ? end.offset : TranscriptRow::toEnd};
}

QString TranscriptView::selectedText()
{
    if (!m_text)
        return m_tools.selectedText();
    const TextEnd start = std::min(m_text->anchor, m_text->focus);
    const TextEnd end = std::min(std::max(m_text->anchor, m_text->focus), TextEnd{m_entries.size(), 0});
    const int width = column().width;
    QStringList pieces;
    for (size_t i = start.entry; i < m_entries.size() && i <= end.entry; ++i) {
        TranscriptRow &kind = kindOf(m_entries[i]);
        const RowContext c = context(m_entries[i]);
        auto [from, to] = selectedIn(i);
        // A drag that ends past a row's last character takes the row whole, as a click-through would.
        if (to != TranscriptRow::toEnd && to >= kind.selectable(c, width).size())
            to = TranscriptRow::toEnd;
        const QString piece = kind.copied(c, width, from, to);
        if (!piece.isEmpty())
            pieces.append(piece);
    }
    return pieces.join(u"\n\n");
}

void TranscriptView::selectAll()
{
    if (m_entries.empty())
        return;
    m_tools.clearSelection();
    m_text = TextSelection{{0, 0}, {m_entries.size() - 1, TranscriptRow::toEnd}};
    viewport()->update();
}

void TranscriptView::copy()
{
    const QString text = selectedText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

int TranscriptView::previewScroll(const QString &rowID) const
{
    return m_tools.scrollOf(rowID);
}

int TranscriptView::reasoningScroll(const QString &rowID) const
{
    return m_reasoning.scrollOf(rowID);
}

int TranscriptView::boxScroll(const QString &rowID, int index) const
{
    return m_agentText.scrollOf(rowID, index);
}

void TranscriptView::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint point = event->position().toPoint();
    const QPoint inContent = point + QPoint(0, verticalScrollBar()->value());
    if (m_barEntry && (event->buttons() & Qt::LeftButton)) {
        if (*m_barEntry < m_entries.size()
            && m_agentText.dragBar(context(m_entries[*m_barEntry]), rowBox(*m_barEntry), inContent))
            viewport()->update();
        return;
    }
    if (m_selectingText && m_text && (event->buttons() & Qt::LeftButton)) {
        // Past the top or bottom edge the transcript scrolls on under the drag.
        if (point.y() < 0)
            verticalScrollBar()->setValue(verticalScrollBar()->value() + point.y());
        else if (point.y() > viewport()->height())
            verticalScrollBar()->setValue(verticalScrollBar()->value() + point.y() - viewport()->height());
        // Past a code block's or table's side, that box scrolls on under the drag.
        const QPoint here = point + QPoint(0, verticalScrollBar()->value());
        const TextEnd over = textEndAt(point);
        if (&kindOf(m_entries[over.entry]) == &m_agentText)
            m_agentText.followDrag(context(m_entries[over.entry]), rowBox(over.entry), here);
        m_text->focus = textEndAt(point);
        viewport()->update();
        return;
    }
    if (m_selecting && (event->buttons() & Qt::LeftButton)) {
        RowProbe probe;
        probe.dragging = m_tools.selected();
        probeAt(point, probe);
        if (probe.hit == RowHit::previewText && m_tools.extendSelection(probe.textAt))
            viewport()->update();
        return;
    }
    RowProbe probe;
    const std::optional<size_t> found = probeAt(point, probe);
    const bool onBar = found && &kindOf(m_entries[*found]) == &m_agentText
        && m_agentText.onBar(context(m_entries[*found]), rowBox(*found), inContent);
    const bool text = probe.hit == RowHit::previewText
        || (probe.hit == RowHit::none && found && !onBar
            && !kindOf(m_entries[*found]).selectable(context(m_entries[*found]), column().width).isEmpty());
    viewport()->setCursor(text ? Qt::IBeamCursor : Qt::ArrowCursor);
    QAbstractScrollArea::mouseMoveEvent(event);
}

void TranscriptView::mouseReleaseEvent(QMouseEvent *event)
{
    m_selecting = false;
    if (std::exchange(m_barEntry, std::nullopt))
        m_agentText.releaseBar();
    if (std::exchange(m_selectingText, false) && m_text && m_text->anchor == m_text->focus)
        m_text.reset(); // a click, not a drag
    // What was selected with the mouse is X11's primary selection, for a middle-click paste.
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (event->button() == Qt::LeftButton && clipboard->supportsSelection()) {
        if (const QString text = selectedText(); !text.isEmpty())
            clipboard->setText(text, QClipboard::Selection);
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void TranscriptView::mouseDoubleClickEvent(QMouseEvent *event)
{
    RowProbe probe;
    const QPoint point = event->position().toPoint();
    const std::optional<size_t> found = probeAt(point, probe);
    if (event->button() != Qt::LeftButton || probe.hit != RowHit::none || !found) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    // The word under the pointer.
    const TextEnd at = textEndAt(point);
    const QString text = kindOf(m_entries[at.entry]).selectable(context(m_entries[at.entry]), column().width);
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    words.setPosition(std::clamp(at.offset, 0, int(text.size())));
    const bool starts = words.isAtBoundary() && (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem);
    const qsizetype from = starts ? words.position() : words.toPreviousBoundary();
    words.setPosition(std::max<qsizetype>(from, 0));
    const qsizetype to = words.toNextBoundary();
    const QStringView word = from >= 0 && to > from ? QStringView(text).mid(from, to - from) : QStringView();
    m_tools.clearSelection();
    m_text.reset();
    if (std::any_of(word.begin(), word.end(), [](QChar ch) { return ch.isLetterOrNumber(); }))
        m_text = TextSelection{{at.entry, int(from)}, {at.entry, int(to)}};
    m_selectingText = false;
    event->accept();
    viewport()->update();
}

void TranscriptView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copying = menu.addAction(tr("Copy"), this, &TranscriptView::copy);
    copying->setShortcut(QKeySequence::Copy);
    copying->setEnabled(!selectedText().isEmpty());
    menu.addAction(tr("Select All"), this, &TranscriptView::selectAll)->setShortcut(QKeySequence::SelectAll);
    menu.exec(event->globalPos());
}

void TranscriptView::wheelEvent(QWheelEvent *event)
{
    // Sideways over a preview (or with Shift held) scrolls that preview's lines; anything else
    // scrolls the transcript.
    const QPoint pixels = event->pixelDelta();
    const QPoint angle = event->angleDelta();
    int dx = !pixels.isNull() ? pixels.x() : angle.x() / 2;
    if (dx == 0 && (event->modifiers() & Qt::ShiftModifier))
        dx = !pixels.isNull() ? pixels.y() : angle.y() / 2;
    if (dx != 0) {
        RowProbe probe;
        const QPoint at = event->position().toPoint();
        const std::optional<size_t> found = probeAt(at, probe);
        // Over an answer, the code block or table under the pointer.
        const bool scrolled = probe.hit == RowHit::previewText
            ? m_tools.scroll(probe.payload, dx)
            : found && &kindOf(m_entries[*found]) == &m_agentText
                && m_agentText.scroll(context(m_entries[*found]), rowBox(*found),
                                      at + QPoint(0, verticalScrollBar()->value()), dx);
        if (scrolled) {
            viewport()->update();
            event->accept();
            return;
        }
    }
    // Up and down over an unfolded reasoning block scrolls its text window until it reaches an end.
    const int dy = !pixels.isNull() ? pixels.y() : angle.y() / 2;
    if (dx == 0 && dy != 0) {
        RowProbe probe;
        const QPoint at = event->position().toPoint();
        const std::optional<size_t> found = probeAt(at, probe);
        if (found && &kindOf(m_entries[*found]) == &m_reasoning
            && m_reasoning.scroll(context(m_entries[*found]), rowBox(*found),
                                  at + QPoint(0, verticalScrollBar()->value()), -dy)) {
            event->accept();
            return;
        }
    }
    QAbstractScrollArea::wheelEvent(event);
}

void TranscriptView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copy();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        event->accept();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void TranscriptView::mousePressEvent(QMouseEvent *event)
{
    // The other buttons leave the selection for the context menu.
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    RowProbe probe;
    const std::optional<size_t> found = probeAt(event->position().toPoint(), probe);
    // The slim bar under a wide code block or table moves it sideways; the selection stays.
    if (found && &kindOf(m_entries[*found]) == &m_agentText
        && m_agentText.grabBar(context(m_entries[*found]), rowBox(*found),
                               event->position().toPoint() + QPoint(0, verticalScrollBar()->value()))) {
        m_barEntry = *found;
        viewport()->update();
        return;
    }
    if (probe.hit == RowHit::previewText) {
        clearSelection();
        m_tools.select(probe.payload, probe.textAt);
        m_selecting = true;
        m_selectingEntry = *found;
        setFocus(Qt::MouseFocusReason);
        viewport()->update();
        return;
    }
    clearSelection();
    if (probe.hit == RowHit::none) {
        const TextEnd at = textEndAt(event->position().toPoint());
        m_text = TextSelection{at, at};
        m_selectingText = true;
        setFocus(Qt::MouseFocusReason);
    }
    if (found)
        act(*found, probe.hit, probe.payload);
}

void TranscriptView::act(size_t i, RowHit hit, const QString &payload)
{
    switch (hit) {
    case RowHit::none:
    case RowHit::previewText:
        break;
    case RowHit::reasoning:
        m_reasoning.toggle(payload, TL::reasoningActive(m_turn.rows(), m_entries[i].row, m_turn.running()),
                           nowOr(m_now));
        m_entries[i].measured = false;
        viewport()->update();
        break;
    case RowHit::subagent:
        if (const auto route = SubagentCard::route(m_turn.rows()[m_entries[i].row], m_turn.project()))
            Q_EMIT openRoute(*route);
        break;
    case RowHit::file:
        Q_EMIT openFile(FileLinks::Target{payload, std::nullopt});
        break;
    case RowHit::link:
        followLink(payload);
        break;
    case RowHit::preview:
        m_tools.toggleExpanded(payload);
        m_entries[i].measured = false;
        viewport()->update();
        break;
    }
}

} // namespace kestrel
