/*
 * MELPe pitch and bandpass voicing estimation: normalised autocorrelation
 * over 321-sample segments (analysis centre at sample 160), refined to a
 * fraction of a sample, checked against pitch doubling, backed by a slowly
 * adapting average pitch.
 *
 * Pitch values are Q7 (20.0 = 2560, 160.0 = 20480), correlations Q14.
 * Segments are read up to (160 + T) / 2 + 1 samples after the centre, so
 * buffers hold two samples beyond the 321 (the following samples, or zeros).
 * Called from the frame analysis on the encoder's thread.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/melpe_state.h"

/* Scales x[0..320] so that its energy uses the range without overflow;
 * returns the shift applied (negative: a left shift). */
int pitch_normalise(int16_t* x);

/* Best integer lag 40..160 of a normalised signal around x[centre]. */
int16_t coarse_pitch(const int16_t* x, int centre);

/* Best integer lag lo..hi with a window of n samples; *corr gets its
 * normalised correlation (Q14). */
int16_t integer_pitch_search(const int16_t* x, int centre, int lo, int hi, int n, int16_t* corr);

/* Pitch refined to a fraction of a sample around `pitch` (Q7), searching
 * integers within +-range first when range > 0; *corr gets the normalised
 * correlation at the result (Q14). */
int16_t fractional_pitch(const int16_t* x, int centre, int16_t* corr, int16_t pitch, int range);

/* Tests the submultiples pitch / 8 .. pitch / 2 against the correlation
 * threshold (Q7 fraction of *corr); returns the pitch chosen, *corr its
 * correlation. */
int16_t pitch_double_check(const int16_t* x, int centre, int16_t* corr, int16_t pitch, int16_t threshold);

/* Updates the three-entry history with `pitch` (or lets it drift to 50.0
 * when weight < 0.8, Q14) and returns the new average pitch, which it also
 * stores. */
int16_t pitch_average_update(melpe_encoder_state* state, int16_t pitch, int16_t weight);

/* Final pitch from the LPC residual (residual[-160..162] around its centre)
 * and, failing that, the speech (speech[-160..162]); the average pitch when
 * neither correlates. *corr gets the final correlation. */
int16_t final_pitch(melpe_encoder_state* state, const int16_t* speech, const int16_t* residual, int16_t pitch,
                    int16_t average, int16_t* corr);

/* Voicing strengths of the five bands (Q14) and the pitch estimate (Q7) from
 * the newest 180 samples. */
void bandpass_voicing(melpe_encoder_state* state, const int16_t* s, int16_t* bpvc, int16_t* pitch);
