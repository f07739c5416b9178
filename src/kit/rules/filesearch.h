#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace kestrel {

// Fuzzy jump-to-file over a project's relative paths: the query's characters must occur
// in order; matches inside the file name, adjacent letters and word starts score higher.
namespace FileSearch {

// At most `limit` paths, best first. An empty or blank query matches nothing.
QStringList rank(const QStringList &paths, QStringView query, qsizetype limit);
// The same over views, for callers that hold one large text split into lines.
QList<QStringView> rank(const QList<QStringView> &paths, QStringView query, qsizetype limit);

// One path's score against a query, or nothing when it does not match; exposed so the
// scoring rule can be checked on its own.
std::optional<qint64> score(QStringView path, QStringView query);

} // namespace FileSearch

} // namespace kestrel
