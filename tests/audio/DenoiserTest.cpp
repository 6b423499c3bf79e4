// AudioUtils::Denoiser: start-up delay, noise reduction, the dry/wet mix,
// stereo handling and model files.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/AudioSamples.h"
#include "audio/Denoiser.h"
#include "audio/NoiseSuppressor.h"
#include "foundation/RecordingLogger.h"

namespace {

using libaudiotest::channel;
using libaudiotest::db;
using libaudiotest::rms;
using Samples = std::vector<std::int16_t>;

// Feeds generated noise and tones through AudioUtils::Denoiser and judges the output mostly by its
// level against the input's, as exact samples can't be predicted once noise is suppressed. The
// noise is seeded, so two denoisers can be given identical input and differ only in their
// settings. A shared helper cuts the input into blocks and works on its own copy, because
// process() overwrites the buffer it is given. Each test builds its own denoisers, since output
// depends on the blocks that went before. The remaining cases check clamped settings and the
// fallback when a model file cannot be used.
Samples whiteNoise(std::size_t n, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, sigma);
    Samples out(n);
    for (auto& s : out) {
        // The cast drops the fraction. With sigma 1000 the 16-bit limit is more than 32 deviations
        // away, so no sample overflows.
        s = static_cast<std::int16_t>(dist(rng));
    }
    return out;
}

// Runs `input` through the denoiser in 10 ms blocks; returns the output.
Samples denoise(AudioUtils::Denoiser& denoiser, Samples input, std::size_t block) {
    // Only whole blocks are processed; a shorter tail would come back unprocessed. The callers'
    // lengths divide evenly, for example 48000 samples into 300 blocks of 160.
    for (std::size_t at = 0; at + block <= input.size(); at += block) {
        EXPECT_EQ(denoiser.process(input.data() + at, block), block);
    }
    return input;
}

TEST(DenoiserTest, FirstBlockIsSilence) {
    AudioUtils::Denoiser denoiser(16000, 1, 1.0f, nullptr, 0.0f);
    // A loud tone, so the zeros expected below cannot come from the input itself.
    Samples block = libaudiotest::tone(16000, 1, 500.0, 8000.0, 160);
    EXPECT_EQ(denoiser.process(block.data(), block.size()), 160u);
    EXPECT_EQ(block, Samples(160, 0));
}

class DenoiserRateTest : public ::testing::TestWithParam<std::int32_t> {};

// Steady white noise loses most of its energy; the same noise with mix 0
// passes through at its level (delayed).
TEST_P(DenoiserRateTest, SuppressesNoiseAndMixZeroPassesThrough) {
    const std::int32_t rate = GetParam();
    // 10 ms of mono: 80, 160 or 480 samples at the three rates.
    const std::size_t block = static_cast<std::size_t>(rate / 100);
    const Samples noise = whiteNoise(static_cast<std::size_t>(rate) * 3, 1000.0, 7);
    // Index where the third second starts; the first two are left out of the measurement so that
    // start-up does not count.
    const std::size_t lastSecond = static_cast<std::size_t>(rate) * 2;

    AudioUtils::Denoiser wet(rate, 1, 1.0f, nullptr, 0.0f);
    const Samples suppressed = channel(denoise(wet, noise, block), 1, 0, lastSecond);
    // -6 dB is about half the amplitude, so the rms must drop below roughly 501.
    EXPECT_LT(db(rms(suppressed) / 1000.0), -6.0);

    AudioUtils::Denoiser dry(rate, 1, 0.0f, nullptr, 0.0f);
    const Samples passed = channel(denoise(dry, noise, block), 1, 0, lastSecond);
    EXPECT_NEAR(db(rms(passed) / 1000.0), 0.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, DenoiserRateTest, ::testing::Values(8000, 16000, 48000));

TEST(DenoiserTest, StereoChannelsAreIndependent) {
    // Left: noise; right: silence. Mix 0 delays each channel on its own.
    const Samples noise = whiteNoise(16000, 1000.0, 3);
    // Interleaved, left on even indexes; the odd ones stay zero. A block of 320 samples is thus
    // 160 per channel, or 10 ms.
    Samples stereo(32000, 0);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        stereo[2 * i] = noise[i];
    }
    AudioUtils::Denoiser denoiser(16000, 2, 0.0f, nullptr, 0.0f);
    const Samples out = denoise(denoiser, stereo, 320);
    EXPECT_NEAR(db(rms(channel(out, 2, 0, 8000)) / 1000.0), 0.0, 1.0);
    // Exactly zero, not just quiet: any leak from the left channel would show here.
    EXPECT_EQ(rms(channel(out, 2, 1)), 0.0);

    // Half a stereo pair: nothing can be processed, and the result is 0.
    Samples one = {1234};
    EXPECT_EQ(denoiser.process(one.data(), 1), 0u);
    // 160 pairs and one sample over. The returned count includes that last sample although it is
    // not changed.
    Samples odd(321, 77);
    EXPECT_EQ(denoiser.process(odd.data(), odd.size()), 321u);
    EXPECT_EQ(odd.back(), 77) << "the rest sample is left alone";
}

TEST(DenoiserTest, ClampsSettings) {
    AudioUtils::Denoiser denoiser(16000, 5, 3.0f, "", -2.0f);
    EXPECT_EQ(denoiser.channels(), 2);
    EXPECT_FLOAT_EQ(denoiser.mix(), 1.0f);
    EXPECT_FLOAT_EQ(denoiser.vadGate(), 0.0f);
    AudioUtils::Denoiser mono(16000, 0, -1.0f, nullptr, 0.5f);
    EXPECT_EQ(mono.channels(), 1);
    EXPECT_FLOAT_EQ(mono.mix(), 0.0f);
    EXPECT_FLOAT_EQ(mono.vadGate(), 0.5f);
    // A rate of zero is not clamped like the other settings; the constructor throws.
    EXPECT_THROW(AudioUtils::Denoiser(0, 1, 1.0f, nullptr, 0.0f), std::exception);
}

TEST(DenoiserTest, ModelFilesFallBackToTheBuiltInModel) {
    testsupport::ScopedTempDir folder;
    ASSERT_TRUE(folder.ok());
    testsupport::RecordingLogger log;

    const std::string missing = folder.file("missing.rnnn");
    AudioUtils::Denoiser noFile(16000, 1, 1.0f, missing.c_str(), 0.0f);
    EXPECT_FALSE(noFile.usesModelFile());
    EXPECT_TRUE(
        log.has(ILogger::kWarning, "AudioUtils", "Denoiser: cannot open model '" + missing + "'; using built-in"));

    const std::string garbage = folder.file("garbage.rnnn");
    libaudiotest::writeBytes(garbage, {'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'e', 'l'});
    AudioUtils::Denoiser badModel(16000, 1, 1.0f, garbage.c_str(), 0.0f);
    EXPECT_FALSE(badModel.usesModelFile());
    // Whether model files can be loaded depends on the build, so the warning differs, but both
    // branches end with the built-in model.
    if (AudioUtils::NoiseModel::supported()) {
        EXPECT_TRUE(log.mentions("Denoiser: failed to load model '" + garbage + "'; using built-in"));
    } else {
        EXPECT_TRUE(log.has(ILogger::kWarning, "AudioUtils",
                            "Denoiser: model '" + garbage + "' is not supported by this build; using built-in"));
    }
    // After the fallback the denoiser must still take a full block.
    Samples block(160, 100);
    EXPECT_EQ(badModel.process(block.data(), block.size()), 160u);
}

// The voice gate lowers the suppressed share on frames without voice, so
// more of the (noisy) input passes than with the gate off.
TEST(DenoiserTest, VadGateLetsUnvoicedFramesThroughDry) {
    const Samples noise = whiteNoise(16000 * 3, 1000.0, 11);
    AudioUtils::Denoiser plain(16000, 1, 1.0f, nullptr, 0.0f);
    AudioUtils::Denoiser gated(16000, 1, 1.0f, nullptr, 1.0f);
    const double plainLevel = rms(channel(denoise(plain, noise, 160), 1, 0, 32000));
    const double gatedLevel = rms(channel(denoise(gated, noise, 160), 1, 0, 32000));
    // Twice the rms is about 6 dB more. Both runs use the same noise, so only the gate can make
    // the difference.
    EXPECT_GT(gatedLevel, plainLevel * 2.0);
}

}  // namespace
