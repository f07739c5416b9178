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
    // A chunk without a line feed only lengthens the waiting line: refuse it before copying,
    // so a peer that never ends its line cannot make us hold more than the limit. Below the
    // limit the chunk is searched after the copy, while its bytes are still in the cache.
    if (buffered() + bytes.size() > m_limit && !bytes.contains('\n')) {
        overflow();
        return;
    }
    reuseSpare();
    if (m_start > 0) {
        m_buffer.remove(0, m_start);
        m_scanned -= m_start;
        m_start = 0;
    }
    m_buffer.append(bytes);
}

void LineFramer::reuseSpare()
{
    if (m_spare.isNull())
        return;
    // The last long line went out in the buffer that held it. Once its reader let it go, its
    // room serves the next line, which then grows without fresh memory or copies.
    if (!m_spare.isDetached() || m_spare.capacity() <= m_buffer.capacity()) {
        m_spare = QByteArray();
        return;
    }
    m_spare.resize(0);
    m_spare.append(QByteArrayView(m_buffer).sliced(m_start));
    m_scanned -= m_start;
    m_start = 0;
    m_buffer = std::move(m_spare);
    m_spare = QByteArray();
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
    const qsizetype rest = m_buffer.size() - end - 1;
    if (m_start == 0 && end >= longLine && rest < end) {
        // A long line that fills most of the buffer leaves in the buffer itself, rather than
        // as a copy; what follows it moves to a buffer of its own.
        QByteArray next = m_buffer.sliced(end + 1);
        QByteArray line = std::move(m_buffer);
        line.truncate(end);
        m_buffer = std::move(next);
        m_start = 0;
        m_scanned = 0;
        m_spare = line;
        return line;
    }
    QByteArray line = m_buffer.sliced(m_start, end - m_start);
    m_start = end + 1;
    m_scanned = m_start;
    return line;
}

void LineFramer::release()
{
    m_spare = QByteArray();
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
    m_spare = QByteArray();
    m_start = 0;
    m_scanned = 0;
}

} // namespace kestrel
