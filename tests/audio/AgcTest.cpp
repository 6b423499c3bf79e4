// AudioUtils::Agc over webrtc-audio-processing's gain control: whole-frame
// buffering, raising a quiet signal, and refused settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/AudioSamples.h"
#include "audio/Agc.h"
#include "foundation/Logger.h"

namespace {

using libaudiotest::channel;
using libaudiotest::db;
using libaudiotest::rms;
using Samples = std::vector<std::int16_t>;

// The engine's settings: adaptive digital mode and the policy defaults.
bool configureDefaults(AudioUtils::Agc& agc, std::int32_t rate, std::int32_t channels) {
    // The arguments after the channel count are mode 2, levels 0 to 255, compression 25, a flag
    // left false and target 3.
    return agc.configure(rate, channels, 2, 0, 255, 25, false, 3);
}

// Shows that a partial frame is held back. At 8000 Hz mono a frame is 80 samples (10 ms), so 79
// samples give nothing and the 80th releases the whole frame.
TEST(AgcTest, OutputWaitsForWholeFrames) {
    AudioUtils::Agc agc;
    ASSERT_TRUE(configureDefaults(agc, 8000, 1));
    EXPECT_EQ(agc.frameSamples(), 80);
    const Samples input = libaudiotest::tone(8000, 1, 440.0, 1000.0, 200);
    Samples out(200);
    agc.write(input.data(), 79);
    EXPECT_EQ(agc.read(out.data(), out.size()), 0u);
    agc.write(input.data() + 79, 1);
    EXPECT_EQ(agc.read(out.data(), out.size()), 80u);

    // Odd block sizes: everything written comes out once, frame by frame.
    std::uint64_t total = 0;
    // The frame above was read out completely, so this count starts with no remainder. Blocks
    // start at 0, 37, 74, 111 and 148, five in all. That is 185 samples, of which two frames (160)
    // come out and 25 stay buffered.
    for (std::size_t at = 0; at + 37 <= input.size(); at += 37) {
        agc.write(input.data() + at, 37);
        total += agc.read(out.data(), out.size());
    }
    EXPECT_EQ(total, (37u * 5u) / 80u * 80u);
}

class AgcFormatTest : public ::testing::TestWithParam<std::pair<std::int32_t, std::int32_t>> {};

// Three seconds of a quiet tone (about -40 dBFS) come out louder on every
// channel, with every sample accounted for.
TEST_P(AgcFormatTest, RaisesAQuietSignal) {
    const auto [rate, channels] = GetParam();
    AudioUtils::Agc agc;
    ASSERT_TRUE(configureDefaults(agc, rate, channels));
    const Samples input = libaudiotest::tone(rate, channels, 440.0, 300.0, static_cast<std::size_t>(rate) * 3);
    // 20 ms over all channels, for example 16000 / 50 * 2 = 640 samples. This is two whole 10 ms
    // frames, so no write leaves a remainder and the output can match the input in length.
    const std::size_t block = static_cast<std::size_t>(rate / 50 * channels);
    Samples output;
    Samples buffer(block);
    for (std::size_t at = 0; at + block <= input.size(); at += block) {
        agc.write(input.data() + at, block);
        const std::uint64_t n = agc.read(buffer.data(), buffer.size());
        output.insert(output.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    ASSERT_EQ(output.size(), input.size());
    for (std::int32_t c = 0; c < channels; ++c) {
        // The gain adapts over time, so the levels are compared late in the signal. The 3 dB asked
        // for is a factor of about 1.41 in amplitude.
        const Samples last = channel(output, channels, c, static_cast<std::size_t>(rate) * 2);
        EXPECT_GT(db(rms(last) / rms(channel(input, channels, c))), 3.0) << "channel " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, AgcFormatTest,
                         ::testing::Values(std::pair{8000, 1}, std::pair{16000, 1}, std::pair{16000, 2},
                                           std::pair{48000, 2}));

TEST(AgcTest, RefusesUnsupportedSettings) {
    struct Case {
        std::int32_t rate, channels, mode, minLevel, maxLevel, compression, target;
    };
    // Each row departs from the accepted settings in one value: the rate, the channel count (too
    // many, then none), the mode, or the target. 65539 is 65536 + 3, which would pass as the valid
    // target 3 if it were cut to 16 bits before the range check.
    const Case cases[] = {
        {44100, 1, 2, 0, 255, 25, 3}, {16000, 3, 2, 0, 255, 25, 3},  {16000, 0, 2, 0, 255, 25, 3},
        {16000, 1, 4, 0, 255, 25, 3}, {16000, 1, 2, 0, 255, 25, 40}, {16000, 1, 2, 0, 255, 25, 65539},
    };
    for (const Case& c : cases) {
        AudioUtils::Agc agc;
        EXPECT_FALSE(agc.configure(c.rate, c.channels, c.mode, c.minLevel, c.maxLevel, c.compression, false, c.target))
            << c.rate << " Hz, " << c.channels << " ch, mode " << c.mode << ", levels " << c.minLevel << ".."
            << c.maxLevel << ", target " << c.target;
        // At 16000 Hz mono this would fill two frames, so an empty read there comes from the
        // refusal and not from a short input.
        const Samples input(320, 100);
        agc.write(input.data(), input.size());
        Samples out(320);
        EXPECT_EQ(agc.read(out.data(), out.size()), 0u);
    }
}

TEST(AgcTest, ReconfigureDropsUnprocessedInputKeepsOutput) {
    AudioUtils::Agc agc;
    ASSERT_TRUE(configureDefaults(agc, 16000, 1));
    // 250 samples make one frame of 160 and leave 90 waiting.
    const Samples input(250, 500);
    agc.write(input.data(), input.size());
    ASSERT_EQ(agc.available(), 160u);
    ASSERT_TRUE(configureDefaults(agc, 16000, 1));
    EXPECT_EQ(agc.available(), 160u);
    // Had the 90 samples survived, 90 + 100 = 190 would complete a second frame and 320 would be
    // available.
    agc.write(input.data(), 100);
    EXPECT_EQ(agc.available(), 160u) << "the 90 unprocessed samples were dropped";
}

}  // namespace
