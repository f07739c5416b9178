/*
 * Keeps a budget's shared counter in step with the sizes of its shares: a resize moves the counter
 * by the difference between new size and old, and a share without a budget only records its size.
 */
#include "kit/core/bytebudget.h"

#include <algorithm>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrel {

bool ByteBudget::Share::resize(qint64 bytes)
{
    bytes = std::max<qint64>(bytes, 0);
    if (!m_budget) {
        m_size = bytes;
        return true;
    }
    const qint64 change = bytes - m_size;
    if (change <= 0) {
        m_budget->m_used.fetch_add(change, std::memory_order_relaxed);
        m_size = bytes;
        return true;
    }
    // A failed exchange reloads used, so the limit is tested again against what other threads just
    // took. With limit 100 and used 90, growing from 5 to 20 asks for 15, more than the 10 left,
    // and is refused.
    qint64 used = m_budget->m_used.load(std::memory_order_relaxed);
    do {
        if (change > m_budget->m_limit - used)
            return false;
    } while (!m_budget->m_used.compare_exchange_weak(used, used + change, std::memory_order_relaxed));
    m_size = bytes;
    return true;
}

qint64 ByteBudget::Share::room() const
{
    if (!m_budget)
        return std::numeric_limits<qint64>::max();
    return std::max<qint64>(m_budget->m_limit - m_budget->m_used.load(std::memory_order_relaxed), 0);
}

qint64 ByteBudget::Share::limit() const
{
    return m_budget ? m_budget->m_limit : std::numeric_limits<qint64>::max();
}

void returnFreedMemory()
{
#if defined(__GLIBC__)
    // Freed blocks below the mapping threshold stay in the heap until trimmed.
    malloc_trim(0);
#endif
}

void mapLargeBuffersApart()
{
#if defined(__GLIBC__)
    // The static runs mallopt once, however often this is called.
    static const bool set = mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024) == 1;
    Q_UNUSED(set);
#endif
}

} // namespace kestrel
