/*
 * Keeps one entry per Mac that refused, with its count, latest refusal and waiting flag. refused()
 * raises the flag and starts a timer that lowers it; refusal() reads the flag, lastRefusal() only
 * the sureness. Dropping an entry also resets its count.
 */
#include "kit/link/refusalmemory.h"

#include <algorithm>

namespace kestrel {

RefusalMemory::RefusalMemory(Timers &timers, QObject *parent) : QObject(parent), m_timers(timers) {}

std::chrono::milliseconds RefusalMemory::waitAfter(int refusals)
{
    // Gives 2 s, 4 s, up to 256 s for the eighth, then 300 s; stopping at the cap keeps large
    // counts from overflowing.
    std::chrono::milliseconds wait = firstWait;
    for (int i = 1; i < refusals && wait < longestWait; ++i)
        wait *= 2;
    return std::min(wait, longestWait);
}

void RefusalMemory::refused(const QString &mac, const Wire::Event &refusal, bool sure)
{
    Entry &entry = m_entries[mac];
    // A doubtful refusal after a sure one does not make it doubtful.
    if (sure || !entry.sure)
        entry.refusal = refusal;
    entry.sure = entry.sure || sure;
    ++entry.refusals;
    entry.waiting = true;
    // Older timers keep running; only the newest generation's may end the wait.
    entry.generation = ++m_generation;
    m_timers.after(waitAfter(entry.refusals), this, [this, mac, generation = entry.generation] {
        const auto it = m_entries.find(mac);
        if (it != m_entries.end() && it->generation == generation)
            it->waiting = false;
    });
}

std::optional<Wire::Event> RefusalMemory::refusal(const QString &mac) const
{
    const auto it = m_entries.constFind(mac);
    if (it == m_entries.cend() || !it->waiting)
        return std::nullopt;
    return it->refusal;
}

std::optional<Wire::Event> RefusalMemory::lastRefusal(const QString &mac) const
{
    const auto it = m_entries.constFind(mac);
    if (it == m_entries.cend() || !it->sure)
        return std::nullopt;
    return it->refusal;
}

void RefusalMemory::accepted(const QString &mac) { m_entries.remove(mac); }

void RefusalMemory::clear() { m_entries.clear(); }

} // namespace kestrel
