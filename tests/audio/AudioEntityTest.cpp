// The audio entity base: defaults, buffering rules, power tracking,
// attachments and the capture file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio/Agc.h"
#include "audio/AudioEntity.h"
#include "audio/Denoiser.h"
#include "audio/Resampler.h"
#include "support/FileContents.h"
#include "support/ScopedTempDir.h"

namespace {

// Checks AudioEntity through a minimal subclass whose start and stop do nothing and which makes
// writeCaptureFile callable from a test. Each test builds its own entities on the stack, so no
// state passes between tests. Plain settings come first, then the sliding power window, then the
// attached resampler, gain control and denoiser, and last the capture file. The attachments follow
// one pattern: a create call that succeeds installs the object, while one that fails leaves none,
// even if an earlier one was in place.
class TestEntity : public AudioEntity {
public:
    bool start() override { return true; }
    void stop() override {}
    using AudioEntity::writeCaptureFile;
};

TEST(AudioEntity, DefaultsOfAFreshEntity) {
    TestEntity entity;
    EXPECT_EQ(entity.getSamplingRate(), 16000);
    EXPECT_EQ(entity.getChannels(), 2);
    EXPECT_EQ(entity.getBoostPercentage(), 0);
    EXPECT_EQ(entity.getDeviceId(), 0);
    EXPECT_EQ(entity.getInstanceId(), 0);
    EXPECT_EQ(entity.getUseCount(), 0);
    // Buffer time and count read 0 only until they are set; setting 0 explicitly selects the
    // defaults of 50 and 3 instead.
    EXPECT_EQ(entity.getBufferMs(), 0);
    EXPECT_EQ(entity.getBufferCount(), 0);
    EXPECT_FALSE(entity.getDenoise());
    EXPECT_FLOAT_EQ(entity.getDenoiseMix(), 1.0f);
    EXPECT_EQ(entity.resampler(), nullptr);
    EXPECT_EQ(entity.denoiser(), nullptr);
    EXPECT_EQ(entity.agc(), nullptr);
    EXPECT_FALSE(entity.hasCaptureFile());
}

TEST(AudioEntity, UseCountFollowsAddAndRelease) {
    TestEntity entity;
    entity.addUse();
    entity.addUse();
    entity.releaseUse();
    EXPECT_EQ(entity.getUseCount(), 1);
}

TEST(AudioEntity, BufferValuesOutOfRangeTakeTheDefaults) {
    struct Case {
        std::int64_t set;
        std::int64_t ms;
        std::int64_t count;
    };
    // One number goes to both setters: 0 and -5 are out of range and give 50 ms and 3 buffers,
    // while 1 and 20 are kept as they are.
    const Case cases[] = {{0, 50, 3}, {-5, 50, 3}, {1, 1, 1}, {20, 20, 20}};
    for (const Case& c : cases) {
        TestEntity entity;
        entity.setBufferMs(c.set);
        entity.setBufferCount(c.set);
        EXPECT_EQ(entity.getBufferMs(), c.ms) << c.set;
        EXPECT_EQ(entity.getBufferCount(), c.count) << c.set;
    }
}

TEST(AudioEntity, DeviceKeyPartsAndTextsRoundTrip) {
    TestEntity entity;
    entity.setDeviceId(7);
    entity.setInstanceId(3);
    entity.setUniqueKey(0x10000000ULL);
    entity.setDirection(2);
    entity.setHardwareId("hw:1,0");
    EXPECT_EQ(entity.getDeviceId(), 7);
    EXPECT_EQ(entity.getInstanceId(), 3);
    EXPECT_EQ(entity.getUniqueKey(), 0x10000000ULL);
    EXPECT_EQ(entity.getDirection(), 2);
    EXPECT_EQ(entity.getHardwareId(), "hw:1,0");
    // Null is accepted and clears the earlier id to empty text.
    entity.setHardwareId(nullptr);
    EXPECT_EQ(entity.getHardwareId(), "");
}

TEST(AudioEntity, DenoiserOptionsWithoutModelLeaveItEmpty) {
    TestEntity entity;
    entity.setDenoiserOptions(0.5f, "/some/model", 0.1f);
    // The second call replaces all three options, so a null model also erases the path stored by
    // the first call.
    entity.setDenoiserOptions(0.5f, nullptr, 0.3f);
    EXPECT_FLOAT_EQ(entity.getDenoiseMix(), 0.5f);
    EXPECT_EQ(entity.getDenoiseModel(), "");
    EXPECT_FLOAT_EQ(entity.getDenoiseVadGate(), 0.3f);
}

TEST(AudioEntity, PowerLevelIsTheMeanSquareOfTheWindow) {
    TestEntity entity;
    EXPECT_EQ(entity.getPowerLevel(), 0.0);
    // Before tracking has begun, a null pointer with count 0 must be harmless.
    entity.trackPower(nullptr, 0);

    entity.beginPowerTracking(4);
    const std::int16_t samples[] = {1, 2, 3, 4, 5};
    entity.trackPower(samples, 5);
    // The window holds four samples, so the 1 has slid out: 54 / 4 = 13.5.
    EXPECT_DOUBLE_EQ(entity.getPowerLevel(), (4 + 9 + 16 + 25) / 4.0);

    entity.resetPowerTracking();
    EXPECT_EQ(entity.getPowerLevel(), 0.0);
    // Reset empties the window but leaves tracking on. The mean is taken over the samples seen so
    // far, so one sample of value 1 gives 1 / 1 and not 1 / 4.
    entity.trackPower(samples, 1);
    EXPECT_DOUBLE_EQ(entity.getPowerLevel(), 1.0);

    entity.endPowerTracking();
    EXPECT_EQ(entity.getPowerLevel(), 0.0);
}

TEST(AudioEntity, PowerLevelSlidesAcrossManyCallsLikeABruteForceWindow) {
    TestEntity entity;
    constexpr std::uint64_t kWindow = 500;
    entity.beginPowerTracking(kWindow);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> value(-32768, 32767);
    // Blocks of 1 to 700 samples against a window of 500 cover both blocks that fit the window and
    // blocks that replace it entirely.
    std::uniform_int_distribution<int> blockSize(1, 700);
    std::vector<std::int16_t> history;
    for (int block = 0; block < 40; ++block) {
        std::vector<std::int16_t> samples(static_cast<std::size_t>(blockSize(random)));
        for (auto& s : samples) {
            s = static_cast<std::int16_t>(value(random));
        }
        entity.trackPower(samples.data(), samples.size());
        history.insert(history.end(), samples.begin(), samples.end());

        // Until 500 samples have arrived, the divisor is the number seen so far.
        const std::size_t n = std::min<std::size_t>(history.size(), kWindow);
        // The sum needs 64 bits: 500 samples of -32768 add up to 536870912000, which a double
        // still holds exactly.
        std::int64_t sum = 0;
        for (std::size_t i = history.size() - n; i < history.size(); ++i) {
            sum += static_cast<std::int64_t>(history[i]) * history[i];
        }
        ASSERT_DOUBLE_EQ(entity.getPowerLevel(), static_cast<double>(sum) / static_cast<double>(n)) << block;
    }
}

TEST(AudioEntity, PowerTrackingWithAnEmptyWindowTracksNothing) {
    TestEntity entity;
    // A window of 0 must not lead to a division by zero; the level simply stays 0.
    entity.beginPowerTracking(0);
    const std::int16_t samples[] = {100, 200};
    entity.trackPower(samples, 2);
    EXPECT_EQ(entity.getPowerLevel(), 0.0);
}

TEST(AudioEntity, ResamplerBufferHoldsOneBufferAtTheOutputFormat) {
    TestEntity entity;
    entity.setBufferMs(20);
    entity.createResampler(16000, 2, 8000, 1);
    ASSERT_NE(entity.resampler(), nullptr);
    // The size follows the output side: 8000 Hz x 20 ms x 1 channel = 160 samples. The 16000 Hz
    // stereo input would have given 640.
    EXPECT_EQ(entity.resampleBufferSamples(), 160u);
    EXPECT_NE(entity.resampleBuffer(), nullptr);

    entity.destroyResampler();
    EXPECT_EQ(entity.resampler(), nullptr);
    EXPECT_EQ(entity.resampleBuffer(), nullptr);
    EXPECT_EQ(entity.resampleBufferSamples(), 0u);
}

TEST(AudioEntity, ResamplerThatCannotBeMadeLeavesNone) {
    TestEntity entity;
    entity.setBufferMs(20);
    entity.createResampler(16000, 2, 8000, 1);
    // An input rate of 0 cannot be resampled. The working resampler made just before must go too,
    // so that nobody goes on with the old format.
    entity.createResampler(0, 2, 8000, 1);
    EXPECT_EQ(entity.resampler(), nullptr);
    EXPECT_EQ(entity.resampleBufferSamples(), 0u);
}

TEST(AudioEntity, GainControlIsKeptOnlyWhenItConfigures) {
    TestEntity entity;
    EXPECT_TRUE(entity.createAgc(16000, 2, 2, 0, 255, 9, true, 3));
    EXPECT_NE(entity.agc(), nullptr);
    // The refused rate returns false and also drops the gain control made by the first call; the
    // next call shows that a valid rate works again afterwards.
    EXPECT_FALSE(entity.createAgc(12345, 2, 2, 0, 255, 9, true, 3));
    EXPECT_EQ(entity.agc(), nullptr);
    EXPECT_TRUE(entity.createAgc(8000, 1, 2, 0, 255, 9, true, 3));
    entity.destroyAgc();
    EXPECT_EQ(entity.agc(), nullptr);
}

TEST(AudioEntity, DenoiserTakesTheStoredOptionsOrIsLeftOut) {
    TestEntity entity;
    // The options have to be stored before createDenoiser, which reads them. The null model is why
    // usesModelFile() is false.
    entity.setDenoiserOptions(0.5f, nullptr, 0.3f);
    entity.createDenoiser(16000, 2);
    ASSERT_NE(entity.denoiser(), nullptr);
    EXPECT_FLOAT_EQ(entity.denoiser()->mix(), 0.5f);
    EXPECT_FLOAT_EQ(entity.denoiser()->vadGate(), 0.3f);
    EXPECT_FALSE(entity.denoiser()->usesModelFile());

    entity.createDenoiser(0, 1);
    EXPECT_EQ(entity.denoiser(), nullptr);
    entity.createDenoiser(8000, 1);
    entity.destroyDenoiser();
    EXPECT_EQ(entity.denoiser(), nullptr);
}

TEST(AudioEntity, CaptureFileReceivesRawPcmAndIsClosedWithTheEntity) {
    const testsupport::ScopedTempDir folder;
    ASSERT_TRUE(folder.ok());
    const std::string path = folder.file("capture.pcm");
    const std::int16_t samples[] = {1, -2, 300, -32768};
    {
        TestEntity entity;
        ASSERT_TRUE(entity.openCaptureFile(path.c_str()));
        EXPECT_TRUE(entity.hasCaptureFile());
        entity.writeCaptureFile(samples, 4);
    }
    const std::string bytes = testsupport::readFile(path);
    ASSERT_EQ(bytes.size(), sizeof(samples));
    EXPECT_EQ(std::memcmp(bytes.data(), samples, sizeof(samples)), 0);
}

TEST(AudioEntity, CaptureFileThatCannotBeOpenedIsRefused) {
    const testsupport::ScopedTempDir folder;
    TestEntity entity;
    // Opening does not create missing folders, so this path fails.
    EXPECT_FALSE(entity.openCaptureFile(folder.file("missing-dir/x/capture.pcm").c_str()));
    EXPECT_FALSE(entity.hasCaptureFile());
    EXPECT_FALSE(entity.openCaptureFile(nullptr));
    // Closing with no file open must do nothing.
    entity.closeCaptureFile();
}

}  // namespace
