// Process-wide counters of per-talker receive processors (one engine per
// process): the engine counts what its groups ask for, resets the counts at
// every start and reports them in its status report. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace RtpProcessorCounters {

// Allocations allowed and denied since the engine last started.
inline std::atomic<std::uint64_t> allocationsAllowed{0};
inline std::atomic<std::uint64_t> allocationsDenied{0};
// The ceiling of live processors in force at the last start.
inline std::atomic<std::uint32_t> maxActive{0};

}  // namespace RtpProcessorCounters
