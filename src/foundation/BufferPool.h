// BufferPool: a thread-safe pool of ReferencedBuffer objects.
//
// Released buffers are kept for reuse (the most recently returned first) up
// to the limits of IPoolBase; a kept buffer keeps its arrays, so steady
// traffic allocates nothing. Each buffer accounts as its two arrays'
// capacities + 152 bytes.
//
// While no limit is set, each thread keeps up to 64 buffers of its own: its
// hand-outs and give-backs take no lock and count in a block only it writes
// (the statistics add the blocks up). It trades buffers with the pool's shared
// list 32 at a time, and gives all of them back to it when it ends. A thread
// therefore reuses first the buffer it returned last. While a limit is set,
// every hand-out and give-back goes through the pool lock and the shared list,
// so the limits hold exactly; a thread's own buffers join the shared list at
// its next hand-out or give-back.
//
// The pool must outlive every buffer it handed out, and no thread may use it
// while it is destroyed; destroying it deletes only the kept buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/IPoolBase.h"
#include "foundation/ReferencedBuffer.h"

class BufferPool : public IPoolBase {
public:
    // Accounted size of a buffer object besides its arrays.
    static constexpr std::uint64_t kBufferOverheadBytes = 152;

    BufferPool();
    ~BufferPool() override;

    // A buffer holding `length` bytes (a copy of `data` when given; see
    // ReferencedBuffer::assign) with an empty peer-address area and one
    // reference for the caller. Null when maxActive buffers are out, or when
    // the bytes cannot be allocated.
    ReferencedBuffer* allocate(const void* data, std::uint64_t length);

    // Takes back a buffer whose last reference is gone (ReferencedBuffer
    // calls it); keeps it or deletes it by the limits. Null is ignored.
    void release(ReferencedBuffer* buffer);

    void setMaxPooledBytes(std::uint64_t bytes) override;
    void setMaxPooled(std::uint64_t count) override;
    void setMaxActive(std::uint64_t count) override;

private:
    struct ThreadCache;
    friend class BufferPoolThreadCaches;

    using Kept = std::pair<ReferencedBuffer*, std::uint64_t>;

    static std::uint64_t accountedSize(const ReferencedBuffer& buffer);

    OutsideCounts outsideCountsLocked() const override;
    // The calling thread's cache of this pool, made on its first use; null
    // when the thread cannot have one (too many pools, or it is ending).
    ThreadCache* threadCache();
    ThreadCache* existingThreadCache() const;
    // Hand-out and give-back through the lock, with the limits.
    ReferencedBuffer* allocateLocked();
    void releaseLocked(ReferencedBuffer* buffer, std::uint64_t size);
    // Moves buffers between a thread's cache and the shared list.
    void refill(ThreadCache& cache);
    void spill(ThreadCache& cache, std::size_t count);
    void spillLocked(ThreadCache& cache, std::size_t count);
    // A thread's cache leaves for good: its buffers join the shared list
    // and its counts the pool's.
    void retireLocked(ThreadCache& cache);
    void updateLimitedLocked();

    // Tells threads' caches of this pool from those of a pool destroyed
    // earlier at the same address.
    const std::uint64_t id_;
    // A limit is set: every operation goes through the lock.
    std::atomic<bool> limited_{false};
    // Kept buffers with the size they were accounted with; the back is the
    // most recently returned. Guarded by mutex_.
    std::vector<Kept> free_;
    // The threads' caches of this pool. Guarded by mutex_.
    std::vector<ThreadCache*> caches_;
};
