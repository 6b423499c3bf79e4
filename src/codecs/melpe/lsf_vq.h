/*
 * MELPe LSF vector quantisation at 2400 bit/s: the spectral weights of the
 * LSFs and the M-best search (eight survivors) of a multi-stage codebook of
 * residual vectors.
 *
 * Formats: LSFs Q15 (1.0 = 4000 Hz), predictor Q12, weights Q11, residuals
 * and codebook vectors Q17 (four times the LSF scale), the mean Q15.
 *
 * The search takes its codebook as an argument, so the codebook trainer
 * assigns vectors with exactly the encoder's truncation, saturation and
 * tie rules; the encoder passes kLsfCodebook2400. Pure functions; any
 * thread.
 */
#pragma once

#include <cstdint>

enum {
    kLsfOrder = 10,
    kMsvqSurvivors = 8,
    kMsvqMaxStages = 4,
};

/* A multi-stage codebook: `stages` codebooks of size[s] vectors of ten, and
 * the mean the first stage's residuals are taken from. */
typedef struct {
    int16_t stages;                          /* 1..kMsvqMaxStages */
    const int16_t* size;                     /* vectors per stage */
    const int16_t* const* book;              /* book[s]: size[s] x 10, Q17 */
    const int16_t* mean;                     /* ten values, Q15 */
} msvq_codebook;

/* The 2400 bit/s codebook: stages of 128, 64, 64 and 64 vectors. */
extern const msvq_codebook kLsfCodebook2400;
extern const int16_t kLsfMean2400[10];
extern const int16_t kLsfStageBits2400[4];
extern const int16_t kLsfStageSizes2400[4];

/* w[i] = |A(e^{j pi lsf_i})|^-0.6 in Q11 from the predictor a (Q12) of the
 * LSFs, the ninth and tenth weights scaled by 0.64 and 0.16. */
void lsf_weights(int16_t* w, const int16_t* lsf, const int16_t* a);

/* M-best search of `cb` for the LSFs (weights w as from lsf_weights):
 * writes one index per stage and the quantised LSFs (the mean plus the
 * chosen vectors, reordered and spaced at least 409 = 50 Hz apart), and
 * returns the weighted error of the answer (about sum w (r - c)^2 / 2^30 in
 * the search's scaled weights). */
int32_t msvq_search_in(const msvq_codebook* cb, const int16_t* lsf, const int16_t* w, int16_t* lsf_q, int16_t* index);

/* msvq_search_in over the 2400 bit/s codebook. */
int32_t msvq_search(const int16_t* lsf, const int16_t* w, int16_t* lsf_q, int16_t* index);

/* The weights as the search uses them: all shifted right by 3, 2, 1 or 0
 * when the largest exceeds 16384, 8192, 4096 or not. */
void msvq_scale_weights(int16_t* scaled, const int16_t* w);

/* The search's error of codevector c against residual r (E_r its weighted
 * energy, msvq_energy), scaled weights w. */
int32_t msvq_error(const int16_t* c, const int16_t* r, int16_t energy, const int16_t* w);

/* Weighted energy of a residual: sum of ((w r) >> 15) r >> 15, saturated to
 * int16. */
int16_t msvq_energy(const int16_t* r, const int16_t* w);

/* Quantised LSFs of a path: mean + sum of (vector >> 2), saturated, before
 * the reordering and spacing. */
void msvq_reconstruct(const msvq_codebook* cb, const int16_t* index, int16_t* lsf_q);
