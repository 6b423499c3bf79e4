/*
 * MELPe 600 bit/s receiving side: one 7-byte frame back to the parameters of
 * its four base frames, and the decode of the frame into 720 samples.
 *
 * There is no error detection at this rate: every 54-bit pattern decodes to
 * parameters within their formats. Decoder's thread, over its state block
 * (the pitch memories and the parameter records), except for
 * unpack_params_600, which is pure.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/decoder_state.h"
#include "codecs/melpe/quantiser_600.h"

/* Decodes a frame's parameters with the codebooks `tables` into par[0..3]:
 * pitch, LSFs (unsorted), gains, bpvc and uv_flag; jitter and the Fourier
 * magnitudes are left for the synthesis. The pitch memories (period Q7,
 * frequency Hz Q6) are read and updated. */
void unpack_params_600(const melpe_tables_600* tables, const uint8_t* data, int16_t* prev_pitch, int16_t* prev_freq,
                       melpe_frame_params* par);

/* unpack_params_600 with the coder's codebooks into state->par[0..3] and
 * the state's pitch memories. */
void melpe_unpack_600(melpe_decoder_state* state, const uint8_t* data);

/* Unpacks and synthesises a frame after melpe_decode has put the carried
 * tail at the start of out; writes out[0..719] and returns 720. */
int melpe_decode_600(melpe_decoder_state* state, int16_t* out, int postfilter_off, const uint8_t* data);
