// Pool hand-out and give-back against the allocator: one allocate/release
// pair of a BufferPool buffer against malloc/free of the same size, and one
// create/release pair of a ThreadsafeObjectPool object against new/delete,
// on one thread and on four threads sharing the pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/BufferPool.h"
#include "foundation/SmartBuffer.h"
#include "foundation/ThreadsafeObjectPool.h"

namespace {

// Shaped like a received RTP packet: wire bytes and decoded samples that keep
// their arrays between uses.
class PooledPacket : public IPooledObject {
public:
    // Only the lengths go back to zero. The arrays stay with the packet, which is what a pooled
    // packet saves over a new one.
    void reset() override {
        wire.setLength(0);
        pcm.setLength(0);
    }
    // Counts capacity, not length, because an idle packet still holds its arrays. Samples are two
    // bytes each: capacities of 200 bytes and 160 samples give 200 + 320 + 184 = 704.
    std::uint64_t pooledSize() const override { return wire.capacity() + 2 * pcm.capacity() + 184; }

    SmartBuffer<unsigned char> wire;
    SmartBuffer<short> pcm;
};

const std::vector<unsigned char>& payload() {
    // Has to be at least as long as the largest copy taken from it, now 1500 bytes, or the copies
    // would read past its end.
    static const std::vector<unsigned char> bytes(65536, 0x5a);
    return bytes;
}

void BM_MallocFree(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        // Lets the pointer escape; otherwise the compiler may remove the malloc and free pair
        // altogether.
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

void BM_MallocCopyFree(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        std::memcpy(p, payload().data(), size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

BufferPool& sharedBufferPool() {
    // One pool for all threads and sizes, so the four-thread runs contend for it. Initialization
    // of a local static is thread-safe, even when the threads arrive together.
    static BufferPool pool;
    return pool;
}

void BM_BufferPoolAllocateRelease(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    BufferPool& pool = sharedBufferPool();
    for (auto _ : state) {
        ReferencedBuffer* buffer = pool.allocate(nullptr, size);
        benchmark::DoNotOptimize(buffer);
        buffer->release();
    }
}

// Set this against BM_MallocCopyFree, which copies the same bytes into a malloc block.
void BM_BufferPoolAllocateCopyRelease(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    BufferPool& pool = sharedBufferPool();
    for (auto _ : state) {
        ReferencedBuffer* buffer = pool.allocate(payload().data(), size);
        benchmark::DoNotOptimize(buffer->data().data());
        buffer->release();
    }
}

void BM_NewDeletePacket(benchmark::State& state) {
    for (auto _ : state) {
        auto* packet = new PooledPacket;
        // The packet is new in each pass, so its wire array has to be obtained again each time and
        // is freed by the delete.
        packet->wire.assign(payload().data(), 172);
        benchmark::DoNotOptimize(packet);
        delete packet;
    }
}

ThreadsafeObjectPool<PooledPacket>& sharedPacketPool() {
    static ThreadsafeObjectPool<PooledPacket> pool;
    return pool;
}

void BM_ObjectPoolCreateRelease(benchmark::State& state) {
    auto& pool = sharedPacketPool();
    for (auto _ : state) {
        PooledPacket* packet = pool.create();
        packet->wire.assign(payload().data(), 172);
        benchmark::DoNotOptimize(packet);
        packet->release();
    }
}

// Each size runs with each thread count, so three sizes and two counts give six runs. The size
// reaches the function as state.range(0).
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(1500)->Arg(16384)->Threads(1)->Threads(4);
BENCHMARK(BM_BufferPoolAllocateRelease)->Arg(64)->Arg(1500)->Arg(16384)->Threads(1)->Threads(4);
BENCHMARK(BM_MallocCopyFree)->Arg(1500)->Threads(1);
BENCHMARK(BM_BufferPoolAllocateCopyRelease)->Arg(1500)->Threads(1);
BENCHMARK(BM_NewDeletePacket)->Threads(1)->Threads(4);
BENCHMARK(BM_ObjectPoolCreateRelease)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
