#include "kit/core/timers.h"

#include <QTimer>

namespace kestrel {

namespace {

class SystemTimers final : public Timers {
public:
    void after(std::chrono::milliseconds delay, QObject *context, std::function<void()> fn) override
    {
        if (context)
            QTimer::singleShot(delay, context, std::move(fn));
        else
            QTimer::singleShot(delay, std::move(fn));
    }
};

} // namespace

Timers &Timers::system()
{
    static SystemTimers instance;
    return instance;
}

} // namespace kestrel
