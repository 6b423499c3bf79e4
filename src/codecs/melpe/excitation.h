/*
 * MELPe excitation: one pitch period of mixed excitation built in the
 * frequency domain from the Fourier magnitudes, with fixed phases (a pulse
 * in the middle of the period) up to about the voicing cut-off and random
 * phases above it, and the decoder's noise generator. Pure functions over
 * the caller's generator state; decoder's thread.
 */
#pragma once

#include <cstdint>

/* Next value 0..32767 of the minimal-standard generator in *seed
 * (1..2^31-2; seed = 16807 seed mod 2^31-1, the value is seed >> 16). */
int16_t melpe_random(int32_t* seed);

/* One period of n samples (20..160) from the magnitudes mag[0..n-1] (Q13,
 * mag[0] the DC term) and the cut-off (Hz Q3, 0 for unvoiced). Draws n/2 + 1
 * random phases from *seed. */
void melpe_excitation(int16_t* out, const int16_t* mag, int16_t cutoff, int n, int32_t* seed);
