#pragma once

#include "kit/core/date.h"
#include "kit/model/backgroundjob.h"

#include <QList>
#include <QString>

#include <optional>

namespace kestrel {

// The jobs the agent left running after its turn, with how long each has run.
namespace BackgroundWork {

inline const QString heading = QStringLiteral("Running in background");

// "59s", "1m 00s", "25h 01m"; a start in the future reads 0s.
QString elapsed(Date started, Date now);
// The job's title, or "Command" for an empty one.
QString title(const BackgroundJob &job);
bool isSubagent(const BackgroundJob &job);
// The count in the header, shown from two jobs on.
std::optional<QString> countText(const QList<BackgroundJob> &jobs);
QString footer(const QList<BackgroundJob> &jobs);
QString summary(const QList<BackgroundJob> &jobs);

} // namespace BackgroundWork

} // namespace kestrel
