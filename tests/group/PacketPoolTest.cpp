/*
 * Exercises an allocator that keeps separate pools for RTP and blob packets, and the blob packet's
 * own storage. A packet is allocated, filled, checked and released, and the pool counters are read
 * around those steps to show where it went. Releasing hands a packet back to its pool, which
 * either keeps it for a later allocation or deletes it, so a released pointer must not be used
 * until the allocator returns it again. The last test runs the same cycle from several threads on
 * one allocator.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "group/BlobPacket.h"
#include "group/PacketAllocator.h"
#include "group/RtpPacket.h"
#include "group/RtpTestSupport.h"

namespace {

using rtptest::Bytes;
using rtptest::concat;
using rtptest::fixedHeader;
using rtptest::RecordingDecoder;
using rtptest::text;

// The result is a snapshot, so a test has to call this again after each step whose effect on the
// counters it wants to see.
PoolStats statsOf(IPoolBase& pool) {
    PoolStats stats;
    pool.getStats(stats);
    return stats;
}

TEST(PacketAllocator, HandsOutEachKindAndRefusesOthers) {
    PacketAllocator allocator;
    IPooledPacket* rtp = allocator.allocate(IPooledPacket::kRtp);
    IPooledPacket* blob = allocator.allocate(IPooledPacket::kBlob);
    ASSERT_NE(dynamic_cast<RtpPacket*>(rtp), nullptr);
    ASSERT_NE(dynamic_cast<BlobPacket*>(blob), nullptr);
    EXPECT_EQ(allocator.allocate(2), nullptr);
    EXPECT_EQ(allocator.allocate(-1), nullptr);
    rtp->release();
    blob->release();
}

TEST(PacketAllocator, ReleasedPacketsReturnResetToTheirPool) {
    PacketAllocator allocator;
    RtpPacket* packet = allocator.allocateRtp();
    ASSERT_NE(packet, nullptr);
    const Bytes wire = concat({fixedHeader(0, 0, 1, 2, 3), text("samples")});
    ASSERT_TRUE(packet->assignWire(wire.data(), wire.size()));
    RecordingDecoder decoder;
    // The recording decoder yields one sample per payload byte, so the seven letters after the
    // 12-byte header give 7.
    ASSERT_EQ(packet->decodeAudio(&decoder), 7);
    EXPECT_EQ(statsOf(allocator.rtpPool()).active, 1u);

    packet->release();
    PoolStats stats = statsOf(allocator.rtpPool());
    EXPECT_EQ(stats.active, 0u);
    EXPECT_EQ(stats.pooledCount, 1u);

    // The first allocation found an empty pool and counted as a miss. This one takes the single
    // idle packet, hence the same address and one hit.
    RtpPacket* again = allocator.allocateRtp();
    EXPECT_EQ(again, packet);
    EXPECT_EQ(again->size(), 0u);
    EXPECT_EQ(again->unreadSamples(), 0u);
    EXPECT_EQ(again->pcm(), nullptr);
    stats = statsOf(allocator.rtpPool());
    EXPECT_EQ(stats.hits, 1u);
    EXPECT_EQ(stats.misses, 1u);
    // Pooled packets decode into the shared scratch area: the packet's own
    // PCM buffer grows only to what it keeps, not to the decoder's limit.
    ASSERT_TRUE(again->assignWire(wire.data(), wire.size()));
    ASSERT_EQ(again->decodeAudio(&decoder), 7);
    EXPECT_LT(again->footprint(), sizeof(RtpPacket) + 1024);
    again->release();
}

TEST(PacketAllocator, LimitsOfThePools) {
    PacketAllocator allocator;
    allocator.blobPool().setMaxActive(2);
    BlobPacket* a = allocator.allocateBlob();
    BlobPacket* b = allocator.allocateBlob();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(allocator.allocateBlob(), nullptr);
    EXPECT_EQ(statsOf(allocator.blobPool()).denials, 1u);
    a->release();
    // The new packet is stored in a inside the expectation, because a is released again at the end
    // of the test.
    EXPECT_NE((a = allocator.allocateBlob()), nullptr);

    // An idle-bytes limit deletes packets that would pass it.
    allocator.rtpPool().setMaxPooledBytes(sizeof(RtpPacket) + 64);
    RtpPacket* big = allocator.allocateRtp();
    const Bytes payload(4000, 1);
    // 4000 payload bytes alone exceed the 64 bytes the limit allows beyond the object itself, so
    // release deletes this packet and big dangles afterwards.
    ASSERT_TRUE(big->buildSkeleton(0, payload.data(), payload.size()));
    big->release();
    EXPECT_EQ(statsOf(allocator.rtpPool()).pooledCount, 0u);
    a->release();
    b->release();
}

TEST(BlobPacket, AssignCopiesAndEmptiesAsDocumented) {
    BlobPacket packet;
    const Bytes bytes = text("presence");
    packet.assign(bytes.data(), bytes.size());
    EXPECT_EQ(Bytes(packet.data(), packet.data() + packet.size()), bytes);
    // The buffer holds one byte more than the content: 8 bytes of text add 9 to the footprint. The
    // shorter assign below keeps that buffer, while a null source frees it whatever length is
    // given.
    EXPECT_EQ(packet.footprint(), sizeof(BlobPacket) + bytes.size() + 1);
    packet.assign(bytes.data(), 3);
    EXPECT_EQ(packet.size(), 3u);
    EXPECT_EQ(packet.footprint(), sizeof(BlobPacket) + bytes.size() + 1);
    packet.assign(nullptr, 10);
    EXPECT_EQ(packet.size(), 0u);
    EXPECT_EQ(packet.data(), nullptr);
    EXPECT_EQ(packet.footprint(), sizeof(BlobPacket));
}

TEST(PacketAllocator, ThreadsShareThePools) {
    PacketAllocator allocator;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&allocator, &failures, t] {
            const Bytes payload(64, static_cast<std::uint8_t>(t));
            for (int i = 0; i < 2000; ++i) {
                IPooledPacket* packet = allocator.allocate(i % 2 == 0 ? IPooledPacket::kRtp : IPooledPacket::kBlob);
                if (packet == nullptr) {
                    ++failures;
                    continue;
                }
                packet->assign(payload.data(), payload.size());
                // Each thread fills its packets with its own number, so a packet handed to two
                // threads at once could show up as a foreign first byte.
                if (packet->size() != payload.size() || packet->data()[0] != t) {
                    ++failures;
                }
                packet->release();
            }
        });
    }
    // Joining first makes the counters final: after it no thread still holds a packet.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(statsOf(allocator.rtpPool()).active, 0u);
    EXPECT_EQ(statsOf(allocator.blobPool()).active, 0u);
}

}  // namespace
