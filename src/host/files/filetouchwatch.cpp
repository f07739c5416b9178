#include "host/files/filetouchwatch.h"

#include <QFileInfo>

namespace kestrel {

FileTouchWatch::FileTouchWatch(QString file, QObject *parent) : QObject(parent), m_file(std::move(file))
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(settle);
    connect(&m_settle, &QTimer::timeout, this, &FileTouchWatch::touched);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &FileTouchWatch::poke);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &FileTouchWatch::poke);
    m_watcher.addPath(QFileInfo(m_file).absolutePath());
    rewatch();
}

void FileTouchWatch::rewatch()
{
    if (!m_watcher.files().contains(m_file) && QFileInfo::exists(m_file))
        m_watcher.addPath(m_file);
}

void FileTouchWatch::poke()
{
    // Not restarted by later changes: a steady stream of them must not hold the look off.
    if (!m_settle.isActive())
        m_settle.start();
}

} // namespace kestrel
