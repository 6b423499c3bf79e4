// TransactionManager: the relay link's requests that wait for an answer.
//
// begin hands out a 32-bit id (never 0, never one still pending) with a
// deadline; any received frame carrying the id completes it; sweep calls the
// time-out callback of every entry whose deadline has passed. One manager per
// link; its callers run on "leafQ", and a mutex still guards every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

class Leaf;

class TransactionManager {
public:
    // Called by sweep for an expired request; the result is not used.
    using Callback = bool (*)(std::uint32_t id, Leaf* leaf);

    // The first id is 1.
    TransactionManager() = default;
    // Forgets every pending entry without calling its callback.
    ~TransactionManager() = default;
    TransactionManager(const TransactionManager&) = delete;
    TransactionManager& operator=(const TransactionManager&) = delete;

    // A new pending request that expires `timeoutMs` from now (monotonic).
    std::uint32_t begin(Callback callback, Leaf* leaf, std::uint32_t timeoutMs);
    // Forgets the request; true when it was pending. An unknown id (or 0)
    // changes nothing and gives false.
    bool complete(std::uint32_t id);
    // Forgets every request without calling callbacks.
    void cancelAll();
    // Forgets every request whose deadline has passed and then calls its
    // callback, in ascending id order. The callbacks run outside the mutex,
    // so they may call back into the manager.
    void sweep();
    std::size_t pendingCount() const;
    // The next id is the first after `lastId` that is not pending (tests
    // reach the wrap and the skipping with it).
    void continueIdsAfter(std::uint32_t lastId);

private:
    struct Transaction {
        Callback callback;
        Leaf* leaf;
        std::uint64_t deadlineMs;
    };

    mutable std::mutex mutex_;
    std::uint32_t lastId_ = 0;
    std::map<std::uint32_t, Transaction> pending_;
};
