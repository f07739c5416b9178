#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <limits>
#include <optional>

namespace kestrel {

// Cuts one connection's received bytes into lines (the bytes before each 0x0A; a 0x0D
// before it stays). The search for the next line feed resumes where the last one
// stopped, so a long line fed in small chunks costs linear time.
//
// The bytes come from a peer that may not have authenticated yet, so a limit caps how
// long a line may grow. A line over the limit makes the framer overflowed: it drops what
// it holds, returns no further lines, and its owner ends the connection.
class LineFramer {
public:
    static constexpr qsizetype unlimited = std::numeric_limits<qsizetype>::max();

    explicit LineFramer(qsizetype limit = unlimited) : m_limit(limit) {}

    // Appends bytes and returns every line now complete, in order, each without its line
    // feed. Stops early, with overflowed() set, at a line over the limit.
    QList<QByteArray> feed(QByteArrayView bytes);

    // The same in two steps, for owners whose limit changes between two lines of one
    // chunk (the handshake raises it once the channel exists): append, then take lines
    // until nothing comes back.
    void append(QByteArrayView bytes);
    std::optional<QByteArray> nextLine();

    qsizetype limit() const { return m_limit; }
    void setLimit(qsizetype limit) { m_limit = limit; }
    bool overflowed() const { return m_overflowed; }
    // Bytes held that are not yet returned as lines.
    qsizetype buffered() const { return m_buffer.size() - m_start; }
    // Gives back the room a long line left behind, keeping what is still buffered.
    void release();
    // The bytes of room the buffer takes.
    qsizetype capacity() const { return m_buffer.capacity(); }

private:
    void overflow();

    QByteArray m_buffer;
    qsizetype m_start = 0;   // where the next line begins
    qsizetype m_scanned = 0; // no line feed lies in [m_start, m_scanned)
    qsizetype m_limit;
    bool m_overflowed = false;
};

} // namespace kestrel
