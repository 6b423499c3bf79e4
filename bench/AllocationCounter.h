// Counts calls of the global operator new in a benchmark program, so a
// benchmark can report allocations per operation.
#pragma once

#include <cstdint>

namespace bench {

// operator new calls since the program started, from every thread.
std::uint64_t allocationCount();

}  // namespace bench
