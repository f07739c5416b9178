#include "kit/core/json.h"

namespace kestrel::json::detail {

QByteArray serializeAny(const QJsonValue &value)
{
    // A document holds only objects and arrays, so the value travels as a one-element array.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.sliced(1, array.size() - 2);
}

QJsonValue parseAny(QByteArrayView text)
{
    QByteArray array;
    array.reserve(text.size() + 2);
    array.append('[').append(text).append(']');
    return QJsonDocument::fromJson(array).array().at(0);
}

} // namespace kestrel::json::detail
