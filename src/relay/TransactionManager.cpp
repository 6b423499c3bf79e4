/*
 * Keeps requests in a map ordered by id from begin until complete, cancelAll or sweep takes them
 * out, with one mutex around the map and the id counter. Removal settles who wins: a request
 * answered before the sweep gets no time-out callback, and one the sweep took makes a later
 * complete return false.
 */
#include "relay/TransactionManager.h"

#include <vector>

#include "foundation/Clock.h"

std::uint32_t TransactionManager::begin(Callback callback, Leaf* leaf, std::uint32_t timeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // 0 means "no transaction" on the wire, so the counter wraps past it.
    do {
        ++lastId_;
        if (lastId_ == 0) {
            lastId_ = 1;
        }
    } while (pending_.count(lastId_) != 0);
    // A request begun at 5000 ms with a time-out of 10000 expires in the first sweep at 15000 or
    // later.
    pending_[lastId_] = Transaction{callback, leaf, Utils::monotonicMs() + timeoutMs};
    return lastId_;
}

bool TransactionManager::complete(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.erase(id) != 0;
}

void TransactionManager::cancelAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
}

void TransactionManager::sweep() {
    std::vector<std::pair<std::uint32_t, Transaction>> expired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.empty()) {
            return;
        }
        const std::uint64_t now = Utils::monotonicMs();
        // The map is sorted by id, not by deadline, so the walk can't stop early.
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (now >= it->second.deadlineMs) {
                expired.emplace_back(*it);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [id, transaction] : expired) {
        if (transaction.callback != nullptr) {
            transaction.callback(id, transaction.leaf);
        }
    }
}

std::size_t TransactionManager::pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

void TransactionManager::continueIdsAfter(std::uint32_t lastId) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastId_ = lastId;
}
