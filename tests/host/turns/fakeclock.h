#pragma once

#include "host/turns/turnclock.h"

#include <QCoreApplication>

#include <vector>

namespace kestrel::test {

// Runs queued work until nothing more is posted (woken coroutines resume from the event loop).
inline void settle()
{
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A turn clock that moves only when told: sleeps end when advance() passes their deadline.
class FakeTurnClock final : public TurnClock {
public:
    WallTime now() const override { return m_now; }

    QCoro::Task<bool> sleep(std::chrono::milliseconds duration, CancelToken cancel) override
    {
        if (cancel && cancel->isCancelled())
            co_return false;
        auto wake = std::make_shared<WakeUp>();
        m_sleepers.push_back({m_now + duration, wake});
        const int id = cancel ? cancel->onCancel([wake] { wake->fire(); }) : 0;
        co_await *wake;
        std::erase_if(m_sleepers, [&](const Sleeper &s) { return s.wake == wake; });
        if (cancel)
            cancel->remove(id);
        co_return !(cancel && cancel->isCancelled());
    }

    // Moves time on in steps of at most `step`, letting woken coroutines run after each.
    void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::seconds(1))
    {
        while (total.count() > 0) {
            const auto by = std::min(total, step);
            total -= by;
            m_now += by;
            for (const auto &sleeper : m_sleepers) {
                if (sleeper.deadline <= m_now)
                    sleeper.wake->fire();
            }
            settle();
        }
    }

    // Jumps the wall clock without waking anyone (the machine was suspended, or the user
    // changed the time).
    void jump(std::chrono::milliseconds by) { m_now += by; }

    int sleepers() const { return int(m_sleepers.size()); }

private:
    struct Sleeper {
        WallTime deadline;
        std::shared_ptr<WakeUp> wake;
    };
    WallTime m_now{std::chrono::seconds(1'800'000'000)};
    std::vector<Sleeper> m_sleepers;
};

} // namespace kestrel::test
