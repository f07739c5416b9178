/*
 * Turns the database's inbox file into Qt signals. A file or folder change and a repeating poll
 * both end in check(), which renews the watches, takes what waits and emits it one by one. Nothing
 * is delivered before start().
 */
#include "kit/pairing/cloudinbox.h"

#include "kit/core/filemodes.h"
#include "kit/core/timers.h"
#include "kit/pairing/clouddatabasefolder.h"

#include <QDir>
#include <QFileInfo>

namespace kestrel {

FolderCloudInbox::FolderCloudInbox(FolderCloudDatabase &database, Timers &timers,
                                   std::chrono::milliseconds pollInterval, QObject *parent)
    : QObject(parent), m_database(database), m_timers(timers), m_pollInterval(pollInterval)
{
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &FolderCloudInbox::check);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &FolderCloudInbox::check);
}

void FolderCloudInbox::start()
{
    if (m_started)
        return;
    // Set before check() runs below, which returns at once while it is false. A second start()
    // would otherwise begin a second chain of polls.
    m_started = true;
    watch();
    schedulePoll();
    check();
}

void FolderCloudInbox::watch()
{
    const QString file = m_database.inboxPath();
    const QString folder = QFileInfo(file).absolutePath();
    std::ignore = files::makeFolder(folder);
    if (!m_watcher.directories().contains(folder))
        m_watcher.addPath(folder);
    // The file itself only once it exists; a new file shows as a change of the folder.
    if (QFileInfo::exists(file) && !m_watcher.files().contains(file))
        m_watcher.addPath(file);
}

void FolderCloudInbox::schedulePoll()
{
    m_timers.after(m_pollInterval, this, [this] {
        check();
        schedulePoll();
    });
}

void FolderCloudInbox::check()
{
    if (!m_started)
        return;
    // Renewed each time because QFileSystemWatcher drops a file once it is deleted or renamed.
    watch();
    for (const CloudNotification &notification : m_database.takeInbox())
        Q_EMIT notificationReceived(notification.toPayload());
}

} // namespace kestrel
