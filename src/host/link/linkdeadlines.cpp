#include "host/link/linkdeadlines.h"

#include "kit/core/timers.h"

#include <algorithm>

namespace kestrel {

LinkDeadlines::LinkDeadlines(Timers &timers, QObject *parent) : QObject(parent), m_timers(timers) {}

void LinkDeadlines::after(std::chrono::milliseconds delay, QObject *link, std::function<void()> fn)
{
    const auto due = m_timers.now() + std::max(delay, std::chrono::milliseconds(0));
    m_queue.push_back(Entry{due, m_sequence++, link, std::move(fn)});
    std::push_heap(m_queue.begin(), m_queue.end(), Later{});
    // Links that lived a moment leave deadlines minutes away; dropping them once they are as
    // many as the rest costs each deadline a constant share.
    if (m_queue.size() >= m_dropAt)
        dropGoneLinks();
    wakeBy(due);
}

void LinkDeadlines::dropGoneLinks()
{
    std::erase_if(m_queue, [](const Entry &entry) { return !entry.link; });
    std::make_heap(m_queue.begin(), m_queue.end(), Later{});
    m_dropAt = std::max(minDropAt, 2 * m_queue.size());
    if (m_queue.capacity() > 2 * m_dropAt)
        m_queue.shrink_to_fit();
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
    // Thousands of links that came at once fall due at once: a share per turn of the event loop,
    // so the links under way are served between, and a crowd closed at its deadline comes back
    // no faster than it can be taken.
    int ran = 0;
    while (self && !m_queue.empty() && m_queue.front().due <= now && ran < maxPerWake) {
        std::pop_heap(m_queue.begin(), m_queue.end(), Later{});
        Entry entry = std::move(m_queue.back());
        m_queue.pop_back();
        if (entry.link) {
            ++ran;
            entry.fn();
        }
    }
    if (self && !m_queue.empty())
        wakeBy(m_queue.front().due);
}

} // namespace kestrel
