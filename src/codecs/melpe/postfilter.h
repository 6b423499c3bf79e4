/*
 * MELPe postfilter over a completed 180-sample block, in place: per 45-sample
 * subframe a pole-zero formant filter of the LSFs interpolated between the
 * previous and the current frame, a tilt correction for sharply resonant
 * spectra and gain control that keeps the subframe's level; then an output
 * scale and two output sections (a DC and a Nyquist notch). The constants
 * are fixed by the rate of the first call. Decoder's thread, over its state.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/decoder_state.h"

/* Filters block[0..179]; prev_lsf and cur_lsf are the LSFs (Q15) of the
 * previous and the current frame. */
void melpe_postfilter(melpe_decoder_state* state, int16_t* block, const int16_t* prev_lsf, const int16_t* cur_lsf,
                      int rate);
