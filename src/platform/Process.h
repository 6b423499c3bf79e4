// Process queries.
#pragma once

namespace platform {

int processId() noexcept;

// True when a tracer (debugger) is attached to the process.
bool isBeingDebugged() noexcept;

// Hardware threads, or -1 when the system does not tell.
int hardwareConcurrency() noexcept;

// Gives the memory that the C library's allocator keeps free back to the
// system (it keeps large freed blocks for reuse otherwise); later
// allocations may take it again. Any thread; a few milliseconds at most
// with a large heap.
void releaseFreeMemory() noexcept;

}  // namespace platform
