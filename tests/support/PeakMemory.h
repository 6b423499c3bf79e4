// The process's peak resident memory (Linux), for tests of readers that
// must not hold what a file only declares: start a new peak, read, and the
// peak less what was resident at the start bounds what the read held.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace testsupport {

namespace detail {

// A "<key>   <n> kB" line of /proc/self/status, in bytes; 0 without one.
inline std::uint64_t statusBytes(const char* key) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
        }
    }
    return 0;
}

}  // namespace detail

// The memory resident now, in bytes.
inline std::uint64_t residentBytes() {
    return detail::statusBytes("VmRSS");
}

// Starts a new peak at what is resident now, and returns that.
inline std::uint64_t startPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return residentBytes();
}

// The most memory resident since the peak was last started, in bytes.
inline std::uint64_t peakResidentBytes() {
    return detail::statusBytes("VmHWM");
}

}  // namespace testsupport
