#include "foundation/BufferPool.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <stdexcept>

namespace {

// Buffers one thread keeps of one pool, and how many move between it and the
// shared list at once: a thread that only takes (or only gives back) takes
// the pool lock once per kTradeBatch buffers.
constexpr std::size_t kCacheSlots = 64;
constexpr std::size_t kTradeBatch = 32;
// Pools one thread keeps caches of; a thread using more goes through the lock
// for the others.
constexpr std::size_t kThreadPools = 8;

std::atomic<std::uint64_t> gNextPoolId{1};

// Orders a thread's end against the destruction of the pools it cached: both
// take it, so neither side reaches a pool or a cache the other has freed.
// Never destroyed (threads may end during static destruction).
std::mutex& cacheRegistryMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// A counter written only by its owning thread: no locked instruction.
void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace

struct BufferPool::ThreadCache {
    // Null once the pool is gone; written under the registry mutex and the
    // pool's lock.
    BufferPool* pool = nullptr;
    // Kept buffers, the most recently returned at items[count - 1]. Owned by
    // the thread (the pool's lock when it trades, the registry mutex when the
    // pool or the thread ends).
    std::size_t count = 0;
    Kept items[kCacheSlots];
    // The thread's hand-outs and give-backs, added up by the statistics.
    std::atomic<std::uint64_t> allocations{0};
    std::atomic<std::uint64_t> releases{0};
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> misses{0};
    std::atomic<std::uint64_t> pooledCount{0};
    std::atomic<std::uint64_t> pooledBytes{0};
};

// The calling thread's caches, by pool id; plain thread-local data (no
// construction guard on the hot path). The owner object, made with the first
// cache, gives them back when the thread ends.
class BufferPoolThreadCaches {
public:
    struct Slot {
        std::uint64_t poolId;
        BufferPool::ThreadCache* cache;
    };

    static Slot* slots() { return tSlots; }

    static BufferPool::ThreadCache* attach(BufferPool& pool) {
        if (tEnded) {
            return nullptr;
        }
        tOwner.touch();
        std::lock_guard<std::mutex> registry(cacheRegistryMutex());
        Slot* free = nullptr;
        for (Slot& slot : tSlots) {
            if (slot.cache == nullptr || slot.cache->pool == nullptr) {
                free = &slot;
                break;
            }
        }
        if (free == nullptr) {
            return nullptr;
        }
        delete free->cache;  // of a pool that is gone
        *free = Slot{0, nullptr};
        auto* cache = new (std::nothrow) BufferPool::ThreadCache;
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
            cache->pool = &pool;
        }
        *free = Slot{pool.id_, cache};
        return cache;
    }

private:
    struct Owner {
        void touch() { touched = true; }
        bool touched = false;
        ~Owner() {
            tEnded = true;
            std::lock_guard<std::mutex> registry(cacheRegistryMutex());
            for (Slot& slot : tSlots) {
                if (slot.cache != nullptr && slot.cache->pool != nullptr) {
                    BufferPool& pool = *slot.cache->pool;
                    std::lock_guard<std::mutex> lock(pool.mutex_);
                    pool.retireLocked(*slot.cache);
                }
                delete slot.cache;
                slot = Slot{0, nullptr};
            }
        }
    };

    static thread_local Slot tSlots[kThreadPools];
    static thread_local bool tEnded;
    static thread_local Owner tOwner;
};

thread_local BufferPoolThreadCaches::Slot BufferPoolThreadCaches::tSlots[kThreadPools] = {};
thread_local bool BufferPoolThreadCaches::tEnded = false;
thread_local BufferPoolThreadCaches::Owner BufferPoolThreadCaches::tOwner;

BufferPool::BufferPool() : id_(gNextPoolId.fetch_add(1, std::memory_order_relaxed)) {}

BufferPool::~BufferPool() {
    {
        std::lock_guard<std::mutex> registry(cacheRegistryMutex());
        std::lock_guard<std::mutex> lock(mutex_);
        for (ThreadCache* cache : caches_) {
            for (std::size_t k = 0; k < cache->count; ++k) {
                delete cache->items[k].first;
            }
            cache->count = 0;
            cache->pool = nullptr;
        }
        caches_.clear();
    }
    for (const auto& [buffer, size] : free_) {
        delete buffer;
    }
}

void BufferPool::setMaxPooledBytes(std::uint64_t bytes) {
    IPoolBase::setMaxPooledBytes(bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    updateLimitedLocked();
}

void BufferPool::setMaxPooled(std::uint64_t count) {
    IPoolBase::setMaxPooled(count);
    std::lock_guard<std::mutex> lock(mutex_);
    updateLimitedLocked();
}

void BufferPool::setMaxActive(std::uint64_t count) {
    IPoolBase::setMaxActive(count);
    std::lock_guard<std::mutex> lock(mutex_);
    updateLimitedLocked();
}

void BufferPool::updateLimitedLocked() {
    limited_.store(hasLimitsLocked(), std::memory_order_relaxed);
}

BufferPool::ThreadCache* BufferPool::existingThreadCache() const {
    BufferPoolThreadCaches::Slot* slots = BufferPoolThreadCaches::slots();
    for (std::size_t k = 0; k < kThreadPools; ++k) {
        if (slots[k].poolId == id_) {
            return slots[k].cache;
        }
    }
    return nullptr;
}

BufferPool::ThreadCache* BufferPool::threadCache() {
    ThreadCache* cache = existingThreadCache();
    return cache != nullptr ? cache : BufferPoolThreadCaches::attach(*this);
}

ReferencedBuffer* BufferPool::allocate(const void* data, std::uint64_t length) {
    ReferencedBuffer* buffer = nullptr;
    ThreadCache* cache = limited_.load(std::memory_order_relaxed) ? nullptr : threadCache();
    if (cache != nullptr) {
        if (cache->count == 0) {
            refill(*cache);
        }
        if (cache->count != 0) {
            const Kept kept = cache->items[--cache->count];
            buffer = kept.first;
            bump(cache->allocations);
            bump(cache->hits);
            bump(cache->pooledCount, ~std::uint64_t{0});
            bump(cache->pooledBytes, std::uint64_t{0} - kept.second);
        } else {
            buffer = new ReferencedBuffer(this);
            bump(cache->allocations);
            bump(cache->misses);
        }
    } else {
        buffer = allocateLocked();
        if (buffer == nullptr) {
            return nullptr;
        }
    }
    if (!buffer->peerAddress().isFixed()) {
        buffer->peerAddress().setLength(0);
    }
    try {
        buffer->assign(data, length);
    } catch (const std::bad_alloc&) {
        release(buffer);
        return nullptr;
    } catch (const std::length_error&) {
        release(buffer);
        return nullptr;
    }
    buffer->adoptFirstReference();
    return buffer;
}

ReferencedBuffer* BufferPool::allocateLocked() {
    ReferencedBuffer* buffer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ThreadCache* own = existingThreadCache(); own != nullptr && own->count != 0) {
            spillLocked(*own, own->count);
        }
        if (!admitLocked()) {
            return nullptr;
        }
        if (!free_.empty()) {
            buffer = free_.back().first;
            countHitLocked(free_.back().second);
            free_.pop_back();
        } else {
            // Counted before the buffer is made, so that racing hand-outs
            // cannot pass maxActive together.
            countMissLocked();
        }
    }
    if (buffer == nullptr) {
        try {
            buffer = new ReferencedBuffer(this);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelMissLocked();
            throw;
        }
    }
    return buffer;
}

void BufferPool::release(ReferencedBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    const std::uint64_t size = accountedSize(*buffer);
    ThreadCache* cache = limited_.load(std::memory_order_relaxed) ? nullptr : threadCache();
    if (cache == nullptr) {
        releaseLocked(buffer, size);
        return;
    }
    if (cache->count == kCacheSlots) {
        spill(*cache, kTradeBatch);
    }
    cache->items[cache->count++] = Kept{buffer, size};
    bump(cache->releases);
    bump(cache->pooledCount);
    bump(cache->pooledBytes, size);
}

void BufferPool::releaseLocked(ReferencedBuffer* buffer, std::uint64_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ThreadCache* own = existingThreadCache(); own != nullptr && own->count != 0) {
            spillLocked(*own, own->count);
        }
        if (countReleaseLocked(size)) {
            try {
                free_.emplace_back(buffer, size);
                countKeptLocked(size);
                return;
            } catch (const std::bad_alloc&) {
                // The free list cannot grow: the buffer is deleted instead.
            }
        }
    }
    delete buffer;
}

void BufferPool::refill(ThreadCache& cache) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t count = std::min(kTradeBatch, free_.size());
    // The shared list's most recent buffer ends on top of the thread's.
    for (std::size_t k = free_.size() - count; k < free_.size(); ++k) {
        cache.items[cache.count++] = free_[k];
    }
    free_.resize(free_.size() - count);
}

void BufferPool::spill(ThreadCache& cache, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    spillLocked(cache, count);
}

// Moves the thread's `count` oldest buffers to the shared list; they stay
// counted as kept. A buffer the list has no room for is deleted.
void BufferPool::spillLocked(ThreadCache& cache, std::size_t count) {
    count = std::min(count, cache.count);
    for (std::size_t k = 0; k < count; ++k) {
        const Kept kept = cache.items[k];
        try {
            free_.push_back(kept);
        } catch (const std::bad_alloc&) {
            bump(cache.pooledCount, ~std::uint64_t{0});
            bump(cache.pooledBytes, std::uint64_t{0} - kept.second);
            delete kept.first;
        }
    }
    std::copy(cache.items + count, cache.items + cache.count, cache.items);
    cache.count -= count;
}

void BufferPool::retireLocked(ThreadCache& cache) {
    spillLocked(cache, cache.count);
    OutsideCounts counts;
    counts.allocations = cache.allocations.load(std::memory_order_relaxed);
    counts.releases = cache.releases.load(std::memory_order_relaxed);
    counts.hits = cache.hits.load(std::memory_order_relaxed);
    counts.misses = cache.misses.load(std::memory_order_relaxed);
    counts.pooledCount = cache.pooledCount.load(std::memory_order_relaxed);
    counts.pooledBytes = cache.pooledBytes.load(std::memory_order_relaxed);
    absorbLocked(counts);
    caches_.erase(std::remove(caches_.begin(), caches_.end(), &cache), caches_.end());
    cache.pool = nullptr;
}

IPoolBase::OutsideCounts BufferPool::outsideCountsLocked() const {
    OutsideCounts sum;
    for (const ThreadCache* cache : caches_) {
        sum.allocations += cache->allocations.load(std::memory_order_relaxed);
        sum.releases += cache->releases.load(std::memory_order_relaxed);
        sum.hits += cache->hits.load(std::memory_order_relaxed);
        sum.misses += cache->misses.load(std::memory_order_relaxed);
        sum.pooledCount += cache->pooledCount.load(std::memory_order_relaxed);
        sum.pooledBytes += cache->pooledBytes.load(std::memory_order_relaxed);
    }
    return sum;
}

std::uint64_t BufferPool::accountedSize(const ReferencedBuffer& buffer) {
    return buffer.data().capacity() + buffer.peerAddress().capacity() + kBufferOverheadBytes;
}
