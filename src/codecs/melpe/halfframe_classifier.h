/*
 * MELPe half-frame voicing classifier and pitch candidates for the 1200 and
 * 600 bit/s modes: for every 90-sample half frame a short list of pitch
 * candidates from a pre-whitened, low-passed signal, and a coarse voicing
 * class (0 voiced, 1 unvoiced, 3 silence) from level, zero crossings,
 * peakiness, band energies and correlation. Called from the frame analysis
 * on the encoder's thread; the records feed the low-rate smoothing.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/melpe_state.h"

/* Pre-whitening and candidate search on the 90 newest samples x: fills the
 * list (8 candidates at 1200, 10 at 600 bit/s, lags ascending, lag 100 and
 * correlation 0 in unused places) and the record's best lag and
 * correlation. */
void halfframe_candidates(melpe_encoder_state* state, const int16_t* x, int16_t* lags, int16_t* corrs,
                          halfframe_record* record, int rate);

/* Class, level, zero-crossing rate and peakiness of record `index` (>= 1)
 * from the speech s[-65..154] of the half frame and the frame's
 * autocorrelation r[0..16]. */
void halfframe_classify(melpe_encoder_state* state, const int16_t* s, halfframe_record* records, int index,
                        const int16_t* r);
