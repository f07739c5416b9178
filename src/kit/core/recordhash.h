#pragma once

// Hashing of records from their `fields()` list, so a hash always covers the same
// members that equality and the JSON form do. A hashable record declares:
//
//     inline size_t qHash(const Session &s, size_t seed = 0) noexcept { return hashing::hashRecord(s, seed); }

#include "kit/core/json.h"

#include <QHashFunctions>

#include <type_traits>

namespace kestrel::hashing {

constexpr size_t combine(size_t seed, size_t value) noexcept
{
    return seed ^ (value + size_t(0x9e3779b97f4a7c15ULL) + (seed << 6) + (seed >> 2));
}

template <class T>
size_t hashValue(const T &value, size_t seed) noexcept;

template <json::Record R>
size_t hashRecord(const R &record, size_t seed = 0) noexcept
{
    std::apply([&](const auto &...f) { ((seed = hashValue(record.*(f.member), seed)), ...); }, R::fields());
    return seed;
}

template <class T>
size_t hashValue(const T &value, size_t seed) noexcept
{
    if constexpr (json::IsOptional<T>::value) {
        // Absent and a present default value must not collide by construction.
        return value ? hashValue(*value, combine(seed, 1)) : combine(seed, 0);
    } else if constexpr (json::Record<T>) {
        return combine(seed, hashRecord(value, 0));
    } else if constexpr (std::is_enum_v<T>) {
        return combine(seed, ::qHash(std::underlying_type_t<T>(value), 0));
    } else if constexpr (json::TextMap<T>) {
        seed = combine(seed, size_t(value.size()));
        for (auto it = value.begin(); it != value.end(); ++it)
            seed = hashValue(it.value(), hashValue(it.key(), seed));
        return seed;
    } else if constexpr (json::IsList<T>::value) {
        seed = combine(seed, size_t(value.size()));
        for (const auto &item : value)
            seed = hashValue(item, seed);
        return seed;
    } else {
        using ::qHash;
        return combine(seed, qHash(value, 0));
    }
}

} // namespace kestrel::hashing
