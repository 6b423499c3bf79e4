/*
 * MELPe noise pre-processor: a spectral suppressor run on 180-sample blocks
 * before analysis. It estimates the noise power spectrum by minimum
 * statistics of an optimally smoothed periodogram, the a priori SNR by the
 * decision-directed rule, and applies a log-spectral-amplitude gain weighted
 * by a per-bin speech-presence probability. 256-sample windows (180 new +
 * 76 overlapping samples), a 256-point FFT, 129 bins; the output is 76
 * samples late.
 *
 * Per-bin powers are block-floating pairs (npp_pair) in one common unit:
 * the squared magnitude of the 256-point DFT of the windowed samples.
 *
 * The state lives in the encoder block; the suppressor starts itself on its
 * first call. Called by the encoder's thread only.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/melpe_state.h"

/* One 180-sample block; in and out may be the same buffer. On the first call
 * at 1200 bit/s the 256 samples from `in` start the noise estimate (the
 * caller's coded frame holds them); at other rates 76 zeros and the block. */
void melpe_noise_preprocess(melpe_encoder_state* state, const int16_t* in, int16_t* out, int rate);

/* The frame step over the 256-sample window x, writing 256 windowed output
 * samples for the overlap-add. */
void npp_process_frame(npp_state* st, const int16_t* x, int16_t* out);
