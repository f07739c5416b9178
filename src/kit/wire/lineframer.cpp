#include "kit/wire/lineframer.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kestrel {

namespace {

// Copies n bytes and says whether a line feed was among them. One pass instead of a copy and
// then a search: on a long line, read once from memory, this is most of the framer's cost.
bool copyNotingLineFeedPortable(char *to, const char *from, qsizetype n)
{
    qsizetype i = 0;
    bool found = false;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    __m128i seen = _mm_setzero_si128();
    for (; i + 64 <= n; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i), a);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i + 16), b);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i + 32), c);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i + 48), d);
        seen = _mm_or_si128(seen, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, feed), _mm_cmpeq_epi8(b, feed)),
                                               _mm_or_si128(_mm_cmpeq_epi8(c, feed), _mm_cmpeq_epi8(d, feed))));
    }
    found = _mm_movemask_epi8(seen) != 0;
#endif
    const qsizetype rest = n - i;
    if (rest > 0) {
        std::memcpy(to + i, from + i, size_t(rest));
        found = found || std::memchr(from + i, '\n', size_t(rest)) != nullptr;
    }
    return found;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KESTREL_FRAMER_AVX2 1
// The same with stores that go past the cache, in 32-byte registers. An ordinary store first
// reads the line it writes; these do not, which is a third of the memory traffic of a copy. What
// they write is not in the cache afterwards, so they serve only bytes nobody reads again soon.
__attribute__((target("avx2"))) bool streamNotingLineFeedAvx2(char *to, const char *from, qsizetype n)
{
    const qsizetype head = std::min<qsizetype>(n, qsizetype((32 - (reinterpret_cast<quintptr>(to) & 31)) & 31));
    bool found = copyNotingLineFeedPortable(to, from, head);
    qsizetype i = head;
    const __m256i feed = _mm256_set1_epi8('\n');
    __m256i seen = _mm256_setzero_si256();
    for (; i + 128 <= n; i += 128) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i + 64));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i + 96));
        _mm256_stream_si256(reinterpret_cast<__m256i *>(to + i), a);
        _mm256_stream_si256(reinterpret_cast<__m256i *>(to + i + 32), b);
        _mm256_stream_si256(reinterpret_cast<__m256i *>(to + i + 64), c);
        _mm256_stream_si256(reinterpret_cast<__m256i *>(to + i + 96), d);
        seen = _mm256_or_si256(seen, _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, feed), _mm256_cmpeq_epi8(b, feed)),
                                                     _mm256_or_si256(_mm256_cmpeq_epi8(c, feed), _mm256_cmpeq_epi8(d, feed))));
    }
    _mm_sfence(); // the streamed bytes are in memory before anyone reads the buffer
    found = found || !_mm256_testz_si256(seen, seen);
    return copyNotingLineFeedPortable(to + i, from + i, n - i) || found;
}

bool hasAvx2()
{
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}
#endif

// `pastCache`: the bytes are not read again soon, so they may bypass the cache.
bool copyNotingLineFeed(char *to, const char *from, qsizetype n, bool pastCache)
{
#if defined(KESTREL_FRAMER_AVX2)
    if (pastCache && hasAvx2())
        return streamNotingLineFeedAvx2(to, from, n);
#else
    Q_UNUSED(pastCache);
#endif
    return copyNotingLineFeedPortable(to, from, n);
}

// A chunk at least this long, onto a line already this long with no end in sight, goes past the
// cache: the line is read again only when it is whole, and a line of megabytes has left the
// cache by then anyway. Smaller chunks (and short lines) stay in it.
constexpr qsizetype streamedChunk = 32 * 1024;

} // namespace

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
    // limit the copy notes whether the chunk holds a line feed; one without needs no search.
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
    const qsizetype end = m_buffer.size();
    const bool pastCache = bytes.size() >= streamedChunk && end >= longLine && m_scanned == end;
    m_buffer.resize(end + bytes.size()); // grows geometrically, leaves the new bytes unset
    const bool feeds = copyNotingLineFeed(m_buffer.data() + end, bytes.data(), bytes.size(), pastCache);
    if (!feeds && m_scanned == end)
        m_scanned = m_buffer.size();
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
