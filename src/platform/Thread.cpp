#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <new>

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

namespace {

pthread_mutex_t* nativeMutex(unsigned char* storage) noexcept {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

}  // namespace

AdaptiveMutex::AdaptiveMutex() noexcept {
    static_assert(sizeof(pthread_mutex_t) <= kStorageSize && alignof(pthread_mutex_t) <= 16);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // glibc's adaptive kind: a bounded spin, then the usual futex sleep.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(new (storage_) pthread_mutex_t, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

AdaptiveMutex::~AdaptiveMutex() {
    pthread_mutex_destroy(nativeMutex(storage_));
}

void AdaptiveMutex::lock() noexcept {
    pthread_mutex_lock(nativeMutex(storage_));
}

bool AdaptiveMutex::try_lock() noexcept {
    return pthread_mutex_trylock(nativeMutex(storage_)) == 0;
}

void AdaptiveMutex::unlock() noexcept {
    pthread_mutex_unlock(nativeMutex(storage_));
}

}  // namespace platform
