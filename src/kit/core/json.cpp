#include "kit/core/json.h"

namespace kestrel::json::detail {

bool readInteger(const QJsonValue &value, qint64 &out)
{
    if (!value.isDouble())
        return false;
    // Qt keeps integral literals that fit in 64 bits as integers; anything else is a
    // double, which counts only when it is integral and inside the 64-bit range.
    constexpr qint64 sentinel = std::numeric_limits<qint64>::min();
    const qint64 asInteger = value.toInteger(sentinel);
    if (asInteger != sentinel) {
        out = asInteger;
        return true;
    }
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d)
        return false;
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
    out = qint64(d);
    return true;
}

bool readBase64(const QJsonValue &value, QByteArray &out)
{
    if (!value.isString())
        return false;
    // Standard base64 keeps its padding, so the text always comes in whole quads.
    if (value.toString().size() % 4 != 0)
        return false;
    auto decoded = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    out = std::move(decoded.decoded);
    return true;
}

QString typeName(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a string");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("nothing");
}

} // namespace kestrel::json::detail
