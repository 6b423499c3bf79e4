#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> gAllocations{0};
thread_local bool tUncounted = false;
}  // namespace

std::uint64_t bench::allocationCount() {
    return gAllocations.load(std::memory_order_relaxed);
}

void bench::countThisThread(bool counted) {
    tUncounted = !counted;
}

bool bench::isThisThreadCounted() {
    return !tUncounted;
}

// A sanitizer brings operator new and delete of its own, in every form the
// replacements below do not cover (aligned, nothrow): replacing only some
// would pair its allocations with our free(). There the count stays 0.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {
void* allocate(std::size_t size) {
    if (!tUncounted) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
#endif
