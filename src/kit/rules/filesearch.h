#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <memory>
#include <optional>

namespace kestrel {

// Fuzzy jump-to-file over a project's relative paths: the query's characters must occur
// in order; matches inside the file name, adjacent letters and word starts score higher.
namespace FileSearch {

// At most `limit` paths, best first. An empty or blank query matches nothing.
QStringList rank(const QStringList &paths, QStringView query, qsizetype limit);

// The same ranking fed one path at a time, keeping only the best `limit` (and a copy of
// a path only while it is among them), for lists read as a stream.
class Ranker {
public:
    Ranker(QStringView query, qsizetype limit);
    ~Ranker();
    Ranker(Ranker &&) noexcept;
    Ranker &operator=(Ranker &&) noexcept;

    void add(const QString &path);
    void add(QStringView path);
    // Best first; equal to what rank() gives for the paths added so far.
    QStringList results() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

// One path's score against a query, or nothing when it does not match; exposed so the
// scoring rule can be checked on its own.
std::optional<qint64> score(QStringView path, QStringView query);

} // namespace FileSearch

} // namespace kestrel
