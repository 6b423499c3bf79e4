// HighResolutionTimer: a drift-free periodic ticker on its own thread, "HRT".
//
// Tick k is due at t0 + k x period, where t0 is the time of the first tick,
// which comes at once after start. The thread sleeps until each deadline on
// the monotonic clock; ticks that fall behind (after a long callback) are not
// skipped but follow each other without sleeping until the schedule is met
// again, so the number of ticks always matches the elapsed time.
//
// The callback runs on the "HRT" thread only; its false result ends the
// ticking. start and stop are called by the owner, never from the callback
// (stop joins the thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class HighResolutionTimer {
public:
    // Called once per tick with the user data and the period; true to go on.
    using Callback = bool (*)(void* userData, std::uint64_t periodNs);

    HighResolutionTimer() = default;
    ~HighResolutionTimer();

    HighResolutionTimer(const HighResolutionTimer&) = delete;
    HighResolutionTimer& operator=(const HighResolutionTimer&) = delete;

    // Stops a previous run, then starts ticking every `periodNs` nanoseconds.
    // A null callback only stops.
    void start(Callback callback, std::uint64_t periodNs, void* userData);

    // Ends the ticking and joins the thread: a sleeping thread wakes at once,
    // a callback in progress is waited for. Nothing when not started.
    void stop();

    // True from start until stop, also after the callback ended the ticking.
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

private:
    void timerThread();

    Callback callback_ = nullptr;
    void* userData_ = nullptr;
    std::uint64_t periodNs_ = 0;

    std::atomic<bool> running_{false};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::thread thread_;
};
