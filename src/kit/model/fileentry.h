#pragma once

#include "kit/core/json.h"
#include "kit/core/recordhash.h"

namespace kestrel {

// One entry of a folder listing; `path` is relative to the project root.
struct FileEntry {
    QString path;
    QString name;
    bool directory = false;
    std::optional<qint64> size;
    std::optional<bool> ignored;
    std::optional<QString> status; // the repository's change state; absent when unchanged

    // Listing order: folders first, then names as the Finder orders them (case-insensitive,
    // digit runs by value). A strict weak order, usable with std::stable_sort.
    static bool directoriesFirst(const FileEntry &a, const FileEntry &b);
    // The same order for a whole listing at once, stable for names that compare equal.
    static void sortForListing(QList<FileEntry> &entries);

    static constexpr auto fields()
    {
        return std::tuple{json::field("path", &FileEntry::path),           json::field("name", &FileEntry::name),
                          json::field("directory", &FileEntry::directory), json::field("size", &FileEntry::size),
                          json::field("ignored", &FileEntry::ignored),     json::field("status", &FileEntry::status)};
    }
    bool operator==(const FileEntry &) const = default;
};

inline size_t qHash(const FileEntry &e, size_t seed = 0) noexcept { return hashing::hashRecord(e, seed); }

} // namespace kestrel
