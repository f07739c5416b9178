/*
 * Turns the model's roles for one row into a height and a picture. Distances are written in points
 * and multiplied by a scale read from the row's font, so the measuring and the drawing grow
 * together when the font does. While drawing, a left position moves right past the indent, chevron
 * and symbol, and a right position moves left past the trailing marks; the name gets the room left
 * between them. A search result takes a shorter path, without chevron or marks, and shows its
 * folder after the name.
 */
#include "desktop/files/filerowdelegate.h"

#include "desktop/files/filerowsmodel.h"
#include "desktop/files/filespanemodel.h"
#include "desktop/files/panelabel.h"
#include "desktop/files/statuscolors.h"
#include "desktop/style/glyphs.h"
#include "desktop/style/icons.h"

#include <QPainter>
#include <QPainterPath>

namespace kestrel {
namespace {

// Points as pixels in the row's font: its size says what a point is here.
double pointScale(const QFont &rowFont)
{
    // QFontInfo reports the size in pixels of the font really used, even when the QFont was set in
    // points. A 16 pixel row font gives 16 / 12 = 1.33, so 3 points become 4 pixels.
    return QFontInfo(rowFont).pixelSize() / 12.0;
}

} // namespace

FileRowDelegate::FileRowDelegate(bool dark, QObject *parent) : QStyledItemDelegate(parent), m_dark(dark) {}

QSize FileRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QFont font = scaledFont(option.font, 12);
    const double pt = pointScale(font);
    // Padded 3 points above and below in the tree, 4 in the results, and 1 point between rows.
    const double padding = index.data(FileRowsModel::ResultRole).toBool() ? 4 : 3;
    // The symbol column is 16 points high, so a font with low letters must not make the row
    // shorter than its symbol.
    const double line = std::max<double>(QFontMetricsF(font).height(), 16 * pt);
    // With a scale of 1.33 and a font no taller than the symbol, a tree row is 21.33 + 7 * 1.33 =
    // 30.67, rounded up to 31 pixels. The width is a token 1, because paint() fits the texts to
    // the rectangle it is given.
    return QSize(1, int(std::ceil(line + (2 * padding + 1) * pt)));
}

void FileRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QFont font = scaledFont(option.font, 12);
    const double pt = pointScale(font);
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const bool result = index.data(FileRowsModel::ResultRole).toBool();
    const bool directory = index.data(FileRowsModel::DirectoryRole).toBool();
    const bool expanded = index.data(FileRowsModel::ExpandedRole).toBool();
    // An invalid value means no status and stays apart from a status that is an empty string.
    const std::optional<QString> status = index.data(FileRowsModel::StatusRole).isValid()
                                              ? std::optional(index.data(FileRowsModel::StatusRole).toString())
                                              : std::nullopt;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Half a point off the top and the bottom leaves the one point between rows that sizeHint()
    // added.
    const QRectF row = QRectF(option.rect).adjusted(0, 0.5 * pt, 0, -0.5 * pt);
    QColor behind;
    // The mark wins over the hover, and a result has no hover look. With neither, the colour stays
    // invalid and no background is filled.
    if (index.data(FileRowsModel::MarkedRole).toBool()) {
        behind = DesignColors::accent.resolve(m_dark);
        behind.setAlphaF(0.16f);
    } else if (!result && option.state.testFlag(QStyle::State_MouseOver)) {
        behind = DesignColors::fill.resolve(m_dark);
    }
    if (behind.isValid()) {
        QPainterPath shape;
        shape.addRoundedRect(row, 5 * pt, 5 * pt);
        painter->fillPath(shape, behind);
    }

    const double middle = row.center().y();
    const auto drawSymbol = [&](const QString &name, const QColor &tint, double left, double frame, double points,
                                double turn = 0) {
        // The side is a whole number of pixels: 11 points at a scale of 1.33 give 17.6, so 18.
        const int side = int(std::round(points * 1.2 * pt));
        const QPixmap pixmap = Icons::rowSymbol(name, tint, side, dpr);
        if (pixmap.isNull())
            return;
        painter->save();
        // The origin moves to the centre of the symbol's frame before turning, so the chevron
        // turns in place from pointing right to pointing down.
        painter->translate(left + frame / 2, middle);
        painter->rotate(turn);
        painter->drawPixmap(QPointF(-side / 2.0, -side / 2.0), pixmap);
        painter->restore();
    };

    // Depth 2 starts 2 * 14 + 4 = 32 points in; a result starts at 6.
    double x = row.left() + (result ? 6 : index.data(FileRowsModel::DepthRole).toInt() * 14 + 4) * pt;
    if (!result) {
        if (directory)
            drawSymbol(QStringLiteral("chevron.right"), DesignColors::textFaint.resolve(m_dark), x, 10 * pt, 9,
                       expanded ? 90 : 0);
        // Files skip the chevron's width too, so their symbols line up with those of folders at
        // the same depth.
        x += (10 + 5) * pt;
    }
    if (directory)
        drawSymbol(expanded ? QStringLiteral("folder.fill") : QStringLiteral("folder"),
                   DesignColors::accent.resolve(m_dark), x, 16 * pt, 11);
    else
        drawSymbol(index.data(FileRowsModel::SymbolRole).toString(), DesignColors::textMuted.resolve(m_dark), x,
                   16 * pt, 11);
    x += (16 + (result ? 6 : 5)) * pt;

    // The marks at the trailing end, right to left.
    double right = row.right() - 6 * pt;
    // Each mark that is drawn takes its width and a gap off `right`, so the next one lands beside
    // it and the name ends before them.
    if (!result) {
        const QColor statusColour = StatusColors::ofEntry(status).resolve(m_dark);
        // A folder with a status gets a dot; a file gets the letter that badge() has for its
        // status, or nothing when there is none.
        if (directory && status) {
            const double dot = 5 * pt;
            painter->setPen(Qt::NoPen);
            painter->setBrush(statusColour);
            painter->drawEllipse(QRectF(right - dot, middle - dot / 2, dot, dot));
            right -= dot + 5 * pt;
        } else if (const std::optional<QChar> letter = FilesPaneModel::badge(status)) {
            QFont mono = scaledFont(option.font, 10);
            mono.setStyleHint(QFont::Monospace);
            mono.setFamily(QStringLiteral("monospace"));
            mono.setWeight(QFont::DemiBold);
            painter->setFont(mono);
            painter->setPen(statusColour);
            const double width = QFontMetricsF(mono).horizontalAdvance(*letter);
            painter->drawText(QRectF(right - width, row.top(), width, row.height()), Qt::AlignVCenter, QString(*letter));
            right -= width + 5 * pt;
        }
        if (index.data(FileRowsModel::ErrorRole).isValid()) {
            drawSymbol(QStringLiteral("exclamationmark.triangle"), DesignColors::warning.resolve(m_dark),
                       right - 14 * pt, 14 * pt, 11);
            right -= (14 + 5) * pt;
        }
        if (index.data(FileRowsModel::LoadingRole).toBool()) {
            // The smallest spinner, turning while the listing is asked for (the pane redraws it).
            const double side = 11 * pt;
            // The 11 point spinner is centred in a 14 point slot, 1.5 points from either side, so
            // it takes the same room as the error sign.
            glyph(*painter, Glyph::spinner, QRectF(right - 14 * pt + (14 * pt - side) / 2, middle - side / 2, side, side),
                  DesignColors::textFaint.resolve(m_dark), spinnerAngle(m_clock()));
            right -= (14 + 5) * pt;
        }
        right -= 1 * pt; // at least 6 points of space before the marks with the 5 above
    }

    painter->setFont(font);
    const QFontMetricsF metrics(font);
    const QString name = index.data(Qt::DisplayRole).toString();
    QColor nameColour = DesignColors::text.resolve(m_dark);
    // Being ignored goes before the status colour.
    if (!result && index.data(FileRowsModel::IgnoredRole).toBool())
        nameColour = DesignColors::textFaint.resolve(m_dark);
    else if (!result && status)
        nameColour = StatusColors::ofEntry(status).resolve(m_dark);
    // Deep nesting in a narrow pane can push `x` past `right`; the room is then zero, not
    // negative.
    const double room = std::max(0.0, right - x);
    // Cutting a tree name in the middle keeps its ending, and with it the file's extension, in
    // sight.
    const QString shownName = metrics.elidedText(name, result ? Qt::ElideRight : Qt::ElideMiddle, room);
    painter->setPen(nameColour);
    painter->drawText(QRectF(x, row.top(), room, row.height()), Qt::AlignVCenter | Qt::AlignLeft, shownName);
    if (result) {
        const QString folder = index.data(FileRowsModel::FolderPartRole).toString();
        // Measured from the shortened name, so the folder follows what is really drawn. It is left
        // out when no room remains, and cut at its start so that the nearest folder stays
        // readable.
        const double after = x + metrics.horizontalAdvance(shownName) + 6 * pt;
        if (!folder.isEmpty() && after < right) {
            painter->setPen(DesignColors::textFaint.resolve(m_dark));
            painter->drawText(QRectF(after, row.top(), right - after, row.height()), Qt::AlignVCenter | Qt::AlignLeft,
                              metrics.elidedText(folder, Qt::ElideLeft, right - after));
        }
    }
    painter->restore();
}

} // namespace kestrel
