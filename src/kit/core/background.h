#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace kestrel {

// Blocking work (file system, child processes) kept off the main thread: the pool is apart
// from Qt's global one, so a slow git run never starves anything else that uses that.
QThreadPool &backgroundPool();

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
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
            });
        }
        T await_resume() { return std::move(**result); }
    };
    return Awaiter{std::move(fn)};
}

} // namespace kestrel
