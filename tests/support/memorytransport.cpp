/*
 * Joins two transports that hand bytes straight into each other's inbox, while delivery waits for
 * a queued flush(). Both bytes and the end of the stream pass through that one flush, which keeps
 * them in order.
 */
#include "support/memorytransport.h"

#include <QMetaObject>

namespace kestrel::test {

std::pair<std::unique_ptr<MemoryTransport>, std::unique_ptr<MemoryTransport>> makeMemoryPipe()
{
    auto a = std::unique_ptr<MemoryTransport>(new MemoryTransport);
    auto b = std::unique_ptr<MemoryTransport>(new MemoryTransport);
    a->m_peer = b.get();
    b->m_peer = a.get();
    return {std::move(a), std::move(b)};
}

void MemoryTransport::start()
{
    ++m_startCount;
    if (m_started)
        return;
    m_started = true;
    flush();
}

void MemoryTransport::send(const QByteArray &bytes)
{
    if (finished() || m_closeCalled || bytes.isEmpty())
        return;
    m_sent += bytes;
    if (m_peer)
        m_peer->receive(bytes);
}

void MemoryTransport::close()
{
    if (m_closeCalled || finished())
        return;
    m_closeCalled = true;
    if (m_peer)
        m_peer->peerEnded(std::nullopt);
    m_inbox.clear();
    // The outer optional says an end is pending, the inner one holds its reason: set but empty
    // means an orderly close.
    m_pendingEnd = std::optional<QString>();
    flush();
}

void MemoryTransport::fail(const QString &reason)
{
    if (finished())
        return;
    if (m_peer)
        m_peer->peerEnded(reason);
    m_inbox.clear();
    m_pendingEnd = std::optional<QString>(reason);
    flush();
}

void MemoryTransport::receive(const QByteArray &bytes)
{
    if (m_pendingEnd || finished())
        return;
    m_inbox += bytes;
    flush();
}

void MemoryTransport::peerEnded(const std::optional<QString> &reason)
{
    // The first end wins. The inbox stays, so bytes sent before the peer ended are still delivered
    // first.
    if (!m_pendingEnd)
        m_pendingEnd = reason;
    flush();
}

void MemoryTransport::flush()
{
    if (!m_started && !m_closeCalled)
        return;
    if (m_flushQueued)
        return;
    m_flushQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Reset first, so bytes arriving during delivery can queue another flush.
            m_flushQueued = false;
            // Delivering bytes may destroy this end, so self is checked before members are touched
            // again.
            QPointer<MemoryTransport> self(this);
            while (self && !finished() && !m_closeCalled && !m_inbox.isEmpty()) {
                // With a chunk size of 4, ten waiting bytes arrive as 4, 4 and 2.
                const qsizetype size = m_chunkSize > 0 ? std::min(m_chunkSize, m_inbox.size()) : m_inbox.size();
                const QByteArray chunk = m_inbox.first(size);
                m_inbox.remove(0, size);
                deliverBytes(chunk);
            }
            if (self && m_pendingEnd)
                finish(*m_pendingEnd);
        },
        Qt::QueuedConnection);
}

} // namespace kestrel::test
