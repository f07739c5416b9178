#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrel {

// Strict: a malformed or cut-off sequence is a failure, never a replacement character. A
// byte-order mark stays in the text, so writing the text back gives the same bytes.
std::optional<QString> decodeStrictUtf8(QByteArrayView bytes);

} // namespace kestrel
