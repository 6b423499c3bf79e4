#include "foundation/HighResolutionTimer.h"

#include <ondrix/ondrix.h>

#include <chrono>

#include "foundation/Logger.h"

HighResolutionTimer::~HighResolutionTimer() {
    stop();
}

void HighResolutionTimer::start(Callback callback, std::uint64_t periodNs, void* userData) {
    stop();
    if (callback == nullptr) {
        return;
    }
    callback_ = callback;
    periodNs_ = periodNs;
    userData_ = userData;
    running_.store(true, std::memory_order_release);
    thread_ = std::thread(&HighResolutionTimer::timerThread, this);
}

void HighResolutionTimer::stop() {
    {
        // Under the mutex, so that a thread about to sleep either sees the
        // flag or is woken by the notification.
        std::lock_guard<std::mutex> lock(wakeMutex_);
        running_.store(false, std::memory_order_release);
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void HighResolutionTimer::timerThread() {
    PlatformSetThreadName("HRT");
    LOGD("HRT", "using unoptimized sleep loop");
    if (!running_.load(std::memory_order_acquire)) {
        return;
    }
    // steady_clock is CLOCK_MONOTONIC, the clock of Utils::monotonicNs; the
    // condition variable sleeps until an absolute deadline on it, so late
    // wake-ups never shift later ticks.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::now();
    bool goOn = true;
    for (std::uint64_t k = 0; goOn; ++k) {
        const Clock::time_point due = t0 + std::chrono::nanoseconds(k * periodNs_);
        {
            std::unique_lock<std::mutex> lock(wakeMutex_);
            wake_.wait_until(lock, due, [this] { return !running_.load(std::memory_order_acquire); });
        }
        if (!running_.load(std::memory_order_acquire)) {
            return;
        }
        goOn = callback_(userData_, periodNs_);
    }
}
