/*
 * The way back from one received 1200 bit/s superframe (11 bytes) to the
 * parameters of its three base frames.
 *
 * Superframe bytes come from the network: every 11-byte pattern is a valid
 * input and decodes to parameters within their formats. A failed parity
 * bit on the voicing-pattern code is resolved from the spare fields and the
 * pitch code, and the superframe's pitch, gains and LSFs are then smoothed
 * against the previous frame; all-unvoiced superframes have their gain
 * corrected and their LSF indices checked; a pitch code that fits no
 * pattern gives three unvoiced frames over the previous LSFs; a gain word
 * that cannot be corrected conceals the superframe. A large jump of the
 * gains against the two previous superframes is smoothed even when every
 * bit arrived.
 *
 * Decoder's thread, over its state block.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/decoder_state.h"

/* Reads the 11 bytes at data into state->par[0..2] (uv_flag, pitch, LSFs
 * ascending, gains, jitter, voicing, Fourier magnitudes) and advances the
 * 1200 bit/s histories of the state (previous frame-2 LSFs and Fourier
 * magnitudes, the gains of the last two superframes). Reads prev_par but
 * does not change it. Returns 1 when the superframe was concealed, else 0. */
int16_t melpe_unpack_1200(melpe_decoder_state* state, const uint8_t* data);
