/*
 * Quantises ten LSFs as a sum of codebook vectors, one per stage, and rebuilds them from the
 * indices. lsf_weights supplies the error weights, and msvq_search_in scales them, carries several
 * partial choices from stage to stage and picks the one with the least weighted error. msvq_error
 * relies on an energy from msvq_energy for the same residual and the same scaled weights.
 * Residuals and codebook entries are held at four times the LSF scale.
 */
#include "codecs/melpe/lsf_vq.h"

#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/lpc.h"
#include "codecs/melpe/tables_2400.h"

const int16_t kLsfMean2400[10] = {2858, 4291, 6569, 9792, 12935, 15703, 19199, 21921, 25572, 27909};
const int16_t kLsfStageBits2400[4] = {7, 6, 6, 6};
const int16_t kLsfStageSizes2400[4] = {128, 64, 64, 64};
const int16_t kLsfFirstRows2400[2][10] = {{124, -1043, -5261, -6947, 8481, 7520, 2370, 2272, -729, -1243},
                                         {4367, 3798, 905, 4801, 9889, 5920, 3099, 3078, -152, 380}};

namespace {

// The stages lie end to end in one table of ten-value rows: 128 rows take 1280 entries, and 64
// rows take 640 for each later stage.
const int16_t* const kLsfBooks2400[4] = {kLsfStages2400, kLsfStages2400 + 1280, kLsfStages2400 + 1920,
                                         kLsfStages2400 + 2560};

/* Replacements after which the slot to replace is no longer re-determined
 * (it stays where it was), counted over all stages of one search. */
constexpr int kReplacementLimit = 256;

// One partial choice: path lists the vectors picked so far, and parent names the slot of the
// previous stage whose residual the newest vector was subtracted from.
struct Survivor {
    int32_t error;
    int16_t parent;
    int16_t path[kMsvqMaxStages];
};

/* The first slot holding the largest error. */
int worstSlot(const Survivor* slots) {
    int worst = 0;
    for (int k = 1; k < kMsvqSurvivors; ++k) {
        if (slots[k].error > slots[worst].error) {
            worst = k;
        }
    }
    return worst;
}

}  // namespace

const msvq_codebook kLsfCodebook2400 = {4, kLsfStageSizes2400, kLsfBooks2400, kLsfMean2400};

void lsf_weights(int16_t* w, const int16_t* lsf, const int16_t* a) {
    for (int i = 0; i < kLsfOrder; ++i) {
        const int64_t c = cos_q15(lsf[i]);
        const int64_t s = sin_q15(lsf[i]);
        /* Horner's rule for A(z) = 1 + sum a_k z^-k at z^-1 = (c, -s), Q9. */
        int64_t re = (a[9] * c) >> 18;
        int64_t im = (a[9] * -s) >> 18;
        for (int k = 8; k >= 0; --k) {
            re += a[k] >> 3;
            const int64_t nre = ((re * c) >> 15) + ((im * s) >> 15);
            const int64_t nim = ((im * c) >> 15) - ((re * s) >> 15);
            re = nre;
            im = nim;
        }
        // 512 is the leading 1 of A(z) in Q9. The power below has exponent -0.3 (-9830 in Q15), so
        // LSFs near a spectral peak, where |A| is small, weigh more; the floor on g avoids a
        // negative power of zero.
        re += 512;
        int64_t g = 2 * (re * re + im * im); /* |A|^2, Q19 */
        if (g < 53) {
            g = 54;
        }
        w[i] = pow_long(sat32(g), 19, -9830, 11);
    }
    w[8] = static_cast<int16_t>((static_cast<int32_t>(w[8]) * 20971) >> 15);
    w[9] = static_cast<int16_t>((static_cast<int32_t>(w[9]) * 5242) >> 15);
}

void msvq_scale_weights(int16_t* scaled, const int16_t* w) {
    int16_t largest = 0;
    for (int i = 0; i < kLsfOrder; ++i) {
        largest = w[i] > largest ? w[i] : largest;
    }
    // One shift for the ten weights keeps their proportions and brings the largest to at most
    // 4096; a largest weight of 10000 is shifted by 2 to 2500.
    const int shift = largest > 16384 ? 3 : (largest > 8192 ? 2 : (largest > 4096 ? 1 : 0));
    for (int i = 0; i < kLsfOrder; ++i) {
        scaled[i] = static_cast<int16_t>(w[i] >> shift);
    }
}

int16_t msvq_energy(const int16_t* r, const int16_t* w) {
    int64_t sum = 0;
    for (int i = 0; i < kLsfOrder; ++i) {
        sum += static_cast<int64_t>((static_cast<int32_t>(w[i]) * r[i]) >> 15) * r[i];
    }
    return sat16(sum >> 15);
}

int32_t msvq_error(const int16_t* c, const int16_t* r, int16_t energy, const int16_t* w) {
    int64_t square = 0;
    int64_t cross = 0;
    for (int i = 0; i < kLsfOrder; ++i) {
        const int32_t cw = static_cast<int32_t>(c[i]) * w[i];
        square += static_cast<int64_t>(c[i]) * (cw >> 15);
        // These shifts total 14 bits rather than 15, which supplies the factor 2 of the cross
        // term.
        cross += static_cast<int64_t>(cw >> 12) * (r[i] >> 2);
    }
    /* sum w c^2 / 2^15 with its low 15 bits cleared, plus sum w r^2 / 2^15,
     * less 2 sum w c r / 2^15: each step saturated to int32. */
    int64_t acc = sat32(square) & ~int64_t{0x7FFF};
    acc = sat32(acc + static_cast<int64_t>(energy) * 32768);
    acc = sat32(acc - sat32(cross));
    return static_cast<int32_t>(acc >> 15);
}

void msvq_reconstruct(const msvq_codebook* cb, const int16_t* index, int16_t* lsf_q) {
    for (int i = 0; i < kLsfOrder; ++i) {
        int32_t v = cb->mean[i];
        for (int s = 0; s < cb->stages; ++s) {
            // The shift by 2 returns the entries to LSF scale. The sum may be out of order;
            // msvq_search_in spaces it afterwards, and a caller wanting the same LSFs must do
            // likewise.
            v += cb->book[s][index[s] * kLsfOrder + i] >> 2;
        }
        lsf_q[i] = sat16(v);
    }
}

int32_t msvq_search_in(const msvq_codebook* cb, const int16_t* lsf, const int16_t* w, int16_t* lsf_q, int16_t* index) {
    int16_t ws[kLsfOrder];
    msvq_scale_weights(ws, w);

    /* Residuals and their weighted energies, one per survivor slot. */
    int16_t residual[kMsvqSurvivors][kLsfOrder];
    int16_t energy[kMsvqSurvivors];
    for (int i = 0; i < kLsfOrder; ++i) {
        residual[0][i] = sat16((static_cast<int32_t>(lsf[i]) - cb->mean[i]) * 4);
    }
    energy[0] = msvq_energy(residual[0], ws);
    for (int k = 1; k < kMsvqSurvivors; ++k) {
        vec_copy(residual[k], residual[0], kLsfOrder);
        energy[k] = energy[0];
    }

    Survivor cur[kMsvqSurvivors] = {};
    int replacements = 0;
    for (int s = 0; s < cb->stages; ++s) {
        Survivor next[kMsvqSurvivors];
        for (int k = 0; k < kMsvqSurvivors; ++k) {
            // Unfilled slots stay usable: they name vector 0 on top of parent 0, and the error of
            // 32767 lets a real candidate replace them.
            next[k] = cur[0];
            next[k].error = 32767;
            next[k].parent = 0;
            next[k].path[s] = 0;
        }
        /* Stage 1 has one parent (every slot holds the target); later stages
         * try every vector against every survivor, vector by vector. */
        const int parents = s == 0 ? 1 : kMsvqSurvivors;
        const int16_t* book = cb->book[s];
        // Once the limit is passed, a later stage replaces slot 0 alone, since the slot is then no
        // longer moved.
        int replace = 0;
        for (int j = 0; j < cb->size[s]; ++j) {
            const int16_t* c = book + j * kLsfOrder;
            for (int k = 0; k < parents; ++k) {
                const int32_t e = msvq_error(c, residual[k], energy[k], ws);
                if (e > next[replace].error) {
                    continue;
                }
                next[replace] = cur[k];
                next[replace].error = e;
                next[replace].parent = static_cast<int16_t>(k);
                next[replace].path[s] = static_cast<int16_t>(j);
                if (++replacements <= kReplacementLimit) {
                    replace = worstSlot(next);
                }
            }
        }
        if (s + 1 < cb->stages) {
            int16_t updated[kMsvqSurvivors][kLsfOrder];
            for (int k = 0; k < kMsvqSurvivors; ++k) {
                const int16_t* c = book + next[k].path[s] * kLsfOrder;
                // Several survivors can share a parent, so the new residuals are built aside;
                // writing them in place could destroy one that is still needed.
                vec_sub_sat(updated[k], residual[next[k].parent], c, kLsfOrder);
            }
            for (int k = 0; k < kMsvqSurvivors; ++k) {
                vec_copy(residual[k], updated[k], kLsfOrder);
                energy[k] = msvq_energy(residual[k], ws);
            }
        }
        for (int k = 0; k < kMsvqSurvivors; ++k) {
            cur[k] = next[k];
        }
    }

    int best = 0;
    for (int k = 1; k < kMsvqSurvivors; ++k) {
        if (cur[k].error < cur[best].error) {
            best = k;
        }
    }
    for (int s = 0; s < cb->stages; ++s) {
        index[s] = cur[best].path[s];
    }
    msvq_reconstruct(cb, index, lsf_q);
    // 409 is about 50 Hz on the scale where 32768 is 4000 Hz. The returned error was measured
    // before this spacing and does not include its effect.
    lsf_order_and_space(lsf_q, 409);
    return cur[best].error;
}

int32_t msvq_search(const int16_t* lsf, const int16_t* w, int16_t* lsf_q, int16_t* index) {
    return msvq_search_in(&kLsfCodebook2400, lsf, w, lsf_q, index);
}
