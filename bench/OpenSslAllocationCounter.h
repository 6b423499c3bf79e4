// Counts OpenSSL's own allocations (CRYPTO_malloc and CRYPTO_realloc, which
// the global operator new does not see) in a benchmark program, beside the
// operator new count of AllocationCounter.h.
#pragma once

#include <cstdint>

namespace bench {

// Routes OpenSSL's allocator through the counter. Call first in main,
// before any OpenSSL allocation; false (and a line on standard error) when
// OpenSSL refuses, so only operator new is counted.
bool countOpenSslAllocations();

// operator new calls plus OpenSSL allocations, from every thread that counts.
std::uint64_t allocationCountWithOpenSsl();

}  // namespace bench
