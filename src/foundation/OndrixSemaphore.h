// Auto-reset event: notify sets the signalled flag and wakes one waiter; a
// wait consumes the flag. Several notifications before a wait collapse into
// one. Used to wake worker, timer, socket and device threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class OndrixSemaphore {
public:
    OndrixSemaphore() = default;
    virtual ~OndrixSemaphore() = default;
    OndrixSemaphore(const OndrixSemaphore&) = delete;
    OndrixSemaphore& operator=(const OndrixSemaphore&) = delete;

    void notify() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            signalled_ = true;
        }
        condition_.notify_one();
    }

    // Blocks until signalled, then clears the flag.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return signalled_; });
        signalled_ = false;
    }

    // Blocks at most `ms` milliseconds. True when signalled (the flag is then
    // cleared), false on time-out.
    bool waitFor(std::uint64_t ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool signalled = condition_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return signalled_; });
        signalled_ = false;
        return signalled;
    }

    // Clears a pending notification.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool signalled_ = false;
};
