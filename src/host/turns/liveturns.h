#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

namespace kestrel {

// The registry of running turns, which outlive the connection that started them. Bound to the
// main thread. Only what the OpenCode supervisor reads exists so far: the runs and whether each
// is done; the turn engine fills in starting, attaching and resuming.
class LiveTurns : public QObject {
    Q_OBJECT
public:
    struct Run {
        bool done = false; // true once the turn's final `done` event was appended
    };

    using QObject::QObject;

    // The process-wide registry, made on first use and owned by the application object.
    static LiveTurns &shared();

    // Turn id to run.
    QHash<QString, std::shared_ptr<Run>> runs;

    int unfinishedCount() const;
};

} // namespace kestrel
