/*
 * Finds the repository a path belongs to by tidying the path and then climbing it one component at
 * a time. The climb works on the path's text; only the passed-in test asks about entries.
 */
#include "kit/rules/gitroot.h"

#include <QDir>
#include <QFileInfo>

namespace kestrel {

bool fileSystemEntryExists(const QString &path)
{
    return QFileInfo::exists(path);
}

QString standardizedPath(const QString &path)
{
    QString expanded = path;
    // Only the bare "~" form is expanded; "~name/x" is handled as a relative path.
    if (expanded == u"~" || expanded.startsWith(u"~/"))
        expanded = QDir::homePath() + expanded.sliced(1);
    if (expanded.isEmpty())
        return expanded;
    if (expanded.startsWith(u'/'))
        return QDir::cleanPath(expanded);
    // A relative path keeps its ".." segments: there is nothing known to resolve them against.
    QStringList kept;
    for (const QString &segment : expanded.split(u'/', Qt::SkipEmptyParts)) {
        if (segment != u".")
            kept.append(segment);
    }
    return kept.isEmpty() ? QStringLiteral(".") : kept.join(u'/');
}

std::optional<QString> gitRoot(const QString &path, const EntryExists &exists)
{
    QString folder = standardizedPath(path);
    // "/a/b" tries "/a/b/.git", then "/a/.git", and stops at "/". A relative "a/b" ends when no
    // slash is left.
    while (!folder.isEmpty() && folder != u"/") {
        if (exists(folder + QStringLiteral("/.git")))
            return folder;
        const qsizetype slash = folder.lastIndexOf(u'/');
        if (slash < 0)
            folder.clear();
        else if (slash == 0)
            folder = QStringLiteral("/");
        else
            folder.truncate(slash);
    }
    return std::nullopt;
}

} // namespace kestrel
