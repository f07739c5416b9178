#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <set>
#include <vector>

namespace kestrel {

class Timers;

// The deadlines of every link a server holds, kept in one ordered queue that one pending
// wake-up serves: a link arms no timer of its own, so accepting and closing thousands of
// links a second costs the event loop's timer list nothing. A deadline whose link has gone
// never runs; it is dropped when it falls due, or sooner once such deadlines make up half the
// queue, so the queue follows the links held rather than all those served. Main thread only.
class LinkDeadlines : public QObject {
    Q_OBJECT
public:
    explicit LinkDeadlines(Timers &timers, QObject *parent = nullptr);

    // Calls fn once `delay` from now, unless `link` has gone by then.
    void after(std::chrono::milliseconds delay, QObject *link, std::function<void()> fn);
    // Deadlines not yet due, some of links that went meanwhile included.
    qsizetype pending() const { return qsizetype(m_queue.size()); }
    // Room the queue holds, for checking that it shrinks again.
    qsizetype capacity() const { return qsizetype(m_queue.capacity()); }
    // Drops the deadlines of links that went now, rather than when they fall due: what they
    // hold, scattered over the heap, would keep its memory from going back.
    void dropGoneLinks();

private:
    struct Entry {
        std::chrono::milliseconds due;
        quint64 sequence; // keeps the order of deadlines due at one moment
        QPointer<QObject> link;
        std::function<void()> fn;
    };
    struct Later {
        bool operator()(const Entry &a, const Entry &b) const
        {
            return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
        }
    };

    // Makes sure a wake-up comes no later than `due`.
    void wakeBy(std::chrono::milliseconds due);
    void wake(std::chrono::milliseconds armedFor);

    Timers &m_timers;
    // A heap ordered by Later: the next deadline due first.
    std::vector<Entry> m_queue;
    // The size at which deadlines of links that went are dropped ahead of their time.
    std::size_t m_dropAt = minDropAt;
    static constexpr std::size_t minDropAt = 256;
    // Deadlines of links still held that one wake-up runs; the rest run on the next turn.
    static constexpr int maxPerWake = 128;
    // The wake-ups asked for and not yet come; a timer may come a little early, so each is
    // struck off by the time it was asked for, not by the time it came.
    std::multiset<std::chrono::milliseconds> m_wakeUps;
    quint64 m_sequence = 0;
};

} // namespace kestrel
