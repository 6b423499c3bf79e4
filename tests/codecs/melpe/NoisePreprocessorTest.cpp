// The noise pre-processor on speech in white noise (sox), on silence and on
// its first frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "codecs/melpe/melpe_state.h"
#include "codecs/melpe/noise_preprocessor.h"
#include "codecs/melpe/MelpeTestSupport.h"

namespace {

constexpr int kDelay = 76;

std::vector<int16_t> preprocess(std::vector<int16_t> x, int rate = 2400) {
    melpetest::EncoderBlock block;
    x.resize(x.size() / 180 * 180);
    for (size_t i = 0; i < x.size(); i += 180) {
        melpe_noise_preprocess(block.state(), &x[i], &x[i], rate);
    }
    return x;
}

// SNR of `signal` against the clean speech, `delay` samples late, from the
// second second on (the noise estimate has settled by then).
double snrDb(const std::vector<int16_t>& clean, const std::vector<int16_t>& signal, int delay) {
    double s = 0, e = 0;
    for (size_t i = 8000; i + delay < signal.size() && i < clean.size(); ++i) {
        s += double(clean[i]) * clean[i];
        e += std::pow(double(signal[i + delay]) - clean[i], 2);
    }
    return 10 * std::log10(s / e);
}

class MelpeNoisePreprocessorTest : public ::testing::TestWithParam<double> {};

TEST_P(MelpeNoisePreprocessorTest, RaisesTheSnrOfSpeechInWhiteNoise) {
    if (!melpetest::haveTool("sox") || !melpetest::haveTool("espeak-ng")) {
        GTEST_SKIP() << "sox or espeak-ng is missing";
    }
    libaudiotest::TempFolder folder;
    std::vector<int16_t> clean = libaudiotest::speech(folder, 8000);
    const std::vector<int16_t> recorded = melpetest::recordedSpeech(folder, "sense_and_sensibility_01_austen_64kb-0870.wav");
    clean.insert(clean.end(), recorded.begin(), recorded.end());
    ASSERT_GT(clean.size(), 16000u);
    const std::vector<int16_t> noise = melpetest::soxWhiteNoise(folder, clean.size() / 8000.0 + 1);
    ASSERT_GE(noise.size(), clean.size());

    double speechPower = 0, noisePower = 0;
    for (size_t i = 8000; i < clean.size(); ++i) {
        speechPower += double(clean[i]) * clean[i];
        noisePower += double(noise[i]) * noise[i];
    }
    const double gain = std::sqrt(speechPower / noisePower / std::pow(10.0, GetParam() / 10));
    std::vector<int16_t> noisy(clean.size());
    for (size_t i = 0; i < clean.size(); ++i) {
        noisy[i] = static_cast<int16_t>(std::clamp(std::lround(clean[i] + gain * noise[i]), -32768L, 32767L));
    }
    const double before = snrDb(clean, noisy, 0);
    const double after = snrDb(clean, preprocess(noisy), kDelay);
    EXPECT_NEAR(before, GetParam(), 0.3);
    ::testing::Test::RecordProperty("snr_gain_db", std::to_string(after - before));
    // Measured on this material (sox's repeatable noise): +3.9 dB at 5 dB and
    // +2.7 dB at 10 dB, where the error the suppressor adds to the speech
    // itself weighs more.
    const double minimumGain = GetParam() < 7.5 ? 3.0 : 2.0;
    EXPECT_GT(after, before + minimumGain) << "before " << before << " dB, after " << after << " dB";

    // In the pauses the noise floor drops by more than 10 dB.
    const std::vector<int16_t> noiseOnly(noisy.size(), 0);
    std::vector<int16_t> pureNoise(noisy.size());
    for (size_t i = 0; i < noisy.size(); ++i) {
        pureNoise[i] = static_cast<int16_t>(std::lround(gain * noise[i]));
    }
    const std::vector<int16_t> residual = preprocess(pureNoise);
    double in = 0, out = 0;
    for (size_t i = 16000; i + kDelay < residual.size(); ++i) {
        in += double(pureNoise[i]) * pureNoise[i];
        out += double(residual[i + kDelay]) * residual[i + kDelay];
    }
    EXPECT_GT(10 * std::log10(in / out), 10.0);
}

INSTANTIATE_TEST_SUITE_P(InputSnr, MelpeNoisePreprocessorTest, ::testing::Values(5.0, 10.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)) + "dB"; });

TEST(MelpeNoisePreprocessorEdgeTest, SilenceStaysSilentAndTheFirstFrameIsAttenuated) {
    const std::vector<int16_t> silence = preprocess(std::vector<int16_t>(180 * 100, 0));
    EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](int16_t v) { return v == 0; }));
    for (int rate : {2400, 1200}) {
        std::vector<int16_t> tone(540);
        for (size_t i = 0; i < tone.size(); ++i) {
            tone[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * i / 8000.0)));
        }
        // The first block's output (its flat middle, after the 76-sample delay
        // and before the taper) is the input times 0.12.
        melpetest::EncoderBlock block;
        std::vector<int16_t> out(180);
        melpe_noise_preprocess(block.state(), tone.data(), out.data(), rate);
        double ratio = 0, power = 0;
        for (int n = kDelay + 10; n < 170; ++n) {
            ratio += double(out[n]) * tone[n - kDelay];
            power += double(tone[n - kDelay]) * tone[n - kDelay];
        }
        EXPECT_NEAR(ratio / power, 0.12, 0.01) << rate;
    }
}

}  // namespace
