/*
 * MELPe 1200 bit/s LSF quantisation: the three frames of a superframe are
 * coded by their voicing pattern. A lone unvoiced frame takes one vector of
 * the unvoiced codebook, a lone voiced frame the sum of four stage vectors
 * of the voiced codebook. With two or more voiced frames only frame 2 is
 * coded directly; frames 0 and 1 are predicted between the previous
 * superframe's frame 2 and this one's by one of sixteen weight rows, and the
 * prediction error of both is coded with a 20-dimensional multi-stage
 * residual codebook.
 *
 * Formats: LSFs Q15 (1.0 = 4000 Hz), spectral weights Q11 (as lsf_weights
 * makes them), interpolation weights Q14 (the weight of the previous
 * frame 2), residuals Q17 (four times the LSF scale).
 *
 * Every search takes its codebook as an argument, so the codebook trainer
 * assigns vectors with exactly the encoder's arithmetic and tie rules. The
 * searches are pure functions; any thread.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/melpe.h"

enum {
    kLsfSurvivors1200 = 8,  /* paths kept between the stages of a search */
    kLsfCandidates1200 = 5, /* frame-2 candidates of the joint search */
    kLsfMaxStages1200 = 4,
    kResidualDim1200 = 20,  /* frames 0 and 1, ten values each */
};

/* A single-stage codebook: `size` vectors one after another, of the
 * dimension the function using it states. */
typedef struct {
    int16_t size;
    const int16_t* book;
} vq_book_1200;

/* A multi-stage codebook: `stages` codebooks of size[s] vectors whose
 * chosen vectors are summed. */
typedef struct {
    int16_t stages;               /* 1..kLsfMaxStages1200 */
    const int16_t* size;          /* vectors per stage */
    const int16_t* const* book;   /* book[s]: size[s] vectors */
} staged_book_1200;

/* The stages of the voiced and residual codebooks of tables_1200.h, sized
 * by the superframe's field widths: the vector counts and where each
 * stage begins. */
extern const int16_t kVoicedLsfSizes1200[4];
extern const int16_t* const kVoicedLsfStages1200[4];
extern const int16_t kResidualSizes1200[4];
extern const int16_t* const kResidualStages1200[4];

/* The LSF codebooks of the 1200 bit/s quantiser. */
typedef struct {
    vq_book_1200 unvoiced;        /* LSF vectors of ten (512) */
    staged_book_1200 voiced;      /* stage 1 LSF vectors, later stages corrections, ten values (256, 64, 32, 32) */
    vq_book_1200 interp;          /* rows of w0 (frame 0) then w1 (frame 1), ten each (16) */
    staged_book_1200 residual;    /* corrections of frames 0 and 1, twenty values (256, 64, 64, 64) */
} lsf_books_1200;

/* One answer of an LSF search: its stage indices (one for the unvoiced
 * codebook), the vector they code (saturated sum of the stage vectors,
 * before any ordering) and its weighted error. */
typedef struct {
    int16_t index[kLsfMaxStages1200];
    int16_t lsf[10];
    int32_t error;
} lsf_candidate_1200;

/* The LSF fields of a superframe. Which ones are sent depends on the
 * pattern: uv[j] for each frame coded with the unvoiced codebook, v for
 * the frame coded with the voiced codebook (frame 2 when two or more frames
 * are voiced), interp and res (two stages, four when frame 2 is unvoiced)
 * when frames 0 and 1 are predicted. */
typedef struct {
    int16_t uv[3];
    int16_t v[4];
    int16_t interp;
    int16_t res[4];
} lsf_indices_1200;

/* The searches' error of vector c against target t (n values, weights w):
 * sum w_k ((c_k - t_k)^2 >> 15), then rounded (+16384) >> 15, saturated to
 * int32. */
int32_t lsf_error_1200(const int16_t* c, const int16_t* t, const int16_t* w, int n);

/* Full search of the unvoiced codebook (vectors of ten) for the LSFs with
 * weights w: writes the `count` (1..8) best entries, best first, to out
 * and returns how many it wrote (fewer when the codebook is smaller). Of
 * equal errors the later entry ranks first (a new entry goes before the
 * first kept one whose error is not smaller). */
int msvq_uv_1200(const vq_book_1200* cb, const int16_t* lsf, const int16_t* w, int count, lsf_candidate_1200* out);

/* M-best search of the voiced codebook (vectors of ten): eight paths after
 * each stage, each path's next vector chosen against the LSFs less the sum
 * of its vectors so far; writes the `count` (1..8) best complete paths,
 * best first, and returns how many. Ties as msvq_uv_1200 (of equal errors
 * the path found last, in path then vector order, ranks first). */
int msvq_v_1200(const staged_book_1200* cb, const int16_t* lsf, const int16_t* w, int count, lsf_candidate_1200* out);

/* M-best search (eight paths) of the first `stages` stages of the residual
 * codebook (vectors of twenty) for the target residual (Q17, frame 0 then
 * frame 1) with weights w (twenty): writes the best path's stage indices
 * and its summed vector (saturated), returns its error. */
int32_t msvq_res_1200(const staged_book_1200* cb, int stages, const int16_t* target, const int16_t* w, int16_t* index,
                      int16_t* sum);

/* The saturated sum (after every stage, as the searches form it) of the
 * vectors of dimension `dim` that index[0..stages-1] choose from the first
 * `stages` stages of cb. */
void lsf_stage_sum_1200(const staged_book_1200* cb, const int16_t* index, int stages, int dim, int16_t* sum);

/* Frames 0 and 1 predicted from the previous frame 2 (prev) and the current
 * one (cur) with the weight row `row` (w0 then w1, Q14): frame =
 * ((16384 - w) cur + w prev) >> 14, saturated. */
void lsf_predict_1200(const int16_t* row, const int16_t* prev, const int16_t* cur, int16_t* frame0, int16_t* frame1);

/* Adds the coded residual (Q17, frame 0 then frame 1) to the predicted
 * frames in place: frame += residual >> 2, saturated. */
void lsf_add_residual_1200(const int16_t* residual, int16_t* frame0, int16_t* frame1);

/* The joint search: for each of the `count` frame-2 candidates in order and
 * each weight row of `interp` in order, the error of frames 0 and 1
 * predicted from prev and the candidate against target[0] and target[1],
 * plus the candidate's own error against target[2], each frame with its
 * weights w[j] (sum w e^2, exact). Returns the position of the candidate of
 * the first minimum and writes its row to *row; 0 and row 0 when count is
 * 0. */
int lsf_joint_search_1200(const vq_book_1200* interp, const int16_t* prev, const lsf_candidate_1200* cand, int count,
                          const int16_t (*target)[10], const int16_t (*w)[10], int16_t* row);

/* The ordering every quantised and every decoded 1200 bit/s LSF vector
 * gets, so that both sides hold the same frames: the first raised to
 * at least 52, each next to at least its predecessor + 205, the last lowered
 * to at most 32702; when the last then lies below the one before it, the
 * ten are sorted ascending. */
void lsf_check_order_1200(int16_t* lsf);

/* Quantises the LSFs of the three frames par[0..2] in place by the pattern
 * of their unvoiced flags, writes the fields to idx, and replaces prev
 * (the previous superframe's quantised frame 2, ten values) by this one's.
 * The frames end as the decoder rebuilds them, ordered as
 * lsf_check_order_1200 leaves them. */
void quant_lsf_1200(const lsf_books_1200* books, int16_t* prev, melpe_frame_params* par, lsf_indices_1200* idx);
