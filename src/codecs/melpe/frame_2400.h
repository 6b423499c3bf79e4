/*
 * The 54-bit MELPe 2400 bit/s frame: the error protection of unvoiced
 * frames (Hamming (8,4) and (7,4) parity in the bits voiced frames spend on
 * voicing, Fourier magnitudes and jitter), the channel bit order, and the
 * way back from seven received bytes to frame parameters.
 *
 * Frame bytes come from the network on the receiving side: every 7-byte
 * pattern is a valid input and decodes to parameters within their ranges
 * (or to a concealed frame). Pure functions over the caller's records,
 * except for the sync bit and the receiver's gain memory passed in; any
 * thread.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/melpe_state.h"

enum {
    kFrameBits2400 = 54,
    kFrameBytes2400 = 7,
};

/* Code of each pitch index + 1 (entry 0 = 0, the unvoiced code): the 99
 * seven-bit numbers with at least three bits set, ascending. */
extern const int16_t kPitchCodes2400[100];

/* Channel bit k carries parameter bit kChannelOrder2400[k]. */
extern const int16_t kChannelOrder2400[54];

/* The parity bits of four data bits (data[0] first) under the first
 * `count` parity rows: 3 gives the (7,4) code's three bits, 4 the (8,4)
 * code's four; the first parity bit is the most significant of the result. */
int16_t hamming_parity(const int* data, int count);

/* Before packing: on an unvoiced frame (idx->uv_flag) the voicing, Fourier
 * and jitter fields are replaced by parity bits of the first LSF index and
 * the gains, and pitch_code becomes 0; on a voiced frame pitch_code (the
 * pitch index 0..98) becomes its channel code. */
void fec_2400(melpe_frame_indices* idx);

/* Toggles the state's sync bit into idx->sync and writes the 54-bit frame
 * to out[0..6] (bits 6 and 7 of out[6] are 0). */
void pack_2400(melpe_encoder_state* state, melpe_frame_indices* idx, uint8_t* out);

/* The fields of a received frame, as written (pitch_code is the channel
 * code, the protected fields still hold parity). */
void unpack_fields_2400(const uint8_t* data, melpe_frame_indices* idx);

/* The Hamming codes that protect unvoiced frames: a code word is data[0..3]
 * then its parity bits. Parity bit `row` (0..3) of four data bits; the
 * (7,4) code uses rows 0..2, the (8,4) code all four. */
int hamming_parity_bit(const int* data, int row);

/* Corrects one code word of 4 data and parity_bits (3 or 4) parity bits in
 * place; returns false when its syndrome is uncorrectable (the word is then
 * left as it was). */
bool hamming_correct(int* word, int parity_bits);

/* What a 7-bit pitch code means. */
enum {
    kPitchCodeUnvoiced = -1,  /* weight 0 or 1 */
    kPitchCodeErased = -2,    /* weight 2 */
};
/* The pitch index (0..98) of a voiced code, or one of the values above. */
int16_t pitch_code_meaning(int16_t code);

/* Corrects the protected fields of an unvoiced frame in place (one bit error
 * per code word) and clears the voicing field, forcing the jitter bit to 1;
 * returns 1 when the first word cannot be corrected (the frame is erased;
 * the other words are left as they were). */
int16_t fec_decode_2400(melpe_frame_indices* idx);

/* The receiver's memory of the 2400 bit/s gain decoding. */
typedef struct {
    int16_t prev_gain;      /* last second gain, dB Q8 (initial 0) */
    int16_t prev_gain_err;  /* 1 after a held gain jump (initial 0) */
} gain_memory_2400;

/* Decodes one received frame into par. An erased frame (weight-2 pitch code
 * or an uncorrectable first word) gives a copy of prev_par with its first
 * gain set to its second, and returns 1; otherwise returns 0 with the LSFs
 * (mean plus the four stage vectors, unsorted), Fourier magnitudes (all 1.0
 * when unvoiced), gains, pitch (50.0 when unvoiced), jitter, voicing and
 * the unvoiced flag decoded. */
int16_t unpack_2400(const uint8_t* data, gain_memory_2400* memory, const melpe_frame_params* prev_par,
                    melpe_frame_params* par);
