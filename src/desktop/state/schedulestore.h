#pragma once

#include "kit/link/link.h"
#include "kit/model/scheduledtask.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kestrel {

// The targeted Mac's scheduled tasks as it last listed them. Every change is a request to the
// Mac, answered with the whole list; overlapping requests each fold their own answer, and the
// last one wins. Main thread.
class ScheduleStore : public QObject {
    Q_OBJECT
public:
    explicit ScheduleStore(MakeLink makeLink, QObject *parent = nullptr);

    const QList<ScheduledTask> &tasks() const { return m_tasks; }
    // The Mac's zone identifier, from its last list.
    const std::optional<QString> &timeZone() const { return m_timeZone; }
    bool loading() const { return m_loading; }
    const std::optional<QString> &error() const { return m_error; }
    bool loaded() const { return m_loaded; }

    // The first list; nothing once one came or while a request runs.
    QCoro::Task<> load();
    // One request; a refusal leaves its text in error().
    QCoro::Task<> send(Wire::Request request);

Q_SIGNALS:
    void changed();

private:
    MakeLink m_makeLink;
    QList<ScheduledTask> m_tasks;
    std::optional<QString> m_timeZone;
    bool m_loading = false;
    std::optional<QString> m_error;
    bool m_loaded = false;
};

} // namespace kestrel
