#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace kestrel {

// How git is run for the file server: which executable, and how long one run may take
// before it is killed.
struct GitTool {
    QString executable = QStringLiteral("/usr/bin/git");
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// The git side of the file server: status badges of a listing and the project's file
// index. Blocking, for background threads; every problem gives nothing, never an error.
namespace ProjectGit {

constexpr qsizetype fileIndexLimit = 60000;

// Repository-relative path -> "untracked", "conflict", "added", "renamed", "deleted" or
// "modified"; an untracked folder is kept under its path with a trailing "/".
using StatusMap = QHash<QString, QString>;

// A status map with the folders above each changed path worked out once, so a listing of
// thousands of entries asks about each in constant time.
class StatusIndex {
public:
    StatusIndex() = default;
    StatusIndex(QString prefix, StatusMap map);

    // The badge of a project-relative path, or nothing.
    std::optional<QString> statusFor(const QString &path, bool folder) const;

private:
    std::optional<QString> untrackedAbove(const QString &key) const;

    QString m_prefix;
    StatusMap m_map;
    QSet<QString> m_changedFolders; // "a/b/" for every folder with a map path below it
};

// Runs git without a shell in `folder` with the arguments, its own GIT_* variables dropped,
// no optional locks and no file-system monitor. The output, or nothing when git cannot
// start, runs past the timeout or exits with a status not accepted. With `stopAfter`, it
// stops reading (and ends git) once that many NUL-terminated records arrived.
std::optional<QByteArray> run(const GitTool &git, const QString &folder, const QStringList &arguments,
                              const std::optional<QByteArray> &input = std::nullopt,
                              QList<int> accepted = {0}, qsizetype stopAfter = -1);

// Whether the folder or one above it holds a ".git" entry.
bool insideWorkTree(const QString &folder);

StatusMap parseStatus(const QByteArray &output);

// The prefix and status of the repository holding `folder`, or nothing outside one; with
// `under` (relative to `folder`), only of the paths below it.
std::optional<StatusIndex> status(const GitTool &git, const QString &folder, const QString &under = QString());

// Those of the paths git ignores in `folder` (folders given with a trailing "/"). The paths
// are the entries of one folder.
QSet<QString> ignoredPaths(const GitTool &git, const QStringList &paths, const QString &folder);

// Tracked and untracked, not ignored files relative to `folder`, in git's order, at most
// `limit`; nothing when git fails.
std::optional<QStringList> lsFiles(const GitTool &git, const QString &folder, qsizetype limit);

} // namespace ProjectGit

} // namespace kestrel
