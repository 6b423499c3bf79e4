/*
 * Turns training speech into 600 bit/s codebooks and measures them on speakers kept out of
 * training. Speech is loaded and analysed in parallel into superframes of two halves; a first pass
 * over them counts active material, and a second uses those counts to pick an even share per
 * speaker and sort it into LSF sets and gain variants. The trainer consumes those sets, and its
 * finished books then drive a second analysis, of the held-out speakers, for the quantisation
 * figures. One report string is built up along the way and must be complete before it is hashed.
 * Files are written at the very end, so an earlier refusal leaves the output directory untouched.
 */
#include "Train600.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <vector>

#include "CodebookTrainer600.h"
#include "ParallelFor.h"
#include "SpeakerFeatures.h"
#include "SpeakerFeatures600.h"
#include "TableFiles.h"
#include "TrainSupport.h"
#include "codecs/melpe/lpc.h"

namespace {

// One offset per frame of a superframe; the report text spells out the resulting start samples, so
// the two must change together.
constexpr int kOffsets = 4;

// Working data of one speaker. The samples live only until the analysis is done, so sampleCount
// keeps their number for the report's seconds column. Only the offsets that were asked for are
// filled; a held-out speaker has offsets[0] alone. A non-empty error marks a failed load.
struct Speaker600 {
    std::vector<int16_t> samples;
    size_t sampleCount = 0;
    std::vector<Superframe600> offsets[kOffsets];
    std::string error;
};

// Loads the speakers and analyses each from the first `offsetCount` frame
// offsets, in parallel; false (with the error on standard error) when a
// file cannot be read.
bool analyse(const std::vector<const CorpusSpeaker*>& speakers, std::vector<Speaker600>& runs, int offsetCount,
             const melpe_tables_600* tables, int threads) {
    // Sized before the jobs start, so that each job writes to its own element and the vector never
    // reallocates under them.
    runs.resize(speakers.size());
    parallelFor(speakers.size(), threads, [&](size_t i) {
        std::optional<std::vector<int16_t>> samples = loadSpeaker(*speakers[i], &runs[i].error);
        if (samples) {
            runs[i].samples = std::move(*samples);
            runs[i].sampleCount = runs[i].samples.size();
        }
    });
    // Errors are looked at after all loads have ended and in speaker order, so the message shown
    // does not depend on which thread failed first.
    for (const Speaker600& run : runs) {
        if (!run.error.empty()) {
            std::cerr << "melpe-train: " << run.error << "\n";
            return false;
        }
    }
    // One job per speaker and offset, so a long speaker does not hold a single thread for all its
    // offsets. With four offsets, job 6 is speaker 6 / 4 = 1 at offset 6 % 4 = 2, which starts two
    // base frames (360 samples) in.
    const size_t jobs = speakers.size() * static_cast<size_t>(offsetCount);
    parallelFor(jobs, threads, [&](size_t j) {
        Speaker600& run = runs[j / static_cast<size_t>(offsetCount)];
        const size_t offset = j % static_cast<size_t>(offsetCount);
        run.offsets[offset] = analyseStream600(run.samples, offset * kMelpeBaseFrame, tables);
    });
    // The jobs of one speaker all read the same samples, so these can be released only once every
    // job has finished.
    for (Speaker600& run : runs) {
        run.samples.clear();
        run.samples.shrink_to_fit();
    }
    return true;
}

std::string decimal2(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

// |A(e^jw)|^2 of the predictor of the LSFs at 256 frequencies from 0 to
// just below 4 kHz.
void lpcPower(const int16_t* lsf, double* power) {
    // The coefficients are in Q12 (4096 is 1.0), and a[k] belongs to delay k + 1; the leading
    // coefficient 1 is not stored, which is why the real part starts at 1.
    int16_t a[10];
    lsf_to_lpc(lsf, a);
    for (int i = 0; i < 256; ++i) {
        const double w = M_PI * i / 256;
        double re = 1, im = 0;
        for (int k = 0; k < 10; ++k) {
            re += a[k] / 4096.0 * std::cos(w * (k + 1));
            im -= a[k] / 4096.0 * std::sin(w * (k + 1));
        }
        power[i] = re * re + im * im;
    }
}

// Spectral distortion (dB) between the LPC envelopes of two LSF sets.
double spectralDistortion(const int16_t* lsf, const int16_t* lsfQ) {
    double p[256], q[256];
    lpcPower(lsf, p);
    lpcPower(lsfQ, q);
    double sum = 0;
    for (int i = 0; i < 256; ++i) {
        // The arrays hold |A|^2 and the envelope is its inverse, so q / p is the unquantised
        // envelope over the quantised one. Swapping them would only flip the sign of d, which the
        // square removes.
        const double d = 10 * std::log10(q[i] / p[i]);
        sum += d * d;
    }
    return std::sqrt(sum / 256);
}

// Sums over the frames of one class, divided by `frames` when printed. A frame above 4 dB counts
// in both over2 and over4.
struct ClassFigures {
    int64_t frames = 0, over2 = 0, over4 = 0, weighted = 0;
    double sd = 0;
};

// Errors are summed over every gain of a superframe, so a mean divides by superframes times
// kGainDim600, not by superframes alone.
struct GainFigures {
    int64_t superframes = 0;
    double squared = 0, absolute = 0;
};

// Expects runs[i] to belong to heldOut[i] and to have been analysed with the trained tables, since
// lsfQ and gainQ are what it judges. With no held-out speaker it returns before touching runs,
// which may then be empty.
std::string heldOutReport(const std::vector<const CorpusSpeaker*>& heldOut, const std::vector<Speaker600>& runs) {
    std::string report = "\n## Held-out speakers\n\n";
    if (heldOut.empty()) {
        return report + "None in this corpus.\n";
    }
    report += "The held-out speakers' streams run through the whole 600 bit/s encoder with the trained codebooks "
              "(offset 0). LSFs: per frame of every active half, by the half's class, the spectral distortion "
              "between the LPC envelopes of the unquantised and the quantised LSFs (256 frequencies, 0-4 kHz) and "
              "the training distortion (sum of w d^2, d in Q19, / 2^24). Gains: per active superframe, by variant, "
              "the error of the eight quantised gains in dB.\n\n| speaker | gender | superframes | active |\n"
              "|---|---|---|---|\n";
    // Indexed by half class and then by the reduced flag.
    ClassFigures classes[6][2];
    GainFigures gains[3];
    for (size_t i = 0; i < heldOut.size(); ++i) {
        int64_t active = 0;
        for (const Superframe600& s : runs[i].offsets[0]) {
            const bool any = halfActive(s, 0) || halfActive(s, 1);
            active += any;
            for (int h = 0; h < 2; ++h) {
                if (!halfActive(s, h)) continue;
                ClassFigures& c = classes[s.idx.half_class[h]][s.idx.reduced[h]];
                // Half 0 covers frames 0 and 1, half 1 frames 2 and 3.
                for (int f = 2 * h; f < 2 * h + 2; ++f) {
                    const double sd = spectralDistortion(s.lsf[f], s.lsfQ[f]);
                    ++c.frames;
                    c.sd += sd;
                    c.over2 += sd > 2;
                    c.over4 += sd > 4;
                    int64_t e = 0;
                    for (int k = 0; k < 10; ++k) {
                        // Multiplying by 16 takes the Q15 difference to Q19, in 64 bits because
                        // the weighted square outgrows 32. A difference of 100 gives d = 1600;
                        // with weight 4096 the term is 10485760000, which the shift by 24 turns
                        // into 625.
                        const int64_t d = (static_cast<int64_t>(s.lsf[f][k]) - s.lsfQ[f][k]) * 16;
                        e += s.weight[f][k] * d * d;
                    }
                    // Shifted once per frame, after the ten terms are added, so the fraction is
                    // lost once and not for each LSF.
                    c.weighted += e >> 24;
                }
            }
            if (any) {
                GainFigures& g = gains[s.idx.gain_variant];
                ++g.superframes;
                for (int k = 0; k < kGainDim600; ++k) {
                    // Gains are in Q8 dB: a difference of 128 is half a dB.
                    const double d = (s.gain[k] - s.gainQ[k]) / 256.0;
                    g.squared += d * d;
                    g.absolute += std::fabs(d);
                }
            }
        }
        report += "| " + heldOut[i]->id + " | " + heldOut[i]->gender + " | " +
                  std::to_string(runs[i].offsets[0].size()) + " | " + std::to_string(active) + " |\n";
    }
    report += "\n| LSF set | frames | spectral distortion (dB) | over 2 dB | over 4 dB | training distortion |\n"
              "|---|---|---|---|---|---|\n";
    for (int c = 0; c < 6; ++c) {
        for (int r = 0; r < 2; ++r) {
            const ClassFigures& f = classes[c][r];
            const std::string name = "class " + std::to_string(c) + (r ? ", reduced" : (c == 0 ? ", four stages" : ", full"));
            // A combination no held-out frame used still gets its row, with dashes in place of a
            // division by zero.
            if (f.frames == 0) {
                report += "| " + name + " | 0 | - | - | - | - |\n";
                continue;
            }
            const double n = static_cast<double>(f.frames);
            report += "| " + name + " | " + std::to_string(f.frames) + " | " + decimal2(f.sd / n) + " | " +
                      decimal2(100.0 * f.over2 / n) + " % | " + decimal2(100.0 * f.over4 / n) + " % | " +
                      fixed3(f.weighted, f.frames) + " |\n";
        }
    }
    report += "\n| gain variant | superframes | RMS error (dB) | mean absolute error (dB) |\n|---|---|---|---|\n";
    for (int v = 0; v < 3; ++v) {
        const GainFigures& g = gains[v];
        const double n = static_cast<double>(g.superframes) * static_cast<int>(kGainDim600);
        report += "| " + std::to_string(v) + " | " + std::to_string(g.superframes) + " | " +
                  (g.superframes ? decimal2(std::sqrt(g.squared / n)) : "-") + " | " +
                  (g.superframes ? decimal2(g.absolute / n) : "-") + " |\n";
    }
    return report;
}

}  // namespace

// Expects outDir to exist, since opening the output files creates no directory. Each early return
// comes before the first write.
int train600(const std::string& manifestPath, const CorpusManifest& manifest, const std::string& outDir, int threads,
             const Schedule& schedule) {
    std::string report;
    report += "# MELPe 600 bit/s codebook training\n\n";
    // Only the manifest's file name goes in, and the thread count is left out, so neither the
    // corpus location nor the machine changes the report's bytes.
    report += "Corpus: " + baseName(manifestPath) + " (SHA-256 " + manifest.digest() + "), schedule \"" +
              schedule.name + "\" (" + std::to_string(schedule.growIterations) +
              " iterations at each size while growing, " + std::to_string(schedule.finalIterations) +
              " at full size, " + std::to_string(schedule.jointIterations) + " joint rounds).\n\nPackages:\n\n";
    for (const CorpusPackage& p : manifest.packages()) {
        report += "- " + p.name + " " + p.version + " (" + p.licence + ")\n";
    }
    report += "\nEvery training vector is assigned by the encoder's own searches, which keep eight survivors per "
              "stage ranked by error; among equal errors the candidate generated first ranks higher (the first stage "
              "generates its vectors in index order, a later stage survivor by survivor in rank order, each with "
              "every stage vector in index order; the one-stage gain codebook keeps the first best vector).\n";

    const std::vector<const CorpusSpeaker*> trainers = speakersOf(manifest, "train");
    if (trainers.empty()) {
        std::cerr << "melpe-train: the manifest has no training speaker\n";
        return 2;
    }
    std::vector<Speaker600> runs;
    std::cerr << "melpe-train: analysing " << trainers.size() << " training speakers at 600 bit/s\n";
    // No codebooks are passed for training speech: the code below reads the unquantised LSFs,
    // weights and gains and the mode indices, not lsfQ or gainQ.
    if (!analyse(trainers, runs, kOffsets, nullptr, threads)) {
        return 2;
    }

    // Halves with an active frame, per speaker, in stream order (offset by
    // offset); prompt voices together give at most 40 % of the LSF halves.
    constexpr int64_t kHalvesPerSpeaker = 2 * kFramesPerSpeaker;
    // Totals over all four offsets. They need a pass of their own, because keptOf must know a
    // speaker's full count before the first pick, and the prompt cap depends on every natural
    // speaker.
    std::vector<int64_t> halvesOf(trainers.size()), superframesOf(trainers.size());
    int64_t naturalHalves = 0, prompts = 0;
    for (size_t i = 0; i < trainers.size(); ++i) {
        for (const std::vector<Superframe600>& offset : runs[i].offsets) {
            for (const Superframe600& s : offset) {
                halvesOf[i] += halfActive(s, 0) + halfActive(s, 1);
                superframesOf[i] += halfActive(s, 0) || halfActive(s, 1);
            }
        }
        if (trainers[i]->prompt) {
            ++prompts;
        } else {
            // Counts what a natural speaker will really contribute after the cap, so the prompt
            // share is measured against kept halves.
            naturalHalves += std::min(halvesOf[i], kHalvesPerSpeaker);
        }
    }
    // For example, natural speakers with 150000 and 60000 active halves count as 140000 + 60000 =
    // 200000; two prompt voices then get 200000 * 2 / 3 / 2 = 66666 each, together 133332 of
    // 333332, or 40 %. Without active natural speech the cap is 0 and prompt voices keep nothing.
    const int64_t promptCap = promptShare(naturalHalves, prompts, kHalvesPerSpeaker);

    report += "\n## Training speakers\n\nEach speaker's stream is analysed from samples 0, 180, 360 and 540, so every "
              "frame is seen in each position of a superframe (90 ms). A half (two frames) or a superframe is active "
              "when one of its frames lies at most 30 dB below the speaker's 95th-percentile gain (and above 20 dB). "
              "Voicing, half classes and modes are the encoder's own.\n\n"
              "At most " + std::to_string(kHalvesPerSpeaker) + " active halves and " +
              std::to_string(kFramesPerSpeaker) + " active superframes of a speaker, spread evenly, train the "
              "codebooks. Prompt voices train the LSF sets only, with at most " + std::to_string(promptCap) +
              " halves each, so that together they give at most 40 % of the LSF halves; the gain codebooks are "
              "trained on natural speech only.\n\n"
              "| speaker | gender | kind | files | seconds | superframes | active halves | LSF halves | "
              "gain superframes |\n|---|---|---|---|---|---|---|---|---|\n";
    // Set 0 is class 0, sets 1 to 5 are classes 1 to 5 in full, and sets 6 to 10 the same classes
    // reduced.
    std::vector<LsfHalf600> sets[11];
    std::vector<GainSample600> gainSets[3];
    int64_t promptLsf = 0, lsfTotal = 0;
    for (size_t i = 0; i < trainers.size(); ++i) {
        const bool prompt = trainers[i]->prompt;
        const int64_t cap = prompt ? promptCap : kHalvesPerSpeaker;
        int64_t k = 0, kSuper = 0, kept = 0, keptGains = 0, total = 0;
        for (const std::vector<Superframe600>& offset : runs[i].offsets) {
            total += static_cast<int64_t>(offset.size());
            for (const Superframe600& s : offset) {
                for (int h = 0; h < 2; ++h) {
                    // The order of the tests matters: k advances on active halves only, matching
                    // how halvesOf was counted. With 10 active halves and a cap of 4, keptOf picks
                    // k = 2, 4, 7 and 9.
                    if (!halfActive(s, h) || !keptOf(k++, halvesOf[i], cap)) continue;
                    LsfHalf600 x;
                    for (int f = 0; f < 2; ++f) {
                        std::copy(s.lsf[2 * h + f], s.lsf[2 * h + f] + 10, x.lsf + 10 * f);
                        std::copy(s.weight[2 * h + f], s.weight[2 * h + f] + 10, x.weight + 10 * f);
                    }
                    x.stages = s.idx.lsf_stages[h];
                    const int c = s.idx.half_class[h];
                    // Class 3 goes to set 3, or to set 8 when reduced; class 0 ignores the flag.
                    // The usage count and the training loop further down rely on the same
                    // numbering.
                    sets[c == 0 ? 0 : (s.idx.reduced[h] ? 5 + c : c)].push_back(x);
                    ++kept;
                }
                // Superframes are thinned with their own counter, independently of the halves, so
                // a superframe may train a gain codebook though neither of its halves was kept.
                // Testing `prompt` first keeps prompt voices out of the gain sets.
                if (prompt || !(halfActive(s, 0) || halfActive(s, 1)) ||
                    !keptOf(kSuper++, superframesOf[i], kFramesPerSpeaker)) {
                    continue;
                }
                GainSample600 g;
                std::copy(s.gain, s.gain + kGainDim600, g.gain);
                gainSets[s.idx.gain_variant].push_back(g);
                ++keptGains;
            }
        }
        promptLsf += prompt ? kept : 0;
        lsfTotal += kept;
        report += "| " + trainers[i]->id + " | " + trainers[i]->gender + " | " + (prompt ? "prompt" : "natural") +
                  " | " + std::to_string(trainers[i]->files.size()) + " | " +
                  fixed3(static_cast<int64_t>(runs[i].sampleCount), 8000) + " | " + std::to_string(total) +
                  " | " + std::to_string(halvesOf[i]) + " | " + std::to_string(kept) + " | " +
                  std::to_string(keptGains) + " |\n";
    }
    // Frees the features before the training, and lets the held-out analysis start from fresh
    // elements, since its resize would otherwise keep old ones.
    runs.clear();
    // Also keeps the percentage below from dividing by zero.
    if (lsfTotal == 0) {
        std::cerr << "melpe-train: no active frame in the training speech\n";
        return 2;
    }
    report += "\nLSF halves: " + std::to_string(lsfTotal) + ", " + std::to_string(promptLsf) + " of them (" +
              fixed3(promptLsf * 100, lsfTotal) + " %) from prompt voices. A set that no voicing entry codes a "
              "half with is never used by the encoder or the decoder.\n\n| LSF set | voicing entries using it | "
              "halves |\n|---|---|---|\n";
    int entriesOf[11] = {};
    for (int16_t v = 0; v < kVoicingEntries600; ++v) {
        melpe_indices_600 idx = {};
        idx.voicing = v;
        mode_600(&idx);
        // Flags, not counts: an entry whose two halves share a set adds one to that set, while an
        // entry with two different sets adds one to each.
        bool uses[11] = {};
        for (int h = 0; h < 2; ++h) {
            const int c = idx.half_class[h];
            uses[c == 0 ? 0 : (idx.reduced[h] ? 5 + c : c)] = true;
        }
        for (int set = 0; set < 11; ++set) entriesOf[set] += uses[set];
    }
    for (int set = 0; set < 11; ++set) {
        report += "| " + lsfSetName600(set) + " | " + std::to_string(entriesOf[set]) + " | " +
                  std::to_string(sets[set].size()) + " |\n";
    }
    report += "\n| gain variant | modes | superframes |\n|---|---|---|\n| 0 | 0-1 | " +
              std::to_string(gainSets[0].size()) + " |\n| 1 | 2-4 | " + std::to_string(gainSets[1].size()) +
              " |\n| 2 | 5 | " + std::to_string(gainSets[2].size()) + " |\n";

    CodebookTrainer600 trainer(threads, schedule, &report);
    for (int set = 0; set < 11; ++set) {
        std::cerr << "melpe-train: training the LSF set " << lsfSetName600(set) << "\n";
        // Undoes the set numbering: set 5 is class 5 in full, set 8 is class 3 reduced.
        trainer.trainLsf(set <= 5 ? set : set - 5, set > 5, sets[set]);
    }
    for (int v = 0; v < 3; ++v) {
        std::cerr << "melpe-train: training gain variant " << v << "\n";
        trainer.trainGain(v, gainSets[v]);
    }

    // Taken after the last training call, so the held-out speakers are coded with the finished
    // codebooks.
    const Tables600View view(trainer.books());
    const std::vector<const CorpusSpeaker*> heldOut = speakersOf(manifest, "heldout");
    std::cerr << "melpe-train: judging on " << heldOut.size() << " held-out speakers\n";
    if (!heldOut.empty() && !analyse(heldOut, runs, 1, view.tables(), threads)) {
        return 2;
    }
    report += heldOutReport(heldOut, runs);

    const std::string source = tablesSource600(trainer.books(), baseName(manifestPath), manifest.digest(), schedule.name);
    // Hashes the report as it stands here, so nothing may be appended to it after this point. The
    // sums name the files by their src/ and data/ paths, not by their place in outDir.
    const std::string sums = shaManifest({{"src/codecs/melpe/tables_600.cpp", source},
                                          {"data/melpe/training-report-600.md", report}});
    // The sums go last and only when both other writes succeeded; after a failure, files already
    // written stay in place.
    if (!writeFile(outDir + "/tables_600.cpp", source) || !writeFile(outDir + "/training-report-600.md", report) ||
        !writeFile(outDir + "/tables-600.sha256", sums)) {
        std::cerr << "melpe-train: cannot write to " << outDir << "\n";
        return 2;
    }
    return 0;
}
