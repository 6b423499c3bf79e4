#include "CodebookTrainer600.h"

#include <algorithm>
#include <memory>

#include "GrowAndRefine.h"
#include "LloydTrainer.h"
#include "TableFiles.h"

const Schedule kFullSchedule600 = {"full", 6, 16, 8};

namespace {

constexpr int kGainRows[5] = {128, 64, 64, 32, 512};
// Split perturbations: about 8 Hz on stage 1 (Q17), 3, 1.5 and 0.7 Hz on
// the later stages (Q19); 1 and 0.5 dB on the gain stages.
constexpr int32_t kLsfSplitAmplitude[4] = {256, 384, 192, 96};
constexpr int32_t kGainSplitAmplitude[2] = {256, 128};
constexpr uint64_t kSeed = 0x4D454C5036ull;

// One LSF set as the search sees it while stage `trainStage` is being
// trained with `inUse` rows.
struct LsfView600 {
    int16_t sizes[kLsfMaxStages600];
    const int16_t* books[kLsfMaxStages600];
    lsf600_codebook cb;

    LsfView600(const std::vector<int16_t>& book, const int16_t* mean, int stageCount, const int16_t* rows,
               const int* offsets, int trainStage, int inUse) {
        for (int s = 0; s < kLsfMaxStages600; ++s) {
            sizes[s] = static_cast<int16_t>(s >= stageCount ? 0 : (s == trainStage ? inUse : rows[s]));
            books[s] = s < stageCount ? book.data() + offsets[s] : nullptr;
        }
        cb = {static_cast<int16_t>(stageCount), sizes, books, mean};
    }
};

// Assigns a half with the first `searched` stages (at most its own count;
// stage `trainStage` with the view's rows in use). The target is what the
// other searched stages leave of (lsf - mean) in Q19, brought to stage 1's
// Q17 when stage 1 is the one trained; a stage not searched pools every
// half in cell 0. Distortion: sum of w d^2 with d in Q19, / 2^24 (the 2400
// bit/s measure: Q17 residuals, / 2^20).
Assigner lsfAssigner(const std::vector<LsfHalf600>& halves, const std::shared_ptr<const LsfView600>& view,
                     int searched, int trainStage) {
    return [&halves, view, searched, trainStage](size_t i, Assignment* a) {
        const LsfHalf600& x = halves[i];
        const lsf600_codebook& cb = view->cb;
        const int stages = std::min<int>(searched, x.stages);
        int16_t index[kLsfMaxStages600] = {};
        if (stages > 0) {
            lsf600_search(&cb, static_cast<int16_t>(stages), x.lsf, x.weight, index, nullptr);
        }
        a->cell = trainStage < stages ? index[trainStage] : 0;
        int64_t distortion = 0;
        for (int k = 0; k < kLsfDim600; ++k) {
            int64_t r = (static_cast<int64_t>(x.lsf[k]) - cb.mean[k]) * 16;
            for (int s = 0; s < stages; ++s) {
                if (s != trainStage) r -= (s == 0 ? 4 : 1) * cb.book[s][index[s] * kLsfDim600 + k];
            }
            const int64_t c =
                trainStage < stages ? (trainStage == 0 ? 4 : 1) * cb.book[trainStage][a->cell * kLsfDim600 + k] : 0;
            const int64_t d = r - c;
            distortion += x.weight[k] * d * d;
            a->target[k] = static_cast<int32_t>(trainStage == 0 ? (r + 2) >> 2 : r);
            a->weight[k] = x.weight[k];
        }
        a->distortion = distortion >> 24;
    };
}

struct GainView600 {
    int16_t sizes[kGainMaxStages600];
    const int16_t* books[kGainMaxStages600];
    gain600_codebook cb;

    GainView600(const std::vector<int16_t>* stageBooks, int stageCount, const int* rows, int trainStage, int inUse) {
        for (int s = 0; s < kGainMaxStages600; ++s) {
            sizes[s] = static_cast<int16_t>(s >= stageCount ? 0 : (s == trainStage ? inUse : rows[s]));
            books[s] = s < stageCount ? stageBooks[s].data() : nullptr;
        }
        cb = {static_cast<int16_t>(stageCount), sizes, books};
    }
};

// Assigns a gain vector with the view's stages; the target is what the
// other stage leaves. Distortion: squared error in dB Q8.
Assigner gainAssigner(const std::vector<GainSample600>& samples, const std::shared_ptr<const GainView600>& view,
                      int trainStage) {
    return [&samples, view, trainStage](size_t i, Assignment* a) {
        const GainSample600& x = samples[i];
        const gain600_codebook& cb = view->cb;
        int16_t index[kGainMaxStages600] = {};
        if (cb.stages > 0) {
            gain600_search(&cb, x.gain, index, nullptr);
        }
        a->cell = trainStage < cb.stages ? index[trainStage] : 0;
        int64_t distortion = 0;
        for (int k = 0; k < kGainDim600; ++k) {
            int64_t t = x.gain[k];
            for (int s = 0; s < cb.stages; ++s) {
                if (s != trainStage) t -= cb.book[s][index[s] * kGainDim600 + k];
            }
            const int64_t d = t - (trainStage < cb.stages ? cb.book[trainStage][a->cell * kGainDim600 + k] : 0);
            distortion += d * d;
            a->target[k] = static_cast<int32_t>(t);
            a->weight[k] = 1;
        }
        a->distortion = distortion;
    };
}

std::string roundRow(int round, int stage, const PassResult& r, size_t n, int reseeded) {
    return "| " + std::to_string(round) + " | " + std::to_string(stage) + " | " +
           fixed3(r.distortion, static_cast<int64_t>(n)) + " | " + std::to_string(reseeded) + " |\n";
}

}  // namespace

std::string lsfSetName600(int set) {
    if (set == 0) return "class 0";
    return "class " + std::to_string(set <= 5 ? set : set - 5) + (set <= 5 ? ", full" : ", reduced");
}

Books600::Books600() {
    for (int c = 0; c < 5; ++c) {
        full[c].assign(kLsfFullVectors600 * kLsfDim600, 0);
        reduced[c].assign(kLsfReducedVectors600 * kLsfDim600, 0);
        std::copy(kLsfClass0Mean600, kLsfClass0Mean600 + kLsfDim600, fullMean[c]);
        std::copy(kLsfClass0Mean600, kLsfClass0Mean600 + kLsfDim600, reducedMean[c]);
    }
    std::copy(kLsfClass0FirstRow600, kLsfClass0FirstRow600 + kLsfDim600, class0.begin());
    for (int g = 0; g < 5; ++g) {
        gain[g].assign(static_cast<size_t>(kGainRows[g] * kGainDim600), 0);
        std::copy(kGainFirstRows600[g], kGainFirstRows600[g] + kGainDim600, gain[g].begin());
    }
}

Tables600View::Tables600View(const Books600& b) {
    static const int16_t kGainSizes[3][2] = {{128, 64}, {64, 32}, {512, 0}};
    for (int s = 0; s < 4; ++s) class0Books_[s] = b.class0.data() + kLsfClass0Offsets600[s];
    lsf_[0] = {4, kLsfClass0Sizes600, class0Books_, kLsfClass0Mean600};
    for (int c = 0; c < 5; ++c) {
        for (int s = 0; s < 3; ++s) {
            fullBooks_[c][s] = b.full[c].data() + kLsfFullOffsets600[s];
            reducedBooks_[c][s] = b.reduced[c].data() + kLsfReducedOffsets600[s];
        }
        lsf_[1 + c] = {3, kLsfFullSizes600, fullBooks_[c], b.fullMean[c]};
        lsf_[6 + c] = {3, kLsfReducedSizes600, reducedBooks_[c], b.reducedMean[c]};
    }
    gainBooks_[0][0] = b.gain[0].data();
    gainBooks_[0][1] = b.gain[1].data();
    gainBooks_[1][0] = b.gain[2].data();
    gainBooks_[1][1] = b.gain[3].data();
    gainBooks_[2][0] = b.gain[4].data();
    gainBooks_[2][1] = nullptr;
    for (int v = 0; v < 3; ++v) gain_[v] = {static_cast<int16_t>(v == 2 ? 1 : 2), kGainSizes[v], gainBooks_[v]};
    tables_.lsf_class0 = &lsf_[0];
    for (int c = 0; c < 5; ++c) {
        tables_.lsf_full[c] = &lsf_[1 + c];
        tables_.lsf_reduced[c] = &lsf_[6 + c];
    }
    for (int v = 0; v < 3; ++v) tables_.gain[v] = &gain_[v];
}

CodebookTrainer600::CodebookTrainer600(int threads, const Schedule& schedule, std::string* report)
    : threads_(threads), schedule_(schedule), report_(report) {}

void CodebookTrainer600::trainLsf(int halfClass, bool reduced, const std::vector<LsfHalf600>& halves) {
    if (halfClass == 0) {
        // Stage 4 learns only from the halves coded with it.
        std::vector<LsfHalf600> unreduced;
        for (const LsfHalf600& h : halves) {
            if (h.stages == 4) unreduced.push_back(h);
        }
        const std::vector<int16_t> mean(kLsfClass0Mean600, kLsfClass0Mean600 + kLsfDim600);
        trainStages(0, mean, books_.class0, 4, kLsfClass0Sizes600, kLsfClass0Offsets600, 1, halves, unreduced);
        return;
    }
    const int c = halfClass - 1;
    int16_t* mean = reduced ? books_.reducedMean[c] : books_.fullMean[c];
    if (!halves.empty()) {
        for (int k = 0; k < kLsfDim600; ++k) {
            int64_t num = 0, den = 0;
            for (const LsfHalf600& h : halves) {
                num += static_cast<int64_t>(h.weight[k]) * h.lsf[k];
                den += h.weight[k];
            }
            if (den > 0) mean[k] = roundedQuotient(num, den);
        }
    }
    const std::vector<int16_t> meanVector(mean, mean + kLsfDim600);
    trainStages(reduced ? 5 + halfClass : halfClass, meanVector, reduced ? books_.reduced[c] : books_.full[c], 3,
                reduced ? kLsfReducedSizes600 : kLsfFullSizes600, reduced ? kLsfReducedOffsets600 : kLsfFullOffsets600, 0, halves, halves);
}

void CodebookTrainer600::trainStages(int set, const std::vector<int16_t>& mean, std::vector<int16_t>& book,
                                     int stageCount, const int16_t* rows, const int* offsets, int fixed,
                                     const std::vector<LsfHalf600>& all, const std::vector<LsfHalf600>& lastStage) {
    *report_ += "\n## LSF set " + lsfSetName600(set) + "\n\n" + std::to_string(all.size()) + " halves";
    if (stageCount == 4) *report_ += ", " + std::to_string(lastStage.size()) + " of them coded with stage 4";
    *report_ += ". Mean (Q15):";
    for (int k = 0; k < kLsfDim600; ++k) {
        *report_ += ' ';
        *report_ += std::to_string(mean[static_cast<size_t>(k)]);
    }
    *report_ += "\n";
    auto halvesOf = [&](int s) -> const std::vector<LsfHalf600>& { return s == stageCount - 1 ? lastStage : all; };
    auto view = [&](int s, int inUse) {
        return std::make_shared<const LsfView600>(book, mean.data(), stageCount, rows, offsets, s, inUse);
    };
    for (int s = 0; s < stageCount; ++s) {
        const std::vector<LsfHalf600>& halves = halvesOf(s);
        const int given = s == 0 ? fixed : 0;
        *report_ += "\n### Stage " + std::to_string(s + 1) + " (" + std::to_string(rows[s]) + " vectors" +
                    (given ? ", the first given" : "") + ")\n\n";
        if (halves.empty()) {
            *report_ += "No training vector: the stage keeps zero vectors.\n";
            continue;
        }
        LloydTrainer trainer(book.data() + offsets[s], rows[s], given, threads_,
                             kSeed + static_cast<uint64_t>(set * 8 + s), kLsfDim600);
        growAndRefine(
            trainer, halves.size(), rows[s], given, schedule_, lsfAssigner(halves, view(s, rows[s]), s, s),
            [&](int inUse) { return lsfAssigner(halves, view(s, inUse), s + 1, s); }, kLsfSplitAmplitude[s],
            report_);
    }
    if (all.empty()) {
        return;
    }

    *report_ += "\n### All stages jointly\n\n| round | stage | distortion per vector | re-seeded |\n|---|---|---|---|\n";
    for (int round = 0; round < schedule_.jointIterations; ++round) {
        for (int s = 0; s < stageCount; ++s) {
            const std::vector<LsfHalf600>& halves = halvesOf(s);
            if (halves.empty()) continue;
            LloydTrainer trainer(book.data() + offsets[s], rows[s], s == 0 ? fixed : 0, threads_, kSeed, kLsfDim600);
            const PassResult r =
                trainer.pass(halves.size(), lsfAssigner(halves, view(s, rows[s]), stageCount, s), rows[s]);
            const int reseeded = trainer.update(r, rows[s]);
            *report_ += roundRow(round + 1, s + 1, r, halves.size(), reseeded);
        }
    }

    *report_ += "\n### Vectors per codeword after training\n";
    for (int s = 0; s < stageCount; ++s) {
        const std::vector<LsfHalf600>& halves = halvesOf(s);
        if (halves.empty()) continue;
        LloydTrainer counter(book.data() + offsets[s], rows[s], rows[s], threads_, kSeed, kLsfDim600);
        const PassResult r =
            counter.pass(halves.size(), lsfAssigner(halves, view(s, rows[s]), stageCount, s), rows[s]);
        if (s == 0) {
            *report_ += "\nFinal distortion per vector: " + fixed3(r.distortion, static_cast<int64_t>(halves.size())) + "\n";
        }
        *report_ += "\nStage " + std::to_string(s + 1) + ":\n\n" + usageTable(r);
    }
}

void CodebookTrainer600::trainGain(int variant, const std::vector<GainSample600>& samples) {
    const int stageCount = variant == 2 ? 1 : 2;
    std::vector<int16_t>* stageBooks = &books_.gain[variant * 2];
    const int* rows = &kGainRows[variant * 2];
    const size_t n = samples.size();
    *report_ += "\n## Gain variant " + std::to_string(variant) + "\n\n" + std::to_string(n) +
                " superframes. Distortion: squared error of the eight gains (dB Q8), per training vector.\n";
    auto view = [&](int searched, int s, int inUse) {
        return std::make_shared<const GainView600>(stageBooks, searched, rows, s, inUse);
    };
    for (int s = 0; s < stageCount; ++s) {
        *report_ += "\n### Stage " + std::string(1, static_cast<char>('A' + s)) + " (" + std::to_string(rows[s]) +
                    " vectors, the first given)\n\n";
        if (n == 0) {
            *report_ += "No training vector: the stage keeps zero vectors after the given one.\n";
            continue;
        }
        LloydTrainer trainer(stageBooks[s].data(), rows[s], 1, threads_,
                             kSeed + static_cast<uint64_t>(100 + variant * 8 + s), kGainDim600);
        growAndRefine(
            trainer, n, rows[s], 1, schedule_, gainAssigner(samples, view(s, s, rows[s]), s),
            [&](int inUse) { return gainAssigner(samples, view(s + 1, s, inUse), s); }, kGainSplitAmplitude[s], report_);
    }
    if (n == 0) {
        return;
    }
    if (stageCount == 2) {
        *report_ += "\n### Both stages jointly\n\n| round | stage | distortion per vector | re-seeded |\n|---|---|---|---|\n";
        for (int round = 0; round < schedule_.jointIterations; ++round) {
            for (int s = 0; s < stageCount; ++s) {
                LloydTrainer trainer(stageBooks[s].data(), rows[s], 1, threads_, kSeed, kGainDim600);
                const PassResult r = trainer.pass(n, gainAssigner(samples, view(stageCount, s, rows[s]), s), rows[s]);
                const int reseeded = trainer.update(r, rows[s]);
                *report_ += roundRow(round + 1, s + 1, r, n, reseeded);
            }
        }
    }
    *report_ += "\n### Vectors per codeword after training\n";
    for (int s = 0; s < stageCount; ++s) {
        LloydTrainer counter(stageBooks[s].data(), rows[s], rows[s], threads_, kSeed, kGainDim600);
        const PassResult r = counter.pass(n, gainAssigner(samples, view(stageCount, s, rows[s]), s), rows[s]);
        if (s == 0) {
            *report_ += "\nFinal distortion per vector: " + fixed3(r.distortion, static_cast<int64_t>(n)) + "\n";
        }
        *report_ += "\nStage " + std::string(1, static_cast<char>('A' + s)) + ":\n\n" + usageTable(r);
    }
}

std::string tablesSource600(const Books600& b, const std::string& corpusName, const std::string& corpusDigest,
                            const std::string& schedule) {
    std::string out;
    out += "// Generated by melpe-train (tools/melpe-train) from the speech listed in\n";
    out += "// " + corpusName + " (SHA-256 " + corpusDigest.substr(0, 16) + "...), schedule \"" + schedule + "\".\n";
    out += "// Do not edit: scripts/melpe-regen.sh writes it again, byte for byte, and\n";
    out += "// data/melpe/tables-600.sha256 holds its digest.\n";
    out += "#include \"codecs/melpe/tables_600.h\"\n\n";
    auto stages = [](const std::vector<int16_t>& book, const int16_t* rows, const int* offsets, int count) {
        std::string s;
        for (int k = 0; k < count; ++k) {
            s += tableRows(book, static_cast<size_t>(offsets[k]), static_cast<size_t>(rows[k]),
                           "stage " + std::to_string(k + 1) + (k == 0 ? ", Q17" : ", Q19"), kLsfDim600);
        }
        return s;
    };
    out += "const int16_t kLsfClass0Stages600[kLsfClass0Vectors600 * kLsfDim600] = {\n";
    out += stages(b.class0, kLsfClass0Sizes600, kLsfClass0Offsets600, 4) + "};\n\n";
    auto means = [](const int16_t (*m)[kLsfDim600]) {
        std::vector<int16_t> v;
        for (int c = 0; c < 5; ++c) v.insert(v.end(), m[c], m[c] + kLsfDim600);
        return v;
    };
    const std::vector<int16_t> fullMeans = means(b.fullMean), reducedMeans = means(b.reducedMean);
    out += "const int16_t kLsfFullMeans600[5][kLsfDim600] = {\n" +
           tableRows(fullMeans, 0, 5, "classes 1..5, Q15", kLsfDim600) + "};\n\n";
    out += "const int16_t kLsfReducedMeans600[5][kLsfDim600] = {\n" +
           tableRows(reducedMeans, 0, 5, "classes 1..5, Q15", kLsfDim600) + "};\n\n";
    out += "const int16_t kLsfFullStages600[5][kLsfFullVectors600 * kLsfDim600] = {\n";
    for (int c = 0; c < 5; ++c) {
        out += "  {\n    // class " + std::to_string(c + 1) + "\n" + stages(b.full[c], kLsfFullSizes600, kLsfFullOffsets600, 3) + "  },\n";
    }
    out += "};\n\n";
    out += "const int16_t kLsfReducedStages600[5][kLsfReducedVectors600 * kLsfDim600] = {\n";
    for (int c = 0; c < 5; ++c) {
        out += "  {\n    // class " + std::to_string(c + 1) + "\n" +
               stages(b.reduced[c], kLsfReducedSizes600, kLsfReducedOffsets600, 3) + "  },\n";
    }
    out += "};\n";
    static const char* const kGainNames[5] = {"kGainA0_600", "kGainB0_600", "kGainA1_600", "kGainB1_600", "kGain2_600"};
    for (int g = 0; g < 5; ++g) {
        out += "\nconst int16_t " + std::string(kGainNames[g]) + "[" + std::to_string(kGainRows[g]) +
               " * kGainDim600] = {\n" +
               tableRows(b.gain[g], 0, static_cast<size_t>(kGainRows[g]), "gains, dB Q8", kGainDim600) + "};\n";
    }
    return out;
}
