/*
 * Checks which audio a recording buffer keeps, and what it charges to its quota, as it grows,
 * fills up, is finalized and gives its storage back. Each test sets a format and limits first,
 * then writes numbered samples and compares a copy of what was kept with the numbers expected, so
 * a lost or misplaced sample shows as a mismatch. Log lines tell why a write or a growth step was
 * refused. The last test runs writers against finalize and release from several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "foundation/RecordingLogger.h"
#include "foundation/RefPtr.h"
#include "timeline/AudioRecordingBuffer.h"
#include "timeline/IQuotaManager.h"
#include "timeline/TimelineTestSupport.h"

namespace {

constexpr const char* kTag = "AudioRecordingBuffer";

using timelinetest::CountingQuota;

// Samples numbered from `first`, so the kept ones show which were dropped.
std::vector<std::int16_t> numbered(std::size_t count, int first) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The modulo keeps values inside int16 range (at most 32767), so the numbering repeats
        // every 30000 samples: sample 50000 has the value 20000.
        samples[i] = static_cast<std::int16_t>((first + static_cast<int>(i)) % 30000);
    }
    return samples;
}

std::vector<std::int16_t> contents(const AudioRecordingBuffer& buffer) {
    // The buffer is itself the lockable object; holding it for the whole copy keeps the pointer
    // and the count consistent with each other.
    std::lock_guard<const AudioRecordingBuffer> lock(buffer);
    const std::int16_t* samples = buffer.samples();
    // A buffer without storage may still report a count, as after a release, so the null check
    // must come before the count is used.
    return samples == nullptr ? std::vector<std::int16_t>()
                              : std::vector<std::int16_t>(samples, samples + buffer.getSampleCount());
}

RefPtr<AudioRecordingBuffer> newBuffer(std::int32_t rate, std::int32_t channels) {
    RefPtr<AudioRecordingBuffer> buffer(new AudioRecordingBuffer());
    // The format goes in before any write or reserve, because the size of a growth step and of a
    // reservation in milliseconds follows from the rate.
    buffer->setFormat(rate, channels);
    return buffer;
}

TEST(AudioRecordingBufferTest, GrowsInFiveSecondStepsWithinTheEventLimitAndThenKeepsTheNewestAudio) {
    // Never handed to the buffer: the checks on log lines rely on this object catching them while
    // it is in scope.
    testsupport::RecordingLogger log;
    RefPtr<AudioRecordingBuffer> buffer = newBuffer(16000, 1);
    buffer->setEventByteLimit(100000);  // 50000 samples

    buffer->write(numbered(320, 0).data(), 320);
    EXPECT_EQ(buffer->allocatedCount(), 50000u);  // the first 80000-sample step, cut to the limit
    EXPECT_TRUE(log.mentions("- toGrow resized"));

    // Fill exactly, then one more block: no growth, the oldest 320 go.
    for (int first = 320; first < 50000; first += 320) {
        // 50000 is not a multiple of 320, so the last block, starting at 49920, is cut to 80
        // samples. That fills the buffer to the last sample without dropping one.
        const std::size_t count = std::min<std::size_t>(320, 50000 - static_cast<std::size_t>(first));
        buffer->write(numbered(count, first).data(), count);
    }
    EXPECT_FALSE(buffer->hasOverflowed());
    buffer->write(numbered(320, 50000).data(), 320);
    EXPECT_TRUE(log.mentions("- cannot grow because of event-level limit"));
    EXPECT_TRUE(buffer->hasOverflowed());
    EXPECT_EQ(buffer->allocatedCount(), 50000u);
    // 50320 samples were written in all, so the oldest 320 are gone and numbering starts at 320.
    EXPECT_EQ(contents(*buffer), numbered(50000, 320));

    // Without a limit the next step is the full five seconds.
    RefPtr<AudioRecordingBuffer> unlimited = newBuffer(16000, 2);
    unlimited->write(numbered(100, 0).data(), 100);
    EXPECT_EQ(unlimited->allocatedCount(), 80000u);
}

TEST(AudioRecordingBufferTest, GrowthTakesWhatTheQuotaGrantsAndReturnsItAllOnRelease) {
    testsupport::RecordingLogger log;
    // Declared outside the inner scopes so that it outlives the buffers, which hold a pointer to
    // it and return their bytes when destroyed.
    CountingQuota quota(30000);  // 15000 samples
    {
        RefPtr<AudioRecordingBuffer> buffer = newBuffer(8000, 1);
        buffer->setQuotaManager(&quota);
        buffer->write(numbered(160, 0).data(), 160);
        EXPECT_EQ(buffer->allocatedCount(), 15000u);  // asked for 40000 samples, granted 15000
        EXPECT_EQ(quota.inUse(), 30000u);

        // The quota is spent: the next step is refused and old audio goes.
        for (int first = 160; first < 15200; first += 160) {
            buffer->write(numbered(160, first).data(), 160);
        }
        EXPECT_TRUE(log.mentions("- cannot grow because quota manager disallowed it"));
        // 95 blocks of 160 make 15200 samples; with room for 15000, the first 200 are dropped.
        EXPECT_EQ(contents(*buffer), numbered(15000, 15200 - 15000));

        buffer->finalize();
        buffer->setOffloadPending(true);  // a background writer still reads
        // With an offload pending this call must leave storage and quota untouched, so the owner
        // has to call it again once the flag is cleared, as below.
        buffer->releaseStorage();
        EXPECT_EQ(quota.inUse(), 30000u);
        EXPECT_EQ(buffer->getSampleCount(), 15000u);
        buffer->setOffloadPending(false);
        buffer->releaseStorage();
        EXPECT_EQ(quota.inUse(), 0u);
        EXPECT_EQ(buffer->getSampleCount(), 15000u);  // the count at release stays readable
        EXPECT_FALSE(buffer->isActive());
    }
    // A buffer destroyed with its storage (and a pending flag) returns it too.
    {
        RefPtr<AudioRecordingBuffer> buffer = newBuffer(8000, 1);
        buffer->setQuotaManager(&quota);
        buffer->write(numbered(160, 0).data(), 160);
        buffer->setOffloadPending(true);
        EXPECT_GT(quota.inUse(), 0u);
    }
    EXPECT_EQ(quota.inUse(), 0u);
}

TEST(AudioRecordingBufferTest, AFixedSizeBufferKeepsItsLastDuration) {
    RefPtr<AudioRecordingBuffer> buffer = newBuffer(8000, 1);
    // The duration is in milliseconds: 1000 at 8000 Hz mono gives 8000 samples.
    buffer->reserve(1000);
    EXPECT_TRUE(buffer->isFixedSize());
    EXPECT_EQ(buffer->allocatedCount(), 8000u);
    for (int block = 0; block < 60; ++block) {
        buffer->write(numbered(160, block * 160).data(), 160);
    }
    EXPECT_EQ(buffer->allocatedCount(), 8000u);
    EXPECT_TRUE(buffer->hasOverflowed());
    // 60 blocks of 160 make 9600 samples, so the kept second starts at sample 1600.
    EXPECT_EQ(contents(*buffer), numbered(8000, 9600 - 8000));
}

TEST(AudioRecordingBufferTest, BlocksLargerThanTheBufferReplaceItOrAreRefused) {
    struct Case {
        const char* name;
        std::size_t used;
        std::size_t block;
        bool refused;
    };
    // 8000 samples reserved; a block is refused only when it exceeds the
    // buffer plus its free space.
    const Case cases[] = {
        {"fits after dropping all", 8000, 8000, false},
        {"larger than the buffer, within buffer plus free", 500, 8500, false},
        {"larger than buffer plus free", 8000, 8001, true},
        {"far larger", 0, 16001, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RecordingLogger log;
        RefPtr<AudioRecordingBuffer> buffer = newBuffer(8000, 1);
        buffer->reserve(1000);
        // The last case writes zero samples here, from an empty vector whose data() may be null.
        buffer->write(numbered(c.used, 0).data(), c.used);
        // Starting at 20000 keeps the block's values apart from the earlier 0 to 7999, so an old
        // sample left behind would show. With 500 used, 7500 are free, and 8500 is within 8000 +
        // 7500; with 8000 used nothing is free, and 8001 is refused.
        buffer->write(numbered(c.block, 20000).data(), c.block);
        if (c.refused) {
            EXPECT_TRUE(log.mentions("buffer too small for write - abandoning"));
            EXPECT_EQ(contents(*buffer), numbered(c.used, 0));
        } else {
            const std::vector<std::int16_t> block = numbered(c.block, 20000);
            // Only the tail of an accepted block survives: of 8500 samples the first 500 are
            // dropped too.
            EXPECT_EQ(contents(*buffer), std::vector<std::int16_t>(block.end() - 8000, block.end()));
        }
    }
}

TEST(AudioRecordingBufferTest, RefusedReservationsAndFinalizedBuffersIgnoreWrites) {
    testsupport::RecordingLogger log;
    CountingQuota noQuota(0);
    RefPtr<AudioRecordingBuffer> buffer = newBuffer(8000, 1);
    buffer->setQuotaManager(&noQuota);
    buffer->reserve(1000);
    EXPECT_EQ(buffer->allocatedCount(), 0u);
    buffer->write(numbered(160, 0).data(), 160);
    // The second write is there to show that the warning is not repeated.
    buffer->write(numbered(160, 0).data(), 160);
    EXPECT_EQ(buffer->getSampleCount(), 0u);
    std::size_t noSizeWarnings = 0;
    for (const auto& line : log.lines()) {
        noSizeWarnings += line.tag == kTag && line.message == "fixed-size buffer has no size - not saving recording";
    }
    EXPECT_EQ(noSizeWarnings, 1u);  // once per buffer

    RefPtr<AudioRecordingBuffer> finalized = newBuffer(8000, 1);
    finalized->write(numbered(160, 0).data(), 160);
    finalized->finalize();
    finalized->write(numbered(160, 160).data(), 160);
    EXPECT_TRUE(log.has(ILogger::kWarning, kTag, "attempt to write to an already-finalized audio recording"));
    EXPECT_EQ(contents(*finalized), numbered(160, 0));
}

// Capture threads write while another thread ends the recording and releases
// the storage: every write either lands whole or is refused, and the quota
// comes back in full.
TEST(AudioRecordingBufferTest, WritersRacingTheEndLeaveNoQuotaBehind) {
    // Three writers of 200 blocks of 640 samples make at most 384000 samples, or 768000 bytes, a
    // round, far below this quota.
    CountingQuota quota(4000000);
    for (int round = 0; round < 20; ++round) {
        RefPtr<AudioRecordingBuffer> buffer = newBuffer(16000, 2);
        buffer->setQuotaManager(&quota);
        std::atomic<bool> go{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < 3; ++w) {
            writers.emplace_back([&buffer, &go, w] {
                const std::vector<std::int16_t> block = numbered(640, w * 1000);
                // Spinning on the flag lets the writers start together, so that their writes
                // overlap finalize and release.
                while (!go.load()) {
                }
                for (int i = 0; i < 200; ++i) {
                    buffer->write(block.data(), block.size());
                }
            });
        }
        go = true;
        std::this_thread::yield();
        buffer->finalize();
        const std::uint64_t countAtFinalize = buffer->getSampleCount();
        // Called while writers may still be running; their later writes must neither touch the
        // storage nor charge the quota again.
        buffer->releaseStorage();
        for (std::thread& writer : writers) {
            // The threads hold references to the buffer and the flag, so they must be joined
            // before the round's scope ends.
            writer.join();
        }
        EXPECT_EQ(buffer->getSampleCount(), countAtFinalize);
        // Every block is 640 samples, so a remainder would mean finalize cut a write in half. Zero
        // passes too, when finalize comes before the first write.
        EXPECT_EQ(countAtFinalize % 640, 0u);
        EXPECT_EQ(quota.inUse(), 0u);
    }
}

}  // namespace
