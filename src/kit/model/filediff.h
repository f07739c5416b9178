#pragma once

#include "kit/core/json.h"
#include "kit/core/recordhash.h"

namespace kestrel {

// One changed file; readers single out status "added" and "deleted", anything else is a modification.
struct FileDiff {
    QString file;
    std::optional<QString> patch;
    std::optional<qint64> additions;
    std::optional<qint64> deletions;
    std::optional<QString> status;

    static constexpr auto fields()
    {
        return std::tuple{json::field("file", &FileDiff::file), json::field("patch", &FileDiff::patch),
                          json::field("additions", &FileDiff::additions),
                          json::field("deletions", &FileDiff::deletions), json::field("status", &FileDiff::status)};
    }
    bool operator==(const FileDiff &) const = default;
};

// A repository's branch situation and its changed files, as a `changes` request asked ("git" or "branch").
struct WorkingChanges {
    std::optional<QString> branch;
    std::optional<QString> defaultBranch;
    QList<FileDiff> files;
    std::optional<QString> mode;

    // Line totals over the files, absent counts as 0; saturating.
    qint64 additions() const;
    qint64 deletions() const;

    static constexpr auto fields()
    {
        return std::tuple{json::field("branch", &WorkingChanges::branch),
                          json::field("defaultBranch", &WorkingChanges::defaultBranch),
                          json::field("files", &WorkingChanges::files), json::field("mode", &WorkingChanges::mode)};
    }
    bool operator==(const WorkingChanges &) const = default;
};

inline size_t qHash(const FileDiff &d, size_t seed = 0) noexcept { return hashing::hashRecord(d, seed); }
inline size_t qHash(const WorkingChanges &c, size_t seed = 0) noexcept { return hashing::hashRecord(c, seed); }

} // namespace kestrel
