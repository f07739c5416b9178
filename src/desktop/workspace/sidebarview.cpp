/*
 * Draws the sidebar as a flat list of Line values and keeps a QListWidget in step with it. A
 * change in the model queues rebuild(), which gathers the rows, compares them with m_lines and
 * touches the items that differ; item i stands for m_lines[i], and the delegate paints from that
 * Line. A click on a header or show-more row also names a group to slide, whose progress lives in
 * m_reveal and m_chevrons while the m_motion timer drives step(). Selection belongs to the
 * workspace state and the list's current row to the keyboard, so they are restored separately.
 */
#include "desktop/workspace/sidebarview.h"

#include "desktop/style/alertbox.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/elidedlabel.h"
#include "desktop/style/focusring.h"
#include "desktop/style/icons.h"
#include "desktop/workspace/textprompt.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

using namespace Qt::StringLiterals;
using RowKind = SidebarModel::RowKind;
using Line = SidebarView::Line;

constexpr int indent = 16;
constexpr int iconSide = 15;
constexpr int noticePadding = 5; // above and below a notice's lines
// A row's text starts this far in from the list's edges: the row's and the text's margins and
// the icon before it.
constexpr int noticeInset = 8 + 8 + iconSide + 8;
constexpr int noticeRight = 8 + 8;
constexpr int lineRole = Qt::UserRole + 1;
// How wide a session's title may run in the question before deleting it.
constexpr int deleteTitleWidth = 320;

// The secondary lines' font: headings, notices, the quieter rows. A notice is measured in it too.
QFont smallFont(const QFont &font)
{
    QFont small = font;
    small.setPointSizeF(font.pointSizeF() * 0.85);
    return small;
}

// The rows a click on a group's header or show-more row brings in or takes away.
bool inGroup(const Line &line, const QString &projectID)
{
    // The header is not among them: it stays in place and its chevron turns while these rows
    // slide.
    if (line.type != Line::Type::row || line.row.projectID != projectID)
        return false;
    const RowKind kind = line.row.kind;
    return kind == RowKind::newSession || kind == RowKind::session || kind == RowKind::showMore;
}

// A row of a group, recognised again after the lists were made afresh.
QString lineKey(const Line &line)
{
    // Kind and project id suffice for the new-session and show-more rows, as a group has at most
    // one of either; a session row needs its session id too. m_reveal is keyed by this, so a
    // changed title does not break a running slide.
    QString key = QString::number(int(line.row.kind)) + u'|' + line.row.projectID;
    if (line.row.selection && line.row.selection->session)
        key += u'|' + line.row.selection->session->id;
    return key;
}

// Draws every line of the sidebar from its Line, in the workspace's colours.
class SidebarDelegate : public QStyledItemDelegate {
public:
    SidebarDelegate(const SidebarView &view, QObject *parent) : QStyledItemDelegate(parent), m_view(view) {}

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The list asks again on doItemsLayout(), which is how a slide moves the rows below it.
        // With a full height of 29 and half of it shown, lround(14.5) gives 15.
        const int height = fullHeight(option, at(index), m_view.noticeWidth());
        const double shown = m_view.shownPart(index.data(lineRole).toInt());
        return {0, shown >= 1 ? height : int(std::lround(height * shown))};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const Line *line = at(index);
        if (!line)
            return;
        const bool dark = isDarkPalette(option.palette);
        const QColor text = DesignColors::text.resolve(dark);
        const QColor muted = DesignColors::textMuted.resolve(dark);
        const QColor faint = DesignColors::textFaint.resolve(dark);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QRect whole = option.rect;
        // A sliding row is drawn whole from its top and shows as much as its height lets through.
        if (const double shown = m_view.shownPart(index.data(lineRole).toInt()); shown < 1) {
            painter->setClipRect(option.rect, Qt::IntersectClip);
            painter->setOpacity(shown);
            whole.setHeight(fullHeight(option, line, m_view.noticeWidth()));
        }
        // One pixel off the top and the bottom leaves a gap of two between the fills of
        // neighbouring rows; the last + 2 in a notice's height makes up for it.
        QRect r = whole.adjusted(8, 1, -8, -1);
        const bool selected = option.state & QStyle::State_Selected;
        if (selected || (option.state & QStyle::State_MouseOver && line->type != Line::Type::heading)) {
            QColor fill = DesignColors::fill.resolve(dark);
            if (!selected)
                fill.setAlphaF(0.5);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawRoundedRect(r, 6, 6);
        }
        // The row the keyboard is on, while the list has the keyboard: arrows move this ring.
        if (option.state & QStyle::State_HasFocus && line->type != Line::Type::heading) {
            painter->setPen(QPen(DesignColors::focusRing.resolve(dark), 1.5));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(r).adjusted(0.75, 0.75, -0.75, -0.75), 6, 6);
        }
        r.adjust(8, 0, -8, 0);
        QFont font = option.font;
        const QFont small = smallFont(font);
        const qreal scale = painter->device()->devicePixelRatioF();
        const auto icon = [&](const QString &name, const QColor &color, int x, qreal turn = 0) {
            const QPixmap pixmap = Icons::tinted(name, color, iconSide, scale);
            // Rotation is about the painter's origin, so the origin moves to the icon's centre
            // first and the pixmap is drawn half its side up and left of it. A header's chevron
            // turns in place this way.
            const QPointF centre(x + iconSide / 2.0, r.center().y() + 0.5);
            painter->save();
            painter->translate(centre);
            painter->rotate(turn);
            painter->drawPixmap(QPointF(-iconSide / 2.0, -iconSide / 2.0), pixmap);
            painter->restore();
        };
        // Cuts the text with an ellipsis at the right edge it is given, so a caller that has drawn
        // something at the right must pass a smaller edge.
        const auto label = [&](const QString &s, const QColor &color, int x, int right, const QFont &f) {
            painter->setFont(f);
            painter->setPen(color);
            const QRect box(x, r.top(), right - x, r.height());
            painter->drawText(box, Qt::AlignVCenter | Qt::AlignLeft,
                              QFontMetrics(f).elidedText(s, Qt::ElideRight, box.width()));
        };
        // Draws at the right edge and returns the width used; callers take that plus 6 pixels off
        // the label's right edge so the two do not overlap.
        const auto trailing = [&](const QString &s, const QColor &color, const QFont &f) {
            painter->setFont(f);
            painter->setPen(color);
            const int width = QFontMetrics(f).horizontalAdvance(s);
            painter->drawText(QRect(r.right() - width, r.top(), width, r.height()), Qt::AlignVCenter | Qt::AlignRight, s);
            return width;
        };

        switch (line->type) {
        case Line::Type::heading: {
            QFont bold = small;
            bold.setBold(true);
            label(line->heading, faint, r.left(), r.right(), bold);
            break;
        }
        case Line::Type::mac: {
            const MacPickerModel::Row &mac = line->mac;
            QColor dot = mac.dot == MacPickerModel::Dot::green ? QColor(0x34, 0xC7, 0x59)
                       : mac.dot == MacPickerModel::Dot::red   ? QColor(0xFF, 0x3B, 0x30)
                       : mac.dot == MacPickerModel::Dot::orange ? QColor(0xFF, 0x95, 0x00)
                                                               : QColor(0x8E, 0x8E, 0x93, 128);
            painter->setPen(Qt::NoPen);
            painter->setBrush(dot);
            painter->drawEllipse(QPointF(r.left() + 4, r.center().y() + 0.5), 4, 4);
            QFont f = font;
            f.setBold(mac.active);
            int right = r.right();
            if (mac.legacy) {
                QFont caps = small;
                caps.setCapitalization(QFont::SmallCaps);
                right -= trailing(QStringLiteral("update"), faint, caps) + 6;
            }
            label(mac.title, text, r.left() + 16, right, f);
            break;
        }
        case Line::Type::pairMac:
            icon(QStringLiteral("plus"), muted, r.left());
            label(QStringLiteral("Pair another Mac…"), muted, r.left() + iconSide + 8, r.right(), small);
            break;
        case Line::Type::row: {
            const SidebarModel::Row &row = line->row;
            switch (row.kind) {
            case RowKind::newChat:
            case RowKind::place: {
                // New Chat waiting for its project is drawn faint: a click does nothing yet.
                const bool waiting = !row.selection;
                icon(row.symbol, waiting ? faint : DesignColors::accent.resolve(dark), r.left());
                int right = r.right();
                if (!row.trailing.isEmpty())
                    right -= trailing(row.trailing, DesignColors::accent.resolve(dark), small) + 6;
                label(row.text, waiting ? faint : text, r.left() + iconSide + 8, right, font);
                break;
            }
            case RowKind::error:
            case RowKind::status: {
                // Whole, over as many lines as it takes: it says what was tried and what to do.
                const int x = r.left() + iconSide + 8;
                painter->setFont(small);
                painter->setPen(muted);
                // At the width the row's height was measured for: a narrower box would wrap a
                // line more than the row has room for.
                painter->drawText(QRect(x, r.top() + noticePadding, m_view.noticeWidth(), r.height() - 2 * noticePadding),
                                  Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, row.text);
                // Centres the icon on the first line of text, not on the whole notice.
                const int firstLine = QFontMetrics(small).height();
                painter->drawPixmap(QPointF(r.left(), r.top() + noticePadding + (firstLine - iconSide) / 2.0),
                                    Icons::tinted(row.symbol, muted, iconSide, scale));
                break;
            }
            case RowKind::groupHeader: {
                icon(row.symbol, muted, r.left(), m_view.chevronAngle(row.projectID));
                int right = r.right();
                if (row.trailing == u"new") {
                    QFont caps = small;
                    caps.setCapitalization(QFont::SmallCaps);
                    const int width = QFontMetrics(caps).horizontalAdvance(row.trailing) + 12;
                    const QRect capsule(r.right() - width, r.center().y() - 8, width, 16);
                    painter->setPen(Qt::NoPen);
                    painter->setBrush(DesignColors::fill.resolve(dark));
                    painter->drawRoundedRect(capsule, 8, 8);
                    painter->setFont(caps);
                    painter->setPen(muted);
                    painter->drawText(capsule, Qt::AlignCenter, row.trailing);
                    right -= width + 6;
                } else if (!row.trailing.isEmpty()) {
                    right -= trailing(row.trailing, faint, small) + 6;
                }
                QFont f = font;
                f.setWeight(QFont::DemiBold);
                label(row.text, text, r.left() + iconSide + 6, right, f);
                break;
            }
            case RowKind::newSession:
            case RowKind::showMore:
                icon(row.symbol, muted, r.left() + indent);
                label(row.text, muted, r.left() + indent + iconSide + 8, r.right(), small);
                break;
            case RowKind::session:
                label(row.text, text, r.left() + indent, r.right(), font);
                break;
            case RowKind::addFolder:
                icon(row.symbol, muted, r.left());
                label(row.text, muted, r.left() + iconSide + 8, r.right(), small);
                break;
            case RowKind::noResults:
                label(row.text, muted, r.left(), r.right(), small);
                break;
            }
            break;
        }
        }
        painter->restore();
    }

private:
    // The height before sliding is applied. A width of zero or less leaves no room to wrap in, and
    // a notice then gets a plain row's height.
    static int fullHeight(const QStyleOptionViewItem &option, const Line *line, int noticeWidth)
    {
        const int height = QFontMetrics(option.font).height();
        if (line && line->type == Line::Type::row && SidebarModel::isNotice(line->row.kind) && noticeWidth > 0) {
            // The rectangle is far taller than a notice needs, so wrapping alone decides the
            // height. Text 45 high gives 45 + 10 + 2 = 57; paint() takes 2 and then 10 away and is
            // left with the same 45.
            const QRect text = QFontMetrics(smallFont(option.font)).boundingRect(QRect(0, 0, noticeWidth, 100000),
                                                                Qt::AlignLeft | Qt::TextWordWrap, line->row.text);
            return std::max(height + 12, text.height() + 2 * noticePadding + 2);
        }
        return line && line->type == Line::Type::heading ? height + 14 : height + 12;
    }
    const Line *at(const QModelIndex &index) const
    {
        const int i = index.data(lineRole).toInt();
        const QList<Line> &lines = m_view.lines();
        return i >= 0 && i < lines.size() ? &lines[i] : nullptr;
    }
    const SidebarView &m_view;
};

// What a line is, whatever its place: the keyboard stays on it when the lines above it change.
QString identity(const Line &line)
{
    switch (line.type) {
    case Line::Type::heading: return u"heading|"_s + line.heading;
    case Line::Type::mac: return u"mac|"_s + (line.mac.peer ? line.mac.peer->id : QString());
    case Line::Type::pairMac: return u"pairMac"_s;
    case Line::Type::row: break;
    }
    QString key = lineKey(line);
    // These rows carry no project id, so Scheduled and MCP Servers would both come out as the bare
    // kind of row; the selection's kind and the text tell them apart.
    if (line.row.kind == RowKind::place || line.row.kind == RowKind::newChat)
        key += u'|' + QString::number(line.row.selection ? int(line.row.selection->kind) : -1) + u'|' + line.row.text;
    return key;
}

// Ids are compared, not whole values, so a refreshed title or project still matches the selection.
// With neither a session nor a project the equal kind settles it. A missing selection on either
// side matches nothing.
bool sameTarget(const std::optional<WorkspaceSelection> &a, const std::optional<WorkspaceSelection> &b)
{
    if (!a || !b || a->kind != b->kind)
        return false;
    if (a->session)
        return a->session->id == b->session->id;
    if (a->project)
        return a->project->id == b->project->id;
    return true;
}

} // namespace

// The callback reads the model's local problem afresh when m_macs calls it, and holds the model by
// reference, so the model has to outlive this view.
SidebarView::SidebarView(SidebarModel &model, std::function<void()> openDevices, QWidget *parent)
    : QWidget(parent), m_model(model), m_macs(model.state(), [&model] { return model.localProblem().has_value(); }),
      m_openDevices(std::move(openDevices))
{
    setMinimumWidth(minimumWidth);
    setMaximumWidth(maximumWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(10, 8, 10, 8);
    bar->setSpacing(6);
    m_search = new QLineEdit(this);
    m_search->setPlaceholderText(QStringLiteral("Search projects and sessions"));
    m_search->setClearButtonEnabled(true);
    // Set before textChanged is connected, so restoring the text sends no query.
    m_search->setText(model.state().search());
    m_refresh = new QToolButton(this);
    m_refresh->setAutoRaise(true);
    m_refresh->setToolTip(QStringLiteral("Refresh sessions and projects (Ctrl+R)"));
    m_refresh->setAccessibleName(QStringLiteral("Refresh sessions and projects"));
    bar->addWidget(m_search, 1);
    bar->addWidget(m_refresh);
    column->addLayout(bar);

    m_list = new QListWidget(this);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setMouseTracking(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setUniformItemSizes(false);
    // A notice's lines follow the sidebar's width.
    m_list->setResizeMode(QListView::Adjust);
    m_list->setItemDelegate(new SidebarDelegate(*this, m_list));
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->installEventFilter(this);
    // The list rings the row the keyboard is on: a second ring round the whole list says less.
    keepOwnFocusRing(m_list);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setAttribute(Qt::WA_TranslucentBackground);
    column->addWidget(m_list, 1);

    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) { m_model.setQuery(text); });
    connect(m_refresh, &QToolButton::clicked, this, [this] { m_model.state().refresh(); });
    connect(m_list, &QListWidget::itemClicked, this,
            [this](QListWidgetItem *item) { activate(item->data(lineRole).toInt()); });
    connect(m_list, &QWidget::customContextMenuRequested, this, &SidebarView::contextMenu);
    connect(&m_model, &SidebarModel::rowsChanged, this, [this] {
        // One rebuild for a burst of changes (a refresh changes several lists at once).
        if (std::exchange(m_rebuildQueued, true))
            return;
        // The timer has this view as its context, so a rebuild still queued when the view is
        // destroyed does not run.
        QTimer::singleShot(0, this, [this] { rebuild(); });
    });
    connect(&m_model.state(), &WorkspaceState::selectionChanged, this, &SidebarView::followSelection);
    m_motion.setInterval(Motion::frame);
    connect(&m_motion, &QTimer::timeout, this, &SidebarView::step);
    connect(&m_model.state(), &WorkspaceState::searchTextChanged, this, [this] {
        // With this test, text typed here and announced back by the state is not set again, which
        // would move the cursor to the end of the field.
        if (m_search->text() != m_model.state().search())
            m_search->setText(m_model.state().search());
    });
    rebuild();
}

// What is left for a notice's text: a viewport of 280 gives 280 - 39 - 16 = 225. sizeHint() and
// paint() both use it, so the lines break at the same places when measured and when drawn.
int SidebarView::noticeWidth() const
{
    return m_list ? m_list->viewport()->width() - noticeInset - noticeRight : 0;
}

void SidebarView::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), DesignColors::surface.resolve(isDarkPalette(palette())));
}

void SidebarView::rebuild()
{
    // Cleared first, so a rowsChanged raised while this runs queues another rebuild.
    m_rebuildQueued = false;
    // Taken once: the next rebuild has no group to slide unless another click names one.
    const std::optional<QString> animated = std::exchange(m_animateGroup, std::nullopt);
    m_refresh->setIcon(QIcon(Icons::tinted(QStringLiteral("arrow.clockwise"),
                                           DesignColors::textMuted.resolve(isDarkPalette(palette())), 16,
                                           devicePixelRatioF())));
    m_refresh->setEnabled(!m_model.state().loading());

    const QList<SidebarModel::Row> places = m_model.placeRows();
    const QList<MacPickerModel::Row> macs = m_macs.rows();
    QList<SidebarModel::Row> projects = m_model.projectRows();

    // Lines are large and a search may list every session: they are made in place, in one
    // allocation, the rows moved in.
    QList<Line> lines;
    // The 3 are the two headings and the pairing row. Rows on their way out come on top of this in
    // animateGroup().
    lines.reserve(places.size() + macs.size() + projects.size() + 3);
    const auto heading = [&lines](const QString &text) {
        // The row member has to be given a kind, and place is a filler here; the line's type says
        // what it is, so type is tested before row.kind.
        lines.emplaceBack(Line{Line::Type::heading, SidebarModel::Row{RowKind::place}, {}, text});
    };
    for (const SidebarModel::Row &row : places)
        lines.emplaceBack(Line{Line::Type::row, row, {}, {}});
    heading(QStringLiteral("Macs"));
    for (const MacPickerModel::Row &mac : macs)
        lines.emplaceBack(Line{Line::Type::mac, SidebarModel::Row{RowKind::place}, mac, {}});
    lines.emplaceBack(Line{Line::Type::pairMac, SidebarModel::Row{RowKind::place}, {}, {}});
    // Index of the first row below the projects heading. For an error, a header and a session it
    // becomes 1, and the loop below starts at the header, past the row that was moved out.
    qsizetype first = 0;
    // A failure stands above the projects; what is said while they load stands where they come.
    if (!projects.isEmpty() && SidebarModel::isNotice(projects.first().kind) && !m_model.state().listsPending())
        lines.emplaceBack(Line{Line::Type::row, std::move(projects[first++]), {}, {}});
    heading(m_model.projectsHeader());
    for (qsizetype i = first; i < projects.size(); ++i)
        lines.emplaceBack(Line{Line::Type::row, std::move(projects[i]), {}, {}});

    // Any other change lands at once: only the group the user clicked slides.
    const double now = m_clock();
    if (animated && !Motion::reduced())
        animateGroup(*animated, lines, now);
    else
        m_reveal.clear();
    // A fresh hash drops groups that are no longer listed. A group seen for the first time starts
    // at its final angle, so nothing turns when the list first fills.
    QHash<QString, Transition> chevrons;
    bool moving = !m_reveal.isEmpty();
    for (const Line &line : std::as_const(lines)) {
        if (line.type != Line::Type::row || line.row.kind != RowKind::groupHeader)
            continue;
        const double angle = line.row.expanded ? 90 : 0;
        Transition turn = m_chevrons.value(line.row.projectID, Transition(angle));
        if (animated == line.row.projectID)
            turn.setTarget(angle, now, Motion::fold);
        else
            turn.jump(angle);
        moving = moving || turn.running(now);
        chevrons.insert(line.row.projectID, turn);
    }
    m_chevrons = std::move(chevrons);

    // A keystroke mostly leaves the lines as they were (the Mac's answer comes later): only the
    // lines that differ are touched, so the list keeps its items and its layout.
    const int scroll = m_list->verticalScrollBar()->value();
    const int focused = m_list->currentRow();
    QStringList before;
    if (focused >= 0) {
        before.reserve(m_lines.size());
        for (const Line &line : std::as_const(m_lines))
            before.append(identity(line));
    }
    m_list->setUpdatesEnabled(false);
    m_list->blockSignals(true);
    // With 500 old lines and 20 new ones, 20 is less than 480 and the list is cleared. With 30 old
    // and 20 new, 20 is not less than 10, and the last ten items are taken off one by one further
    // down.
    const qsizetype kept = std::min(m_lines.size(), lines.size());
    if (kept < m_lines.size() - kept) {
        // Most lines go: one clear is cheaper than taking the items one by one.
        m_list->clear();
        // Cleared together with the list: lines and items must keep equal counts for the
        // comparison by index after the swap.
        m_lines.clear();
    }
    // From here m_lines is the new list and lines the old one, which the loop and the tip check
    // below still read.
    std::swap(m_lines, lines);
    const int reused = std::min(m_list->count(), int(m_lines.size()));
    bool resized = false; // the list measures an item only when it arrives
    for (int i = 0; i < reused; ++i) {
        // An unchanged line needs no visit, because item i already holds index i.
        if (m_lines[i] == lines[i])
            continue;
        describe(m_list->item(i), i);
        resized |= (m_lines[i].type == Line::Type::heading) != (lines[i].type == Line::Type::heading);
    }
    // Items go from the end, so the ones left keep their indexes. takeItem() hands over ownership,
    // hence the delete.
    while (m_list->count() > m_lines.size())
        delete m_list->takeItem(m_list->count() - 1);
    for (int i = m_list->count(); i < m_lines.size(); ++i) {
        auto *item = new QListWidgetItem;
        describe(item, i);
        m_list->addItem(item);
    }
    m_list->blockSignals(false);
    // A failure's tip shown over its row goes with the row ("OpenCode is starting…" once it has).
    if (QToolTip::isVisible()) {
        const auto tipOf = [](const Line &line) {
            return line.type == Line::Type::row && SidebarModel::isNotice(line.row.kind) ? line.row.text : QString();
        };
        const QString shown = QToolTip::text();
        const auto had = [&](const QList<Line> &of) {
            return std::any_of(of.cbegin(), of.cend(), [&](const Line &line) { return tipOf(line) == shown; });
        };
        // The tip is hidden if it was a notice's text among the old lines and is none now; a tip
        // that belongs to something else matches no notice and stays.
        if (!shown.isEmpty() && had(lines) && !had(m_lines))
            QToolTip::hideText();
    }
    if (resized || moving || m_motion.isActive())
        m_list->doItemsLayout();
    // Order matters: the current row is placed first, then the highlight, and the scroll position
    // last, because setting a current row can scroll the list.
    keepCurrent(before, focused);
    followSelection();
    m_list->verticalScrollBar()->setValue(scroll);
    m_list->setUpdatesEnabled(true);
    if (moving)
        m_motion.start();
    else
        m_motion.stop();
}

void SidebarView::keepCurrent(const QStringList &before, int focused)
{
    if (focused < 0 || focused >= before.size())
        return;
    // Disabled lines are not candidates, so a row sliding out is passed over though it still
    // stands among the lines.
    QHash<QString, int> now;
    for (int i = 0; i < m_lines.size(); ++i) {
        if (m_list->item(i)->flags() & Qt::ItemIsEnabled)
            now.insert(identity(m_lines[i]), i);
    }
    // The same line if it is still there, else the nearest of those around it that stayed, the
    // ones below first: what stood next to it in the person's eyes.
    int target = -1;
    for (int distance = 0; target < 0 && distance < before.size(); ++distance) {
        for (const int at : {focused + distance, focused - distance}) {
            if (at >= 0 && at < before.size()) {
                if (const auto it = now.constFind(before[at]); it != now.cend()) {
                    target = *it;
                    break;
                }
            }
        }
    }
    if (target < 0) {
        // Nothing of the old list stayed: the first line that does something.
        for (int i = 0; target < 0 && i < m_list->count(); ++i) {
            if (m_list->item(i)->flags() & Qt::ItemIsEnabled)
                target = i;
        }
    }
    // NoUpdate moves the keyboard's place without selecting the line, so the highlight stays with
    // the workspace's selection.
    if (target >= 0 && target != m_list->currentRow())
        m_list->setCurrentRow(target, QItemSelectionModel::NoUpdate);
}

// Gives the clicked group's rows their slide: adds the ones going away to the new lines and makes
// m_reveal anew for this group alone. Another group still sliding therefore lands at once. m_lines
// must still be the old list here, so rebuild() has to call this before the swap.
void SidebarView::animateGroup(const QString &projectID, QList<Line> &lines, double now)
{
    QHash<QString, Transition> reveal;
    QSet<QString> before;
    for (const Line &line : std::as_const(m_lines)) {
        if (inGroup(line, projectID))
            before.insert(lineKey(line));
    }
    // Rows that come in grow from nothing; a row still leaving turns back from where it is.
    QHash<QString, qsizetype> kept;
    qsizetype anchor = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const Line &line = lines[i];
        if (line.type == Line::Type::row && line.row.kind == RowKind::groupHeader && line.row.projectID == projectID)
            anchor = i;
        if (!inGroup(line, projectID))
            continue;
        const QString key = lineKey(line);
        kept.insert(key, i);
        // A row in the middle of a slide continues from the part shown now; otherwise one that was
        // there starts at 1 and a new one at 0.
        Transition shown = m_reveal.value(key, Transition(before.contains(key) ? 1 : 0));
        shown.setTarget(1, now, Motion::fold);
        // Rows at rest are left out, and shownPart() counts a row without an entry as fully shown.
        if (shown.running(now))
            reveal.insert(key, shown);
    }
    // Rows that go stay where they were, below the last row before them that stays, until they
    // have shrunk away. The group keeps its order, so each stays row is met after those before it.
    qsizetype inserted = 0;
    for (const Line &line : std::as_const(m_lines)) {
        if (anchor < 0 || !inGroup(line, projectID))
            continue;
        const QString key = lineKey(line);
        if (const auto it = kept.constFind(key); it != kept.cend()) {
            // kept holds indexes from before the insertions. If the header is at 8 and a leaving
            // row went in at 9, a staying row noted at 9 is now at 10.
            anchor = *it + inserted;
            continue;
        }
        Transition shown = m_reveal.value(key, Transition(1));
        shown.setTarget(0, now, Motion::fold);
        if (!shown.running(now))
            continue;
        Line gone = line;
        gone.leaving = true;
        // In a group of 15 sessions the show-more row is gone after the click: it is put in after
        // the tenth session and shrinks there while the eleventh to fifteenth grow below it.
        lines.insert(++anchor, std::move(gone));
        ++inserted;
        reveal.insert(key, shown);
    }
    // Replaced at the end, since the loops above read the old transitions.
    m_reveal = std::move(reveal);
}

// One tick of m_motion. The transitions are read against the clock, not counted in ticks, so a
// late tick skips ahead and does not make the slide longer.
void SidebarView::step()
{
    const double now = m_clock();
    bool moving = false;
    for (const Transition &t : std::as_const(m_reveal))
        moving = moving || t.running(now);
    for (const Transition &t : std::as_const(m_chevrons))
        moving = moving || t.running(now);
    if (!moving) {
        m_motion.stop();
        m_reveal.clear();
        const bool leaving = std::any_of(m_lines.cbegin(), m_lines.cend(), [](const Line &l) { return l.leaving; });
        // The rows that left go for good (unless a rebuild is on its way anyway).
        if (leaving && !m_rebuildQueued) {
            // The model's rows contain no leaving ones, so making the lines afresh is enough to
            // drop them.
            rebuild();
            return;
        }
    }
    // The layout picks up the new heights through sizeHint(); the repaint is for what moves
    // without a change of height, such as the chevron.
    m_list->doItemsLayout();
    m_list->viewport()->update();
}

// Without a running slide this returns before building a key, which matters as sizeHint() and
// paint() ask for each row they handle.
double SidebarView::shownPart(int index) const
{
    if (m_reveal.isEmpty() || index < 0 || index >= m_lines.size())
        return 1;
    const Line &line = m_lines[index];
    if (line.type != Line::Type::row)
        return 1;
    const auto it = m_reveal.constFind(lineKey(line));
    return it == m_reveal.cend() ? 1 : std::clamp(it->value(m_clock()), 0.0, 1.0);
}

double SidebarView::chevronAngle(const QString &projectID) const
{
    return m_chevrons.value(projectID).value(m_clock());
}

// Gives an item what Qt itself reads: flags, accessible text and tip, besides the line's index.
// keepCurrent(), moveCurrent() and the key handling take ItemIsEnabled to mean a line the keyboard
// may rest on, so a new kind of inert line must be disabled here.
void SidebarView::describe(QListWidgetItem *item, int index) const
{
    const Line &line = m_lines[index];
    item->setData(lineRole, index);
    Qt::ItemFlags flags = Qt::ItemIsEnabled;
    if (line.type == Line::Type::row && line.row.selection)
        flags |= Qt::ItemIsSelectable;
    // Overrides the flags above: a leaving row may still carry a selection, but must not be
    // selected or reached by key on its way out.
    if (line.leaving || line.type == Line::Type::heading ||
        (line.type == Line::Type::row && (SidebarModel::isNotice(line.row.kind) || line.row.kind == RowKind::noResults)))
        flags = Qt::NoItemFlags;
    item->setFlags(flags);
    const QString accessible = line.type == Line::Type::mac ? line.mac.accessibleText
                             : line.type == Line::Type::heading ? line.heading
                             : line.type == Line::Type::pairMac ? QStringLiteral("Pair another Mac…")
                             : !line.row.accessibleText.isEmpty() ? line.row.accessibleText
                                                                  : line.row.text;
    item->setData(Qt::AccessibleTextRole, accessible);
    item->setData(Qt::DisplayRole, accessible);
    QString tip;
    if (line.type == Line::Type::row && line.row.kind == RowKind::newChat)
        tip = QStringLiteral("Start a conversation outside any project (Shift+Ctrl+N)");
    if (line.type == Line::Type::mac && line.mac.legacy)
        tip = MacPickerModel::legacyTip;
    // A failure's text is often longer than the sidebar is wide.
    if (line.type == Line::Type::row && SidebarModel::isNotice(line.row.kind))
        tip = line.row.text;
    item->setToolTip(tip);
}

// The highlight is cleared first, so a session that is not listed leaves no row lit. The first
// match wins. The current row is not touched, so the keyboard's ring stays where it was.
void SidebarView::followSelection()
{
    const std::optional<WorkspaceSelection> &selection = m_model.state().selection();
    m_list->blockSignals(true);
    m_list->clearSelection();
    for (int i = 0; i < m_lines.size(); ++i) {
        const Line &line = m_lines[i];
        if (line.type == Line::Type::row && !line.leaving && sameTarget(line.row.selection, selection)) {
            m_list->item(i)->setSelected(true);
            break;
        }
    }
    m_list->blockSignals(false);
}

void SidebarView::activate(int index)
{
    if (index < 0 || index >= m_lines.size())
        return;
    // A copy, since the calls below may lead to a rebuild that replaces m_lines, for one while a
    // dialog is open.
    const Line line = m_lines[index];
    if (line.leaving)
        return;
    switch (line.type) {
    case Line::Type::heading: return;
    case Line::Type::mac: m_macs.choose(line.mac); return;
    case Line::Type::pairMac:
        if (m_openDevices)
            m_openDevices();
        return;
    case Line::Type::row: break;
    }
    switch (line.row.kind) {
    case RowKind::groupHeader:
        // Set before the model is changed, so the rebuild that this change queues finds the group
        // to slide.
        m_animateGroup = line.row.projectID;
        m_model.toggle(line.row.projectID);
        return;
    case RowKind::showMore:
        m_animateGroup = line.row.projectID;
        m_model.showMore(line.row.projectID);
        return;
    case RowKind::addFolder: addFolder(); return;
    default: break;
    }
    if (line.row.selection)
        m_model.state().setSelection(line.row.selection);
}

// Takes over the list's keys so that arrows move the keyboard's place and leave the selection to
// Enter. Returning true keeps the key from the list; a combination with other modifiers goes on to
// it.
bool SidebarView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_list || event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    // Keypad Enter and keypad arrows carry this flag, and would otherwise fail the tests for no
    // modifier.
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    switch (key->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
        if (modifiers != Qt::NoModifier)
            break;
        moveCurrent(key->key() == Qt::Key_Down ? 1 : -1);
        return true;
    case Qt::Key_Home:
    case Qt::Key_End:
        if (modifiers != Qt::NoModifier)
            break;
        // With no current row, moveCurrent(1) starts before the first line and moveCurrent(-1)
        // after the last one, so disabled lines at either end are passed over too.
        m_list->setCurrentRow(-1, QItemSelectionModel::NoUpdate);
        moveCurrent(key->key() == Qt::Key_Home ? 1 : -1);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (modifiers != Qt::NoModifier)
            break;
        if (QListWidgetItem *item = m_list->currentItem(); item && (item->flags() & Qt::ItemIsEnabled))
            activate(item->data(lineRole).toInt());
        return true;
    case Qt::Key_Menu:
    case Qt::Key_F10:
        if (key->key() == Qt::Key_F10 ? modifiers != Qt::ShiftModifier : modifiers != Qt::NoModifier)
            break;
        if (QListWidgetItem *item = m_list->currentItem(); item && (item->flags() & Qt::ItemIsEnabled)) {
            const QRect rect = m_list->visualItemRect(item);
            showMenu(item->data(lineRole).toInt(), m_list->viewport()->mapToGlobal(rect.bottomLeft()));
        }
        return true;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

void SidebarView::moveCurrent(int step)
{
    // Headings, notices and rows folding away are passed over: nothing would happen on them.
    const int count = m_list->count();
    int row = m_list->currentRow();
    if (row < 0)
        row = step > 0 ? -1 : count;
    // With no enabled line left in that direction the loop ends and the current row stays; it does
    // not wrap round.
    for (int next = row + step; next >= 0 && next < count; next += step) {
        if (m_list->item(next)->flags() & Qt::ItemIsEnabled) {
            m_list->setCurrentRow(next, QItemSelectionModel::NoUpdate);
            m_list->scrollToItem(m_list->item(next));
            return;
        }
    }
}

void SidebarView::contextMenu(const QPoint &at)
{
    if (QListWidgetItem *item = m_list->itemAt(at))
        showMenu(item->data(lineRole).toInt(), m_list->viewport()->mapToGlobal(at));
}

void SidebarView::showMenu(int index, const QPoint &globalAt)
{
    if (index < 0 || index >= m_lines.size() || m_lines[index].type != Line::Type::row || m_lines[index].leaving)
        return;
    // Copied, because menu.exec() runs an event loop in which a rebuild may replace m_lines; the
    // actions hold their session or project by value for the same reason.
    const SidebarModel::Row row = m_lines[index].row;
    QMenu menu(this);
    if (row.kind == RowKind::session && row.selection && row.selection->session) {
        const Session session = *row.selection->session;
        menu.addAction(QStringLiteral("Rename…"), this, [this, session] { rename(session); });
        menu.addAction(QStringLiteral("Delete"), this, [this, session] { askToDelete(session); });
    } else if (row.kind == RowKind::groupHeader) {
        // The header row holds just the project id, so the project is looked up again in the
        // model's groups; if it has gone since, the menu stays empty and is not opened.
        for (const ProjectGroup &group : m_model.groups()) {
            if (group.id() != row.projectID)
                continue;
            const Project project = group.project;
            if (const std::optional<QString> item = m_model.newConversationItem(project))
                menu.addAction(*item, this,
                               [this, project] { m_model.state().setSelection(WorkspaceSelection::of(project)); });
            if (SidebarModel::removable(project))
                menu.addAction(QStringLiteral("Remove from Projects"), this,
                               [this, project] { m_model.removeProject(project); });
        }
    }
    if (!menu.isEmpty())
        menu.exec(globalAt);
}

void SidebarView::askToDelete(const Session &session)
{
    // The session and its history go on the Mac for good: Cancel is the default, as for a revoke.
    // A long title is cut at its end, by words, so the question stays one readable line.
    Session named = session;
    if (named.title)
        named.title = elideAtWords(*named.title, fontMetrics(), deleteTitleWidth);
    // Sized as every question is, so the window manager has no need to cut its title.
    QMessageBox *box = alertBox(SidebarModel::deleteTitle(named), this);
    box->setInformativeText(QString(SidebarModel::deleteMessage));
    QPushButton *remove = box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, so the handler holds the button's pointer and the session by value.
    // A button other than Delete changes nothing.
    connect(box, &QMessageBox::buttonClicked, this, [this, remove, session](QAbstractButton *clicked) {
        if (clicked == remove)
            m_model.state().remove(session);
    });
    box->open();
}

void SidebarView::rename(const Session &session)
{
    QString title = session.title.value_or(QString());
    // The prompt edits title in place, and the new text goes out just when it was confirmed; an
    // untitled session starts from an empty field.
    if (TextPrompt::ask(this, {QStringLiteral("Rename session"), {}, QStringLiteral("Title"), QStringLiteral("Save")}, title))
        m_model.state().rename(session, title);
}

void SidebarView::addFolder()
{
    if (const std::optional<SidebarModel::FolderPrompt> prompt = m_model.folderPrompt()) {
        if (TextPrompt::ask(this, {prompt->title, prompt->message, prompt->placeholder, QStringLiteral("Add")},
                            m_model.typedFolderPath))
            m_model.addFolder(m_model.typedFolderPath);
        return;
    }
    // Reached when no paired Mac is active, so the folder is one of this machine's. A cancelled
    // picker returns an empty string, and nothing is sent.
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Add Folder"));
    if (!folder.isEmpty())
        m_model.addFolder(folder);
}

} // namespace kestrel
