// Counts calls of the global operator new in a benchmark program, so a
// benchmark can report allocations per operation. In a sanitizer build the
// sanitizer's own operator new runs and the count stays 0.
#pragma once

#include <cstdint>

namespace bench {

// operator new calls since the program started, from every thread that
// counts (all of them unless they left the count).
std::uint64_t allocationCount();

// The calling thread leaves (false) or rejoins (true) the count. A benchmark
// whose driving thread only hands work to the threads under measurement
// leaves it, so the count is theirs alone.
void countThisThread(bool counted);
bool isThisThreadCounted();

}  // namespace bench
