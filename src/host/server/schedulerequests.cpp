// The schedule requests: each calls the scheduler and answers with the whole task list and the
// zone its times are computed in; a refused save answers "failed" instead.
#include "host/schedule/scheduler.h"
#include "host/server/requesthandlers.h"

namespace kestrel {

namespace {

Wire::Event schedulesEvent(const Scheduler &scheduler)
{
    Wire::Event event(Wire::EventKind::schedules);
    event.tasks = scheduler.tasks();
    event.timeZone = scheduler.timeZoneId();
    return event;
}

} // namespace

bool RequestHandlers::isScheduleKind(std::optional<Wire::RequestKind> kind)
{
    using Wire::RequestKind;
    return kind == RequestKind::scheduleList || kind == RequestKind::scheduleSave
           || kind == RequestKind::scheduleDelete || kind == RequestKind::scheduleRun;
}

QCoro::Task<RequestHandlers::Reply> RequestHandlers::schedule(Wire::Request request, Scheduler *scheduler)
{
    using Wire::RequestKind;
    const std::optional<RequestKind> kind = request.knownKind();
    if (kind == RequestKind::scheduleSave) {
        if (!request.task)
            co_return QList<Wire::Event>{};
        if (auto saved = scheduler->save(*request.task); !saved)
            co_return saved.error();
    } else if (kind == RequestKind::scheduleDelete) {
        if (!request.taskID)
            co_return QList<Wire::Event>{};
        if (auto deleted = scheduler->deleteTask(*request.taskID); !deleted)
            co_return deleted.error();
    } else if (kind == RequestKind::scheduleRun) {
        if (!request.taskID)
            co_return QList<Wire::Event>{};
        scheduler->runNow(*request.taskID);
    }
    co_return QList<Wire::Event>{schedulesEvent(*scheduler)};
}

} // namespace kestrel
