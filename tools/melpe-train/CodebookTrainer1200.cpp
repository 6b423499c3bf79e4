/*
 * Fits the 1200 bit/s codebooks to recorded superframes, using the encoder's own quantisers to
 * decide which row a sample belongs to. Samples become targets and weights through assigners, and
 * Lloyd trainers move the rows in place. The encoder tables point into the same member vectors, so
 * replaying a stream picks up the latest rows, and those vectors must not be resized. Pitch and
 * interpolation depend on the previous superframe's coded values, so their training alternates
 * between replaying the streams and updating the books. The interpolation step searches the voiced
 * and unvoiced LSF books, so these should be trained before it.
 */
#include "CodebookTrainer1200.h"

#include <algorithm>
#include <array>
#include <memory>

#include "GrowAndRefine.h"
#include "LloydTrainer.h"
#include "ParallelFor.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/melpe.h"
#include "codecs/melpe/melpe_state.h"
#include "codecs/melpe/tables_1200.h"
#include "codecs/melpe/tables_2400.h"

const Schedule kFullSchedule1200 = {"full", 4, 10, 6};

namespace {

constexpr uint64_t kSeed = 0x4D454C50653132ull;
constexpr int16_t kUnvoicedLogPitch = 6963;

// ---- The encoder's quantisers over a stream in order -------------------

// The encoder's quantiser history before a superframe.
struct History {
    // These are the values a superframe's quantisers start from, which is why a stream has to be
    // replayed in order and cannot be split between threads.
    int16_t prevLsf[10];  // the previous superframe's coded frame 2
    int16_t prevUv, prevLog, prevQLog;
};

// Runs the chosen quantisers of the encoder over `stream` from a fresh
// state; visit(k, history, par) sees superframe k's history before and its
// parameters after quantisation.
template <typename Visit>
void replay(const std::vector<SuperframeRecord>& stream, const melpe_tables_1200& tables, bool lsf, bool pitch,
            bool gain, Visit visit) {
    // Storage in 64-bit words gives the state 8-byte alignment, and the extra word covers a size
    // that is not a multiple of 8.
    std::vector<uint64_t> block(kMelpeEncoderStateBytes / 8 + 1);
    melpe_encoder_state* state = reinterpret_cast<melpe_encoder_state*>(block.data());
    melpe_encoder_init(state);
    for (size_t k = 0; k < stream.size(); ++k) {
        const SuperframeRecord& r = stream[k];
        melpe_frame_params par[3] = {};
        indices_1200 idx = {};
        for (int j = 0; j < 3; ++j) {
            std::copy(r.f[j].lsf, r.f[j].lsf + 10, par[j].lsf);
            par[j].pitch = r.f[j].pitch;
            par[j].gain[0] = r.f[j].gain[0];
            par[j].gain[1] = r.f[j].gain[1];
            par[j].uv_flag = r.f[j].uv;
            idx.uv[j] = r.f[j].uv;
        }
        // Copied before the quantisers run, because they work on this same state and the visitor
        // needs the values from before this superframe.
        History before;
        std::copy(state->prev_lsf_q, state->prev_lsf_q + 10, before.prevLsf);
        before.prevUv = state->prev_uv1200;
        before.prevLog = state->prev_log_pitch;
        before.prevQLog = state->prev_q_log_pitch;
        // A quantiser that is switched off leaves its parameters as recorded, so the visitor may
        // see a mix of coded and analysed values. Voicing is copied into both par and idx
        // beforehand, for whichever quantisers run.
        if (lsf) quant_lsf_1200(&tables.lsf, state->prev_lsf_q, par, &idx.lsf);
        if (pitch) quant_pitch_1200(state, &tables, par, &idx);
        if (gain) quant_gain_1200(&tables, par, &idx);
        visit(k, before, par);
    }
}

// Frame j's LSF weights as the encoder's LSF search takes them: an
// unvoiced frame 0 or 1 counts a fifth.
void searchWeights(const SuperframeRecord& r, int j, int16_t* w) {
    std::copy(r.f[j].weight, r.f[j].weight + 10, w);
    if (j < 2 && r.f[j].uv) {
        // 6554 / 32768 is 0.2, so a weight of 1000 comes down to about 200. Frame 2 keeps its full
        // weight whatever its voicing.
        vec_scale_q15(w, 6554, 10);
    }
}

// ---- Codebooks of vectors searched by one of the LSF searches ----------

enum class Search { kUnvoiced, kVoiced, kResidual };

// Describes one codebook so that the same growing, joint and summary code can serve all three.
// Offsets count values, not rows. Array entries beyond the stage count are zero and are not used
// as stages.
struct Layout {
    Search search;
    int dim;
    int stages;
    int rows[kLsfMaxStages1200];
    int offset[kLsfMaxStages1200];
    int fixed;                               // given rows of stage 1
    int32_t amplitude[kLsfMaxStages1200];    // split perturbations
    int scale;                               // to Q17 for the distortion
    uint64_t seed;
};

// A scale of 4 takes the Q15 differences of this book to the Q17 scale used for distortions.
const Layout kUnvoicedLayout = {Search::kUnvoiced, 10, 1, {512}, {0}, 1, {64}, 4, kSeed + 1};
// The offsets follow from rows times ten: 256 x 10 = 2560, plus 640 is 3200, plus 320 is 3520, and
// the last 320 values end at 3840.
const Layout kVoicedLayout = {
    Search::kVoiced, 10, 4, {256, 64, 32, 32}, {0, 2560, 3200, 3520}, 1, {64, 24, 12, 6}, 4, kSeed + 2};
// With twenty values a row, the offsets are 256 x 20 = 5120, then steps of 64 x 20 = 1280, ending
// at 8960. The scale is 1 because the residual targets are already multiplied by 4 when they are
// made.
const Layout kResidualLayout = {
    Search::kResidual, 20, 4, {256, 64, 64, 64}, {0, 5120, 6400, 7680}, 1, {256, 96, 48, 48}, 1, kSeed + 3};

// Search and centroid weights are separate so that the choice of a row can follow the encoder
// while the fit of that row uses another weighting. A ten-value LSF sample fills only the first
// half of the arrays; the rest stays zero.
struct StagedSample {
    int16_t target[kResidualDim1200];
    int16_t search[kResidualDim1200];  // weights the search takes
    int16_t weight[kResidualDim1200];  // weights of the centroids
    int stages;                        // stages the encoder searches for it
};

// The codebook as the search sees it while stage `trainStage` has `inUse`
// rows and only the first `stageCount` stages are searched.
struct StagedView {
    int16_t sizes[kLsfMaxStages1200];
    const int16_t* books[kLsfMaxStages1200];
    int stageCount;

    StagedView(const std::vector<int16_t>& book, const Layout& l, int count, int trainStage, int inUse)
        : stageCount(count) {
        // Stages the layout lacks get zero rows and a pointer to the start of the book, so the
        // arrays hold no uninitialised entries.
        for (int s = 0; s < kLsfMaxStages1200; ++s) {
            sizes[s] = static_cast<int16_t>(s == trainStage ? inUse : (s < l.stages ? l.rows[s] : 0));
            books[s] = book.data() + (s < l.stages ? l.offset[s] : 0);
        }
    }
};

// Stage indices the encoder's search gives sample x with the first n
// stages of the view.
void searchStaged(const Layout& l, const StagedView& v, const StagedSample& x, int n, int16_t* index) {
    lsf_candidate_1200 best;
    if (l.search == Search::kUnvoiced) {
        const vq_book_1200 cb = {v.sizes[0], v.books[0]};
        msvq_uv_1200(&cb, x.target, x.search, 1, &best);
        index[0] = best.index[0];
    } else if (l.search == Search::kVoiced) {
        const staged_book_1200 cb = {static_cast<int16_t>(n), v.sizes, v.books};
        msvq_v_1200(&cb, x.target, x.search, 1, &best);
        std::copy(best.index, best.index + n, index);
    } else {
        const staged_book_1200 cb = {static_cast<int16_t>(n), v.sizes, v.books};
        // Receives the search's summed vector, which is not used here; the assigner works out its
        // target from the indices instead.
        int16_t sum[kResidualDim1200];
        msvq_res_1200(&cb, n, x.target, x.search, index, sum);
    }
}

// Assigns sample use[i] with the first `stageCount` stages (stage
// `trainStage` with `inUse` rows); the target is what the other searched
// stages leave for stage `trainStage`, which, when not searched, pools
// every vector in cell 0. Distortion: weight (Q11) times the squared error
// in Q17, / 2^20.
Assigner stagedAssigner(const std::vector<StagedSample>& samples, const std::vector<uint32_t>& use,
                        const std::vector<int16_t>& book, const Layout& l, int stageCount, int trainStage, int inUse) {
    // The closure refers to the samples, the use list, the book and the layout without copying
    // them, so they must outlive it. Only the view is owned, through the shared pointer.
    const auto view = std::make_shared<const StagedView>(book, l, stageCount, trainStage, inUse);
    return [&samples, &use, &book, &l, view, trainStage](size_t i, Assignment* a) {
        const StagedSample& x = samples[use[i]];
        // A sample may use fewer stages than the assigner allows: with four stages offered and a
        // sample limit of 2, only two are searched and subtracted.
        const int n = std::min(view->stageCount, x.stages);
        int16_t index[kLsfMaxStages1200] = {};
        if (n > 0) {
            searchStaged(l, *view, x, n, index);
        }
        // A stage that was not searched has no index, so the sample goes to cell 0 and its error
        // is taken against zero. This is how the starting mean of a new stage is formed.
        a->cell = trainStage < n ? index[trainStage] : 0;
        int64_t distortion = 0;
        for (int k = 0; k < l.dim; ++k) {
            int32_t t = x.target[k];
            for (int s = 0; s < n; ++s) {
                // The stage being trained is left out, so the target is what its row should
                // ideally equal given the rows chosen in the other stages.
                if (s != trainStage) t -= book[static_cast<size_t>(l.offset[s] + index[s] * l.dim + k)];
            }
            const int32_t c =
                trainStage < n ? book[static_cast<size_t>(l.offset[trainStage] + a->cell * l.dim + k)] : 0;
            // Scaling affects only the distortion; target and centroid stay in the book's own
            // units. A Q15 difference of 3 counts as 12 in Q17, so its square is 144 rather than
            // 9.
            const int64_t d = (static_cast<int64_t>(t) - c) * l.scale;
            distortion += x.weight[k] * d * d;
            a->target[k] = t;
            a->weight[k] = x.weight[k];
        }
        a->distortion = distortion >> 20;
    };
}

// Lists, for each stage, the samples that reach it. A sample limited to two stages appears in
// lists 0 and 1 only, so it does not pull the rows of later stages that the encoder would not
// search for it.
std::vector<std::vector<uint32_t>> stageUse(const std::vector<StagedSample>& samples, const Layout& l) {
    std::vector<std::vector<uint32_t>> use(static_cast<size_t>(l.stages));
    for (size_t i = 0; i < samples.size(); ++i) {
        for (int s = 0; s < std::min(l.stages, samples[i].stages); ++s) {
            use[static_cast<size_t>(s)].push_back(static_cast<uint32_t>(i));
        }
    }
    return use;
}

// Stage by stage, each grown from its mean and refined at full size.
void growStaged(const std::vector<StagedSample>& samples, const Layout& l, std::vector<int16_t>& book, int threads,
                const Schedule& schedule, std::string* report) {
    const std::vector<std::vector<uint32_t>> use = stageUse(samples, l);
    for (int s = 0; s < l.stages; ++s) {
        // Only the first stage contains a given row; later stages are free from row 0 on.
        const int fixed = s == 0 ? l.fixed : 0;
        const std::vector<uint32_t>& u = use[static_cast<size_t>(s)];
        *report += "\n#### Stage " + std::to_string(s + 1) + " (" + std::to_string(l.rows[s]) + " vectors" +
                   (fixed ? ", the first given" : "") + "), " + std::to_string(u.size()) + " training vectors\n\n";
        LloydTrainer trainer(book.data() + l.offset[s], l.rows[s], fixed, threads, l.seed + static_cast<uint64_t>(s),
                             l.dim);
        // For the starting mean, s stages are searched and stage s is pooled. While growing, s + 1
        // stages are searched, so earlier stages must be finished before this one starts. The
        // stage index is added to the seed so that stages do not share one.
        growAndRefine(
            trainer, u.size(), l.rows[s], fixed, schedule, stagedAssigner(samples, u, book, l, s, s, l.rows[s]),
            [&](int inUse) { return stagedAssigner(samples, u, book, l, s + 1, s, inUse); }, l.amplitude[s], report);
    }
}

// One Lloyd update of every stage in turn against what the full search of
// the other stages leaves; a table row per stage.
void jointStagedRound(const std::vector<StagedSample>& samples, const Layout& l, std::vector<int16_t>& book,
                      int threads, int round, std::string* report) {
    // Which samples reach a stage depends on their stage limits, not on the rows, so the lists
    // stay valid while the rows move during the round.
    const std::vector<std::vector<uint32_t>> use = stageUse(samples, l);
    for (int s = 0; s < l.stages; ++s) {
        const std::vector<uint32_t>& u = use[static_cast<size_t>(s)];
        LloydTrainer trainer(book.data() + l.offset[s], l.rows[s], s == 0 ? l.fixed : 0, threads, l.seed, l.dim);
        // The assigner is made anew for each stage and reads the book in place, so stage 2 is
        // fitted to what the just-updated stage 1 leaves. A stage without samples prints a dash,
        // which avoids dividing by zero.
        const PassResult r = trainer.pass(u.size(), stagedAssigner(samples, u, book, l, l.stages, s, l.rows[s]), l.rows[s]);
        const int reseeded = trainer.update(r, l.rows[s]);
        *report += "| " + std::to_string(round) + " | " + std::to_string(s + 1) + " | " +
                   (u.empty() ? std::string("-") : fixed3(r.distortion, static_cast<int64_t>(u.size()))) + " | " +
                   std::to_string(reseeded) + " |\n";
    }
}

// Distortion per vector with the full search, and the vectors per codeword.
void stagedSummary(const std::vector<StagedSample>& samples, const Layout& l, std::vector<int16_t>& book, int threads,
                   std::string* report) {
    const std::vector<std::vector<uint32_t>> use = stageUse(samples, l);
    for (int s = 0; s < l.stages; ++s) {
        const std::vector<uint32_t>& u = use[static_cast<size_t>(s)];
        // All rows are declared fixed and only a pass is made, so this counts use without changing
        // the book.
        LloydTrainer counter(book.data() + l.offset[s], l.rows[s], l.rows[s], threads, l.seed, l.dim);
        const PassResult r =
            counter.pass(u.size(), stagedAssigner(samples, u, book, l, l.stages, s, l.rows[s]), l.rows[s]);
        // The pass for stage 0 already measures the error after the full search, and its list
        // holds the samples that have at least one stage, so later stages need no total of their
        // own.
        if (s == 0) {
            *report += "\nFinal distortion per vector: " +
                       (u.empty() ? std::string("-") : fixed3(r.distortion, static_cast<int64_t>(u.size()))) + "\n";
        }
        *report += (l.stages > 1 ? "\nVectors per codeword of stage " + std::to_string(s + 1)
                                 : std::string("\nVectors per codeword")) +
                   ":\n\n" + usageTable(r);
    }
}

std::string distortionHeader(const char* what) {
    return std::string("\nDistortion: ") + what + ", per training vector.\n";
}

// ---- Gains and pitch ----------------------------------------------------

struct PitchSample {
    int16_t x[3];   // log10 pitch, Q12
    int16_t uv[3];
    SuperframeRef ref;
};

// A superframe's pitch search takes these three values as well as the pitches, so a sample's row
// can change when its history does, even if the book stays the same.
struct PitchHistory {
    int16_t prevUv, prevLog, prevQLog;
};

}  // namespace

// Codes a stream with LSF, pitch and gain quantisers all switched on and keeps the resulting
// values rather than the indices. The output is sized in advance and filled by superframe number,
// with the two gains of frame j at positions 2j and 2j + 1.
std::vector<CodedSuperframe> codeStream(const std::vector<SuperframeRecord>& stream, const melpe_tables_1200& tables) {
    std::vector<CodedSuperframe> out(stream.size());
    replay(stream, tables, true, true, true, [&](size_t k, const History&, const melpe_frame_params* par) {
        for (int j = 0; j < 3; ++j) {
            std::copy(par[j].lsf, par[j].lsf + 10, out[k].lsf[j]);
            out[k].pitch[j] = par[j].pitch;
            out[k].gain[2 * j] = par[j].gain[0];
            out[k].gain[2 * j + 1] = par[j].gain[1];
        }
    });
    return out;
}

// Sizes are rows times values per row. The books start at zero apart from the given rows copied in
// below and the interpolation grid, and tables_ is filled last with pointers into the finished
// vectors.
CodebookTrainer1200::CodebookTrainer1200(int threads, const Schedule& schedule, std::string* report,
                                         const Streams1200& streams)
    : threads_(threads),
      schedule_(schedule),
      report_(report),
      streams_(streams),
      pitch3_(2048 * 3, 0),
      pitch2_(512 * 3, 0),
      unvoiced_(512 * 10, 0),
      voiced_((256 + 64 + 32 + 32) * 10, 0),
      interp_(16 * 20, 0),
      residual_((256 + 64 + 64 + 64) * 20, 0),
      gain_(1024 * 6, 0) {
    std::copy(&kPitch3VFirstRows1200[0][0], &kPitch3VFirstRows1200[0][0] + 6, pitch3_.begin());
    std::copy(&kPitch2VFirstRows1200[0][0], &kPitch2VFirstRows1200[0][0] + 6, pitch2_.begin());
    std::copy(kLsfUnvoicedFirstRow1200, kLsfUnvoicedFirstRow1200 + 10, unvoiced_.begin());
    std::copy(kLsfVoicedFirstRow1200, kLsfVoicedFirstRow1200 + 10, voiced_.begin());
    std::copy(kInterpFirstRow1200, kInterpFirstRow1200 + 20, interp_.begin());
    std::copy(kResidualFirstRow1200, kResidualFirstRow1200 + 20, residual_.begin());
    std::copy(&kGainFirstRows1200[0][0], &kGainFirstRows1200[0][0] + 12, gain_.begin());
    // Until trained, the interpolation rows other than the given one sit on
    // a grid around straight-line interpolation (frame 0 two thirds of the
    // way from the current frame 2 to the previous one, frame 1 a third).
    static const int16_t kW0[5] = {6554, 9830, 10923, 13107, 16384};
    static const int16_t kW1[3] = {2048, 5461, 9830};
    for (int i = 1; i < 16; ++i) {
        for (int k = 0; k < 10; ++k) {
            interp_[static_cast<size_t>(i * 20 + k)] = kW0[(i - 1) / 3];
            interp_[static_cast<size_t>(i * 20 + 10 + k)] = kW1[(i - 1) % 3];
        }
    }
    // The staged books are described by arrays held as members, because tables_ keeps pointers to
    // them beyond this constructor.
    for (int s = 0; s < 4; ++s) {
        voicedSizes_[s] = static_cast<int16_t>(kVoicedLayout.rows[s]);
        voicedBooks_[s] = voiced_.data() + kVoicedLayout.offset[s];
        residualSizes_[s] = static_cast<int16_t>(kResidualLayout.rows[s]);
        residualBooks_[s] = residual_.data() + kResidualLayout.offset[s];
    }
    // Later training writes through the same storage, so these tables follow each update without
    // being rebuilt. Replacing or resizing one of the vectors would leave its pointer dangling.
    tables_ = {{2048, pitch3_.data()},
               {512, pitch2_.data()},
               {{512, unvoiced_.data()}, {4, voicedSizes_, voicedBooks_}, {16, interp_.data()},
                {4, residualSizes_, residualBooks_}},
               {1024, gain_.data()},
               &kFourierCodebook2400};
}

// Gains are coded here without reference to the previous superframe, so one grow-and-refine run is
// enough and no replay is needed.
void CodebookTrainer1200::trainGain(const std::vector<SuperframeRef>& samples) {
    const size_t n = samples.size();
    auto assignAt = [&](int inUse, bool pooled) -> Assigner {
        const vq_book_1200 cb = {static_cast<int16_t>(inUse), gain_.data()};
        return [this, &samples, cb, pooled](size_t i, Assignment* a) {
            const SuperframeRecord& r = at(samples[i]);
            // The order is frame by frame, two gains each, and must match the row layout that
            // codeStream also uses for its output.
            const int16_t g[6] = {r.f[0].gain[0], r.f[0].gain[1], r.f[1].gain[0],
                                  r.f[1].gain[1], r.f[2].gain[0], r.f[2].gain[1]};
            a->cell = pooled ? 0 : gain_vq_1200(&cb, g);
            int64_t distortion = 0;
            for (int k = 0; k < 6; ++k) {
                const int64_t d = static_cast<int64_t>(g[k]) - cb.book[a->cell * 6 + k];
                distortion += d * d;
                a->target[k] = g[k];
                a->weight[k] = 1;
            }
            a->distortion = distortion;
        };
    };
    *report_ += "\n## Gain codebook (1024 vectors of six gains, the first 2 given)\n" +
                distortionHeader("squared error of the six gains (dB Q8, so 65536 is 1 dB squared)") + "\n" +
                std::to_string(n) + " training vectors.\n\n";
    LloydTrainer trainer(gain_.data(), 1024, 2, threads_, kSeed + 10, 6);
    // A split amplitude of 64 is a quarter of a dB, since the gains are in dB Q8.
    growAndRefine(
        trainer, n, 1024, 2, schedule_, assignAt(1, true), [&](int inUse) { return assignAt(inUse, false); }, 64,
        report_);
    LloydTrainer counter(gain_.data(), 1024, 1024, threads_, kSeed, 6);
    const PassResult r = counter.pass(n, assignAt(1024, false), 1024);
    *report_ += "\nFinal distortion per vector: " + (n ? fixed3(r.distortion, static_cast<int64_t>(n)) : "-") +
                "\n\nVectors per codeword:\n\n" + usageTable(r);
}

// First grows both books against an approximate history, then repeatedly recodes the streams to
// get the true history and moves the books to suit it. The recoding uses both books, which is why
// they are grown before the joint rounds begin.
void CodebookTrainer1200::trainPitch(const std::vector<SuperframeRef>& three, const std::vector<SuperframeRef>& two) {
    // The history each superframe's search starts from: until both books
    // exist the previous frame 2's pitch stands for its coded value.
    std::vector<std::vector<PitchHistory>> history(streams_.size());
    for (size_t s = 0; s < streams_.size(); ++s) {
        // A stream starts as if an unvoiced superframe came before it.
        PitchHistory h = {1, kUnvoicedLogPitch, kUnvoicedLogPitch};
        for (const SuperframeRecord& r : streams_[s]) {
            // Stored before h is updated, so entry k describes what precedes superframe k and not
            // the superframe itself.
            history[s].push_back(h);
            h.prevUv = r.f[2].uv;
            h.prevLog = log10_q12(r.f[2].pitch, 7);
            // An unvoiced frame 2 leaves the fixed unvoiced value as its coded pitch, while
            // prevLog still carries the analysed one.
            h.prevQLog = r.f[2].uv ? kUnvoicedLogPitch : h.prevLog;
        }
    }
    auto samplesOf = [&](const std::vector<SuperframeRef>& refs) {
        std::vector<PitchSample> out;
        for (const SuperframeRef& ref : refs) {
            const SuperframeRecord& r = at(ref);
            PitchSample p = {};
            for (int j = 0; j < 3; ++j) {
                p.x[j] = log10_q12(r.f[j].pitch, 7);
                p.uv[j] = r.f[j].uv;
            }
            p.ref = ref;
            out.push_back(p);
        }
        return out;
    };
    // Index 0 is the three-voiced case and 1 the two-voiced case throughout; samples, books, rows
    // and names must keep the same order.
    const std::vector<PitchSample> samples[2] = {samplesOf(three), samplesOf(two)};
    std::vector<int16_t>* books[2] = {&pitch3_, &pitch2_};
    const int rows[2] = {2048, 512};
    const char* names[2] = {"three voiced frames", "two voiced frames"};

    // Distortion: squared log-pitch error (Q12) over the voiced frames.
    auto assignAt = [&](int b, int inUse, bool pooled) -> Assigner {
        const vq_book_1200 cb = {static_cast<int16_t>(inUse), books[b]->data()};
        return [&history, &samples, b, cb, pooled](size_t i, Assignment* a) {
            const PitchSample& p = samples[b][i];
            // History is looked up through the reference at assignment time, so samples need not
            // be rebuilt when a later round replaces the values.
            const PitchHistory& h = history[p.ref.stream][p.ref.superframe];
            a->cell = pooled ? 0 : pitch_vq_1200(&cb, p.x, p.uv, h.prevUv, h.prevLog, h.prevQLog);
            int64_t distortion = 0;
            for (int k = 0; k < 3; ++k) {
                // An unvoiced frame adds no error and has weight 0, so its pitch does not
                // influence the centroid. With voicing flags {0, 1, 0}, only the first and third
                // values of the row are fitted, although the target still holds three numbers.
                const int64_t d = p.uv[k] ? 0 : static_cast<int64_t>(p.x[k]) - cb.book[a->cell * 3 + k];
                distortion += d * d;
                a->target[k] = p.x[k];
                a->weight[k] = p.uv[k] ? 0 : 1;
            }
            a->distortion = distortion;
        };
    };
    for (int b = 0; b < 2; ++b) {
        *report_ += std::string("\n## Pitch codebook, ") + names[b] + " (" + std::to_string(rows[b]) +
                    " vectors, the first 2 given)\n" +
                    distortionHeader("squared log10 pitch error (Q12) summed over the voiced frames") + "\n" +
                    std::to_string(samples[b].size()) + " training vectors.\n\n";
        LloydTrainer trainer(books[b]->data(), rows[b], 2, threads_, kSeed + 20 + static_cast<uint64_t>(b), 3);
        growAndRefine(
            trainer, samples[b].size(), rows[b], 2, schedule_, assignAt(b, 1, true),
            [&](int inUse) { return assignAt(b, inUse, false); }, 20, report_);
    }

    *report_ += "\n## Pitch codebooks with the coded history\n\nEach round re-runs the encoder's pitch quantiser "
                "over every stream with both codebooks, then moves each codebook once.\n\n"
                "| round | codebook | distortion per vector | re-seeded |\n|---|---|---|---|\n";
    for (int round = 1; round <= schedule_.jointIterations; ++round) {
        // Streams are independent and each call writes only its own history[s], so they can run in
        // parallel. The books are only read at this point; the updates come after the replay.
        parallelFor(streams_.size(), threads_, [&](size_t s) {
            replay(streams_[s], tables_, false, true, false,
                   [&](size_t k, const History& before, const melpe_frame_params*) {
                       history[s][k] = {before.prevUv, before.prevLog, before.prevQLog};
                   });
        });
        // Both books are fitted to the history from the replay above; the effect of moving them on
        // the history shows up only in the next round's replay.
        for (int b = 0; b < 2; ++b) {
            LloydTrainer trainer(books[b]->data(), rows[b], 2, threads_, kSeed, 3);
            const PassResult r = trainer.pass(samples[b].size(), assignAt(b, rows[b], false), rows[b]);
            const int reseeded = trainer.update(r, rows[b]);
            *report_ += "| " + std::to_string(round) + " | " + (b == 0 ? "3V" : "2V") + " | " +
                        (samples[b].empty() ? std::string("-")
                                            : fixed3(r.distortion, static_cast<int64_t>(samples[b].size()))) +
                        " | " + std::to_string(reseeded) + " |\n";
        }
    }
    for (int b = 0; b < 2; ++b) {
        // Counts with the final rows but with the history as it was last filled in; the streams
        // are not replayed again after the last update.
        LloydTrainer counter(books[b]->data(), rows[b], rows[b], threads_, kSeed, 3);
        const PassResult r = counter.pass(samples[b].size(), assignAt(b, rows[b], false), rows[b]);
        *report_ += std::string("\nPitch codebook, ") + names[b] + ": final distortion per vector " +
                    (samples[b].empty() ? std::string("-")
                                        : fixed3(r.distortion, static_cast<int64_t>(samples[b].size()))) +
                    "; vectors per codeword:\n\n" + usageTable(r);
    }
}

namespace {

std::vector<StagedSample> frameSamples(const Streams1200& streams, const std::vector<FrameRef>& refs, int stages) {
    std::vector<StagedSample> out;
    out.reserve(refs.size());
    for (const FrameRef& ref : refs) {
        const SuperframeRecord& r = streams[ref.stream][ref.superframe];
        const int j = static_cast<int>(ref.frame);
        StagedSample x = {};
        std::copy(r.f[j].lsf, r.f[j].lsf + 10, x.target);
        searchWeights(r, j, x.search);
        // The centroid weights skip the reduction to a fifth, so an unvoiced frame 0 or 1 counts
        // as much in the fit as frame 2 does. Scaling all ten search weights alike is kept to the
        // search.
        std::copy(r.f[j].weight, r.f[j].weight + 10, x.weight);
        x.stages = stages;
        out.push_back(x);
    }
    return out;
}

}  // namespace

// This book has a single stage, so there are no other stages to fit it against and no joint rounds
// follow the growing.
void CodebookTrainer1200::trainUnvoicedLsf(const std::vector<FrameRef>& refs) {
    const std::vector<StagedSample> samples = frameSamples(streams_, refs, 1);
    *report_ += "\n## Unvoiced LSF codebook (512 vectors, the first given)\n" +
                distortionHeader("sum over the ten LSFs of weight (Q11) times the squared error (Q17), / 2^20");
    growStaged(samples, kUnvoicedLayout, unvoiced_, threads_, schedule_, report_);
    stagedSummary(samples, kUnvoicedLayout, unvoiced_, threads_, report_);
}

// Growing stage by stage fits a stage without regard to the ones after it; the joint rounds then
// refit each stage against what the full search leaves. With no joint iterations the grown book is
// kept as it is.
void CodebookTrainer1200::trainVoicedLsf(const std::vector<FrameRef>& refs) {
    const std::vector<StagedSample> samples = frameSamples(streams_, refs, 4);
    *report_ += "\n## Voiced LSF codebook, stage by stage\n" +
                distortionHeader("sum over the ten LSFs of weight (Q11) times the squared residual (Q17), / 2^20");
    growStaged(samples, kVoicedLayout, voiced_, threads_, schedule_, report_);
    *report_ += "\n### Voiced LSF codebook, all stages jointly\n\n| round | stage | distortion per vector | re-seeded |\n"
                "|---|---|---|---|\n";
    for (int round = 1; round <= schedule_.jointIterations; ++round) {
        jointStagedRound(samples, kVoicedLayout, voiced_, threads_, round, report_);
    }
    stagedSummary(samples, kVoicedLayout, voiced_, threads_, report_);
}

// Alternates between choosing and fitting. The search picks a coded frame 2 and a weight row per
// superframe, the rows are refitted to those choices, and the residual book is fitted to what the
// new rows fail to predict. This order matters within a round, because the residual targets are
// only valid for the rows they were computed with.
void CodebookTrainer1200::trainInterpolation(const std::vector<SuperframeRef>& refs) {
    const size_t n = refs.size();
    *report_ += "\n## Interpolation weights and residual codebook\n\n" + std::to_string(n) +
                " superframes with two or three voiced frames. Each round: the previous superframe's frame 2 from a "
                "re-run of the encoder's LSF quantiser (round 1: the analysed LSFs), the joint search, the weight "
                "rows by weighted least squares, then the residual stages (round 1: grown stage by stage; later "
                "rounds: one update per stage with the full search). Prediction error: sum over frames 0 and 1 of "
                "weight (Q11) times the squared prediction error (Q17), / 2^20, per superframe.\n";

    std::vector<std::vector<std::array<int16_t, 10>>> prevOf(streams_.size());
    std::vector<std::array<int16_t, 10>> cur(n);
    std::vector<int16_t> row(n);
    std::vector<StagedSample> residual(n);
    // Collected apart from the report and added after the loop, because the residual tables are
    // written to the report while the rounds run and would otherwise break up this table.
    std::string rounds = "\n### Rounds\n\n| round | prediction error | residual distortion |\n|---|---|---|\n";

    // At least one round runs even if the schedule asks for none, since the residual book is grown
    // in round 1.
    for (int round = 1; round <= std::max(1, schedule_.jointIterations); ++round) {
        // The previous frame 2 of every superframe.
        parallelFor(streams_.size(), threads_, [&](size_t s) {
            const std::vector<SuperframeRecord>& stream = streams_[s];
            std::vector<std::array<int16_t, 10>>& prev = prevOf[s];
            prev.resize(stream.size());
            // The residual book is still untrained in round 1, so recoding would give poor
            // predecessors; the analysed frame 2 stands in. The value is stored before being
            // replaced, so superframe k gets frame 2 of superframe k - 1, and the first gets the
            // encoder's initial LSFs.
            if (round == 1) {
                std::array<int16_t, 10> p;
                std::copy(kInitialLsf, kInitialLsf + 10, p.begin());
                for (size_t k = 0; k < stream.size(); ++k) {
                    prev[k] = p;
                    std::copy(stream[k].f[2].lsf, stream[k].f[2].lsf + 10, p.begin());
                }
            } else {
                // Recodes with the interpolation and residual rows left by the previous round, so
                // the weights are fitted to predecessors carrying real coding error.
                replay(stream, tables_, true, false, false,
                       [&](size_t k, const History& before, const melpe_frame_params*) {
                           std::copy(before.prevLsf, before.prevLsf + 10, prev[k].begin());
                       });
            }
        });

        // The encoder's joint search: frame 2's candidate and the weight row.
        parallelFor(n, threads_, [&](size_t i) {
            const SuperframeRecord& r = at(refs[i]);
            int16_t target[3][10], w[3][10];
            for (int j = 0; j < 3; ++j) {
                std::copy(r.f[j].lsf, r.f[j].lsf + 10, target[j]);
                searchWeights(r, j, w[j]);
            }
            lsf_candidate_1200 cand[kLsfCandidates1200];
            // The voicing of frame 2 selects the book, and found is the number of candidates the
            // joint search may choose from.
            const int found = r.f[2].uv ? msvq_uv_1200(&tables_.lsf.unvoiced, target[2], w[2], kLsfCandidates1200, cand)
                                        : msvq_v_1200(&tables_.lsf.voiced, target[2], w[2], kLsfCandidates1200, cand);
            // Returns the chosen candidate and writes the weight row into row[i]. Parallel calls
            // touch only their own elements of row and cur.
            const int c = lsf_joint_search_1200(&tables_.lsf.interp, prevOf[refs[i].stream][refs[i].superframe].data(),
                                                cand, found, target, w, &row[i]);
            std::copy(cand[c].lsf, cand[c].lsf + 10, cur[i].begin());
        });

        // Weighted least squares: for each row and coefficient the weight
        // q of the previous frame 2 minimising sum W (t - cur - q d)^2 with
        // d = prev - cur, in Q14 and clamped to 0..16384.
        std::vector<std::array<__int128, 20>> num(16), den(16);
        for (auto& a : num) a.fill(0);
        for (auto& a : den) a.fill(0);
        for (size_t i = 0; i < n; ++i) {
            const SuperframeRecord& r = at(refs[i]);
            const int16_t* prev = prevOf[refs[i].stream][refs[i].superframe].data();
            for (int f = 0; f < 2; ++f) {
                int16_t w[10];
                searchWeights(r, f, w);
                for (int k = 0; k < 10; ++k) {
                    // With the prediction written as cur + q d, the error is e - q d, and setting
                    // the derivative to zero gives q as sum(W d e) / sum(W d d). Columns 0 to 9
                    // belong to frame 0 and 10 to 19 to frame 1, as in the interpolation rows.
                    const int64_t d = static_cast<int64_t>(prev[k]) - cur[i][static_cast<size_t>(k)];
                    const int64_t e = static_cast<int64_t>(r.f[f].lsf[k]) - cur[i][static_cast<size_t>(k)];
                    num[static_cast<size_t>(row[i])][static_cast<size_t>(10 * f + k)] += static_cast<__int128>(w[k] * d) * e;
                    den[static_cast<size_t>(row[i])][static_cast<size_t>(10 * f + k)] += static_cast<__int128>(w[k] * d) * d;
                }
            }
        }
        // Starts at 1 because row 0 is given and must stay unchanged.
        for (int i = 1; i < 16; ++i) {
            for (int k = 0; k < 20; ++k) {
                const __int128 dd = den[static_cast<size_t>(i)][static_cast<size_t>(k)];
                // A row that no superframe chose, or whose previous and current values coincide,
                // gives no information, so its earlier weight is kept.
                if (dd <= 0) continue;
                const __int128 nn = num[static_cast<size_t>(i)][static_cast<size_t>(k)] * 16384;
                // Division truncates toward zero, so the magnitude is rounded and the sign put
                // back afterwards. For a ratio of 2 / 3, nn is 32768 and (65536 + 3) / 6 gives
                // 10923, the nearest value to 10922.67.
                __int128 q = ((nn < 0 ? -nn : nn) * 2 + dd) / (2 * dd);
                q = nn < 0 ? -q : q;
                // The limits keep the prediction between the two frames: 0 takes the current frame
                // 2 alone and 16384 the previous one alone. Clamping happens in the wide type,
                // before the value is narrowed to 16 bits.
                interp_[static_cast<size_t>(i * 20 + k)] = static_cast<int16_t>(q < 0 ? 0 : (q > 16384 ? 16384 : q));
            }
        }

        // Residual targets against the prediction with the new rows.
        int64_t predictionError = 0;
        for (size_t i = 0; i < n; ++i) {
            const SuperframeRecord& r = at(refs[i]);
            int16_t p[2][10];
            // The row picked by the search is kept although its weights have just changed; a fresh
            // choice is made in the next round.
            lsf_predict_1200(interp_.data() + row[i] * 20, prevOf[refs[i].stream][refs[i].superframe].data(),
                             cur[i].data(), p[0], p[1]);
            StagedSample& x = residual[i];
            int64_t e = 0;
            for (int f = 0; f < 2; ++f) {
                searchWeights(r, f, x.search + 10 * f);
                for (int k = 0; k < 10; ++k) {
                    // Multiplying by 4 turns a Q15 difference into Q17. A difference of 10000
                    // becomes 40000, which is stored as 32767 in the target, while the prediction
                    // error below uses the full 40000.
                    const int32_t d = (static_cast<int32_t>(r.f[f].lsf[k]) - p[f][k]) * 4;
                    x.target[10 * f + k] = sat16(d);
                    // Centroids use the search weights here, so an unvoiced frame counts a fifth
                    // in the fit too, unlike in the LSF books.
                    x.weight[10 * f + k] = x.search[10 * f + k];
                    e += x.search[10 * f + k] * static_cast<int64_t>(d) * d;
                }
            }
            // Superframes with a voiced frame 2 use only two stages, so stages 3 and 4 are trained
            // on those with an unvoiced frame 2 alone.
            x.stages = r.f[2].uv ? 4 : 2;
            predictionError += e >> 20;
        }

        if (round == 1) {
            *report_ += "\n### Residual codebook, grown stage by stage in round 1\n" +
                        distortionHeader("sum over the twenty values of weight (Q11) times the squared residual "
                                         "(Q17), / 2^20");
            // Growing happens once. Later rounds start from these rows and move them, so the book
            // adapts to the changed predictions without starting over.
            growStaged(residual, kResidualLayout, residual_, threads_, schedule_, report_);
            *report_ += "\n### Residual codebook, one update per stage in later rounds\n\n"
                        "| round | stage | distortion per vector | re-seeded |\n|---|---|---|---|\n";
        } else {
            jointStagedRound(residual, kResidualLayout, residual_, threads_, round, report_);
        }
        // The assigner reads samples through a list of indices; this one is the identity, as each
        // residual has at least two stages and so takes part in stage 0.
        const std::vector<uint32_t> all = [&] {
            std::vector<uint32_t> v(n);
            for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>(i);
            return v;
        }();
        // Measures the error after this round's update with the full search. All 256 rows of stage
        // 1 are fixed and no update follows, so the book is left alone.
        LloydTrainer counter(residual_.data(), 256, 256, threads_, kSeed, 20);
        const PassResult r = counter.pass(n, stagedAssigner(residual, all, residual_, kResidualLayout, 4, 0, 256), 256);
        rounds += "| " + std::to_string(round) + " | " +
                  (n ? fixed3(predictionError, static_cast<int64_t>(n)) : std::string("-")) + " | " +
                  (n ? fixed3(r.distortion, static_cast<int64_t>(n)) : std::string("-")) + " |\n";
    }
    *report_ += rounds;
    stagedSummary(residual, kResidualLayout, residual_, threads_, report_);

    std::vector<int64_t> uses(16);
    // Counts the rows chosen by the last round's search, which ran before that round refitted the
    // weights.
    for (int16_t i : row) ++uses[static_cast<size_t>(i)];
    *report_ += "\nSuperframes per weight row in the last round:\n\n   ";
    for (int64_t u : uses) *report_ += " " + std::to_string(u);
    *report_ += "\n";
}
