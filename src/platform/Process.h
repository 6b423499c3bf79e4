// Process queries.
#pragma once

namespace platform {

int processId() noexcept;

// True when a tracer (debugger) is attached to the process.
bool isBeingDebugged() noexcept;

// Hardware threads, or -1 when the system does not tell.
int hardwareConcurrency() noexcept;

}  // namespace platform
