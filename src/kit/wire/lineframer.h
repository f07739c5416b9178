#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <limits>
#include <optional>

namespace kestrel {

// Cuts one connection's received bytes into lines (the bytes before each 0x0A; a 0x0D
// before it stays). The search for the next line feed resumes where the last one
// stopped, so a long line fed in small chunks costs linear time. A long line leaves in the
// buffer that gathered it; once its reader lets it go, that room gathers the next one, so a
// peer sending one long line after another costs no fresh memory per line.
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
    // The bytes of room the buffer takes, with the last long line's while the framer keeps it.
    qsizetype capacity() const { return m_buffer.capacity() + m_spare.capacity(); }
    // Whether `line` lives in room the framer keeps (a long line it handed out in its buffer),
    // and so is counted in capacity().
    bool holds(const QByteArray &line) const { return !m_spare.isNull() && m_spare.constData() == line.constData(); }

    // Lines at least this long leave in the buffer itself rather than as a copy.
    static constexpr qsizetype longLine = 64 * 1024;

private:
    void overflow();
    void reuseSpare();

    QByteArray m_buffer;
    QByteArray m_spare; // shares the last long line with its reader
    qsizetype m_start = 0;   // where the next line begins
    qsizetype m_scanned = 0; // no line feed lies in [m_start, m_scanned)
    qsizetype m_limit;
    bool m_overflowed = false;
};

} // namespace kestrel
