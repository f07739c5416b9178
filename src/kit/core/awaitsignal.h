#pragma once

#include <QObject>

#include <coroutine>

namespace kestrel {

// `co_await awaitSignal(object, &Type::signal)` resumes at the next emission of the signal, or
// when the object is destroyed; the coroutine checks its own QPointer guard afterwards. Unlike
// awaiting a signal through QCoro, a destroyed object never leaves the coroutine suspended.
template <class T, class Signal>
class SignalAwaiter {
public:
    SignalAwaiter(T *object, Signal signal) : m_object(object), m_signal(signal) {}
    // Moved only before it is awaited, while it holds no connection.
    SignalAwaiter(SignalAwaiter &&other) noexcept : m_object(other.m_object), m_signal(other.m_signal) {}
    SignalAwaiter &operator=(SignalAwaiter &&) = delete;
    ~SignalAwaiter() { release(); }

    bool await_ready() const noexcept { return m_object == nullptr; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_handle = handle;
        m_fired = QObject::connect(m_object, m_signal, m_object, [this](auto &&...) { wake(); }, Qt::DirectConnection);
        m_destroyed = QObject::connect(m_object, &QObject::destroyed, m_object, [this] { wake(); }, Qt::DirectConnection);
    }
    void await_resume() const noexcept {}

private:
    void release()
    {
        QObject::disconnect(m_fired);
        QObject::disconnect(m_destroyed);
    }
    void wake()
    {
        release();
        if (auto handle = std::exchange(m_handle, nullptr))
            handle.resume();
    }

    T *m_object;
    Signal m_signal;
    std::coroutine_handle<> m_handle;
    QMetaObject::Connection m_fired;
    QMetaObject::Connection m_destroyed;
};

template <class T, class Signal>
SignalAwaiter<T, Signal> awaitSignal(T *object, Signal signal)
{
    return SignalAwaiter<T, Signal>(object, signal);
}

} // namespace kestrel
