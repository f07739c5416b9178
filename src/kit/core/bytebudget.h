#pragma once

#include <QtGlobal>

#include <atomic>
#include <memory>
#include <utility>

namespace kestrel {

// An allowance of bytes that many holders draw on, so that what they hold together stays
// under one limit however many there are. The budget may be drawn on from any thread; each
// share is used by one thread at a time.
class ByteBudget {
public:
    explicit ByteBudget(qint64 limit) : m_limit(limit) {}
    ByteBudget(const ByteBudget &) = delete;
    ByteBudget &operator=(const ByteBudget &) = delete;

    qint64 limit() const { return m_limit; }
    qint64 used() const { return m_used.load(std::memory_order_relaxed); }

    // One holder's draw, given back when the share goes. A share without a budget is
    // never refused.
    class Share {
    public:
        Share() = default;
        explicit Share(std::shared_ptr<ByteBudget> budget) : m_budget(std::move(budget)) {}
        Share(Share &&other) noexcept : m_budget(std::move(other.m_budget)), m_size(std::exchange(other.m_size, 0)) {}
        Share &operator=(Share &&other) noexcept
        {
            if (this != &other) {
                resize(0);
                m_budget = std::move(other.m_budget);
                m_size = std::exchange(other.m_size, 0);
            }
            return *this;
        }
        ~Share() { resize(0); }

        // Sets the draw to bytes; false, leaving it as it was, when growing it would pass
        // the limit.
        bool resize(qint64 bytes);
        qint64 size() const { return m_size; }
        // How far the share could still grow.
        qint64 room() const;
        qint64 limit() const;
        const std::shared_ptr<ByteBudget> &budget() const { return m_budget; }

    private:
        std::shared_ptr<ByteBudget> m_budget;
        qint64 m_size = 0;
    };

private:
    qint64 m_limit;
    std::atomic<qint64> m_used = 0;
};

// Hands memory the allocator keeps after large buffers were freed back to the system.
void returnFreedMemory();

// Has buffers of 4 MiB and more (files, sealed lines) take mappings of their own, handed back
// to the system the moment they are freed, for the rest of the process. Left alone, glibc
// raises that threshold after the first such buffer is freed, and the next ones then stay in
// its heaps once freed, trimming or not.
void mapLargeBuffersApart();

} // namespace kestrel
