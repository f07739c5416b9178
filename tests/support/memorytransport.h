#pragma once

#include "kit/wire/wiretransport.h"

#include <QPointer>

#include <memory>
#include <optional>
#include <utility>

namespace kestrel::test {

// One end of an in-memory duplex stream. What one end sends reaches the other end's
// onBytes from the event loop (never from inside send), as a real socket would deliver
// it; bytes sent before the other end started wait until it does.
class MemoryTransport final : public WireTransport {
    Q_OBJECT
public:
    void start() override;
    void send(const QByteArray &bytes) override;
    // Ends the stream: the peer sees an orderly end, this end reports its own close once.
    void close() override;

    // Ends the stream as a broken network would: both ends report reason.
    void fail(const QString &reason);

    QString peerAddress() const override { return m_peerAddress; }
    // What this end tells as the other end's address (none by default).
    void setPeerAddress(QString address) { m_peerAddress = std::move(address); }

    // Delivers what this end receives in chunks of at most this many bytes (0: as sent).
    void setChunkSize(qsizetype size) { m_chunkSize = size; }

    // Everything this end has sent, in order.
    const QByteArray &sent() const { return m_sent; }
    bool started() const { return m_started; }
    int startCount() const { return m_startCount; }
    bool closeCalled() const { return m_closeCalled; }

private:
    friend std::pair<std::unique_ptr<MemoryTransport>, std::unique_ptr<MemoryTransport>> makeMemoryPipe();

    void receive(const QByteArray &bytes);
    void peerEnded(const std::optional<QString> &reason);
    void flush();

    QPointer<MemoryTransport> m_peer;
    QByteArray m_inbox;
    std::optional<std::optional<QString>> m_pendingEnd;
    QByteArray m_sent;
    QString m_peerAddress;
    qsizetype m_chunkSize = 0;
    bool m_started = false;
    int m_startCount = 0;
    bool m_closeCalled = false;
    bool m_flushQueued = false;
};

// Two joined ends.
std::pair<std::unique_ptr<MemoryTransport>, std::unique_ptr<MemoryTransport>> makeMemoryPipe();

} // namespace kestrel::test
