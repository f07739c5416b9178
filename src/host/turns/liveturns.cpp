#include "host/turns/liveturns.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

namespace kestrel {

LiveTurns &LiveTurns::shared()
{
    static QPointer<LiveTurns> instance;
    if (!instance)
        instance = new LiveTurns(QCoreApplication::instance());
    return *instance;
}

int LiveTurns::unfinishedCount() const
{
    return int(std::count_if(runs.begin(), runs.end(), [](const std::shared_ptr<Run> &run) { return run && !run->done; }));
}

} // namespace kestrel
