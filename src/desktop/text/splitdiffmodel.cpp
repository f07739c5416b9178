/*
 * Flattens one file's parsed diff into list rows for a view: a header for each hunk, followed by
 * its lines in pairs or in one column. The diff, the forced mode and the width are inputs kept in
 * the model, and rebuild() derives the rows from them again. The static functions hold no state,
 * so a view can use them for tints, line numbers and copied text.
 */
#include "desktop/text/splitdiffmodel.h"

namespace kestrel {

using Line = DiffModel::Line;

SplitDiffModel::SplitDiffModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

// A diff without a patch is parsed as an empty string.
QList<SplitDiffModel::Row> SplitDiffModel::rows(const FileDiff &diff, bool sideBySide)
{
    QList<Row> rows;
    const QList<DiffModel::Hunk> hunks = DiffModel::trimContext(DiffModel::parse(diff.patch.value_or(QString())), contextLines);
    for (const DiffModel::Hunk &hunk : hunks) {
        rows.append({Row::Kind::header, hunk.header, {}, {}, {}});
        if (sideBySide) {
            for (const DiffModel::SplitRow &row : hunk.rows)
                rows.append({Row::Kind::split, {}, row.old, row.added, {}});
        } else {
            for (const Line &line : hunk.lines)
                rows.append({Row::Kind::unified, {}, {}, {}, line});
        }
    }
    return rows;
}

SplitDiffModel::Tint SplitDiffModel::lineTint(const Line &line)
{
    switch (line.kind) {
    case Line::Kind::deletion:
        return {Tint::Colour::danger, 0.1};
    case Line::Kind::addition:
        return {Tint::Colour::success, 0.1};
    case Line::Kind::context:
        break;
    }
    return {};
}

SplitDiffModel::Tint SplitDiffModel::cellTint(bool oldSide, const std::optional<Line> &line)
{
    if (line)
        return lineTint(*line);
    // An empty cell is tinted at 0.04, fainter than the 0.1 of a changed line.
    return {oldSide ? Tint::Colour::danger : Tint::Colour::success, 0.04};
}

QString SplitDiffModel::number(std::optional<qint64> value)
{
    return value ? QString::number(*value) : QString();
}

QString SplitDiffModel::copyText(const QList<Row> &rows)
{
    QStringList lines;
    for (const Row &row : rows) {
        switch (row.kind) {
        case Row::Kind::header:
            lines.append(row.header);
            break;
        case Row::Kind::split:
            // The tab is written even when a side is empty, so the columns hold: an added line
            // alone gives a tab and then its text.
            lines.append((row.old ? row.old->text : QString()) + u'\t' + (row.added ? row.added->text : QString()));
            break;
        case Row::Kind::unified:
            lines.append(row.line.text);
            break;
        }
    }
    return lines.join(u'\n');
}

void SplitDiffModel::setDiff(FileDiff diff)
{
    m_diff = std::move(diff);
    rebuild();
}

void SplitDiffModel::setForceUnified(bool force)
{
    m_forceUnified = force;
    rebuild();
}

// Rebuilds only when the layout flips, since a model reset makes views drop their selection. Going
// from 690 to 700 rebuilds; 700 to 900 does not, nor does any width while unified is forced.
void SplitDiffModel::setWidth(double width)
{
    const bool before = sideBySide();
    m_width = width;
    if (sideBySide() != before)
        rebuild();
}

void SplitDiffModel::rebuild()
{
    // The rows may change only between these two calls, which tell attached views to discard what
    // they know.
    beginResetModel();
    m_rows = rows(m_diff, sideBySide());
    endResetModel();
}

int SplitDiffModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant SplitDiffModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &row = m_rows[index.row()];
    if (role == RowRole)
        return QVariant::fromValue(row);
    if (role == Qt::DisplayRole)
        return copyText({row});
    return {};
}

} // namespace kestrel
