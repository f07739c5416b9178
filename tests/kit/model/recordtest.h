#pragma once

// Small helpers for record tests: decode a literal, and compare encoded output as JSON
// objects (key order carries no meaning).

#include "kit/core/json.h"

#include <gtest/gtest.h>

namespace kestrel::test {

inline QJsonObject objectOf(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// Decodes `text`, failing the test (and returning a default record) when it is unreadable.
template <json::Record T>
T decoded(const QByteArray &text)
{
    auto result = json::decode<T>(text);
    if (!result.ok()) {
        ADD_FAILURE() << "unreadable: " << text.toStdString() << " (" << result.error().message.toStdString() << ")";
        return T{};
    }
    return *result;
}

// The record's encoding as an object, failing the test when it cannot be encoded.
template <json::Record T>
QJsonObject encoded(const T &record)
{
    auto bytes = json::encode(record);
    if (!bytes.ok()) {
        ADD_FAILURE() << "not encodable: " << bytes.error().message.toStdString();
        return {};
    }
    EXPECT_FALSE(bytes->contains('\n'));
    return objectOf(*bytes);
}

// Reads `text` and writes it back to the same JSON object.
template <json::Record T>
void expectRoundTrip(const QByteArray &text)
{
    SCOPED_TRACE(text.toStdString());
    const T record = decoded<T>(text);
    EXPECT_EQ(encoded(record), objectOf(text));
    EXPECT_EQ(decoded<T>(*json::encode(record)), record);
}

template <json::Record T>
void expectUnreadable(const QByteArray &text)
{
    SCOPED_TRACE(text.toStdString());
    EXPECT_FALSE(json::decode<T>(text).ok());
}

} // namespace kestrel::test
