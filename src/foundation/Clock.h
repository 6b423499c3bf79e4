// Time sources shared by the whole system: the monotonic clock for every
// duration and deadline, the wall clock for timestamps that leave the process.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Clock.h"

namespace Utils {

// Monotonic nanoseconds from an arbitrary origin (system start).
inline std::uint64_t monotonicNs() noexcept { return platform::monotonicNs(); }

// Monotonic milliseconds (monotonicNs / 1,000,000, truncated).
inline std::uint64_t monotonicMs() noexcept { return monotonicNs() / 1'000'000u; }

// Wall-clock milliseconds since 1970-01-01 00:00:00 UTC.
inline std::uint64_t epochMs() noexcept { return platform::realtime100ns() / 10'000u; }

// Wall-clock time in 100 ns units since 1970 (the unit formatIso8601 takes).
inline std::uint64_t epoch100ns() noexcept { return platform::realtime100ns(); }

// Measures elapsed time on the monotonic clock. Used by one thread at a time.
class Stopwatch {
public:
    struct Idle {};

    // Started form: running from now.
    Stopwatch() noexcept { start(); }
    // Idle form: not running, reports 0 until started.
    explicit Stopwatch(Idle) noexcept {}
    virtual ~Stopwatch() = default;

    // Restarts a running or stopped stopwatch; clears the stop time.
    void start() noexcept {
        start_ = monotonicNs();
        stop_ = 0;
        running_ = true;
    }

    void stop() noexcept {
        running_ = false;
        stop_ = monotonicNs();
    }

    bool isRunning() const noexcept { return running_; }

    // While running: now - start; otherwise stop - start.
    double elapsedNanos() const noexcept {
        const std::uint64_t end = running_ ? monotonicNs() : stop_;
        return static_cast<double>(end) - static_cast<double>(start_);
    }

    double elapsedMillis() const noexcept { return elapsedNanos() / 1'000'000.0; }

private:
    std::uint64_t start_ = 0;
    std::uint64_t stop_ = 0;
    bool running_ = false;
};

// "YYYY-MM-DDThh:mm:ss.000Z" in UTC; the fraction of the second is dropped.
std::string formatIso8601(std::uint64_t time100ns);

// "1 day, 1 hour, 1 minute, 1 second"; units with a zero count are left out,
// 0 seconds gives the empty text. A year is 365 days.
std::string formatDuration(std::uint64_t seconds);

}  // namespace Utils
