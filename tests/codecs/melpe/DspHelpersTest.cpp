// The LPC, filter and transform helpers against double-precision references:
// filters against the same difference equations in double, the LPC chain
// against a textbook Levinson and polynomial expansion, the FFTs against a
// direct DFT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "codecs/melpe/dsp_tables.h"
#include "codecs/melpe/fft.h"
#include "codecs/melpe/filters.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/lpc.h"

namespace {

// Feeds the fixed-point helpers seeded noise, synthetic vowels, tones or hand-picked vectors and
// compares the results with formulas evaluated in double. Results are first brought to a common
// scale: coefficients are divided by 4096 (Q12) or 8192 (Q13), Q15 values by 32768, and transform
// outputs are multiplied by two to the returned shift count. Where the integer arithmetic can be
// reproduced the match must be exact, elsewhere within a few units of rounding. Tests share no
// state: each one that needs random input seeds its own generator, and filter memories are locals
// that start at zero or at chosen values.
constexpr double kPi = std::numbers::pi;

// Halves round upwards, also below zero: -2.5 becomes -2, where std::lround would give -3. The
// negative cosine entries are therefore held to this one rounding rule.
long nearestLong(double x) {
    return static_cast<long>(std::floor(x + 0.5));
}

// The amplitude is the standard deviation, not the peak, so the clamp does act at the louder
// settings: at 12000 full scale is only about 2.7 deviations away. The generator is taken by
// reference so that successive calls give different frames.
std::vector<int16_t> noise(std::mt19937& rng, int n, double amplitude) {
    std::normal_distribution<double> g(0.0, amplitude);
    std::vector<int16_t> v(n);
    for (int16_t& s : v) {
        s = static_cast<int16_t>(std::clamp(std::lround(g(rng)), -32768L, 32767L));
    }
    return v;
}

// Each entry is recomputed from its closed formula. The cap at 32767 is needed wherever the
// formula reaches or rounds to 1.0, since 32768 does not fit in 16 bits.
TEST(MelpeDspHelpersTest, TablesFollowTheirRules) {
    for (int n = 0; n < 200; ++n) {
        EXPECT_EQ(kLpcWindow[n], std::min(32767L, nearestLong(32768.0 * (0.54 - 0.46 * std::cos(2 * kPi * n / 199))))) << n;
    }
    // The window's edge does not reach zero: 0.54 - 0.46 = 0.08, and 0.08 * 32768 = 2621.44.
    EXPECT_EQ(kLpcWindow[0], 2621);
    for (int j = 1; j <= 256; ++j) {
        for (int k = 1; k <= 5; ++k) {
            // Row j holds the cosines of 1 to 5 times the angle pi*j/256. Rows start at j = 1, so
            // the angle 0 has no row. No lower cap is needed: -1.0 is -32768, which fits.
            EXPECT_EQ(kCosGrid[(j - 1) * 5 + k - 1], std::min(32767L, nearestLong(32768.0 * std::cos(k * kPi * j / 256)))) << j << " " << k;
        }
    }
    for (int k = 0; k < 256; ++k) {
        EXPECT_EQ(kFftTwiddle[2 * k], std::min(32767L, nearestLong(32768.0 * std::cos(kPi * k / 256)))) << k;
        EXPECT_EQ(kFftTwiddle[2 * k + 1], std::min(32767L, nearestLong(32768.0 * std::sin(kPi * k / 256)))) << k;
    }
    std::vector<int> seen(256, 0);
    // The table lists pairs of indices that are each other's 8-bit reversal, smaller one first, so
    // that one pass of swaps does the reordering. Of 256 indices 16 read the same both ways and
    // need no swap, which leaves 240 numbers in 120 pairs. The first pair is 1 (00000001) and 128
    // (10000000).
    for (int p = 0; p < 240; p += 2) {
        int rev = 0;
        for (int b = 0; b < 8; ++b) {
            rev |= ((kFftSwap[p] >> b) & 1) << (7 - b);
        }
        EXPECT_EQ(kFftSwap[p + 1], rev);
        EXPECT_LT(kFftSwap[p], kFftSwap[p + 1]);
        ++seen[kFftSwap[p]];
    }
    EXPECT_EQ(kFftSwap[0], 1);
    EXPECT_EQ(kFftSwap[1], 128);
    for (int n = 0; n < 76; ++n) {
        EXPECT_EQ(kNppWindow[n], std::min(32767L, nearestLong(32768.0 * std::sin(kPi * (n + 1) / 152)))) << n;
        // Since 75 - n = 76 - (n + 1), this falling taper is the cosine of the angle whose sine is
        // the rising one, so the squares add up to one when frames overlap 180 samples apart. It
        // needs no cap: its largest value is sin(75*pi/152), just below 1.
        EXPECT_EQ(kNppWindow[180 + n], nearestLong(32768.0 * std::sin(kPi * (75 - n) / 152))) << n;
        // Complementary squared tapers.
        EXPECT_NEAR(std::pow(kNppWindow[n] / 32768.0, 2) + std::pow(kNppWindow[n + 180] / 32768.0, 2), 1.0, 1e-4);
    }
    for (int n = 76; n < 180; ++n) {
        EXPECT_EQ(kNppWindow[n], 32767);
    }
    for (int k = 0; k <= 32; ++k) {
        const double r = k / 32.0;
        // Both pieces meet at r = 0.5 with the value 0.25, hence 8192 at k = 16. At k = 31 the
        // second piece gives 2 * (1/32)^3 = 2/32768, hence 2.
        const double p = k <= 16 ? 1 - 6 * r * r + 6 * r * r * r : 2 * std::pow(1 - r, 3);
        EXPECT_EQ(kNppParzen[k], std::min(32767L, nearestLong(32768.0 * p))) << k;
    }
    EXPECT_EQ(kNppParzen[16], 8192);
    EXPECT_EQ(kNppParzen[31], 2);
}

// Runs a cascade of Q13 sections in double.
std::vector<double> cascadeInDouble(const std::vector<int16_t>& x, const int16_t* coef, int sections) {
    std::vector<double> y(x.begin(), x.end());
    for (int s = 0; s < sections; ++s) {
        // A section takes six words: three feed-forward taps, one word this reference does not
        // use, and two feedback taps. The feedback taps are added, so they are stored with the
        // sign already turned.
        const int16_t* c = coef + 6 * s;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& v : y) {
            const double out = (c[0] * v + c[1] * x1 + c[2] * x2 + c[4] * y1 + c[5] * y2) / 8192.0;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = out;
            // Writing the output back makes it the input of the next section. Every section starts
            // at rest, so the filter compared with this must start from a zeroed state too.
            v = out;
        }
    }
    return y;
}

TEST(MelpeDspHelpersTest, SectionFiltersFollowTheirDifferenceEquations) {
    std::mt19937 rng(11);
    const std::vector<int16_t> input = noise(rng, 4000, 2000.0);
    const int16_t* filters[] = {kPitchLowpass, kBandFilters[0], kBandFilters[1], kBandFilters[2], kBandFilters[3], kBandFilters[4]};
    for (const int16_t* coef : filters) {
        std::vector<int16_t> fixed = input;
        int16_t state[12] = {0};
        // In two calls, to carry the state across.
        sixth_order_filter(fixed.data(), coef, state, 1000);
        sixth_order_filter(fixed.data() + 1000, coef, state, 3000);
        const std::vector<double> ref = cascadeInDouble(input, coef, 3);
        double errEnergy = 0, sigEnergy = 0;
        for (size_t i = 0; i < ref.size(); ++i) {
            errEnergy += std::pow(fixed[i] - ref[i], 2);
            sigEnergy += ref[i] * ref[i];
        }
        // Rounding noise of three sections stays far below the signal.
        EXPECT_LT(std::sqrt(errEnergy / ref.size()), 3.0);
        EXPECT_GT(sigEnergy, 0.0);
    }

    // The look-ahead form leaves the state as after the first part.
    std::vector<int16_t> a = input, b = input;
    int16_t sa[12] = {0}, sb[12] = {0};
    // All 321 samples are filtered but the state is kept as of sample 180, so a later call can
    // start there and filter the other 141 again. Both halves of that are checked: the output
    // against a plain run over 321 samples, the state against a plain run over 180.
    sixth_order_filter_lookahead(a.data(), kPitchLowpass, sa, 180, 321);
    sixth_order_filter(b.data(), kPitchLowpass, sb, 321);
    EXPECT_EQ(std::vector<int16_t>(a.begin(), a.begin() + 321), std::vector<int16_t>(b.begin(), b.begin() + 321));
    int16_t sc[12] = {0};
    std::vector<int16_t> c = input;
    sixth_order_filter(c.data(), kPitchLowpass, sc, 180);
    EXPECT_EQ(std::vector<int16_t>(sa, sa + 12), std::vector<int16_t>(sc, sc + 12));
}

TEST(MelpeDspHelpersTest, InputHighpassRemovesHumAndKeepsSpeechBand) {
    std::mt19937 rng(12);
    std::vector<int16_t> x(8000);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<int16_t>(std::lround(6000 * std::sin(2 * kPi * 50 * i / 8000.0) + 6000 * std::sin(2 * kPi * 1000 * i / 8000.0)));
    }
    highpass_state state{};
    std::vector<int16_t> y(x.size());
    for (size_t f = 0; f + 180 <= x.size(); f += 180) {
        input_highpass(x.data() + f, y.data() + f, &state);
    }
    // The same cascade in double, on the inputs with their lowest bit cleared.
    std::vector<int16_t> cleared(x);
    for (int16_t& v : cleared) v = static_cast<int16_t>(v & ~1);
    const std::vector<double> ref = cascadeInDouble(cleared, kHighpassSections, 3);
    // 8000 samples hold 44 whole blocks of 180, so 7920 are filtered. The rest of y was not
    // written and must stay out of the comparisons.
    const size_t used = x.size() / 180 * 180;
    for (size_t i = 0; i < used; ++i) {
        ASSERT_NEAR(y[i], ref[i], 3.0) << i;
    }
    // Correlating the output with each input sine measures the two tones separately. The first
    // 4000 samples are left out to let the filter's start-up transient die away.
    double hum = 0, tone = 0;
    for (size_t i = 4000; i < used; ++i) {
        hum += y[i] * std::sin(2 * kPi * 50 * i / 8000.0);
        tone += y[i] * std::sin(2 * kPi * 1000 * i / 8000.0);
    }
    EXPECT_LT(std::fabs(hum), 0.02 * std::fabs(tone));
}

TEST(MelpeDspHelpersTest, InverseAndEnvelopeFiltersAreExact) {
    std::mt19937 rng(13);
    std::vector<int16_t> x = noise(rng, 400, 8000.0);
    int16_t a[10];
    for (int16_t& c : a) c = static_cast<int16_t>(static_cast<int>(rng() % 16384) - 8192);
    std::vector<int16_t> y(400);
    // The filter reads ten samples before the pointer it is given, so the run starts at index 10
    // to keep that history inside the vector.
    lpc_inverse_filter(x.data() + 10, a, y.data() + 10, 390);
    for (int i = 10; i < 400; ++i) {
        // Adding 2048, half of 4096, before the floor rounds the Q12 sum to nearest. All terms are
        // integers far below 2^53, so the double sum is exact and equality can be demanded.
        double acc = 4096.0 * x[i] + 2048;
        for (int j = 1; j <= 10; ++j) acc += double(a[j - 1]) * x[i - j];
        ASSERT_EQ(y[i], std::clamp<double>(std::floor(acc / 4096), -32768, 32767)) << i;
    }
    // In place gives the same.
    std::vector<int16_t> z = x;
    // The taps need the ten previous inputs, whose places by then hold outputs, so the filter must
    // not pick up its own results as history.
    lpc_inverse_filter(z.data() + 10, a, z.data() + 10, 390);
    EXPECT_EQ(std::vector<int16_t>(z.begin() + 10, z.end()), std::vector<int16_t>(y.begin() + 10, y.end()));

    std::vector<int16_t> e(323);
    // The two samples ahead of the block are the filter's previous outputs, the older one first.
    // The previous input, -300, is passed separately and enters the recursion as its magnitude,
    // 300.
    e[0] = 120;
    e[1] = -40;
    for (int i = 2; i < 323; ++i) e[i] = x[i];
    std::vector<int16_t> in = e;
    envelope_filter(e.data() + 2, -300, 321);
    double y1 = -40, y2 = 120, u1 = 300;
    for (int i = 2; i < 323; ++i) {
        const double u = in[i] == -32768 ? 32767 : std::abs(in[i]);
        // The 8 inside the bracket becomes 8 * 1024 = 8192, half the divisor, and so rounds to
        // nearest. If the first magnitude were also 300, the sum would be 8192 - 40 * 31565 - 120
        // * 15415 = -3104208, which gives -189.47 and floors to -190.
        const double v = std::clamp<double>(std::floor(((u - u1 + 8) * 1024 + 31565 * y1 - 15415 * y2) / 16384), -32768, 32767);
        ASSERT_EQ(e[i], v) << i;
        u1 = u;
        y2 = y1;
        y1 = v;
    }
}

// Textbook Levinson-Durbin in double: predictor for A(z) = 1 + sum a z^-k.
std::vector<double> levinsonInDouble(const std::vector<double>& r, int order) {
    // Needs r[0] above zero and an error that stays above zero, as each step divides by it. With r
    // = 1, 0.5 the first step gives k = -0.5, a[1] = -0.5 and an error of 0.75.
    std::vector<double> a(order + 1, 0.0);
    a[0] = 1;
    double err = r[0];
    for (int i = 1; i <= order; ++i) {
        double acc = r[i];
        for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
        const double k = -acc / err;
        // The update combines a[j] with a[i - j], so it works on a copy; done in place, later
        // terms would read values already changed.
        std::vector<double> next(a);
        for (int j = 1; j < i; ++j) next[j] = a[j] + k * a[i - j];
        next[i] = k;
        a = next;
        err *= 1 - k * k;
    }
    return a;
}

// A short vowel-like frame: two damped resonances excited at 120 Hz plus noise.
std::vector<int16_t> vowelFrame(std::mt19937& rng, int n) {
    // The first 200 samples are run-up and are dropped, so the frame starts with both resonators
    // ringing. Scaling the peak to 12000 keeps the frame clear of clipping.
    std::vector<double> s(n + 200, 0.0);
    std::normal_distribution<double> g(0, 30);
    const double r1 = 0.97, f1 = 700, r2 = 0.95, f2 = 1200;
    for (int i = 2; i < n + 200; ++i) {
        const double excitation = (i % 67 == 0 ? 3000.0 : 0.0) + g(rng);
        double v = excitation + 2 * r1 * std::cos(2 * kPi * f1 / 8000) * s[i - 1] - r1 * r1 * s[i - 2];
        s[i] = v;
    }
    std::vector<double> t(s.size(), 0.0);
    for (size_t i = 2; i < s.size(); ++i) {
        t[i] = s[i] + 2 * r2 * std::cos(2 * kPi * f2 / 8000) * t[i - 1] - r2 * r2 * t[i - 2];
    }
    double peak = 0;
    for (size_t i = 200; i < t.size(); ++i) peak = std::max(peak, std::fabs(t[i]));
    std::vector<int16_t> out(n);
    for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(t[i + 200] / peak * 12000));
    return out;
}

TEST(MelpeDspHelpersTest, AutocorrelationAndLevinsonMatchDouble) {
    std::mt19937 rng(14);
    for (int trial = 0; trial < 40; ++trial) {
        // Levels where the truncation of the windowed samples is negligible.
        std::vector<int16_t> x = trial % 2 ? vowelFrame(rng, 200) : noise(rng, 200, 2000.0 + 500.0 * trial);
        int16_t r[17];
        autocorrelate_lpc(x.data(), r, 16);
        std::vector<double> ref(17, 0.0);
        for (int k = 0; k <= 16; ++k) {
            for (int n = k; n < 200; ++n) {
                ref[k] += (kLpcWindow[n] / 32768.0 * x[n]) * (kLpcWindow[n - k] / 32768.0 * x[n - k]);
            }
        }
        EXPECT_EQ(r[0], 32767);
        for (int k = 1; k <= 16; ++k) {
            // The energy is raised by 2^-13 before the division, like a small noise floor, and the
            // lag window then shrinks each lag further. r[0] itself is pinned to 32767 and is
            // checked apart.
            const double expected = ref[k] / (ref[0] * 1.0001220703125) * (kLagWindow[k - 1] / 32768.0);
            // Truncated windowed samples, the Q15 reciprocal and the rounding.
            ASSERT_NEAR(r[k], expected * 32768.0, 6.0) << "trial " << trial << " lag " << k;
        }
        int16_t a[10];
        levinson(r, a);
        std::vector<double> rd(11);
        for (int k = 0; k <= 10; ++k) rd[k] = r[k] / 32768.0;
        const std::vector<double> ad = levinsonInDouble(rd, 10);
        // The prediction error of the fixed-point predictor on the same
        // autocorrelation is within 0.5 dB of the optimum; on noise-like
        // frames the coefficients themselves agree closely.
        auto predictionError = [&](const std::vector<double>& coef) {
            double e = 0;
            for (int i = 0; i <= 10; ++i)
                for (int j = 0; j <= 10; ++j) e += coef[i] * coef[j] * rd[std::abs(i - j)];
            return e;
        };
        std::vector<double> af(11, 1.0);
        for (int k = 1; k <= 10; ++k) af[k] = a[k - 1] / 4096.0;
        EXPECT_LT(predictionError(af), predictionError(ad) * 1.122) << "trial " << trial;
        // Even trials are the noise frames. Sharp resonances make the equations ill-conditioned,
        // so tiny rounding differences can move a vowel frame's coefficients noticeably while the
        // prediction error hardly changes.
        if (trial % 2 == 0) {
            for (int k = 1; k <= 10; ++k) {
                ASSERT_NEAR(a[k - 1], ad[k] * 4096.0, 24.0) << "trial " << trial << " coefficient " << k;
            }
        }
    }
    // A fully correlated sequence stops after the first coefficient.
    int16_t full[11];
    // The first reflection coefficient is -1, or -4096 in Q12, and leaves no prediction error. The
    // double version would divide zero by zero in its second step, so the expected values are
    // written out.
    std::fill(full, full + 11, 32767);
    int16_t a[10];
    levinson(full, a);
    EXPECT_EQ(a[0], -4096);
    for (int k = 1; k < 10; ++k) EXPECT_EQ(a[k], 0);
    // Silence: r[0] = 1.0, nothing else.
    int16_t zeros[200] = {0}, r[17];
    autocorrelate_lpc(zeros, r, 16);
    EXPECT_EQ(r[0], 32767);
    for (int k = 1; k <= 16; ++k) EXPECT_EQ(r[k], 0);
}

TEST(MelpeDspHelpersTest, BandwidthExpansionAndLsfConversions) {
    int16_t a[10], e[10];
    for (int k = 0; k < 10; ++k) a[k] = static_cast<int16_t>(4000 - 900 * k);
    // Coefficient k is scaled by the (k + 1)th power of 32571/32768, about 0.994. The last one,
    // -4100, thus shrinks to about -3860.
    expand_bandwidth(a, e, 32571);
    for (int k = 0; k < 10; ++k) EXPECT_NEAR(e[k], a[k] * std::pow(32571 / 32768.0, k + 1), 2.0) << k;

    // LSFs to predictor against the polynomial products in double.
    std::mt19937 rng(15);
    for (int trial = 0; trial < 200; ++trial) {
        int16_t lsf[10];
        for (int16_t& f : lsf) f = static_cast<int16_t>(500 + rng() % 31500);
        std::sort(lsf, lsf + 10);
        int16_t lpc[10];
        lsf_to_lpc(lsf, lpc);
        std::vector<double> p = {1.0}, q = {1.0};
        // Multiplies the polynomial by 1 - 2cos(w)z^-1 + z^-2, a pair of roots on the unit circle
        // at angle w. Five such factors bring p and q to degree 10.
        auto multiply = [](std::vector<double>& poly, double w) {
            std::vector<double> next(poly.size() + 2, 0.0);
            for (size_t i = 0; i < poly.size(); ++i) {
                next[i] += poly[i];
                next[i + 1] += -2 * std::cos(w) * poly[i];
                next[i + 2] += poly[i];
            }
            poly = next;
        };
        for (int i = 0; i < 5; ++i) {
            // The cosine is taken from cos_q15 and turned back into an angle, so the frequency
            // scale and that function's own error cancel out. What remains under test is the
            // polynomial arithmetic.
            multiply(p, std::acos(cos_q15(lsf[2 * i]) / 32768.0));
            multiply(q, std::acos(cos_q15(lsf[2 * i + 1]) / 32768.0));
        }
        for (int k = 1; k <= 10; ++k) {
            // This is half of P(z)(1 + z^-1) + Q(z)(1 - z^-1), which puts back the fixed roots at
            // z = -1 and z = 1.
            const double ak = (p[k] + p[k - 1] + q[k] - q[k - 1]) / 2;
            // A Q12 word ends just below 8.0, so larger coefficients cannot be represented and are
            // not compared.
            if (std::fabs(ak) < 7.9) {
                ASSERT_NEAR(lpc[k - 1], ak * 4096.0, 2.0) << trial << " " << k;
            }
        }
    }

    // Round trip of the initial LSF vector.
    const int16_t initial[10] = {2620, 5241, 7862, 10483, 13104, 15724, 18345, 20966, 23587, 26208};
    int16_t lpc[10], back[10];
    lsf_to_lpc(initial, lpc);
    lpc_to_lsf(lpc, back);
    for (int k = 0; k < 10; ++k) EXPECT_NEAR(back[k], initial[k], 16) << k;

    // A predictor far from minimum phase has polynomials whose roots leave
    // the unit circle: the search falls back to the fixed LSFs.
    int16_t fallback[10];
    int16_t wild[10] = {32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767};
    lpc_to_lsf(wild, fallback);
    // The same five values serve both interleaved halves, the even and the odd entries. It is
    // enough that one half shows them.
    const int16_t p5[5] = {999, 2998, 4997, 6996, 8995};
    bool pFell = true, qFell = true;
    for (int i = 0; i < 5; ++i) {
        pFell = pFell && fallback[2 * i] == p5[i];
        qFell = qFell && fallback[2 * i + 1] == p5[i];
    }
    EXPECT_TRUE(pFell || qFell);
}

TEST(MelpeDspHelpersTest, LsfOrderingAndSpacing) {
    int16_t lsf[10] = {9000, 3000, 27000, 12000, 500, 18000, 21000, 15000, 6000, 24000};
    // A minimum distance of 0 leaves only the sorting to see, so the smallest and largest values
    // must come through unchanged.
    lsf_order_and_space(lsf, 0);
    EXPECT_TRUE(std::is_sorted(lsf, lsf + 10));
    EXPECT_EQ(lsf[0], 500);
    EXPECT_EQ(lsf[9], 27000);

    std::mt19937 rng(16);
    for (int trial = 0; trial < 2000; ++trial) {
        int16_t v[10];
        for (int16_t& f : v) f = static_cast<int16_t>(rng() % 32768);
        // Random vectors may hold duplicates and crowded groups. Here only ascending order and a
        // non-negative start are required; the distance itself is checked on the vector below.
        lsf_order_and_space(v, 409);
        ASSERT_TRUE(std::is_sorted(v, v + 10));
        ASSERT_GE(v[0], 0);
    }
    // Close pairs with room around them come apart to the minimum distance.
    int16_t close[10] = {2000, 2100, 6000, 6050, 10000, 14000, 18000, 18300, 26000, 32700};
    lsf_order_and_space(close, 409);
    // 409 is asked for and 407 accepted, which leaves two units for rounding when a pair is moved
    // apart.
    for (int j = 0; j < 9; ++j) EXPECT_GE(close[j + 1] - close[j], 407) << j;
    EXPECT_LE(close[9], 32767);
}

TEST(MelpeDspHelpersTest, FftMatchesTheDirectTransform) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 12; ++trial) {
        // Loud and quiet input exercise the block scaling differently, as the number of shifts
        // depends on how far the values grow.
        const double amplitude = trial < 6 ? 12000.0 : 60.0;
        std::vector<int16_t> data = noise(rng, 512, amplitude);
        std::vector<std::complex<double>> in(256);
        for (int n = 0; n < 256; ++n) in[n] = {double(data[2 * n]), double(data[2 * n + 1])};
        std::vector<int16_t> fwd = data;
        const int shifts = fft256(fwd.data(), 1);
        const double unit = std::ldexp(1.0, shifts);
        double worst = 0, squares = 0;
        for (int k = 0; k < 256; ++k) {
            std::complex<double> ref = 0;
            for (int n = 0; n < 256; ++n) ref += in[n] * std::polar(1.0, -2 * kPi * k * n / 256);
            const std::complex<double> got = std::complex<double>(fwd[2 * k], fwd[2 * k + 1]) * unit;
            // Errors are counted in units of the scaled output: with 3 shifts one unit is 8, so a
            // deviation of 40 from the true DFT counts as 5.
            const double err = std::abs(got - ref) / unit;
            if (k == 0) {
                // The flooring shifts bias every value by up to half a unit,
                // which adds up in the DC bin.
                EXPECT_LT(err, 200.0) << trial;
                continue;
            }
            worst = std::max(worst, err);
            squares += err * err;
        }
        // Block floating point over eight stages: a few output units.
        EXPECT_LT(worst, 24.0) << trial;
        EXPECT_LT(std::sqrt(squares / 255), 5.0) << trial;
        std::vector<int16_t> inv = fwd;
        const int back = fft256(inv.data(), -1);
        for (int n = 0; n < 256; ++n) {
            // Neither direction divides by the length, so the round trip undoes both shift counts
            // and then the factor 256. With 6 and 5 shifts one output step is 2^11/256 = 8 input
            // units.
            const std::complex<double> got = std::complex<double>(inv[2 * n], inv[2 * n + 1]) * std::ldexp(1.0, shifts + back) / 256.0;
            // The inverse's own flooring bias lands on sample 0.
            const double unit = std::ldexp(1.0, shifts + back) / 256.0;
            ASSERT_LT(std::abs(got - in[n]), unit * (n == 0 ? 200.0 : 32.0) + 2.0) << trial << " sample " << n;
        }
    }
    // A full-scale impulse: flat spectrum.
    std::vector<int16_t> impulse(512, 0);
    impulse[0] = 32767;
    const int s = fft256(impulse.data(), 1);
    // The DFT of a lone first sample is that sample in every bin, with no imaginary part. The
    // margin of one output unit covers the bits lost in the shifts.
    for (int k = 0; k < 256; ++k) {
        EXPECT_NEAR(impulse[2 * k] * std::ldexp(1.0, s), 32767.0, std::ldexp(1.0, s));
        EXPECT_EQ(impulse[2 * k + 1], 0);
    }
}

TEST(MelpeDspHelpersTest, RealFftMatchesTheDirectTransform) {
    std::mt19937 rng(18);
    for (int trial = 0; trial < 8; ++trial) {
        std::vector<int16_t> data = noise(rng, 512, trial < 4 ? 9000.0 : 100.0);
        std::vector<int16_t> x = data;
        // Takes 512 real samples and leaves bins 0 to 255 as real and imaginary pairs in the same
        // buffer. Bin 256 is not delivered: the imaginary slot of bin 0 must be zero rather than
        // carry it.
        const int shifts = fft_real512(x.data());
        const double unit = std::ldexp(1.0, shifts);
        double worst = 0;
        for (int k = 0; k < 256; ++k) {
            std::complex<double> ref = 0;
            for (int n = 0; n < 512; ++n) ref += double(data[n]) * std::polar(1.0, -2 * kPi * k * n / 512);
            const std::complex<double> got = std::complex<double>(x[2 * k], x[2 * k + 1]) * unit;
            if (k == 0) {
                EXPECT_EQ(x[1], 0);
                EXPECT_NEAR(got.real(), ref.real(), unit * 200.0);
            } else {
                worst = std::max(worst, std::abs(got - ref) / unit);
            }
        }
        EXPECT_LT(worst, 24.0) << trial;
    }
}

}  // namespace
