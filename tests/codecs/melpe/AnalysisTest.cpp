// The encoder front end on synthetic signals whose answers are known: pitch
// and voicing of pulse trains, harmonic tones and noise, the half-frame
// classifier and candidate lists, the low-rate smoothing rules, the state
// block's initialisation and determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/melpe/analysis.h"
#include "codecs/melpe/front_end.h"
#include "codecs/melpe/halfframe_classifier.h"
#include "codecs/melpe/melpe_state.h"
#include "codecs/melpe/pitch_smoothing.h"
#include "codecs/melpe/pitch_voicing.h"
#include "codecs/melpe/MelpeTestSupport.h"

namespace {

using melpetest::EncoderBlock;

std::vector<int16_t> harmonicTone(double f0, size_t n, double level = 1500.0) {
    std::vector<int16_t> x(n);
    for (size_t i = 0; i < n; ++i) {
        double v = 0;
        for (int h = 1; h * f0 < 3800; ++h) {
            v += level / h * std::sin(2 * M_PI * f0 * h * i / 8000.0 + 0.3 * h);
        }
        x[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    return x;
}

std::vector<int16_t> whiteNoise(size_t n, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, sigma);
    std::vector<int16_t> x(n);
    for (int16_t& v : x) v = static_cast<int16_t>(std::lround(std::clamp(g(rng), -32768.0, 32767.0)));
    return x;
}

// Runs the front end over the signal; returns every base frame's parameters.
std::vector<melpe_frame_params> analyse(EncoderBlock& block, std::vector<int16_t> x, int rate, bool preprocess = false) {
    const int n = melpe_frame_samples(rate);
    std::vector<melpe_frame_params> out;
    for (size_t at = 0; at + n <= x.size(); at += n) {
        int16_t lpc[4][10];
        encode_front_end(block.state(), &x[at], preprocess ? 0 : 1, rate, lpc);
        for (int j = 0; j < melpe_base_frames(rate); ++j) {
            out.push_back(reinterpret_cast<const melpe_encoder_state*>(block.bytes())->par[j]);
        }
        encode_shift_history(block.state(), rate);
    }
    return out;
}

TEST(MelpeAnalysisTest, PulseTrainIsVoicedAtItsPeriod) {
    std::vector<int16_t> pulses(180 * 40, 0);
    for (size_t i = 0; i < pulses.size(); i += 80) pulses[i] = 12000;
    for (int rate : {2400, 1200, 600}) {
        EncoderBlock block;
        const auto frames = analyse(block, pulses, rate);
        for (size_t f = 8; f < frames.size(); ++f) {
            EXPECT_EQ(frames[f].pitch, 80 * 128) << rate << " frame " << f;
            EXPECT_GT(frames[f].bpvc[0], 16000) << rate << " frame " << f;
            EXPECT_EQ(frames[f].jitter, 0);
        }
    }
}

TEST(MelpeAnalysisTest, HarmonicTonesAreVoicedAndNoiseIsNot) {
    for (double f0 : {70.0, 110.0, 180.0, 260.0}) {
        EncoderBlock block;
        const auto frames = analyse(block, harmonicTone(f0, 180 * 40), 2400);
        for (size_t f = 8; f < frames.size(); ++f) {
            EXPECT_NEAR(frames[f].pitch / 128.0, 8000.0 / f0, 8000.0 / f0 * 0.01) << f0 << " frame " << f;
            EXPECT_GT(frames[f].bpvc[0], 13000) << f0;
            // Full-band harmonics: every band voiced.
            EXPECT_GT(frames[f].bpvc[3], 9830) << f0;
            // One level throughout: equal gains.
            EXPECT_NEAR(frames[f].gain[0], frames[f].gain[1], 128) << f0;
        }
    }
    for (int rate : {2400, 1200, 600}) {
        EncoderBlock block;
        const auto frames = analyse(block, whiteNoise(720 * 12, 2000, 7), rate);
        int voiced = 0;
        for (size_t f = 4; f < frames.size(); ++f) {
            voiced += frames[f].bpvc[0] > 9830;
            if (rate != 2400) {
                EXPECT_EQ(frames[f].uv_flag, frames[f].bpvc[0] <= 9830 ? 1 : 0);
            }
        }
        // The residual of white noise is occasionally peaky enough (1.34) to
        // force band 0; rarely.
        EXPECT_LE(voiced, static_cast<int>(frames.size()) / 10) << rate;
        // No correlation: the pitch drifts toward 50.0 samples.
        EXPECT_NEAR(frames.back().pitch, 6400, 64) << rate;
        if (rate == 600) {
            for (const auto& f : frames) EXPECT_EQ(f.jitter, 0);
        } else {
            EXPECT_EQ(frames.back().jitter, 8192) << rate;
        }
    }
}

// A pure tone's correlation is cos(2 pi (lag - period) / period), so the
// fractional step from any integer pair away from the period runs into its
// limits (-1 or +2 samples). Where the correlations are negative the
// interpolation's denominator is too, and the limit must still be taken toward
// the rising correlation.
TEST(MelpeAnalysisTest, FractionalStepIsLimitedTowardTheRisingCorrelation) {
    std::vector<int16_t> x(kPitchWork + kPitchWorkSlack);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 200.0 * i / 8000.0 + 0.3)));
    }
    pitch_normalise(x.data());
    struct Case {
        double estimate, refined;
    };
    for (const Case c : {Case{27.0, 29.0}, Case{32.0, 34.0}, Case{40.0, 40.0}, Case{47.0, 45.0}}) {
        int16_t corr = -1;
        const int16_t p = fractional_pitch(x.data(), 160, &corr, static_cast<int16_t>(c.estimate * 128), 0);
        EXPECT_NEAR(p / 128.0, c.refined, 1.0 / 64) << c.estimate;
        const double expected = std::max(0.0, std::cos(2 * M_PI * (c.refined - 40.0) / 40.0));
        EXPECT_NEAR(corr / 16384.0, expected, 0.02) << c.estimate;
    }
}

TEST(MelpeAnalysisTest, GainsFollowTheLevel) {
    // A tone 20 dB down gives gains 20 dB down; a 1000 RMS tone is 60 dB.
    for (double level : {3000.0, 300.0}) {
        EncoderBlock block;
        std::vector<int16_t> x(180 * 20);
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(std::lround(level * std::sqrt(2.0) * std::sin(2 * M_PI * 500 * i / 8000.0)));
        const auto frames = analyse(block, x, 2400);
        const double expected = 20 * std::log10(level);
        EXPECT_NEAR(frames.back().gain[0] / 256.0, expected, 0.6) << level;
        EXPECT_NEAR(frames.back().gain[1] / 256.0, expected, 0.6) << level;
    }
}

TEST(MelpeAnalysisTest, PeakinessFourierMagnitudesAndGainWindows) {
    // A sparse residual (one pulse per 80 samples) is peaky beyond 1.6.
    std::vector<int16_t> r(160, 0);
    r[10] = r[90] = 8000;
    EXPECT_GT(residual_peakiness(r.data()), 6553);
    // A flat residual is not: sqrt(160 n a^2) / (n a) with all samples equal
    // is sqrt(160 / 160) = 1.0.
    std::fill(r.begin(), r.end(), 1000);
    EXPECT_NEAR(residual_peakiness(r.data()), 4096, 16);
    std::fill(r.begin(), r.end(), 0);
    EXPECT_EQ(residual_peakiness(r.data()), 0);

    // Harmonics of a 30.0-sample period: seven magnitudes, the rest 1.0, with
    // a mean square of 1.0.
    std::vector<int16_t> x(200);
    for (int n = 0; n < 200; ++n) {
        double v = 0;
        for (int h = 1; h <= 7; ++h) v += (h == 2 ? 3000.0 : 1000.0) * std::cos(2 * M_PI * h * n / 30.0);
        x[n] = static_cast<int16_t>(std::lround(v * (0.54 - 0.46 * std::cos(2 * M_PI * n / 199))));
    }
    int16_t mag[10];
    fourier_magnitudes(x.data(), mag, 30 * 128, 10);
    double meanSquare = 0;
    for (int h = 0; h < 7; ++h) meanSquare += std::pow(mag[h] / 8192.0, 2) / 7;
    EXPECT_NEAR(meanSquare, 1.0, 0.05);
    EXPECT_GT(mag[1], 2 * mag[0]);
    for (int h = 7; h < 10; ++h) EXPECT_EQ(mag[h], 8192);

    // The unvoiced gain window is 119 samples: energy outside it is ignored.
    std::vector<int16_t> s(400, 0);
    const int centre = 200;
    for (int i = centre - 59; i < centre + 60; ++i) s[i] = 1000;
    const int16_t inside = frame_gain(&s[centre], 15257, 0, 320);
    s[centre - 61] = 32000;
    s[centre + 61] = 32000;
    EXPECT_EQ(frame_gain(&s[centre], 15257, 0, 320), inside);
    EXPECT_NEAR(inside / 256.0, 60.0, 0.5);
}

TEST(MelpeAnalysisTest, HalfFrameClassifierOnSilenceVoiceAndCandidates) {
    // Silence: level -20480, class 3; no peaks: the list is all fill.
    EncoderBlock block;
    melpe_encoder_state* st = block.state();
    std::vector<int16_t> zeros(400, 0);
    halfframe_candidates(st, zeros.data(), st->cand1200[3].lag, st->cand1200[3].corr, &st->rec1200[3], 1200);
    int16_t r[17] = {32767};
    halfframe_classify(st, zeros.data() + 100, st->rec1200, 3, r);
    EXPECT_EQ(st->rec1200[3].level, -20480);
    EXPECT_EQ(st->rec1200[3].voicing_class, 3);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(st->cand1200[3].lag[i], 100);
        EXPECT_EQ(st->cand1200[3].corr[i], 0);
    }

    // A loud periodic signal of period 50 over several calls: its lag leads
    // the list, its multiples are lowered by 0.2 of its correlation, and the
    // half frame is voiced.
    EncoderBlock voiced;
    st = voiced.state();
    const std::vector<int16_t> tone = harmonicTone(160.0, 2000, 3000.0);
    for (int call = 0; call < 6; ++call) {
        halfframe_candidates(st, &tone[400 + 90 * call], st->cand1200[4].lag, st->cand1200[4].corr, &st->rec1200[4], 1200);
    }
    EXPECT_EQ(st->rec1200[4].best_lag, 50);
    EXPECT_GT(st->rec1200[4].best_corr, 29000);
    const candidates_1200& list = st->cand1200[4];
    EXPECT_TRUE(std::is_sorted(list.lag, list.lag + 8) || list.lag[7] == 100);
    for (int i = 0; i < 8; ++i) {
        if (list.lag[i] == 100 && list.corr[i] == 0) continue;
        if (list.lag[i] == 100 || list.lag[i] == 150) {
            // A multiple of the leading lag: its correlation dropped.
            EXPECT_LT(list.corr[i], st->rec1200[4].best_corr - 6000) << list.lag[i];
        }
    }
    int16_t rv[17];
    for (int k = 0; k <= 16; ++k) rv[k] = static_cast<int16_t>(32767 * std::cos(2 * M_PI * 160 * k / 8000.0) * 0.9);
    rv[0] = 32767;
    halfframe_classify(st, &tone[800], st->rec1200, 4, rv);
    EXPECT_EQ(st->rec1200[4].voicing_class, 0);
    EXPECT_GT(st->rec1200[4].level, 2 * 2048 * 3);
}

TEST(MelpeSmoothingTest, RelativeDistancesLevelsAndTransitions) {
    EXPECT_EQ(rel_diff(6400, 6400), 0);
    EXPECT_EQ(rel_diff(6400, 12800), 16384);
    EXPECT_EQ(rel_diff_long(6400, 2 * 6400), 16384);
    EXPECT_EQ(rel_diff_long(12800, 2 * 6400), 0);
    EXPECT_EQ(multiple_rel_diff(4000, 12000), 0);
    EXPECT_NEAR(multiple_rel_diff(4000, 12400), 400.0 / 12400 * 32768, 2);
    EXPECT_NEAR(multiple_rel_diff(4000, 13900), 1900.0 / 13900 * 32768, 2);  // nearer to 12000 than 16000
    EXPECT_NEAR(multiple_rel_diff(14100, 4000), 1900.0 / 16000 * 32768, 2);  // nearer to 16000

    // Power-domain smoothing: equal levels stay, a far quieter input lowers
    // by 10 log10 0.9 in level units, a far louder one takes over. The mix is
    // formed in Q5 (0.9 is 28/32 there): up to 0.03 off in log10.
    EXPECT_NEAR(level_smooth(16384, 29491, 16384), 16384, 64);
    EXPECT_NEAR(level_smooth(16384, 29491, 8000), 16384 + 2048 * std::log10(0.9), 8);
    EXPECT_NEAR(level_smooth(8000, 29491, 16384), 16384 + 2048 * std::log10(0.1), 8);
    const double mixed = std::log10(0.9 * std::pow(10.0, 4.0) + 0.1 * std::pow(10.0, 5.0)) * 2048;
    EXPECT_NEAR(level_smooth(8192, 29491, 10240), mixed, 64);

    halfframe_record r[5] = {};
    auto levels = [&](std::initializer_list<int16_t> v) {
        int i = 0;
        for (int16_t l : v) r[i++].level = l;
    };
    levels({12000, 12000, 9000, 9000, 9000});  // falls by 3000, nothing rises
    EXPECT_EQ(offset_test(r, 2), 1);
    EXPECT_EQ(onset_test(r, 2), 0);
    levels({9000, 9000, 12000, 12000, 12000});
    EXPECT_EQ(offset_test(r, 2), 0);
    EXPECT_EQ(onset_test(r, 2), 1);
    levels({10000, 10100, 10000, 10050, 10000});
    EXPECT_EQ(offset_test(r, 2), 0);
    EXPECT_EQ(onset_test(r, 2), 0);
}

TEST(MelpeSmoothingTest, TrackerAndCandidates) {
    int16_t lags[3][8], corrs[3][8], costs[3][8];
    candidate_view lists[3];
    for (int l = 0; l < 3; ++l) {
        for (int i = 0; i < 8; ++i) {
            lags[l][i] = static_cast<int16_t>(30 + 15 * i);
            corrs[l][i] = 3000;
        }
        lists[l] = candidate_view{lags[l], corrs[l], costs[l], 8};
    }
    // A strong path at lag 60 through every list wins.
    for (int l = 0; l < 3; ++l) corrs[l][2] = 30000;
    EXPECT_EQ(track_pitch(lists, 2), 60 * 128);
    EXPECT_EQ(nearest_candidate(61 * 128, &lists[0]), 2);
    // No candidate within 20 %: the nearest lag.
    EXPECT_EQ(nearest_candidate(200 * 128, &lists[0]), 7);
    // The costs were stored: the winner is the cheapest.
    EXPECT_EQ(*std::min_element(costs[0], costs[0] + 8), costs[0][2]);
}

TEST(MelpeSmoothingTest, UnvoicedSuperframesStayAndVoicingIsRaisedBetweenVoicedNeighbours) {
    EncoderBlock block;
    melpe_encoder_state* st = block.state();
    st->voiced_run = 7;
    melpe_frame_params par[3] = {};
    for (int f = 0; f < 3; ++f) {
        par[f].uv_flag = 1;
        par[f].pitch = static_cast<int16_t>(5000 + 1000 * f);
    }
    smooth_pitch_1200(st, par);
    EXPECT_EQ(st->voiced_run, 0);
    for (int f = 0; f < 3; ++f) EXPECT_EQ(par[f].pitch, 5000 + 1000 * f);

    // Frame 1 voiced only in band 0, between fully voiced neighbours, loud
    // half frame: raised to level 12 (bands 1 and 2 voiced).
    EncoderBlock second;
    st = second.state();
    st->smooth_level1200 = 15;
    for (int i = 0; i < 9; ++i) st->rec1200[i].level = 16000;
    st->speech_level = 16000;
    melpe_frame_params v[3] = {};
    for (int f = 0; f < 3; ++f) {
        v[f].pitch = 8000;
        v[f].bpvc[0] = 16384;
        for (int b = 1; b < 5; ++b) v[f].bpvc[b] = f == 1 ? 0 : 16384;
    }
    smooth_pitch_1200(st, v);
    EXPECT_EQ(v[1].bpvc[1], 16384);
    EXPECT_EQ(v[1].bpvc[2], 16384);
    EXPECT_EQ(v[1].bpvc[3], 0);
    EXPECT_EQ(v[1].bpvc[4], 0);
    EXPECT_EQ(st->smooth_level1200, 15);
}

TEST(MelpeStateTest, InitGivesTheSameBlockWhateverItHeld) {
    int size = 0;
    melpe_encoder_size(&size);
    EXPECT_EQ(size, 24864);
    melpe_decoder_size(&size);
    EXPECT_EQ(size, 1512);
    EXPECT_EQ(melpe_frame_bytes(1200), 11);
    EXPECT_EQ(melpe_frame_samples(1200), 540);
    EXPECT_EQ(melpe_frame_ms(600), 90.0);
    EXPECT_EQ(melpe_frame_bytes(4800), 0);
    EXPECT_EQ(melpe_frame_samples(4800), 0);
    EXPECT_EQ(melpe_frame_ms(4800), 0.0);
    EXPECT_EQ(melpe_frame_samples(2400 + 65536), 180);  // compared as 16-bit values

    // Two blocks, one of them full of garbage and one used before: after
    // init they are identical apart from the pre-processor's pointer into
    // its own block, which points at the same offset.
    std::vector<uint64_t> a(24864 / 8), b(24864 / 8);
    std::memset(a.data(), 0xA5, 24864);
    auto* sa = reinterpret_cast<melpe_encoder_state*>(a.data());
    auto* sb = reinterpret_cast<melpe_encoder_state*>(b.data());
    melpe_encoder_init(sb);
    std::vector<int16_t> speech = harmonicTone(120, 540 * 4);
    int16_t lpc[4][10];
    encode_front_end(sb, speech.data(), 0, 1200, lpc);
    melpe_encoder_init(sa);
    melpe_encoder_init(sb);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(sa->npp.fft) - reinterpret_cast<uint8_t*>(sa),
              reinterpret_cast<uint8_t*>(sb->npp.fft) - reinterpret_cast<uint8_t*>(sb));
    sa->npp.fft = nullptr;
    sb->npp.fft = nullptr;
    EXPECT_EQ(std::memcmp(a.data(), b.data(), 24864), 0);
    EXPECT_EQ(sa->speech_level, 10240);
    EXPECT_EQ(sa->background_level, 6144);
    EXPECT_EQ(sa->prev_lsf_q[0], 2620);
    EXPECT_EQ(sa->prev_log_pitch, 6963);
}

TEST(MelpeStateTest, SameInputGivesTheSameParametersAndThePreprocessorFlagIsHonoured) {
    const std::vector<int16_t> input = [] {
        std::vector<int16_t> x = harmonicTone(140, 720 * 10);
        const std::vector<int16_t> n = whiteNoise(x.size(), 800, 3);
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(std::clamp(x[i] + n[i], -32768, 32767));
        return x;
    }();
    for (int rate : {2400, 1200, 600}) {
        EncoderBlock a, b;
        const auto pa = analyse(a, input, rate, true);
        const auto pb = analyse(b, input, rate, true);
        ASSERT_EQ(pa.size(), pb.size());
        EXPECT_EQ(std::memcmp(pa.data(), pb.data(), pa.size() * sizeof(melpe_frame_params)), 0) << rate;
        // The whole blocks agree too, once the pre-processor's pointer into
        // its own block is set aside.
        a.state()->npp.fft = nullptr;
        b.state()->npp.fft = nullptr;
        EXPECT_EQ(std::memcmp(a.bytes(), b.bytes(), a.size()), 0) << rate;
    }
    // Pre-processor on: the caller's samples change; off: they and the
    // pre-processor's state stay as they were.
    EncoderBlock on, off;
    std::vector<int16_t> x(input.begin(), input.begin() + 540), y = x;
    int16_t lpc[4][10];
    encode_front_end(on.state(), x.data(), 0, 1200, lpc);
    EXPECT_NE(x, y);
    std::vector<uint8_t> before(reinterpret_cast<const uint8_t*>(&off.state()->npp),
                                reinterpret_cast<const uint8_t*>(&off.state()->npp) + sizeof(npp_state));
    std::vector<int16_t> z(input.begin(), input.begin() + 540);
    encode_front_end(off.state(), z.data(), 1, 1200, lpc);
    EXPECT_EQ(z, y);
    EXPECT_EQ(std::memcmp(before.data(), &off.state()->npp, sizeof(npp_state)), 0);
}

}  // namespace
