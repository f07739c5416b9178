#pragma once

#include "kit/pairing/clouddatabase.h"

#include <QFileSystemWatcher>
#include <QObject>

#include <chrono>

namespace kestrel {

class FolderCloudDatabase;
class Timers;

// Delivers the notifications the folder database appends to this subscriber's inbox. The
// file watcher answers at once where it works; a slow poll covers folders it cannot watch
// (network and synced folders). Main thread.
class FolderCloudInbox : public QObject {
    Q_OBJECT
public:
    FolderCloudInbox(FolderCloudDatabase &database, Timers &timers,
                     std::chrono::milliseconds pollInterval = std::chrono::seconds(2), QObject *parent = nullptr);

    // Watches and polls from now on; takes what already waits at once.
    void start();
    // Takes and delivers whatever waits now.
    void check();

Q_SIGNALS:
    // One notification, in the payload form Attention::info reads.
    void notificationReceived(const QJsonObject &payload);

private:
    void watch();
    void schedulePoll();

    FolderCloudDatabase &m_database;
    Timers &m_timers;
    std::chrono::milliseconds m_pollInterval;
    QFileSystemWatcher m_watcher;
    bool m_started = false;
};

} // namespace kestrel
