/*
 * Hands kept objects out and takes them back by two routes. With no limit set, they pass through a
 * per-thread cache that trades batches with the shared list; with a limit set, or for a thread
 * without a cache, the work is done under the pool lock. One atomic word, a clear count plus a
 * limit bit, tells a thread which route to take and whether its cached objects are outdated.
 * Counters are split between the pool's members and the thread caches, so only their sum is
 * meaningful. Where both locks are needed, the registry mutex is taken before the pool's.
 */
#include "foundation/IPoolBase.h"

#include <algorithm>
#include <new>

namespace {

// Objects that move between a thread's cache and the shared list at once: a
// thread that only takes (or only gives back) takes the pool lock once per
// kTradeBatch objects.
constexpr std::size_t kTradeBatch = 32;

// Starts at 1 because an empty thread slot has pool id 0, which must match no pool.
std::atomic<std::uint64_t> gNextPoolId{1};

// Orders a thread's end against the destruction of the pools it cached: both
// take it, and nothing else does, so neither side reaches a pool or a cache
// the other has freed. Never destroyed (threads may end during static
// destruction).
std::mutex& cacheRegistryMutex() {
    // Left allocated on purpose: a static object could be destroyed while a late thread still
    // needs to lock it.
    static auto* mutex = new std::mutex;
    return *mutex;
}

float percentOf(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0f : static_cast<float>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

}  // namespace

// Makes the calling thread's caches; the owner object, made with the first
// cache, gives them back when the thread ends.
class PoolThreadCaches {
public:
    // Takes no registry mutex, so that callers may hold locks of their own:
    // a cache whose pool is gone is no longer touched by the pool's
    // destructor, and this pool cannot be destroyed while the thread uses it.
    static IPoolBase::ThreadCache* attach(IPoolBase& pool) {
        // Thread-local destructors that run after the owner's may still use a pool; a cache made
        // then would have nobody to retire it, so they take the locked route.
        if (tEnded) {
            return nullptr;
        }
        // Using the thread-local owner makes it exist, which registers its destructor to run at
        // thread end.
        tOwner.touch();
        Slot* free = nullptr;
        for (Slot& slot : IPoolBase::threadSlots_) {
            // The acquire load pairs with the release store in the pool's destructor, so that the
            // destructor's last writes to the cache come before its deletion here.
            if (slot.cache == nullptr || slot.cache->pool.load(std::memory_order_acquire) == nullptr) {
                free = &slot;
                break;
            }
        }
        if (free == nullptr) {
            return nullptr;
        }
        delete free->cache;  // of a pool that is gone
        *free = Slot{0, nullptr};
        // The slot was emptied first, so a failed allocation leaves no pointer to the deleted
        // cache behind.
        auto* cache = new (std::nothrow) IPoolBase::ThreadCache;
        if (cache == nullptr) {
            return nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(pool.mutex_);
            try {
                pool.caches_.push_back(cache);
            } catch (const std::bad_alloc&) {
                delete cache;
                return nullptr;
            }
            cache->pool.store(&pool, std::memory_order_relaxed);
            // An empty cache holds nothing from before earlier clears, so it starts at the current
            // clear count.
            cache->clears = pool.clearsNow();
        }
        *free = Slot{pool.id_, cache};
        return cache;
    }

private:
    using Slot = IPoolBase::CacheSlot;

    struct Owner {
        void touch() { touched = true; }
        bool touched = false;
        ~Owner() {
            // Set before the caches go, so that no later use on this thread attaches a new one.
            tEnded = true;
            std::lock_guard<std::mutex> registry(cacheRegistryMutex());
            for (Slot& slot : IPoolBase::threadSlots_) {
                // While the registry mutex is held, a pool seen here as non-null cannot finish its
                // destructor, so locking its mutex below is valid.
                IPoolBase* pool = slot.cache != nullptr ? slot.cache->pool.load(std::memory_order_acquire) : nullptr;
                if (pool != nullptr) {
                    std::lock_guard<std::mutex> lock(pool->mutex_);
                    pool->retireLocked(*slot.cache);
                }
                delete slot.cache;
                slot = Slot{0, nullptr};
            }
        }
    };

    // Kept apart from the owner because it is read after the owner has been destroyed; a plain
    // bool has no destructor.
    static thread_local bool tEnded;
    static thread_local Owner tOwner;
};

thread_local bool PoolThreadCaches::tEnded = false;
thread_local PoolThreadCaches::Owner PoolThreadCaches::tOwner;

// Deletion goes through a function pointer because the base destructor still deletes kept objects
// when the derived part, and its virtual overrides, are already gone.
IPoolBase::IPoolBase(void (*deleteObject)(void* object))
    : deleteObject_(deleteObject), id_(gNextPoolId.fetch_add(1, std::memory_order_relaxed)) {}

IPoolBase::~IPoolBase() {
    {
        std::lock_guard<std::mutex> registry(cacheRegistryMutex());
        std::lock_guard<std::mutex> lock(mutex_);
        for (ThreadCache* cache : caches_) {
            for (std::size_t k = 0; k < cache->count; ++k) {
                deleteObject_(cache->items[k].first);
            }
            cache->count = 0;
            // Must be the last access to the cache: once its thread sees null, it may free the
            // block. The block itself stays with that thread.
            cache->pool.store(nullptr, std::memory_order_release);
        }
        caches_.clear();
    }
    for (const auto& [object, size] : free_) {
        deleteObject_(object);
    }
}

std::string IPoolBase::describe() const {
    PoolStats stats;
    getStats(stats);
    return describePoolStats(stats);
}

void IPoolBase::setMaxPooledBytes(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxPooledBytes_ = bytes;
    updateLimitedLocked();
}

void IPoolBase::setMaxPooled(std::uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxPooled_ = count;
    updateLimitedLocked();
}

void IPoolBase::setMaxActive(std::uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxActive_ = count;
    updateLimitedLocked();
}

void IPoolBase::updateLimitedLocked() {
    // The bit changes under mutex_, as does the clear count, so this load and store cannot lose a
    // concurrent clear. After 3 clears the state is 6, or 7 with a limit; caches hold 6, so a
    // limit makes readyCache fail and sends callers to the slow route.
    const bool limited = maxPooledBytes_ != 0 || maxPooled_ != 0 || maxActive_ != 0;
    state_.store(clearsNow() | (limited ? kLimitedBit : 0), std::memory_order_relaxed);
}

void IPoolBase::getStats(PoolStats& stats) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Threads may go on counting without the lock, so the totals can mix slightly different
    // moments.
    const OutsideCounts totals = totalsLocked();
    stats.maxPooledBytes = maxPooledBytes_;
    stats.maxPooled = maxPooled_;
    stats.maxActive = maxActive_;
    stats.allocations = totals.allocations;
    stats.releases = totals.releases;
    stats.hits = totals.hits;
    stats.misses = totals.misses;
    stats.denials = denials_;
    stats.pooledCount = totals.pooledCount;
    stats.pooledBytes = totals.pooledBytes;
    stats.active = activeLocked();
    stats.hitPercent = percentOf(totals.hits, totals.allocations);
    stats.missPercent = percentOf(totals.misses, totals.allocations);
    // Denied requests are not part of allocations, so this can pass 100: 3 denials against 2
    // hand-outs give 150.
    stats.denyPercent = percentOf(denials_, totals.allocations);
}

IPoolBase::ThreadCache* IPoolBase::threadCache() {
    ThreadCache* cache = existingThreadCache();
    return cache != nullptr ? cache : PoolThreadCaches::attach(*this);
}

void* IPoolBase::takeObjectSlow() {
    ThreadCache* cache = (state_.load(std::memory_order_relaxed) & kLimitedBit) != 0 ? nullptr : threadCache();
    if (cache == nullptr) {
        return takeLocked();
    }
    // Outdated objects must go before the refill, since the cache's clear count covers everything
    // in it.
    if (cache->clears != clearsNow()) {
        dropCache(*cache);
    }
    if (cache->count == 0) {
        refill(*cache);
    }
    if (cache->count != 0) {
        return popKept(*cache);
    }
    // Made before the miss is counted, so an exception leaves the counters as they were.
    void* object = makeObject();
    bump(cache->misses);
    return object;
}

void* IPoolBase::takeLocked() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Objects cached before a limit was set would otherwise sit unused while new ones are
        // made. They are appended oldest first, so the thread's latest return is the next one
        // taken.
        if (ThreadCache* own = existingThreadCache(); own != nullptr && own->count != 0) {
            spillLocked(*own, own->count);
        }
        if (maxActive_ != 0 && activeLocked() >= maxActive_) {
            ++denials_;
            return nullptr;
        }
        ++allocations_;
        if (!free_.empty()) {
            const Kept kept = free_.back();
            free_.pop_back();
            ++hits_;
            // May wrap below zero when the object was counted in a thread's block: that block
            // holds 1, this member becomes 2^64 - 1, and their sum is 0 again.
            --pooledCount_;
            pooledBytes_ -= kept.second;
            return kept.first;
        }
        // Counted before the object is made, so that racing hand-outs cannot
        // pass maxActive together.
        ++misses_;
    }
    // Runs unlocked, so the reservation made above is withdrawn under a second lock if
    // construction throws. Until then other threads see the object as active and may be denied.
    try {
        return makeObject();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        --allocations_;
        --misses_;
        throw;
    }
}

void IPoolBase::giveObjectSlow(void* object, std::uint64_t sizeInUse, std::uint64_t keptSize) {
    ThreadCache* cache = (state_.load(std::memory_order_relaxed) & kLimitedBit) != 0 ? nullptr : threadCache();
    if (cache == nullptr) {
        giveLocked(object, sizeInUse, keptSize);
        return;
    }
    if (cache->clears != clearsNow()) {
        dropCache(*cache);
    }
    // A full cache of 64 passes on its 32 oldest and keeps 32; the returned object becomes the
    // 33rd, leaving room before the next lock.
    if (cache->count == kCacheSlots) {
        std::lock_guard<std::mutex> lock(mutex_);
        spillLocked(*cache, kTradeBatch);
    }
    pushKept(*cache, object, keptSize);
}

void IPoolBase::giveLocked(void* object, std::uint64_t sizeInUse, std::uint64_t keptSize) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ThreadCache* own = existingThreadCache(); own != nullptr && own->count != 0) {
            spillLocked(*own, own->count);
        }
        // The release is counted even when the object is then deleted, because it is no longer out
        // either way.
        if (countReleaseLocked(sizeInUse)) {
            try {
                free_.emplace_back(object, keptSize);
                ++pooledCount_;
                pooledBytes_ += keptSize;
                return;
            } catch (const std::bad_alloc&) {
                // The free list cannot grow: the object is deleted instead.
            }
        }
    }
    deleteObject_(object);
}

void IPoolBase::deleteKeptObjects() {
    std::vector<Kept> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The list is swapped out so that the deletions run without holding up other threads at
        // the lock.
        taken.swap(free_);
        for (const auto& [object, size] : taken) {
            --pooledCount_;
            pooledBytes_ -= size;
        }
        // Adding 2 raises the clear count by one and leaves the limit bit alone. Other threads
        // notice the difference at their next operation and delete their own objects.
        state_.fetch_add(2, std::memory_order_relaxed);
    }
    for (const auto& [object, size] : taken) {
        deleteObject_(object);
    }
    if (ThreadCache* own = existingThreadCache(); own != nullptr) {
        dropCache(*own);
    }
}

// Runs both with and without mutex_ held (spillLocked calls it under the lock), so it must not
// lock it. Adding ~0 subtracts 1 modulo 2^64.
void IPoolBase::dropCache(ThreadCache& cache) {
    cache.clears = clearsNow();
    for (std::size_t k = 0; k < cache.count; ++k) {
        bump(cache.pooledCount, ~std::uint64_t{0});
        bump(cache.pooledBytes, std::uint64_t{0} - cache.items[k].second);
        deleteObject_(cache.items[k].first);
    }
    cache.count = 0;
}

void IPoolBase::refill(ThreadCache& cache) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Callers pass an empty cache, so a batch of 32 fits. With 40 objects listed, indexes 8 to 39
    // move and 8 remain; the kept counts stay put, since the objects are still kept.
    const std::size_t count = std::min(kTradeBatch, free_.size());
    // The shared list's most recent object ends on top of the thread's.
    for (std::size_t k = free_.size() - count; k < free_.size(); ++k) {
        cache.items[cache.count++] = free_[k];
    }
    free_.resize(free_.size() - count);
}

// Moves the thread's `count` oldest objects to the shared list; they stay
// counted as kept. An object the list has no room for is deleted. Objects
// kept before the last deleteKeptObjects are deleted instead.
void IPoolBase::spillLocked(ThreadCache& cache, std::size_t count) {
    if (cache.clears != clearsNow()) {
        dropCache(cache);
        return;
    }
    count = std::min(count, cache.count);
    for (std::size_t k = 0; k < count; ++k) {
        const Kept kept = cache.items[k];
        try {
            free_.push_back(kept);
        } catch (const std::bad_alloc&) {
            bump(cache.pooledCount, ~std::uint64_t{0});
            bump(cache.pooledBytes, std::uint64_t{0} - kept.second);
            deleteObject_(kept.first);
        }
    }
    // Closes the gap so that the newest stay on top; copying forward is valid for this overlap
    // because the destination starts before the source.
    std::copy(cache.items + count, cache.items + cache.count, cache.items);
    cache.count -= count;
}

void IPoolBase::retireLocked(ThreadCache& cache) {
    spillLocked(cache, cache.count);
    // Read after the spill, which may still lower the kept counts. Adding them and removing the
    // cache under one lock means that no total misses them or counts them twice.
    const OutsideCounts counts = countsOf(cache);
    allocations_ += counts.allocations;
    releases_ += counts.releases;
    hits_ += counts.hits;
    misses_ += counts.misses;
    pooledCount_ += counts.pooledCount;
    pooledBytes_ += counts.pooledBytes;
    caches_.erase(std::remove(caches_.begin(), caches_.end(), &cache), caches_.end());
    cache.pool.store(nullptr, std::memory_order_relaxed);
}

IPoolBase::OutsideCounts IPoolBase::countsOf(const ThreadCache& cache) {
    OutsideCounts counts;
    counts.releases = cache.releases.load(std::memory_order_relaxed);
    counts.hits = cache.hits.load(std::memory_order_relaxed);
    counts.misses = cache.misses.load(std::memory_order_relaxed);
    counts.allocations = counts.hits + counts.misses;
    counts.pooledCount = cache.pooledCount.load(std::memory_order_relaxed);
    counts.pooledBytes = cache.pooledBytes.load(std::memory_order_relaxed);
    return counts;
}

IPoolBase::OutsideCounts IPoolBase::outsideCountsLocked() const {
    OutsideCounts sum;
    for (const ThreadCache* cache : caches_) {
        sum += countsOf(*cache);
    }
    return sum;
}

IPoolBase::OutsideCounts IPoolBase::totalsLocked() const {
    OutsideCounts totals = outsideCountsLocked();
    totals.allocations += allocations_;
    totals.releases += releases_;
    totals.hits += hits_;
    totals.misses += misses_;
    totals.pooledCount += pooledCount_;
    totals.pooledBytes += pooledBytes_;
    return totals;
}

std::uint64_t IPoolBase::activeLocked() const {
    const OutsideCounts totals = totalsLocked();
    // Blocks are read one after another, so a release by one thread can be seen before the
    // matching hand-out by another. Clamping to 0 avoids a huge wrapped value that maxActive would
    // take as full.
    return totals.allocations > totals.releases ? totals.allocations - totals.releases : 0;
}

bool IPoolBase::countReleaseLocked(std::uint64_t size) {
    ++releases_;
    if (maxPooledBytes_ != 0) {
        const std::uint64_t pooledBytes = totalsLocked().pooledBytes;
        // Compares by subtraction so that a large size cannot overflow the sum; the first test
        // keeps the subtraction from wrapping. With a limit of 1000 and 900 kept, 100 fits and 101
        // does not.
        return pooledBytes <= maxPooledBytes_ && size <= maxPooledBytes_ - pooledBytes;
    }
    // With a limit of 10, an object is kept while 9 are held and refused at 10.
    return maxPooled_ == 0 || totalsLocked().pooledCount < maxPooled_;
}
