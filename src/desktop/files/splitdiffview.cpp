/*
 * Draws a diff as a list whose rows are headers, side-by-side pairs or unified lines. The view
 * passes the diff, its width and the unified choice to the model; a delegate then measures and
 * paints each row from the Row value the model returns. Measuring and painting use the same font,
 * widths and wrapping flags, and must stay in step or text is cut off. Copying goes back through
 * the model's text function, and palette changes reapply the background.
 */
#include "desktop/files/splitdiffview.h"

#include "desktop/style/designcolors.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QStyledItemDelegate>

namespace kestrel {
namespace {

using Row = SplitDiffModel::Row;
using Line = DiffModel::Line;

// Pixels: the width of one line-number column and the gap after it. Both sizeHint() and the
// painting code build on these.
constexpr int numberWidth = 34;
constexpr int spacing = 8;
constexpr int textFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

QFont codeFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // A 13-point application font gives 11.05 points; a 9-point one would give 7.65 and is held at
    // 8. A font sized in pixels reports -1 and also ends at 8.
    font.setPointSizeF(std::max(8.0, QApplication::font().pointSizeF() * 0.85));
    return font;
}

QColor tinted(const SplitDiffModel::Tint &tint, bool dark)
{
    QColor colour;
    switch (tint.colour) {
    case SplitDiffModel::Tint::Colour::none:
        // Transparent, so filling with it leaves a selection colour painted earlier visible.
        return Qt::transparent;
    case SplitDiffModel::Tint::Colour::danger:
        colour = DesignColors::danger.resolve(dark);
        break;
    case SplitDiffModel::Tint::Colour::success:
        colour = DesignColors::success.resolve(dark);
        break;
    }
    colour.setAlphaF(float(tint.opacity));
    return colour;
}

// Measures and paints the rows. It keeps the view because sizeHint() takes its width from the
// viewport, while paint() uses the rectangle the view laid out.
class DiffDelegate : public QStyledItemDelegate {
public:
    explicit DiffDelegate(QListView *view)
        : QStyledItemDelegate(view), m_view(view)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const Row row = index.data(SplitDiffModel::RowRole).value<Row>();
        const QFontMetrics metrics(codeFont());
        Q_UNUSED(option);
        const int width = std::max(100, m_view->viewport()->width());
        switch (row.kind) {
        case Row::Kind::header:
            return {width, metrics.height() + 12};
        case Row::Kind::split: {
            const int cell = (width - 1) / 2;
            // What paintCell() leaves for text: a row 701 wide has cells of 350, and 350 - 34 - 8
            // - 6 = 302 for the text. The floor of 20 keeps the wrapping width positive in a very
            // narrow pane.
            const int textWidth = std::max(20, cell - numberWidth - spacing - 6);
            // The height of 100000 is only a generous bound, so that width alone decides the
            // wrapping. A missing side counts as 0.
            const int left = row.old ? metrics.boundingRect(0, 0, textWidth, 100000, textFlags, row.old->text).height() : 0;
            const int right = row.added ? metrics.boundingRect(0, 0, textWidth, 100000, textFlags, row.added->text).height() : 0;
            // The taller side sets the row's height, with one text line as the minimum for empty
            // lines. The 2 extra pixels are the 1-pixel insets above and below in paintCell().
            return {width, std::max({left, right, metrics.height()}) + 2};
        }
        case Row::Kind::unified: {
            // Two number columns and 6 pixels at each edge come off: 700 - 12 - 84 leaves 604, the
            // same width paint() gives the text.
            const int textWidth = std::max(20, width - 12 - 2 * (numberWidth + spacing));
            return {width, std::max(metrics.height(), metrics.boundingRect(0, 0, textWidth, 100000, textFlags, row.line.text).height()) + 2};
        }
        }
        return {};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const Row row = index.data(SplitDiffModel::RowRole).value<Row>();
        const bool dark = isDarkPalette(option.palette);
        const QColor text = DesignColors::text.resolve(dark);
        const QColor faint = DesignColors::textFaint.resolve(dark);
        const QFont font = codeFont();
        painter->save();
        painter->setFont(font);
        const QRect r = option.rect;
        // Painted before the row's own tints, which go over it. A factor below 100 makes lighter()
        // darken, so a dark palette gets a deeper highlight and a light one a paler one.
        if (option.state & QStyle::State_Selected)
            painter->fillRect(r, option.palette.color(QPalette::Highlight).lighter(dark ? 60 : 170));
        switch (row.kind) {
        case Row::Kind::header: {
            painter->setPen(DesignColors::accent.resolve(dark));
            // The 6 pixels above and below are the 12 that sizeHint() adds to a header.
            const QRect area = r.adjusted(10, 6, -10, -6);
            painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter, QFontMetrics(font).elidedText(row.header, Qt::ElideRight, area.width()));
            break;
        }
        case Row::Kind::split: {
            const int cell = (r.width() - 1) / 2;
            const QRect oldCell(r.left(), r.top(), cell, r.height());
            // The new side takes what remains after the old cell and the 1-pixel divider, so an
            // even width loses nothing: 700 splits into 349, 1 and 350.
            const QRect newCell(r.left() + cell + 1, r.top(), r.width() - cell - 1, r.height());
            paintCell(painter, oldCell, row.old, true, text, faint, dark);
            paintCell(painter, newCell, row.added, false, text, faint, dark);
            painter->fillRect(QRect(r.left() + cell, r.top(), 1, r.height()), DesignColors::hairline.resolve(dark));
            break;
        }
        case Row::Kind::unified: {
            painter->fillRect(r, tinted(SplitDiffModel::lineTint(row.line), dark));
            const QRect inner = r.adjusted(6, 1, -6, -1);
            painter->setPen(faint);
            painter->drawText(QRect(inner.left(), inner.top(), numberWidth, inner.height()), Qt::AlignRight | Qt::AlignTop,
                              SplitDiffModel::number(row.line.oldNumber));
            painter->drawText(QRect(inner.left() + numberWidth + spacing, inner.top(), numberWidth, inner.height()),
                              Qt::AlignRight | Qt::AlignTop, SplitDiffModel::number(row.line.newNumber));
            painter->setPen(text);
            painter->drawText(inner.adjusted(2 * (numberWidth + spacing), 0, 0, 0), textFlags, row.line.text);
            break;
        }
        }
        painter->restore();
    }

private:
    QListView *m_view;

    // Paints one side of a split row. The tint is filled even where the side has no line, so the
    // gap opposite an added or deleted line can have its own colour; numbers and text follow only
    // when there is a line.
    static void paintCell(QPainter *painter, const QRect &cell, const std::optional<Line> &line, bool oldSide,
                          const QColor &text, const QColor &faint, bool dark)
    {
        painter->fillRect(cell, tinted(SplitDiffModel::cellTint(oldSide, line), dark));
        const QRect inner = cell.adjusted(0, 1, -6, -1);
        if (!line)
            return;
        painter->setPen(faint);
        painter->drawText(QRect(inner.left(), inner.top(), numberWidth, inner.height()), Qt::AlignRight | Qt::AlignTop,
                          SplitDiffModel::number(oldSide ? line->oldNumber : line->newNumber));
        painter->setPen(text);
        painter->drawText(inner.adjusted(numberWidth + spacing, 0, 0, 0), textFlags, line->text);
    }
};

} // namespace

SplitDiffView::SplitDiffView(QWidget *parent)
    : QListView(parent)
{
    setModel(&m_model);
    setItemDelegate(new DiffDelegate(this));
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setResizeMode(QListView::Adjust);
    // Rows are laid out in batches between events, so a long diff doesn't block the window while
    // it is measured.
    setLayoutMode(QListView::Batched);
    setSpacing(0);
    setViewportMargins(0, 8, 0, 8);
    applyLook();
}

void SplitDiffView::setDiff(const FileDiff &diff)
{
    m_model.setDiff(diff);
}

void SplitDiffView::setForceUnified(bool force)
{
    m_model.setForceUnified(force);
}

void SplitDiffView::resizeEvent(QResizeEvent *event)
{
    // The model learns the new width before the rows are laid out again, so that the layout
    // measures the rows belonging to that width.
    m_model.setWidth(viewport()->width());
    QListView::resizeEvent(event);
    // Wrapped rows change height with the width.
    scheduleDelayedItemsLayout();
}

void SplitDiffView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        QList<Row> rows;
        QModelIndexList chosen = selectionModel()->selectedRows();
        // Selected indexes come in the order of selection, not of the list; sorting puts the
        // copied lines back in the diff's order.
        std::sort(chosen.begin(), chosen.end());
        for (const QModelIndex &index : chosen)
            rows.append(index.data(SplitDiffModel::RowRole).value<Row>());
        QApplication::clipboard()->setText(SplitDiffModel::copyText(rows));
        // The base class must not see the key as well: its own copy handling would replace the
        // clipboard with the current item's display text.
        return;
    }
    QListView::keyPressEvent(event);
}

void SplitDiffView::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        applyLook();
    QListView::changeEvent(event);
}

void SplitDiffView::applyLook()
{
    QPalette look = palette();
    const QColor background = DesignColors::background.resolve(isDarkPalette(look));
    // setPalette() below raises another PaletteChange, which leads back here through
    // changeEvent(). Finding both colours already set ends that loop.
    if (look.color(QPalette::Base) == background && look.color(QPalette::Window) == background)
        return;
    // The background reaches under every edge, the margins above and below the rows too.
    look.setColor(QPalette::Base, background);
    look.setColor(QPalette::Window, background);
    setPalette(look);
    setAutoFillBackground(true);
}

} // namespace kestrel
