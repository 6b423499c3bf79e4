// MELPe synthesis pieces against references built here: the noise
// generator against the minimal-standard check value, the step-down to
// reflection coefficients against a double-precision recursion, the
// excitation's spectrum against its magnitudes, and the block synthesis's
// period lengths, carried tail and first-frame gain handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "MelpeTestSupport.h"
#include "codecs/melpe/decoder_state.h"
#include "codecs/melpe/excitation.h"
#include "codecs/melpe/lpc.h"
#include "codecs/melpe/synthesis.h"

namespace {

melpe_frame_params steadyVoiced(int16_t pitch) {
    melpe_frame_params p = {};
    p.pitch = pitch;
    for (int k = 0; k < 10; ++k)
        p.lsf[k] = static_cast<int16_t>(2979 * (k + 1));
    p.gain[0] = p.gain[1] = 12800;  // 50 dB
    p.jitter = 0;
    for (int k = 0; k < 5; ++k)
        p.bpvc[k] = 16384;
    p.uv_flag = 0;
    for (int k = 0; k < 10; ++k)
        p.fs_mag[k] = 8192;
    return p;
}

}  // namespace

TEST(MelpeSynthesisTest, NoiseGeneratorIsTheMinimalStandardOne) {
    int32_t seed = 1;
    int16_t last = 0;
    for (int i = 0; i < 10000; ++i)
        last = melpe_random(&seed);
    EXPECT_EQ(seed, 1043618065);  // the generator's published check value
    EXPECT_EQ(last, static_cast<int16_t>(1043618065 >> 16));
}

TEST(MelpeSynthesisTest, ReflectionCoefficientsFollowTheStepDownRecursion) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 50; ++trial) {
        // A predictor from random LSFs around the flat spectrum's, spread
        // over the band as in speech.
        std::uniform_int_distribution<int> offset(-1400, 1400);
        int16_t lsf[10];
        for (int k = 0; k < 10; ++k) {
            lsf[k] = static_cast<int16_t>(2979 * (k + 1) + offset(rng));
        }
        lsf_order_and_space(lsf, 409);
        int16_t a[10];
        lsf_to_lpc(lsf, a);

        std::vector<double> c(11);
        for (int k = 1; k <= 10; ++k)
            c[k] = a[k - 1] / 4096.0;
        double product = 1.0;
        double want[10];
        for (int i = 10; i >= 1; --i) {
            const double k = std::clamp(c[i], -4095 / 4096.0, 4095 / 4096.0);
            want[i - 1] = k;
            product *= 1 - k * k;
            std::vector<double> next = c;
            for (int j = 1; j < i; ++j)
                next[j] = (c[j] - k * c[i - j]) / (1 - k * k);
            c = next;
        }
        int16_t rc[10];
        const int16_t got = lpc_to_reflection(a, rc);
        for (int k = 0; k < 10; ++k) {
            EXPECT_NEAR(rc[k] / 32768.0, want[k], 0.01) << "trial " << trial << " k " << k;
        }
        EXPECT_NEAR(got / 32768.0, product, 0.01 + 0.05 * product) << "trial " << trial;
    }
}

TEST(MelpeSynthesisTest, ExcitationCarriesItsMagnitudes) {
    // Fully voiced: harmonic k of the period has magnitude mag[k] (times the
    // transform's scale), whatever the random phases above the band.
    for (const int n : {40, 57, 100, 160}) {
        int16_t mag[160];
        mag[0] = 0;
        for (int k = 1; k < n; ++k)
            mag[k] = static_cast<int16_t>(k <= 10 ? 3000 + 900 * k : 8192);
        int16_t x[160];
        int32_t seed = 99;
        melpe_excitation(x, mag, 32000, n, &seed);
        std::vector<double> bins(static_cast<size_t>(n / 2 + 1));
        for (int k = 0; k <= n / 2; ++k) {
            std::complex<double> sum = 0;
            for (int i = 0; i < n; ++i)
                sum += static_cast<double>(x[i]) * std::polar(1.0, -2 * std::numbers::pi * k * i / n);
            bins[static_cast<size_t>(k)] = std::abs(sum);
        }
        for (int k = 2; k <= 10 && k < n / 2; ++k) {
            EXPECT_NEAR(bins[static_cast<size_t>(k)] / bins[1], static_cast<double>(mag[k]) / mag[1],
                        0.03 * mag[k] / mag[1])
                << "n " << n << " harmonic " << k;
        }
        // Odd harmonics are inverted: the pulse sits in the middle of the period.
        int peak = 0;
        for (int i = 1; i < n; ++i) {
            if (std::abs(x[i]) > std::abs(x[peak]))
                peak = i;
        }
        EXPECT_NEAR(peak, n / 2, 1) << n;
    }
    // Unvoiced (cut-off 0): flat magnitudes with random phases, no pulse,
    // and a new period each call.
    int16_t flat[100];
    flat[0] = 0;
    for (int k = 1; k < 100; ++k)
        flat[k] = 8192;
    int16_t a[100], b[100];
    int32_t seed = 5;
    melpe_excitation(a, flat, 0, 100, &seed);
    melpe_excitation(b, flat, 0, 100, &seed);
    double energy = 0, peak = 0;
    for (int i = 0; i < 100; ++i) {
        energy += static_cast<double>(a[i]) * a[i];
        peak = std::max(peak, std::abs(static_cast<double>(a[i])));
    }
    EXPECT_LT(peak / std::sqrt(energy / 100), 4.5) << "noise-like, not a pulse";
    EXPECT_NE(std::vector<int16_t>(a, a + 100), std::vector<int16_t>(b, b + 100));
}

TEST(MelpeSynthesisTest, PeriodsTailsAndTheFirstFrame) {
    // Steady voiced frames without jitter: periods of the rounded pitch, so
    // the carried tail after each block is the whole periods' overrun.
    struct Case {
        int16_t pitch;
        int period;
    };
    for (const Case c : {Case{6400, 50}, Case{5798, 45}, Case{5760, 45}, Case{20480, 160}, Case{2560, 20}}) {
        melpetest::DecoderBlock block;
        melpe_decoder_state* st = block.state();
        st->prev_par = steadyVoiced(c.pitch);
        int expected = 0;
        int16_t out[180];
        for (int frame = 0; frame < 6; ++frame) {
            melpe_frame_params par = steadyVoiced(c.pitch);
            // The decode entry puts the carried tail first; the synthesis
            // continues after it.
            const std::vector<int16_t> tail(st->sigsave, st->sigsave + st->syn_begin);
            std::copy(tail.begin(), tail.end(), out);
            melpe_synthesise_block(st, &par, out, 1, 2400);
            while (expected < 180)
                expected += c.period;
            expected -= 180;
            ASSERT_EQ(st->syn_begin, expected) << "pitch " << c.pitch << " frame " << frame;
            EXPECT_EQ(std::vector<int16_t>(out, out + tail.size()), tail) << "pitch " << c.pitch;
        }
    }

    // The first frame starts the noise estimate at its second gain and is
    // not suppressed; the next one is.
    melpetest::DecoderBlock block;
    melpe_decoder_state* st = block.state();
    int16_t out[180];
    melpe_frame_params first = steadyVoiced(6400);
    first.gain[0] = first.gain[1] = 7680;  // 30 dB
    melpe_synthesise_block(st, &first, out, 0, 2400);
    EXPECT_EQ(st->noise_gain, 7680);
    EXPECT_EQ(first.gain[0], 7680);
    EXPECT_EQ(first.gain[1], 7680);
    EXPECT_EQ(st->first_frame, 0);
    melpe_frame_params second = steadyVoiced(6400);
    second.gain[0] = second.gain[1] = 7680;
    melpe_synthesise_block(st, &second, out, 0, 2400);
    EXPECT_LT(second.gain[1], 7680) << "a gain near the noise estimate is lowered";
    EXPECT_GE(second.gain[1], 7680 - 1536) << "by at most 6 dB";
}
