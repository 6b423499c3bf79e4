#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace platform {

std::uint32_t currentThreadId() noexcept {
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return id;
}

void setNativeThreadName(const char* name) noexcept {
    char shortName[16] = {};
    if (name != nullptr) {
        std::strncpy(shortName, name, sizeof(shortName) - 1);
    }
    pthread_setname_np(pthread_self(), shortName);
}

bool setThreadTimeCritical() noexcept {
    // A moderate level: above every normal thread, well below kernel threads
    // and audio servers that run at the top of the range.
    sched_param param{};
    const int lo = sched_get_priority_min(SCHED_RR);
    const int hi = sched_get_priority_max(SCHED_RR);
    param.sched_priority = lo + (hi - lo) / 4;
    return pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
}

}  // namespace platform
