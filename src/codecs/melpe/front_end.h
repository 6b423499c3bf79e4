/*
 * MELPe encoder front end: the part of encoding that precedes quantisation.
 * For one coded frame it runs the noise pre-processor (unless switched off),
 * the input high-pass filter into the speech buffer, the analysis of every
 * base frame and, at 1200 and 600 bit/s, the pitch and voicing smoothing,
 * leaving the parameter sets in the state block. The Fourier magnitudes and
 * the move of the speech history follow the quantisers. Encoder's thread.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/melpe_state.h"

/* Analyses melpe_frame_samples(rate) samples (modified in place by the
 * pre-processor when preprocess_off is 0) into state->par[0..N-1]; each
 * frame's predictor goes to lpc[j] (room for four). Nothing happens for an
 * unsupported rate. */
void encode_front_end(melpe_encoder_state* state, int16_t* samples, int preprocess_off, int rate, int16_t lpc[][10]);

/* Start of base frame j's analysis window in the speech buffer. */
const int16_t* frame_window(const melpe_encoder_state* state, int j);

/* Keeps the last 360 samples of the speech buffer for the next coded
 * frame. */
void encode_shift_history(melpe_encoder_state* state, int rate);
