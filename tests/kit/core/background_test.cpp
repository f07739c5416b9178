/*
 * Checks that finishBackgroundWork waits for jobs already running in the shared pool and drops
 * those still queued.
 */
#include "kit/core/background.h"

#include <gtest/gtest.h>

#include <QSemaphore>
#include <QThread>

#include <atomic>

namespace kestrel {
namespace {

TEST(BackgroundWork, AtQuitWorkUnderWayEndsAndWorkNotStartedNeverRuns)
{
    QThreadPool &pool = backgroundPool();
    const int threads = pool.maxThreadCount();
    QSemaphore started;
    std::atomic<int> finished = 0;
    std::atomic<int> ranLate = 0;
    for (int i = 0; i < threads; ++i)
        pool.start([&] {
            started.release();
            QThread::msleep(150);
            ++finished;
        });
    // Sleeping jobs hold all the threads, so these four can only queue.
    for (int i = 0; i < 4; ++i)
        pool.start([&] { ++ranLate; });
    // Every job must be running first; one still queued would be dropped and finished would fall
    // short.
    ASSERT_TRUE(started.tryAcquire(threads, 5000));

    finishBackgroundWork(std::chrono::seconds(5));
    EXPECT_EQ(finished.load(), threads) << "work under way is waited for";
    EXPECT_EQ(ranLate.load(), 0) << "queued work is dropped";
    EXPECT_EQ(pool.activeThreadCount(), 0);
}

} // namespace
} // namespace kestrel
