/*
 * Provides the integer arithmetic for the codec: normalisation, division, logarithms, powers,
 * roots and trigonometry on scalars, and loops over int16 vectors. Scalar routines answer
 * out-of-domain input with a fixed value instead of failing. General powers and the logarithmic
 * roots chain a log10 routine into pow10_q12, so the fraction bits of one must match what the next
 * expects. Several vector helpers are thin wrappers around shared loops, and there is no state
 * beyond read-only tables.
 */
#include "codecs/melpe/fixed_point.h"

// Counts the left shifts that bring x to full scale without overflow: 100 gives 8, since 100 << 8
// = 25600. Zero returns 0, so it cannot be told from a value that is already normalised.
int16_t norm16(int16_t x) {
    if (x == 0) {
        return 0;
    }
    // The complement lets negative values share the loop and reach -32768 exactly: -16384 becomes
    // 16383 and gets one shift.
    int32_t v = x < 0 ? ~static_cast<int32_t>(x) : x;
    if (v == 0) {
        return 15;
    }
    int16_t n = 0;
    while (v < 16384) {
        v <<= 1;
        ++n;
    }
    return n;
}

int16_t norm32(int32_t x) {
    if (x == 0) {
        return 0;
    }
    // The same count for 32 bits, so 1 gives 30. The unsigned type suits the comparison with 2^30.
    uint32_t v = static_cast<uint32_t>(x < 0 ? ~x : x);
    if (v == 0) {
        return 31;
    }
    int16_t n = 0;
    while (v < 0x40000000u) {
        v <<= 1;
        ++n;
    }
    return n;
}

// Long division, one quotient bit per pass, truncated: 1 / 3 gives 10922. Negative operands or num
// > den return 0, and equal operands give 32767 because 1.0 does not fit, even for 0 / 0.
int16_t div_q15(int16_t num, int16_t den) {
    if (num < 0 || den < 0 || num > den) {
        return 0;
    }
    if (num == den) {
        return 32767;
    }
    int32_t rem = num;
    int32_t out = 0;
    for (int i = 0; i < 15; ++i) {
        out <<= 1;
        rem <<= 1;
        if (rem >= den) {
            rem -= den;
            out += 1;
        }
    }
    return static_cast<int16_t>(out);
}

// Returns num / 2^s / den in Q15, or 0 when the magnitude exceeds 1. For num 300000, den 100000
// and s = 2, the operands shrink to 18750 and 25000, which gives 24576, or 0.75.
int16_t div_long(int32_t num, int32_t den, int16_t s) {
    int64_t n = static_cast<int64_t>(num) >> (s < 0 ? 0 : (s > 31 ? 31 : s));
    const bool negative = (n < 0) != (den < 0);
    uint64_t a = static_cast<uint64_t>(n < 0 ? -n : n);
    // Widening before the negation keeps INT32_MIN representable.
    uint64_t b = static_cast<uint64_t>(den < 0 ? -static_cast<int64_t>(den) : den);
    while (b > 32767) {
        a >>= 1;
        b >>= 1;
    }
    if (a > b) {
        return 0;
    }
    const int16_t q = div_q15(static_cast<int16_t>(a), static_cast<int16_t>(b));
    return negative ? static_cast<int16_t>(-q) : q;
}

int16_t log10_q12(int16_t x, int16_t q) {
    if (x <= 0) {
        return -32767;
    }
    int32_t v = x;
    int32_t c = 0;
    // Small inputs are doubled until d is at least 1, which keeps the index d - 1 valid; c
    // remembers the doublings.
    while ((v >> 7) == 0) {
        v <<= 1;
        ++c;
    }
    const int32_t d = v >> 7;
    const int32_t f = v & 127;
    // 2466 is log10(2) in Q13, halved to Q12 like the table terms; it takes back the scaling by 7,
    // q and c. For 1.0 as 4096 with q = 12, d is 32 and the correction of -6165 cancels log10(32).
    const int32_t r = (kLog10Table[d - 1] >> 1) + (((kLog10Table[d] - kLog10Table[d - 1]) * f) >> 8) +
                      (((7 - q - c) * 2466) >> 1);
    return sat16(r);
}

int16_t log10_long_q11(int32_t x, int16_t q) {
    if (x <= 0) {
        return -32767;
    }
    int64_t v = x;
    int32_t c = 0;
    while ((v >> 23) == 0) {
        v <<= 1;
        ++c;
    }
    const int32_t d = static_cast<int32_t>(v >> 23);
    const int64_t f = v & 0x7FFFFF;
    // As in log10_q12, but with 23 fraction bits and a result in Q11, so the shift of 25 covers
    // the 23 bits plus the two dropped from Q13.
    const int64_t r = (kLog10Table[d - 1] >> 2) + (((kLog10Table[d] - kLog10Table[d - 1]) * f) >> 25) +
                      ((static_cast<int64_t>(23 - q - c) * 2466) >> 2);
    return sat16(r);
}

int16_t pow10_q12(int16_t x, int16_t q) {
    // The arithmetic shift floors, so the fraction is never negative: an exponent of -1 splits
    // into decade -1, k = 255 and f = 15. An exponent of 6144 (1.5) gives decade 1 and k = 128.
    const int32_t i = x >> 12;
    if (i < -4) {
        return 0;
    }
    if (i > 4) {
        return 32767;
    }
    const int32_t k = (x >> 4) & 255;
    const int32_t f = x & 15;
    const int32_t m = kPow10Mantissa[k] + (((kPow10Mantissa[k + 1] - kPow10Mantissa[k]) * (f << 11)) >> 15);
    const int64_t v = 2 * static_cast<int64_t>(m) * kDecadeMantissa[i + 4];
    // Decades below zero bring their own exponent, while the others share a fixed shift. More
    // result bits q mean a smaller shift, which can turn negative and then shifts left.
    const int32_t shift = i >= 0 ? 12 - q : kDecadeExponent[i + 4] - q + 12;
    int64_t r;
    if (shift >= 0) {
        r = shift > 62 ? 0 : v >> shift;
    } else {
        r = -shift > 30 ? INT64_MAX : v << -shift;
    }
    return r > 32767 ? 32767 : static_cast<int16_t>(r);
}

int16_t pow_long(int32_t x, int16_t c, int16_t p, int16_t d) {
    if (x == 0) {
        return 0;
    }
    // A Q11 logarithm times a Q15 power, shifted by 14, lands in the Q12 that pow10_q12 takes.
    // With p = 16384 the number is unchanged, which is the square root.
    const int32_t e = (static_cast<int32_t>(log10_long_q11(x, c)) * p) >> 14;
    return pow10_q12(sat16(e), d);
}

int16_t sqrt_long_log(int32_t x, int16_t q) {
    if (x == 0) {
        return 0;
    }
    // Reading the Q11 logarithm as Q12 halves it, so no shift is needed to get the root. A
    // negative x yields the -32767 marker, which becomes 0.
    return pow10_q12(log10_long_q11(x, q), q);
}

int16_t sqrt_log(int16_t x, int16_t q) {
    if (x == 0) {
        return 0;
    }
    // This logarithm is already in Q12, so the halving has to be explicit.
    return pow10_q12(static_cast<int16_t>(log10_q12(x, q) >> 1), q);
}

int16_t sqrt_q15(int16_t x) {
    if (x <= 0) {
        return 0;
    }
    // Normalises x to m in 0.5..1, expands sqrt(m) as a series in t = (m - 1) / 2, then undoes
    // half the shift. Input 8192 (0.25) gives n = 1 and a result of 16396, close to the exact
    // 16384.
    const int32_t w = static_cast<int32_t>(x) << 16;
    const int16_t n = norm32(w);
    const int64_t y = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(w) << n) >> 1);
    const int64_t t = (y - 0x40000000) >> 16;             /* Q15, -0.25..0 */
    const int64_t t2 = (t * t) >> 15;                     /* Q15 t^2 */
    const int64_t t4 = (t2 * t2) >> 15;                   /* Q15 t^4 */
    const int64_t t5 = (t4 * t) >> 15;                    /* Q15 t^5 */
    int64_t r = y + 0x40000000 + 0x8000;                  /* 1 + t, rounding */
    r -= (t * t * 2) >> 1;                                /* - t^2 / 2 */
    r += t2 * t;                                          /* + t^3 / 2 (Q30 read as Q31) */
    r -= t4 * (5 * 8192);                                 /* - 5/8 t^4 */
    r += t5 * 57344;                                      /* + 7/8 t^5 */
    if (r > INT32_MAX) {
        r = INT32_MAX;
    }
    // An odd shift leaves half a bit over, so the root is multiplied by 46340 / 65536, about
    // 0.7071.
    if (n & 1) {
        r = (r >> 16) * 46340 + 0x8000;
    }
    r >>= n >> 1;
    return static_cast<int16_t>(r >> 16);
}

namespace {

// Angles are in units of pi in Q15. The magnitude is folded into 0..pi/2, and -32768 is first
// clamped to 32767. Folding reverses the sign of the cosine but not of the sine, so only cos_q15
// uses the flag afterwards.
int32_t foldAngle(int16_t x, bool* folded) {
    int32_t a = x < 0 ? -static_cast<int32_t>(x) : x;
    if (a > 32767) {
        a = 32767;
    }
    *folded = a >= 16385;
    return *folded ? 32767 - a : a;
}

}  // namespace

int16_t cos_q15(int16_t x) {
    bool folded;
    const int32_t a = foldAngle(x, &folded);
    const int32_t i = a >> 7;
    int32_t r = 0;
    // Index 128 occurs only at exactly pi/2, where the cosine is 0; interpolating there would need
    // one entry more.
    if (i < 128) {
        r = kCosTable[i] + (((a - 128 * i) * (kCosTable[i + 1] - kCosTable[i])) >> 7);
    }
    return static_cast<int16_t>(folded ? -r : r);
}

int16_t sin_q15(int16_t x) {
    bool folded;
    const int32_t a = foldAngle(x, &folded);
    const int32_t i = a >> 7;
    int32_t r = i == 128 ? kSinTable[128] : kSinTable[i] + (((a - 128 * i) * (kSinTable[i + 1] - kSinTable[i])) >> 7);
    return static_cast<int16_t>(x < 0 ? -r : r);
}

// w is the Q15 weight of b. As 1 is represented by 32767, w = 0 turns a = 1000 into 999, not 1000.
int16_t interp_q15(int16_t a, int16_t b, int16_t w) {
    return sat16((((32767 - static_cast<int32_t>(w)) * a) >> 15) + ((static_cast<int32_t>(w) * b) >> 15));
}

int16_t median3(int16_t a, int16_t b, int16_t c) {
    if (a > b) {
        const int16_t t = a;
        a = b;
        b = t;
    }
    /* a <= b */
    if (c >= b) {
        return b;
    }
    return c > a ? c : a;
}

void vec_copy(int16_t* dst, const int16_t* src, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = src[i];
    }
}

void vec_zero(int16_t* dst, int n) {
    vec_fill(dst, 0, n);
}

void vec_fill(int16_t* dst, int16_t value, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = value;
    }
}

void vec_add_sat(int16_t* dst, const int16_t* src, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = sat16(static_cast<int32_t>(dst[i]) + src[i]);
    }
}

void vec_sub_sat(int16_t* dst, const int16_t* a, const int16_t* b, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = sat16(static_cast<int32_t>(a[i]) - b[i]);
    }
}

// A positive s shifts right and a negative one shifts left with saturation.
void vec_shift(int16_t* dst, const int16_t* src, int s, int n) {
    if (s >= 0) {
        vec_shr(dst, src, s, n);
    } else {
        vec_shl_sat(dst, src, -s, n);
    }
}

void vec_shl_sat(int16_t* dst, const int16_t* src, int s, int n) {
    for (int i = 0; i < n; ++i) {
        const int32_t v = src[i];
        // From 15 places on, every nonzero value saturates, so the shift itself is skipped.
        if (s >= 15) {
            dst[i] = v > 0 ? 32767 : (v < 0 ? -32768 : 0);
        } else {
            dst[i] = sat16(v << (s < 0 ? 0 : s));
        }
    }
}

void vec_shr(int16_t* dst, const int16_t* src, int s, int n) {
    // Fifteen places already reduce any value to 0 or -1, so larger counts are capped. A negative
    // count means no shift.
    const int k = s < 0 ? 0 : (s > 15 ? 15 : s);
    for (int i = 0; i < n; ++i) {
        dst[i] = static_cast<int16_t>(src[i] >> k);
    }
}

void vec_halve(int16_t* x, int n) {
    vec_shr(x, x, 1, n);
}

void vec_quarter(int16_t* x, int n) {
    vec_shr(x, x, 2, n);
}

void vec_scale_q15(int16_t* x, int16_t g, int n) {
    for (int i = 0; i < n; ++i) {
        x[i] = sat16((static_cast<int32_t>(g) * x[i]) >> 15);
    }
}

void vec_mult_q15(int16_t* out, const int16_t* a, const int16_t* b, int n) {
    for (int i = 0; i < n; ++i) {
        out[i] = sat16((static_cast<int32_t>(a[i]) * b[i]) >> 15);
    }
}

void vec_mult10_q14(int16_t* out, const int16_t* x, const int16_t* w) {
    for (int i = 0; i < 10; ++i) {
        out[i] = sat16((static_cast<int32_t>(x[i]) * w[i]) >> 14);
    }
}

int32_t vec_energy(const int16_t* x, int n, int s) {
    int64_t sum = vec_energy64(x, n);
    // The cap of 2^30 - 1 leaves room for the optional doubling below.
    if (sum > 0x3FFFFFFF) {
        sum = 0x3FFFFFFF;
    }
    return static_cast<int32_t>(sum << (s > 0 ? 1 : 0));
}

int64_t vec_energy64(const int16_t* x, int n) {
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += static_cast<int32_t>(x[i]) * x[i];
    }
    return sum;
}

int32_t vec_dot(const int16_t* a, const int16_t* b, int n) {
    // Unsigned addition wraps without undefined behaviour. The result is right whenever the true
    // sum fits 32 bits, even if partial sums do not.
    uint32_t sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * b[i]);
    }
    return static_cast<int32_t>(sum);
}

int32_t vec_dot_sat(const int16_t* a, const int16_t* b, int n) {
    int64_t s = 0;
    for (int i = 0; i < n; ++i) {
        s += static_cast<int32_t>(a[i]) * b[i];
    }
    // The result is twice the sum, so the limits sit at 2^30. The positive limit is INT32_MAX - 1,
    // the largest even value.
    if (s >= (int64_t{1} << 30)) {
        return INT32_MAX - 1;
    }
    if (s < -(int64_t{1} << 30)) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(2 * s);
}

int32_t vec_max_abs(const int16_t* x, int n) {
    int32_t sum;
    return vec_max_sum_abs(x, n, &sum);
}

int32_t vec_sum_abs(const int16_t* x, int n) {
    int32_t sum;
    vec_max_sum_abs(x, n, &sum);
    return sum;
}

int32_t vec_max_sum_abs(const int16_t* x, int n, int32_t* sum) {
    int32_t largest = 0;
    int32_t total = 0;
    for (int i = 0; i < n; ++i) {
        const int32_t a = x[i] < 0 ? -static_cast<int32_t>(x[i]) : x[i];
        if (a > largest) {
            largest = a;
        }
        // The sum counts -32768 as 32767 while the maximum keeps 32768. The total fits 32 bits for
        // up to 65538 samples.
        total += a > 32767 ? 32767 : a;
    }
    *sum = total;
    return largest;
}

void vec_remove_mean(int16_t* dst, const int16_t* src, int n) {
    if (n <= 0) {
        return;
    }
    const int16_t count = static_cast<int16_t>(n > 32767 ? 32767 : n);
    const int16_t k = norm16(count);
    int32_t sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += src[i];
    }
    // Scales the reciprocal of the count into 0.5..1 to keep its precision; the shift of the sum
    // and the factor 2 below make up for it. For n = 180, k is 7 and inv is 23301. A sum of 18000
    // then gives a mean of 98, as the value is truncated and always even.
    const int16_t inv = div_q15(static_cast<int16_t>(1 << (14 - k)), count);
    const int32_t mean = 2 * static_cast<int32_t>((static_cast<int64_t>(sum >> (15 - k)) * inv) >> 15);
    for (int i = 0; i < n; ++i) {
        dst[i] = sat16(static_cast<int32_t>(src[i]) - mean);
    }
}
