// The fixed-point primitives against double-precision references: exact where
// the rule is an exact integer procedure, within a stated bound where the rule
// approximates a function (logarithms, powers, square roots, cosine).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "codecs/melpe/fixed_point.h"

namespace {

// Halves go up towards positive infinity: 2.5 becomes 3 and -2.5 becomes -2, where std::lround
// would give -3.
long roundHalfUp(double x) {
    return static_cast<long>(std::floor(x + 0.5));
}

TEST(MelpeFixedPointTest, TablesFollowTheirRules) {
    for (int k = 0; k < 256; ++k) {
        // Entry k holds log10 of k + 1 in Q13, so entry 0 is 0 and a lookup for d has to read
        // index d - 1.
        EXPECT_EQ(kLog10Table[k], roundHalfUp(8192.0 * std::log10(k + 1.0))) << k;
    }
    // Both ends of the decade are stored, hence 257 points running from 2048 to 20480. These
    // entries are floored, not rounded like the logarithms.
    for (int k = 0; k <= 256; ++k) {
        EXPECT_EQ(kPow10Mantissa[k], static_cast<long>(std::floor(2048.0 * std::pow(10.0, k / 256.0)))) << k;
    }
    for (int k = 0; k <= 128; ++k) {
        // The quarter circle from 0 to pi / 2 takes 129 points. A value of exactly 1 would be
        // 32768, which 16 bits cannot hold, so cosine entry 0 and sine entry 128 are capped at
        // 32767.
        EXPECT_EQ(kCosTable[k], std::min(32767L, roundHalfUp(32768.0 * std::cos(std::numbers::pi * k / 256)))) << k;
        EXPECT_EQ(kSinTable[k], std::min(32767L, roundHalfUp(32768.0 * std::sin(std::numbers::pi * k / 256)))) << k;
    }
    for (int i = -4; i <= 4; ++i) {
        // Decade i sits at index i + 4 as a mantissa over a power of two. Comparing the ratio with
        // 1 makes the tolerance relative, so 10^-4 is held to the same accuracy as 10^4.
        const double v = kDecadeMantissa[i + 4] / std::ldexp(1.0, kDecadeExponent[i + 4]);
        EXPECT_NEAR(v / std::pow(10.0, i), 1.0, 1e-4) << i;
    }
}

TEST(MelpeFixedPointTest, NormalisationCountsOverTheWholeRange) {
    for (int32_t x = -32768; x <= 32767; ++x) {
        // The complement of a negative number has as many spare sign bits as the number itself,
        // and unlike negation it cannot overflow at the most negative value.
        const int32_t v = x < 0 ? ~x : x;
        // The count is how far x can be shifted left before its sign bit changes: 1 gives 14, -1
        // gives 15 and -32768 gives 0. Zero could be shifted without end and is defined as 0,
        // which the formula alone would not give.
        const int expected = x == 0 ? 0 : 15 - std::bit_width(static_cast<uint32_t>(v));
        ASSERT_EQ(norm16(static_cast<int16_t>(x)), expected) << x;
    }
    std::mt19937 rng(1);
    std::vector<int32_t> values = {0, 1, -1, INT32_MAX, INT32_MIN, 0x40000000, -0x40000000, 0x3FFFFFFF};
    for (int b = 0; b < 31; ++b) {
        values.push_back(1 << b);
        values.push_back(-(1 << b));
        values.push_back((1 << b) - 1);
    }
    for (int i = 0; i < 100000; ++i) {
        // The second draw shifts the first by 0 to 30 places, so small magnitudes turn up as often
        // as large ones; plain 32-bit draws would almost always have a count near zero.
        values.push_back(static_cast<int32_t>(rng()) >> (rng() % 31));
    }
    for (int32_t x : values) {
        const uint32_t v = static_cast<uint32_t>(x < 0 ? ~x : x);
        const int expected = x == 0 ? 0 : 31 - std::bit_width(v);
        ASSERT_EQ(norm32(x), expected) << x;
    }
    EXPECT_EQ(norm32(1), 30);
    EXPECT_EQ(norm32(-1), 31);
    EXPECT_EQ(norm16(-32768), 0);
}

TEST(MelpeFixedPointTest, DivisionIsTheFlooredQuotient) {
    std::mt19937 rng(2);
    for (int den = 1; den <= 32767; ++den) {
        // The values around den hit the three branches of the rule, and the two draws modulo den +
        // 1 keep num at or below den, where a real quotient is computed.
        const int nums[] = {0, den - 1, den, den + 1, static_cast<int>(rng() % (den + 1)), static_cast<int>(rng() % (den + 1)),
                            static_cast<int>(rng() % 32768)};
        for (int num : nums) {
            // With den at 32767, den + 1 is 32768, which would wrap to -32768 in the cast to
            // int16_t.
            if (num > 32767) {
                continue;
            }
            // A quotient above one gives 0 rather than saturating, and equal operands give 32767
            // because 32768 does not fit. For 16384 / 32767 the exact value is 16384.5, floored to
            // 16384.
            const int expected = num > den ? 0 : (num == den ? 32767 : static_cast<int>((int64_t{num} * 32768) / den));
            ASSERT_EQ(div_q15(static_cast<int16_t>(num), static_cast<int16_t>(den)), expected) << num << "/" << den;
        }
    }
    EXPECT_EQ(div_q15(16384, 32767), 16384);
    EXPECT_EQ(div_q15(5, 5), 32767);
    EXPECT_EQ(div_q15(6, 5), 0);
    // Equality is decided before the zero denominator matters, so 0 / 0 counts as one. The next
    // two lines fix that a negative operand on either side gives 0.
    EXPECT_EQ(div_q15(0, 0), 32767);
    EXPECT_EQ(div_q15(-1, 5), 0);
    EXPECT_EQ(div_q15(1, -5), 0);

    // Long division: exact while the denominator fits 15 bits, within a few
    // units of the true quotient otherwise; the sign follows the operands.
    for (int i = 0; i < 200000; ++i) {
        const int32_t den = static_cast<int32_t>(rng()) >> (rng() % 31);
        const int16_t s = static_cast<int16_t>(rng() % 4);
        const int32_t num = static_cast<int32_t>(rng()) >> (rng() % 31);
        if (den == 0) {
            continue;
        }
        const double ratio = static_cast<double>(num >> s) / den;  // the shift floors
        const int16_t q = div_long(num, den, s);
        // Ratios between 0.999 and 1.001 are not asserted: there the result may be close to full
        // scale or already 0, depending on the last units of the approximation.
        if (std::fabs(ratio) < 0.999) {
            ASSERT_NEAR(q, ratio * 32768.0, std::abs(den) <= 32767 ? 1.0 : 5.0) << num << " " << den << " " << s;
        } else if (std::fabs(ratio) > 1.001) {
            ASSERT_EQ(q, 0) << num << " " << den;
        }
    }
}

TEST(MelpeFixedPointTest, LogarithmsFollowTheInterpolatedTable) {
    // The rule interpolates log10 linearly between table points d = x >> 7
    // (after doubling); the reference evaluates that interpolation in double.
    auto interpolated = [](double d, double f) {
        return std::log10(d) + (std::log10(d + 1) - std::log10(d)) * f;
    };
    for (int q : {0, 7, 12, 15}) {
        double worst = 0.0;
        for (int32_t x = 1; x <= 32767; ++x) {
            // Doubles x until its table index v >> 7 is at least 1, counting the steps in c. For x
            // = 1 that takes 7 doublings, up to v = 128.
            int32_t v = x, c = 0;
            while ((v >> 7) == 0) {
                v <<= 1;
                ++c;
            }
            // Since v is x times 2^c and the index drops 7 bits, the exponent to add back is 7 - q
            // - c. For x = 1 and q = 0 the index is 1, the fraction 0 and the exponent 0, so the
            // logarithm is 0.
            const double ideal = interpolated(v >> 7, (v & 127) / 128.0) + (7 - q - c) * std::log10(2.0);
            const double err = std::fabs(log10_q12(static_cast<int16_t>(x), static_cast<int16_t>(q)) - 4096.0 * ideal);
            worst = std::max(worst, err);
            // From 16384 upwards the index is at least 128, where the chord between table points
            // is practically the curve, so the result can also be held against the true logarithm.
            if (x >= 16384) {
                ASSERT_NEAR(log10_q12(static_cast<int16_t>(x), static_cast<int16_t>(q)), 4096.0 * std::log10(x / std::ldexp(1.0, q)), 3.0) << x;
            }
        }
        EXPECT_LE(worst, 2.5) << "q " << q;
    }
    EXPECT_EQ(log10_q12(1, 0), 0);
    // Zero and negative arguments have no logarithm and return -32767 whatever q is.
    EXPECT_EQ(log10_q12(0, 5), -32767);
    EXPECT_EQ(log10_q12(-7, 5), -32767);
    EXPECT_EQ(log10_q12(2560, 7), 5329);
    EXPECT_EQ(log10_q12(20480, 7), 9028);
    // log10 50 in Q12 is 6958.98; the rule's table entry 49 rounds to 13918,
    // giving 6959.
    EXPECT_EQ(log10_q12(6400, 7), 6959);

    std::mt19937 rng(3);
    for (int i = 0; i < 300000; ++i) {
        // Dropping one bit first keeps the value non-negative in 32 bits; the random shift then
        // covers short and long arguments, and may leave 0, which is skipped below.
        const int32_t x = static_cast<int32_t>(rng() >> 1) >> (rng() % 31);
        const int16_t q = static_cast<int16_t>(rng() % 31);
        if (x <= 0) {
            continue;
        }
        int64_t v = x;
        int c = 0;
        while ((v >> 23) == 0) {
            v <<= 1;
            ++c;
        }
        // Same interpolation as above with 23 fraction bits instead of 7. The result is in Q11
        // because log10 of 2^31 is 9.33, which is 19112 in Q11 but would be 38224 in Q12, too
        // large for 16 bits.
        const double ideal = interpolated(static_cast<double>(v >> 23), (v & 0x7FFFFF) / 8388608.0) + (23 - q - c) * std::log10(2.0);
        ASSERT_NEAR(log10_long_q11(x, q), 2048.0 * ideal, 3.0) << x << " q" << q;
        if (x >= (1 << 30)) {
            ASSERT_NEAR(log10_long_q11(x, q), 2048.0 * std::log10(x / std::ldexp(1.0, q)), 3.0) << x;
        }
    }
    EXPECT_EQ(log10_long_q11(0, 3), -32767);
}

TEST(MelpeFixedPointTest, PowersOfTenOverTheWholeRange) {
    for (int q : {0, 5, 7, 12, 13, 15}) {
        for (int32_t x = -32768; x <= 32767; ++x) {
            const int16_t r = pow10_q12(static_cast<int16_t>(x), static_cast<int16_t>(q));
            // The arithmetic shift floors, so i is the whole decade even for negative x: -16384 is
            // still decade -4, while -16385 falls to -5 and must give 0.
            const int i = x >> 12;
            if (i < -4) {
                ASSERT_EQ(r, 0) << x;
                continue;
            }
            if (i > 4) {
                ASSERT_EQ(r, 32767) << x;
                continue;
            }
            const double ideal = std::pow(10.0, x / 4096.0) * std::ldexp(1.0, q);
            // Within 0.2 % of full scale the approximation may or may not saturate, so that band
            // is left unasserted.
            if (ideal > 32767.0 * 1.002) {
                ASSERT_EQ(r, 32767) << x << " q" << q;
            } else if (ideal < 32767.0 * 0.998) {
                ASSERT_NEAR(r, ideal, ideal * 0.0015 + 1.0) << x << " q" << q;
            }
        }
    }
    // The logarithm test maps 20480 in Q7, that is 160, to 9028. Going back gives 20475, so a
    // round trip through both functions loses a few units.
    EXPECT_EQ(pow10_q12(9028, 7), 20475);
    EXPECT_EQ(pow10_q12(5329, 7), 2559);
    EXPECT_EQ(pow10_q12(0, 12), 4096);
    EXPECT_EQ(pow10_q12(-16385, 15), 0);
    // Two routes to saturation: 20480 is decade 5 and is cut off by its index, while 20479 is
    // still decade 4 and overflows when about 99943 is put into Q0.
    EXPECT_EQ(pow10_q12(20480, 0), 32767);
    EXPECT_EQ(pow10_q12(20479, 0), 32767);
}

TEST(MelpeFixedPointTest, SquareRootsStayWithinTheirBounds) {
    double worst = 0.0;
    for (int32_t x = 1; x <= 32767; ++x) {
        const double err = std::fabs(sqrt_q15(static_cast<int16_t>(x)) - std::sqrt(x / 32768.0) * 32768.0);
        worst = std::max(worst, err);
    }
    // The five-term series of sqrt(1 + u) is worst at u = -1/2: 18.4 units.
    EXPECT_LE(worst, 19.0);
    EXPECT_EQ(sqrt_q15(0), 0);
    EXPECT_EQ(sqrt_q15(-5), 0);
    EXPECT_EQ(sqrt_q15(32767), 32767);

    // Through the logarithm: the rule doubles an argument only until its
    // table index is non-zero, so arguments with few significant bits are
    // interpolated between log10 1 and log10 2 (up to 0.0245 off in log10):
    // 2.9 % on a square root, 5.8 % on a full power.
    for (int q : {0, 7, 15}) {
        for (int32_t x = 1; x <= 32767; ++x) {
            // The root comes back in the Q format of its argument, so x is scaled down before the
            // root and up after it: 8192 in Q15 is 0.25, and its root 0.5 is 16384.
            const double ideal = std::sqrt(x / std::ldexp(1.0, q)) * std::ldexp(1.0, q);
            if (ideal < 32000.0) {
                ASSERT_NEAR(sqrt_log(static_cast<int16_t>(x), static_cast<int16_t>(q)), ideal, ideal * 0.035 + 1.0) << x;
            }
        }
    }
    std::mt19937 rng(4);
    for (int i = 0; i < 200000; ++i) {
        const int32_t x = static_cast<int32_t>(rng() >> 1) >> (rng() % 31);
        const int16_t q = static_cast<int16_t>(rng() % 16);
        const double ideal = std::sqrt(x / std::ldexp(1.0, q)) * std::ldexp(1.0, q);
        if (x > 0 && ideal < 32000.0) {
            ASSERT_NEAR(sqrt_long_log(x, q), ideal, ideal * 0.035 + 1.0) << x << " q" << q;
        }
        // (x / 2^c)^(p / 32768) into Qd
        const int16_t p = static_cast<int16_t>(static_cast<int32_t>(rng() % 65536) - 32768);
        // Here the base is in Q15 and the result in Q11. With x = 131072 the base is 4, and p =
        // 16384 means an exponent of one half, so the result is 2, or 4096. Results of one unit or
        // less are skipped below because rounding dominates them.
        const double pw = std::pow(x / std::ldexp(1.0, 15), p / 32768.0) * std::ldexp(1.0, 11);
        if (x > 0 && pw < 32000.0 && pw > 1.0) {
            ASSERT_NEAR(pow_long(x, 15, p, 11), pw, pw * 0.07 + 1.0) << x << " p" << p;
        }
    }
    EXPECT_EQ(sqrt_long_log(0, 3), 0);
    EXPECT_EQ(pow_long(0, 3, 1000, 3), 0);
}

TEST(MelpeFixedPointTest, CosineAndSineOverTheWholeRange) {
    for (int32_t x = -32768; x <= 32767; ++x) {
        // The argument is a fraction of pi in Q15. -32768 is treated as -32767, since its negation
        // does not fit 16 bits.
        const double angle = std::numbers::pi * std::max(x, -32767) / 32768.0;
        // The fold at pi/2 uses 32767 - a, one angle unit (pi / 32768) off.
        ASSERT_NEAR(cos_q15(static_cast<int16_t>(x)), 32768.0 * std::cos(angle), 5.0) << x;
        ASSERT_NEAR(sin_q15(static_cast<int16_t>(x)), 32768.0 * std::sin(angle), 5.0) << x;
        // The cosine must be exactly even, not just within the tolerance, so both signs have to
        // take the same path through the table.
        ASSERT_EQ(cos_q15(static_cast<int16_t>(x)), cos_q15(static_cast<int16_t>(std::max(x, -32767) * -1))) << x;
    }
    EXPECT_EQ(cos_q15(0), 32767);
    EXPECT_EQ(cos_q15(16384), 0);
    EXPECT_EQ(sin_q15(16384), 32767);
}

TEST(MelpeFixedPointTest, InterpolationAndMedian) {
    std::mt19937 rng(5);
    for (int i = 0; i < 200000; ++i) {
        const int16_t a = static_cast<int16_t>(rng()), b = static_cast<int16_t>(rng());
        const int16_t w = static_cast<int16_t>(rng() % 32768);
        // The two weights add up to 32767, not 32768, so even equal inputs shrink slightly: a = b
        // = 32767 comes out near 32766.
        const double ideal = (32767 - w) / 32768.0 * a + w / 32768.0 * b;
        ASSERT_NEAR(interp_q15(a, b, w), ideal, 2.0);
        const int16_t c = static_cast<int16_t>(rng());
        int16_t v[3] = {a, b, c};
        std::sort(v, v + 3);
        ASSERT_EQ(median3(a, b, c), v[1]);
    }
    EXPECT_EQ(median3(5, 1, 3), 3);
}

// Random vectors with every edge value mixed in.
std::vector<int16_t> randomVector(std::mt19937& rng, int n, int bits) {
    std::vector<int16_t> v(n);
    for (int16_t& s : v) {
        // Three draws in sixteen are edge values whatever the bit width, so saturation is reached
        // even in rounds whose other samples are small.
        switch (rng() % 16) {
            case 0: s = 32767; break;
            case 1: s = -32768; break;
            case 2: s = 0; break;
            // Shifting a full-range sample right by 16 - bits leaves a signed number of that many
            // bits: with bits = 2 the samples run from -2 to 1, with 16 over the whole range.
            default: s = static_cast<int16_t>(static_cast<int32_t>(rng() % 65536 - 32768) >> (16 - bits));
        }
    }
    return v;
}

TEST(MelpeFixedPointTest, VectorHelpersMatchWideArithmetic) {
    std::mt19937 rng(6);
    auto sat = [](int64_t v) { return std::clamp<int64_t>(v, -32768, 32767); };
    for (int round = 0; round < 300; ++round) {
        const int n = 1 + static_cast<int>(rng() % 300);
        const int bits = 2 + static_cast<int>(rng() % 15);
        const std::vector<int16_t> a = randomVector(rng, n, bits), b = randomVector(rng, n, bits);
        std::vector<int16_t> out(n);

        // The addition works in place, so out is refilled from a first and a stays intact as the
        // reference.
        out = a;
        vec_add_sat(out.data(), b.data(), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], sat(int64_t{a[i]} + b[i]));
        vec_sub_sat(out.data(), a.data(), b.data(), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], sat(int64_t{a[i]} - b[i]));
        // A positive count shifts right and a negative one left. The range goes past 16 on
        // purpose, because a plain C++ shift by the type's width or more is undefined.
        for (int s = -17; s <= 17; ++s) {
            vec_shift(out.data(), a.data(), s, n);
            for (int i = 0; i < n; ++i) {
                // A right shift of 15 or more leaves just the sign, 0 or -1, so the reference
                // stops at 15.
                const int64_t expected = s >= 0 ? std::floor(a[i] / std::ldexp(1.0, std::min(s, 15)))
                                                : sat(static_cast<int64_t>(a[i]) * (int64_t{1} << -s));
                ASSERT_EQ(out[i], expected) << s << " " << a[i];
            }
        }
        const int16_t g = static_cast<int16_t>(rng());
        out = a;
        vec_scale_q15(out.data(), g, n);
        // The product is floored, also for negative values. Saturation matters for one pair,
        // -32768 times -32768, which would give 32768.
        for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], sat(static_cast<int64_t>(std::floor(double(g) * a[i] / 32768.0))));
        vec_mult_q15(out.data(), a.data(), b.data(), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], sat(static_cast<int64_t>(std::floor(double(a[i]) * b[i] / 32768.0))));

        int64_t energy = 0, dot = 0, sumAbs = 0, largest = 0, sum = 0;
        for (int i = 0; i < n; ++i) {
            energy += int64_t{a[i]} * a[i];
            dot += int64_t{a[i]} * b[i];
            // In the sum -32768 counts as 32767, but the maximum below reports it as 32768, so
            // that return value needs more than 16 bits.
            sumAbs += std::min<int64_t>(std::abs(int64_t{a[i]}), 32767);
            largest = std::max<int64_t>(largest, std::abs(int64_t{a[i]}));
            sum += a[i];
        }
        EXPECT_EQ(vec_energy64(a.data(), n), energy);
        // The cap applies before the optional doubling. A lone -32768 has energy 2^30, which is
        // cut to 0x3FFFFFFF and doubles to 0x7FFFFFFE, still inside 32 bits.
        EXPECT_EQ(vec_energy(a.data(), n, 0), std::min<int64_t>(energy, 0x3FFFFFFF));
        EXPECT_EQ(vec_energy(a.data(), n, 1), 2 * std::min<int64_t>(energy, 0x3FFFFFFF));
        // The plain dot product keeps the low 32 bits and wraps on overflow; vec_dot_sat below is
        // the saturating one and also doubles.
        EXPECT_EQ(vec_dot(a.data(), b.data(), n), static_cast<int32_t>(static_cast<uint32_t>(dot)));
        // The upper limit is INT32_MAX - 1, twice the largest sum that can be doubled. A sum of
        // exactly -2^30 doubles to INT32_MIN without being clipped.
        const int64_t dotSat = dot >= (int64_t{1} << 30) ? INT32_MAX - 1 : (dot < -(int64_t{1} << 30) ? INT32_MIN : 2 * dot);
        EXPECT_EQ(vec_dot_sat(a.data(), b.data(), n), dotSat);
        int32_t s = 0;
        EXPECT_EQ(vec_max_sum_abs(a.data(), n, &s), largest);
        EXPECT_EQ(s, sumAbs);
        EXPECT_EQ(vec_sum_abs(a.data(), n), sumAbs);

        vec_remove_mean(out.data(), a.data(), n);
        const double mean = static_cast<double>(sum) / n;
        for (int i = 0; i < n; ++i) {
            // Two truncations and the Q15 reciprocal: a few units, more for
            // tiny n whose reciprocal carries fewer bits.
            ASSERT_NEAR(out[i], std::clamp(a[i] - mean, -32768.0, 32767.0), n < 8 ? 8.0 : 4.0) << n;
        }
    }
    int16_t ten[10], w[10], out10[10];
    for (int i = 0; i < 10; ++i) {
        ten[i] = static_cast<int16_t>(1000 * (i + 1));
        w[i] = static_cast<int16_t>(16384 + 1000 * i);
    }
    vec_mult10_q14(out10, ten, w);
    // Weights start at 16384, which is 1.0 in Q14, and the product is shifted down with
    // truncation: 10000 times 25384 gives 15493.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out10[i], (int32_t{ten[i]} * w[i]) >> 14);
    EXPECT_EQ(vec_max_abs(ten, 0), 0);
    int16_t edge[3] = {0, 5, -5};
    // Source and destination are the same array. A left shift by the full width saturates by sign
    // but must leave zero alone.
    vec_shift(edge, edge, -16, 3);
    EXPECT_EQ(edge[0], 0);
    EXPECT_EQ(edge[1], 32767);
    EXPECT_EQ(edge[2], -32768);
}

}  // namespace
