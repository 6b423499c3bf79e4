// The front end on real speech against SPTK: the LSFs of each frame's
// predictor against lpc2lsp, and the pitch against the RAPT tracker of
// SPTK's pitch (gross pitch error rate and voicing agreement).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/melpe/front_end.h"
#include "codecs/melpe/melpe_state.h"
#include "codecs/melpe/MelpeTestSupport.h"

namespace {

using libaudiotest::runCommand;

// One 180-sample frame's analysis, copied out of the encoder state so that it outlives the next
// block; lpc holds the predictor in Q12, without its leading 1.
struct FrameResult {
    melpe_frame_params par;
    int16_t lpc[10];
};

// Runs one fresh encoder over all the speech and returns one result per base frame, in time order.
// At 1200 bit/s a block of 540 samples yields three results, at 2400 a block of 180 yields one, so
// both rates give results on the same 180-sample grid.
std::vector<FrameResult> analyseSpeech(const std::vector<int16_t>& speech, int rate) {
    melpetest::EncoderBlock block;
    const int n = melpe_frame_samples(rate);
    std::vector<FrameResult> out;
    std::vector<int16_t> x = speech;
    // Samples left over after the last whole block are dropped.
    for (size_t at = 0; at + n <= x.size(); at += n) {
        int16_t lpc[4][10];
        encode_front_end(block.state(), &x[at], 1, rate, lpc);
        for (int j = 0; j < melpe_base_frames(rate); ++j) {
            FrameResult r;
            r.par = block.state()->par[j];
            std::copy(lpc[j], lpc[j] + 10, r.lpc);
            out.push_back(r);
        }
        // Comes after the copies above, because the parameters are read from the same state that
        // this call updates for the next block.
        encode_shift_history(block.state(), rate);
    }
    return out;
}

// Reads raw floats in the machine's byte order. A file that can't be opened gives an empty vector,
// which the callers' size checks then catch.
std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> v;
    float f;
    while (in.read(reinterpret_cast<char*>(&f), sizeof f)) v.push_back(f);
    return v;
}

void writeFloats(const std::string& path, const std::vector<float>& v) {
    // The temporary stream closes at the end of this statement, so the data is flushed before a
    // command opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

class MelpeSpeechJudgesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!melpetest::haveTool("sptk") || !melpetest::haveTool("sox")) {
            GTEST_SKIP() << "SPTK (package sptk) or sox is missing";
        }
        speech_ = melpetest::recordedSpeech(folder_, "sense_and_sensibility_01_austen_64kb-0870.wav");
        const std::vector<int16_t> more = melpetest::recordedSpeech(folder_, "sense_and_sensibility_01_austen_64kb-0890.wav");
        speech_.insert(speech_.end(), more.begin(), more.end());
        // Empty only when neither recording gave samples; one alone is enough to run the tests.
        if (speech_.empty()) {
            GTEST_SKIP() << "the recorded speech of pocketsphinx-testdata is missing";
        }
    }

    libaudiotest::TempFolder folder_;
    std::vector<int16_t> speech_;
};

TEST_F(MelpeSpeechJudgesTest, LsfsAgreeWithSptkLpc2lsp) {
    for (int rate : {2400, 1200}) {
        const std::vector<FrameResult> frames = analyseSpeech(speech_, rate);
        std::vector<float> predictors;
        for (const FrameResult& f : frames) {
            // Slot 0 of each SPTK predictor is the gain, so a frame takes 11 floats: 1.0, then the
            // ten coefficients scaled from Q12 (4096 is 1.0).
            predictors.push_back(1.0f);
            for (int k = 0; k < 10; ++k) predictors.push_back(f.lpc[k] / 4096.0f);
        }
        const std::string in = folder_.file("lpc.f32"), out = folder_.file("lsp.f32");
        writeFloats(in, predictors);
        const auto result = runCommand("sptk lpc2lsp -m 10 -s 8 -o 0 -n 1024 " + in + " > " + out);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        const std::vector<float> lsp = readFloats(out);
        // Guards the f * 11 indexing below.
        ASSERT_EQ(lsp.size(), frames.size() * 11);

        double sumError = 0, worst = 0;
        int compared = 0;
        for (size_t f = 0; f < frames.size(); ++f) {
            // Our LSFs of the predictor (ordered and spaced at the low rates,
            // where the spacing may move close pairs; compare the spaced pairs
            // only where SPTK's are already 50 Hz apart).
            for (int k = 0; k < 10; ++k) {
                // Skips the gain in slot 0 and maps radians to the codec's scale, where pi is
                // 32768, or 4000 Hz: pi / 2 becomes 16384, which is 2000 Hz.
                const double ref = lsp[f * 11 + 1 + k] / M_PI * 32768.0;
                if (rate == 1200) {
                    // The neighbours are the reference's own; the band edges 0 and 32768 stand in
                    // below the first and above the last. The limit of 500 units is about 61 Hz.
                    const double lo = k > 0 ? lsp[f * 11 + k] / M_PI * 32768.0 : 0.0;
                    const double hi = k < 9 ? lsp[f * 11 + 2 + k] / M_PI * 32768.0 : 32768.0;
                    if (ref - lo < 500 || hi - ref < 500) continue;
                }
                const double err = std::fabs(frames[f].par.lsf[k] - ref);
                sumError += err;
                worst = std::max(worst, err);
                ++compared;
            }
        }
        // Pairs skipped above are not counted, so this keeps the mean from resting on a handful of
        // values or dividing by zero.
        ASSERT_GT(compared, 1000);
        const double meanHz = sumError / compared / 32768.0 * 4000.0;
        const double worstHz = worst / 32768.0 * 4000.0;
        ::testing::Test::RecordProperty("lsf_mean_error_hz_" + std::to_string(rate), std::to_string(meanHz));
        ::testing::Test::RecordProperty("lsf_worst_error_hz_" + std::to_string(rate), std::to_string(worstHz));
        // The grid search (15.6 Hz steps, a parabola through the magnitudes
        // near each sign change) stays within a few hertz of SPTK's root
        // finder on average, within a quarter step at worst.
        EXPECT_LT(meanHz, 2.0) << rate;
        EXPECT_LT(worstHz, 25.0) << rate;
    }
}

TEST_F(MelpeSpeechJudgesTest, PitchAgreesWithSptkRapt) {
    const std::vector<FrameResult> frames = analyseSpeech(speech_, 2400);
    std::vector<float> wave(speech_.begin(), speech_.end());
    const std::string in = folder_.file("speech.f32"), out = folder_.file("f0.f32");
    writeFloats(in, wave);
    // The shift of 180 samples gives one F0 value per 2400 bit/s frame, so f0[t] and frames[t]
    // share an index. F0 is in Hz, and 0 marks an unvoiced frame.
    const auto result = runCommand("sptk pitch -a 0 -s 8 -p 180 -L 50 -H 400 -o 1 " + in + " > " + out);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::vector<float> f0 = readFloats(out);
    ASSERT_GE(f0.size() + 2, frames.size());

    int bothVoiced = 0, gross = 0, agree = 0, total = 0;
    for (size_t t = 2; t < frames.size() && t < f0.size(); ++t) {
        const bool refVoiced = f0[t] > 0;
        // Lowest band's voicing strength in Q14: 9830 is 0.6 of 16384.
        const bool ourVoiced = frames[t].par.bpvc[0] > 9830;
        ++total;
        agree += refVoiced == ourVoiced;
        if (refVoiced && ourVoiced) {
            ++bothVoiced;
            // Pitch is a period in Q7 samples: 6400 is 50 samples, or 160 Hz at 8000 samples a
            // second.
            const double ours = 8000.0 / (frames[t].par.pitch / 128.0);
            // Gross means more than 20 % off the reference: against 100 Hz, 125 Hz counts and 115
            // Hz does not. Halved and doubled pitches therefore always count.
            gross += std::fabs(ours - f0[t]) > 0.2 * f0[t];
        }
    }
    ASSERT_GT(bothVoiced, 200);
    const double gpe = 100.0 * gross / bothVoiced;
    const double agreement = 100.0 * agree / total;
    ::testing::Test::RecordProperty("gross_pitch_error_percent", std::to_string(gpe));
    ::testing::Test::RecordProperty("voicing_agreement_percent", std::to_string(agreement));
    // Measured: 7.1 % of 336 frames (2400 bit/s analysis, no pre-processor).
    EXPECT_LT(gpe, 10.0) << bothVoiced << " frames voiced in both";
    // Measured: 80 % of the frames get the same voiced/unvoiced decision.
    EXPECT_GT(agreement, 75.0);
}

}  // namespace
