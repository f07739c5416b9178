#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>
#include <utility>

namespace kestrel::DiffModel {

struct Line {
    enum class Kind { context, deletion, addition };
    Kind kind = Kind::context;
    QString text; // without its one-character marker; a carriage return before the line feed stays
    std::optional<qint64> oldNumber; // context and deletion lines
    std::optional<qint64> newNumber; // context and addition lines
    bool operator==(const Line &) const = default;
};

// One row of the side-by-side layout: a context line on both sides, or a deletion and an
// addition paired by their order within a run of changes; an unpaired change leaves a side empty.
struct SplitRow {
    std::optional<Line> old;
    std::optional<Line> added;
    bool operator==(const SplitRow &) const = default;
};

struct Hunk {
    QString header; // the "@@" line unchanged
    QList<Line> lines;
    QList<SplitRow> rows;
    bool operator==(const Hunk &) const = default;
};

// The hunks of a unified diff, in patch order. Text before the first "@@" line is ignored; a
// hunk runs to the next "@@" line or the end, whatever its header's counts say, because
// patches edited by hand or by an agent often get the counts wrong. Never fails.
QList<Hunk> parse(QStringView patch);

// The hunks with at most `context` unchanged lines around each run of changes, as git shows them:
// longer unchanged runs are cut out and a hunk is split where one lay between two changes. Some
// servers send a changed file whole as one hunk. A hunk that needs no cut keeps its header; the
// pieces of a cut one get "@@ -start,count +start,count @@" headers of their own.
QList<Hunk> trimContext(const QList<Hunk> &hunks, int context);

// The old and new start numbers of a hunk header: 1 where the header gives none or no number.
std::pair<qint64, qint64> starts(QStringView header);

} // namespace kestrel::DiffModel
