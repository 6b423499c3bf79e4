/*
 * Trains the 1200 bit/s codebooks from a corpus and writes them with a report and checksums.
 * Speakers are loaded and analysed in parallel, then their active superframes are sorted by
 * voicing into candidate lists, thinned per speaker and handed to the trainer as references into
 * the analysed streams. Held-out speakers are then coded with the finished tables to measure
 * distortion, pitch and gain errors. The report grows through all these stages, and output is
 * written only once it is complete, so an earlier failure leaves no files from this run.
 */
#include "Train1200.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>

#include "CodebookTrainer1200.h"
#include "ParallelFor.h"
#include "SpeakerFeatures.h"
#include "SuperframeFeatures.h"
#include "TableFiles.h"
#include "TrainSupport.h"

namespace {

constexpr int kOffsets = 3;  // streams analysed from sample 0, 180 and 360
// Indexed by SuperframeRecord::pattern(), whose highest bit is the first frame, so the order must
// not change: 6 is VVU.
const char* const kPatternNames[8] = {"UUU", "UUV", "UVU", "UVV", "VUU", "VUV", "VVU", "VVV"};

// Prints the reason and returns 2, the failure status of train1200, so a caller can report and
// return in one statement.
int refuse(const std::string& reason) {
    std::cerr << "melpe-train: " << reason << "\n";
    return 2;
}

struct Speaker {
    // Points into the corpus manifest, which must outlive this record.
    const CorpusSpeaker* who;
    size_t samples = 0;
    std::string error;
};

// Loads the speakers and analyses each from every offset (stream
// kOffsets i + o is speaker i from offset 180 o); false after an error.
bool analyse(const std::vector<const CorpusSpeaker*>& who, int offsets, int threads, std::vector<Speaker>& speakers,
             Streams1200& streams) {
    std::vector<std::vector<int16_t>> samples(who.size());
    speakers.assign(who.size(), Speaker{});
    // Each task writes only to its own index in both vectors, which were sized beforehand, so no
    // lock is needed and the order does not depend on the threads.
    parallelFor(who.size(), threads, [&](size_t i) {
        speakers[i].who = who[i];
        std::optional<std::vector<int16_t>> s = loadSpeaker(*who[i], &speakers[i].error);
        if (s) {
            speakers[i].samples = s->size();
            samples[i] = std::move(*s);
        }
    });
    // Errors are looked at after the threads have joined, so the first failing speaker in list
    // order is reported whatever finished first. An empty string means success, as loadSpeaker
    // sets the error on every path that returns nothing.
    for (const Speaker& s : speakers) {
        if (!s.error.empty()) {
            refuse(s.error);
            return false;
        }
    }
    streams.assign(who.size() * static_cast<size_t>(offsets), {});
    parallelFor(streams.size(), threads, [&](size_t k) {
        // Quotient and remainder undo the stream numbering: with three offsets, stream 7 is
        // speaker 2 from sample 180. Tasks of one speaker share its samples read-only.
        streams[k] = analyseSuperframes(samples[k / static_cast<size_t>(offsets)],
                                        kMelpeBaseFrame * (k % static_cast<size_t>(offsets)));
    });
    for (size_t i = 0; i < who.size(); ++i) {
        std::vector<std::vector<SuperframeRecord>*> own;
        for (int o = 0; o < offsets; ++o) own.push_back(&streams[i * static_cast<size_t>(offsets) + static_cast<size_t>(o)]);
        // The offsets of one speaker are marked together, giving them a common threshold; speakers
        // are kept apart so that a quiet one is not judged by a loud one's level.
        markActive1200(own);
    }
    return true;
}

// The training vectors of one codebook: per speaker its candidates in
// stream order, then an even spread of at most the speaker's cap.
template <typename Ref>
struct Candidates {
    // Must have one entry per speaker before pick is called, in the order of the speakers vector.
    std::vector<std::vector<Ref>> perSpeaker;
    std::vector<Ref> picked;
    // How many candidates of each speaker were picked, for the report's table.
    std::vector<int64_t> kept;
    int64_t fromPrompts = 0;

    // Natural speakers give at most kFramesPerSpeaker each; prompt voices
    // (when `prompts` is set) share at most 40 % of the result evenly.
    void pick(const std::vector<Speaker>& speakers, bool prompts) {
        // Two passes are needed: the prompt cap depends on how many vectors the natural speakers
        // will give in total, counted here after their own cap. Call this once per object, since
        // picked and fromPrompts accumulate.
        int64_t natural = 0, promptCount = 0;
        for (size_t i = 0; i < speakers.size(); ++i) {
            if (speakers[i].who->prompt) {
                ++promptCount;
            } else {
                natural += std::min<int64_t>(static_cast<int64_t>(perSpeaker[i].size()), kFramesPerSpeaker);
            }
        }
        const int64_t promptCap =
            !prompts ? 0 : promptShare(natural, promptCount, kFramesPerSpeaker);
        kept.assign(speakers.size(), 0);
        for (size_t i = 0; i < speakers.size(); ++i) {
            const int64_t cap = speakers[i].who->prompt ? promptCap : kFramesPerSpeaker;
            const int64_t count = static_cast<int64_t>(perSpeaker[i].size());
            // Testing the cap here skips a speaker with no allowance altogether, which is how
            // prompt voices drop out when prompts is false.
            for (int64_t k = 0; k < count && cap > 0; ++k) {
                // The decision uses the position k within the speaker's whole list, so the picks
                // spread over the recording and over all the offsets instead of taking its
                // beginning.
                if (!keptOf(k, count, cap)) continue;
                picked.push_back(perSpeaker[i][static_cast<size_t>(k)]);
                ++kept[i];
            }
            if (speakers[i].who->prompt) fromPrompts += kept[i];
        }
    }
};

// ---- Held-out figures ---------------------------------------------------

constexpr int kBins = 512;

// |A(e^jw)|^2 at the bin centres from the LSFs (Q15) by the sum and
// difference polynomials.
void powerSpectrum(const int16_t* lsf, double* out) {
    double c[10];
    // An LSF of 32768 would be pi, so 8192 is pi/4, or 1000 Hz at the 8000 Hz sample rate.
    for (int k = 0; k < 10; ++k) c[k] = std::cos(M_PI * lsf[k] / 32768.0);
    for (int b = 0; b < kBins; ++b) {
        // Half-bin centres keep w strictly between 0 and pi, from pi/1024 to 1023 pi/1024, so
        // neither leading factor below becomes zero.
        const double w = M_PI * (b + 0.5) / kBins;
        const double cw = std::cos(w);
        // p and q are the squared magnitudes of the two polynomials. Their leading factors come
        // from the fixed roots at z = -1 and z = 1; LSFs 0, 2, 4, 6, 8 are the roots of the first
        // and 1, 3, 5, 7, 9 those of the second.
        double p = 4.0 * std::cos(w / 2) * std::cos(w / 2), q = 4.0 * std::sin(w / 2) * std::sin(w / 2);
        for (int k = 0; k < 10; k += 2) p *= 4.0 * (cw - c[k]) * (cw - c[k]);
        for (int k = 1; k < 10; k += 2) q *= 4.0 * (cw - c[k]) * (cw - c[k]);
        // A is half the sum of the two polynomials, which are 90 degrees apart in phase on the
        // unit circle, so their squared magnitudes add and are divided by 4. The floor keeps the
        // later ratio and logarithm finite when both vanish, as with two equal LSFs on a bin
        // centre.
        out[b] = std::max((p + q) / 4.0, 1e-30);
    }
}

// Spectral distortion in dB over 0-4 kHz.
double spectralDistortion(const int16_t* lsf, const int16_t* coded) {
    double a[kBins], b[kBins];
    powerSpectrum(lsf, a);
    powerSpectrum(coded, b);
    double sum = 0;
    for (int k = 0; k < kBins; ++k) {
        // The LPC spectrum is the inverse of these values, which only flips the sign of d, and
        // squaring removes it. A constant ratio of 2 gives about 3.01 dB.
        const double d = 10.0 * std::log10(b[k] / a[k]);
        sum += d * d;
    }
    return std::sqrt(sum / kBins);
}

// Accumulates distortions so that mean and outlier shares can be taken at the end. Both limits are
// strict, and a frame of 4.5 dB counts in over2 as well as over4.
struct SdStats {
    int64_t frames = 0, over2 = 0, over4 = 0;
    double sum = 0;
    void add(double sd) {
        ++frames;
        sum += sd;
        over2 += sd > 2.0;
        over4 += sd > 4.0;
    }
};

// The format string must hold one conversion for a double. Output beyond 63 characters is cut off.
std::string format(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string sdCells(const SdStats& s) {
    // Without frames the means would divide by zero, so dashes fill the same three columns.
    if (s.frames == 0) return "- | - | -";
    return format("%.3f", s.sum / static_cast<double>(s.frames)) + " | " +
           format("%.2f", 100.0 * static_cast<double>(s.over2) / static_cast<double>(s.frames)) + " | " +
           format("%.2f", 100.0 * static_cast<double>(s.over4) / static_cast<double>(s.frames));
}

struct PitchStats {
    int64_t frames = 0, gross = 0;
    double relSum = 0;
    void add(int16_t p, int16_t q) {
        // The analysed pitch p must not be zero. With p = 6400 and q = 6784 the error is 384 /
        // 6400 = 0.06, which counts as gross.
        const double rel = std::fabs(static_cast<double>(q) - p) / p;
        ++frames;
        relSum += rel;
        gross += rel > 0.05;
    }
    std::string cells() const {
        if (frames == 0) return "0 | - | -";
        return std::to_string(frames) + " | " + format("%.2f", 100.0 * relSum / static_cast<double>(frames)) + " | " +
               format("%.2f", 100.0 * static_cast<double>(gross) / static_cast<double>(frames));
    }
};

// Expects exactly one stream per speaker, at the same index, unlike the training streams. Results
// are gathered in one walk into tallies by pattern, by voiced count and per speaker, then printed.
std::string heldOutSection(const std::vector<Speaker>& speakers, const Streams1200& streams,
                           const melpe_tables_1200& tables, int threads) {
    std::vector<std::vector<CodedSuperframe>> coded(streams.size());
    // Whole streams are coded, pauses included, so that coded[i][k] lines up with record k.
    // Activity is applied later, when the figures are gathered.
    parallelFor(streams.size(), threads, [&](size_t s) { coded[s] = codeStream(streams[s], tables); });

    SdStats byPattern[8], all;
    PitchStats byVoiced[4];
    std::string perSpeaker =
        "| speaker | gender | active superframes | SD (dB) | > 2 dB (%) | > 4 dB (%) | pitch error (%) | gain RMS "
        "error (dB) |\n|---|---|---|---|---|---|---|---|\n";
    double gainSquares = 0;
    int64_t gainValues = 0;
    for (size_t i = 0; i < speakers.size(); ++i) {
        SdStats own;
        PitchStats ownPitch;
        double ownGain = 0;
        int64_t ownGains = 0, active = 0;
        const std::vector<SuperframeRecord>& stream = streams[i];
        for (size_t k = 0; k < stream.size(); ++k) {
            const SuperframeRecord& r = stream[k];
            // One active frame admits all three: pauses inside such a superframe enter the
            // distortion and gain figures too.
            if (!r.active()) continue;
            ++active;
            const CodedSuperframe& c = coded[i][k];
            for (int j = 0; j < 3; ++j) {
                const double sd = spectralDistortion(r.f[j].lsf, c.lsf[j]);
                byPattern[r.pattern()].add(sd);
                all.add(sd);
                own.add(sd);
                // Unvoiced frames are left out of the pitch figures. Within this branch r.voiced()
                // is 1 to 3, so entry 0 of byVoiced stays empty and the table below starts at 1.
                if (!r.f[j].uv) {
                    byVoiced[r.voiced()].add(r.f[j].pitch, c.pitch[j]);
                    ownPitch.add(r.f[j].pitch, c.pitch[j]);
                }
                for (int g = 0; g < 2; ++g) {
                    // The coded gains lie flat, two per frame, so frame 2's second gain is index
                    // 5. Dividing by 256 turns Q8 into dB.
                    const double d = (c.gain[2 * j + g] - r.f[j].gain[g]) / 256.0;
                    ownGain += d * d;
                    ++ownGains;
                }
            }
        }
        // Squares are pooled rather than the speakers' RMS values averaged, so each gain weighs
        // the same in the overall figure.
        gainSquares += ownGain;
        gainValues += ownGains;
        perSpeaker += "| " + speakers[i].who->id + " | " + speakers[i].who->gender + " | " + std::to_string(active) +
                      " | " + sdCells(own) + " | " +
                      (ownPitch.frames ? format("%.2f", 100.0 * ownPitch.relSum / static_cast<double>(ownPitch.frames))
                                       : std::string("-")) +
                      " | " + (ownGains ? format("%.3f", std::sqrt(ownGain / static_cast<double>(ownGains))) : "-") +
                      " |\n";
    }

    std::string out =
        "Each held-out speaker's stream from sample 0 through the encoder's LSF, pitch and gain quantisers with the "
        "trained codebooks; figures over the active superframes (any frame active). Spectral distortion (SD): RMS "
        "over 512 bins of 0-4 kHz of the dB difference between the LPC spectra of the analysed and the coded LSFs, "
        "per frame. Pitch error: |coded - analysed| / analysed over the voiced frames, mean and share above 5 %. "
        "Gain error: RMS over the six gains.\n\n"
        "### LSF spectral distortion by voicing pattern\n\n"
        "| pattern | frames | mean SD (dB) | > 2 dB (%) | > 4 dB (%) |\n|---|---|---|---|---|\n";
    for (int p = 0; p < 8; ++p) {
        out += std::string("| ") + kPatternNames[p] + " | " + std::to_string(byPattern[p].frames) + " | " +
               sdCells(byPattern[p]) + " |\n";
    }
    out += "| all | " + std::to_string(all.frames) + " | " + sdCells(all) + " |\n";
    out += "\n### Pitch by number of voiced frames\n\n| voiced frames | frames | mean error (%) | > 5 % (%) |\n"
           "|---|---|---|---|\n";
    for (int v = 1; v <= 3; ++v) out += "| " + std::to_string(v) + " | " + byVoiced[v].cells() + " |\n";
    out += "\nGain: RMS error " +
           (gainValues ? format("%.3f", std::sqrt(gainSquares / static_cast<double>(gainValues))) : std::string("-")) +
           " dB over " + std::to_string(gainValues) + " gains.\n\n### Per speaker\n\n" + perSpeaker;
    return out;
}

}  // namespace

// Returns 0 on success and 2 after any failure, with the reason already printed. The steps run in
// a fixed order because the report is built along the way and the held-out figures need the
// trained tables.
int train1200(const Train1200Options& o, const CorpusManifest& manifest, const Schedule& schedule) {
    std::string report = "# MELPe 1200 bit/s codebook training\n\n";
    report += "Corpus: " + baseName(o.manifestPath) + " (SHA-256 " + manifest.digest() + "), schedule \"" +
              schedule.name + "\" (" + std::to_string(schedule.growIterations) + " iterations at each size while "
              "growing, " + std::to_string(schedule.finalIterations) + " at full size, " +
              std::to_string(schedule.jointIterations) + " joint rounds).\n\nPackages:\n\n";
    for (const CorpusPackage& p : manifest.packages()) {
        report += "- " + p.name + " " + p.version + " (" + p.licence + ")\n";
    }

    const std::vector<const CorpusSpeaker*> trainers = speakersOf(manifest, "train");
    if (trainers.empty()) {
        return refuse("the manifest has no training speaker");
    }
    std::vector<Speaker> speakers;
    Streams1200 streams;
    if (!analyse(trainers, kOffsets, o.threads, speakers, streams)) {
        return 2;
    }

    // The training vectors of each codebook, by the pattern rules.
    Candidates<SuperframeRef> gain, pitch3, pitch2, joint;
    Candidates<FrameRef> unvoiced, voiced;
    for (auto* c : {&gain, &pitch3, &pitch2, &joint}) c->perSpeaker.resize(speakers.size());
    for (auto* c : {&unvoiced, &voiced}) c->perSpeaker.resize(speakers.size());
    std::vector<int64_t> superframes(speakers.size()), activeOf(speakers.size());
    for (size_t i = 0; i < speakers.size(); ++i) {
        for (int o = 0; o < kOffsets; ++o) {
            // Same numbering as in analyse. The candidates store this stream index and a position
            // instead of copying vectors, so streams must stay unchanged until training is done.
            const uint32_t s = static_cast<uint32_t>(i * kOffsets + static_cast<size_t>(o));
            for (uint32_t k = 0; k < streams[s].size(); ++k) {
                const SuperframeRecord& r = streams[s][k];
                ++superframes[i];
                // Pauses are counted in the table but give no candidates to any codebook.
                if (!r.active()) continue;
                ++activeOf[i];
                const int voicedFrames = r.voiced();
                gain.perSpeaker[i].push_back({s, k});
                if (voicedFrames == 3) pitch3.perSpeaker[i].push_back({s, k});
                if (voicedFrames == 2) pitch2.perSpeaker[i].push_back({s, k});
                if (voicedFrames >= 2) joint.perSpeaker[i].push_back({s, k});
                for (uint32_t j = 0; j < 3; ++j) {
                    // A superframe can be active through one frame alone, so the LSF candidates
                    // check each frame as well.
                    if (!r.f[j].active) continue;
                    // In UVU all three frames qualify, the middle one for the voiced list. In VUV
                    // only frame 2 does, because frames 0 and 1 are left to interpolation and
                    // residual.
                    const bool direct = voicedFrames <= 1 || j == 2;  // coded by a codebook of its own
                    if (!direct) continue;
                    (r.f[j].uv ? unvoiced : voiced).perSpeaker[i].push_back({s, k, j});
                }
            }
        }
    }
    // The flag says whether prompt voices may contribute: the gain and pitch lists take natural
    // speakers only.
    gain.pick(speakers, false);
    pitch3.pick(speakers, false);
    pitch2.pick(speakers, false);
    joint.pick(speakers, true);
    unvoiced.pick(speakers, true);
    voiced.pick(speakers, true);
    if (gain.picked.empty() || unvoiced.picked.empty() || voiced.picked.empty()) {
        return refuse("no active speech of every kind in the training speakers");
    }

    report += "\n## Training speakers\n\nEach speaker's stream is analysed three times, from sample 0, 180 and 360, so "
              "that every frame of speech is seen in each position of a superframe; the counts below add the three. "
              "Frames are active at most 30 dB below the speaker's 95th-percentile gain (and above 20 dB), "
              "superframes when any frame is; the voicing pattern is the front end's. At most " +
              std::to_string(kFramesPerSpeaker) + " vectors of a speaker, spread evenly, train each codebook. Gains "
              "and pitch train on natural speech only; prompt voices train the LSF codebooks, together giving at "
              "most 40 % of each one's vectors. Unvoiced and voiced LSFs: the active frames each codebook codes on "
              "its own (every frame of a pattern with at most one voiced frame, frame 2 of the others). "
              "Interpolation and residual: active superframes with two or three voiced frames.\n\n"
              "| speaker | gender | kind | files | seconds | superframes | active | gain | pitch 3V | pitch 2V | "
              "unvoiced LSF | voiced LSF | interpolation |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (size_t i = 0; i < speakers.size(); ++i) {
        const CorpusSpeaker& w = *speakers[i].who;
        report += "| " + w.id + " | " + w.gender + " | " + (w.prompt ? "prompt" : "natural") + " | " +
                  std::to_string(w.files.size()) + " | " + fixed3(static_cast<int64_t>(speakers[i].samples), 8000) +
                  " | " + std::to_string(superframes[i]) + " | " + std::to_string(activeOf[i]) + " | " +
                  std::to_string(gain.kept[i]) + " | " + std::to_string(pitch3.kept[i]) + " | " +
                  std::to_string(pitch2.kept[i]) + " | " + std::to_string(unvoiced.kept[i]) + " | " +
                  std::to_string(voiced.kept[i]) + " | " + std::to_string(joint.kept[i]) + " |\n";
    }
    // The divisor is at least 1, so an empty list reports a share of zero instead of dividing by
    // zero.
    auto share = [](const auto& c) {
        return std::to_string(c.picked.size()) + " vectors (" +
               fixed3(c.fromPrompts * 100, std::max<int64_t>(1, static_cast<int64_t>(c.picked.size()))) +
               " % from prompt voices)";
    };
    report += "\nGain: " + std::to_string(gain.picked.size()) + " vectors. Pitch: " +
              std::to_string(pitch3.picked.size()) + " three-voiced and " + std::to_string(pitch2.picked.size()) +
              " two-voiced. Unvoiced LSFs: " + share(unvoiced) + ". Voiced LSFs: " + share(voiced) +
              ". Interpolation and residual: " + share(joint) + ".\n";

    // Receives the report's address and the streams the references index, so both must outlive it.
    // Training is finished before its tables are used below.
    CodebookTrainer1200 trainer(o.threads, schedule, &report, streams);
    trainer.trainGain(gain.picked);
    trainer.trainPitch(pitch3.picked, pitch2.picked);
    trainer.trainUnvoicedLsf(unvoiced.picked);
    trainer.trainVoicedLsf(voiced.picked);
    trainer.trainInterpolation(joint.picked);

    report += "\n## Held-out speakers\n\n";
    const std::vector<const CorpusSpeaker*> heldOut = speakersOf(manifest, "heldout");
    if (heldOut.empty()) {
        report += "None in this corpus.\n";
    } else {
        std::vector<Speaker> held;
        Streams1200 heldStreams;
        // A single offset is enough for measuring, and gives the one stream per speaker that
        // heldOutSection relies on.
        if (!analyse(heldOut, 1, o.threads, held, heldStreams)) {
            return 2;
        }
        report += heldOutSection(held, heldStreams, trainer.tables(), o.threads);
    }

    // Borrows pointers to the trainer's codebooks in the member order of Books1200; several
    // members have the same type, so a swap would compile unnoticed.
    const Books1200 books = {&trainer.pitch3(), &trainer.pitch2(),  &trainer.unvoiced(), &trainer.voiced(),
                             &trainer.interp(), &trainer.residual(), &trainer.gain()};
    const std::string source = tablesSource1200(books, baseName(o.manifestPath), manifest.digest(), schedule.name);
    // The checksums cover the exact strings written below, so the report must not be extended
    // after this point. The listed paths are the files' places in the source tree, not those under
    // o.out.
    const std::string sums = shaManifest({{"src/codecs/melpe/tables_1200.cpp", source},
                                          {"data/melpe/training-report-1200.md", report}});
    // The writes stop at the first failure and the checksum file comes last, so it is not written
    // when either of the files it describes could not be.
    if (!writeFile(o.out + "/tables_1200.cpp", source) || !writeFile(o.out + "/training-report-1200.md", report) ||
        !writeFile(o.out + "/tables-1200.sha256", sums)) {
        return refuse("cannot write to " + o.out);
    }
    return 0;
}
