#include "desktop/conversation/transcriptview.h"

#include "desktop/conversation/backgroundwork.h"
#include "desktop/conversation/partrows.h"
#include "desktop/conversation/todolist.h"
#include "desktop/conversation/todolistview.h"
#include "desktop/conversation/usagebadge.h"
#include "desktop/state/activity.h"
#include "desktop/state/turncontroller.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/drawing.h"
#include "desktop/style/glyphs.h"
#include "desktop/text/linkaction.h"
#include "desktop/text/markdowntext.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWheelEvent>
#include <QDesktopServices>
#include <QTextLayout>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestrel {

namespace TL = TranscriptLayout;

QString agentTextHtml(const QString &text, const MarkdownText::Context &context)
{
    return MarkdownText::render(text, context);
}

namespace {

// A preview shows this many lines until the reader asks for all of them.
constexpr int previewLines = 12;
constexpr int cacheLimit = 400;

QFont scaled(QFont font, qreal factor, bool bold = false)
{
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

Date nowOr(const std::function<Date()> &now) { return now ? now() : Date::now(); }

QFont mono(const QFont &base, qreal factor)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(base.pointSizeF() * factor);
    return f;
}

} // namespace

// The painter of every entry, measured with the same code that draws it so the two agree.
struct Painting {
    const TranscriptView *view;
    QPainter *p; // null while measuring
    bool dark;
    QFont body, callout, footnote, caption, headline, code;
    qreal scale;

    QColor c(const AdaptiveColor &a) const { return a.resolve(dark); }
    int s(qreal points) const { return int(std::lround(points * scale)); }
};

TranscriptView::TranscriptView(TurnController &turn, std::function<Date()> now, QWidget *parent)
    : QAbstractScrollArea(parent), m_turn(turn), m_now(std::move(now)),
      m_openExternally([](const QUrl &url) { QDesktopServices::openUrl(url); })
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::ClickFocus); // for copying what was selected in a preview
    verticalScrollBar()->setSingleStep(24);
    viewport()->setMouseTracking(true);
    connect(&turn, &TurnController::rowsReset, this, &TranscriptView::rebuild);
    connect(&turn, &TurnController::rowAppended, this, &TranscriptView::rowsAppended);
    connect(&turn, &TurnController::rowReplaced, this, &TranscriptView::rowReplaced);
    connect(&turn, &TurnController::changed, this, &TranscriptView::stateChanged);
    // The working dot pulses at most 30 times a second, and only its own line is redrawn.
    m_pulse.setInterval(1000 / 30);
    connect(&m_pulse, &QTimer::timeout, this, [this] {
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].row < 0 && m_entries[i].section == TL::Section::working) {
                const int top = m_tops[i] - verticalScrollBar()->value();
                viewport()->update(0, top, viewport()->width(), m_entries[i].height);
            }
        }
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

void TranscriptView::motionFrame()
{
    const double now = seconds();
    // A fold that moved at the last frame is measured again, once more after it stops.
    for (const QString &id : std::as_const(m_moving)) {
        const qsizetype row = m_rowIDs.indexOf(id);
        if (row >= 0 && size_t(row) < m_rowEntries)
            m_entries[size_t(row)].measured = false;
    }
    m_moving.clear();
    for (auto it = m_folds.cbegin(); it != m_folds.cend(); ++it) {
        if (it->height.running(now))
            m_moving.insert(it.key());
    }
    placeScroll();
    if (m_moving.isEmpty() && !m_ring.running(now) && !m_workingFade.running(now) && !m_follow.gliding(now))
        m_motion.stop();
    viewport()->update();
}

bool TranscriptView::gliding() const
{
    return m_follow.gliding(seconds());
}

std::optional<double> TranscriptView::reasoningWindow(const QString &rowID) const
{
    const auto it = m_folds.constFind(rowID);
    if (it == m_folds.cend())
        return std::nullopt;
    return it->height.value(seconds());
}

double TranscriptView::ringFraction() const
{
    return m_ring.value(seconds());
}

double TranscriptView::workingOpacity() const
{
    return m_workingFade.value(seconds());
}

void TranscriptView::setFileLinks(std::shared_ptr<const FileLinks> links)
{
    m_fileLinks = std::move(links);
    // Agent text is linked anew against the new index.
    m_text.clear();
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
        if (m_openExternally)
            m_openExternally(action.url);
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

ReasoningState &TranscriptView::reasoning(const QString &id)
{
    auto it = m_reasoning.find(id);
    if (it == m_reasoning.end())
        it = m_reasoning.insert(id, ReasoningState(nowOr(m_now)));
    return *it;
}

void TranscriptView::updateReasoning()
{
    const QList<TurnPart> &rows = m_turn.rows();
    // Only the last row can think live, and only the previous last one can have stopped.
    for (qsizetype i = std::max<qsizetype>(0, rows.size() - 2); i < rows.size(); ++i) {
        if (rows[i].type != u"reasoning")
            continue;
        const QString &id = m_rowIDs[i];
        const bool active = TL::reasoningActive(rows, i, m_turn.running());
        ReasoningState &state = reasoning(id);
        const auto was = m_reasoningActive.constFind(id);
        if (was != m_reasoningActive.cend() && *was != active)
            state.activeChanged(active, nowOr(m_now));
        m_reasoningActive.insert(id, active);
    }
    for (auto it = m_reasoningActive.begin(); it != m_reasoningActive.end(); ++it) {
        if (it.value() && (rows.isEmpty() || m_rowIDs.constLast() != it.key() || !m_turn.running())) {
            it.value() = false;
            reasoning(it.key()).activeChanged(false, nowOr(m_now));
        }
    }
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

void TranscriptView::refreshSections()
{
    m_entries.resize(m_rowEntries);
    const Estimator by = estimator();
    for (TL::Section section : TL::sections(inputs())) {
        Entry e{section, -1, QStringLiteral("section-") + QString::number(int(section)), 0, false};
        e.height = estimate(e, by);
        m_entries.push_back(e);
    }
    if (m_rowEntries > 0)
        m_entries[m_rowEntries - 1].measured = false;
    updateReasoning();
    relayout();
}

void TranscriptView::rowReplaced(int index)
{
    if (index < 0 || size_t(index) >= m_entries.size() || m_entries[size_t(index)].row != index) {
        rebuild();
        return;
    }
    m_entries[size_t(index)].measured = false;
    relayout();
}

void TranscriptView::stateChanged()
{
    const TL::Inputs in = inputs();
    const bool running = in.running;
    const bool background = !in.backgroundWork.isEmpty();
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
    // A turn starting or ending, or background work coming or going, brings the end back.
    if (scroll)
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

void TranscriptView::relayout()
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
    viewport()->update();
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

void TranscriptView::settleVisible()
{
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
            return;
        relayout();
    }
}

void TranscriptView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    for (Entry &e : m_entries)
        e.measured = false;
    relayout();
}

void TranscriptView::scrollContentsBy(int, int)
{
    // The view moved by the reader's hand (wheel, keys, the bar), not by the follow.
    if (!m_placing)
        m_follow.readerMoved(verticalScrollBar()->value(), verticalScrollBar()->maximum());
    viewport()->update();
}

bool TranscriptView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange)
        rebuild();
    return QAbstractScrollArea::viewportEvent(event);
}

int TranscriptView::measure(const Entry &entry, int width)
{
    return layoutEntry(nullptr, entry, QRect(0, 0, width, 0), nullptr);
}

int TranscriptView::layoutEntry(QPainter *p, const Entry &entry, const QRect &rect, Probe *probe)
{
    const qreal scale = font().pointSizeF() / 13.0;
    const QFont base = font();
    Painting g{this, p, dark(), base, scaled(base, 12.0 / 13), scaled(base, 10.0 / 13), scaled(base, 10.0 / 13),
               scaled(base, 1.0, true), mono(base, 11.0 / 13), scale};
    const QRect box(rect.left(), rect.top(), rect.width(), 0);
    auto clickable = [&](const QRect &area, Hit hit, const QString &payload) {
        if (probe && area.contains(probe->at)) {
            probe->hit = hit;
            probe->payload = payload;
        }
    };
    auto card = [&](int top, int height, const AdaptiveColor &fill) {
        if (p)
            roundedBox(*p, QRectF(box.left(), top, box.width(), height), 12, g.c(fill));
    };

    if (entry.row >= 0) {
        const QList<TurnPart> &rows = m_turn.rows();
        const TurnPart &part = rows[entry.row];
        int y = box.top();
        switch (TL::gapAbove(rows, entry.row)) {
        case TL::Gap::none:
            break;
        case TL::Gap::betweenParts:
            y += g.s(TL::betweenParts);
            break;
        case TL::Gap::betweenTurns:
            y += g.s(TL::betweenTurns);
            break;
        }
        const QString text = part.text.value_or(QString());
        if (part.type == u"user") {
            const TL::UserPrompt prompt = TL::userPrompt(text);
            const int inner = box.width() - g.s(TL::userInset) - 28;
            const QFontMetrics fm(g.body);
            const auto natural = [&fm](const QString &t, int width) {
                return fm.boundingRect(QRect(0, 0, std::max(width, 1), 100000), Qt::TextWordWrap, t).width();
            };
            // The names of attached files stand on their own line, behind a painted paperclip.
            const int clip = fm.height();
            const int indent = prompt.attachments ? clip + 4 : 0;
            const bool body = !prompt.text.isEmpty() || !prompt.attachments;
            int want = body ? natural(prompt.text, inner) : 0;
            if (prompt.attachments)
                want = std::max(want, indent + natural(*prompt.attachments, inner - indent));
            const int w = std::min(inner, std::max(want, 1)) + 28;
            const int textWidth = w - 28;
            int th = body ? wrappedText(nullptr, prompt.text, g.body, QRect(0, 0, textWidth, 0), {}) : 0;
            const int namesTop = body ? th + fm.lineSpacing() : 0;
            if (prompt.attachments)
                th = namesTop + wrappedText(nullptr, *prompt.attachments, g.body, QRect(0, 0, textWidth - indent, 0), {});
            const QRect bubble(box.right() - w + 1, y, w, th + 20);
            if (p) {
                roundedBox(*p, bubble, 12, g.c(DesignColors::fill));
                const QRect inside = bubble.adjusted(14, 10, -14, -10);
                if (body)
                    wrappedText(p, prompt.text, g.body, inside, g.c(DesignColors::text));
                if (prompt.attachments) {
                    const int top = inside.top() + namesTop;
                    glyph(*p, Glyph::paperclip, QRectF(inside.left(), top, clip, clip), g.c(DesignColors::textMuted));
                    wrappedText(p, *prompt.attachments, g.body, QRect(inside.left() + indent, top, textWidth - indent, 0),
                                g.c(DesignColors::text));
                }
            }
            return bubble.bottom() + 1 - box.top();
        }
        if (part.type == u"reasoning") {
            const bool active = TL::reasoningActive(rows, entry.row, m_turn.running());
            ReasoningState &state = reasoning(entry.id);
            int cy = y + 12;
            const QFontMetrics fm(g.footnote);
            const QRect head(box.left() + 12, cy, box.width() - 24, fm.height() + 4);
            clickable(QRect(box.left(), y, box.width(), head.height() + 24), Hit::reasoning, entry.id);
            cy = head.bottom() + 1;
            int natural = 0;
            if (state.showsText(active)) {
                const int limit = g.s(active ? ReasoningState::liveHeight : ReasoningState::expandedHeight);
                natural = std::min(limit, wrappedText(nullptr, text, g.footnote, QRect(0, 0, head.width(), 0), {}));
            }
            // Folding, unfolding and the end of thinking move the window; text streaming into
            // it does not.
            const double now = seconds();
            auto fold = m_folds.find(entry.id);
            if (fold == m_folds.end()) {
                fold = m_folds.insert(entry.id, Fold{Transition(natural), active, state.expanded()});
            } else if (fold->active != active || fold->expanded != state.expanded()) {
                fold->active = active;
                fold->expanded = state.expanded();
                fold->height.setTarget(natural, now, Motion::fold);
                m_moving.insert(entry.id);
                animate();
            } else if (!fold->height.running(now)) {
                fold->height.jump(natural);
            }
            const int window = int(std::lround(fold->height.value(now)));
            if (window > 0)
                cy += 8 + window;
            const int height = cy + 12 - y;
            if (p) {
                card(y, height, DesignColors::surface);
                const QColor muted = g.c(DesignColors::textMuted);
                glyph(*p, Glyph::brain, QRectF(head.left(), head.top() + 1, head.height() - 2, head.height() - 2), muted);
                QFont semibold = g.footnote;
                semibold.setWeight(QFont::DemiBold);
                p->setFont(semibold);
                p->setPen(muted);
                p->drawText(head.adjusted(head.height() + 6, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                            state.headTitle(active));
                if (!active)
                    glyph(*p, Glyph::chevronDown,
                          QRectF(head.right() - head.height() + 4, head.top() + 2, head.height() - 6, head.height() - 6),
                          muted, state.expanded() ? 180 : 0);
                if (window > 0) {
                    // While thinking, the newest lines stay in view.
                    wrappedText(p, text, g.footnote, QRect(head.left(), head.bottom() + 9, head.width(), window), muted,
                            window / QFontMetrics(g.footnote).lineSpacing(), active);
                }
            }
            return height + (y - box.top());
        }
        switch (PartRows::kindOf(part)) {
        case PartRows::Kind::text:
            return y - box.top() + textBlock(p, entry, text, QRect(box.left(), y, box.width(), 0), g, probe);
        case PartRows::Kind::subagent: {
            const auto status = SubagentCard::status(part);
            const auto route = SubagentCard::route(part, m_turn.project());
            const QString description = part.subagent ? part.subagent->description.value_or(QString()) : QString();
            const bool background = part.subagent && part.subagent->background.value_or(false);
            const int textLeft = box.left() + 12 + g.s(18) + 10;
            const int textWidth = box.right() - 12 - g.s(16) - textLeft;
            const QFontMetrics titleMetrics(g.headline);
            int cy = y + 12 + titleMetrics.height();
            int descHeight = 0;
            if (!description.isEmpty()) {
                descHeight = wrappedText(nullptr, description, g.callout, QRect(0, 0, textWidth, 0), {}, 2);
                cy += 2 + descHeight;
            }
            const int height = cy + 12 - y;
            if (route)
                clickable(QRect(box.left(), y, box.width(), height), Hit::subagent, entry.id);
            if (p) {
                card(y, height, DesignColors::surface);
                const QColor muted = g.c(DesignColors::textMuted);
                const QRectF icon(box.left() + 12, y + height / 2.0 - g.s(8), g.s(16), g.s(16));
                glyph(*p, status == SubagentCard::Status::running ? Glyph::spinner
                          : status == SubagentCard::Status::failed ? Glyph::cross : Glyph::check,
                      icon, muted, 90);
                QFont titleFont = g.callout;
                titleFont.setWeight(QFont::DemiBold);
                p->setFont(titleFont);
                p->setPen(g.c(DesignColors::text));
                const QString title = SubagentCard::agentTitle(part.subagent ? part.subagent->agent : std::nullopt);
                p->drawText(QPoint(textLeft, y + 12 + titleMetrics.ascent()), title);
                if (background) {
                    const int bx = textLeft + QFontMetrics(titleFont).horizontalAdvance(title) + 6;
                    const QFont badge = scaled(base, 9.0 / 13);
                    const QFontMetrics bm(badge);
                    const QRect pill(bx, y + 12, bm.horizontalAdvance(SubagentCard::backgroundBadge) + 12, bm.height() + 4);
                    QColor fill = g.c(DesignColors::text);
                    fill.setAlphaF(0.08f);
                    roundedBox(*p, pill, pill.height() / 2.0, fill);
                    p->setFont(badge);
                    p->setPen(muted);
                    p->drawText(pill, Qt::AlignCenter, SubagentCard::backgroundBadge);
                }
                if (descHeight)
                    wrappedText(p, description, g.callout, QRect(textLeft, y + 14 + titleMetrics.height(), textWidth, 0),
                            muted, 2);
                if (route)
                    glyph(*p, Glyph::chevronRight, QRectF(box.right() - 12 - g.s(12), y + height / 2.0 - g.s(6), g.s(12), g.s(12)),
                          g.c(DesignColors::textFaint));
            }
            return height + (y - box.top());
        }
        case PartRows::Kind::tool: {
            const PartRows::ToolTitle title = PartRows::toolTitle(part);
            const QFontMetrics fm(g.callout);
            const int line = fm.height();
            int height = line;
            int previewHeight = 0;
            Preview *shown = nullptr;
            if (part.preview) {
                shown = &preview(entry.id, *part.preview, part.file, g.dark);
                previewHeight = previewBlock(nullptr, *shown, QRect(box.left(), y + line + 6, box.width(), 0), g, probe,
                                             entry.id);
                height += 6 + previewHeight;
            }
            const int iconSize = fm.ascent();
            const int titleLeft = box.left() + iconSize + 6;
            if (title.fileName)
                clickable(QRect(titleLeft, y, fm.horizontalAdvance(title.text()), line), Hit::file, *part.file);
            if (p) {
                const QColor muted = g.c(DesignColors::textMuted);
                const auto status = PartRows::toolStatus(part.status);
                glyph(*p, status == PartRows::Status::done ? Glyph::check
                          : status == PartRows::Status::failed ? Glyph::cross : Glyph::spinner,
                      QRectF(box.left(), y + (line - iconSize) / 2.0, iconSize, iconSize), muted, 90);
                p->setFont(g.callout);
                p->setPen(muted);
                p->drawText(QPoint(titleLeft, y + fm.ascent()), title.text());
                if (title.fileName) {
                    const int fx = titleLeft + fm.horizontalAdvance(title.tool + QStringLiteral(" \u00B7 "));
                    p->setPen(QPen(g.c(DesignColors::textFaint), 1));
                    p->drawLine(fx, y + fm.ascent() + 2, fx + fm.horizontalAdvance(*title.fileName), y + fm.ascent() + 2);
                }
                if (shown)
                    previewBlock(p, *shown, QRect(box.left(), y + line + 6, box.width(), previewHeight), g, nullptr,
                                 entry.id);
            }
            return height + (y - box.top());
        }
        case PartRows::Kind::nothing:
            return y - box.top();
        }
        return y - box.top();
    }

    // Sections under the rows.
    const int y = box.top() + g.s(TL::betweenParts);
    const QColor muted = g.c(DesignColors::textMuted);
    const QColor faint = g.c(DesignColors::textFaint);
    const QColor textColor = g.c(DesignColors::text);
    switch (entry.section) {
    case TL::Section::todos:
        return drawTodoCard(p, QRect(box.left(), y, box.width(), 0), m_turn.todos(), g.caption, g.footnote, g.dark) +
               g.s(TL::betweenParts);
    case TL::Section::changes: {
        const QList<FileDiff> &diffs = m_turn.diffs();
        const QFontMetrics cm(g.caption);
        const int line = cm.height() + 6;
        const int height = 12 + cm.height() + 6 + int(diffs.size()) * line + 6;
        if (p) {
            card(y, height, DesignColors::surface);
            QFont semibold = g.caption;
            semibold.setWeight(QFont::DemiBold);
            p->setFont(semibold);
            p->setPen(muted);
            p->drawText(QPoint(box.left() + 12, y + 12 + cm.ascent()), PartRows::changesHeading);
            int ry = y + 12 + cm.height() + 6;
            const QFont path = mono(base, 10.0 / 13);
            const QFontMetrics pm(path);
            for (const FileDiff &diff : diffs) {
                const PartRows::ChangeLine l = PartRows::changeLine(diff, true);
                const int countsWidth = cm.horizontalAdvance(l.added + u"  " + l.removed) + 8;
                const int pathWidth = box.width() - 24 - countsWidth;
                p->setFont(path);
                p->setPen(textColor);
                p->drawText(QPoint(box.left() + 12, ry + cm.ascent()), pm.elidedText(l.path, Qt::ElideMiddle, pathWidth));
                p->setFont(g.caption);
                p->setPen(g.c(DesignColors::success));
                const int rx = box.right() - 12 - cm.horizontalAdvance(l.removed);
                p->drawText(QPoint(rx - 8 - cm.horizontalAdvance(l.added), ry + cm.ascent()), l.added);
                p->setPen(g.c(DesignColors::danger));
                p->drawText(QPoint(rx, ry + cm.ascent()), l.removed);
                ry += line;
            }
        }
        for (qsizetype i = 0; i < diffs.size(); ++i) {
            if (diffs[i].status != u"deleted")
                clickable(QRect(box.left(), y + 12 + cm.height() + 6 + int(i) * line, box.width() / 2, line), Hit::file,
                          diffs[i].file);
        }
        return height + g.s(TL::betweenParts);
    }
    case TL::Section::error: {
        const QString error = m_turn.error().value_or(QString());
        const QFontMetrics fm(g.callout);
        const int h = wrappedText(nullptr, error, g.callout, QRect(0, 0, box.width() - fm.height() - 6, 0), {});
        if (p) {
            glyph(*p, Glyph::triangle, QRectF(box.left(), y + 1, fm.ascent(), fm.ascent()), muted);
            wrappedText(p, error, g.callout, QRect(box.left() + fm.height() + 6, y, box.width() - fm.height() - 6, 0), muted);
        }
        return h + g.s(TL::betweenParts);
    }
    case TL::Section::background: {
        const QList<BackgroundJob> &jobs = m_turn.backgroundWork();
        const QFontMetrics cm(g.caption);
        const QFontMetrics fm(g.footnote);
        const int row = fm.height() + 6;
        const int height = 12 + cm.height() + 8 + int(jobs.size()) * row + 2 + cm.height() + 12;
        if (p) {
            card(y, height, DesignColors::surface);
            const int dot = g.s(6);
            p->setRenderHint(QPainter::Antialiasing);
            p->setPen(Qt::NoPen);
            p->setBrush(g.c(DesignColors::accent));
            p->drawEllipse(QRectF(box.left() + 12, y + 12 + (cm.height() - dot) / 2.0, dot, dot));
            QFont semibold = g.caption;
            semibold.setWeight(QFont::DemiBold);
            p->setFont(semibold);
            p->setPen(muted);
            const QRect head(box.left() + 12 + dot + 8, y + 12, box.width() - 32 - dot, cm.height());
            p->drawText(head, Qt::AlignLeft | Qt::AlignVCenter, BackgroundWork::heading);
            if (const auto count = BackgroundWork::countText(jobs)) {
                p->setFont(g.caption);
                p->drawText(head, Qt::AlignRight | Qt::AlignVCenter, *count);
            }
            int ry = head.bottom() + 9;
            const Date now = nowOr(m_now);
            const QFont title = mono(base, 10.0 / 13);
            for (const BackgroundJob &job : jobs) {
                glyph(*p, BackgroundWork::isSubagent(job) ? Glyph::people : Glyph::terminal,
                      QRectF(box.left() + 12, ry + 1, cm.height() - 2, cm.height() - 2), g.c(DesignColors::accent));
                const QString elapsed = job.started ? BackgroundWork::elapsed(*job.started, now) : QString();
                const int ew = cm.horizontalAdvance(elapsed);
                p->setFont(title);
                p->setPen(textColor);
                const int tx = box.left() + 12 + cm.height() + 8;
                p->drawText(QPoint(tx, ry + fm.ascent()),
                            QFontMetrics(title).elidedText(BackgroundWork::title(job), Qt::ElideMiddle, box.right() - 12 - ew - 8 - tx));
                p->setFont(g.caption);
                p->setPen(faint);
                p->drawText(QPoint(box.right() - 12 - ew, ry + fm.ascent()), elapsed);
                ry += row;
            }
            p->drawText(QPoint(box.left() + 12, ry + 2 + cm.ascent()), BackgroundWork::footer(jobs));
        }
        return height + g.s(TL::betweenParts);
    }
    case TL::Section::loading: {
        const QFontMetrics fm(g.callout);
        if (p) {
            glyph(*p, Glyph::spinner, QRectF(box.left(), y + 1, fm.ascent(), fm.ascent()), muted, 90);
            p->setFont(g.callout);
            p->setPen(muted);
            p->drawText(QPoint(box.left() + fm.ascent() + 8, y + fm.ascent()), TL::loadingText);
        }
        return fm.height() + g.s(TL::betweenParts);
    }
    case TL::Section::working:
    case TL::Section::usage: {
        const QFontMetrics fm(g.callout);
        const std::optional<TurnUsage> &usage = m_turn.usage();
        if (p) {
            if (entry.section == TL::Section::working) {
                const double elapsed = nowOr(m_now).sinceReference - m_turn.turnStartedAt().sinceReference;
                const int dot = g.s(7);
                QColor accent = g.c(DesignColors::accent);
                accent.setAlphaF(float(Motion::reduced() ? WorkingIndicator::reducedMotionOpacity
                                                         : WorkingIndicator::pulse(elapsed)));
                p->setRenderHint(QPainter::Antialiasing);
                p->setPen(Qt::NoPen);
                p->setBrush(accent);
                p->drawEllipse(QRectF(box.left(), y + (fm.height() - dot) / 2.0, dot, dot));
                const QString status = WorkingIndicator::statusText(m_turn.activity(), elapsed);
                if (status != m_workingText) {
                    // A new activity fades in over the old line's place.
                    m_workingFade.jump(m_workingText.isEmpty() ? 1 : 0);
                    m_workingFade.setTarget(1, seconds());
                    m_workingText = status;
                    animate();
                }
                p->setFont(g.callout);
                QColor faded = muted;
                faded.setAlphaF(float(muted.alphaF() * m_workingFade.value(seconds())));
                p->setPen(faded);
                p->drawText(QPoint(box.left() + dot + g.s(10), y + fm.ascent()), status);
            }
            if (usage) {
                const QString summary = UsageBadge::summary(*usage);
                const QColor tint = UsageBadge::tint(*usage) == UsageBadge::Tint::danger    ? g.c(DesignColors::danger)
                                    : UsageBadge::tint(*usage) == UsageBadge::Tint::warning ? g.c(DesignColors::warning)
                                                                                             : muted;
                const QFontMetrics cm(g.caption);
                int x = box.right() - cm.horizontalAdvance(summary);
                p->setFont(g.caption);
                p->setPen(tint);
                p->drawText(QPoint(x, y + (fm.height() + cm.ascent() - cm.descent()) / 2), summary);
                if (const auto fraction = usage->contextFraction()) {
                    // The ring fills or empties towards a new share instead of jumping.
                    const double share = std::clamp(*fraction, 0.0, 1.0);
                    if (!m_ringShown) {
                        m_ring.jump(share);
                        m_ringShown = true;
                    } else if (m_ring.target() != share) {
                        m_ring.setTarget(share, seconds());
                        animate();
                    }
                    const int d = g.s(12);
                    const QRectF ring(x - 5 - d, y + (fm.height() - d) / 2.0, d, d);
                    const qreal lw = std::max(d / 6.0, 1.5);
                    p->setRenderHint(QPainter::Antialiasing);
                    p->setBrush(Qt::NoBrush);
                    p->setPen(QPen(g.c(DesignColors::hairline), lw, Qt::SolidLine, Qt::FlatCap));
                    p->drawEllipse(ring.adjusted(lw / 2, lw / 2, -lw / 2, -lw / 2));
                    p->setPen(QPen(tint, lw, Qt::SolidLine, Qt::RoundCap));
                    p->drawArc(ring.adjusted(lw / 2, lw / 2, -lw / 2, -lw / 2), 90 * 16,
                               -int(m_ring.value(seconds()) * 360 * 16));
                }
            }
        }
        return fm.height() + g.s(TL::betweenParts);
    }
    }
    return 0;
}

TranscriptView::Preview &TranscriptView::preview(const QString &id, const QString &code,
                                                const std::optional<QString> &file, bool dark)
{
    if (m_previews.size() > cacheLimit && !m_previews.contains(id)) {
        // Only a reader's choice to expand is worth keeping; colours come back on demand.
        for (auto it = m_previews.begin(); it != m_previews.end();)
            it = it->expanded ? std::next(it) : m_previews.erase(it);
    }
    Preview &preview = m_previews[id];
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
        preview.requested = true;
        [](QPointer<TranscriptView> self, QString id, QString code, QString language, bool dark) -> QCoro::Task<> {
            std::optional<CodeHighlighter::Styled> styled = co_await CodeHighlighter::highlight(code, language, dark);
            if (!self)
                co_return;
            const auto it = self->m_previews.find(id);
            if (it == self->m_previews.end() || it->code != code || it->dark != dark)
                co_return;
            it->styled = std::move(styled);
            self->viewport()->update();
        }(this, id, code, *language, dark);
    }
    return preview;
}

int TranscriptView::previewBlock(QPainter *p, Preview &preview, const QRect &box, const Painting &g, Probe *probe,
                                 const QString &id)
{
    const QStringList lines = preview.code.split(u'\n');
    const bool long_ = lines.size() > previewLines;
    const int shownLines = preview.expanded || !long_ ? int(lines.size()) : previewLines;
    const QFontMetrics cm(g.code);
    const QFontMetrics caption(g.caption);
    const int lineSpacing = cm.lineSpacing() + g.s(3);
    const int textHeight = shownLines * lineSpacing - g.s(3);
    const int toggleHeight = long_ ? caption.height() + 10 : 0;
    const int height = 12 + textHeight + 12 + toggleHeight;
    const QString toggle = preview.expanded ? QStringLiteral("Show less")
                                            : QStringLiteral("Show all %1 lines").arg(lines.size());
    const QRect toggleRect(box.left() + 14, box.top() + 12 + textHeight + 12, caption.horizontalAdvance(toggle),
                           caption.height());
    const QRect textArea(box.left() + 14, box.top() + 12, std::max(1, box.width() - 28), textHeight);
    int widest = 0;
    for (int i = 0; i < shownLines; ++i)
        widest = std::max(widest, cm.horizontalAdvance(lines[i]));
    preview.contentWidth = widest;
    preview.viewWidth = textArea.width();
    preview.scrollX = PreviewText::clampScroll(preview.scrollX, widest, textArea.width());
    // One line laid out as drawn, so a point and a character agree.
    auto laidOut = [&](QTextLayout &layout) {
        layout.beginLayout();
        QTextLine textLine = layout.createLine();
        if (textLine.isValid())
            textLine.setLineWidth(100000);
        layout.endLayout();
        return textLine;
    };
    if (probe && shownLines > 0
        && (probe->dragging == id || (probe->dragging.isEmpty() && textArea.contains(probe->at)))) {
        const int line = std::clamp((probe->at.y() - textArea.top()) / std::max(1, lineSpacing), 0, shownLines - 1);
        QTextLayout layout(lines[line], g.code);
        const QTextLine textLine = laidOut(layout);
        int column = 0;
        if (probe->at.y() < textArea.top())
            column = 0;
        else if (probe->at.y() >= textArea.bottom() && line == shownLines - 1)
            column = int(lines[line].size());
        else
            column = textLine.xToCursor(probe->at.x() - textArea.left() + preview.scrollX);
        probe->hit = Hit::previewText;
        probe->payload = id;
        probe->textAt = {probe->at.y() < textArea.top() ? 0 : line, column};
    }
    if (probe && long_ && toggleRect.contains(probe->at)) {
        probe->hit = Hit::preview;
        probe->payload = id;
    }
    if (!p)
        return height;
    QColor fill = g.c(DesignColors::text);
    fill.setAlphaF(0.06f);
    const QRect area(box.left(), box.top(), box.width(), height);
    roundedBox(*p, area, 12, fill);
    p->save();
    p->setClipRect(area.adjusted(14, 0, -14, 0));
    const QColor plain = preview.styled ? preview.styled->foreground : g.c(DesignColors::text);
    QColor marked = g.c(DesignColors::accent);
    marked.setAlphaF(0.3f);
    // Long lines run out of the box rather than wrap, as code does; the reader scrolls sideways.
    qsizetype offset = 0;
    const QList<CodeHighlighter::Run> runs = preview.styled ? preview.styled->runs : QList<CodeHighlighter::Run>{};
    qsizetype runAt = 0;
    for (int i = 0; i < shownLines; ++i) {
        const QString &text = lines[i];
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
            const auto [from, to] = PreviewText::columnsOn(lines, *preview.selection, i);
            if (to > from) {
                QTextLayout::FormatRange range;
                range.start = from;
                range.length = to - from;
                range.format.setBackground(marked);
                selections.append(range);
            }
        }
        p->setPen(plain);
        layout.draw(p, QPointF(textArea.left() - preview.scrollX, textArea.top() + i * lineSpacing), selections);
        offset += text.size() + 1;
    }
    p->restore();
    // Where the box shows a part of wider lines: a slim bar under them says which part.
    if (widest > textArea.width()) {
        const int track = textArea.width();
        const int thumb = std::max(g.s(24), track * track / widest);
        const int x = textArea.left() + (track - thumb) * preview.scrollX / std::max(1, widest - track);
        QColor bar = g.c(DesignColors::text);
        bar.setAlphaF(0.25f);
        roundedBox(*p, QRectF(x, textArea.bottom() + 5, thumb, 3), 1.5, bar);
    }
    if (long_) {
        p->setFont(g.caption);
        p->setPen(g.c(DesignColors::textMuted));
        p->drawText(toggleRect, Qt::AlignLeft | Qt::AlignVCenter, toggle);
    }
    return height;
}

int TranscriptView::textBlock(QPainter *p, const Entry &entry, const QString &text, const QRect &box,
                              const Painting &g, Probe *probe)
{
    TextCache &cache = m_text[entry.id];
    if (!cache.document || cache.text != text || cache.width != box.width() || cache.dark != g.dark) {
        if (m_text.size() > cacheLimit) {
            m_text.clear();
            return textBlock(p, entry, text, box, g, probe);
        }
        cache.document = std::make_shared<QTextDocument>();
        cache.document->setDefaultFont(g.body);
        cache.document->setDocumentMargin(0);
        MarkdownText::Context context;
        context.text = g.c(DesignColors::text);
        context.background = g.c(DesignColors::background);
        context.link = g.c(DesignColors::accent);
        context.fileLinks = m_fileLinks.get();
        context.bodyPointSize = g.body.pointSizeF();
        cache.document->setHtml(agentTextHtml(text, context));
        cache.document->setTextWidth(box.width());
        cache.text = text;
        cache.width = box.width();
        cache.dark = g.dark;
    }
    if (p) {
        p->save();
        p->translate(box.topLeft());
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette.setColor(QPalette::Text, g.c(DesignColors::text));
        cache.document->documentLayout()->draw(p, context);
        p->restore();
    }
    if (probe) {
        const QString href = cache.document->documentLayout()->anchorAt(probe->at - box.topLeft());
        if (!href.isEmpty()) {
            probe->hit = Hit::link;
            probe->payload = href;
        }
    }
    return int(std::ceil(cache.document->size().height()));
}

void TranscriptView::paintEvent(QPaintEvent *)
{
    settleVisible();
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), DesignColors::background.resolve(dark()));
    const int offset = verticalScrollBar()->value();
    const auto [left, width] = column();
    const int top = offset;
    const int bottom = offset + viewport()->height();
    auto first = std::upper_bound(m_tops.begin(), m_tops.end() - 1, top);
    for (size_t i = first == m_tops.begin() ? 0 : size_t(first - m_tops.begin() - 1);
         i < m_entries.size() && m_tops[i] < bottom; ++i) {
        layoutEntry(&p, m_entries[i], QRect(left, m_tops[i] - offset, width, m_entries[i].height), nullptr);
    }
}

std::optional<size_t> TranscriptView::probeAt(const QPoint &point, Probe &probe)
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
    const auto [left, width] = column();
    probe.at = point + QPoint(0, offset);
    layoutEntry(nullptr, m_entries[i], QRect(left, m_tops[i], width, m_entries[i].height), &probe);
    return i;
}

void TranscriptView::clearSelection()
{
    if (m_selected.isEmpty())
        return;
    const auto it = m_previews.find(m_selected);
    if (it != m_previews.end())
        it->selection.reset();
    m_selected.clear();
    viewport()->update();
}

QString TranscriptView::selectedText() const
{
    const auto it = m_previews.constFind(m_selected);
    if (it == m_previews.cend() || !it->selection)
        return {};
    return PreviewText::selected(it->code.split(u'\n'), *it->selection);
}

int TranscriptView::previewScroll(const QString &rowID) const
{
    const auto it = m_previews.constFind(rowID);
    return it == m_previews.cend() ? 0 : it->scrollX;
}

void TranscriptView::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint point = event->position().toPoint();
    if (m_selecting && (event->buttons() & Qt::LeftButton)) {
        Probe probe;
        probe.dragging = m_selected;
        probeAt(point, probe);
        const auto it = m_previews.find(m_selected);
        if (probe.hit == Hit::previewText && it != m_previews.end() && it->selection) {
            it->selection->focus = probe.textAt;
            viewport()->update();
        }
        return;
    }
    Probe probe;
    probeAt(point, probe);
    viewport()->setCursor(probe.hit == Hit::previewText ? Qt::IBeamCursor : Qt::ArrowCursor);
    QAbstractScrollArea::mouseMoveEvent(event);
}

void TranscriptView::mouseReleaseEvent(QMouseEvent *event)
{
    m_selecting = false;
    QAbstractScrollArea::mouseReleaseEvent(event);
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
        Probe probe;
        probeAt(event->position().toPoint(), probe);
        const auto it = probe.hit == Hit::previewText ? m_previews.find(probe.payload) : m_previews.end();
        if (it != m_previews.end()) {
            it->scrollX = PreviewText::clampScroll(it->scrollX - dx, it->contentWidth, it->viewWidth);
            viewport()->update();
            event->accept();
            return;
        }
    }
    QAbstractScrollArea::wheelEvent(event);
}

void TranscriptView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy) && !selectedText().isEmpty()) {
        QGuiApplication::clipboard()->setText(selectedText());
        event->accept();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void TranscriptView::mousePressEvent(QMouseEvent *event)
{
    Probe probe;
    const std::optional<size_t> found = probeAt(event->position().toPoint(), probe);
    if (probe.hit == Hit::previewText && event->button() == Qt::LeftButton) {
        clearSelection();
        m_selected = probe.payload;
        m_selecting = true;
        m_selectingEntry = *found;
        m_previews[m_selected].selection = PreviewText::Selection{probe.textAt, probe.textAt};
        setFocus(Qt::MouseFocusReason);
        viewport()->update();
        return;
    }
    clearSelection();
    if (!found)
        return;
    const size_t i = *found;
    switch (probe.hit) {
    case Hit::none:
    case Hit::previewText:
        break;
    case Hit::reasoning: {
        const int row = m_entries[i].row;
        reasoning(probe.payload).toggle(TL::reasoningActive(m_turn.rows(), row, m_turn.running()));
        m_entries[i].measured = false;
        viewport()->update();
        break;
    }
    case Hit::subagent:
        if (const auto route = SubagentCard::route(m_turn.rows()[m_entries[i].row], m_turn.project()))
            Q_EMIT openRoute(*route);
        break;
    case Hit::file:
        Q_EMIT openFile(FileLinks::Target{probe.payload, std::nullopt});
        break;
    case Hit::link:
        followLink(probe.payload);
        break;
    case Hit::preview: {
        Preview &shown = m_previews[probe.payload];
        shown.expanded = !shown.expanded;
        m_entries[i].measured = false;
        viewport()->update();
        break;
    }
    }
}

} // namespace kestrel
