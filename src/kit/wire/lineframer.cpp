#include "kit/wire/lineframer.h"

namespace kestrel {

QList<QByteArray> LineFramer::feed(QByteArrayView bytes)
{
    append(bytes);
    QList<QByteArray> lines;
    while (auto line = nextLine())
        lines.append(std::move(*line));
    return lines;
}

void LineFramer::append(QByteArrayView bytes)
{
    if (m_overflowed || bytes.isEmpty())
        return;
    // A chunk without a line feed only lengthens the waiting line: refuse it before
    // copying, so a peer that never ends its line cannot make us hold more than the limit.
    const bool hasFeed = bytes.contains('\n');
    if (!hasFeed && buffered() + bytes.size() > m_limit) {
        overflow();
        return;
    }
    if (m_start > 0) {
        m_buffer.remove(0, m_start);
        m_scanned -= m_start;
        m_start = 0;
    }
    // The chunk was just searched: when everything before it was too, a chunk without a line
    // feed needs no second look, and a long line costs one pass over its bytes.
    const bool scannedAll = m_scanned == m_buffer.size();
    m_buffer.append(bytes);
    if (scannedAll && !hasFeed)
        m_scanned = m_buffer.size();
}

std::optional<QByteArray> LineFramer::nextLine()
{
    if (m_overflowed)
        return std::nullopt;
    const qsizetype end = m_buffer.indexOf('\n', m_scanned);
    if (end < 0) {
        m_scanned = m_buffer.size();
        if (buffered() > m_limit)
            overflow();
        return std::nullopt;
    }
    if (end - m_start > m_limit) {
        overflow();
        return std::nullopt;
    }
    QByteArray line;
    if (m_start == 0 && end == m_buffer.size() - 1) {
        // The common case for a long line: it fills the buffer, so hand the buffer over.
        line = std::move(m_buffer);
        line.truncate(end);
        m_buffer = QByteArray();
        m_start = 0;
        m_scanned = 0;
        return line;
    }
    line = m_buffer.sliced(m_start, end - m_start);
    m_start = end + 1;
    m_scanned = m_start;
    return line;
}

void LineFramer::release()
{
    if (m_start > 0) {
        m_buffer.remove(0, m_start);
        m_scanned -= m_start;
        m_start = 0;
    }
    m_buffer.squeeze();
}

void LineFramer::overflow()
{
    m_overflowed = true;
    m_buffer = QByteArray();
    m_start = 0;
    m_scanned = 0;
}

} // namespace kestrel
