#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace kestrel {

// Answers whether a file system entry (file or folder) exists at a path.
using EntryExists = std::function<bool(const QString &path)>;

bool fileSystemEntryExists(const QString &path);

// The nearest folder at or above `path` that holds an entry named ".git". The root
// folder itself is never a repository root here.
std::optional<QString> gitRoot(const QString &path, const EntryExists &exists = fileSystemEntryExists);

// The path with "~" expanded, "." segments and doubled or trailing slashes removed and
// ".." segments of an absolute path resolved.
QString standardizedPath(const QString &path);

} // namespace kestrel
