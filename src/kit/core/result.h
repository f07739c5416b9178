#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <variant>

namespace kestrel {

// The error half of a Result: the text a user may see, unchanged.
struct Error {
    QString message;

    bool operator==(const Error &) const = default;
};

// A value or an error. E defaults to Error; services with a closed set of
// failures use their own enum-like type carrying the user-facing text.
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(const T &value) : m_state(std::in_place_index<0>, value) {}
    Result(T &&value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(const E &error) : m_state(std::in_place_index<1>, error) {}
    Result(E &&error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T &value() & { return std::get<0>(m_state); }
    const T &value() const & { return std::get<0>(m_state); }
    T &&value() && { return std::get<0>(std::move(m_state)); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }

    const E &error() const { return std::get<1>(m_state); }

    T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, E> m_state;
};

// A Result with nothing to carry on success.
struct Ok {
    bool operator==(const Ok &) const = default;
};
template <class E = Error>
using Status = Result<Ok, E>;

inline Error makeError(QString message) { return Error{std::move(message)}; }

} // namespace kestrel
