/*
 * Keeps pending work in an unsorted vector and looks for the earliest due entry each time the
 * clock moves. The other ways of moving time all go through advance(), which alone runs callbacks.
 */
#include "support/manualtimers.h"

#include "support/settle.h"

#include <algorithm>

namespace kestrel::test {

void ManualTimers::after(std::chrono::milliseconds delay, QObject *context, std::function<void()> fn)
{
    m_entries.push_back(Entry{m_now + delay, delay, m_sequence++, context != nullptr, context, std::move(fn)});
}

void ManualTimers::prune()
{
    // An entry scheduled without a context stays; one whose context has since been destroyed must
    // not run.
    std::erase_if(m_entries, [](const Entry &e) { return e.hasContext && !e.context; });
}

void ManualTimers::advance(std::chrono::milliseconds by)
{
    const auto target = m_now + by;
    for (;;) {
        prune();
        auto earliest = std::min_element(m_entries.begin(), m_entries.end(), [](const Entry &a, const Entry &b) {
            return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
        });
        if (earliest == m_entries.end() || earliest->due > target)
            break;
        // The entry leaves the vector before it runs, since fn may call after() and invalidate the
        // iterator.
        Entry entry = std::move(*earliest);
        m_entries.erase(earliest);
        // The clock stands at the due time during the callback, so a 10 ms timer that re-arms
        // itself runs at 10, 20 and 30 within advance(30 ms). The max keeps a negative delay from
        // turning the clock back.
        m_now = std::max(m_now, entry.due);
        entry.fn();
    }
    m_now = target;
}

void ManualTimers::advanceSettling(std::chrono::milliseconds total, std::chrono::milliseconds step)
{
    while (total.count() > 0) {
        const auto by = std::min(total, step);
        total -= by;
        advance(by);
        settle();
    }
}

bool ManualTimers::runNext()
{
    prune();
    if (m_entries.empty())
        return false;
    const auto due = std::min_element(m_entries.begin(), m_entries.end(), [](const Entry &a, const Entry &b) {
                         return a.due < b.due;
                     })->due;
    advance(std::max(due - m_now, std::chrono::milliseconds(0)));
    return true;
}

void ManualTimers::runOut(const std::function<void()> &release)
{
    // The bound ends the loop even when work keeps re-arming itself.
    for (int round = 0; round < 10; ++round) {
        if (release)
            release();
        settle();
        if (pendingCount() == 0)
            return;
        advance(std::chrono::hours(1));
    }
}

std::vector<std::chrono::milliseconds> ManualTimers::pendingDelays() const
{
    std::vector<const Entry *> live;
    for (const Entry &e : m_entries) {
        if (!e.hasContext || e.context)
            live.push_back(&e);
    }
    std::sort(live.begin(), live.end(), [](const Entry *a, const Entry *b) {
        return a->due != b->due ? a->due < b->due : a->sequence < b->sequence;
    });
    std::vector<std::chrono::milliseconds> out;
    for (const Entry *e : live)
        out.push_back(e->delay);
    return out;
}

int ManualTimers::pendingCount() const { return int(pendingDelays().size()); }

} // namespace kestrel::test
