/*
 * MELPe per-frame speech analysis: pitch, LSFs, the two half-frame gains,
 * jitter, bandpass voicing and, at 1200 and 600 bit/s, the unvoiced flag and
 * the half-frame classifier records; the Fourier magnitudes follow from the
 * residual of the (quantised) LSFs. Runs on the encoder's thread over the
 * speech buffer of the state block.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/melpe_state.h"

/* Analyses base frame j on the window p (= speech buffer + 180 j), reading
 * p[80..412] and, at 1200 and 600 bit/s, p[295..539]. Fills `par` (the
 * Fourier magnitudes are set to 1.0) and returns the frame's predictor in a
 * (Q12; bandwidth-expanded at the low rates). */
void analyse_frame(melpe_encoder_state* state, const int16_t* p, melpe_frame_params* par, int j, int rate,
                   int16_t* a);

/* Gain in dB (Q8) of a window centred at `centre`: a multiple of the pitch
 * (Q7) of at least `minimum` samples, halved above `maximum`. */
int16_t frame_gain(const int16_t* centre, int16_t pitch, int minimum, int maximum);

/* sqrt(160 sum r^2) / sum |r| of r[0..159], Q12. */
int16_t residual_peakiness(const int16_t* r);

/* Magnitudes (Q13) of the first ten pitch harmonics of the windowed
 * residual r[0..199]; those beyond pitch / 4 stay 1.0, and the mean square
 * of the others is 1.0. */
void fourier_magnitudes(const int16_t* r, int16_t* mag, int16_t pitch, int count);

/* Fourier magnitudes of base frame j (window p) from the predictor of the
 * given LSFs. */
void frame_fourier_magnitudes(const int16_t* p, const int16_t* lsf, int16_t pitch, int16_t* mag);
