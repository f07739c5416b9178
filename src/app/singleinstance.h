#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace kestrel {

// One Kestrel per user and data folder. The first launch listens on a local socket; a later one
// finds it there, hands it the request to show its window, and exits. A headless first launch
// has no window to show: it answers so, with its process id, and the later desktop launch says
// what to do instead of exiting as if a window had come up. A later headless launch only asks
// who runs, so that it can name that process and how to quit it.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { desktop, headless };
    // handedOver: a desktop was asked to show itself, or (headless) the running one did not say
    // what it is.
    enum class Outcome { first, handedOver, headlessRunning, desktopRunning, unreachable };

    // The socket name follows the data folder, so test homes and other accounts never meet.
    explicit SingleInstance(QString name = defaultName(), QObject *parent = nullptr);
    ~SingleInstance() override;

    static QString defaultName();

    // Becomes the first instance in the given role. Otherwise a desktop launch asks the running
    // one to show itself (headlessRunning when it has no window); a headless one asks what runs.
    Outcome claim(Role role);
    // The running instance's process id, once a claim learnt it.
    qint64 runningPid() const { return m_runningPid; }

Q_SIGNALS:
    // A later launch asked this one to show its window.
    void showRequested();

private:
    void accept();

    QString m_name;
    Role m_role = Role::desktop;
    QLocalServer *m_server = nullptr;
    qint64 m_runningPid = 0;
};

} // namespace kestrel
