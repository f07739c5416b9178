#pragma once

#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>

namespace kestrel::test {

// Runs a task to its end on a nested event loop and returns its value. Unlike QCoro::waitFor
// it works for values without a default constructor, such as Result.
template <class T>
T await(QCoro::Task<T> &&task)
{
    std::optional<T> out;
    QCoro::waitFor([](QCoro::Task<T> t, std::optional<T> &slot) -> QCoro::Task<> {
        slot.emplace(co_await std::move(t));
    }(std::move(task), out));
    return std::move(*out);
}

template <class T>
T await(QCoro::Task<T> &task)
{
    return await(std::move(task));
}

} // namespace kestrel::test
