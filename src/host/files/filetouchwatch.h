#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>

namespace kestrel {

// Tells when one file may have changed on disk: the file itself and the folder that holds it
// are watched, so a file replaced by a rename (as editors and the file server save), deleted or
// made again is seen as well as one written in place. A burst of changes is told once, at most
// `settle` after its first change, so a folder that never rests still has its file looked at.
// What changed is the caller's to read; this only says when to look. Every watch of the process
// shares one system watcher (one inotify instance, of the few a user may hold), and at most
// `maxWatches` exist at once. Main thread only.
class FileTouchWatch : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds settle{150};
    static constexpr int maxWatches = 256;

    // Nothing while `maxWatches` are held already.
    static std::unique_ptr<FileTouchWatch> make(QString file);
    ~FileTouchWatch() override;

    // Watches the file again when it came back after a replace or a delete.
    void rewatch();
    // Looks again after the settling time, as if something changed (a look that had to wait).
    void poke();

Q_SIGNALS:
    void touched();

private:
    class Hub;
    explicit FileTouchWatch(QString file);

    QString m_file;
    QString m_folder;
    QTimer m_settle;
};

} // namespace kestrel
