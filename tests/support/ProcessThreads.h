// The process's threads as the kernel names them, and a polling wait for
// tests that watch threads (or anything else) come and go.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "support/WaitLimits.h"

namespace testsupport {

// Names of the process's threads now (at most 15 characters each).
inline std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // A thread that ends meanwhile fails the read (ESRCH): it is gone.
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        char text[64];
        const ssize_t got = ::read(fd, text, sizeof(text));
        ::close(fd);
        if (got <= 0) {
            continue;
        }
        std::string name(text, static_cast<std::size_t>(got));
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        names.insert(name);
    }
    closedir(tasks);
    return names;
}

// Polls `condition` every 10 ms until it holds or `timeoutMs` passes.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = kHangLimitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testsupport
