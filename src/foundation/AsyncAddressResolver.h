// Host-name resolution on a thread of its own, polled by its owner.
//
// start() launches one detached, unnamed thread that runs the system's name
// lookup and then records the addresses of the wanted families. The owner
// polls the status; once it is not kResolving, status and results never
// change again. The object is reference-counted: the owner holds one
// reference and the thread another, so an owner that stops waiting simply
// releases its reference and the thread's final release destroys the object.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Resolver.h"

class AsyncAddressResolver {
public:
    enum Status : std::int32_t { kResolving = 0, kResolved = 1, kNoAddress = 2 };

    // The blocking lookup a resolver runs on its thread, with the contract
    // of platform::lookupHost (which it is unless an owner gives another).
    using Lookup = bool (*)(const char* host, std::vector<platform::ResolvedAddress>& out);

    // Starts resolving `host` with `lookup` (null: platform::lookupHost).
    // Results are collected family by family in the order of `families` (2
    // IPv4, 23 IPv6), each family's addresses in the system's order, as
    // zero-filled native addresses with port 0. Returns the resolver holding
    // one reference for the caller, who must release it. When no thread can
    // be started the resolver is returned already finished with kNoAddress.
    static AsyncAddressResolver* start(const std::string& host, std::vector<std::int32_t> families,
                                       Lookup lookup = nullptr);

    AsyncAddressResolver(const AsyncAddressResolver&) = delete;
    AsyncAddressResolver& operator=(const AsyncAddressResolver&) = delete;

    // Atomic increment; returns the previous count.
    virtual std::int32_t addRef();
    // Atomic decrement; the release that takes the count to 0 destroys.
    virtual void release();

    // The status, read under the lock; when it is kResolved and `results` is
    // not null, the addresses are copied into it under the same lock.
    std::int32_t poll(std::vector<sockaddr_storage>* results) const;

    const std::string& host() const { return host_; }

    // Resolving threads started by this process so far (diagnostics).
    static std::uint64_t threadsStarted();

protected:
    virtual ~AsyncAddressResolver();

private:
    AsyncAddressResolver(std::string host, std::vector<std::int32_t> families, Lookup lookup);

    // Runs on the resolving thread.
    void resolve();

    const std::string host_;
    const std::vector<std::int32_t> families_;
    const Lookup lookup_;
    mutable std::mutex lock_;
    std::vector<sockaddr_storage> results_;  // guarded by lock_
    std::int32_t status_ = kResolving;       // guarded by lock_
    std::atomic<std::int32_t> refCount_{1};
};
