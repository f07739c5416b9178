#pragma once

#include <QObject>

#include <functional>

namespace kestrel {

// The user's OpenAI-compatible model sources and the changes they ask of OpenCode's
// configuration. Bound to the main thread. So far it holds what the OpenCode supervisor and the
// permission answers share: the flag that a restart is due, and the app's restart hook.
class ModelSourceStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool restartNeeded READ restartNeeded WRITE setRestartNeeded NOTIFY restartNeededChanged)
public:
    using QObject::QObject;

    // The process-wide store, made on first use and owned by the application object.
    static ModelSourceStore &shared();

    // True while changes that OpenCode reads only at start wait for a restart.
    bool restartNeeded() const { return m_restartNeeded; }
    void setRestartNeeded(bool needed);

    // Installed by the app at start-up: stops OpenCode, resets its restart count, launches it.
    std::function<void()> restartOpenCode;

    // Announces that changes were applied and OpenCode restarted.
    void announceApplied() { Q_EMIT applied(); }

    // What every restart through the app does here: the wait is over, OpenCode goes down and
    // up again, and the change is announced.
    void restartNow()
    {
        setRestartNeeded(false);
        if (restartOpenCode)
            restartOpenCode();
        announceApplied();
    }

Q_SIGNALS:
    void restartNeededChanged(bool needed);
    void applied();

private:
    bool m_restartNeeded = false;
};

} // namespace kestrel
