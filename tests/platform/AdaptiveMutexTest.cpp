/*
 * Lets four threads update plain variables under one lock, so that a failure to exclude shows as a
 * wrong total or an overlap, then probes try_lock against a held and a free lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Thread.h"

namespace {

TEST(AdaptiveMutex, ExcludesAndTryLockFailsWhileHeld) {
    platform::AdaptiveMutex mutex;
    long counter = 0;  // plain: only the lock orders the threads' updates
    int inside = 0;
    bool overlapped = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                std::lock_guard<platform::AdaptiveMutex> lock(mutex);
                overlapped = overlapped || ++inside != 1;
                ++counter;
                --inside;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 4 * 20000);
    EXPECT_FALSE(overlapped);

    std::atomic<bool> otherGot{true};
    mutex.lock();
    // Joined before the unlock, so the attempt surely meets a held lock; otherGot starts true and
    // must be overwritten.
    std::thread([&] { otherGot = mutex.try_lock(); }).join();
    mutex.unlock();
    EXPECT_FALSE(otherGot);
    ASSERT_TRUE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
