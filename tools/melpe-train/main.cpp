// melpe-train: trains the MELPe 2400, 1200 and 600 bit/s codebooks from a pinned
// speech corpus, and writes per-frame figures for judging the codebooks in
// use.
//
//   melpe-train train --manifest FILE --out DIR [--threads N] [--schedule full|short] [--rate 2400|1200|all]
//   melpe-train evaluate --manifest FILE --out DIR [--role heldout|train|all] [--threads N]
//   melpe-train train600 --manifest FILE --out DIR [--threads N] [--schedule full|short]
//
// train: checks every file of the manifest against its SHA-256 (refusing
// the whole run on the first mismatch), analyses each speaker's stream with
// the codec's own front end, trains the LSF codebook on the training
// speakers' active frames (their streams analysed from the start and from
// half a frame in) and the Fourier-magnitude codebook on the natural
// (not prompt) speakers' active voiced frames (their magnitudes come from the
// trained LSFs); prompt voices give at most 40 % of the LSF vectors. Judges both
// on the held-out speakers, and writes DIR/tables_2400.cpp,
// DIR/training-report-2400.md and DIR/tables.sha256. At 1200 bit/s (see
// Train1200.h) it writes DIR/tables_1200.cpp, DIR/training-report-1200.md
// and DIR/tables-1200.sha256; --rate picks one rate (both by default). The
// output depends on the corpus and the schedule only: any thread count gives
// the same bytes.
//
// evaluate: runs the encoder with the codebooks built into this program over
// the speakers of the given role and writes DIR/<speaker>.csv (per frame:
// active, voiced, second gain, LSFs and quantised LSFs, weighted Fourier
// magnitudes and the codebook entry chosen) and DIR/speakers.csv.
//
// train600: the 600 bit/s codebooks (Train600.h): DIR/tables_600.cpp,
// DIR/training-report-600.md and DIR/tables-600.sha256.
//
// Exit status 0 on success, 2 on bad usage or refused input (with a line on
// standard error).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CodebookTrainer.h"
#include "CorpusManifest.h"
#include "ParallelFor.h"
#include "SpeakerFeatures.h"
#include "TableFiles.h"
#include "CodebookTrainer1200.h"
#include "Train1200.h"
#include "CodebookTrainer600.h"
#include "Train600.h"
#include "TrainSupport.h"
#include "codecs/melpe/lsf_vq.h"

namespace {

int usage(const std::string& reason) {
    std::cerr << "melpe-train: " << reason << "\n"
              << "usage: melpe-train train --manifest FILE --out DIR [--threads N] [--schedule full|short] "
                 "[--rate 2400|1200|all]\n"
              << "       melpe-train evaluate --manifest FILE --out DIR [--role heldout|train|all] [--threads N]\n"
              << "       melpe-train train600 --manifest FILE --out DIR [--threads N] [--schedule full|short]\n";
    return 2;
}

struct SpeakerRun {
    std::vector<int16_t> samples;
    std::vector<FrameFeatures> frames;
    // With `interleaved`: the frames of the stream analysed from half a frame
    // in, between those of `frames`: more LSF vectors from the same speech.
    std::vector<FrameFeatures> interleaved;
    std::string error;
};

// Loads (when not loaded yet) and analyses the speakers picked, in parallel;
// with `interleaved`, also the stream begun half a frame in.
void analyseSpeakers(const std::vector<const CorpusSpeaker*>& speakers, std::vector<SpeakerRun>& runs,
                     const melpe_tables_2400* tables, int threads, bool interleaved = false) {
    runs.resize(speakers.size());
    parallelFor(speakers.size(), threads, [&](size_t i) {
        SpeakerRun& run = runs[i];
        if (run.samples.empty()) {
            std::optional<std::vector<int16_t>> samples = loadSpeaker(*speakers[i], &run.error);
            if (!samples) {
                return;
            }
            run.samples = std::move(*samples);
        }
        run.frames = analyseStream(run.samples, tables);
        markActive(run.frames);
        run.interleaved.clear();
        if (interleaved) {
            const size_t half = std::min<size_t>(kMelpeBaseFrame / 2, run.samples.size());
            std::vector<FrameFeatures> later =
                analyseStream(std::vector<int16_t>(run.samples.begin() + static_cast<long>(half), run.samples.end()), tables);
            markActive(later);
            for (size_t k = 0; k < std::max(run.frames.size(), later.size()); ++k) {
                if (k < run.frames.size()) run.interleaved.push_back(run.frames[k]);
                if (k < later.size()) run.interleaved.push_back(later[k]);
            }
        }
    });
}

bool anyError(const std::vector<SpeakerRun>& runs) {
    for (const SpeakerRun& run : runs) {
        if (!run.error.empty()) {
            std::cerr << "melpe-train: " << run.error << "\n";
            return true;
        }
    }
    return false;
}

// Sum of w ((a - b) 4)^2 / 2^20 over the ten LSFs: the training distortion
// measured on quantised LSFs.
int64_t lsfDistortion(const FrameFeatures& f) {
    int64_t e = 0;
    for (int k = 0; k < 10; ++k) {
        const int64_t d = (static_cast<int64_t>(f.lsf[k]) - f.lsfQ[k]) * 4;
        e += f.weight[k] * d * d;
    }
    return e >> 20;
}

// At most this many frames of one speaker train a 2400 bit/s codebook,
// spread evenly over the speaker's stream, so that no voice outweighs the
// others. The LSF codebook counts both analyses of a frame (two vectors per
// frame); its cap is low because a codebook fitted to fewer vectors of more
// evenly weighted voices serves unseen voices better than one fitted to all of
// the longest.
constexpr int64_t kLsfFramesPerSpeaker = 10000;
constexpr int64_t kFourierFramesPerSpeaker = 70000;

struct Options {
    std::string command, manifest, out, schedule = "full", role = "heldout", rate = "all";
    int threads = 0;
};

int train(const Options& o, const CorpusManifest& manifest) {
    const Schedule& schedule = o.schedule == "short" ? kShortSchedule : kFullSchedule;
    std::string report;
    report += "# MELPe 2400 bit/s codebook training\n\n";
    report += "Corpus: " + baseName(o.manifest) + " (SHA-256 " + manifest.digest() + "), schedule \"" + schedule.name +
              "\" (" + std::to_string(schedule.growIterations) + " iterations at each size while growing, " +
              std::to_string(schedule.finalIterations) + " at full size, " +
              std::to_string(schedule.jointIterations) + " joint rounds).\n\n";
    report += "Packages:\n\n";
    for (const CorpusPackage& p : manifest.packages()) {
        report += "- " + p.name + " " + p.version + " (" + p.licence + ")\n";
    }

    const std::vector<const CorpusSpeaker*> trainers = speakersOf(manifest, "train");
    if (trainers.empty()) {
        return usage("the manifest has no training speaker");
    }
    std::vector<SpeakerRun> runs;
    analyseSpeakers(trainers, runs, nullptr, o.threads, true);
    if (anyError(runs)) {
        return 2;
    }

    // Prompt voices together give at most 40 % of the LSF training vectors,
    // shared evenly among them: the codebook is fitted to natural speech.
    constexpr int64_t lsfCap = 2 * kLsfFramesPerSpeaker;
    int64_t naturalLsf = 0, prompts = 0;
    std::vector<int64_t> activeOf(trainers.size()), voicedOf(trainers.size()), lsfActiveOf(trainers.size());
    for (size_t i = 0; i < trainers.size(); ++i) {
        for (const FrameFeatures& f : runs[i].frames) {
            activeOf[i] += f.active;
            voicedOf[i] += f.active & f.voiced;
        }
        for (const FrameFeatures& f : runs[i].interleaved) lsfActiveOf[i] += f.active;
        if (trainers[i]->prompt) {
            ++prompts;
        } else {
            naturalLsf += std::min(lsfActiveOf[i], lsfCap);
        }
    }
    const int64_t promptCap = promptShare(naturalLsf, prompts, lsfCap);

    report += "\n## Training speakers\n\nFrames are 22.5 ms; active frames lie at most 30 dB below the speaker's "
              "95th-percentile gain (and above 20 dB); voiced as the 2400 bit/s voicing quantiser decides.\n\n"
              "The LSF codebook takes the LSFs of each speaker's stream analysed twice, from its start and from "
              "half a frame in (two vectors per frame), at most " + std::to_string(lsfCap) + " active vectors of a "
              "speaker, spread evenly; at most " + std::to_string(kFourierFramesPerSpeaker) + " active voiced frames "
              "of a speaker, spread evenly, train the Fourier-magnitude codebook. Prompt voices train the LSF "
              "codebook only, with at most " + std::to_string(promptCap) + " vectors each, so that together they "
              "give at most 40 % of its vectors; the Fourier-magnitude codebook is trained on natural speech only.\n\n"
              "| speaker | gender | kind | files | seconds | frames | active | active voiced | LSF vectors | "
              "Fourier frames |\n"
              "|---|---|---|---|---|---|---|---|---|---|\n";
    std::vector<LsfSample> lsfSamples;
    int64_t promptLsf = 0, naturalFourier = 0;
    for (size_t i = 0; i < trainers.size(); ++i) {
        const int64_t cap = trainers[i]->prompt ? promptCap : lsfCap;
        int64_t k = 0, kept = 0;
        for (const FrameFeatures& f : runs[i].interleaved) {
            if (!f.active || !keptOf(k++, lsfActiveOf[i], cap)) continue;
            LsfSample s;
            std::copy(f.lsf, f.lsf + 10, s.lsf);
            std::copy(f.weight, f.weight + 10, s.weight);
            lsfSamples.push_back(s);
            ++kept;
        }
        const int64_t fourier = trainers[i]->prompt ? 0 : std::min(voicedOf[i], kFourierFramesPerSpeaker);
        promptLsf += trainers[i]->prompt ? kept : 0;
        naturalFourier += fourier;
        report += "| " + trainers[i]->id + " | " + trainers[i]->gender + " | " +
                  (trainers[i]->prompt ? "prompt" : "natural") + " | " + std::to_string(trainers[i]->files.size()) +
                  " | " + fixed3(static_cast<int64_t>(runs[i].samples.size()), 8000) + " | " +
                  std::to_string(runs[i].frames.size()) + " | " + std::to_string(activeOf[i]) + " | " +
                  std::to_string(voicedOf[i]) + " | " + std::to_string(kept) + " | " + std::to_string(fourier) + " |\n";
    }
    if (lsfSamples.empty()) {
        return usage("no active frame in the training speech");
    }
    report += "\nLSF codebook: " + std::to_string(lsfSamples.size()) + " vectors, " + std::to_string(promptLsf) +
              " of them (" + fixed3(promptLsf * 100, static_cast<int64_t>(lsfSamples.size())) +
              " %) from prompt voices. Fourier-magnitude codebook: " + std::to_string(naturalFourier) + " frames.\n";

    CodebookTrainer trainer(o.threads, schedule, &report);
    trainer.trainLsf(lsfSamples);
    lsfSamples.clear();
    lsfSamples.shrink_to_fit();

    // The magnitudes are taken as the encoder takes them: from the residual
    // of the LSFs quantised with the trained codebook.
    const std::vector<int16_t>& lsf = trainer.lsfBook();
    const int16_t* books[4] = {lsf.data(), lsf.data() + 1280, lsf.data() + 1920, lsf.data() + 2560};
    const msvq_codebook lsfCodebook = {4, kLsfStageSizes2400, books, kLsfMean2400};
    const melpe_tables_2400 withTrainedLsf = {&lsfCodebook, &kFourierCodebook2400};
    std::vector<const CorpusSpeaker*> natural;
    std::vector<SpeakerRun> naturalRuns;
    for (size_t i = 0; i < trainers.size(); ++i) {
        if (trainers[i]->prompt) continue;
        natural.push_back(trainers[i]);
        naturalRuns.push_back(std::move(runs[i]));
    }
    runs.clear();
    analyseSpeakers(natural, naturalRuns, &withTrainedLsf, o.threads);
    std::vector<FourierSample> fsSamples;
    for (const SpeakerRun& run : naturalRuns) {
        int64_t voiced = 0, k = 0;
        for (const FrameFeatures& f : run.frames) voiced += f.active & f.voiced;
        for (const FrameFeatures& f : run.frames) {
            if (f.active && f.voiced && keptOf(k++, voiced, kFourierFramesPerSpeaker)) {
                FourierSample s;
                std::copy(f.fsTarget, f.fsTarget + 10, s.mag);
                fsSamples.push_back(s);
            }
        }
    }
    naturalRuns.clear();
    if (fsSamples.empty()) {
        return usage("no active voiced frame in the training speech");
    }
    trainer.trainFourier(fsSamples);

    // Held-out speakers with both trained codebooks.
    const fs_codebook fsCodebook = {256, trainer.fourierBook().data()};
    const melpe_tables_2400 trained = {&lsfCodebook, &fsCodebook};
    const std::vector<const CorpusSpeaker*> heldOut = speakersOf(manifest, "heldout");
    report += "\n## Held-out speakers\n\n";
    if (heldOut.empty()) {
        report += "None in this corpus.\n";
    } else {
        analyseSpeakers(heldOut, runs, &trained, o.threads);
        if (anyError(runs)) {
            return 2;
        }
        report += "Per active frame: LSF distortion as in training but with the frame's weights unscaled (on the "
                  "spaced quantised LSFs) and the mean absolute LSF error; per active voiced frame: the Fourier-magnitude distortion. Spectral distortion "
                  "in dB is measured by scripts/melpe-quality.py.\n\n"
                  "| speaker | gender | active | LSF distortion | mean LSF error (Hz) | active voiced | Fourier distortion |\n"
                  "|---|---|---|---|---|---|---|\n";
        for (size_t i = 0; i < heldOut.size(); ++i) {
            int64_t active = 0, voiced = 0, lsfSum = 0, absSum = 0, fsSum = 0;
            for (const FrameFeatures& f : runs[i].frames) {
                if (!f.active) continue;
                ++active;
                lsfSum += lsfDistortion(f);
                for (int k = 0; k < 10; ++k) absSum += std::abs(static_cast<int32_t>(f.lsf[k]) - f.lsfQ[k]);
                if (f.voiced) {
                    ++voiced;
                    for (int k = 0; k < 10; ++k) {
                        const int64_t d = static_cast<int64_t>(f.fsTarget[k]) - f.fsQ[k];
                        fsSum += d * d;
                    }
                }
            }
            report += "| " + heldOut[i]->id + " | " + heldOut[i]->gender + " | " + std::to_string(active) + " | " +
                      (active ? fixed3(lsfSum, active) : "-") + " | " +
                      (active ? fixed3(absSum * 4000, active * 10 * 32768) : "-") + " | " + std::to_string(voiced) +
                      " | " + (voiced ? fixed3(fsSum, voiced) : "-") + " |\n";
        }
    }

    const std::string source =
        tablesSource(trainer.lsfBook(), trainer.fourierBook(), baseName(o.manifest), manifest.digest(), schedule.name);
    const std::string sums = shaManifest({{"src/codecs/melpe/tables_2400.cpp", source},
                                          {"data/melpe/training-report-2400.md", report}});
    if (!writeFile(o.out + "/tables_2400.cpp", source) || !writeFile(o.out + "/training-report-2400.md", report) ||
        !writeFile(o.out + "/tables.sha256", sums)) {
        return usage("cannot write to " + o.out);
    }
    return 0;
}

int evaluate(const Options& o, const CorpusManifest& manifest) {
    const std::vector<const CorpusSpeaker*> picked = speakersOf(manifest, o.role);
    if (picked.empty()) {
        return usage("no speaker of the role " + o.role);
    }
    std::vector<SpeakerRun> runs;
    analyseSpeakers(picked, runs, &kTables2400, o.threads);
    if (anyError(runs)) {
        return 2;
    }
    std::string index = "speaker,gender,role,frames,active\n";
    for (size_t i = 0; i < picked.size(); ++i) {
        std::string csv = "frame,active,voiced,gain_q8";
        for (const char* name : {"lsf", "lsfq", "fs", "fsq"}) {
            for (int k = 0; k < 10; ++k) {
                csv += ',';
                csv += name;
                csv += std::to_string(k);
            }
        }
        csv += "\n";
        int64_t active = 0;
        for (size_t n = 0; n < runs[i].frames.size(); ++n) {
            const FrameFeatures& f = runs[i].frames[n];
            active += f.active;
            csv += std::to_string(n) + "," + std::to_string(f.active) + "," + std::to_string(f.voiced) + "," +
                   std::to_string(f.gain);
            for (const int16_t* v : {f.lsf, f.lsfQ, f.fsTarget, f.fsQ}) {
                for (int k = 0; k < 10; ++k) {
                    csv += ',';
                    csv += std::to_string(v[k]);
                }
            }
            csv += "\n";
        }
        if (!writeFile(o.out + "/" + picked[i]->id + ".csv", csv)) {
            return usage("cannot write to " + o.out);
        }
        index += picked[i]->id + "," + picked[i]->gender + "," + picked[i]->role + "," +
                 std::to_string(runs[i].frames.size()) + "," + std::to_string(active) + "\n";
    }
    return writeFile(o.out + "/speakers.csv", index) ? 0 : usage("cannot write to " + o.out);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (argc < 2) {
        return usage("no command");
    }
    o.command = argv[1];
    if (o.command != "train" && o.command != "evaluate" && o.command != "train600") {
        return usage("unknown command " + o.command);
    }
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--manifest" && hasValue) {
            o.manifest = argv[++i];
        } else if (arg == "--out" && hasValue) {
            o.out = argv[++i];
        } else if (arg == "--threads" && hasValue) {
            o.threads = std::atoi(argv[++i]);
            if (o.threads < 1 || o.threads > 256) {
                return usage("--threads takes 1 to 256");
            }
        } else if (arg == "--schedule" && hasValue && o.command != "evaluate") {
            o.schedule = argv[++i];
            if (o.schedule != "full" && o.schedule != "short") {
                return usage("the schedule is full or short");
            }
        } else if (arg == "--rate" && hasValue && o.command == "train") {
            o.rate = argv[++i];
            if (o.rate != "2400" && o.rate != "1200" && o.rate != "all") {
                return usage("the rate is 2400, 1200 or all");
            }
        } else if (arg == "--role" && hasValue && o.command == "evaluate") {
            o.role = argv[++i];
            if (o.role != "heldout" && o.role != "train" && o.role != "all") {
                return usage("the role is heldout, train or all");
            }
        } else {
            return usage("unexpected argument " + arg);
        }
    }
    if (o.manifest.empty() || o.out.empty()) {
        return usage("--manifest and --out are needed");
    }
    if (o.threads == 0) {
        const unsigned hardware = std::thread::hardware_concurrency();
        o.threads = hardware == 0 ? 1 : static_cast<int>(hardware > 256 ? 256 : hardware);
    }

    std::string error;
    const std::optional<CorpusManifest> manifest = CorpusManifest::read(o.manifest, &error);
    if (!manifest) {
        return usage(error);
    }
    if (!manifest->verify(o.command == "evaluate" ? o.role : "all", &error)) {
        std::cerr << "melpe-train: refused: " << error << "\n";
        return 2;
    }
    if (o.command == "evaluate") {
        return evaluate(o, *manifest);
    }
    if (o.command == "train600") {
        return train600(o.manifest, *manifest, o.out, o.threads, o.schedule == "short" ? kShortSchedule : kFullSchedule600);
    }
    if (o.rate != "1200") {
        const int status = train(o, *manifest);
        if (status != 0 || o.rate == "2400") {
            return status;
        }
    }
    return train1200({o.manifest, o.out, o.threads}, *manifest, o.schedule == "short" ? kShortSchedule : kFullSchedule1200);
}
