// CodebookTrainer600: trains the 600 bit/s codebooks of the MELPe encoder.
//
// LSFs: eleven multi-stage sets of 20-value vectors (the two frames of a
// half). Class 0 has a given mean and first stage-1 vector; its stages 1..3
// train on every class-0 half and stage 4 on the halves that use it (not
// reduced), each half searched with its own stage count. Classes 1..5 have
// a full and a reduced set each, on the halves of that class coded full or
// reduced, with a mean the trainer computes (the LSF-weighted mean of those
// halves, rounded). Each set is trained like the 2400 bit/s one: stage by
// stage, grown by splitting, then all stages jointly; every nearest-
// neighbour step is the encoder's own lsf600_search and centroids are
// weighted by the search's own LSF weights. Stage 1 is fitted in its own
// scale (Q17, a quarter of the later stages' Q19).
//
// Gains: the five stage codebooks of eight gains. Variant 0 (stages of 128
// and 64) trains on the superframes of modes 0-1, variant 1 (64 and 32) on
// modes 2-4, variant 2 (one stage of 512) on mode 5; the two-stage variants
// train stage by stage, then jointly; every assignment is the encoder's own
// gain600_search. The given first vector of each stage never moves.
//
// Iteration counts are fixed by the schedule and the random numbers are the
// trainer's own: the result depends on the data alone, not on the thread
// count. A set with no training vector keeps zero vectors (and, for classes
// 1..5, the class-0 mean); the report says so.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CodebookTrainer.h"
#include "codecs/melpe/quantiser_600.h"

// The full schedule at this rate (6 iterations at each size while growing,
// 16 at full size, 8 joint rounds): its own, so that a change to another
// rate's schedule leaves the 600 bit/s codebooks as they are.
extern const Schedule kFullSchedule600;

struct LsfHalf600 {
    int16_t lsf[kLsfDim600];     // Q15, the earlier frame first
    int16_t weight[kLsfDim600];  // as lsf600_weights scales them
    int16_t stages;              // 3 or 4: the stages the half is coded with
};

struct GainSample600 {
    int16_t gain[kGainDim600];  // dB Q8
};

// Every trainable value of the 600 bit/s codebooks, in the layout of
// tables_600.h.
struct Books600 {
    std::vector<int16_t> class0 = std::vector<int16_t>(kLsfClass0Vectors600 * kLsfDim600);
    std::vector<int16_t> full[5], reduced[5];
    int16_t fullMean[5][kLsfDim600] = {}, reducedMean[5][kLsfDim600] = {};
    std::vector<int16_t> gain[5];  // stage A0, B0, A1, B1 and the one stage of variant 2

    Books600();
};

// The encoder's view (melpe_tables_600) of a Books600; it points into the
// books, which must outlive it and keep their sizes.
class Tables600View {
public:
    explicit Tables600View(const Books600& books);
    Tables600View(const Tables600View&) = delete;
    Tables600View& operator=(const Tables600View&) = delete;
    const melpe_tables_600* tables() const { return &tables_; }

private:
    const int16_t* class0Books_[4];
    const int16_t* fullBooks_[5][3];
    const int16_t* reducedBooks_[5][3];
    const int16_t* gainBooks_[3][2];
    lsf600_codebook lsf_[11];
    gain600_codebook gain_[3];
    melpe_tables_600 tables_;
};

// "class 0", "class c, full" (set c = 1..5), "class c, reduced" (set 5 + c).
std::string lsfSetName600(int set);

class CodebookTrainer600 {
public:
    CodebookTrainer600(int threads, const Schedule& schedule, std::string* report);

    // Trains the set of class `halfClass` (0..5; for class 0 `reduced` is
    // ignored: its halves carry their own stage counts).
    void trainLsf(int halfClass, bool reduced, const std::vector<LsfHalf600>& halves);
    // Trains gain variant 0, 1 or 2.
    void trainGain(int variant, const std::vector<GainSample600>& samples);

    const Books600& books() const { return books_; }

private:
    void trainStages(int set, const std::vector<int16_t>& mean, std::vector<int16_t>& book, int stageCount,
                     const int16_t* rows, const int* offsets, int fixed, const std::vector<LsfHalf600>& all,
                     const std::vector<LsfHalf600>& lastStage);

    int threads_;
    Schedule schedule_;
    std::string* report_;
    Books600 books_;
};

// tables_600.cpp for the codebooks, naming the corpus manifest (its file
// name and SHA-256) and the schedule in its opening comment.
std::string tablesSource600(const Books600& books, const std::string& corpusName, const std::string& corpusDigest,
                            const std::string& schedule);
