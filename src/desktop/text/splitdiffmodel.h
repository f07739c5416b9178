#pragma once

#include "desktop/text/diffmodel.h"
#include "kit/model/filediff.h"

#include <QAbstractListModel>

namespace kestrel {

// One changed file's diff as rows: side by side (old left, new right) when the view is wide
// enough, else one unified list. Nothing is kept between updates but the parsed rows.
class SplitDiffModel : public QAbstractListModel {
    Q_OBJECT
public:
    // The narrowest width, in points, that shows the two sides.
    static constexpr double sideBySideWidth = 700;
    // Unchanged lines shown around each change; the rest of a file sent whole is left out.
    static constexpr int contextLines = 3;

    struct Row {
        enum class Kind { header, split, unified };
        Kind kind = Kind::header;
        QString header;
        std::optional<DiffModel::Line> old; // split
        std::optional<DiffModel::Line> added; // split
        DiffModel::Line line; // unified
        bool operator==(const Row &) const = default;
    };

    // What lies behind a line: the colour's role and its opacity.
    struct Tint {
        enum class Colour { none, danger, success };
        Colour colour = Colour::none;
        double opacity = 0;
        bool operator==(const Tint &) const = default;
    };

    enum Roles { RowRole = Qt::UserRole + 1 };

    explicit SplitDiffModel(QObject *parent = nullptr);

    static bool usesSideBySide(double width, bool forceUnified) { return !forceUnified && width >= sideBySideWidth; }
    static QList<Row> rows(const FileDiff &diff, bool sideBySide);
    // A side-by-side cell: its line's tint, or a faint one of the change it stands against
    // when the side is empty.
    static Tint cellTint(bool oldSide, const std::optional<DiffModel::Line> &line);
    static Tint lineTint(const DiffModel::Line &line);
    static QString number(std::optional<qint64> value);
    // The text a copy of the rows gives: the old and new sides as two columns, or the lines.
    static QString copyText(const QList<Row> &rows);

    void setDiff(FileDiff diff);
    void setForceUnified(bool force);
    // The view measures its width on every layout pass; crossing 700 switches at once.
    void setWidth(double width);
    bool sideBySide() const { return usesSideBySide(m_width, m_forceUnified); }
    const QList<Row> &currentRows() const { return m_rows; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    void rebuild();

    FileDiff m_diff;
    bool m_forceUnified = false;
    double m_width = 0;
    QList<Row> m_rows;
};

} // namespace kestrel

Q_DECLARE_METATYPE(kestrel::SplitDiffModel::Row)
