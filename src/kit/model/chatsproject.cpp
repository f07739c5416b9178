/*
 * Builds the built-in project that chats run in, along with its folder under the user's data
 * directory, and words the message for a project folder that is missing.
 */
#include "kit/core/filemodes.h"
#include "kit/core/log.h"
#include "kit/core/paths.h"
#include "kit/model/project.h"

#include <QDir>
#include <QFileInfo>

namespace kestrel {

const QString &Project::chatsFolder()
{
    // Worked out on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const QString folder = paths::xdgDataHome() + QStringLiteral("/Kestrel/Chats");
    return folder;
}

Project Project::chats()
{
    const QString &folder = chatsFolder();
    // Agents run here: a folder made here is the owner's alone, one the user made keeps its mode.
    if (!files::makeFolder(folder)) {
        const QFileInfo blocker(folder);
        const QString reason = blocker.exists() && !blocker.isDir()
                                   ? QStringLiteral("a file is in the way at ") + folder
                                   : QStringLiteral("could not make the folder ") + folder;
        qCCritical(lcChats, "could not create the chat folder: %s", qUtf8Printable(reason));
    }
    // A folder that could not be made is only logged; the caller gets the same project either way.
    Project project;
    project.id = QStringLiteral("chats");
    project.worktree = folder;
    project.name = QStringLiteral("Chats");
    project.known = true;
    project.scratch = true;
    return project;
}

QString Project::missingFolderText(const QString &path)
{
    return QStringLiteral("There's no folder at ") + path + QStringLiteral(" on this Mac.");
}

} // namespace kestrel
