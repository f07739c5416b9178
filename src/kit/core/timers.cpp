#include "kit/core/timers.h"

#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <sys/timerfd.h>
#include <unistd.h>

namespace kestrel {

QCoro::Task<bool> Timers::sleep(std::chrono::milliseconds duration, CancelToken cancel)
{
    if (cancel && cancel->isCancelled())
        co_return false;
    auto wake = std::make_shared<WakeUp>();
    const int cancelId = cancel ? cancel->onCancel([wake] { wake->fire(); }) : 0;
    {
        // The pending work goes with this sleep when a cancellation ends it first.
        QObject sleeping;
        after(duration, &sleeping, [wake] { wake->fire(); });
        co_await *wake;
    }
    if (cancel)
        cancel->remove(cancelId);
    co_return !(cancel && cancel->isCancelled());
}

namespace {

class SystemTimers final : public Timers {
public:
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }

    void after(std::chrono::milliseconds delay, QObject *context, std::function<void()> fn) override
    {
        if (!context) {
            QTimer::singleShot(delay, std::move(fn));
            return;
        }
        // At once is a queued call that nothing keeps; another thread's context cannot own a
        // timer made here.
        if (delay <= std::chrono::milliseconds(0) || context->thread() != QThread::currentThread()) {
            QTimer::singleShot(delay, context, std::move(fn));
            return;
        }
        // A single-shot timer with a context outlives that context until its time comes, so a
        // deadline armed for minutes per request would pile up with the requests. A timer the
        // context owns goes with it.
        auto *timer = new QTimer(context);
        timer->setSingleShot(true);
        // As QTimer::singleShot chooses: precise for short waits.
        timer->setTimerType(delay < std::chrono::seconds(2) ? Qt::PreciseTimer : Qt::CoarseTimer);
        QObject::connect(timer, &QTimer::timeout, context, [timer, fn = std::move(fn)] {
            timer->deleteLater();
            fn();
        });
        timer->start(delay);
    }

    QCoro::Task<bool> sleep(std::chrono::milliseconds duration, CancelToken cancel) override
    {
        if (cancel && cancel->isCancelled())
            co_return false;
        auto wake = std::make_shared<WakeUp>();
        const int cancelId = cancel ? cancel->onCancel([wake] { wake->fire(); }) : 0;

        // A QTimer runs on CLOCK_MONOTONIC, which stops while the machine sleeps.
        const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        std::unique_ptr<QSocketNotifier> notifier;
        std::unique_ptr<QTimer> fallback;
        if (fd >= 0) {
            const auto ns = std::max<std::chrono::nanoseconds::rep>(
                1, std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
            itimerspec spec{};
            spec.it_value.tv_sec = time_t(ns / 1'000'000'000);
            spec.it_value.tv_nsec = long(ns % 1'000'000'000);
            ::timerfd_settime(fd, 0, &spec, nullptr);
            notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [wake] { wake->fire(); });
        } else {
            fallback = std::make_unique<QTimer>();
            fallback->setSingleShot(true);
            fallback->setTimerType(Qt::PreciseTimer);
            QObject::connect(fallback.get(), &QTimer::timeout, fallback.get(), [wake] { wake->fire(); });
            fallback->start(duration);
        }

        co_await *wake;

        notifier.reset();
        if (fd >= 0)
            ::close(fd);
        if (cancel)
            cancel->remove(cancelId);
        co_return !(cancel && cancel->isCancelled());
    }

    std::chrono::milliseconds now() const override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    }
};

} // namespace

Timers &Timers::system()
{
    static SystemTimers instance;
    return instance;
}

} // namespace kestrel
