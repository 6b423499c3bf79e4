/*
 * Checks reference counting, two kinds of object pool and a ring buffer of 16-bit samples, first
 * step by step on one thread and then with several threads at once. The pool tests share one
 * cycle: take an object, release it, then read a PoolStats snapshot to learn whether it was kept,
 * deleted or handed out again. Pointer comparison proves reuse, and counters changed in
 * constructors and destructors prove deletion. Both pools also run through the same concurrent
 * template, so they must offer the same limit setters and statistics. The ring tests hold the
 * ring's own lock around their reads and writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/BufferPool.h"
#include "foundation/IObjectPool.h"
#include "foundation/ReferenceCountedObject.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/SafeRingBuffer.h"
#include "foundation/ThreadsafeObjectPool.h"

namespace {

// The result is a copy taken at the time of the call, so a test has to ask again after each step
// whose effect it wants to see.
PoolStats statsOf(const IPoolBase& pool) {
    PoolStats stats;
    pool.getStats(stats);
    return stats;
}

// Consecutive values make a copy that starts at the wrong place visible: bytes(20, 1) holds 1 to
// 20. Values wrap to 0 after 255.
std::vector<unsigned char> bytes(std::size_t n, unsigned char first = 0) {
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// ---------------------------------------------------------------------------
// ReferenceCountedObject

class Counted : public ReferenceCountedObject {
public:
    // The counter is borrowed and written by the destructor, so it must outlive the object. The
    // tests declare it first for that reason.
    explicit Counted(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
    ~Counted() override { destroyed_->fetch_add(1); }

private:
    std::atomic<int>* destroyed_;
};

TEST(ReferenceCountedObject, LastReleaseDestroys) {
    std::atomic<int> destroyed{0};
    auto* object = new Counted(&destroyed);
    // Construction takes no reference. addRef returns the count from before the increment, hence 0
    // and then 1 while the real count reaches 2.
    EXPECT_EQ(object->getReferenceCount(), 0);
    EXPECT_EQ(object->addRef(), 0);
    EXPECT_EQ(object->addRef(), 1);

    object->release();
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(object->getReferenceCount(), 1);
    // Goes from 1 to 0 and deletes the object, so only the outside counter may be read afterwards.
    object->release();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ReferenceCountedObject, ReleaseWithoutReferenceOnlyLowersTheCount) {
    std::atomic<int> destroyed{0};
    // Lives on the stack, so a release that deleted it would be an invalid delete. The count goes
    // from 0 to -1 without landing on 0, and the destructor runs only at the end of the scope.
    Counted object(&destroyed);
    object.release();
    EXPECT_EQ(object.getReferenceCount(), -1);
    EXPECT_EQ(destroyed.load(), 0);
}

TEST(ReferenceCountedObject, ConcurrentHoldersDestroyExactlyOnce) {
    std::atomic<int> destroyed{0};
    auto* object = new Counted(&destroyed);
    // Keeps the count at 1 or more while the threads run. Without it, one thread's release could
    // reach 0 and delete the object while another still uses the pointer.
    object->addRef();  // the creator's reference

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([object] {
            for (int i = 0; i < 20000; ++i) {
                object->addRef();
                object->release();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Each addRef was paired with a release, so 4 x 20000 pairs leave just the creator's
    // reference, and the next release is the one that destroys.
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(object->getReferenceCount(), 1);
    object->release();
    EXPECT_EQ(destroyed.load(), 1);
}

// ---------------------------------------------------------------------------
// ReferencedBuffer and BufferPool

TEST(ReferencedBuffer, AssignGrowsByTheCapacityRule) {
    ReferencedBuffer buffer(nullptr);
    const auto src = bytes(20, 1);

    // The first array gets one element more than the length: 10 + 1 = 11. The factor 2.5 shows
    // only in the next call, where an existing array is too small.
    buffer.assign(src.data(), 10);
    EXPECT_EQ(buffer.data().capacity(), 11u);
    buffer.assign(src.data(), 20);
    EXPECT_EQ(buffer.data().capacity(), 51u);  // 20 x 2.5 + 1
    // 5 bytes fit into 51, so the array stays and only the length shrinks. This is the one
    // in-place append counted below; the calls with 10 and 20 bytes are the two reallocations.
    buffer.assign(src.data(), 5);
    EXPECT_EQ(buffer.data().capacity(), 51u);
    EXPECT_EQ(buffer.data().length(), 5u);
    EXPECT_EQ(buffer.data().inPlaceAppends(), 1u);
    EXPECT_EQ(buffer.data().reallocations(), 2u);
    EXPECT_EQ(std::memcmp(buffer.data().data(), src.data(), 5), 0);
}

TEST(ReferencedBuffer, AssignWithoutBytesOrLength) {
    ReferencedBuffer buffer(nullptr);
    const auto src = bytes(8);

    // Set to a nonzero value so that the check for 0 below proves assign clears the kind.
    buffer.setKind(3);
    buffer.assign(nullptr, 1500);  // room to receive into
    EXPECT_EQ(buffer.data().length(), 1500u);
    EXPECT_EQ(buffer.data().capacity(), 1501u);
    EXPECT_EQ(buffer.kind(), 0u);

    buffer.assign(nullptr, 100);  // fits: no new array
    EXPECT_EQ(buffer.data().length(), 100u);
    EXPECT_EQ(buffer.data().capacity(), 1501u);

    // With length 0 the pointer decides: a non-null source empties the buffer but keeps its array,
    // while a null one, further down, also frees the array.
    buffer.assign(src.data(), 0);  // empty, array kept
    EXPECT_EQ(buffer.data().length(), 0u);
    EXPECT_EQ(buffer.data().capacity(), 1501u);

    buffer.assign(nullptr, 0);  // array freed
    EXPECT_EQ(buffer.data().data(), nullptr);
    EXPECT_EQ(buffer.data().capacity(), 0u);
}

TEST(ReferencedBuffer, FixedPayloadIsLeftAlone) {
    ReferencedBuffer buffer(nullptr);
    const auto src = bytes(8, 10);
    buffer.assign(src.data(), 8);
    // Must come after assign, which would set the kind back to 0, and before the payload is fixed,
    // so that the later check for 3 shows the refused calls left it alone.
    buffer.setKind(3);
    buffer.data().setFixed(true);

    const unsigned char* before = buffer.data().data();
    // Had this been copied, the first byte would be 11 instead of 10 and the length 4 instead of
    // 8. A refused assign still returns the existing array.
    EXPECT_EQ(buffer.assign(src.data() + 1, 4), before);
    EXPECT_EQ(buffer.assign(nullptr, 0), before);
    EXPECT_EQ(buffer.data().length(), 8u);
    EXPECT_EQ(buffer.kind(), 3u);
    EXPECT_EQ(std::memcmp(buffer.data().data(), src.data(), 8), 0);
}

TEST(ReferencedBuffer, WithoutPoolLastReleaseDeletes) {
    // Has to come from the heap, because with no pool to go back to the last release deletes it.
    auto* buffer = new ReferencedBuffer(nullptr);
    buffer->addRef();
    buffer->release();  // leak checking under ASan catches a missed delete
}

TEST(BufferPool, AllocateCopiesAndEmptiesThePeerAddress) {
    BufferPool pool;
    const auto src = bytes(64, 7);
    // A buffer comes with one reference that belongs to the caller, so a single release without
    // any addRef sends it back.
    ReferencedBuffer* buffer = pool.allocate(src.data(), src.size());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->pool(), &pool);
    EXPECT_EQ(buffer->getReferenceCount(), 1);
    EXPECT_EQ(buffer->data().length(), 64u);
    EXPECT_EQ(std::memcmp(buffer->data().data(), src.data(), 64), 0);

    // Leaves traces of a first use, 16 address bytes and a kind, that the next hand-out must not
    // show. The address array gets 16 + 1 = 17 elements.
    buffer->peerAddress().assign(src.data(), 16);
    buffer->setKind(3);
    buffer->release();

    // The pool keeps just the one buffer, so the same pointer must come back. A null source with a
    // length gives a buffer with room for 1500 bytes.
    ReferencedBuffer* again = pool.allocate(nullptr, 1500);
    ASSERT_EQ(again, buffer);
    EXPECT_EQ(again->getReferenceCount(), 1);
    EXPECT_EQ(again->peerAddress().length(), 0u);
    EXPECT_EQ(again->peerAddress().capacity(), 17u);  // the array stays for the next sender
    EXPECT_EQ(again->kind(), 0u);
    EXPECT_EQ(again->data().length(), 1500u);
    again->release();
}

TEST(BufferPool, WithoutLimitsKeepsEveryBufferAndReusesTheLastReturned) {
    BufferPool pool;
    ReferencedBuffer* a = pool.allocate(nullptr, 10);
    ReferencedBuffer* b = pool.allocate(nullptr, 10);
    ReferencedBuffer* c = pool.allocate(nullptr, 10);
    // The order of these releases matters: kept buffers are handed out last in, first out, so c
    // comes back before b.
    a->release();
    b->release();
    c->release();

    PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.pooledCount, 3u);
    EXPECT_EQ(stats.releases, 3u);
    EXPECT_EQ(stats.misses, 3u);
    EXPECT_EQ(stats.active, 0u);

    EXPECT_EQ(pool.allocate(nullptr, 10), c);
    EXPECT_EQ(pool.allocate(nullptr, 10), b);
    // The pool was empty for the first three calls, which were misses, and served the last two,
    // which are hits. Only a is still kept, while c and b are active.
    stats = statsOf(pool);
    EXPECT_EQ(stats.hits, 2u);
    EXPECT_EQ(stats.pooledCount, 1u);
    EXPECT_EQ(stats.active, 2u);
    c->release();
    b->release();
}

TEST(BufferPool, MaxActiveDeniesAndAReleaseMakesRoom) {
    BufferPool pool;
    pool.setMaxActive(2);
    ReferencedBuffer* a = pool.allocate(nullptr, 10);
    ReferencedBuffer* b = pool.allocate(nullptr, 10);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // At the limit the call returns null at once instead of waiting for a release, and the refusal
    // is counted as a denial.
    EXPECT_EQ(pool.allocate(nullptr, 10), nullptr);
    EXPECT_EQ(statsOf(pool).denials, 1u);

    // Active drops from 2 to 1, which makes room again. The returned buffer is reused, so the call
    // counts as a hit.
    b->release();
    ReferencedBuffer* c = pool.allocate(nullptr, 10);
    EXPECT_EQ(c, b);
    EXPECT_EQ(statsOf(pool).hits, 1u);
    a->release();
    c->release();
}

TEST(BufferPool, MaxPooledKeepsTheFirstAndDeletesTheRest) {
    BufferPool pool;
    pool.setMaxPooled(1);
    ReferencedBuffer* a = pool.allocate(nullptr, 10);
    ReferencedBuffer* b = pool.allocate(nullptr, 10);
    a->release();
    // One buffer is kept already, so this one is deleted and b must not be used any more. It still
    // counts as a release.
    b->release();

    const PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.releases, 2u);
    EXPECT_EQ(stats.pooledCount, 1u);
    // 11 is the array capacity for a length of 10, and 152 is added for each buffer whatever it
    // holds.
    EXPECT_EQ(stats.pooledBytes, 11u + 152u);
    EXPECT_EQ(pool.allocate(nullptr, 10), a);
    a->release();
}

TEST(BufferPool, MaxPooledBytesCountsArraysPlus152) {
    BufferPool pool;
    pool.setMaxPooledBytes(2000);
    pool.setMaxPooled(1);                               // replaced by the byte limit
    ReferencedBuffer* a = pool.allocate(nullptr, 999);  // capacity 1000
    ReferencedBuffer* b = pool.allocate(nullptr, 999);
    ReferencedBuffer* c = pool.allocate(nullptr, 10);
    // The sums below build on these two capacities: 1000 + 0 + 152 = 1152 for a and for b, and 11
    // + 152 = 163 for c.
    ASSERT_EQ(a->data().capacity(), 1000u);
    ASSERT_EQ(a->peerAddress().capacity(), 0u);

    a->release();
    EXPECT_EQ(statsOf(pool).pooledBytes, 1152u);
    b->release();  // 2304 > 2000: deleted
    EXPECT_EQ(statsOf(pool).pooledCount, 1u);
    c->release();  // 1152 + 163 fits: kept, beyond maxPooled
    PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.pooledCount, 2u);
    EXPECT_EQ(stats.pooledBytes, 1152u + 163u);

    // Lowering a limit does not trim what is kept.
    pool.setMaxPooledBytes(100);
    // Both buffers stay although their 1315 bytes are far above 100. A limit is tested when a
    // buffer comes back, not when the limit is set.
    stats = statsOf(pool);
    EXPECT_EQ(stats.pooledCount, 2u);

    // A hand-out takes the buffer's accounted size out again.
    ReferencedBuffer* d = pool.allocate(nullptr, 10);
    // c was returned last, so it comes first, and the total falls from 1315 to 1152.
    EXPECT_EQ(d, c);
    EXPECT_EQ(statsOf(pool).pooledBytes, 1152u);
    d->release();  // over the new limit: deleted
    EXPECT_EQ(statsOf(pool).pooledCount, 1u);
}

TEST(BufferPool, DescribeText) {
    BufferPool pool;
    // Before the first allocation the percentages have nothing to divide by, and the text must
    // still show 0.00%.
    EXPECT_EQ(pool.describe(),
              "ALC:0, RLS:0, DEN:0 (0.00%), MPL:0, PLD:0, ACT:0, MAC:0, HIT:0 (0.00%), MIS:0 (0.00%), PB:0");

    pool.setMaxActive(2);
    pool.setMaxPooled(5);
    ReferencedBuffer* a = pool.allocate(nullptr, 10);
    ReferencedBuffer* b = pool.allocate(nullptr, 10);
    EXPECT_EQ(pool.allocate(nullptr, 10), nullptr);
    a->release();
    // Served with the buffer a just returned, so it is the one hit. It also takes the active count
    // back to 2.
    ReferencedBuffer* c = pool.allocate(nullptr, 10);
    // The refused call is not part of ALC, yet DEN is given as a share of it: 1 of 3 is 33.33%.
    // Hits and misses use the same base, 1 and 2 of 3.
    EXPECT_EQ(pool.describe(),
              "ALC:3, RLS:1, DEN:1 (33.33%), MPL:5, PLD:0, ACT:2, MAC:2, HIT:1 (33.33%), MIS:2 (66.67%), PB:0");
    b->release();
    EXPECT_EQ(pool.describe(),
              "ALC:3, RLS:2, DEN:1 (33.33%), MPL:5, PLD:1, ACT:1, MAC:2, HIT:1 (33.33%), MIS:2 (66.67%), PB:163");

    const PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.maxActive, 2u);
    EXPECT_EQ(stats.maxPooled, 5u);
    EXPECT_EQ(stats.maxPooledBytes, 0u);
    // The statistics carry the unrounded share; rounding to two decimals belongs to the text.
    EXPECT_FLOAT_EQ(stats.denyPercent, 100.0f / 3);
    c->release();
}

TEST(BufferPool, DenyPercentMayExceedOneHundred) {
    BufferPool pool;
    pool.setMaxActive(1);
    ReferencedBuffer* a = pool.allocate(nullptr, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pool.allocate(nullptr, 1), nullptr);
    }
    // Denials are divided by the successful allocations, here 3 / 1, so the value is not a share
    // of all calls and has no upper bound of 100.
    EXPECT_FLOAT_EQ(statsOf(pool).denyPercent, 300.0f);
    a->release();
}

TEST(BufferPool, BufferSharedByThreadsReturnsOnce) {
    BufferPool pool;
    ReferencedBuffer* buffer = pool.allocate(nullptr, 100);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Taken before the thread starts. If the thread took it itself, the release below the loop
        // could be the last one and return the buffer before the thread got to it.
        buffer->addRef();  // one reference per task handed the buffer
        threads.emplace_back([buffer] {
            for (int i = 0; i < 5000; ++i) {
                buffer->addRef();
                buffer->release();
            }
            buffer->release();
        });
    }
    // Gives up the reference from allocate while the threads may still be running, so whichever
    // thread drops the last reference returns the buffer.
    buffer->release();
    for (auto& t : threads) {
        t.join();
    }
    const PoolStats stats = statsOf(pool);
    // Release was called 4 x 5001 + 1 = 20005 times, but only the call that reaches 0 counts as a
    // return to the pool.
    EXPECT_EQ(stats.releases, 1u);
    EXPECT_EQ(stats.pooledCount, 1u);
}

// Buffers taken on one thread and returned on others: each thread's
// hand-outs and give-backs count, a thread's buffers go back to the pool when
// it ends, and a pool destroyed while a thread still holds some of its
// buffers frees them (leak checking catches a missed one).
TEST(BufferPool, BuffersCrossThreadsAndReturnWhenAThreadEnds) {
    BufferPool pool;
    std::vector<ReferencedBuffer*> taken;
    for (int k = 0; k < 200; ++k) {
        taken.push_back(pool.allocate(nullptr, 100));
    }
    std::thread giver([&taken] {
        for (ReferencedBuffer* buffer : taken) {
            buffer->release();
        }
    });
    // The counts below need the thread to have ended, since that is when its buffers go back to
    // the pool.
    giver.join();
    PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.allocations, 200u);
    EXPECT_EQ(stats.releases, 200u);
    EXPECT_EQ(stats.pooledCount, 200u);
    // Each buffer counts 100 + 1 bytes of array plus 152, so the pool holds 200 x 253 = 50600.
    EXPECT_EQ(stats.pooledBytes, 200u * (101u + 152u));
    EXPECT_EQ(stats.active, 0u);

    // Served from the returned buffers; the last one returned comes first.
    ReferencedBuffer* again = pool.allocate(nullptr, 10);
    EXPECT_EQ(again, taken.back());
    stats = statsOf(pool);
    EXPECT_EQ(stats.hits, 1u);
    EXPECT_EQ(stats.misses, 200u);
    EXPECT_EQ(stats.pooledCount, 199u);
    again->release();

    // A limit set later applies at once, whichever thread kept the buffers.
    pool.setMaxActive(1);
    ReferencedBuffer* only = pool.allocate(nullptr, 10);
    ASSERT_NE(only, nullptr);
    // One buffer is out and the limit is 1, so this is refused although 199 buffers lie ready.
    EXPECT_EQ(pool.allocate(nullptr, 10), nullptr);
    only->release();
    stats = statsOf(pool);
    EXPECT_EQ(stats.denials, 1u);
    // A refused call is neither hit nor miss: 2 hits and 200 misses make the 202 allocations.
    EXPECT_EQ(stats.hits + stats.misses, stats.allocations);
    EXPECT_EQ(stats.pooledCount, 200u);

    // On the heap so that it can be destroyed in the middle of the test while the holder thread
    // lives on.
    auto doomed = std::make_unique<BufferPool>();
    // Orders the two threads: 1 means the holder has kept a buffer, 2 means the pool is gone.
    std::atomic<int> step{0};
    std::thread holder([&] {
        doomed->allocate(nullptr, 10)->release();  // kept by this thread
        step = 1;
        while (step.load() != 2) {
            std::this_thread::yield();
        }
        // The thread goes on using pools after the one it kept a buffer for has been destroyed,
        // and then ends. Neither may touch the buffer that went with the old pool.
        BufferPool other;
        other.allocate(nullptr, 10)->release();
    });
    while (step.load() != 1) {
        std::this_thread::yield();
    }
    // The holder only spins at this point, so no call is running on the pool while it is
    // destroyed.
    doomed.reset();
    step = 2;
    holder.join();
}

// Several threads take and return through one pool; the limit of active
// objects holds at every moment and the counters add up.
template <typename Pool, typename Take, typename Give>
void hammer(Pool& pool, Take take, Give give) {
    // Four threads holding two objects each want up to 8 at once, more than the 6 allowed, so
    // refusals can occur and the limit is really tested.
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    constexpr std::uint64_t kMaxActive = 6;
    pool.setMaxActive(kMaxActive);
    pool.setMaxPooled(3);

    std::atomic<std::uint64_t> out{0};
    std::atomic<std::uint64_t> peak{0};
    std::atomic<std::uint64_t> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto* first = take(pool);
                auto* second = take(pool);
                for (auto* object : {first, second}) {
                    // A refusal is a normal result here. It is counted so that the pool's own
                    // number of denials can be compared at the end.
                    if (object == nullptr) {
                        refused.fetch_add(1);
                        continue;
                    }
                    const std::uint64_t now = out.fetch_add(1) + 1;
                    std::uint64_t seen = peak.load();
                    // Raises the peak to now unless another thread has stored a higher value. A
                    // failed exchange loads the current peak into seen: with now 5 and seen 4, a
                    // rival's 6 ends the loop.
                    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                    }
                }
                for (auto* object : {first, second}) {
                    if (object != nullptr) {
                        // Lowered before the object goes back. The other way round, another thread
                        // could take the freed place and raise the counter to 7 while the pool
                        // itself never went above 6.
                        out.fetch_sub(1);
                        give(object);
                    }
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const PoolStats stats = statsOf(pool);
    EXPECT_LE(peak.load(), kMaxActive);
    // Every object taken was given back, and each of the 4 x 5000 x 2 = 40000 calls ended as an
    // allocation or a denial.
    EXPECT_EQ(stats.allocations, stats.releases);
    EXPECT_EQ(stats.allocations + stats.denials, std::uint64_t{kThreads} * kRounds * 2);
    EXPECT_EQ(stats.denials, refused.load());
    EXPECT_EQ(stats.hits + stats.misses, stats.allocations);
    EXPECT_LE(stats.pooledCount, 3u);
}

TEST(BufferPool, ConcurrentHandOutsRespectTheLimits) {
    BufferPool pool;
    hammer(
        pool, [](BufferPool& p) { return p.allocate("datagram", 8); }, [](ReferencedBuffer* b) { b->release(); });
}

// ---------------------------------------------------------------------------
// ThreadsafeObjectPool

std::atomic<int> gLiveThings{0};

// A pooled type like the packets: a payload that keeps its array, unless it
// grew past 1000 bytes, which reset gives back.
class PooledThing : public IPooledObject {
public:
    // Fixed part of the accounted size, so an object with an empty payload still counts as 80
    // bytes.
    static constexpr std::uint64_t kOverhead = 80;

    // Constructor and destructor keep the number of live objects, which lets a test tell a kept
    // object from a deleted one without touching its pointer.
    PooledThing() { gLiveThings.fetch_add(1); }
    ~PooledThing() override { gLiveThings.fetch_sub(1); }

    // Keeps arrays of up to 1000 elements for reuse and frees larger ones, so pooledSize can be
    // smaller after a reset than before it. The call counter shows how often the pool resets an
    // object.
    void reset() override {
        ++resets;
        if (payload.capacity() > 1000) {
            payload.deallocate();
        }
        payload.setLength(0);
    }
    // Uses the capacity, not the length, because a kept array costs memory even when it is empty.
    std::uint64_t pooledSize() const override { return payload.capacity() + kOverhead; }

    SmartBuffer<unsigned char> payload;
    int resets = 0;
};

// Gives each test its own pool and checks at the end that no object is left alive. A test must
// therefore release everything it takes, since clear deletes only what is kept, not what is still
// handed out.
class ObjectPoolTest : public testing::Test {
protected:
    void SetUp() override { gLiveThings = 0; }
    void TearDown() override {
        // Needed before the check, because the pool member itself is destroyed only after
        // TearDown.
        pool_.clear();
        EXPECT_EQ(gLiveThings.load(), 0);
    }

    ThreadsafeObjectPool<PooledThing> pool_;
};

TEST_F(ObjectPoolTest, CreateMakesOrReusesAResetObject) {
    PooledThing* thing = pool_.create();
    ASSERT_NE(thing, nullptr);
    EXPECT_EQ(thing->pool(), &pool_);
    // Even a newly made object is reset once before it is handed out.
    EXPECT_EQ(thing->resets, 1);
    EXPECT_EQ(statsOf(pool_).misses, 1u);

    const auto src = bytes(40);
    thing->payload.assign(src.data(), 40);
    thing->release();  // through IPooledObject, back to its pool
    PoolStats stats = statsOf(pool_);
    EXPECT_EQ(stats.pooledCount, 1u);
    // The payload of 40 bytes has a capacity of 41, so the pool counts 41 + 80 = 121 although the
    // length is already 0.
    EXPECT_EQ(stats.pooledBytes, 41u + PooledThing::kOverhead);
    EXPECT_EQ(thing->payload.length(), 0u);

    IObjectPool& asInterface = pool_;
    IPooledObject* again = asInterface.create();
    EXPECT_EQ(again, thing);
    // One reset when it was made, one on give-back and one on this hand-out.
    EXPECT_EQ(thing->resets, 3);                // on give-back and on hand-out
    EXPECT_EQ(thing->payload.capacity(), 41u);  // storage kept
    stats = statsOf(pool_);
    EXPECT_EQ(stats.hits, 1u);
    EXPECT_EQ(stats.pooledBytes, 0u);
    asInterface.release(again);
    // Null is ignored and not counted: releases stays at 2.
    asInterface.release(nullptr);
    EXPECT_EQ(statsOf(pool_).releases, 2u);
}

TEST_F(ObjectPoolTest, ObjectWithoutPoolDeletesItselfOnRelease) {
    // Made directly instead of by a pool, so release has nowhere to return it and deletes it.
    auto* loose = new PooledThing;
    EXPECT_EQ(gLiveThings.load(), 1);
    loose->release();
    EXPECT_EQ(gLiveThings.load(), 0);
}

TEST_F(ObjectPoolTest, LimitsUseTheSizeInUseAndKeepTheSizeAfterReset) {
    pool_.setMaxPooledBytes(1000);
    PooledThing* big = pool_.create();
    PooledThing* small = pool_.create();
    big->payload.allocate(1999);  // in use 2000 + 80 > 1000, although reset frees the payload
    small->payload.allocate(99);  // 100 + 80
    // The limit is compared with the size before the reset, 2080, so the object is deleted.
    // Comparing after the reset would see only 80 and keep it.
    big->release();
    small->release();
    PoolStats stats = statsOf(pool_);
    EXPECT_EQ(stats.releases, 2u);
    EXPECT_EQ(stats.pooledCount, 1u);
    EXPECT_EQ(stats.pooledBytes, 180u);
    EXPECT_EQ(gLiveThings.load(), 1);

    pool_.setMaxPooledBytes(5000);
    // The earlier big object no longer exists; the variable now names the kept one, whose payload
    // grows to 2000 here.
    big = pool_.create();  // the small one, from the free list
    big->payload.allocate(1999);
    big->release();  // 2080 fits; kept as 80 after its reset
    stats = statsOf(pool_);
    EXPECT_EQ(stats.pooledCount, 1u);
    // Admission and accounting use different sizes: 2080 is checked against 5000, then the reset
    // frees the array and only 80 is added to the total.
    EXPECT_EQ(stats.pooledBytes, PooledThing::kOverhead);
}

TEST_F(ObjectPoolTest, MaxActiveAndMaxPooled) {
    pool_.setMaxActive(2);
    pool_.setMaxPooled(1);
    PooledThing* a = pool_.create();
    PooledThing* b = pool_.create();
    EXPECT_EQ(pool_.create(), nullptr);
    a->release();
    b->release();  // one kept already: deleted
    EXPECT_EQ(gLiveThings.load(), 1);
    // The kept object is a, because b came back when the single place was taken.
    EXPECT_EQ(pool_.create(), a);
    EXPECT_EQ(pool_.describe(),
              "ALC:3, RLS:2, DEN:1 (33.33%), MPL:1, PLD:0, ACT:1, MAC:2, HIT:1 (33.33%), MIS:2 (66.67%), PB:0");
    a->release();
}

TEST_F(ObjectPoolTest, ClearDeletesKeptObjectsOnly) {
    PooledThing* kept = pool_.create();
    PooledThing* out = pool_.create();
    kept->payload.allocate(10);
    kept->release();
    pool_.clear();

    const PoolStats stats = statsOf(pool_);
    EXPECT_EQ(stats.pooledCount, 0u);
    EXPECT_EQ(stats.pooledBytes, 0u);
    // Clearing changes what is kept but not the history: allocations and releases keep their
    // values.
    EXPECT_EQ(stats.allocations, 2u);
    EXPECT_EQ(stats.releases, 1u);
    EXPECT_EQ(gLiveThings.load(), 1);
    // An object that was out during clear is still valid and returns normally. TearDown then
    // deletes it.
    out->release();
}

TEST(ThreadsafeObjectPool, DestroyingThePoolDeletesKeptObjects) {
    // Runs without the fixture, so the shared counter has to be set to 0 here.
    gLiveThings = 0;
    {
        ThreadsafeObjectPool<PooledThing> pool;
        PooledThing* a = pool.create();
        PooledThing* b = pool.create();
        a->release();
        b->release();
        // Two live objects show that the releases kept them, so the drop to 0 after the scope
        // comes from the pool's destructor.
        EXPECT_EQ(gLiveThings.load(), 2);
    }
    EXPECT_EQ(gLiveThings.load(), 0);
}

// Waits for exactly this value and has no time limit, so the other side must not move past a step
// before the waiter has seen it. The handshakes below take turns for that reason.
void waitFor(const std::atomic<int>& step, int value) {
    while (step.load() != value) {
        std::this_thread::yield();
    }
}

// Objects given back on threads that then end stay kept and counted; clear
// deletes at once what the pool and the calling thread keep, and what a
// living thread keeps at its next hand-out or when it ends.
TEST_F(ObjectPoolTest, ObjectsKeptByOtherThreadsAreCountedAndCleared) {
    std::vector<PooledThing*> taken;
    for (int k = 0; k < 100; ++k) {
        taken.push_back(pool_.create());
    }
    std::thread([&taken] {
        for (PooledThing* thing : taken) {
            thing->release();
        }
    }).join();
    PoolStats stats = statsOf(pool_);
    EXPECT_EQ(stats.releases, 100u);
    EXPECT_EQ(stats.pooledCount, 100u);
    EXPECT_EQ(stats.pooledBytes, 100u * PooledThing::kOverhead);
    EXPECT_EQ(stats.active, 0u);
    PooledThing* again = pool_.create();
    // The order of return survives the end of the thread: the object released last is handed out
    // first.
    EXPECT_EQ(again, taken.back());
    again->release();

    // Steps of the handshake: 1 the keeper holds kept objects, 2 the pool was cleared, 3 the
    // keeper has taken and returned a new object, 4 the pool was cleared again.
    std::atomic<int> step{0};
    std::thread keeper([&] {
        pool_.create()->release();  // kept by this thread with some taken from the pool
        step = 1;
        waitFor(step, 2);
        // This hand-out first drops what the thread kept from before the clear and then makes a
        // new object, so exactly one is alive.
        PooledThing* fresh = pool_.create();
        EXPECT_EQ(gLiveThings.load(), 1);
        fresh->release();
        step = 3;
        waitFor(step, 4);
    });
    waitFor(step, 1);
    pool_.clear();
    stats = statsOf(pool_);
    // Clear cannot reach what the waiting keeper holds, so some objects remain. Nothing is handed
    // out now, which makes the kept count equal to the live count.
    EXPECT_GT(stats.pooledCount, 0u);
    EXPECT_EQ(stats.pooledCount, static_cast<std::uint64_t>(gLiveThings.load()));
    EXPECT_EQ(stats.pooledBytes, stats.pooledCount * PooledThing::kOverhead);
    const std::uint64_t missesBefore = stats.misses;
    step = 2;
    waitFor(step, 3);
    stats = statsOf(pool_);
    // One more miss proves that the keeper did not reuse an object from before the clear.
    EXPECT_EQ(stats.misses, missesBefore + 1);
    EXPECT_EQ(stats.pooledCount, 1u);
    EXPECT_EQ(stats.pooledBytes, PooledThing::kOverhead);

    pool_.clear();
    step = 4;
    // The keeper's last object is deleted when its thread ends, so the checks for 0 must wait for
    // the join.
    keeper.join();
    stats = statsOf(pool_);
    EXPECT_EQ(gLiveThings.load(), 0);
    EXPECT_EQ(stats.pooledCount, 0u);
    EXPECT_EQ(stats.pooledBytes, 0u);
    EXPECT_EQ(stats.allocations, stats.releases);
    EXPECT_EQ(stats.hits + stats.misses, stats.allocations);
}

// A thread that kept objects of a destroyed pool uses a new pool made at the
// same address: the old objects are gone with their pool and none of them is
// handed out by the new one.
TEST(ThreadsafeObjectPool, AThreadOutlivesItsPoolAndUsesANewOneAtTheSameAddress) {
    gLiveThings = 0;
    // An optional stores its value inside itself, so the second emplace builds the new pool at the
    // address of the first.
    std::optional<ThreadsafeObjectPool<PooledThing>> pool;
    pool.emplace();
    const void* address = &*pool;
    std::atomic<int> step{0};
    std::thread user([&] {
        pool->create()->release();  // kept by this thread
        step = 1;
        waitFor(step, 2);
        PooledThing* fresh = pool->create();
        EXPECT_EQ(fresh->pool(), &*pool);
        // A single reset marks a newly made object; one left over from the old pool would already
        // have more.
        EXPECT_EQ(fresh->resets, 1);
        fresh->release();
    });
    waitFor(step, 1);
    // Destroying the pool also deletes what the other thread keeps for it, while that thread is
    // still alive.
    pool.reset();
    EXPECT_EQ(gLiveThings.load(), 0);
    pool.emplace();
    ASSERT_EQ(static_cast<const void*>(&*pool), address);
    step = 2;
    user.join();
    const PoolStats stats = statsOf(*pool);
    // The new pool starts its own counts: one miss for the new object and no hit from the old
    // pool's leftovers.
    EXPECT_EQ(stats.misses, 1u);
    EXPECT_EQ(stats.hits, 0u);
    EXPECT_EQ(stats.pooledCount, 1u);
    pool.reset();
    EXPECT_EQ(gLiveThings.load(), 0);
}

// Uses the fixture's pool, so TearDown also checks that the threads left no object behind.
TEST_F(ObjectPoolTest, ConcurrentHandOutsRespectTheLimits) {
    hammer(
        pool_, [](ThreadsafeObjectPool<PooledThing>& p) { return p.create(); },
        [](PooledThing* thing) { thing->release(); });
}

// ---------------------------------------------------------------------------
// SafeRingBuffer

std::vector<std::int16_t> ramp(std::size_t n, int first) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Each sample tells its place in the stream: ramp(3, 100) gives 100, 101, 102. Sums must
        // stay within 32767 to fit the sample type.
        v[i] = static_cast<std::int16_t>(first + static_cast<int>(i));
    }
    return v;
}

TEST(SafeRingBuffer, OverflowDropsTheOldestSamples) {
    SafeRingBuffer ring;
    // The guard locks the ring itself, and the caller holds that lock around the calls that
    // follow.
    std::lock_guard<SafeRingBuffer> lock(ring);
    EXPECT_EQ(ring.write(ramp(7500, 0).data(), 7500), 0u);
    // The result is the number of samples lost. The ring holds 8000, so 7500 + 1000 loses 500, and
    // the oldest, 0 to 499, are the ones missing below.
    EXPECT_EQ(ring.write(ramp(1000, 7500).data(), 1000), 500u);
    EXPECT_EQ(ring.count(), 8000u);

    std::vector<std::int16_t> out(8000);
    ASSERT_TRUE(ring.read(out.data(), 8000));
    EXPECT_EQ(out, ramp(8000, 500));
    EXPECT_EQ(ring.count(), 0u);
}

TEST(SafeRingBuffer, ReadsAndWritesWrapAround) {
    SafeRingBuffer ring;
    std::lock_guard<SafeRingBuffer> lock(ring);
    std::vector<std::int16_t> out(7000);
    // Writing and reading 7000 samples leaves the ring empty but moves both positions to 7000, so
    // the next 2500 split into 1000 at the end and 1500 at the start.
    ring.write(ramp(7000, 0).data(), 7000);
    ASSERT_TRUE(ring.read(out.data(), 7000));

    ring.write(ramp(2500, 100).data(), 2500);  // crosses the end of the array
    ASSERT_TRUE(ring.read(out.data(), 1000));  // 1000 from the end, then the start
    EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 1000), ramp(1000, 100));
    ASSERT_TRUE(ring.read(out.data(), 1500));
    EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 1500), ramp(1500, 1100));
}

TEST(SafeRingBuffer, RefusedReadsChangeNothing) {
    SafeRingBuffer ring;
    std::lock_guard<SafeRingBuffer> lock(ring);
    ring.write(ramp(100, 0).data(), 100);
    std::vector<std::int16_t> out(200);
    EXPECT_FALSE(ring.read(nullptr, 10));
    EXPECT_FALSE(ring.read(out.data(), 0));
    // One more than the 100 held. A read delivers the full amount or nothing, and a refusal takes
    // no samples out.
    EXPECT_FALSE(ring.read(out.data(), 101));
    EXPECT_EQ(ring.count(), 100u);
    EXPECT_EQ(ring.write(nullptr, 10), 0u);
    EXPECT_EQ(ring.count(), 100u);

    ring.reset();
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_FALSE(ring.read(out.data(), 1));
}

TEST(SafeRingBuffer, AnOversizedWriteKeepsTheNewestSamples) {
    SafeRingBuffer ring;
    std::lock_guard<SafeRingBuffer> lock(ring);
    ring.write(ramp(10, 0).data(), 10);
    // 10 held plus 9000 new minus 8000 places gives 1010 lost: the 10 old samples and the first
    // 1000 of the new ones.
    EXPECT_EQ(ring.write(ramp(9000, 0).data(), 9000), 1010u);
    std::vector<std::int16_t> out(8000);
    ASSERT_TRUE(ring.read(out.data(), 8000));
    EXPECT_EQ(out, ramp(8000, 1000));
}

TEST(SafeRingBuffer, WriterAndReaderUnderTheRingLock) {
    SafeRingBuffer ring;
    constexpr int kBlocks = 2000;
    constexpr std::uint64_t kBlock = 160;
    std::atomic<bool> done{false};
    // Needs no atomic: only the writer changes it, and it is read after the join.
    std::uint64_t dropped = 0;

    std::thread writer([&] {
        std::vector<std::int16_t> block(kBlock);
        for (int b = 0; b < kBlocks; ++b) {
            for (std::uint64_t i = 0; i < kBlock; ++i) {
                // The modulo keeps the running number inside the range of a 16-bit sample.
                block[i] = static_cast<std::int16_t>((b * kBlock + i) % 30000);
            }
            // Taken anew for each block and released at the end of the loop body, so the reader
            // gets its turn between writes.
            std::lock_guard<SafeRingBuffer> lock(ring);
            dropped += ring.write(block.data(), kBlock);
        }
        done = true;
    });

    std::uint64_t read = 0;
    std::vector<std::int16_t> block(kBlock);
    for (;;) {
        bool got;
        {
            std::lock_guard<SafeRingBuffer> lock(ring);
            // Count and read share one lock, so the amount cannot change between the test and the
            // read.
            got = ring.count() >= kBlock && ring.read(block.data(), kBlock);
        }
        if (got) {
            // The ring holds the newest run of the stream, so every block
            // read is consecutive samples (values count modulo 30000).
            for (std::uint64_t i = 1; i < kBlock; ++i) {
                // Adding 30000 before the modulo covers the wrap: from 29999 to 0 gives (0 - 29999
                // + 30000) % 30000 = 1.
                ASSERT_EQ((block[i] - block[i - 1] + 30000) % 30000, 1) << i;
            }
            read += kBlock;
        } else if (done) {
            // The writer may have added blocks after the failed read and before done was seen, so
            // the ring is counted again. With a full block there the loop goes on; otherwise the
            // rest is counted and reading ends.
            std::lock_guard<SafeRingBuffer> lock(ring);
            if (ring.count() < kBlock) {
                read += ring.count();
                break;
            }
        } else {
            std::this_thread::yield();
        }
    }
    writer.join();
    // Each of the 2000 x 160 = 320000 samples was either read, left in the ring at the end or
    // reported as dropped.
    EXPECT_EQ(read + dropped, std::uint64_t{kBlocks} * kBlock);
}

}  // namespace
