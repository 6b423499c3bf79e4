/*
 * MELPe speech synthesis: one base frame's parameters to 180 samples.
 *
 * Pitch-synchronous: whole pitch periods are generated with every parameter
 * interpolated between the previous frame and this one at the start of each
 * period; the period that runs past the block is finished in it and its
 * remainder carried in the state to start the next block. Each period's
 * excitation is built from the Fourier magnitudes (fixed phases below the
 * voicing cut-off, random above), then shaped by adaptive spectral
 * enhancement, a tilt filter, the LPC synthesis filter, gain scaling and a
 * pulse-dispersion filter; a completed block passes the postfilter.
 * Decoder's thread, over its state block.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/decoder_state.h"

/* Synthesises the block out[0..179], whose first state->syn_begin samples
 * already hold the carried tail. par is modified (gains after the noise
 * suppressor, weighted magnitudes, spaced LSFs) and becomes prev_par. */
void melpe_synthesise_block(melpe_decoder_state* state, melpe_frame_params* par, int16_t* out, int postfilter_off,
                            int rate);

/* The postfilter over a completed 180-sample block, in place: a pole-zero
 * formant filter of the LSFs interpolated over four subframes, a tilt
 * correction, gain control, an output scale and two output sections. */
void melpe_postfilter(melpe_decoder_state* state, int16_t* block, const int16_t* prev_lsf, const int16_t* cur_lsf,
                      int rate);

/* Helpers the synthesis is built from. */

/* Step-down of a predictor (Q12) to reflection coefficients rc[0..9] (Q15,
 * saturated to +-32767); returns the product of (1 - k^2), Q15. */
int16_t lpc_to_reflection(const int16_t* a, int16_t* rc);

/* All-pole filter y[i] = sat((4096 x[i] - sum a_k y[i-k] + 2048) >> 12) over
 * n samples; mem holds the ten previous outputs (mem[9] the newest) and is
 * advanced. y may equal x. */
void lpc_synthesis_filter(const int16_t* x, const int16_t* a, int16_t* y, int n, int16_t* mem);

/* Next value 0..32767 of the minimal-standard generator in *seed. */
int16_t melpe_random(int32_t* seed);

/* One period of n samples (20..160) of excitation from the magnitudes
 * mag[0..n-1] (Q13), with fixed phases up to about the cut-off (Hz Q3) and
 * random phases above it. */
void melpe_excitation(int16_t* out, const int16_t* mag, int16_t cutoff, int n, int32_t* seed);
