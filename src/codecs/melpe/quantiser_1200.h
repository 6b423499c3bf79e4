/*
 * MELPe 1200 bit/s superframe quantisation and packing: three analysed base
 * frames (540 samples) coded jointly into 81 bits carried in 11 bytes. The
 * voicing pattern of the three frames (V voiced, U unvoiced, written frame
 * 0, 1, 2) decides how the pitch and the LSFs are coded and which spare
 * fields confirm the pattern; all-unvoiced superframes carry parity of their
 * gain and LSF indices in the bits voiced ones spend on voicing, Fourier
 * magnitudes and jitter.
 *
 * Formats: pitch Q7 samples, log10 pitch Q12, gains dB Q8, jitter Q15,
 * voicing Q14, Fourier magnitudes Q13 (weighted by kFourierWeights before
 * the search).
 *
 * The searches take their codebooks as arguments so the codebook trainer
 * assigns vectors with the encoder's own functions; they are pure. The
 * superframe quantiser and the packer run on the encoder's thread over its
 * state block (pitch history, previous frame-2 LSFs, sync bit).
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/fourier_vq.h"
#include "codecs/melpe/frame_1200.h"
#include "codecs/melpe/lsf_vq_1200.h"
#include "codecs/melpe/melpe_state.h"

enum {
    kPitchSurvivors1200 = 16,
};

/* The codebooks one superframe is quantised with. Dimensions: pitch
 * entries of three log pitches (frames 0, 1, 2), gain entries of six gains
 * (gain[0], gain[1] of frames 0, 1, 2). */
typedef struct {
    vq_book_1200 pitch3;      /* three voiced frames (2048) */
    vq_book_1200 pitch2;      /* two voiced frames; the unvoiced frame's value is unused (512) */
    lsf_books_1200 lsf;
    vq_book_1200 gain;        /* 1024 */
    const fs_codebook* fs;    /* the 2400 bit/s Fourier-magnitude codebook */
} melpe_tables_1200;

/* The codebooks of tables_1200.h and the 2400 bit/s Fourier codebook. */
extern const melpe_tables_1200 kTables1200;

/* The fields of one superframe, before packing. */
typedef struct {
    int16_t uv[3];         /* the pattern: unvoiced flags of frames 0, 1, 2 */
    int16_t sync;
    int16_t uv_code;       /* 3 bits */
    int16_t parity;        /* exclusive or of the uv_code bits */
    int16_t pitch;         /* 9-bit pitch field */
    lsf_indices_1200 lsf;
    int16_t lsf_check[3];  /* check fields of the unvoiced LSF indices (all-unvoiced only) */
    int16_t gain;          /* 10 bits */
    int16_t bpvc[3];       /* 2-bit class per voiced frame; all-unvoiced: frame 0's carries parity */
    int16_t fs;            /* 8 bits */
    int16_t jitter;        /* 1 bit */
} indices_1200;

/* Two-pass pitch search of `cb` (entries of three log pitches, Q12) for the
 * log pitches x of the frames whose unvoiced flag uv[j] is 0. Pass one keeps
 * the sixteen entries of least sum (x - e)^2 >> 1 over the voiced frames (an
 * entry stops adding once it reaches the sixteenth best; a better one
 * replaces the first of the largest). Pass two adds, over the frames that
 * follow a voiced frame, (dx - de)^2 >> 1 of the steps from the frame
 * before: from prev_log (its coded value prev_q_log) for frame 0, when
 * prev_uv is 0. Returns the entry of the first minimum of pass two (0 for
 * an empty codebook). */
int16_t pitch_vq_1200(const vq_book_1200* cb, const int16_t* x, const int16_t* uv, int16_t prev_uv, int16_t prev_log,
                      int16_t prev_q_log);

/* The entry of `cb` (six gains each) of least sum (g - e)^2 >> 2 against
 * the six gains g; the first on ties, 0 for an empty codebook. */
int16_t gain_vq_1200(const vq_book_1200* cb, const int16_t* gains);

/* Pitch of the superframe (pattern idx->uv): writes uv_code and the pitch
 * field, replaces par[j].pitch by the coded pitch (6400 for unvoiced frames
 * of a pattern with two or three voiced frames), and moves the state's
 * pitch history on. */
void quant_pitch_1200(melpe_encoder_state* state, const melpe_tables_1200* tables, melpe_frame_params* par,
                      indices_1200* idx);

/* The six gains to their codebook entry: idx->gain, and the gains become
 * the entry. */
void quant_gain_1200(const melpe_tables_1200* tables, melpe_frame_params* par, indices_1200* idx);

/* The jitter bit from the frames' quantised jitter (0 or 8192) by pattern;
 * each frame's jitter then becomes what the decoder rebuilds from it
 * (8192 for unvoiced frames and for the frame the bit came from when set,
 * all three for three voiced frames). */
int16_t jitter_flag_1200(const int16_t* uv, melpe_frame_params* par);

/* Fourier magnitudes: unvoiced frames 1.0 each; voiced frames weighted; the
 * last voiced frame's weighted magnitudes to their entry of `cb`, whose
 * index goes to *index (untouched without a voiced frame) and whose values
 * replace them. */
void quant_fs_1200(const fs_codebook* cb, const int16_t* uv, melpe_frame_params* par, int16_t* index);

/* All-unvoiced superframes only: parity of the gain index replaces the
 * Fourier index, frame 0's voicing class and the jitter bit, and each
 * frame's LSF check field is set. Other patterns are left as they are. */
void fec_1200(indices_1200* idx);

/* Toggles the state's sync bit into idx->sync and writes the 81-bit frame to
 * out[0..10], fields lowest bit first, bytes filled from their lowest bit
 * (bits 1..7 of out[10] are 0). */
void pack_1200(melpe_encoder_state* state, indices_1200* idx, uint8_t* out);

/* Quantises the analysed superframe state->par[0..2] with `tables`: every
 * field of idx but the sync bit, the coded parameters left in
 * state->par[0..2], each frame's unvoiced flag kept in the state. */
void quantise_superframe_1200(melpe_encoder_state* state, const melpe_tables_1200* tables, indices_1200* idx);
