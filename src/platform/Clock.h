// Platform clocks: the monotonic counter and the wall clock.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// Nanoseconds from an arbitrary origin; never affected by wall-clock changes.
inline std::uint64_t monotonicNs() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Wall-clock time in 100 ns units since 1970-01-01 00:00:00 UTC.
inline std::uint64_t realtime100ns() noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
}

}  // namespace platform
