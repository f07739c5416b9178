/*
 * Keeps the last task list by sending requests over a new link each and folding their answers.
 * load() is a guarded send(), and callers use send() directly for changes.
 */
#include "desktop/state/schedulestore.h"

namespace kestrel {

ScheduleStore::ScheduleStore(MakeLink makeLink, QObject *parent) : QObject(parent), m_makeLink(std::move(makeLink)) {}

QCoro::Task<> ScheduleStore::load()
{
    // After a failure m_loaded is still false, so calling again retries.
    if (m_loaded || m_loading)
        co_return;
    co_await send(Wire::Request(Wire::RequestKind::scheduleList));
}

QCoro::Task<> ScheduleStore::send(Wire::Request request)
{
    m_loading = true;
    m_error.reset();
    Q_EMIT changed();
    const bool stayed = co_await readInto(
        m_makeLink()->stream(request), this,
        [this](const Wire::Event &event) {
            if (event.is(Wire::EventKind::failed)) {
                m_error = event.text;
            } else if (event.is(Wire::EventKind::schedules)) {
                // Tasks and zone are replaced together; an answer lacking either clears it.
                m_tasks = event.tasks.value_or(QList<ScheduledTask>{});
                m_timeZone = event.timeZone;
                m_loaded = true;
            } else {
                return false;
            }
            return true;
        },
        [this] { Q_EMIT changed(); });
    if (!stayed)
        co_return;
    // Reached after a failed answer too, so loading ends either way.
    m_loading = false;
    Q_EMIT changed();
}

} // namespace kestrel
