#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace kestrel::DiffModel {

struct Line {
    enum class Kind { context, deletion, addition };
    Kind kind = Kind::context;
    QString text; // without its one-character marker
    std::optional<int> oldNumber; // context and deletion lines
    std::optional<int> newNumber; // context and addition lines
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

// The hunks of a unified diff, in patch order; text before the first "@@" line is ignored,
// and so is what follows a hunk once its counted lines are read.
QList<Hunk> parse(QStringView patch);

} // namespace kestrel::DiffModel
