// LloydTrainer: generalised Lloyd iterations on one codebook of vectors of
// up to kMaxTrainDim int16 (ten unless the constructor says otherwise),
// with integer centroids, so that the result is the same bytes
// for any thread count, compiler or flag.
//
// The caller supplies the nearest-neighbour step (the encoder's own search)
// as an Assigner: for vector i it names the cell the search chose, the
// target that cell's codeword should approach and the weights of its
// dimensions. Each pass splits the vectors into contiguous chunks, one per
// thread, whose integer sums are added in chunk order afterwards.
//
// Centroids are weighted means sum(w t) / sum(w) with 64-bit sums, rounded
// half away from zero and clamped to int16. The first `fixed` rows are
// given and never change. A cell that ends a pass empty is re-seeded with
// the target of the vector farthest from its codeword in the cell of
// largest distortion (ties: the lower cell, then the lower vector index);
// each cell gives at most one vector per update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Prng.h"

constexpr int kMaxTrainDim = 20;

struct Assignment {
    int cell = 0;
    int32_t target[kMaxTrainDim] = {};
    int32_t weight[kMaxTrainDim] = {};
    int64_t distortion = 0;  // of the vector against its cell's codeword
};

// Fills the assignment of vector i; called concurrently for different i.
using Assigner = std::function<void(size_t i, Assignment* out)>;

struct CellStats {
    int64_t count = 0;
    int64_t distortion = 0;
    int64_t weightedSum[kMaxTrainDim] = {};
    int64_t weightSum[kMaxTrainDim] = {};
    int64_t farthestDistortion = -1;
    size_t farthestVector = 0;
    int32_t farthestTarget[kMaxTrainDim] = {};
};

struct PassResult {
    std::vector<CellStats> cells;
    int64_t distortion = 0;
};

class LloydTrainer {
public:
    // book: rows x dim values (dim <= kMaxTrainDim), of which the first
    // `fixed` rows are given.
    LloydTrainer(int16_t* book, int rows, int fixed, int threads, uint64_t seed, int dim = 10);

    // Assigns vectors 0..n-1 and gathers the statistics of the first
    // `inUse` rows.
    PassResult pass(size_t n, const Assigner& assign, int inUse) const;

    // Moves every trainable row in use to its centroid and re-seeds the
    // empty ones; returns how many were re-seeded.
    int update(const PassResult& result, int inUse);

    // Sets row `row` to the weighted mean of every target of the pass,
    // whatever cell they were given.
    void setToMean(const PassResult& result, int row);

    // Grows the rows in use towards `goal` by splitting the cells of largest
    // distortion (at most doubling the trainable rows): each split row c
    // becomes c - d and a new row c + d, d a random vector of the given
    // amplitude. Returns the new count in use.
    int split(const PassResult& result, int inUse, int goal, int32_t amplitude);

private:
    int16_t* book_;
    int rows_;
    int fixed_;
    int threads_;
    int dim_;
    Prng prng_;
};

// Rounded half away from zero, clamped to int16.
int16_t roundedQuotient(int64_t num, int64_t den);
