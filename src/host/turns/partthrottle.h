#pragma once

#include "kit/core/timers.h"
#include "host/turns/turnevents.h"
#include "kit/model/backgroundjob.h"

#include <QHash>
#include <QSet>

namespace kestrel {

// Sorts jobs by start time (none first), then by id; stable.
void sortBackgroundJobs(QList<BackgroundJob> &jobs);

namespace TurnRunner {

// The pump's per-part state that the throttle reads and writes.
struct PartState {
    QHash<QString, QString> types; // part id -> part type
    QHash<QString, QString> texts; // part id -> whole text so far
    QHash<QString, Timers::WallTime> lastSent;
    QSet<QString> sinceIdle;       // parts seen since the session last went idle
    QSet<QString> unsent;          // parts whose text so far the client has not been sent whole
};

// Sends the whole text of a streamed "text" or "reasoning" part, at most once per `interval`
// per part; a final call always sends. A skipped call leaves nothing pending: the next call
// that passes carries the complete text.
void throttledPart(const QString &partID, bool final, PartState &state, std::chrono::milliseconds interval,
                   Timers::WallTime now, const QString &session, const TurnEmit &emit);

// Sends the complete list of running background jobs in their fixed order, also when empty.
void publishBackground(const QHash<QString, BackgroundJob> &jobs, const QString &session, const TurnEmit &emit);

} // namespace TurnRunner
} // namespace kestrel
