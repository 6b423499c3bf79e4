// What a measure program reads of its own process from /proc/self/status:
// resident memory now (VmRSS) and at its peak (VmHWM), and a new start for
// that peak, so one phase's peak can be read alone.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// The value of a "<key> <n> kB" line (key with its ':'), -1 without one.
inline long statusKb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atol(line.c_str() + std::strlen(key));
        }
    }
    return -1;
}

// Sets the peak resident memory (VmHWM) to what is resident now.
inline void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace bench
