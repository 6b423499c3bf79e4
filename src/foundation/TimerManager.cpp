/*
 * Keeps timers in a table and fires the due ones from a single worker thread. Setting or
 * cancelling a timer edits the table under the mutex, recomputes the next sleep and wakes the
 * worker, which runs a pass and recomputes the sleep again. Callbacks run with the mutex released,
 * so a pass looks each timer up afresh instead of trusting what it saw before.
 */
#include "foundation/TimerManager.h"

#include <ondrix/ondrix.h>

#include <algorithm>
#include <limits>

#include "foundation/Clock.h"

TimerManager::~TimerManager() {
    stop();
}

void TimerManager::start() {
    if (running_.load(std::memory_order_acquire)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timers_.clear();
        recomputeWaitLocked(Utils::monotonicMs());
    }
    // Drops a wake left by an earlier stop or setTimer, which would cut the first sleep short.
    wake_.reset();
    // Must be set before the thread exists: timerThread ends at once if it reads false.
    running_.store(true, std::memory_order_release);
    thread_ = std::thread(&TimerManager::timerThread, this);
}

void TimerManager::stop() {
    if (running_.exchange(false, std::memory_order_acq_rel)) {
        wake_.notify();
    }
    // Joins without holding the mutex, which the worker needs to finish. A pass already under way
    // still runs its remaining due callbacks before the join returns.
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.clear();
    nextWaitMs_ = kIdleWaitMs;
}

std::uint64_t TimerManager::setTimer(Callback callback, void* userData, std::uint64_t intervalMs, bool repeat) {
    if (callback == nullptr) {
        return 0;
    }
    std::uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t now = Utils::monotonicMs();
        // Incrementing first keeps 0 free as the failure result. start does not reset the counter,
        // so an id kept from an earlier run cannot match a new timer.
        id = ++lastId_;
        timers_.emplace(id, TimerRecord{callback, userData, intervalMs, now + intervalMs, repeat});
        recomputeWaitLocked(now);
    }
    wake_.notify();
    return id;
}

void TimerManager::cancelTimer(std::uint64_t id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timers_.erase(id);
        recomputeWaitLocked(Utils::monotonicMs());
    }
    wake_.notify();
}

bool TimerManager::hasTimer(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timers_.count(id) != 0;
}

void TimerManager::recomputeWaitLocked(std::uint64_t nowMs) {
    if (timers_.empty()) {
        nextWaitMs_ = kIdleWaitMs;
        return;
    }
    std::uint64_t nearest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [id, timer] : timers_) {
        if (timer.dueMs >= nowMs) {
            nearest = std::min(nearest, timer.dueMs - nowMs);
        }
    }
    if (nearest == std::numeric_limits<std::uint64_t>::max()) {
        nextWaitMs_ = 0;  // every timer is overdue
    } else {
        // Approaches the due time in shrinking steps: with 1000 ms left it sleeps 250, then with
        // 750 left 187. The minimum of 1 matters below 4 ms, where the division gives 0 and the
        // thread would spin.
        nextWaitMs_ = std::max<std::uint64_t>(nearest / 4, 1);
    }
}

void TimerManager::timerThread() {
    PlatformSetThreadName("timerManager");
    while (running_.load(std::memory_order_acquire)) {
        std::uint64_t waitMs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waitMs = nextWaitMs_;
        }
        if (waitMs > 0) {
            wake_.waitFor(waitMs);
        }
        // Changes made before this point are seen by the pass below, which
        // recomputes the wait from the table; later ones notify again.
        wake_.reset();
        // Checked again after the sleep so that the wake sent by stop does not begin another pass.
        if (!running_.load(std::memory_order_acquire)) {
            break;
        }
        firePass();
    }
}

void TimerManager::firePass() {
    // Ids are collected first because callbacks may change the table. A timer set by a callback is
    // not in this list and waits for a later pass, even with an interval of 0.
    dueIds_.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t now = Utils::monotonicMs();
        for (const auto& [id, timer] : timers_) {
            if (timer.dueMs <= now) {
                dueIds_.push_back(id);
            }
        }
    }
    for (const std::uint64_t id : dueIds_) {
        TimerRecord timer;
        {
            // An earlier callback of this pass may have cancelled the timer.
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = timers_.find(id);
            if (it == timers_.end()) {
                continue;
            }
            // Copied because the entry may be erased, here or by another thread, once the lock is
            // released.
            timer = it->second;
            if (!timer.repeat) {
                timers_.erase(it);
            }
        }
        timer.callback(id, timer.userData);
        if (timer.repeat) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Looked up again, since the timer may have been cancelled during its callback. With
            // an interval of 100, a callback that starts at 1000 and returns at 1030 is next due
            // at 1130.
            auto it = timers_.find(id);
            if (it != timers_.end()) {
                it->second.dueMs = Utils::monotonicMs() + timer.intervalMs;
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    recomputeWaitLocked(Utils::monotonicMs());
}
