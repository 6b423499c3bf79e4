/*
 * Linear prediction helpers: windowed autocorrelation, the Levinson-Durbin
 * recursion, bandwidth expansion, and the conversions between predictor
 * coefficients and line spectral frequencies (LSFs) with their ordering and
 * spacing.
 *
 * Predictor: ten int16 a_1..a_10 in Q12 for A(z) = 1 + sum a_k z^-k.
 * LSFs: ten int16 in Q15, 1.0 = 4000 Hz (pi), ascending.
 */
#pragma once

#include <cstdint>

/* Lag window of the autocorrelation, lags 1..16 (Q15, Gaussian 34 Hz). */
extern const int16_t kLagWindow[16];

/* Hamming-windowed, scaled autocorrelation of x[0..199] with white-noise
 * correction and lag window: r[0] (about 1.0) .. r[order] in Q15. order is
 * 10 or 16. */
void autocorrelate_lpc(const int16_t* x, int16_t* r, int order);

/* Predictor a[0..9] (Q12) from r[0..10] (Q15). The recursion stops (later
 * reflection coefficients 0) once the prediction error is no larger than
 * the next numerator or has run out. Returns r_0 times the product of
 * (1 - k_i^2), Q15. */
int16_t levinson(const int16_t* r, int16_t* a);

/* a_out[k-1] = a_in[k-1] gamma^k (gamma Q15, powers by repeated Q15
 * products); a_out may equal a_in. */
void expand_bandwidth(const int16_t* a_in, int16_t* a_out, int16_t gamma);

/* LSFs of the predictor by a grid search of 256 points with parabolic
 * refinement. A polynomial without exactly five roots on the grid gives the
 * fixed LSFs 999, 2998, 4997, 6996, 8995 for its places. */
void lpc_to_lsf(const int16_t* a, int16_t* lsf);

/* Predictor (Q12) of the LSFs; the LSFs are sorted (on a copy) first. */
void lsf_to_lpc(const int16_t* lsf, int16_t* a);

/* Sorts the ten LSFs ascending and pushes neighbours apart to at least d
 * (ten passes), keeping them inside 0..32767. d = 0 only sorts. */
void lsf_order_and_space(int16_t* lsf, int16_t d);

/* Step-down of a predictor (Q12) to its reflection coefficients rc[0..9]
 * (Q15, saturated to +-32767), each limited to +-4095/4096; returns the
 * product of (1 - k^2), Q15. */
int16_t lpc_to_reflection(const int16_t* a, int16_t* rc);
