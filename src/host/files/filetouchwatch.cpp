/*
 * Fans one system watcher out to many per-file watches. Each watch follows its file and its folder
 * in the shared hub, which maps a path to its followers. A change to either path pokes those
 * followers, and each starts its own timer, whose timeout emits touched().
 */
#include "host/files/filetouchwatch.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QList>
#include <QPointer>

namespace kestrel {

// The one system watcher, and who follows each path it watches. It lives with the application.
class FileTouchWatch::Hub : public QObject {
public:
    static Hub &shared()
    {
        static QPointer<Hub> hub;
        if (!hub)
            hub = new Hub(QCoreApplication::instance());
        return *hub;
    }

    int watches = 0;

    void follow(const QString &path, FileTouchWatch *watch)
    {
        QList<FileTouchWatch *> &followers = m_followers[path];
        followers.append(watch);
        // Only the first follower adds the path to the system: three files in one folder share a
        // single watch on it.
        if (followers.size() == 1)
            watchAgain(path);
    }

    void leave(const QString &path, FileTouchWatch *watch)
    {
        const auto found = m_followers.find(path);
        if (found == m_followers.end())
            return;
        found->removeOne(watch);
        if (!found->isEmpty())
            return;
        m_followers.erase(found);
        // A deleted or replaced path may have dropped out already, so only one still listed is
        // removed.
        if (m_watcher.files().contains(path) || m_watcher.directories().contains(path))
            m_watcher.removePath(path);
    }

    // A path that went (deleted, or replaced by a rename) leaves the system's watch by itself.
    void watchAgain(const QString &path)
    {
        if (!m_watcher.files().contains(path) && !m_watcher.directories().contains(path) && QFileInfo::exists(path))
            m_watcher.addPath(path);
    }

private:
    explicit Hub(QObject *parent) : QObject(parent)
    {
        connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &Hub::touched);
        connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &Hub::touched);
    }

    void touched(const QString &path)
    {
        // value() yields an empty list for an unfollowed path, so a late notification pokes nobody
        // and adds no entry.
        for (FileTouchWatch *watch : m_followers.value(path))
            watch->poke();
    }

    QFileSystemWatcher m_watcher;
    QHash<QString, QList<FileTouchWatch *>> m_followers;
};

std::unique_ptr<FileTouchWatch> FileTouchWatch::make(QString file)
{
    if (Hub::shared().watches >= maxWatches)
        return nullptr;
    return std::unique_ptr<FileTouchWatch>(new FileTouchWatch(std::move(file)));
}

// m_folder is worked out from m_file, since `file` is already moved from; this relies on m_file
// being declared first.
FileTouchWatch::FileTouchWatch(QString file) : m_file(std::move(file)), m_folder(QFileInfo(m_file).absolutePath())
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(settle);
    connect(&m_settle, &QTimer::timeout, this, &FileTouchWatch::touched);
    Hub &hub = Hub::shared();
    ++hub.watches;
    // The folder comes first, so a file created before the next line's existence check is still
    // noticed.
    hub.follow(m_folder, this);
    hub.follow(m_file, this);
}

FileTouchWatch::~FileTouchWatch()
{
    // The hub keeps raw pointers, so both paths must be left before this object goes.
    Hub &hub = Hub::shared();
    hub.leave(m_file, this);
    hub.leave(m_folder, this);
    --hub.watches;
}

void FileTouchWatch::rewatch()
{
    Hub::shared().watchAgain(m_file);
}

// Changes at 0, 100 and 140 ms give one signal at about 150; one at 200 starts a new wait.
void FileTouchWatch::poke()
{
    // Not restarted by later changes: a steady stream of them must not hold the look off.
    if (!m_settle.isActive())
        m_settle.start();
}

} // namespace kestrel
