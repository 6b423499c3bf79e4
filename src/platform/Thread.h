// Thread facilities: identifiers, operating-system names, priority, and a
// mutex for short critical sections.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The kernel's identifier of the calling thread.
std::uint32_t currentThreadId() noexcept;

// Moves whenever any thread's registered name is set or removed, so a
// thread may keep a copy of its own name and read it again only when this
// value changed.
std::uint64_t threadNameGeneration() noexcept;

// Sets the operating-system name of the calling thread (first 15 bytes).
void setNativeThreadName(const char* name) noexcept;

// Raises the calling thread to a moderate real-time round-robin priority.
// False when the process may not do so (the caller decides whether to log).
bool setThreadTimeCritical() noexcept;

// A mutex for short critical sections that threads on several cores enter
// at once (a task queue's submissions and its worker's takes): a locker that
// finds it held spins for a bounded while before it sleeps, so a hand-over
// between running threads costs no sleep and wake-up. Lockable like
// std::mutex (std::lock_guard, std::unique_lock); not for use with
// std::condition_variable. Not recursive.
class AdaptiveMutex {
public:
    AdaptiveMutex() noexcept;
    ~AdaptiveMutex();
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;

private:
    // The operating system's mutex, kept opaque here.
    static constexpr std::size_t kStorageSize = 64;
    alignas(16) unsigned char storage_[kStorageSize];
};

}  // namespace platform
