/*
 * MELPe 2400 bit/s parameter quantisers: pitch on a logarithmic scale,
 * the two half-frame gains (the first one interpolated when it can be),
 * jitter, and the whole quantisation of one analysed frame (LSFs, pitch,
 * gains, jitter, bandpass voicing, Fourier magnitudes) into the state's
 * indices and parameters. Runs on the encoder's thread over its state
 * block; the gain quantiser keeps the previous second gain there.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/fourier_vq.h"
#include "codecs/melpe/lsf_vq.h"
#include "codecs/melpe/melpe_state.h"

/* The codebooks one frame is quantised with. */
typedef struct {
    const msvq_codebook* lsf;
    const fs_codebook* fs;
} melpe_tables_2400;

/* The trained 2400 bit/s codebooks. */
extern const melpe_tables_2400 kTables2400;

/* Pitch (Q7, 20.0..160.0) to one of 99 levels between log10 20 and log10
 * 160; the pitch becomes the level's period. Returns the index 0..98. */
int16_t quant_pitch_2400(int16_t* pitch);

/* Second gain to one of 32 levels from 10 to 77 dB; the first gain becomes
 * the mean of the previous and the new second gain (index 0) when both are
 * near it, else one of 7 levels around them (index 1..7). Gains dB Q8, in
 * place. */
void quant_gains_2400(melpe_encoder_state* state, int16_t* gain, int16_t* index);

/* Jitter (Q15) to 0 or 0.25 (8192) at the threshold 0.125; returns the
 * index 0 or 1. */
int16_t quant_jitter(int16_t* jitter);

/* Quantises the analysed frame state->par[0] with predictor lpc (Q12) and
 * the codebooks `tables`: writes state->indices (pitch_code holds the pitch
 * index until fec_2400 turns it into the channel code) and leaves the
 * quantised parameters in state->par[0]. When fs_target is not null it
 * receives the weighted Fourier magnitudes the codebook was searched with
 * (all 1.0 weighted for an unvoiced frame). */
void quantise_frame_2400(melpe_encoder_state* state, const int16_t* lpc, const melpe_tables_2400* tables,
                         int16_t* fs_target);
