/*
 * Supplies the steps of a Lloyd iteration on a codebook that the caller owns and that is changed
 * in place. A pass assigns the vectors to cells on several threads and returns the sums; update,
 * setToMean and split then change the rows on the calling thread from such a result. The result
 * given to update or split must come from a pass with the same number of rows in use, because its
 * cells are indexed by row. Whole-number sums and ties settled by vector index keep the outcome
 * independent of the thread count.
 */
#include "LloydTrainer.h"

#include <algorithm>
#include <thread>

namespace {

// Merges the statistics of two groups of vectors. Settling ties by the lower index gives the same
// farthest vector as one scan over the vectors in order, however they were divided.
void addCell(CellStats& into, const CellStats& from) {
    // Unused dimensions are zero on both sides.
    into.count += from.count;
    into.distortion += from.distortion;
    for (int k = 0; k < kMaxTrainDim; ++k) {
        into.weightedSum[k] += from.weightedSum[k];
        into.weightSum[k] += from.weightSum[k];
    }
    // The farthest vector: larger distortion, or the lower index on a tie.
    if (from.farthestDistortion > into.farthestDistortion ||
        (from.farthestDistortion == into.farthestDistortion && from.farthestDistortion >= 0 &&
         from.farthestVector < into.farthestVector)) {
        into.farthestDistortion = from.farthestDistortion;
        into.farthestVector = from.farthestVector;
        std::copy(from.farthestTarget, from.farthestTarget + kMaxTrainDim, into.farthestTarget);
    }
}

int16_t clamp16(int64_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

}  // namespace

// Rounds to nearest, halves away from zero, then clamps to 16 bits: 7/2 gives (14 + 2) / 4 = 4,
// and -7/2 gives -4. The divisor must not be zero; the callers here test the weight sum first.
// Twice the numerator must fit in 64 bits.
int16_t roundedQuotient(int64_t num, int64_t den) {
    if (den < 0) {
        num = -num;
        den = -den;
    }
    const int64_t magnitude = ((num < 0 ? -num : num) * 2 + den) / (2 * den);
    return clamp16(num < 0 ? -magnitude : magnitude);
}

LloydTrainer::LloydTrainer(int16_t* book, int rows, int fixed, int threads, uint64_t seed, int dim)
    : book_(book), rows_(rows), fixed_(fixed), threads_(threads < 1 ? 1 : threads),
      dim_(dim < 1 ? 1 : (dim > kMaxTrainDim ? kMaxTrainDim : dim)), prng_(seed) {}

// The assigner runs on several threads at once without a lock, so it must allow that. It must
// return a cell below inUse, which is not checked, and fill target and weight for dim_ values,
// because one Assignment is reused across the loop.
PassResult LloydTrainer::pass(size_t n, const Assigner& assign, int inUse) const {
    const size_t chunks = static_cast<size_t>(threads_);
    std::vector<PassResult> partial(chunks);
    auto work = [&](size_t chunk) {
        // Each thread writes only to its own partial result, so no lock is needed until the merge
        // after the joins.
        PassResult& r = partial[chunk];
        r.cells.assign(static_cast<size_t>(inUse), CellStats{});
        // The ranges meet without gap or overlap: 10 vectors in 4 chunks split at 0, 2, 5, 7 and
        // 10. With fewer vectors than chunks, some ranges are empty.
        const size_t begin = n * chunk / chunks, end = n * (chunk + 1) / chunks;
        Assignment a;
        for (size_t i = begin; i < end; ++i) {
            assign(i, &a);
            CellStats& c = r.cells[static_cast<size_t>(a.cell)];
            ++c.count;
            c.distortion += a.distortion;
            r.distortion += a.distortion;
            for (int k = 0; k < dim_; ++k) {
                c.weightedSum[k] += static_cast<int64_t>(a.weight[k]) * a.target[k];
                c.weightSum[k] += a.weight[k];
            }
            if (a.distortion > c.farthestDistortion) {  // ascending i: the first of equals stays
                c.farthestDistortion = a.distortion;
                c.farthestVector = i;
                std::copy(a.target, a.target + dim_, c.farthestTarget);
            }
        }
    };
    std::vector<std::thread> pool;
    for (size_t chunk = 1; chunk < chunks; ++chunk) pool.emplace_back(work, chunk);
    // The calling thread takes chunk 0, so with one thread none is started.
    work(0);
    for (std::thread& t : pool) t.join();

    PassResult total;
    total.cells.assign(static_cast<size_t>(inUse), CellStats{});
    for (const PassResult& r : partial) {
        total.distortion += r.distortion;
        for (size_t c = 0; c < total.cells.size(); ++c) addCell(total.cells[c], r.cells[c]);
    }
    return total;
}

// Moves the rows from fixed_ up to their weighted centroids, then refills empty ones, and returns
// how many were refilled.
int LloydTrainer::update(const PassResult& result, int inUse) {
    for (int j = fixed_; j < inUse; ++j) {
        const CellStats& c = result.cells[static_cast<size_t>(j)];
        if (c.count == 0) {
            continue;
        }
        for (int k = 0; k < dim_; ++k) {
            // A dimension whose weights sum to zero has no centroid, so the row keeps its old
            // value there.
            if (c.weightSum[k] > 0) {
                book_[j * dim_ + k] = roundedQuotient(c.weightedSum[k], c.weightSum[k]);
            }
        }
    }
    // Empty cells take the farthest vector of the worst cells, one each.
    std::vector<int64_t> worth(result.cells.size());
    for (size_t j = 0; j < worth.size(); ++j) {
        // Only cells with two or more vectors may donate. With counts 5, 0, 1, 0, distortions 90,
        // 0, 40, 0 and no fixed rows, row 1 takes the farthest vector of row 0, row 3 finds no
        // donor, and the result is 1.
        worth[j] = result.cells[j].count >= 2 ? result.cells[j].distortion : -1;
    }
    int reseeded = 0;
    for (int j = fixed_; j < inUse; ++j) {
        if (result.cells[static_cast<size_t>(j)].count != 0) {
            continue;
        }
        size_t donor = 0;
        for (size_t d = 1; d < worth.size(); ++d) {
            if (worth[d] > worth[donor]) donor = d;
        }
        if (worth[donor] < 0) {
            break;
        }
        // A used donor is struck out, so two empty rows do not receive the same vector from it.
        worth[donor] = -1;
        for (int k = 0; k < dim_; ++k) book_[j * dim_ + k] = clamp16(result.cells[donor].farthestTarget[k]);
        ++reseeded;
    }
    return reseeded;
}

// Pools the cells, so it does not matter how the pass assigned the vectors. Unlike update, a
// dimension without weight is set to 0.
void LloydTrainer::setToMean(const PassResult& result, int row) {
    CellStats all;
    for (const CellStats& c : result.cells) addCell(all, c);
    for (int k = 0; k < dim_; ++k) {
        book_[row * dim_ + k] = all.weightSum[k] > 0 ? roundedQuotient(all.weightedSum[k], all.weightSum[k]) : 0;
    }
}

int LloydTrainer::split(const PassResult& result, int inUse, int goal, int32_t amplitude) {
    const int trainable = inUse - fixed_;
    // At most doubles the trainable rows and stops at the goal or the book's end. With one fixed
    // row and a goal of 8, the rows in use go 2, 3, 5, 8.
    const int grow = std::min(trainable, std::min(goal, rows_) - inUse);
    if (grow <= 0) {
        return inUse;
    }
    std::vector<int> order;
    for (int j = fixed_; j < inUse; ++j) order.push_back(j);
    // The stable sort leaves rows of equal distortion in row order, so the choice of cells is
    // repeatable.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return result.cells[static_cast<size_t>(a)].distortion > result.cells[static_cast<size_t>(b)].distortion;
    });
    // The chosen rows go back into row order, which fixes both where each new row lands and which
    // random draws it gets.
    std::sort(order.begin(), order.begin() + grow);
    for (int m = 0; m < grow; ++m) {
        const int from = order[static_cast<size_t>(m)];
        const int to = inUse + m;
        for (int k = 0; k < dim_; ++k) {
            // One draw per dimension moves the pair apart by equal steps: with c = 100 and d = 7
            // the new row gets 107 and the old one 93, before clamping.
            const int32_t d = prng_.symmetric(amplitude);
            const int32_t c = book_[from * dim_ + k];
            book_[to * dim_ + k] = clamp16(static_cast<int64_t>(c) + d);
            book_[from * dim_ + k] = clamp16(static_cast<int64_t>(c) - d);
        }
    }
    return inUse + grow;
}
