// AdaptiveMutex: a mutex for short critical sections that several threads
// enter at once (a task queue's submissions and its worker's picks). A
// locker that finds it held retries for about the length of such a section
// before it sleeps, so a hand-over between running threads costs no sleep and
// wake-up. Lockable like std::mutex (lock_guard, unique_lock); not for use
// with std::condition_variable.
#pragma once

#include <mutex>

#include "platform/Thread.h"

class AdaptiveMutex {
public:
    void lock() {
        for (int attempt = 0; attempt < kSpins; ++attempt) {
            if (mutex_.try_lock()) {
                return;
            }
            platform::cpuRelax();
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr int kSpins = 40;
    std::mutex mutex_;
};
