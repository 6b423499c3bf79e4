// Gain, channel levels, saturating mixing and sample/duration conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/SampleMath.h"

namespace {

using Samples = std::vector<std::int16_t>;

// Checks arithmetic on signed 16-bit samples against small tables of fixed results. The gain and
// level tests copy each row's input, run the function in place on the copy and compare it with the
// expected samples, printing the row's parameters on failure. The remaining tests call mixing,
// clamping and time conversion directly. The tests share no state, so their order does not matter.
struct GainCase {
    int gain;
    Samples in;
    Samples expected;
};

// The gain is a percentage change, so the factor is (100 + gain) / 100: 0 leaves samples alone,
// -100 mutes them, and 100 doubles them, taking 20000 to 40000 and so to the limit of 32767.
TEST(SampleMathTest, ApplyGainScalesAndSaturates) {
    const GainCase cases[] = {
        {0, {100, -7}, {100, -7}},
        {-100, {20000, -20000, 5}, {0, 0, 0}},
        {100, {20000, -20000, 3}, {32767, -32768, 6}},
        {-50, {3, -3, 1001}, {1, -1, 500}},  // truncation toward zero
        {2000000000, {1, -1, 0}, {32767, -32768, 0}},
    };
    for (const GainCase& c : cases) {
        Samples samples = c.in;
        AudioUtils::applyGain(samples.data(), samples.size(), 1, c.gain);
        EXPECT_EQ(samples, c.expected) << "gain " << c.gain;
    }
}

struct LevelsCase {
    int channels;
    int left;
    int right;
    Samples in;
    Samples expected;
};

TEST(SampleMathTest, ApplyLevelsPerChannel) {
    const LevelsCase cases[] = {
        {2, 0, 0, {1000, -1000, 7, 8}, {0, 0, 0, 0}},
        {2, 100, 100, {1000, -1000, 7, 8}, {1000, -1000, 7, 8}},
        {1, 50, 100, {1000, -1000, 7}, {750, -750, 5}},  // mean 75
        {1, 50, 101, {1000}, {750}},                     // integer mean 75
        {2, 50, 200, {1000, 20000, -3, -20000}, {500, 32767, -1, -32768}},
    };
    for (const LevelsCase& c : cases) {
        Samples samples = c.in;
        // The length argument counts frames, not samples: 4 samples on 2 channels are passed as 2.
        AudioUtils::applyLevels(samples.data(), samples.size() / static_cast<std::size_t>(c.channels), c.channels,
                                c.left, c.right);
        EXPECT_EQ(samples, c.expected) << c.channels << " channels " << c.left << "/" << c.right;
    }
}

TEST(SampleMathTest, MixAddSaturates) {
    const Samples src = {30000, -30000, 100, 32767, -32768, 0};
    Samples dst = {10000, -10000, -50, -32768, -1, 0};
    AudioUtils::mixAdd(src.data(), dst.data(), dst.size());
    EXPECT_EQ(dst, (Samples{32767, -32768, 50, -1, -32768, 0}));
}

TEST(SampleMathTest, SaturateTruncatesTowardZero) {
    EXPECT_EQ(AudioUtils::saturate(1.9f), 1);
    EXPECT_EQ(AudioUtils::saturate(-1.9f), -1);
    EXPECT_EQ(AudioUtils::saturate(40000.0f), 32767);
    EXPECT_EQ(AudioUtils::saturate(-40000.0f), -32768);
}

TEST(SampleMathTest, DurationConversions) {
    // Sample counts cover all channels: 16000 * 2 * 20 / 1000 = 640. In the other direction, 159
    // samples at 8000 Hz last 19.875 ms, which is cut to 19.
    EXPECT_EQ(AudioUtils::msToSamples(16000, 2, 20), 640u);
    EXPECT_EQ(AudioUtils::msToSamples(44100, 1, 10), 441u);
    EXPECT_EQ(AudioUtils::msToSamples(8000, 1, 20), 160u);
    EXPECT_EQ(AudioUtils::msToSamples(-8000, 1, 20), 0u);
    EXPECT_EQ(AudioUtils::samplesToMs(16000, 2, 640), 20u);
    EXPECT_EQ(AudioUtils::samplesToMs(8000, 1, 159), 19u);
    EXPECT_EQ(AudioUtils::samplesToMs(0, 2, 640), 0u);
    EXPECT_EQ(AudioUtils::samplesToMs(16000, -1, 640), 0u);
}

}  // namespace
