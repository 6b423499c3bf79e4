// Playout mixing: source traits and saturation, the queued mode, polls
// through "engineMainQ", inactivity, and sources and devices changing while
// a mixer runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "audio/AudioDeviceTestSupport.h"
#include "audio/AudioOutput.h"
#include "foundation/Clock.h"
#include "foundation/OndrixSemaphore.h"
#include "foundation/RecordingLogger.h"
#include "support/WaitLimits.h"

namespace {

using audiotest::FakeAudioEngine;
using audiotest::Held;
using audiotest::ScriptedSource;

// A speaker whose device only counts starts and stops and records what it
// was told by onAudioPolled.
class CountingSpeaker : public AudioOutput {
public:
    // Goes on to AudioOutput::start(), so the base class records the start as it would for a real
    // device.
    bool startDevice() override {
        starts.fetch_add(1);
        return AudioOutput::start();
    }
    void stopDevice() override { stops.fetch_add(1); }
    void onAudioPolled(std::uint64_t samples, std::uint64_t cookieA, std::uint64_t /*cookieB*/) override {
        polled.store(samples);
        lastCookie.store(cookieA);
        // Signalled after both values are stored, so a test woken by waitFor() reads the finished
        // result.
        done.notify();
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<std::uint64_t> polled{0};
    std::atomic<std::uint64_t> lastCookie{0};
    OndrixSemaphore done;
};

class MixTest : public ::testing::Test {
protected:
    // engine_ is declared before speaker_, so it exists when its address is taken here and
    // outlives the speaker's last reference. Equal device and internal formats keep sample counts
    // unchanged.
    MixTest() : speaker_(new CountingSpeaker) {
        speaker_->setEngine(&engine_);
        speaker_->setInternalRate(16000);
        speaker_->setInternalChannels(2);
        speaker_->setSamplingRate(16000);
        speaker_->setChannels(2);
    }

    std::vector<std::int16_t> mix(std::uint64_t n) {
        // The filler 12345 exposes samples the mixer failed to write. mix() must report the full n
        // even when the sources run short.
        std::vector<std::int16_t> out(n, 12345);
        EXPECT_EQ(speaker_->mix(out.data(), n, 0, 0), n);
        return out;
    }

    testsupport::RecordingLogger log_;
    FakeAudioEngine engine_;
    Held<CountingSpeaker> speaker_;
};

TEST_F(MixTest, TraitsAndSaturation) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::int16_t>> sources;
        std::vector<std::vector<int>> traits;  // muted, left, right, gain
        std::vector<std::int16_t> expected;
    };
    // Samples are interleaved, left first. In the saturation case the second source has right at
    // 50: -20000 + -10000 = -30000, 1 + 1 = 2, and on the left 20000 + 20000 is limited to 32767.
    // In the last case the second source ends after one pair, giving 100 + 1000 = 1100 and 100 +
    // 500 = 600, with the first source alone after that.
    const std::vector<Case> cases = {
        {"one neutral source fills the block", {{1, 2, 3, 4}}, {{0, 100, 100, 0}}, {1, 2, 3, 4}},
        {"a short first source leaves zeros", {{7, 7}}, {{0, 100, 100, 0}}, {7, 7, 0, 0}},
        {"two loud sources saturate", {{20000, -20000, 20000, 1}, {20000, -20000, 20000, 2}},
         {{0, 100, 100, 0}, {0, 100, 50, 0}}, {32767, -30000, 32767, 2}},
        {"a muted source is silent", {{500, 500, 500, 500}}, {{1, 100, 100, 0}}, {0, 0, 0, 0}},
        {"left at 50 halves only the left channel", {{1000, 1000, -1000, -1000}}, {{0, 50, 100, 0}},
         {500, 1000, -500, -1000}},
        {"gain +100 doubles", {{1000, -1000, 20000, 3}}, {{0, 100, 100, 100}}, {2000, -2000, 32767, 6}},
        {"a traited second source adds to the first", {{100, 100, 100, 100}, {1000, 1000}},
         {{0, 100, 100, 0}, {0, 100, 50, 0}}, {1100, 600, 100, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScriptedSource>> sources;
        for (std::size_t i = 0; i < c.sources.size(); ++i) {
            sources.push_back(std::make_unique<ScriptedSource>(c.sources[i]));
            const auto& t = c.traits[i];
            sources.back()->setTraits(t[0] != 0, t[1], t[2], t[3]);
            speaker_->addSource(sources.back().get());
        }
        EXPECT_EQ(mix(4), c.expected);
        for (const auto& source : sources) {
            EXPECT_EQ(source->polls.load(), 1);  // muted sources are polled too
            // The speaker works on plain pointers, so sources leave it before the vector destroys
            // them, and the next case starts with none.
            speaker_->removeSource(source.get());
        }
    }
}

TEST_F(MixTest, SourcesRegisterOnceAndTheFirstStartsTheDevice) {
    ScriptedSource source({5, 5, 5, 5});
    speaker_->addSource(&source);
    speaker_->addSource(&source);
    EXPECT_EQ(speaker_->getSourceCount(), 1u);
    EXPECT_EQ(speaker_->starts.load(), 1);
    EXPECT_EQ(mix(4), (std::vector<std::int16_t>{5, 5, 5, 5}));
    // Registered twice by mistake, the source would be polled twice in one mix and its values
    // would be wrong.
    EXPECT_EQ(source.polls.load(), 1);
    speaker_->removeSource(&source);
}

TEST_F(MixTest, TheDeviceStopsOnlyAfterFiveSecondsWithoutSources) {
    ScriptedSource source;
    speaker_->addSource(&source);
    std::int64_t removedAt = 0;
    // Removal and check share one task on "engineMainQ". The time is an argument, so five seconds
    // are simulated from the recorded change time without waiting: 4999 ms leaves the device
    // running and 5001 ms stops it.
    engine_.onMain([&] {
        speaker_->removeSource(&source);
        removedAt = speaker_->getLastSourceChangeMs();
        speaker_->checkForInactivity(removedAt + 4999);
    });
    EXPECT_NE(removedAt, 0);
    EXPECT_EQ(speaker_->stops.load(), 0);
    EXPECT_NE(speaker_->getStartTimeMs(), 0);
    engine_.onMain([&] { speaker_->checkForInactivity(removedAt + 5001); });
    EXPECT_EQ(speaker_->stops.load(), 1);
    // The stop resets both times to 0, which is why the much later check below does not stop the
    // device a second time.
    EXPECT_EQ(speaker_->getStartTimeMs(), 0);
    EXPECT_EQ(speaker_->getLastSourceChangeMs(), 0);
    EXPECT_TRUE(log_.mentions("stopping audio output device 0 due to inactivity"));
    // Stopped, it is not stopped again.
    engine_.onMain([&] { speaker_->checkForInactivity(removedAt + 99999); });
    EXPECT_EQ(speaker_->stops.load(), 1);
}

TEST_F(MixTest, QueuedModeServesTheQueueAndZeroFillsTheRest) {
    speaker_->setQueuedMode(true);
    speaker_->start();
    std::vector<std::int16_t> out(6, 9);
    // Queued mode answers inside the call, on the caller's thread, so the result is checked
    // without waiting for done.
    speaker_->pollIntoV2(out.data(), out.size(), 7, 0);
    EXPECT_EQ(speaker_->polled.load(), 6u);  // an empty queue: silence, the full count at once
    EXPECT_EQ(out, std::vector<std::int16_t>(6, 0));

    const std::vector<std::int16_t> queued = {1, 2, 3, 4};
    speaker_->appendToOutputQueue(queued.data(), queued.size());
    out.assign(6, 9);
    speaker_->pollIntoV2(out.data(), out.size(), 7, 0);
    // A partly filled poll reports the 4 samples the queue supplied, not the 6 requested, though
    // the last two are still set to zero.
    EXPECT_EQ(speaker_->polled.load(), 4u);
    EXPECT_EQ(out, (std::vector<std::int16_t>{1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(speaker_->lastCookie.load(), 7u);
}

TEST_F(MixTest, TheQueueKeepsHalfASecondAndDropsTheOldest) {
    speaker_->start();
    const std::uint64_t limit = 16000;  // 16000 Hz x 2 channels / 2
    const auto first = audiotest::ramp(limit);
    const auto second = audiotest::ramp(100, 3);
    speaker_->appendToOutputQueue(first.data(), first.size());
    // The queue is already full, so these 100 samples push out the first 100; the front becomes
    // first[100] and the tail is the whole second block.
    speaker_->appendToOutputQueue(second.data(), second.size());
    EXPECT_EQ(speaker_->getOutputQueueLength(), limit);
    std::vector<std::int16_t> out(limit);
    ASSERT_EQ(speaker_->takeFromOutputQueue(out.data(), out.size()), limit);
    EXPECT_EQ(out.front(), first[100]);
    EXPECT_EQ(std::vector<std::int16_t>(out.end() - 100, out.end()), second);
}

TEST_F(MixTest, PollsMixOnTheMainExecutorAndDiscardedPollsGiveSilence) {
    ScriptedSource source(std::vector<std::int16_t>(8, 3));
    speaker_->addSource(&source);
    std::vector<std::int16_t> out(8, 1);
    std::thread([&] { speaker_->pollIntoV2(out.data(), out.size(), 1, 0); }).join();
    // The join covers only the request. The mix happens later on the executor, and out may not be
    // read before done is signalled.
    ASSERT_TRUE(speaker_->done.waitFor(testsupport::kHangLimitMs));
    EXPECT_EQ(out, std::vector<std::int16_t>(8, 3));

    // A poll queued behind a busy executor and cancelled by a stop completes
    // at once with silence, without mixing.
    OndrixSemaphore release;
    // Occupies the executor until release is notified, so the poll below stays queued. release is
    // a local captured by reference, so the task must finish before the test returns.
    engine_.executor().submit("busy", [&] { release.wait(); });
    out.assign(8, 1);
    speaker_->pollIntoV2(out.data(), out.size(), 2, 0);
    speaker_->removeSource(&source);
    speaker_->stop();
    // This completes while the executor is still blocked, which proves that stop() itself finished
    // the poll.
    ASSERT_TRUE(speaker_->done.waitFor(testsupport::kHangLimitMs));
    EXPECT_EQ(speaker_->polled.load(), 8u);
    EXPECT_EQ(out, std::vector<std::int16_t>(8, 0));
    // The busy task has to be let go before drain(), which would otherwise wait forever behind it.
    release.notify();
    engine_.drain();
    // The count is still 1 from the first poll, so the cancelled one did not mix. The reference
    // count of 1 shows that it also let go of the speaker.
    EXPECT_EQ(source.polls.load(), 1);
    EXPECT_EQ(speaker_->getReferenceCount(), 1);
}

// Sources come and go (and are deleted at once) and the device is stopped
// and restarted while another thread mixes without pause.
TEST_F(MixTest, SourcesAndDevicesChangeWhileTheMixerRuns) {
    std::atomic<bool> stop{false};
    std::thread mixer([&] {
        std::vector<std::int16_t> block(320);
        while (!stop.load()) {
            speaker_->mix(block.data(), block.size(), 0, 0);
        }
    });
    // A second thread fills and empties the output queue at the same time, so the queue is also
    // used while the device stops and starts.
    std::thread queuer([&] {
        std::vector<std::int16_t> block(320, 1);
        std::vector<std::int16_t> out(320);
        while (!stop.load()) {
            speaker_->appendToOutputQueue(block.data(), block.size());
            speaker_->takeFromOutputQueue(out.data(), out.size());
        }
    });
    for (int round = 0; round < 300; ++round) {
        // Looping sources do not run dry, so a mix that has one registered reads from it.
        auto a = std::make_unique<ScriptedSource>(std::vector<std::int16_t>(640, 10), true);
        auto b = std::make_unique<ScriptedSource>(std::vector<std::int16_t>(640, 20), true);
        b->setTraits(round % 2 == 0, 50, 100, 10);
        speaker_->addSource(a.get());
        speaker_->addSource(b.get());
        std::this_thread::yield();
        // removeSource() must not return while a mix is still using the source, because the next
        // line deletes it. removeAllSources() owes the same to b.
        speaker_->removeSource(a.get());
        a.reset();  // no mix may touch it once removed
        if (round % 10 == 0) {
            engine_.onMain([&] { speaker_->stop(); });
            speaker_->startDevice();
        }
        speaker_->removeAllSources();
        b.reset();
    }
    // Both threads loop until this flag is set, so it has to come before the joins.
    stop.store(true);
    mixer.join();
    queuer.join();
    EXPECT_EQ(speaker_->getSourceCount(), 0u);
    // Rounds 0, 10, ... 290 stop the device, 30 in all.
    EXPECT_GE(speaker_->stops.load(), 30);
}

}  // namespace
