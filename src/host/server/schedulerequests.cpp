// The schedule requests: each calls the scheduler and answers with the whole task list and the
// zone its times are computed in; a refused save answers "failed" instead.
#include "host/schedule/scheduler.h"
#include "host/server/requesthandlers.h"

namespace kestrel {

using namespace Qt::Literals::StringLiterals;

namespace {

Wire::Event schedulesEvent(const Scheduler &scheduler)
{
    Wire::Event event(u"schedules"_s);
    event.tasks = scheduler.tasks();
    event.timeZone = scheduler.timeZoneId();
    return event;
}

} // namespace

bool RequestHandlers::isScheduleKind(const QString &kind)
{
    return kind == u"schedule.list" || kind == u"schedule.save" || kind == u"schedule.delete" ||
           kind == u"schedule.run";
}

QCoro::Task<RequestHandlers::Reply> RequestHandlers::schedule(Wire::Request request, Scheduler *scheduler)
{
    const QString &kind = request.kind;
    if (kind == u"schedule.save") {
        if (!request.task)
            co_return QList<Wire::Event>{};
        if (auto saved = scheduler->save(*request.task); !saved)
            co_return saved.error();
    } else if (kind == u"schedule.delete") {
        if (!request.taskID)
            co_return QList<Wire::Event>{};
        if (auto deleted = scheduler->deleteTask(*request.taskID); !deleted)
            co_return deleted.error();
    } else if (kind == u"schedule.run") {
        if (!request.taskID)
            co_return QList<Wire::Event>{};
        scheduler->runNow(*request.taskID);
    }
    co_return QList<Wire::Event>{schedulesEvent(*scheduler)};
}

} // namespace kestrel
