/*
 * Decodes the bytes in one call and gives up the whole text if the decoder met an error.
 */
#include "kit/core/utf8.h"

#include <QStringDecoder>

namespace kestrel {

std::optional<QString> decodeStrictUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    // Storing into a QString runs the decoding, so hasError() has to come after it.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace kestrel
