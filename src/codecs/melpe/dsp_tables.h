/*
 * Rule-generated tables of the MELPe signal-processing helpers and the noise
 * pre-processor. Read-only; see each line for its rule.
 */
#pragma once

#include <cstdint>

/* round(32768 (0.54 - 0.46 cos(2 pi n / 199))), n = 0..199 (Hamming). */
extern const int16_t kLpcWindow[200];
/* cos(k pi j / 256) in Q15 for j = 1..256 (rows) and k = 1..5 (columns),
 * rounded, +1.0 capped at 32767. */
extern const int16_t kCosGrid[256 * 5];
/* Pairs (cos, sin) of pi k / 256, k = 0..255, rounded Q15, cosine capped at
 * 32767. */
extern const int16_t kFftTwiddle[512];
/* The index pairs (i, rev(i)), i < rev(i), of the 8-bit bit reversal. */
extern const uint8_t kFftSwap[240];
/* Noise pre-processor window: a quarter sine rising over 76 samples, flat,
 * and falling over the last 76 (w[255] = 0). */
extern const int16_t kNppWindow[256];
/* Parzen lag window of length 32 in Q15, lags 0..32. */
extern const int16_t kNppParzen[33];
