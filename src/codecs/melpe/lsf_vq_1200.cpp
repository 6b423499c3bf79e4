/*
 * Turns the LSFs of three frames into codebook indices and into the frames those indices rebuild.
 * quant_lsf_1200 weights each frame and then branches on the number of voiced frames. With one or
 * none, each frame is searched by itself. With two or more, frame 2 yields several candidates, the
 * joint search pairs them with the interpolation rows, and what is left of frames 0 and 1 goes to
 * the residual codebook. The codebook searches run through searchStages, ranked by lsf_error_1200.
 * The only state kept between calls is the caller's prev, read for prediction and replaced at the
 * end.
 */
#include "codecs/melpe/lsf_vq_1200.h"

#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/frame_1200.h"
#include "codecs/melpe/lpc.h"
#include "codecs/melpe/lsf_vq.h"
#include "codecs/melpe/tables_1200.h"

namespace {

// An index field of b bits addresses 1 << b vectors, so a table and its field width must change
// together.
constexpr int16_t kVoicedSizes[4] = {1 << kVoicedLsfStageBits1200[0], 1 << kVoicedLsfStageBits1200[1],
                                     1 << kVoicedLsfStageBits1200[2], 1 << kVoicedLsfStageBits1200[3]};
constexpr int16_t kResidualSizes[4] = {1 << kResidualStageBits1200[0], 1 << kResidualStageBits1200[1],
                                       1 << kResidualStageBits1200[2], 1 << kResidualStageBits1200[3]};

}  // namespace

const int16_t kVoicedLsfSizes1200[4] = {kVoicedSizes[0], kVoicedSizes[1], kVoicedSizes[2], kVoicedSizes[3]};
// The stages lie end to end in one table, so each start is ten times the vectors before it: with
// 256, 64, 32 and 32 vectors, offsets 0, 2560, 3200 and 3520.
const int16_t* const kVoicedLsfStages1200[4] = {
    kLsfVoiced1200, kLsfVoiced1200 + 10 * kVoicedSizes[0], kLsfVoiced1200 + 10 * (kVoicedSizes[0] + kVoicedSizes[1]),
    kLsfVoiced1200 + 10 * (kVoicedSizes[0] + kVoicedSizes[1] + kVoicedSizes[2])};
const int16_t kResidualSizes1200[4] = {kResidualSizes[0], kResidualSizes[1], kResidualSizes[2], kResidualSizes[3]};
const int16_t* const kResidualStages1200[4] = {
    kLsfResidual1200, kLsfResidual1200 + kResidualDim1200 * kResidualSizes[0],
    kLsfResidual1200 + kResidualDim1200 * (kResidualSizes[0] + kResidualSizes[1]),
    kLsfResidual1200 + kResidualDim1200 * (kResidualSizes[0] + kResidualSizes[1] + kResidualSizes[2])};

namespace {

// Marks an unfilled slot. Stored errors come from an int32, so none can equal it and every found
// path ranks ahead of it.
constexpr int64_t kEmpty = INT64_MAX;

/* A path through the stages: its error after the last stage searched, its
 * indices and the saturated sum of its vectors. */
struct Path {
    int64_t error;
    int16_t index[kLsfMaxStages1200];
    // Sized for the widest search; a search over ten values uses only the first ten.
    int16_t sum[kResidualDim1200];
};

/* Keeps list[0..n-1] in ascending error: p goes before the first path
 * whose error is not smaller (so of equal errors the one found last ranks
 * first), the last path drops out. */
void insertPath(Path* list, int n, const Path& p) {
    int at = 0;
    // With n = 4, errors 3, 5, 5, 9 and a new 5, this stops at 1: the list becomes 3, new 5, 5, 5
    // and the 9 is lost.
    while (at < n && list[at].error < p.error) {
        ++at;
    }
    if (at == n) {
        return;
    }
    for (int k = n - 1; k > at; --k) {
        list[k] = list[k - 1];
    }
    list[at] = p;
}

/* M-best search of `stages` stages of vectors of `dim`: paths in order,
 * each against the target less its sum, every vector of the stage in order.
 * Leaves the surviving paths, best first, in out and returns how many. */
int searchStages(const int16_t* const* book, const int16_t* size, int stages, int dim, const int16_t* target,
                 const int16_t* w, Path* out) {
    Path cur[kLsfSurvivors1200];
    // The single starting path has a zero sum, so the first stage is matched against the target
    // itself. Indices of stages not searched stay 0.
    cur[0] = Path{0, {}, {}};
    int paths = 1;
    for (int s = 0; s < stages; ++s) {
        Path next[kLsfSurvivors1200];
        for (Path& p : next) {
            p.error = kEmpty;
        }
        for (int p = 0; p < paths; ++p) {
            int16_t r[kResidualDim1200];
            // What this path has yet to cover; it is the same for every vector of the stage, so it
            // is formed once per path.
            vec_sub_sat(r, target, cur[p].sum, dim);
            for (int j = 0; j < size[s]; ++j) {
                const int16_t* c = book[s] + j * dim;
                const int32_t e = lsf_error_1200(c, r, w, dim);
                // Strictly greater: an equal error must still reach insertPath, where it displaces
                // the last survivor. Skipping ties here would change which entry wins.
                if (e > next[kLsfSurvivors1200 - 1].error) {
                    continue;
                }
                Path np = cur[p];
                // Replaces the earlier error rather than adding to it, because r already has the
                // previous stages taken off: e measures the whole path.
                np.error = e;
                np.index[s] = static_cast<int16_t>(j);
                vec_add_sat(np.sum, c, dim);
                insertPath(next, kLsfSurvivors1200, np);
            }
        }
        // cur is overwritten only now, as the loop above extends its paths. next is sorted, so the
        // first empty slot ends the count; a stage of fewer than eight extensions leaves fewer
        // paths.
        paths = 0;
        while (paths < kLsfSurvivors1200 && next[paths].error != kEmpty) {
            cur[paths] = next[paths];
            ++paths;
        }
    }
    for (int p = 0; p < paths; ++p) {
        out[p] = cur[p];
    }
    return paths;
}

int clampCount(int count) {
    return count < 1 ? 1 : (count > kLsfSurvivors1200 ? kLsfSurvivors1200 : count);
}

int toCandidates(const Path* paths, int found, int count, lsf_candidate_1200* out) {
    // A count of 0 acts as 1 and 20 as 8, so out needs room for the clamped count, not just the
    // one asked for.
    const int n = found < clampCount(count) ? found : clampCount(count);
    for (int k = 0; k < n; ++k) {
        for (int s = 0; s < kLsfMaxStages1200; ++s) {
            out[k].index[s] = paths[k].index[s];
        }
        vec_copy(out[k].lsf, paths[k].sum, 10);
        out[k].error = static_cast<int32_t>(paths[k].error);
    }
    return n;
}

/* sum w_k (a_k - b_k)^2 over ten values, exact. */
int64_t weightedSquare(const int16_t* a, const int16_t* b, const int16_t* w) {
    // No shift is applied, unlike lsf_error_1200. Ten terms stay below about 1.5e15, so the sums
    // of three frames also fit.
    int64_t sum = 0;
    for (int k = 0; k < 10; ++k) {
        const int64_t d = static_cast<int64_t>(a[k]) - b[k];
        sum += w[k] * d * d;
    }
    return sum;
}

}  // namespace

int32_t lsf_error_1200(const int16_t* c, const int16_t* t, const int16_t* w, int n) {
    int64_t acc = 0;
    for (int k = 0; k < n; ++k) {
        const int64_t d = static_cast<int64_t>(c[k]) - t[k];
        // The shift drops small differences entirely: 181 squared is 32761 and gives 0, 182
        // squared is 33124 and gives 1. Equal errors are therefore possible between different
        // vectors, and the tie rule matters.
        acc += w[k] * ((d * d) >> 15);
    }
    return sat32((acc + 16384) >> 15);
}

int msvq_uv_1200(const vq_book_1200* cb, const int16_t* lsf, const int16_t* w, int count, lsf_candidate_1200* out) {
    const int16_t* const book[1] = {cb->book};
    Path paths[kLsfSurvivors1200];
    const int found = searchStages(book, &cb->size, 1, 10, lsf, w, paths);
    return toCandidates(paths, found, count, out);
}

int msvq_v_1200(const staged_book_1200* cb, const int16_t* lsf, const int16_t* w, int count, lsf_candidate_1200* out) {
    Path paths[kLsfSurvivors1200];
    const int found = searchStages(cb->book, cb->size, cb->stages, 10, lsf, w, paths);
    return toCandidates(paths, found, count, out);
}

int32_t msvq_res_1200(const staged_book_1200* cb, int stages, const int16_t* target, const int16_t* w, int16_t* index,
                      int16_t* sum) {
    const int n = stages < cb->stages ? stages : cb->stages;
    Path paths[kLsfSurvivors1200];
    const int found = searchStages(cb->book, cb->size, n, kResidualDim1200, target, w, paths);
    // Only the first n indices are written; later entries of the caller's array keep their values.
    for (int s = 0; s < n; ++s) {
        index[s] = found > 0 ? paths[0].index[s] : 0;
    }
    if (found == 0) {
        vec_zero(sum, kResidualDim1200);
        return INT32_MAX;
    }
    vec_copy(sum, paths[0].sum, kResidualDim1200);
    return static_cast<int32_t>(paths[0].error);
}

void lsf_stage_sum_1200(const staged_book_1200* cb, const int16_t* index, int stages, int dim, int16_t* sum) {
    vec_zero(sum, dim);
    const int n = stages < cb->stages ? stages : cb->stages;
    for (int s = 0; s < n; ++s) {
        // Saturating after each stage, not once at the end, repeats the sum the search built; a
        // wide sum clipped once could differ.
        vec_add_sat(sum, cb->book[s] + index[s] * dim, dim);
    }
}

void lsf_predict_1200(const int16_t* row, const int16_t* prev, const int16_t* cur, int16_t* frame0, int16_t* frame1) {
    for (int k = 0; k < 10; ++k) {
        // Weight 0 gives cur and 16384 gives prev. With 8192, cur 12000 and prev 10000 the result
        // is 11000.
        const int64_t w0 = row[k];
        const int64_t w1 = row[10 + k];
        frame0[k] = sat16(((16384 - w0) * cur[k] + w0 * prev[k]) >> 14);
        frame1[k] = sat16(((16384 - w1) * cur[k] + w1 * prev[k]) >> 14);
    }
}

void lsf_add_residual_1200(const int16_t* residual, int16_t* frame0, int16_t* frame1) {
    for (int k = 0; k < 10; ++k) {
        // The shift brings Q17 back to Q15 and rounds down: 3 adds 0, -3 adds -1.
        frame0[k] = sat16(static_cast<int32_t>(frame0[k]) + (residual[k] >> 2));
        frame1[k] = sat16(static_cast<int32_t>(frame1[k]) + (residual[10 + k] >> 2));
    }
}

int lsf_joint_search_1200(const vq_book_1200* interp, const int16_t* prev, const lsf_candidate_1200* cand, int count,
                          const int16_t (*target)[10], const int16_t (*w)[10], int16_t* row) {
    int best = 0;
    int64_t bestError = kEmpty;
    *row = 0;
    for (int c = 0; c < count; ++c) {
        // Frame 2's own error does not depend on the row, so it is computed once per candidate.
        const int64_t e2 = weightedSquare(target[2], cand[c].lsf, w[2]);
        for (int i = 0; i < interp->size; ++i) {
            int16_t p0[10], p1[10];
            lsf_predict_1200(interp->book + i * kResidualDim1200, prev, cand[c].lsf, p0, p1);
            const int64_t e = e2 + weightedSquare(target[0], p0, w[0]) + weightedSquare(target[1], p1, w[1]);
            if (e < bestError) {
                bestError = e;
                best = c;
                *row = static_cast<int16_t>(i);
            }
        }
    }
    return best;
}

void lsf_check_order_1200(int16_t* lsf) {
    if (lsf[0] < 52) {
        lsf[0] = 52;
    }
    for (int k = 1; k < 10; ++k) {
        // 205 is about 25 Hz. Each floor uses the value already raised, so one low entry can push
        // several later ones up.
        const int32_t floor = static_cast<int32_t>(lsf[k - 1]) + 205;
        if (lsf[k] < floor) {
            lsf[k] = sat16(floor);
        }
    }
    if (lsf[9] > 32702) {
        lsf[9] = 32702;
    }
    // Happens when lsf[8] is above 32702: 32750 and 32767 become 32750 and 32702, which the
    // insertion sort swaps. It restores the order, not the spacing.
    if (lsf[9] < lsf[8]) {
        for (int k = 1; k < 10; ++k) {
            const int16_t v = lsf[k];
            int at = k;
            for (; at > 0 && lsf[at - 1] > v; --at) {
                lsf[at] = lsf[at - 1];
            }
            lsf[at] = v;
        }
    }
}

void quant_lsf_1200(const lsf_books_1200* books, int16_t* prev, melpe_frame_params* par, lsf_indices_1200* idx) {
    /* Spectral weights of each frame from the predictor of its own LSFs;
     * an unvoiced frame 0 or 1 counts a fifth as much in the joint error. */
    int16_t target[3][10];
    int16_t w[3][10];
    for (int j = 0; j < 3; ++j) {
        // The originals are kept here because par[j].lsf is overwritten with quantised values
        // below.
        vec_copy(target[j], par[j].lsf, 10);
        int16_t a[10];
        lsf_to_lpc(par[j].lsf, a);
        lsf_weights(w[j], par[j].lsf, a);
        // 6554 / 32768 is 0.2. The reduced weights also reach the residual search through rw.
        if (j < 2 && par[j].uv_flag) {
            vec_scale_q15(w[j], 6554, 10);
        }
    }

    const int voiced = (par[0].uv_flag ? 0 : 1) + (par[1].uv_flag ? 0 : 1) + (par[2].uv_flag ? 0 : 1);
    // At most one frame is voiced here, so the single set of voiced indices in idx->v is enough.
    if (voiced <= 1) {
        for (int j = 0; j < 3; ++j) {
            lsf_candidate_1200 best;
            if (par[j].uv_flag) {
                msvq_uv_1200(&books->unvoiced, target[j], w[j], 1, &best);
                idx->uv[j] = best.index[0];
            } else {
                msvq_v_1200(&books->voiced, target[j], w[j], 1, &best);
                vec_copy(idx->v, best.index, 4);
            }
            vec_copy(par[j].lsf, best.lsf, 10);
        }
    } else {
        const bool frame2Unvoiced = par[2].uv_flag != 0;
        lsf_candidate_1200 cand[kLsfCandidates1200];
        const int n = frame2Unvoiced ? msvq_uv_1200(&books->unvoiced, target[2], w[2], kLsfCandidates1200, cand)
                                     : msvq_v_1200(&books->voiced, target[2], w[2], kLsfCandidates1200, cand);
        const int c = lsf_joint_search_1200(&books->interp, prev, cand, n, target, w, &idx->interp);
        if (frame2Unvoiced) {
            idx->uv[2] = cand[c].index[0];
        } else {
            vec_copy(idx->v, cand[c].index, 4);
        }

        // Prediction uses the candidate before ordering, exactly as the joint search did; ordering
        // it first could shift frames 0 and 1 away from what was compared.
        int16_t predicted[2][10];
        lsf_predict_1200(books->interp.book + idx->interp * kResidualDim1200, prev, cand[c].lsf, predicted[0],
                         predicted[1]);
        int16_t residual[kResidualDim1200];
        int16_t rw[kResidualDim1200];
        for (int f = 0; f < 2; ++f) {
            for (int k = 0; k < 10; ++k) {
                // Times 4 goes from Q15 to Q17: a miss of 100 becomes 400, and adding it back
                // gives 100. Misses beyond about 8191 clip.
                residual[10 * f + k] = sat16((static_cast<int32_t>(target[f][k]) - predicted[f][k]) * 4);
            }
            vec_copy(rw + 10 * f, w[f], 10);
        }
        int16_t coded[kResidualDim1200];
        // With frame 2 voiced only res[0] and res[1] are written.
        msvq_res_1200(&books->residual, frame2Unvoiced ? 4 : 2, residual, rw, idx->res, coded);
        vec_copy(par[0].lsf, predicted[0], 10);
        vec_copy(par[1].lsf, predicted[1], 10);
        lsf_add_residual_1200(coded, par[0].lsf, par[1].lsf);
        vec_copy(par[2].lsf, cand[c].lsf, 10);
    }

    for (int j = 0; j < 3; ++j) {
        lsf_check_order_1200(par[j].lsf);
    }
    // Must come last: the search and the prediction above need the old frame 2. The ordered
    // version is stored, whichever branch ran.
    vec_copy(prev, par[2].lsf, 10);
}
