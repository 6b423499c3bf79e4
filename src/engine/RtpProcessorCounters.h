// Process-wide counters of per-talker receive processors (one engine per
// process): the groups count with them, the engine resets them at every start
// and reports them in its status report. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace RtpProcessorCounters {

// Receive processors alive now.
inline std::atomic<std::int32_t> live{0};
// Allocations allowed and denied since the engine last started.
inline std::atomic<std::uint64_t> allocationsAllowed{0};
inline std::atomic<std::uint64_t> allocationsDenied{0};
// The ceiling of live processors in force at the last start.
inline std::atomic<std::uint32_t> maxActive{0};

}  // namespace RtpProcessorCounters
