#include "host/server/linkdeadlines.h"

#include "kit/core/timers.h"

namespace kestrel {

LinkDeadlines::LinkDeadlines(Timers &timers, QObject *parent) : QObject(parent), m_timers(timers) {}

void LinkDeadlines::after(std::chrono::milliseconds delay, QObject *link, std::function<void()> fn)
{
    const auto due = m_timers.now() + std::max(delay, std::chrono::milliseconds(0));
    m_queue.push(Entry{due, m_sequence++, link, std::move(fn)});
    wakeBy(due);
}

void LinkDeadlines::wakeBy(std::chrono::milliseconds due)
{
    // Deadlines mostly come in the order they fall due, so one wake-up serves a whole run.
    if (!m_wakeUps.empty() && *m_wakeUps.begin() <= due)
        return;
    m_wakeUps.insert(due);
    // Work done since the caller read the clock may have carried it past `due`.
    m_timers.after(std::max(due - m_timers.now(), std::chrono::milliseconds(0)), this, [this, due] { wake(due); });
}

void LinkDeadlines::wake(std::chrono::milliseconds armedFor)
{
    if (const auto it = m_wakeUps.find(armedFor); it != m_wakeUps.end())
        m_wakeUps.erase(it);
    const auto now = m_timers.now();
    QPointer<LinkDeadlines> self(this);
    while (self && !m_queue.empty() && m_queue.top().due <= now) {
        Entry entry = m_queue.top();
        m_queue.pop();
        if (entry.link)
            entry.fn();
    }
    if (self && !m_queue.empty())
        wakeBy(m_queue.top().due);
}

} // namespace kestrel
