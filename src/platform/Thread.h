// Thread facilities: identifiers, operating-system names and priority.
#pragma once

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

}  // namespace platform
