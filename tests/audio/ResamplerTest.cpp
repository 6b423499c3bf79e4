// AudioUtils::Resampler: channel conversion at equal rates, and rate
// conversion checked on tones (frequency, level and length preserved).
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/AudioSamples.h"
#include "audio/Resampler.h"

namespace {

using libaudiotest::channel;
using libaudiotest::db;
using libaudiotest::dominantFrequency;
using libaudiotest::rms;
using libaudiotest::tone;
using Samples = std::vector<std::int16_t>;

constexpr std::int16_t kSentinel = 0x5A5A;

TEST(ResamplerTest, EqualRatesConvertChannels) {
    AudioUtils::Resampler monoToStereo(16000, 1, 16000, 2);
    const Samples mono = {1, -2, 3};
    Samples out(6);
    ASSERT_EQ(monoToStereo.process(mono.data(), mono.size(), out.data(), out.size()), 6u);
    EXPECT_EQ(out, (Samples{1, 1, -2, -2, 3, 3}));

    AudioUtils::Resampler stereoToMono(16000, 2, 16000, 1);
    const Samples stereo = {3, 4, -3, -4, 32767, 32767};
    Samples down(3);
    ASSERT_EQ(stereoToMono.process(stereo.data(), stereo.size(), down.data(), down.size()), 3u);
    EXPECT_EQ(down, (Samples{3, -3, 32767}));

    AudioUtils::Resampler copy(8000, 1, 8000, 1);
    Samples copied(3);
    EXPECT_EQ(copy.process(mono.data(), mono.size(), copied.data(), 2), 0u) << "capacity below n";
    ASSERT_EQ(copy.process(mono.data(), mono.size(), copied.data(), 3), 3u);
    EXPECT_EQ(copied, mono);
}

TEST(ResamplerTest, MonoToStereoInPlaceAndWithinCapacity) {
    AudioUtils::Resampler resampler(8000, 1, 8000, 2);
    Samples buffer = {5, 6, 7, 0, 0, 0};
    ASSERT_EQ(resampler.process(buffer.data(), 3, buffer.data(), buffer.size()), 6u);
    EXPECT_EQ(buffer, (Samples{5, 5, 6, 6, 7, 7}));

    const Samples in = {1, 2, 3, 4};
    Samples out(6, kSentinel);
    EXPECT_EQ(resampler.process(in.data(), in.size(), out.data(), 5), 4u);
    EXPECT_EQ(out, (Samples{1, 1, 2, 2, kSentinel, kSentinel}));
}

TEST(ResamplerTest, RefusesUnsupportedFormats) {
    EXPECT_THROW(AudioUtils::Resampler(0, 1, 8000, 1), std::invalid_argument);
    EXPECT_THROW(AudioUtils::Resampler(8000, 3, 8000, 1), std::invalid_argument);
    EXPECT_THROW(AudioUtils::Resampler(8000, 1, 16000, 0), std::invalid_argument);
    EXPECT_THROW(AudioUtils::Resampler(8000, 1, 8000 * 300, 1), std::invalid_argument);
}

struct RateCase {
    std::int32_t inRate;
    std::int32_t inChannels;
    std::int32_t outRate;
    std::int32_t outChannels;
    bool inPlace;
};

void PrintTo(const RateCase& c, std::ostream* out) {
    *out << c.inRate << "x" << c.inChannels << " to " << c.outRate << "x" << c.outChannels;
}

class ResamplerRateTest : public ::testing::TestWithParam<RateCase> {};

// One second of a 1 kHz tone in 20 ms blocks comes out at the output rate
// with its frequency and level, about ratio x as many samples (less the
// converter's delay), never more than the capacity of each call.
TEST_P(ResamplerRateTest, ToneKeepsFrequencyLevelAndLength) {
    const RateCase c = GetParam();
    AudioUtils::Resampler resampler(c.inRate, c.inChannels, c.outRate, c.outChannels);
    const Samples input = tone(c.inRate, c.inChannels, 1000.0, 10000.0, static_cast<std::size_t>(c.inRate));
    const std::size_t block = static_cast<std::size_t>(c.inRate / 50 * c.inChannels);
    Samples output;
    for (std::size_t at = 0; at < input.size(); at += block) {
        const std::size_t capacity = static_cast<std::size_t>(c.outRate / 50 * c.outChannels) * 2;
        Samples buffer(std::max(capacity, block) + 4, kSentinel);
        if (c.inPlace) {
            std::copy(input.begin() + static_cast<std::ptrdiff_t>(at),
                      input.begin() + static_cast<std::ptrdiff_t>(at + block), buffer.begin());
        }
        const std::int16_t* in = c.inPlace ? buffer.data() : input.data() + at;
        const std::uint64_t n = resampler.process(in, block, buffer.data(), capacity);
        ASSERT_LE(n, capacity);
        ASSERT_EQ(n % static_cast<std::uint64_t>(c.outChannels), 0u);
        if (!c.inPlace) {
            for (std::size_t i = capacity; i < buffer.size(); ++i) {
                ASSERT_EQ(buffer[i], kSentinel) << "written past the capacity at " << i;
            }
        }
        output.insert(output.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const double expectedFrames = c.outRate;
    const double frames = static_cast<double>(output.size()) / c.outChannels;
    EXPECT_GT(frames, expectedFrames * 0.95);
    EXPECT_LE(frames, expectedFrames * 1.001);

    const std::size_t skip = static_cast<std::size_t>(c.outRate / 10);  // past the converter's start-up
    for (std::int32_t ch = 0; ch < c.outChannels; ++ch) {
        const Samples mono = channel(output, c.outChannels, ch, skip);
        EXPECT_NEAR(dominantFrequency(mono, c.outRate), 1000.0, 10.0);
        EXPECT_NEAR(db(rms(mono) / (10000.0 / std::sqrt(2.0))), 0.0, 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Conversions, ResamplerRateTest,
                         ::testing::Values(RateCase{8000, 1, 16000, 1, false}, RateCase{16000, 2, 8000, 1, false},
                                           RateCase{8000, 1, 48000, 2, false}, RateCase{48000, 1, 16000, 1, true},
                                           RateCase{44100, 1, 16000, 2, false}, RateCase{16000, 1, 8000, 1, true}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             const RateCase& c = info.param;
                             return std::to_string(c.inRate) + "x" + std::to_string(c.inChannels) + "_to_" +
                                    std::to_string(c.outRate) + "x" + std::to_string(c.outChannels) +
                                    (c.inPlace ? "_inPlace" : "");
                         });

}  // namespace
