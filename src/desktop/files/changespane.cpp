/*
 * Shows a ChangesModel as a header above a stack of three pages: files, reading and empty. The
 * constructor builds the widgets once; after that refresh() redraws them from the model on every
 * changed(). User actions go to the model first and come back to the screen through that same
 * signal, so the widgets hold no state of their own that the model must follow. The constructor
 * draws the model's initial state but starts no load.
 */
#include "desktop/files/changespane.h"
#include "desktop/files/panelabel.h"
#include "desktop/files/statuscolors.h"

#include "desktop/files/splitdiffview.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/glyphs.h"
#include "desktop/style/icons.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrel {
namespace {

// Each list item carries its whole FileDiff under this role; painting, selection and the menu all
// read it from there.
constexpr int diffRole = Qt::UserRole + 1;

// One changed file: its status mark, its path losing leading folders first, its counts.
class FileRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The height also decides how tall the list is, since refresh() multiplies it by the number of
    // rows.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        // As wide as the list: the path gives way, never the counts.
        return {0, QFontMetrics(option.font).height() + 8};
    }

    // A row is filled from both ends: the mark from the left, the counts from the right, and the
    // path gets what remains. In a row 300 wide, r runs from 10 to 289.
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const bool dark = isDarkPalette(option.palette);
        const FileDiff diff = index.data(diffRole).value<FileDiff>();
        const QRect r = option.rect.adjusted(10, 0, -10, 0);
        p->save();
        // The highlight fills the full row, not the inset rectangle the contents use.
        if (option.state & QStyle::State_Selected)
            p->fillRect(option.rect, DesignColors::fill.resolve(dark));
        QFont caption = option.font;
        // Scales with the body font: 13 points give 10.
        caption.setPointSizeF(caption.pointSizeF() * 10.0 / 13);
        const QFontMetrics cm(caption);
        const ChangesModel::Status status = ChangesModel::status(diff);
        const QColor tint = StatusColors::ofChange(status).resolve(dark);
        const qreal mark = cm.ascent();
        const QRectF icon(r.left(), r.center().y() - mark / 2, mark, mark);
        p->setRenderHint(QPainter::Antialiasing);
        p->setPen(QPen(tint, 1.2));
        p->setBrush(Qt::NoBrush);
        p->drawEllipse(icon.adjusted(0.5, 0.5, -0.5, -0.5));
        const QPointF c = icon.center();
        const qreal arm = mark * 0.25;
        // Every status gets this bar. Alone it is the minus of a deleted file, the upright below
        // makes it a plus, and a small ring marks a modified one.
        p->drawLine(QPointF(c.x() - arm, c.y()), QPointF(c.x() + arm, c.y()));
        if (status == ChangesModel::Status::added)
            p->drawLine(QPointF(c.x(), c.y() - arm), QPointF(c.x(), c.y() + arm));
        else if (status == ChangesModel::Status::modified)
            p->drawEllipse(c, arm * 0.5, arm * 0.5);

        // A diff without counts shows as zero.
        const QString added = QStringLiteral("+%1").arg(diff.additions.value_or(0));
        const QString removed = QStringLiteral("\u2212%1").arg(diff.deletions.value_or(0));
        p->setFont(caption);
        const int removedWidth = cm.horizontalAdvance(removed);
        const int addedWidth = cm.horizontalAdvance(added);
        p->setPen(DesignColors::danger.resolve(dark));
        p->drawText(QRect(r.right() - removedWidth, r.top(), removedWidth, r.height()), Qt::AlignVCenter, removed);
        p->setPen(DesignColors::success.resolve(dark));
        // Worked out from the right edge: with r.right() at 289, a removed count 14 wide and an
        // added one 21 wide, this is 289 - 14 - 6 - 21 = 248.
        const int addedLeft = r.right() - removedWidth - 6 - addedWidth;
        p->drawText(QRect(addedLeft, r.top(), addedWidth, r.height()), Qt::AlignVCenter, added);

        QFont path = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        path.setPointSizeF(caption.pointSizeF());
        p->setFont(path);
        p->setPen(DesignColors::text.resolve(dark));
        const int left = int(icon.right()) + 8;
        // Continuing that example, a mark ending at 19 puts left at 27 and leaves 248 - 8 - 27 =
        // 213 for the path. In a very narrow list the result would turn negative, hence the floor
        // of 0.
        const int width = std::max(0, addedLeft - 8 - left);
        p->drawText(QRect(left, r.top(), width, r.height()), Qt::AlignVCenter,
                    QFontMetrics(path).elidedText(diff.file, Qt::ElideLeft, width));
        p->restore();
    }
};

} // namespace

ChangesPane::ChangesPane(QString project, MakeLink makeLink, QWidget *parent)
    : QWidget(parent), m_model(std::move(project), std::move(makeLink))
{
    const bool dark = isDarkPalette(palette());
    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * 10.0 / 13);
    QFont footnote = caption;

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(10, 0, 10, 8);
    m_mode = new QComboBox;
    // The order matters: refresh() picks index 0 for the working tree and 1 for the branch.
    m_mode->addItem(ChangesModel::workingTreeLabel, ChangesModel::gitMode);
    m_mode->addItem(ChangesModel::branchLabel, ChangesModel::branchMode);
    m_mode->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_mode->setAccessibleName(QStringLiteral("Comparison"));
    m_totals = new QLabel;
    m_totals->setFont(caption);
    QPalette muted = m_totals->palette();
    muted.setColor(QPalette::WindowText, DesignColors::textMuted.resolve(dark));
    m_totals->setPalette(muted);
    m_refresh = new QToolButton;
    m_refresh->setAutoRaise(true);
    m_refresh->setIcon(QIcon(Icons::tinted(QStringLiteral("arrow.clockwise"), DesignColors::textMuted.resolve(dark), 16,
                                           devicePixelRatioF())));
    m_refresh->setAccessibleName(ChangesModel::refreshLabel);
    m_refresh->setToolTip(ChangesModel::refreshLabel);
    header->addWidget(m_mode);
    header->addStretch();
    header->addWidget(m_totals);
    header->addWidget(m_refresh);
    layout->addLayout(header);

    m_body = new QStackedWidget;
    m_filesPage = new QWidget;
    auto *files = new QVBoxLayout(m_filesPage);
    files->setContentsMargins(0, 0, 0, 0);
    files->setSpacing(0);
    m_list = new QListWidget;
    m_list->setFrameShape(QFrame::NoFrame);
    // The view does not take ownership of a delegate, so the list is made its parent.
    m_list->setItemDelegate(new FileRowDelegate(m_list));
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->setAutoFillBackground(false);
    m_list->viewport()->setAutoFillBackground(false);
    m_rule = new QFrame;
    auto *rule = m_rule;
    rule->setFixedHeight(1);
    rule->setAutoFillBackground(true);
    QPalette hairline = rule->palette();
    hairline.setColor(QPalette::Window, DesignColors::hairline.resolve(dark));
    rule->setPalette(hairline);
    m_diff = new SplitDiffView;
    files->addWidget(m_list);
    files->addWidget(rule);
    // With stretch 1 against the spacer's 0, a visible diff takes all the spare height. Once
    // refresh() hides it, the spacer takes over and the list stays at the top.
    files->addWidget(m_diff, 1);
    files->addStretch(); // the room a hidden diff leaves
    m_body->addWidget(m_filesPage);

    m_readingPage = new QWidget;
    auto *reading = new QVBoxLayout(m_readingPage);
    m_reading = paneLabel(ChangesModel::readingText, footnote, DesignColors::textMuted, dark);
    reading->addStretch();
    reading->addWidget(m_reading);
    reading->addStretch();
    m_body->addWidget(m_readingPage);

    m_emptyPage = new QWidget;
    auto *empty = new QVBoxLayout(m_emptyPage);
    empty->setSpacing(6);
    auto *check = new GlyphLabel(Glyph::check, DesignColors::success.resolve(dark), 18);
    m_empty = paneLabel(ChangesModel::cleanText, footnote, DesignColors::textMuted, dark);
    empty->addStretch();
    empty->addWidget(check, 0, Qt::AlignHCenter);
    empty->addWidget(m_empty);
    empty->addStretch();
    m_body->addWidget(m_emptyPage);
    layout->addWidget(m_body, 1);

    // Connected after the widgets are built, because refresh() touches nearly all of them.
    connect(&m_model, &ChangesModel::changed, this, &ChangesPane::refresh);
    connect(&m_model, &ChangesModel::openFileRequested, this, &ChangesPane::openFile);
    // activated fires for the user's choice only, so refresh() can set the index without calling
    // setMode() again.
    connect(m_mode, &QComboBox::activated, this,
            [this](int index) { m_model.setMode(m_mode->itemData(index).toString()); });
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    connect(m_refresh, &QToolButton::clicked, this, [this] { m_model.load(); });
    // The item is null when the current row is cleared. A file already selected is skipped, which
    // spares a needless changed(). select() runs refresh() before it returns, but the files are
    // unchanged then, so the rows are not rebuilt under this handler.
    connect(m_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *item) {
        if (item && m_model.selectedFile() != item->data(diffRole).value<FileDiff>().file)
            m_model.select(item->data(diffRole).value<FileDiff>().file);
    });
    connect(m_list, &QWidget::customContextMenuRequested, this, &ChangesPane::showMenu);
    refresh();
}

void ChangesPane::refresh()
{
    m_mode->setCurrentIndex(m_model.mode() == ChangesModel::branchMode ? 1 : 0);
    m_totals->setText(m_model.totalsText().value_or(QString()));
    m_empty->setText(m_model.emptyText());
    switch (m_model.body()) {
    case ChangesModel::Body::files: {
        const QList<FileDiff> &files = m_model.changes()->files;
        // What follows copies the model into the list, so currentItemChanged must not report it
        // back as a choice of the user.
        QSignalBlocker quiet(m_list);
        // Rows are rebuilt only when the files differ. A changed() for a selection or a layout
        // keeps the items, and with them the scroll position.
        bool same = m_list->count() == files.size();
        for (int i = 0; same && i < m_list->count(); ++i)
            same = m_list->item(i)->data(diffRole).value<FileDiff>() == files[i];
        if (!same) {
            m_list->clear();
            for (const FileDiff &diff : files) {
                // Passing the list as parent appends the item and hands over ownership.
                auto *item = new QListWidgetItem(diff.file, m_list);
                item->setData(diffRole, QVariant::fromValue(diff));
            }
        }
        // Between 120 and 220 high: a short list leaves the room to the diff.
        const int rows = m_list->count() * m_list->sizeHintForRow(0) + 2 * m_list->frameWidth() + 4;
        // With rows 24 high and no frame, 3 rows give 76 and are raised to 120, 7 give 172 and
        // stay, and 10 give 244 and are cut to 220, where the list scrolls.
        m_list->setFixedHeight(std::clamp(rows, 120, 220));
        // Nothing chosen: the first file's diff shows with no row marked.
        m_list->setCurrentRow(-1);
        // Matched by path, so a selection survives a rebuild. If the path is gone no row is
        // marked, and shownDiff() falls back to the first file.
        for (int i = 0; m_model.selectedFile() && i < m_list->count(); ++i) {
            if (m_list->item(i)->data(diffRole).value<FileDiff>().file == *m_model.selectedFile())
                m_list->setCurrentRow(i);
        }
        if (const std::optional<FileDiff> shown = m_model.shownDiff()) {
            // The unified choice is kept per path, so it is set again for whichever file shows
            // now.
            m_diff->setForceUnified(m_model.forceUnified());
            m_diff->setDiff(*shown);
        }
        // A file without a patch (or one with no hunk) has nothing to show below the list: no
        // empty box under a divider.
        const bool anyRows = !m_diff->model().currentRows().isEmpty();
        m_rule->setVisible(anyRows);
        m_diff->setVisible(anyRows);
        m_body->setCurrentWidget(m_filesPage);
        break;
    }
    // The other two pages leave the list's rows as they were; the next answer with files is
    // compared against them.
    case ChangesModel::Body::reading:
        m_body->setCurrentWidget(m_readingPage);
        break;
    case ChangesModel::Body::empty:
        m_body->setCurrentWidget(m_emptyPage);
        break;
    }
}

void ChangesPane::showMenu(const QPoint &at)
{
    // Null when the click lands below the last row.
    QListWidgetItem *item = m_list->itemAt(at);
    if (!item)
        return;
    // Copied out before the menu opens: exec() runs an event loop, in which a new answer can make
    // refresh() clear the list and delete the item.
    const FileDiff diff = item->data(diffRole).value<FileDiff>();
    QMenu menu(this);
    QAction *open = menu.addAction(ChangesModel::openFileText);
    open->setEnabled(ChangesModel::canOpen(diff));
    menu.addSeparator();
    QAction *layout = menu.addAction(m_model.layoutMenuText(diff.file));
    // The position is in the viewport's coordinates, not the list's. A dismissed menu returns
    // null, which matches neither action.
    QAction *chosen = menu.exec(m_list->viewport()->mapToGlobal(at));
    if (chosen == open)
        m_model.openFile(diff.file);
    else if (chosen == layout)
        m_model.toggleUnified(diff.file);
}

} // namespace kestrel
