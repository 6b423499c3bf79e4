// CodebookTrainer: trains the 2400 bit/s codebooks of the MELPe encoder.
//
// LSF multi-stage codebook: stage by stage (stage s on what stages 1..s-1
// leave, grown by splitting from one vector to its size, then refined at
// full size), then all four jointly (each stage in turn re-fitted to what
// the other three leave, with the full eight-survivor search). Every
// nearest-neighbour step is the encoder's own msvq_search_in; centroids are
// weighted by the encoder's LSF weights, each vector's scaled to the same
// sum so that every frame counts alike. Fourier-magnitude codebook: grown
// and refined the same way with the encoder's fs_vq_search_in and plain
// means. The given first rows are loaded first and never change.
//
// Iteration counts are fixed by the schedule; the result depends on the data
// alone, not on the thread count. Progress and figures are appended to the
// report as Markdown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Schedule {
    const char* name;
    int growIterations;   // Lloyd iterations at each size while growing
    int finalIterations;  // at full size, per stage
    int jointIterations;  // rounds over all four LSF stages
};

extern const Schedule kFullSchedule;
extern const Schedule kShortSchedule;

struct LsfSample {
    int16_t lsf[10];     // Q15
    int16_t weight[10];  // Q11
};

struct FourierSample {
    int16_t mag[10];  // weighted magnitudes, Q13
};

class CodebookTrainer {
public:
    CodebookTrainer(int threads, const Schedule& schedule, std::string* report);

    // Trains lsfBook() from the samples.
    void trainLsf(const std::vector<LsfSample>& samples);
    // Trains fourierBook() from the samples.
    void trainFourier(const std::vector<FourierSample>& samples);

    // 3200 values: 128 x 10, then 3 x 64 x 10 (Q17).
    const std::vector<int16_t>& lsfBook() const { return lsf_; }
    // 256 x 10 (Q13).
    const std::vector<int16_t>& fourierBook() const { return fs_; }

private:
    int threads_;
    Schedule schedule_;
    std::string* report_;
    std::vector<int16_t> lsf_;
    std::vector<int16_t> fs_;
};

// "12.345" for num / den to three decimals (den > 0), integer arithmetic.
std::string fixed3(int64_t num, int64_t den);
