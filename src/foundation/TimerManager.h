// TimerManager: a table of millisecond timers served by one thread,
// "timerManager".
//
// A timer calls a plain function with its id and a user pointer, once or
// repeatedly. A repeating timer is due again `interval` ms after its callback
// returns, so it drifts by its callbacks' run time. The thread wakes at a
// quarter of the time left to the nearest timer, so a timer fires within
// about a millisecond of its due time without busy waiting.
//
// Callbacks run on the "timerManager" thread, one at a time and without the
// table lock: they may set and cancel timers. They must be short, must not
// throw and must not call start or stop. start and stop are called by the
// owner, never concurrently with each other; setTimer and cancelTimer may be
// called from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/OndrixSemaphore.h"

class TimerManager {
public:
    using Callback = void (*)(std::uint64_t id, void* userData);

    // Longest sleep of the thread, when there are no timers.
    static constexpr std::uint64_t kIdleWaitMs = 600'000;

    TimerManager() = default;
    ~TimerManager();

    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    // Discards every timer already set and starts the thread. Nothing when
    // running.
    void start();

    // Stops and joins the thread (when running) and discards every timer.
    void stop();

    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // Adds a timer due at now + intervalMs and returns its id: 1 for the
    // manager's first timer, then one more for each timer added; ids are
    // never reused. Timers set before start are discarded by it. A null
    // callback adds nothing and returns 0.
    std::uint64_t setTimer(Callback callback, void* userData, std::uint64_t intervalMs, bool repeat);

    // Removes the timer: its callback is not called again (unless it is
    // running right now on the timer thread). Unknown ids are ignored.
    void cancelTimer(std::uint64_t id);

    // True while the timer is set: a one-shot timer until its callback starts,
    // a repeating one until cancelled.
    bool hasTimer(std::uint64_t id) const;

private:
    struct TimerRecord {
        Callback callback;
        void* userData;
        std::uint64_t intervalMs;
        std::uint64_t dueMs;  // monotonic milliseconds
        bool repeat;
    };

    void timerThread();
    void firePass();
    void recomputeWaitLocked(std::uint64_t nowMs);

    std::atomic<bool> running_{false};
    std::thread thread_;
    OndrixSemaphore wake_;

    mutable std::mutex mutex_;
    // Guarded by mutex_; ordered by id, the order in which due timers fire.
    std::map<std::uint64_t, TimerRecord> timers_;
    std::uint64_t lastId_ = 0;
    std::uint64_t nextWaitMs_ = kIdleWaitMs;  // 0: no wait before the next pass

    // Ids due in the current pass; used by the timer thread only.
    std::vector<std::uint64_t> dueIds_;
};
