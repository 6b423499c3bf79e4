/*
 * MELPe fixed-point arithmetic: saturation, normalisation, division,
 * logarithms, powers, square roots, cosine and sine, and the small vector
 * helpers every other MELPe file is built on.
 *
 * Number formats: values are int16 or int32 in two's complement; "Qn" means
 * the stored integer is the real value times 2^n. Right shifts are
 * arithmetic (toward minus infinity). A product of two Q15 values is
 * (a * b) >> 15 with no rounding and no saturation unless a helper says so.
 *
 * Every function is pure (no state, no allocation) and safe over its whole
 * input range; where a rule leaves an input undefined (the logarithm of a
 * negative number, an angle of -32768) the comment says what it returns.
 * Any thread may call any of them.
 */
#pragma once

#include <cstdint>

/* Rule-generated tables, read-only. */
extern const int16_t kLog10Table[256];     /* round(8192 log10(k + 1)) */
extern const int16_t kPow10Mantissa[257];  /* floor(2048 10^(k / 256)) */
extern const int16_t kCosTable[129];       /* min(32767, round(32768 cos(pi k / 256))) */
extern const int16_t kSinTable[130];       /* min(32767, round(32768 sin(pi k / 256))), one guard entry */
/* 10^i = kDecadeMantissa[i + 4] / 2^kDecadeExponent[i + 4] for i = -4..4. */
extern const int32_t kDecadeMantissa[9];
extern const int16_t kDecadeExponent[9];

/* Clamps to -32768..32767. */
inline int16_t sat16(int64_t x) {
    return static_cast<int16_t>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
}

/* Clamps to the int32 range. */
inline int32_t sat32(int64_t x) {
    return static_cast<int32_t>(x > INT32_MAX ? INT32_MAX : (x < INT32_MIN ? INT32_MIN : x));
}

/* Left shifts that bring x (or ~x when x < 0) into 16384..32767; 0 for
 * x = 0, 15 for x = -1. */
int16_t norm16(int16_t x);
/* Left shifts that bring x (or ~x when x < 0) into 2^30..2^31-1; 0 for
 * x = 0, 31 for x = -1. */
int16_t norm32(int32_t x);

/* Q15 quotient by restoring division: 0 when num < 0, den < 0 or num > den;
 * 32767 when num = den (0 / 0 included); otherwise floor(num 32768 / den). */
int16_t div_q15(int16_t num, int16_t den);
/* Q15 quotient of (num >> s) by den: both magnitudes shifted right together
 * until |den| <= 32767, then div_q15 of the magnitudes (0 when the
 * numerator is still the larger), negated when the signs differ. */
int16_t div_long(int32_t num, int32_t den, int16_t s);

/* log10 of x in Qq, result Q12; -32767 for x <= 0. */
int16_t log10_q12(int16_t x, int16_t q);
/* log10 of x in Qq, result Q11; -32767 for x <= 0. */
int16_t log10_long_q11(int32_t x, int16_t q);
/* 10^x for x in Q12, result in Qq: 0 below 10^-4, 32767 from 10^5 on and
 * wherever the result does not fit. */
int16_t pow10_q12(int16_t x, int16_t q);
/* (x / 2^c)^(p / 32768) in Qd; 0 for x = 0. The Q12 exponent handed to
 * pow10_q12 saturates to the int16 range. */
int16_t pow_long(int32_t x, int16_t c, int16_t p, int16_t d);
/* Square roots through the logarithm, result in the argument's format; 0 for
 * x = 0. */
int16_t sqrt_long_log(int32_t x, int16_t q);
int16_t sqrt_log(int16_t x, int16_t q);
/* Square root of a Q15 value by a five-term series, Q15; 0 for x <= 0. */
int16_t sqrt_q15(int16_t x);

/* Cosine and sine of an angle in Q15 (1.0 = pi), Q15. The angle -32768
 * counts as -32767. */
int16_t cos_q15(int16_t x);
int16_t sin_q15(int16_t x);

/* ((32767 - w) a >> 15) + (w b >> 15), saturated (it only can be for w
 * outside 0..32767). */
int16_t interp_q15(int16_t a, int16_t b, int16_t w);
/* The middle value of three. */
int16_t median3(int16_t a, int16_t b, int16_t c);

/* Vector helpers. n is a count; n <= 0 does nothing (sums are 0). */
void vec_copy(int16_t* dst, const int16_t* src, int n);  /* forward; in place only with dst below src */
void vec_zero(int16_t* dst, int n);
void vec_fill(int16_t* dst, int16_t value, int n);
void vec_add_sat(int16_t* dst, const int16_t* src, int n);                 /* dst = sat(dst + src) */
void vec_sub_sat(int16_t* dst, const int16_t* a, const int16_t* b, int n);  /* dst = sat(a - b) */
/* s >= 0: src >> min(s, 15); s < 0: sat(src << -s). */
void vec_shift(int16_t* dst, const int16_t* src, int s, int n);
void vec_shl_sat(int16_t* dst, const int16_t* src, int s, int n);  /* sat(src << s), s >= 0 */
void vec_shr(int16_t* dst, const int16_t* src, int s, int n);      /* src >> s, s >= 0 */
void vec_halve(int16_t* x, int n);
void vec_quarter(int16_t* x, int n);
void vec_scale_q15(int16_t* x, int16_t g, int n);                          /* x = (g x) >> 15, saturated */
void vec_mult_q15(int16_t* out, const int16_t* a, const int16_t* b, int n);  /* (a b) >> 15, saturated; out may equal a */
void vec_mult10_q14(int16_t* out, const int16_t* x, const int16_t* w);     /* ten elements, >> 14 */
/* Sum of squares, limited to 2^30 - 1, then shifted left by s (0 or 1). */
int32_t vec_energy(const int16_t* x, int n, int s);
int64_t vec_energy64(const int16_t* x, int n);
/* Sum of products in int32, wrapping. */
int32_t vec_dot(const int16_t* a, const int16_t* b, int n);
/* Twice the sum of products: 2^31 - 2 from a sum of 2^30 on, -2^31 below -2^30. */
int32_t vec_dot_sat(const int16_t* a, const int16_t* b, int n);
/* Largest magnitude (32768 for -32768). */
int32_t vec_max_abs(const int16_t* x, int n);
/* Sum of magnitudes, |-32768| counted as 32767. */
int32_t vec_sum_abs(const int16_t* x, int n);
/* Both of the above in one pass; the sum goes to *sum. */
int32_t vec_max_sum_abs(const int16_t* x, int n, int32_t* sum);
/* dst = sat(src - mean), the mean formed in fixed point from norm16(n). */
void vec_remove_mean(int16_t* dst, const int16_t* src, int n);
