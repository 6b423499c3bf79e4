/*
 * Runs one blocking name lookup on a detached thread and publishes its outcome under lock_, so
 * poll() never waits for the lookup itself. resolve() fills results_ and sets status_ in one
 * critical section, so a poller cannot see kResolved with a partial list.
 */
#include "foundation/AsyncAddressResolver.h"

#include <thread>

namespace {
std::atomic<std::uint64_t> gThreadsStarted{0};
}

AsyncAddressResolver::AsyncAddressResolver(std::string host, std::vector<std::int32_t> families, Lookup lookup)
    : host_(std::move(host)),
      families_(std::move(families)),
      lookup_(lookup != nullptr ? lookup : &platform::lookupHost) {}

AsyncAddressResolver::~AsyncAddressResolver() = default;

AsyncAddressResolver* AsyncAddressResolver::start(const std::string& host, std::vector<std::int32_t> families,
                                                  Lookup lookup) {
    auto* resolver = new AsyncAddressResolver(host, std::move(families), lookup);
    // Taken before the thread exists: a quick lookup could otherwise release the last reference
    // while start() still has to return the pointer.
    resolver->addRef();  // the thread's reference
    try {
        std::thread([resolver] { resolver->resolve(); }).detach();
        gThreadsStarted.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::system_error&) {
        {
            std::lock_guard<std::mutex> guard(resolver->lock_);
            resolver->status_ = kNoAddress;
        }
        // resolve() will not run, so the thread's reference is given back here.
        resolver->release();
    }
    return resolver;
}

std::int32_t AsyncAddressResolver::addRef() {
    return refCount_.fetch_add(1, std::memory_order_relaxed);
}

void AsyncAddressResolver::release() {
    // fetch_sub returns the previous count, so 1 means this was the last reference.
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

std::int32_t AsyncAddressResolver::poll(std::vector<sockaddr_storage>* results) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (status_ == kResolved && results != nullptr) {
        *results = results_;
    }
    return status_;
}

std::uint64_t AsyncAddressResolver::threadsStarted() {
    return gThreadsStarted.load(std::memory_order_relaxed);
}

void AsyncAddressResolver::resolve() {
    std::vector<platform::ResolvedAddress> found;
    const bool ok = lookup_(host_.c_str(), found);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (ok) {
            // With families {23, 2}, IPv6 results come first even if the lookup listed IPv4 first.
            for (std::int32_t family : families_) {
                for (const platform::ResolvedAddress& a : found) {
                    if (a.family == family) {
                        results_.push_back(a.address);
                    }
                }
            }
        }
        // A lookup that succeeds with only unwanted families also ends as kNoAddress.
        status_ = results_.empty() ? kNoAddress : kResolved;
    }
    // May destroy this object, so lock_ must be unlocked by now.
    release();
}
