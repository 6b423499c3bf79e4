/*
 * Trains two codebooks by pairing a generic Lloyd trainer with assigners that call the encoder's
 * own searches. An assigner turns a sample number into a cell, a target, weights and a distortion;
 * the trainer gathers these in a pass and moves the rows of the book it was given. Assigners and
 * trainers work on the same member vectors through raw pointers, so those vectors must keep their
 * size and storage during training. The given rows are copied in first and then passed as a fixed
 * count.
 */
#include "CodebookTrainer.h"

#include <algorithm>
#include <memory>

#include "GrowAndRefine.h"
#include "LloydTrainer.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/fourier_vq.h"
#include "codecs/melpe/lsf_vq.h"
#include "codecs/melpe/tables_2400.h"

const Schedule kFullSchedule = {"full", 6, 16, 40};
const Schedule kShortSchedule = {"short", 1, 2, 1};

namespace {

constexpr int kStages = 4;
constexpr int kStageRows[kStages] = {128, 64, 64, 64};
// Offsets count values, not rows: 128 x 10 = 1280, then 64 x 10 = 640 more for each later stage,
// ending at 3200.
constexpr int kStageOffset[kStages] = {0, 1280, 1920, 2560};
constexpr int kGivenRows = 2;
// Split perturbations, in each codebook's own units: about 8, 3, 1.5 and
// 0.7 Hz for the LSF stages, 0.03 for the magnitudes.
constexpr int32_t kLsfSplitAmplitude[kStages] = {256, 96, 48, 24};
constexpr int32_t kFourierSplitAmplitude = 256;
constexpr uint64_t kSeed = 0x4D454C5065ull;

// The LSF codebook as the search sees it while one stage is being trained.
struct LsfView {
    // cb points at the sizes and books arrays of this same object, so a copied view would still
    // refer to the original. It is therefore built once and shared by pointer. A row count below
    // the full size hides the rows that have not been grown yet.
    int16_t sizes[kStages];
    const int16_t* books[kStages];
    msvq_codebook cb;

    LsfView(const std::vector<int16_t>& book, int stageCount, int trainStage, int inUse) {
        for (int s = 0; s < kStages; ++s) {
            sizes[s] = static_cast<int16_t>(s == trainStage ? inUse : kStageRows[s]);
            books[s] = book.data() + kStageOffset[s];
        }
        cb = {static_cast<int16_t>(stageCount), sizes, books, kLsfMean2400};
    }
};

// The weights a training vector's residual enters the centroids with: its
// search weights scaled to a sum of 10 (Q11). The scale of a vector's
// weights does not change which codeword the search picks for it, but left
// as they are, vectors of peaky spectra (large weights) would pull the
// codewords toward themselves; spectral distortion counts every frame alike.
void centroidWeights(const int16_t* w, int32_t* fit) {
    int64_t sum = 0;
    for (int k = 0; k < 10; ++k) sum += w[k];
    for (int k = 0; k < 10; ++k) {
        // 20480 is 10 x 2048, so ten equal weights each become 2048, which is 1.0 in Q11. Half the
        // sum is added to round to nearest, and the floor of 1 keeps a small weight from vanishing
        // and leaving a coefficient without influence. If the sum is not positive, the weights
        // pass through unscaled.
        fit[k] = sum > 0 ? static_cast<int32_t>(std::max<int64_t>(1, (w[k] * int64_t{20480} + sum / 2) / sum)) : w[k];
    }
}

// Assigns an LSF sample with the first `stageCount` stages (stage
// `trainStage` with `inUse` rows); the target is what the other searched
// stages leave for stage `trainStage`, which, when not searched, pools every
// vector in cell 0.
Assigner lsfAssigner(const std::vector<LsfSample>& samples, const std::vector<int16_t>& book, int stageCount,
                     int trainStage, int inUse) {
    // The closure holds samples and book by reference and the view by shared ownership. Both
    // vectors must outlive the assigner, while copies of it can share one view.
    const auto view = std::make_shared<const LsfView>(book, stageCount, trainStage, inUse);
    return [&samples, &book, view, trainStage](size_t i, Assignment* a) {
        const LsfSample& x = samples[i];
        const int stages = view->cb.stages;
        int16_t index[kStages] = {};
        int16_t quantised[10];
        // With no stages there is nothing to search; the zeroed indices stay and the whole
        // mean-removed vector becomes the target.
        if (stages > 0) {
            msvq_search_in(&view->cb, x.lsf, x.weight, quantised, index);
        }
        a->cell = trainStage < stages ? index[trainStage] : 0;
        int32_t fit[10];
        centroidWeights(x.weight, fit);
        int64_t distortion = 0;
        for (int k = 0; k < 10; ++k) {
            // Removing the mean in Q15 and multiplying by 4 gives the Q17 scale of the rows; a
            // difference of 100 becomes 400. Saturation comes before the other stages are
            // subtracted, so the remaining target is kept in 32 bits and may exceed the 16-bit
            // range.
            int32_t t = sat16((static_cast<int32_t>(x.lsf[k]) - kLsfMean2400[k]) * 4);
            for (int s = 0; s < stages; ++s) {
                if (s != trainStage) t -= book[kStageOffset[s] + index[s] * 10 + k];
            }
            // A pooled vector is measured against zero, so its distortion is the energy that the
            // earlier stages leave.
            const int32_t c = trainStage < stages ? book[kStageOffset[trainStage] + a->cell * 10 + k] : 0;
            const int64_t d = static_cast<int64_t>(t) - c;
            distortion += fit[k] * d * d;
            a->target[k] = t;
            a->weight[k] = fit[k];
        }
        a->distortion = distortion >> 20;
    };
}

// Assigns a magnitude vector with the first `inUse` entries; with
// `pooled`, every vector goes to cell 0.
Assigner fourierAssigner(const std::vector<FourierSample>& samples, const std::vector<int16_t>& book, int inUse,
                         bool pooled) {
    const fs_codebook cb = {static_cast<int16_t>(inUse), book.data()};
    return [&samples, cb, pooled](size_t i, Assignment* a) {
        const FourierSample& x = samples[i];
        // Pooling skips the search but still measures the distortion against row 0, unlike the LSF
        // assigner, which measures a pooled vector against zero.
        a->cell = pooled ? 0 : fs_vq_search_in(&cb, x.mag);
        int64_t distortion = 0;
        for (int k = 0; k < 10; ++k) {
            const int64_t d = static_cast<int64_t>(x.mag[k]) - cb.book[a->cell * 10 + k];
            distortion += d * d;
            a->target[k] = x.mag[k];
            // Equal weights make the centroid a plain mean, matching the unweighted squared error
            // above.
            a->weight[k] = 1;
        }
        a->distortion = distortion;
    };
}

}  // namespace

// Whole part and thousandths are computed separately, so only the remainder is multiplied by 1000.
// Rounding can carry: 19996 / 10000 has remainder 9996, which rounds to 1000 thousandths and
// becomes 2.000. Zero padding turns a fraction of 5 into "005".
std::string fixed3(int64_t num, int64_t den) {
    const bool negative = num < 0;
    const int64_t m = negative ? -num : num;
    int64_t whole = m / den;
    int64_t frac = ((m % den) * 1000 + den / 2) / den;
    if (frac == 1000) {
        ++whole;
        frac = 0;
    }
    const std::string f = std::to_string(frac);
    std::string out = negative ? "-" : "";
    out += std::to_string(whole);
    out += '.';
    out.append(3 - f.size(), '0');
    out += f;
    return out;
}

CodebookTrainer::CodebookTrainer(int threads, const Schedule& schedule, std::string* report)
    : threads_(threads), schedule_(schedule), report_(report), lsf_(3200, 0), fs_(2560, 0) {}

// Needs at least one sample, since the sample count divides the reported distortions. Stages must
// be trained in ascending order because the target of stage s is computed from the finished rows
// of the stages before it.
void CodebookTrainer::trainLsf(const std::vector<LsfSample>& samples) {
    const size_t n = samples.size();
    std::copy(&kLsfFirstRows2400[0][0], &kLsfFirstRows2400[0][0] + kGivenRows * 10, lsf_.begin());
    *report_ += "\n## LSF codebook, stage by stage\n\nDistortion: sum over the ten LSFs of weight (Q11) times the "
                "squared residual (Q17), / 2^20, per training vector, each vector's weights scaled to a sum of 10.\n";
    for (int s = 0; s < kStages; ++s) {
        const int fixed = s == 0 ? kGivenRows : 0;
        *report_ += "\n### Stage " + std::to_string(s + 1) + " (" + std::to_string(kStageRows[s]) + " vectors" +
                    (fixed ? ", the first 2 given" : "") + ")\n\n";
        LloydTrainer trainer(lsf_.data() + kStageOffset[s], kStageRows[s], fixed, threads_, kSeed + static_cast<uint64_t>(s));
        // The first assigner searches s stages and so pools the vectors for stage s. The one made
        // by the lambda searches s + 1 stages, with only inUse rows visible in the last.
        growAndRefine(
            trainer, n, kStageRows[s], fixed, schedule_, lsfAssigner(samples, lsf_, s, s, kStageRows[s]),
            [&](int inUse) { return lsfAssigner(samples, lsf_, s + 1, s, inUse); }, kLsfSplitAmplitude[s], report_);
    }

    *report_ += "\n## LSF codebook, all stages jointly\n\n| round | stage | distortion per vector | re-seeded |\n"
                "|---|---|---|---|\n";
    for (int round = 0; round < schedule_.jointIterations; ++round) {
        for (int s = 0; s < kStages; ++s) {
            LloydTrainer trainer(lsf_.data() + kStageOffset[s], kStageRows[s], s == 0 ? kGivenRows : 0, threads_, kSeed);
            // The assigner reads the live book, so a stage is fitted against the rows that earlier
            // stages received in this same round.
            const PassResult r = trainer.pass(n, lsfAssigner(samples, lsf_, kStages, s, kStageRows[s]), kStageRows[s]);
            const int reseeded = trainer.update(r, kStageRows[s]);
            *report_ += "| " + std::to_string(round + 1) + " | " + std::to_string(s + 1) + " | " +
                        fixed3(r.distortion, static_cast<int64_t>(n)) + " | " + std::to_string(reseeded) + " |\n";
        }
    }

    *report_ += "\n### Vectors per codeword after training\n";
    for (int s = 0; s < kStages; ++s) {
        // Marking all rows as fixed and calling only pass turns the trainer into a counter; the
        // book stays as trained.
        LloydTrainer counter(lsf_.data() + kStageOffset[s], kStageRows[s], kStageRows[s], threads_, kSeed);
        const PassResult r = counter.pass(n, lsfAssigner(samples, lsf_, kStages, s, kStageRows[s]), kStageRows[s]);
        // One stage is enough for the total: whichever stage is named, the same four-stage search
        // runs and the same four rows are subtracted, so the distortion is equal.
        if (s == 0) {
            *report_ += "\nFinal distortion per vector: " + fixed3(r.distortion, static_cast<int64_t>(n)) + "\n";
        }
        *report_ += "\nStage " + std::to_string(s + 1) + ":\n\n" + usageTable(r);
    }
}

void CodebookTrainer::trainFourier(const std::vector<FourierSample>& samples) {
    const size_t n = samples.size();
    std::copy(&kFourierFirstRows2400[0][0], &kFourierFirstRows2400[0][0] + kGivenRows * 10, fs_.begin());
    *report_ += "\n## Fourier-magnitude codebook (256 vectors, the first 2 given)\n\nDistortion: squared error of "
                "the weighted magnitudes (Q13), per training vector.\n\n";
    LloydTrainer trainer(fs_.data(), 256, kGivenRows, threads_, kSeed + 16);
    growAndRefine(
        trainer, n, 256, kGivenRows, schedule_, fourierAssigner(samples, fs_, 1, true),
        [&](int inUse) { return fourierAssigner(samples, fs_, inUse, false); }, kFourierSplitAmplitude, report_);
    LloydTrainer counter(fs_.data(), 256, 256, threads_, kSeed);
    const PassResult r = counter.pass(n, fourierAssigner(samples, fs_, 256, false), 256);
    *report_ += "\nFinal distortion per vector: " + fixed3(r.distortion, static_cast<int64_t>(n)) +
                "\n\nVectors per codeword after training:\n\n" + usageTable(r);
}
