// The capture pipeline: shared encoders per (codec, framing, block count),
// target subscription, the conditioning order, the PCM dump and the hand-over
// from a capture thread to "engineMainQ".
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "audio/AudioDeviceTestSupport.h"
#include "audio/AudioInput.h"
#include "audio/ICaptureProcessor.h"
#include "audio/Vad.h"
#include "foundation/PoolStats.h"
#include "foundation/RecordingLogger.h"
#include "support/FileContents.h"
#include "support/ScopedTempDir.h"

namespace {

using audiotest::FakeAudioEngine;
using audiotest::Held;
using audiotest::kPcmId;
using audiotest::RecordingTarget;

class TestMicrophone : public AudioInput {
public:
    bool start() override { return AudioInput::start(); }
};

class CaptureTest : public ::testing::Test {
protected:
    // The device format equals the internal format, so no rate or channel conversion blurs the
    // sample counts. At 16000 Hz stereo, 1 ms is 32 samples and a 20 ms packet is 640.
    explicit CaptureTest(std::int32_t rate = 16000, std::int32_t channels = 2) : engine_(rate, channels) {
        microphone_ = new TestMicrophone;
        // The fixture owns this one reference and gives it back in the destructor; a count of 1 at
        // the end of a test means that no queued task still holds the microphone.
        microphone_->addRef();
        microphone_->setEngine(&engine_);
        microphone_->setInternalRate(rate);
        microphone_->setInternalChannels(channels);
        microphone_->setSamplingRate(rate);
        microphone_->setChannels(channels);
        microphone_->setBufferMs(0);
        microphone_->setBufferCount(0);
    }
    ~CaptureTest() override {
        // Targets are cleared on the same executor that subscribed them, and while engine_ still
        // exists, since members are destroyed after this body.
        engine_.onMain([this] { microphone_->clearNotificationTargets(); });
        microphone_->release();
    }

    // Subscribes on "engineMainQ"; returns the count and fills the flags.
    std::uint64_t subscribe(RecordingTarget& target, bool& added, bool& failed) {
        std::uint64_t count = 0;
        // onMain returns after the task has run, so writing count and both flags through
        // references is valid.
        engine_.onMain([&] { count = microphone_->registerNotificationTarget(&target, added, failed); });
        return count;
    }
    std::uint64_t unsubscribe(RecordingTarget& target, bool& found) {
        std::uint64_t count = 0;
        engine_.onMain([&] { count = microphone_->unregisterNotificationTarget(&target, found); });
        return count;
    }
    // Hands a block over from a thread of its own, as a device does, and
    // waits for its task.
    void capture(const std::vector<std::int16_t>& block) {
        // The join makes sure that the block's task is queued before drain() adds its own;
        // otherwise drain() could return too early.
        std::thread([&] { microphone_->notifyTargets(block.data(), block.size()); }).join();
        engine_.drain();
    }

    // Declared before the engine, so it is destroyed after it and can still take messages while
    // the engine shuts down.
    testsupport::RecordingLogger log_;
    FakeAudioEngine engine_;
    TestMicrophone* microphone_;
};

// In mono, 20 ms is 320 samples, half the stereo figure.
class MonoCaptureTest : public CaptureTest {
protected:
    MonoCaptureTest() : CaptureTest(16000, 1) {}
};

TEST_F(CaptureTest, TargetsOfOneCodecAndFramingShareAnEncoderUntilTheLastLeaves) {
    RecordingTarget first(kPcmId, 20);
    RecordingTarget second(kPcmId, 20);
    RecordingTarget other(kPcmId, 40);
    bool added = false;
    // Starts as true so that the check below proves the call wrote it.
    bool failed = true;
    EXPECT_EQ(subscribe(first, added, failed), 1u);
    EXPECT_TRUE(added);
    EXPECT_FALSE(failed);
    EXPECT_EQ(subscribe(second, added, failed), 2u);
    EXPECT_EQ(subscribe(other, added, failed), 3u);
    EXPECT_EQ(first.info, (std::vector<std::uint16_t>{77, 8, 20, 0}));
    EXPECT_EQ(other.info, (std::vector<std::uint16_t>{77, 8, 40, 0}));
    // The second target joins an existing encoder but is still told the format, exactly once.
    EXPECT_EQ(second.infoCalls, 1);

    // 30 ms: the 20 ms encoder sends one packet and holds 10 ms; the 40 ms
    // one holds it all.
    const auto block = audiotest::ramp(960);
    capture(block);
    ASSERT_EQ(first.frames.size(), 1u);
    EXPECT_EQ(second.frames, first.frames);
    EXPECT_TRUE(other.frames.empty());
    EXPECT_EQ(first.pcmOfFrames(), std::vector<std::int16_t>(block.begin(), block.begin() + 640));

    // With one of the two gone the shared encoder keeps its pending 10 ms.
    bool found = false;
    EXPECT_EQ(unsubscribe(first, found), 2u);
    EXPECT_TRUE(found);
    EXPECT_FALSE(log_.mentions("deleting encoder"));
    capture(block);
    // The 10 ms held back plus 30 new ms make two more 20 ms packets, so 1 + 2 = 3. The 40 ms
    // encoder now has 60 ms and sends one packet, while first no longer receives anything.
    ASSERT_EQ(second.frames.size(), 3u);
    EXPECT_EQ(first.frames.size(), 1u);
    EXPECT_EQ(other.frames.size(), 1u);
    // The count is over all targets, so other still makes it 1, though the 20 ms encoder has lost
    // its last target and is deleted.
    EXPECT_EQ(unsubscribe(second, found), 1u);
    EXPECT_TRUE(log_.mentions("deleting encoder"));
    EXPECT_EQ(unsubscribe(second, found), 1u);
    EXPECT_FALSE(found);
}

TEST_F(CaptureTest, RefusedSubscriptions) {
    RecordingTarget target(kPcmId, 20);
    bool added = false;
    bool failed = false;
    ASSERT_EQ(subscribe(target, added, failed), 1u);

    // The same target again: nothing changes.
    EXPECT_EQ(subscribe(target, added, failed), 1u);
    // Both flags are false for a duplicate, which is how a caller tells it from a failure.
    EXPECT_FALSE(added);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(log_.has(ILogger::kFatal, "AudioInput", "found " + audiotest::pointerText(&target) +
                                                           " already subscribed!"));

    // A codec the engine cannot make.
    RecordingTarget unknown(99, 20);
    EXPECT_EQ(subscribe(unknown, added, failed), 1u);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(log_.has(ILogger::kError, "AudioInput", "cannot create encoder 99 / 20"));

    // A block count keys the encoder with framing 0, which PCM cannot
    // packetise: its start fails, and the target with it.
    RecordingTarget counted(kPcmId, 20, 3);
    EXPECT_EQ(subscribe(counted, added, failed), 1u);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(log_.has(ILogger::kError, "AudioInput", "cannot create encoder 1 / 0"));
    // A target whose encoder did not start is not told a format.
    EXPECT_EQ(counted.infoCalls, 0);
}

TEST_F(MonoCaptureTest, OneBlockOfTwoPacketsGivesTwoFramesInOneTask) {
    RecordingTarget target(kPcmId, 20);
    bool added = false;
    bool failed = false;
    subscribe(target, added, failed);
    const auto block = audiotest::ramp(640);
    capture(block);
    ASSERT_EQ(target.frames.size(), 2u);
    EXPECT_EQ(target.frameSamples, (std::vector<std::uint64_t>{320, 320}));
    EXPECT_EQ(target.pcmOfFrames(), block);
    // Targets are asked once per block, not once per packet: 640 samples are 40 ms, hence one
    // question and two frames.
    EXPECT_EQ(target.preEncodeCalls, 1);
    EXPECT_EQ(target.lastVad, 0);
}

TEST_F(CaptureTest, NoTargetWantingTheBlockMeansNoEncodingAndNoDump) {
    testsupport::ScopedTempDir folder;
    const std::string dump = folder.file("input.pcm");
    ASSERT_TRUE(microphone_->openCaptureFile(dump.c_str()));
    RecordingTarget a(kPcmId, 20);
    // A different framing gives b an encoder of its own, so the test sees two encoders skipped.
    RecordingTarget b(kPcmId, 10);
    a.wants = false;
    b.wants = false;
    bool added = false;
    bool failed = false;
    subscribe(a, added, failed);
    subscribe(b, added, failed);
    const auto block = audiotest::ramp(1280);
    capture(block);
    EXPECT_EQ(a.preEncodeCalls, 1);
    EXPECT_EQ(b.preEncodeCalls, 1);
    EXPECT_TRUE(a.frames.empty());
    EXPECT_TRUE(b.frames.empty());

    // Once one target wants it, both encoders run and the dump holds it.
    b.wants = true;
    capture(block);
    // 1280 samples are 40 ms: two packets of 20 ms here and four of 10 ms for b. Had the unwanted
    // first block been kept in an encoder, these counts would be higher.
    EXPECT_EQ(a.frames.size(), 2u);  // every encoder codes, whatever its own targets said
    EXPECT_EQ(b.frames.size(), 4u);
    // Closed before reading, so that buffered samples reach the file. Its size shows that only the
    // second block was written.
    microphone_->closeCaptureFile();
    const std::string bytes = testsupport::readFile(dump);
    ASSERT_EQ(bytes.size(), block.size() * 2);
    EXPECT_EQ(std::memcmp(bytes.data(), block.data(), bytes.size()), 0);
}

TEST_F(CaptureTest, GainControlHoldsBackTheFirstPartialFrame) {
    ASSERT_TRUE(microphone_->createAgc(16000, 2, 2, 0, 255, 9, true, 3));
    RecordingTarget target(kPcmId, 20);
    bool added = false;
    bool failed = false;
    subscribe(target, added, failed);
    capture(audiotest::ramp(100));
    // 100 samples do not fill one frame of the gain control, so nothing reaches the target yet.
    // With the next 600 there are 700 waiting, and a block of 600 takes out at most 600.
    EXPECT_EQ(target.preEncodeCalls, 0);
    capture(audiotest::ramp(600));
    EXPECT_EQ(target.preEncodeCalls, 1);
    EXPECT_EQ(target.preEncoded.size(), 600u);  // two frames are ready, the block bounds the read
}

TEST_F(CaptureTest, VoiceDetectorResultReachesTargets) {
    auto* vad = new AudioUtils::Vad;
    ASSERT_TRUE(vad->configure(16000, 0));
    microphone_->setVad(vad);
    RecordingTarget target(kPcmId, 20);
    bool added = false;
    bool failed = false;
    subscribe(target, added, failed);
    capture(std::vector<std::int16_t>(640, 0));
    // Without a detector the value is 0, so 3 can only have come through the detector that was
    // set.
    EXPECT_EQ(target.lastVad, 3);
    microphone_->setVad(nullptr);
}

// Replaces every block by its first half, negated.
class HalvingProcessor : public ICaptureProcessor {
public:
    // Copies into its own storage, so the pointer from outputSamples() holds until the next call.
    // An odd count is rounded down.
    void process(const std::int16_t* samples, int /*flags*/, std::uint64_t count) override {
        output_.assign(samples, samples + count / 2);
        for (auto& s : output_) {
            s = static_cast<std::int16_t>(-s);
        }
    }
    const std::int16_t* outputSamples() const override { return output_.data(); }
    std::uint64_t outputCount() const override { return output_.size(); }
    void enable(bool on) override { enabled = on; }
    void attach(AudioInput* input) override { attachedTo = input; }

    bool enabled = false;
    AudioInput* attachedTo = nullptr;

private:
    std::vector<std::int16_t> output_;
};

TEST_F(CaptureTest, CaptureProcessorOutputReplacesTheBlock) {
    auto* processor = new HalvingProcessor;
    // Keeps the processor alive after the microphone lets go of it, since the test reads its
    // fields directly.
    Held<HalvingProcessor> held(processor);
    microphone_->setCaptureProcessor(processor);
    EXPECT_EQ(processor->attachedTo, microphone_);
    engine_.onMain([this] { microphone_->start(); });
    // Setting the processor attaches it, but it is start() that enables it and stop() that
    // disables it.
    EXPECT_TRUE(processor->enabled);
    RecordingTarget target(kPcmId, 20);
    bool added = false;
    bool failed = false;
    subscribe(target, added, failed);
    std::vector<std::int16_t> block(1280, 100);
    capture(block);
    capture(block);
    // Each block of 1280 shrinks to 640 negated samples before the targets see it, so two blocks
    // add up to 1280.
    EXPECT_EQ(target.preEncoded, std::vector<std::int16_t>(1280, -100));
    engine_.onMain([this] { microphone_->stop(); });
    EXPECT_FALSE(processor->enabled);
    microphone_->setCaptureProcessor(nullptr);
}

TEST_F(CaptureTest, BlocksNobodyRunsGoBackToThePool) {
    RecordingTarget target(kPcmId, 20);
    bool added = false;
    bool failed = false;
    subscribe(target, added, failed);
    engine_.executor().setAccepting(false);
    const auto block = audiotest::ramp(640);
    // capture() cannot be used here: it would drain while the executor refuses tasks, and drain()
    // itself submits one. For the same reason accepting is switched on again first.
    std::thread([&] { microphone_->notifyTargets(block.data(), block.size()); }).join();
    engine_.executor().setAccepting(true);
    engine_.drain();
    EXPECT_EQ(target.preEncodeCalls, 0);
    PoolStats stats;
    engine_.pool().getStats(stats);
    // The refused task must give back both things it held: the pooled buffer, so none is active,
    // and its reference on the microphone, so the count is 1.
    EXPECT_EQ(stats.active, 0u);
    EXPECT_EQ(microphone_->getReferenceCount(), 1);
}

}  // namespace
