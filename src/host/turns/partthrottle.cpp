#include "host/turns/partthrottle.h"

#include <algorithm>

namespace kestrel {

void sortBackgroundJobs(QList<BackgroundJob> &jobs)
{
    // A job without a start time counts as started in the distant past.
    const auto startOf = [](const BackgroundJob &job) {
        return job.started ? job.started->sinceReference : -std::numeric_limits<double>::infinity();
    };
    std::stable_sort(jobs.begin(), jobs.end(), [&](const BackgroundJob &a, const BackgroundJob &b) {
        const double sa = startOf(a), sb = startOf(b);
        if (sa != sb)
            return sa < sb;
        return a.id < b.id;
    });
}

namespace TurnRunner {

void throttledPart(const QString &partID, bool final, PartState &state, std::chrono::milliseconds interval,
                   Timers::WallTime now, const QString &session, const TurnEmit &emit)
{
    const auto type = state.types.constFind(partID);
    if (type == state.types.cend() || (*type != u"text" && *type != u"reasoning"))
        return;
    const auto text = state.texts.constFind(partID);
    if (text == state.texts.cend() || text->isEmpty())
        return;
    auto last = state.lastSent.find(partID);
    if (!final && last != state.lastSent.end() && now - *last < interval)
        return;
    if (last == state.lastSent.end())
        state.lastSent.insert(partID, now);
    else
        *last = now;

    Wire::Event event(Wire::EventKind::part);
    TurnPart part;
    part.type = *type;
    part.id = partID;
    // A tight copy: sharing the growing text would leave the buffered event holding the
    // string's spare capacity once the next delta detaches it.
    part.text = QString(text->constData(), text->size());
    event.part = std::move(part);
    event.session = session;
    state.unsent.remove(partID);
    emit(event);
}

void publishBackground(const QHash<QString, BackgroundJob> &jobs, const QString &session, const TurnEmit &emit)
{
    QList<BackgroundJob> list = jobs.values();
    sortBackgroundJobs(list);
    Wire::Event event(Wire::EventKind::background);
    event.background = std::move(list);
    event.session = session;
    emit(event);
}

} // namespace TurnRunner
} // namespace kestrel
