// The 2400 bit/s vector searches on random vectors: the Fourier-magnitude
// search against a brute-force scan, the LSF search against every path
// where eight survivors cover them all, and against a plain restatement of
// the eight-survivor rule where they do not; the error measure and the LSF
// weights against double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/fourier_vq.h"
#include "codecs/melpe/lpc.h"
#include "codecs/melpe/lsf_vq.h"

namespace {

// Both bounds are inclusive and must fit int16_t, since each draw is narrowed by a plain cast.
std::vector<int16_t> uniformVector(std::mt19937& rng, int n, int lo, int hi) {
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<int16_t> v(n);
    for (int16_t& x : v) x = static_cast<int16_t>(d(rng));
    return v;
}

// Sorting comes first because the values are drawn independently; the spacing step of 409 is the
// same one the quantised result is checked with further down.
std::vector<int16_t> randomLsfs(std::mt19937& rng) {
    std::vector<int16_t> lsf = uniformVector(rng, 10, 600, 32000);
    std::sort(lsf.begin(), lsf.end());
    lsf_order_and_space(lsf.data(), 409);
    return lsf;
}

// The search's error, restated: sum c ((c w) >> 15) with its low 15 bits
// cleared, plus E 2^15, less sum ((c w) >> 12)(r >> 2), each step clamped
// to int32, then >> 15.
int64_t clamp32(int64_t x) {
    return std::clamp<int64_t>(x, INT32_MIN, INT32_MAX);
}
// The factor 2 of the cross term sits in its shifts, 12 + 2 = 14 instead of 15, so the result
// approximates sum w (r - c)^2 / 2^30. With every c, r and w at 4096 and an energy of 640, the
// square and energy parts are 10 * 2^21 each and the cross part 10 * 2^22, which leaves 0.
int32_t referenceError(const int16_t* c, const int16_t* r, int64_t energy, const int16_t* w) {
    int64_t a = 0, x = 0;
    for (int i = 0; i < 10; ++i) {
        const int64_t cw = int64_t{c[i]} * w[i];
        a += c[i] * (cw >> 15);
        x += (cw >> 12) * (r[i] >> 2);
    }
    int64_t acc = clamp32(a);
    // This must happen before the cross term goes in, or the floor at the end can differ by one: a
    // = 32767 with x = 1 and no energy gives -1 this way, but 0 if the low bits stayed.
    acc -= acc & 0x7FFF;
    acc = clamp32(acc + energy * 32768);
    acc = clamp32(acc - clamp32(x));
    // The shift rounds toward minus infinity, so a near-perfect match can give a small negative
    // error. The largest possible result is 65535, which is above the 32767 a survivor slot starts
    // with.
    return static_cast<int32_t>(acc >> 15);
}
// Gives sum w r^2 / 2^30, held to 16 bits. Ten values near full scale under weight 4096 would come
// to about 40950 and are cut to 32767, so errors of very large residuals are no longer true
// distances.
int64_t referenceEnergy(const int16_t* r, const int16_t* w) {
    int64_t sum = 0;
    for (int i = 0; i < 10; ++i) sum += ((int64_t{w[i]} * r[i]) >> 15) * r[i];
    return std::clamp<int64_t>(sum >> 15, -32768, 32767);
}
int16_t sat(int64_t x) {
    return static_cast<int16_t>(std::clamp<int64_t>(x, -32768, 32767));
}

// A random codebook that owns its storage. cb only points into sizes, pointers and vectors, so a
// copied Books would still refer to the storage of its source; vectors may be edited in place but
// not resized.
struct Books {
    std::vector<int16_t> sizes;
    std::vector<std::vector<int16_t>> vectors;
    std::vector<const int16_t*> pointers;
    msvq_codebook cb;

    Books(std::mt19937& rng, std::vector<int16_t> stageSizes) : sizes(std::move(stageSizes)) {
        for (size_t s = 0; s < sizes.size(); ++s) {
            // Later stages refine smaller residuals, so their range halves: 1500, 750 and 375 for
            // stages 1, 2 and 3 counted from zero.
            const int spread = s == 0 ? 12000 : 3000 >> s;
            vectors.push_back(uniformVector(rng, sizes[s] * 10, -spread, spread));
        }
        for (auto& v : vectors) pointers.push_back(v.data());
        // Taken only after the last push_back, because growing pointers can move its array and
        // leave cb with a stale address.
        cb = {static_cast<int16_t>(sizes.size()), sizes.data(), pointers.data(), kLsfMean2400};
    }
    const int16_t* vec(int s, int j) const { return vectors[s].data() + j * 10; }
};

// The eight-survivor rule written out plainly: slots start at 32767; a
// candidate no larger than the slot to replace takes it; for the first 256
// replacements of the search the slot to replace is then the first holding
// the largest error; stage 1 tries every vector once, later stages every
// vector against every survivor.
struct Slot {
    // A candidate with a larger error than this never enters a slot, so a slot that nothing fills
    // keeps this value and parent 0.
    int32_t error = 32767;
    int parent = 0;
    std::vector<int> path;
};
// Returns one vector index per stage and stores the matching error in bestError. Survivors, their
// residuals and their paths move together from stage to stage, all indexed by slot.
std::vector<int> referenceSearch(const Books& b, const int16_t* lsf, const int16_t* w, int32_t* bestError) {
    int16_t ws[10];
    const int16_t top = *std::max_element(w, w + 10);
    // Brings the largest weight to 4096 or less: 32767 >> 3 is 4095, and 16384 >> 2 is 4096.
    // Negative weights count as zero.
    const int shift = top > 16384 ? 3 : top > 8192 ? 2 : top > 4096 ? 1 : 0;
    for (int i = 0; i < 10; ++i) ws[i] = static_cast<int16_t>(std::max<int16_t>(w[i], 0) >> shift);
    std::vector<std::vector<int16_t>> residual(8, std::vector<int16_t>(10));
    // Residuals and codebook vectors are in quarter LSF units, hence the factor 4. A distance of
    // 8192 or more from the mean saturates.
    for (int i = 0; i < 10; ++i) residual[0][i] = sat((int64_t{lsf[i]} - kLsfMean2400[i]) * 4);
    for (int k = 1; k < 8; ++k) residual[k] = residual[0];
    std::vector<Slot> survivors(8);
    for (Slot& s : survivors) s.path.assign(b.sizes.size(), 0);
    // Counted over the whole search and not reset per stage. Once past 256, a stage keeps replace
    // at 0, so its accepted candidates all land in slot 0 and the other slots keep their defaults.
    int replacements = 0;
    for (size_t s = 0; s < b.sizes.size(); ++s) {
        std::vector<Slot> next(8);
        // An unfilled slot thus stands for the path of survivor 0 extended by vector 0 of this
        // stage, which agrees with its parent 0 when residuals are updated.
        for (Slot& slot : next) slot.path = survivors[0].path;
        int replace = 0;
        for (int j = 0; j < b.sizes[s]; ++j) {
            // Before stage 1 all residuals are equal, so trying more than one would fill the slots
            // with duplicates of the same vector.
            for (int k = 0; k < (s == 0 ? 1 : 8); ++k) {
                const int32_t e = referenceError(b.vec(static_cast<int>(s), j), residual[k].data(),
                                                 referenceEnergy(residual[k].data(), ws), ws);
                // A tie takes the slot, so among equal errors the later candidate can displace the
                // earlier one. A strict comparison would pick other indices when vectors repeat.
                if (e <= next[replace].error) {
                    next[replace].error = e;
                    next[replace].parent = k;
                    next[replace].path = survivors[k].path;
                    next[replace].path[s] = j;
                    if (++replacements <= 256) {
                        // max_element returns the first of equal maxima, so while errors stay
                        // below 32767 the empty slots fill in order from 0 to 7 before a filled
                        // one is displaced.
                        replace = static_cast<int>(std::max_element(next.begin(), next.end(), [](const Slot& x, const Slot& y) {
                                                       return x.error < y.error;
                                                   }) - next.begin());
                    }
                }
            }
        }
        // Several slots can share a parent, so the new residuals are built apart; updating in
        // place would subtract from a residual already changed for another slot.
        std::vector<std::vector<int16_t>> updated(8, std::vector<int16_t>(10));
        for (int k = 0; k < 8; ++k) {
            for (int i = 0; i < 10; ++i) {
                updated[k][i] = sat(int64_t{residual[next[k].parent][i]} - b.vec(static_cast<int>(s), next[k].path[s])[i]);
            }
        }
        residual = updated;
        survivors = next;
    }
    // Among equal errors the lowest slot wins, which also decides the returned path.
    const auto best = std::min_element(survivors.begin(), survivors.end(), [](const Slot& x, const Slot& y) {
        return x.error < y.error;
    });
    *bestError = best->error;
    return best->path;
}

// The weights need the predictor belonging to these same LSFs, so the conversion runs first.
std::vector<int16_t> weightsOf(const std::vector<int16_t>& lsf) {
    int16_t a[10];
    lsf_to_lpc(lsf.data(), a);
    std::vector<int16_t> w(10);
    lsf_weights(w.data(), lsf.data(), a);
    return w;
}

TEST(MelpeVqSearchTest, LsfWeightsFollowTheInversePowerOfTheSpectrum) {
    std::mt19937 rng(3);
    for (int n = 0; n < 300; ++n) {
        const std::vector<int16_t> lsf = randomLsfs(rng);
        int16_t a[10];
        lsf_to_lpc(lsf.data(), a);
        int16_t w[10];
        lsf_weights(w, lsf.data(), a);
        for (int i = 0; i < 10; ++i) {
            // 32768 stands for pi, half the sampling rate.
            const double omega = std::numbers::pi * lsf[i] / 32768.0;
            std::complex<double> sum = 1.0;
            // Coefficients have 4096 as 1.0, and the leading 1 of the polynomial is not stored, so
            // a[k - 1] belongs to delay k.
            for (int k = 1; k <= 10; ++k) sum += a[k - 1] / 4096.0 * std::polar(1.0, -omega * k);
            // The sum runs in Q9 with ten truncating rotations: |A| is good
            // to about 32 / 512 (three floors a step), and the weight
            // follows |A|^-0.6 of that range (with 3 % for the power's table).
            const double factor = i == 8 ? 0.64 : (i == 9 ? 0.16 : 1.0);
            // The power -0.3 acts on the squared magnitude. |A| = 1 gives 2048, and the floor
            // keeps a zero magnitude finite at about 32170.
            auto weight = [&](double magnitude) {
                return std::min(32767.0, factor * 2048.0 * std::pow(std::max(magnitude * magnitude, 54.0 / 524288.0), -0.3));
            };
            // The weight falls as the magnitude grows, so the upper bound uses m - slack. It is
            // held at 0 because squaring a negative difference would wrongly lower the bound.
            const double m = std::abs(sum), slack = 32.0 / 512;
            const double high = weight(std::max(m - slack, 0.0)) * 1.03 + 3, low = weight(m + slack) * 0.97 - 3;
            EXPECT_GE(w[i], low) << "lsf " << i << " at " << lsf[i] << ", |A| " << m;
            EXPECT_LE(w[i], high) << "lsf " << i << " at " << lsf[i] << ", |A| " << m;
        }
    }
}

TEST(MelpeVqSearchTest, ErrorMeasureIsTheWeightedSquaredDistance) {
    std::mt19937 rng(5);
    for (int n = 0; n < 5000; ++n) {
        const std::vector<int16_t> c = uniformVector(rng, 10, -6000, 6000);
        const std::vector<int16_t> r = uniformVector(rng, 10, -6000, 6000);
        std::vector<int16_t> w = uniformVector(rng, 10, 0, 4096);
        int16_t ws[10];
        msvq_scale_weights(ws, w.data());
        const int16_t energy = msvq_energy(r.data(), ws);
        const int32_t e = msvq_error(c.data(), r.data(), energy, ws);
        EXPECT_EQ(e, referenceError(c.data(), r.data(), referenceEnergy(r.data(), ws), ws));
        // Two shifts by 15 make the divisor 2^30. Differences up to 12000 under weights up to 4096
        // keep the distance below about 5500, away from the 16-bit limit.
        double exact = 0;
        for (int i = 0; i < 10; ++i) exact += ws[i] * std::pow(double(r[i]) - c[i], 2);
        if (exact / 1073741824.0 < 30000) {
            EXPECT_NEAR(e, exact / 1073741824.0, 3.0 + exact / 1073741824.0 / 50) << n;
        }
    }
}

// Eight first vectors fit in eight slots, so the second stage can see all 8 * 64 = 512 paths.
// Freezing the slot after 256 replacements does not lose the minimum, since a new lowest error
// still beats the frozen slot.
TEST(MelpeVqSearchTest, TwoStagesWithEightFirstVectorsFindTheBestOfAllPaths) {
    std::mt19937 rng(7);
    for (int n = 0; n < 200; ++n) {
        Books b(rng, {8, 64});
        if (n % 4 == 0) {
            // Repeated vectors make equal errors.
            std::copy(b.vec(1, 3), b.vec(1, 3) + 10, b.vectors[1].data() + 40 * 10);
            std::copy(b.vec(0, 1), b.vec(0, 1) + 10, b.vectors[0].data() + 6 * 10);
        }
        const std::vector<int16_t> lsf = randomLsfs(rng);
        const std::vector<int16_t> w = weightsOf(lsf);
        int16_t ws[10];
        msvq_scale_weights(ws, w.data());
        int16_t r0[10];
        for (int i = 0; i < 10; ++i) r0[i] = sat((int64_t{lsf[i]} - kLsfMean2400[i]) * 4);

        int32_t best = INT32_MAX;
        for (int j0 = 0; j0 < 8; ++j0) {
            int16_t r1[10];
            // Saturated like the search's own residual update, so that extreme inputs compare
            // equal.
            for (int i = 0; i < 10; ++i) r1[i] = sat(int64_t{r0[i]} - b.vec(0, j0)[i]);
            for (int j1 = 0; j1 < 64; ++j1) {
                best = std::min(best, referenceError(b.vec(1, j1), r1, referenceEnergy(r1, ws), ws));
            }
        }
        int16_t index[2], lsf_q[10];
        const int32_t got = msvq_search_in(&b.cb, lsf.data(), w.data(), lsf_q, index);
        // Slots start at 32767, so that is the result when every path is worse.
        EXPECT_EQ(got, std::min(best, 32767)) << n;

        int32_t referenceBest;
        // With repeated vectors several paths share the least error, so the indices are checked
        // against the tie rule and not against the scan.
        const std::vector<int> path = referenceSearch(b, lsf.data(), w.data(), &referenceBest);
        EXPECT_EQ(index[0], path[0]);
        EXPECT_EQ(index[1], path[1]);
    }
}

// Here 128 first vectors compete for eight slots, so the best of all paths may be dropped; the
// test demands the same choices as the restated rule, not the optimum.
TEST(MelpeVqSearchTest, FourStagesFollowTheSurvivorRule) {
    std::mt19937 rng(9);
    for (int n = 0; n < 60; ++n) {
        Books b(rng, {128, 64, 64, 64});
        const std::vector<int16_t> lsf = randomLsfs(rng);
        const std::vector<int16_t> w = weightsOf(lsf);
        int32_t referenceBest;
        const std::vector<int> path = referenceSearch(b, lsf.data(), w.data(), &referenceBest);
        int16_t index[4], lsf_q[10];
        EXPECT_EQ(msvq_search_in(&b.cb, lsf.data(), w.data(), lsf_q, index), referenceBest);
        for (int s = 0; s < 4; ++s) EXPECT_EQ(index[s], path[s]) << n << " stage " << s;

        // The quantised LSFs are the mean plus the quarter vectors, spaced.
        int16_t expected[10];
        for (int i = 0; i < 10; ++i) {
            int64_t v = kLsfMean2400[i];
            // Each stage is shifted before the sum, and the truncation shows: two entries of 3 add
            // 0, while their sum shifted once would add 1.
            for (int s = 0; s < 4; ++s) v += b.vec(s, path[s])[i] >> 2;
            expected[i] = sat(v);
        }
        lsf_order_and_space(expected, 409);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(lsf_q[i], expected[i]);
    }
    // The encoder's own tables run the same rule.
    for (int n = 0; n < 20; ++n) {
        const std::vector<int16_t> lsf = randomLsfs(rng);
        const std::vector<int16_t> w = weightsOf(lsf);
        int16_t index[4], lsf_q[10];
        const int32_t e = msvq_search(lsf.data(), w.data(), lsf_q, index);
        int16_t again[4], lsf_again[10];
        EXPECT_EQ(msvq_search_in(&kLsfCodebook2400, lsf.data(), w.data(), lsf_again, again), e);
        EXPECT_TRUE(std::equal(index, index + 4, again));
        EXPECT_LT(index[0], 128);
        for (int s = 1; s < 4; ++s) EXPECT_LT(index[s], 64);
    }
}

TEST(MelpeVqSearchTest, FourierSearchIsTheFirstNearestEntry) {
    std::mt19937 rng(11);
    for (int n = 0; n < 300; ++n) {
        std::vector<int16_t> book = uniformVector(rng, 256 * 10, 0, 20000);
        // Copies of an entry further on tie with it; the first must win.
        const int original = static_cast<int>(rng() % 128);
        // The original is at most 127, so the copies reach entry 228 at most and stay inside the
        // 256.
        for (int copy : {original + 50, original + 101}) {
            std::copy(book.begin() + original * 10, book.begin() + original * 10 + 10, book.begin() + copy * 10);
        }
        const fs_codebook cb = {256, book.data()};
        // Inputs rotate through three kinds: an exact entry, a vector pulled to -6384..26383
        // around the book's range, and one over the full 16-bit range.
        std::vector<int16_t> mag = n % 3 == 0 ? std::vector<int16_t>(book.begin() + original * 10, book.begin() + original * 10 + 10)
                                              : uniformVector(rng, 10, -32768, 32767);
        if (n % 3 == 1) {
            for (int16_t& m : mag) m = static_cast<int16_t>(m / 2 + 10000);
        }
        int best = 0;
        double bestError = 1e300;
        for (int j = 0; j < 256; ++j) {
            double e = 0;
            for (int k = 0; k < 10; ++k) e += std::pow(double(mag[k]) - book[j * 10 + k], 2);
            // The strict comparison keeps the first of equal entries. The sums are integers below
            // 2^53, so ties are exact in double.
            if (e < bestError) {
                bestError = e;
                best = j;
            }
        }
        EXPECT_EQ(fs_vq_search_in(&cb, mag.data()), best) << n;
        if (n % 3 == 0) {
            EXPECT_EQ(best, original);
        }
    }
    int16_t mag[10], q[10], index;
    for (int k = 0; k < 10; ++k) mag[k] = static_cast<int16_t>(8192 + 100 * k);
    fs_vq_2400(mag, q, &index);
    EXPECT_EQ(index, fs_vq_search_in(&kFourierCodebook2400, mag));
}

}  // namespace
