/*
 * Puts counting wrappers over malloc, realloc and free in place of OpenSSL's allocator and adds
 * their tally to the operator new count on request.
 */
#include "OpenSslAllocationCounter.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "AllocationCounter.h"

namespace {
// Relaxed order is enough because the total is a bare tally: no other data is published through
// it.
std::atomic<std::uint64_t> gOpenSslAllocations{0};

void* countingMalloc(std::size_t size, const char*, int) {
    if (bench::isThisThreadCounted()) {
        gOpenSslAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    return std::malloc(size);
}
// A realloc counts as one allocation, even when the block is resized in place.
void* countingRealloc(void* p, std::size_t size, const char*, int) {
    if (bench::isThisThreadCounted()) {
        gOpenSslAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    return std::realloc(p, size);
}
void countingFree(void* p, const char*, int) {
    std::free(p);
}
}  // namespace

bool bench::countOpenSslAllocations() {
    if (CRYPTO_set_mem_functions(countingMalloc, countingRealloc, countingFree) == 1) {
        return true;
    }
    std::fprintf(stderr, "OpenSSL allocations cannot be counted: allocation counts show operator new only\n");
    return false;
}

std::uint64_t bench::allocationCountWithOpenSsl() {
    return bench::allocationCount() + gOpenSslAllocations.load(std::memory_order_relaxed);
}
