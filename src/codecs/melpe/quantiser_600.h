/*
 * MELPe 600 bit/s quantisation and packing: four base frames (90 ms) in 54
 * bits. The voicing of the four frames is snapped to one of 32 patterns; the
 * voicing of the two halves (frames 0-1 and 2-3) picks a coding mode that
 * shares the bits out between the pitch contour, the LSFs of each half (one
 * 20-value vector per half) and the eight gains (one vector). Jitter is
 * always 0 and no Fourier magnitudes are sent.
 *
 * The searches take their codebooks as arguments, so the codebook trainer
 * assigns vectors with exactly the encoder's arithmetic and tie order; the
 * encoder passes kTables600. Everything here runs on the encoder's thread;
 * the functions without a state block are pure and run on any thread.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/melpe_state.h"
#include "codecs/melpe/tables_600.h"

enum {
    kFrames600 = 4,
    kFrameBits600 = 54,
    kFrameBytes600 = 7,
    kVoicingEntries600 = 32,
    kLsfMaxStages600 = 4,
    kGainMaxStages600 = 2,
    kSurvivors600 = 8,
};

/* A multi-stage LSF codebook of 20-value vectors: stage 0 in Q17, later
 * stages in Q19, mean Q15. A reduced half searches the first `reduced`
 * stages of a class-0 set. */
typedef struct {
    int16_t stages;                     /* 3 or 4 */
    const int16_t* size;                /* vectors per stage */
    const int16_t* const* book;         /* book[s]: size[s] x 20 */
    const int16_t* mean;                /* 20 values */
} lsf600_codebook;

/* A gain codebook of one or two stages of eight gains (dB Q8). */
typedef struct {
    int16_t stages;                     /* 1 or 2 */
    const int16_t* size;                /* vectors per stage */
    const int16_t* const* book;         /* book[s]: size[s] x 8 */
} gain600_codebook;

/* The codebooks one coded frame is quantised and decoded with. */
typedef struct {
    const lsf600_codebook* lsf_class0;       /* four stages; reduced halves use three */
    const lsf600_codebook* lsf_full[5];      /* classes 1..5 */
    const lsf600_codebook* lsf_reduced[5];   /* classes 1..5 */
    const gain600_codebook* gain[3];         /* variants 0, 1, 2 */
} melpe_tables_600;

/* The codebooks of tables_600.cpp and fixed_tables_600.cpp. */
extern const melpe_tables_600 kTables600;

/* Voicing patterns: entry e, frame f, band b is voiced when bit 4 - b of
 * kVoicing600[e][f] is set (band 0 in the most significant of five bits). */
extern const uint8_t kVoicing600[kVoicingEntries600][kFrames600];

/* Transmitted bit i carries field-layout bit kPermutation600[mode][i]. */
extern const int16_t kPermutation600[6][kFrameBits600];

/* Everything one coded frame sends, and what the mode derives from the
 * voicing. Stage indices are in stage order (the first stage first). */
typedef struct {
    int16_t voicing;            /* voicing entry 0..31 */
    int16_t mode;               /* 0..5 */
    int16_t half_class[2];      /* 0..5 per half */
    int16_t reduced[2];         /* 1 when the half's LSFs use the reduced widths */
    int16_t lsf_stages[2];      /* 3 or 4 */
    int16_t lsf_bits[2][kLsfMaxStages600];
    int16_t lsf_index[2][kLsfMaxStages600];
    int16_t pitch_bits;         /* 0, 6 or 5 (then with position and contour) */
    int16_t pitch_index;
    int16_t pitch_position;     /* 0..3 */
    int16_t pitch_contour;      /* 0..1 */
    int16_t gain_variant;       /* 0..2 */
    int16_t gain_stages;        /* 1 or 2 */
    int16_t gain_bits[kGainMaxStages600];
    int16_t gain_index[kGainMaxStages600];
} melpe_indices_600;

/* Snaps the four frames' voicing to the nearest entry (weighted by band) and
 * returns it; every frame's bpvc becomes 0 or 16384 from the entry and its
 * uv_flag 1 when band 0 is unvoiced there. A band counts as voiced above
 * 9830. */
int16_t quant_voicing_600(melpe_frame_params* par);

/* Half classes, mode, reduced flags, LSF stage counts and widths, pitch and
 * gain widths of voicing entry idx->voicing (0..31). */
void mode_600(melpe_indices_600* idx);

/* The LSF codebook of a half of class `half_class` (0..5), reduced or not;
 * *stages receives the stage count the half uses. */
const lsf600_codebook* lsf600_codebook_for(const melpe_tables_600* tables, int16_t half_class, int16_t reduced,
                                           int16_t* stages);

/* Weights of one frame's LSFs from its predictor (Q12), scaled as the
 * search uses them (Q11 shifted right by up to 3). */
void lsf600_weights(int16_t* w, const int16_t* lsf, const int16_t* lpc);

/* M-best search (eight survivors) of the first `stages` stages of cb for
 * target (20 LSFs, Q15) with weights w (20, from lsf600_weights). Writes one
 * index per stage and, when lsf_q is not null, the decoded vector
 * (lsf600_reconstruct). Returns the error of the answer.
 *
 * Candidates are ranked by error; among equal errors the one generated
 * first ranks higher. Stage 1 generates its vectors in index order; a later
 * stage generates, survivor by survivor in rank order, that survivor's sums
 * with every stage vector in index order. */
int32_t lsf600_search(const lsf600_codebook* cb, int16_t stages, const int16_t* target, const int16_t* w,
                      int16_t* index, int16_t* lsf_q);

/* Decoded LSFs of a path: mean + (4 s0 + s1 + ...) >> 4, saturated. */
void lsf600_reconstruct(const lsf600_codebook* cb, int16_t stages, const int16_t* index, int16_t* lsf_q);

/* Quantises the LSFs of both halves of par[0..3] with the predictors lpc
 * (Q12) and leaves the decoded LSFs in par. */
void quant_lsf_600(const melpe_tables_600* tables, melpe_frame_params* par, const int16_t lpc[][10],
                   melpe_indices_600* idx);

/* The four frequencies (Hz Q6) of a pitch contour from the previous
 * frequency to c: position 0..3, contour 0..1 as sent. */
void pitch600_contour(int16_t prev, int16_t c, int16_t position, int16_t contour, int16_t* y);

/* Position of the first table entry nearest to v. */
int16_t nearest600(const int16_t* table, int n, int16_t v);

/* Pitch contour of the frames voiced in the chosen entry; updates the
 * frequency memory *prev_freq (Hz Q6) as the decoder will. */
void quant_pitch_600(const melpe_frame_params* par, int16_t* prev_freq, melpe_indices_600* idx);

/* Search of a gain codebook for eight gains (dB Q8): the best vector of a
 * one-stage book, or the best pair among the eight best first-stage vectors
 * and every second-stage vector. Ties go to the candidate generated first
 * (the same order as lsf600_search). Writes the stage indices and, when
 * gains_q is not null, the sum of the chosen vectors; returns the error. */
int32_t gain600_search(const gain600_codebook* cb, const int16_t* target, int16_t* index, int16_t* gains_q);

/* The sum of the chosen vectors, saturated. */
void gain600_reconstruct(const gain600_codebook* cb, const int16_t* index, int16_t* gains_q);

/* Quantises the eight gains of par[0..3] with the mode's variant; the gains
 * become the quantised ones. */
void quant_gain_600(const melpe_tables_600* tables, melpe_frame_params* par, melpe_indices_600* idx);

/* Lays out, permutes and writes the 54 bits to out[0..6] (most significant
 * bit first; the last two bits of out[6] are 0). */
void pack_600(const melpe_indices_600* idx, uint8_t* out);

/* The fields of a received frame: voicing, the mode and widths it implies,
 * then the de-permuted indices. Every byte pattern gives indices within
 * their widths. */
void unpack_fields_600(const uint8_t* data, melpe_indices_600* idx);

/* The whole 600 bit/s encode of melpe_encode: 720 samples into 7 bytes at
 * out; returns 7. */
int melpe_encode_600(melpe_encoder_state* state, int16_t* samples, int preprocess_off, uint8_t* out);
