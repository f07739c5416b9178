/*
 * Draws both palettes as lists of items whose data roles carry what one shared delegate paints. In
 * the Command-K view, typed text and the keys caught by an event filter go to the model, whose
 * changed() signal rebuilds the items and places the panel again. The slash view has no model: it
 * is handed a list of commands, keeps it beside the items and emits the one clicked. Both rely on
 * item rows having the same order as the list they were made from.
 */
#include "desktop/workspace/paletteviews.h"

#include "desktop/style/designcolors.h"
#include "desktop/style/icons.h"

#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace kestrel {

namespace {

// What the views store on each item for the delegate. An item with no symbol at all gets the
// one-line slash layout, so that role must stay unset there.
constexpr int titleRole = Qt::UserRole + 1;
constexpr int detailRole = Qt::UserRole + 2;
constexpr int symbolRole = Qt::UserRole + 3;
constexpr int badgeRole = Qt::UserRole + 4;
constexpr int monoRole = Qt::UserRole + 5;
constexpr int highlightRole = Qt::UserRole + 6;

// The system's fixed font comes with a size of its own; taking over the given one keeps command
// names as large as the other titles.
QFont monospaced(const QFont &like)
{
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(like.pointSizeF());
    return mono;
}

// A rounded card in the surface colour with a hairline edge.
void paintCard(QWidget &widget, const QRectF &rect, qreal radius)
{
    const bool dark = isDarkPalette(widget.palette());
    QPainter painter(&widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(DesignColors::hairline.resolve(dark), 1));
    painter.setBrush(DesignColors::surface.resolve(dark));
    // A pen one unit wide is centred on its path, so half a unit inwards keeps the whole edge
    // inside the rectangle and on the pixel grid.
    painter.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// One palette entry: an optional symbol, a title, a second line and a badge.
class EntryDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QFontMetrics fm(option.font);
        // Must agree with the layouts in paint(): a slash row has its description beside the name,
        // so it stays one line high. With a font height of 17, two lines take 34 + 13 = 47 and one
        // takes 17 + 20 = 37.
        const bool twoLines = !index.data(detailRole).toString().isEmpty() && index.data(symbolRole).isValid();
        return {0, fm.height() * (twoLines ? 2 : 1) + (twoLines ? 13 : 20)};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const bool dark = isDarkPalette(option.palette);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The keyboard's highlight comes from the model through the item, the mouse's from the
        // view, so two rows can be filled at once.
        const bool highlighted = index.data(highlightRole).toBool() || (option.state & QStyle::State_MouseOver);
        if (highlighted) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(DesignColors::fill.resolve(dark));
            painter->drawRoundedRect(QRectF(option.rect).adjusted(0, 1, 0, -1), 8, 8);
        }
        QRect r = option.rect.adjusted(10, 0, -10, 0);
        const QString title = index.data(titleRole).toString();
        const QString detail = index.data(detailRole).toString();
        const QString badge = index.data(badgeRole).toString();
        const QVariant symbol = index.data(symbolRole);
        QFont titleFont = index.data(monoRole).toBool() ? monospaced(option.font) : option.font;
        QFont caption = option.font;
        caption.setPointSizeF(option.font.pointSizeF() * 0.85);
        const QColor text = DesignColors::text.resolve(dark);
        const QColor muted = DesignColors::textMuted.resolve(dark);

        if (symbol.isValid()) {
            // Command-K: symbol, then title over its second line.
            const QString name = symbol.toString();
            const QColor tint = name == u"command" ? DesignColors::accent.resolve(dark) : muted;
            painter->drawPixmap(QPointF(r.left(), r.center().y() - 8),
                                Icons::tinted(name, tint, 16, painter->device()->devicePixelRatioF()));
            r.setLeft(r.left() + 18 + 10);
            const QFontMetrics tm(titleFont), cm(caption);
            // Title and second line are centred as one block: heights of 17 and 14 make 17 + 14 +
            // 1 = 32, so the title starts 16 above the middle. Without a second line the title
            // alone is centred.
            const int height = tm.height() + (detail.isEmpty() ? 0 : cm.height() + 1);
            int y = r.center().y() - height / 2;
            painter->setFont(titleFont);
            painter->setPen(text);
            painter->drawText(QRect(r.left(), y, r.width(), tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                              tm.elidedText(title, Qt::ElideRight, r.width()));
            if (!detail.isEmpty()) {
                y += tm.height() + 1;
                painter->setFont(caption);
                painter->setPen(muted);
                painter->drawText(QRect(r.left(), y, r.width(), cm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                                  cm.elidedText(detail, Qt::ElideRight, r.width()));
            }
        } else {
            // Slash palette: "/name", description and badge on one line.
            r.adjust(4, 0, -4, 0);
            // The free space ends here. The badge is placed first and moves this edge to the left,
            // then the title takes what it needs, and the description gets the rest.
            int right = r.right();
            if (!badge.isEmpty()) {
                QFont small = caption;
                small.setPointSizeF(caption.pointSizeF() * 0.9);
                // Leaves 6 on each side of the text: a badge 40 wide gets a capsule of 52, and the
                // edge moves by 56 with the gap.
                const int width = QFontMetrics(small).horizontalAdvance(badge) + 12;
                const QRect capsule(right - width, r.center().y() - 8, width, 16);
                QColor fill = text;
                fill.setAlphaF(0.08);
                painter->setPen(Qt::NoPen);
                painter->setBrush(fill);
                painter->drawRoundedRect(capsule, 8, 8);
                painter->setFont(small);
                painter->setPen(muted);
                painter->drawText(capsule, Qt::AlignCenter, badge);
                right -= width + 4;
            }
            titleFont.setWeight(QFont::Medium);
            painter->setFont(titleFont);
            // The painter's own measure: the weight asked for may be drawn with another face.
            const QFontMetrics tm = painter->fontMetrics();
            // The 2 extra keep rounding from eliding a title that fits; a title too long for the
            // row is cut off before the badge.
            const int titleWidth = std::min(tm.horizontalAdvance(title) + 2, right - r.left());
            painter->setPen(text);
            painter->drawText(QRect(r.left(), r.top(), titleWidth, r.height()), Qt::AlignLeft | Qt::AlignVCenter,
                              tm.elidedText(title, Qt::ElideRight, titleWidth));
            if (!detail.isEmpty()) {
                // A long title can use up the whole row, which would make the remaining width
                // negative, hence the lower bound of 0 below.
                const int left = r.left() + titleWidth + 8;
                painter->setFont(caption);
                painter->setPen(muted);
                painter->drawText(QRect(left, r.top(), std::max(0, right - left), r.height()),
                                  Qt::AlignLeft | Qt::AlignVCenter,
                                  QFontMetrics(caption).elidedText(detail, Qt::ElideRight, std::max(0, right - left)));
            }
        }
        // The view paints its other rows with the same painter, so pen, brush, font and hints must
        // go back to what they were.
        painter->restore();
    }
};

// Makes the list both palettes share. It takes no focus, so typing goes on in the text field while
// rows are clicked.
QListWidget *makeList(QWidget *parent)
{
    auto *list = new QListWidget(parent);
    list->setFrameShape(QFrame::NoFrame);
    list->setMouseTracking(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The highlight is drawn from item data, so the list's own selection would be a second,
    // competing mark; clicks are still reported.
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setFocusPolicy(Qt::NoFocus);
    // The list does not take ownership of a delegate set on it; being its parent is what deletes
    // it.
    list->setItemDelegate(new EntryDelegate(list));
    list->viewport()->setAutoFillBackground(false);
    list->setAttribute(Qt::WA_TranslucentBackground);
    return list;
}

// Adds up the row heights with the spacing above and below each: three rows of 37 with a spacing
// of 1 make 3 * 39 = 117. Beyond the cap the list scrolls.
int fittedHeight(const QListWidget &list, int cap)
{
    int height = 0;
    for (int i = 0; i < list.count(); ++i)
        height += list.sizeHintForRow(i) + list.spacing() * 2;
    return std::min(height, cap);
}

// The panel in front of the backdrop: a card with a soft shadow.
class Panel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override { paintCard(*this, rect(), 16); }
    // A click on the card itself is no click on the backdrop behind it.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
};

} // namespace

// The model is held by reference and must outlive the view. The view covers the area behind the
// panel too, so that it can dim it and take clicks there.
CommandKPaletteView::CommandKPaletteView(CommandKPaletteModel &model, QWidget *parent)
    : QWidget(parent), m_model(model)
{
    // The backdrop is painted half transparent, so no opaque background may be laid under it
    // first.
    setAttribute(Qt::WA_NoSystemBackground);
    m_panel = new Panel(this);
    m_panel->setFixedWidth(panelWidth);
    auto *shadow = new QGraphicsDropShadowEffect(m_panel);
    shadow->setBlurRadius(48);
    shadow->setOffset(0, 8);
    shadow->setColor(QColor(0, 0, 0, 64));
    m_panel->setGraphicsEffect(shadow);

    auto *column = new QVBoxLayout(m_panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_field = new QLineEdit(m_panel);
    m_field->setFrame(false);
    m_field->setPlaceholderText(QStringLiteral("Search sessions and commands…"));
    QFont large = m_field->font();
    large.setPointSizeF(large.pointSizeF() * 1.4);
    m_field->setFont(large);
    m_field->setTextMargins(14, 14, 14, 14);
    m_field->setAttribute(Qt::WA_TranslucentBackground);
    m_field->setStyleSheet(QStringLiteral("background: transparent;"));
    // The field has the focus, so the palette's keys arrive there; the filter sees them before the
    // field does.
    m_field->installEventFilter(this);
    column->addWidget(m_field);
    auto *divider = new QFrame(m_panel);
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    column->addWidget(divider);
    auto *holder = new QWidget(m_panel);
    auto *inset = new QVBoxLayout(holder);
    inset->setContentsMargins(8, 8, 8, 8);
    m_list = makeList(holder);
    m_list->setSpacing(1);
    inset->addWidget(m_list);
    // An empty box would read as still loading, or as broken.
    m_empty = new QLabel(QString(CommandKPaletteModel::nothingMatches), holder);
    m_empty->setContentsMargins(6, 4, 6, 4);
    m_empty->setAlignment(Qt::AlignCenter);
    inset->addWidget(m_empty);
    column->addWidget(holder);

    const bool dark = isDarkPalette(palette());
    QPalette hairline = divider->palette();
    hairline.setColor(QPalette::Window, DesignColors::hairline.resolve(dark));
    divider->setPalette(hairline);
    QPalette muted = m_empty->palette();
    muted.setColor(QPalette::WindowText, DesignColors::textMuted.resolve(dark));
    m_empty->setPalette(muted);

    // Typing runs one way round: text to setQuery(), changed() to rebuild(). Nothing writes back
    // into the field, so no loop can arise.
    connect(m_field, &QLineEdit::textChanged, this, [this](const QString &text) { m_model.setQuery(text); });
    connect(&m_model, &CommandKPaletteModel::changed, this, &CommandKPaletteView::rebuild);
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) { m_model.pick(m_list->row(item)); });
    // The model has sent no changed() to this view yet, so the first list is filled by hand.
    rebuild();
    m_field->setFocus();
}

// Runs for a moved highlight as well as for a new query, because the highlight is stored in the
// items.
void CommandKPaletteView::rebuild()
{
    m_list->clear();
    const QList<CommandKPaletteModel::Entry> entries = m_model.entries();
    for (int i = 0; i < entries.size(); ++i) {
        const CommandKPaletteModel::Entry &entry = entries[i];
        auto *item = new QListWidgetItem(entry.title);
        item->setData(titleRole, entry.title);
        item->setData(detailRole, entry.detail);
        item->setData(symbolRole, entry.symbol);
        item->setData(monoRole, std::holds_alternative<AgentCommand>(entry.payload));
        item->setData(highlightRole, i == m_model.highlighted());
        m_list->addItem(item);
    }
    // The model's index can be -1, or 0 while nothing matches; in both cases there is no item to
    // scroll to.
    if (m_model.highlighted() >= 0 && m_model.highlighted() < m_list->count())
        m_list->scrollToItem(m_list->item(m_model.highlighted()));
    // The panel grows and shrinks with the matches, up to listHeight. The rows must be in the list
    // by now, as the height is measured from them.
    m_list->setFixedHeight(entries.isEmpty() ? 0 : fittedHeight(*m_list, listHeight));
    m_list->setVisible(!entries.isEmpty());
    m_empty->setVisible(entries.isEmpty());
    // The height has just changed, so the panel needs its new size.
    place();
}

// The panel lies in no layout, so it is sized and centred by hand after each rebuild and resize.
// Its distance from the top is fixed, which keeps the text field in place while the list below
// changes height.
void CommandKPaletteView::place()
{
    m_panel->adjustSize();
    m_panel->move((width() - panelWidth) / 2, topPadding);
}

void CommandKPaletteView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void CommandKPaletteView::paintEvent(QPaintEvent *)
{
    // Black at 51 of 255, a fifth of full strength, so the window behind stays visible.
    QPainter(this).fillRect(rect(), QColor(0, 0, 0, 51));
}

void CommandKPaletteView::mousePressEvent(QMouseEvent *event)
{
    // Only the backdrop gets here: the panel takes its own clicks.
    event->accept();
    // A click outside takes the same way as the Escape key: the model calls its dismiss action,
    // and the view does not close itself.
    m_model.press(CommandKPaletteModel::Key::escape);
}

// Returning true keeps a key from the text field, so up and down move the highlight rather than
// reach the field. Left and right are not translated here and go on to move the text cursor.
bool CommandKPaletteView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        using Key = CommandKPaletteModel::Key;
        std::optional<Key> key;
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Up: key = Key::up; break;
        case Qt::Key_Down: key = Key::down; break;
        case Qt::Key_Return:
        case Qt::Key_Enter: key = Key::enter; break;
        case Qt::Key_Escape: key = Key::escape; break;
        default: break;
        }
        if (key)
            return m_model.press(*key);
    }
    return QWidget::eventFilter(watched, event);
}

SlashPaletteView::SlashPaletteView(QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(0);
    m_list = makeList(this);
    column->addWidget(m_list);
    m_empty = new QLabel(SlashPalette::nothingMatches, this);
    m_empty->setContentsMargins(14, 12, 14, 12);
    QFont caption = m_empty->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    m_empty->setFont(caption);
    column->addWidget(m_empty);
    // The clicked row is looked up in the kept commands, and the signal carries the command
    // itself, so a receiver needs to know nothing of rows.
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const int row = m_list->row(item);
        if (row >= 0 && row < m_commands.size())
            Q_EMIT picked(m_commands[row]);
    });
    // Starts in the state without matches, so the list and the message are not both showing before
    // the first commands arrive.
    setCommands({});
}

void SlashPaletteView::setCommands(const QList<AgentCommand> &commands)
{
    // Kept in step with the items made below; a click finds its command by row number.
    m_commands = commands;
    m_list->clear();
    for (const AgentCommand &command : commands) {
        const SlashPalette::Row row = SlashPalette::row(command);
        auto *item = new QListWidgetItem(row.title);
        item->setData(titleRole, row.title);
        item->setData(detailRole, row.description);
        item->setData(badgeRole, row.badge);
        item->setData(monoRole, true);
        m_list->addItem(item);
    }
    // One of the two is shown at a time, and the hidden one takes no room in the layout.
    m_list->setVisible(!commands.isEmpty());
    m_empty->setVisible(commands.isEmpty());
    // The colour is resolved again with every new list, so it follows a change between light and
    // dark from then on.
    QPalette muted = m_empty->palette();
    muted.setColor(QPalette::WindowText, DesignColors::textMuted.resolve(isDarkPalette(palette())));
    m_empty->setPalette(muted);
    // With no commands the list is hidden, so its old height does not matter and is left alone.
    if (!commands.isEmpty())
        m_list->setFixedHeight(fittedHeight(*m_list, maxListHeight));
    // Fits the card to its new content once the heights above are settled.
    adjustSize();
}

void SlashPaletteView::paintEvent(QPaintEvent *) { paintCard(*this, rect(), 16); }

} // namespace kestrel
