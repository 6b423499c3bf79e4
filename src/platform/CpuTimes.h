// Per-processor busy and idle times from the cpuN lines of /proc/stat.
// Reentrant, no logging, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Times of one processor in clock ticks since boot. kernel includes idle, as
// the engine's load arithmetic expects: busy = (kernel + user) - idle.
struct ProcessorTimes {
    std::uint64_t idle = 0;    // idle + iowait
    std::uint64_t kernel = 0;  // system + irq + softirq + idle + iowait
    std::uint64_t user = 0;    // user + nice (guest time is part of user)
};

// Reads the "cpuN" lines into times[N] for N < maxProcessors, using `scratch`
// (scratchSize bytes) as the read buffer; processors the system does not
// list (offline) stay all zero. Returns the number of entries filled, that is
// one more than the highest N read, or -1 when the file cannot be read or
// holds no cpuN line. Processors numbered maxProcessors or above are left out.
long readProcessorTimes(ProcessorTimes* times, std::size_t maxProcessors, char* scratch, std::size_t scratchSize);

// Processors configured in the system (sysconf), at least 1.
long configuredProcessors() noexcept;

}  // namespace platform
