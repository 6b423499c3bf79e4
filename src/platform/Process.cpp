/*
 * Answers questions about the running process from system calls, procfs and the C and C++
 * libraries, keeping no state.
 */
#include "platform/Process.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace platform {

int processId() noexcept { return static_cast<int>(::getpid()); }

bool isBeingDebugged() noexcept {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) {
        return false;
    }
    char line[256];
    bool traced = false;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        // The label is 10 characters long and atoi skips the tab after it; a value of 0 means no
        // tracer.
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            traced = std::atoi(line + 10) != 0;
            break;
        }
    }
    std::fclose(f);
    return traced;
}

int hardwareConcurrency() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? -1 : static_cast<int>(n);
}

void releaseFreeMemory() noexcept {
    ::malloc_trim(0);
}

}  // namespace platform
