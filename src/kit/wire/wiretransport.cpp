#include "kit/wire/wiretransport.h"

namespace kestrel {

WireTransport::~WireTransport() = default;

void WireTransport::deliverBytes(const QByteArray &bytes)
{
    if (m_finished || bytes.isEmpty() || !onBytes)
        return;
    // A copy, so the handler survives its owner replacing it or deleting this transport.
    const BytesHandler handler = onBytes;
    handler(bytes);
}

void WireTransport::finish(const std::optional<QString> &reason)
{
    if (m_finished)
        return;
    m_finished = true;
    const ClosedHandler handler = std::move(onClosed);
    onClosed = nullptr;
    onBytes = nullptr;
    if (handler)
        handler(reason);
}

} // namespace kestrel
