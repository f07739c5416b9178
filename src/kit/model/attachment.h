#pragma once

#include "kit/core/json.h"
#include "kit/core/recordhash.h"

namespace kestrel {

// One file sent with a prompt; `data` stays the base64 text it travels as.
struct Attachment {
    QString id;
    QString name;
    QString mime;
    QString data;

    // The decoded size estimated without decoding: characters × 3 / 4, padding not subtracted.
    qint64 estimatedBytes() const;

    static constexpr auto fields()
    {
        return std::tuple{json::field("id", &Attachment::id), json::field("name", &Attachment::name),
                          json::field("mime", &Attachment::mime), json::field("data", &Attachment::data)};
    }
    bool operator==(const Attachment &) const = default;
};

inline size_t qHash(const Attachment &a, size_t seed = 0) noexcept { return hashing::hashRecord(a, seed); }

} // namespace kestrel
