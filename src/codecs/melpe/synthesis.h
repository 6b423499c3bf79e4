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
 * pulse-dispersion filter; a completed block passes the postfilter
 * (postfilter.h).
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

/* Synthesises `frames` consecutive blocks from par[0..frames-1] into
 * out[0..180 frames - 1], whose first state->syn_begin samples already hold
 * the carried tail; each block's own tail starts the next block. */
void melpe_synthesise_frames(melpe_decoder_state* state, melpe_frame_params* par, int frames, int16_t* out,
                             int postfilter_off, int rate);
