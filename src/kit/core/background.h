#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace kestrel {

// Blocking work (file system, child processes) kept off the main thread: the pool is apart
// from Qt's global one, so a slow git run never starves anything else that uses that.
QThreadPool &backgroundPool();
// At quit: work not yet started is dropped and work under way gets `grace` to end, so none of
// it runs on while the application object and the statics it reaches are destroyed.
void finishBackgroundWork(std::chrono::milliseconds grace);

// `co_await inBackground(fn)` runs fn on the background pool and resumes the awaiting
// coroutine on the main thread with fn's result. fn must own everything it touches: the
// awaiting object may be gone by the time it finishes.
template <class F>
auto inBackground(F fn)
{
    using T = std::invoke_result_t<F &>;
    static_assert(!std::is_void_v<T>, "background work hands a value back");
    struct Awaiter {
        F fn;
        std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            backgroundPool().start([fn = std::move(fn), result = result, handle]() mutable {
                result->emplace(fn());
                if (QCoreApplication *app = QCoreApplication::instance())
                    QMetaObject::invokeMethod(app, [handle] { handle.resume(); }, Qt::QueuedConnection);
            });
        }
        T await_resume() { return std::move(**result); }
    };
    return Awaiter{std::move(fn)};
}

} // namespace kestrel
