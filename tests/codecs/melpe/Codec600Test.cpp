// MELPe 600 bit/s: voicing patterns and modes, the field layout and its
// permutations, the vector searches against exhaustive ones on small
// codebooks, the pitch contours, and speech through melpe_encode and
// melpe_decode with clean and damaged frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "MelpeTestSupport.h"
#include "codecs/melpe/decoder_state.h"
#include "codecs/melpe/melpe.h"
#include "codecs/melpe/melpe_state.h"
#include "codecs/melpe/quantiser_600.h"
#include "codecs/melpe/unpack_600.h"
#include "support/TestPaths.h"

namespace {

using Samples = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;

// One coded frame spans four base frames of 180 samples, 90 ms at 8000 Hz. Its 54 bits give 54 /
// 0.09 s = 600 bit/s and travel in seven bytes, which leaves two bits over.
constexpr int kRate600 = 600;
constexpr int kFrame = 720;
constexpr int kBytes = 7;

Samples goldenSpeech() {
    return libaudiotest::readSamples(std::string(testpaths::kMelpeGoldenDir) + "/speech.raw");
}

// Taken by value because coding with the pre-processor on may rewrite the samples; the caller
// keeps its own vector for later comparisons.
Bytes encodeAll(Samples samples) {
    return melpetest::encodeAll(std::move(samples), kRate600);
}

Samples decodeAll(const Bytes& bits) {
    return melpetest::decodeAll(bits, kRate600);
}

using melpetest::blockLevels;

// Sums the widths that mode_600 chose for half h of the superframe. Call it only after mode_600,
// since the stage counts and widths depend on the voicing entry.
int lsfBits(const melpe_indices_600& idx, int h) {
    int bits = 0;
    for (int s = 0; s < idx.lsf_stages[h]; ++s) bits += idx.lsf_bits[h][s];
    return bits;
}

int gainBits(const melpe_indices_600& idx) {
    int bits = 0;
    for (int s = 0; s < idx.gain_stages; ++s) bits += idx.gain_bits[s];
    return bits;
}

// A five-bit pitch index brings a two-bit position and a one-bit contour with it, so 5 stands for
// 5 + 2 + 1 = 8 bits on the wire. The other widths, 0 and 6, stand for themselves.
int pitchBits(const melpe_indices_600& idx) {
    return idx.pitch_bits == 5 ? 8 : idx.pitch_bits;
}

// Indices of voicing entry v with every field drawn within its width.
melpe_indices_600 randomIndices(int v, std::mt19937& rng) {
    // Zeroed first, so that stages and pitch fields the mode does not use hold 0; sameIndices
    // compares those too.
    melpe_indices_600 idx = {};
    idx.voicing = static_cast<int16_t>(v);
    // Must come before the draws: it derives the mode, the stage counts and the field widths from
    // the voicing entry.
    mode_600(&idx);
    // A width of n bits gives 0 to 2^n - 1, for example 0 to 31 for five bits. A width of 0 gives
    // 0 without advancing the generator.
    auto draw = [&](int bits) { return static_cast<int16_t>(bits == 0 ? 0 : rng() % (1u << bits)); };
    if (idx.pitch_bits != 0) idx.pitch_index = draw(idx.pitch_bits);
    if (idx.pitch_bits == 5) {
        idx.pitch_position = draw(2);
        idx.pitch_contour = draw(1);
    }
    for (int h = 0; h < 2; ++h)
        for (int s = 0; s < idx.lsf_stages[h]; ++s) idx.lsf_index[h][s] = draw(idx.lsf_bits[h][s]);
    for (int s = 0; s < idx.gain_stages; ++s) idx.gain_index[s] = draw(idx.gain_bits[s]);
    return idx;
}

// Compares the whole struct byte for byte, so an unpacker that left rubbish in a field unused by
// the mode would fail here.
bool sameIndices(const melpe_indices_600& a, const melpe_indices_600& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST(Melpe600Test, VoicingPicksTheEntryAndTheModeItsWidths) {
    // Each case gives the band voicing of four frames and what must follow from it: the entry
    // chosen, its mode, the class of each half, and the bit widths.
    struct Case {
        const char* name;
        int16_t bpvc[4][5];
        int16_t entry;
        int16_t mode;
        int16_t classes[2];
        int lsfBits[2];
        int gainBits;
        int pitchBits;
    };
    // 1.0 in Q14. The voicing threshold of 9830 is 0.6 in the same scale, and a value equal to it
    // counts as unvoiced.
    const int16_t V = 16384;
    // Modes trade bits between fields within the same total. Four unvoiced frames use 5 + 0 + 18 +
    // 18 + 13 = 54 bits, four voiced ones 5 + 8 + 16 + 16 + 9 = 54.
    const Case cases[] = {
        {"four unvoiced", {{0}, {0}, {0}, {0}}, 13, 0, {0, 0}, {18, 18}, 7 + 6, 0},
        {"four voiced", {{V, V, V, V, V}, {V, V, V, V, V}, {V, V, V, V, V}, {V, V, V, V, V}}, 22, 5, {5, 5}, {16, 16}, 9, 8},
        {"band 0 at 9830 is unvoiced",
         {{9830, V, V, V, V}, {9830, V, V, V, V}, {9830, V, V, V, V}, {9830, V, V, V, V}}, 13, 0, {0, 0}, {18, 18}, 13, 0},
        {"band 0 at 9831 is voiced", {{9831, 0, 0, 0, 0}, {9831, 0, 0, 0, 0}, {9831, 0, 0, 0, 0}, {9831, 0, 0, 0, 0}},
         5, 5, {3, 3}, {16, 16}, 9, 8},
        {"voicing starts in frame 1", {{0}, {V, V, V, 0, 0}, {V, V, V, 0, 0}, {V, V, V, 0, 0}}, 31, 4, {1, 4}, {15, 15}, 11, 8},
        {"one voiced frame", {{0}, {0}, {0}, {V, V, V, V, V}}, 8, 1, {0, 1}, {14, 16}, 13, 6},
        {"equal distances snap to the fuller pattern",
         {{V, V, 0, V, 0}, {V, V, 0, V, 0}, {V, V, 0, V, 0}, {V, V, 0, V, 0}}, 22, 5, {5, 5}, {16, 16}, 9, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        melpe_frame_params par[4] = {};
        for (int f = 0; f < 4; ++f) std::copy(c.bpvc[f], c.bpvc[f] + 5, par[f].bpvc);
        melpe_indices_600 idx = {};
        // Picks the nearest pattern and also writes it back into par, which the band checks below
        // rely on.
        idx.voicing = quant_voicing_600(par);
        mode_600(&idx);
        EXPECT_EQ(idx.voicing, c.entry);
        EXPECT_EQ(idx.mode, c.mode);
        EXPECT_EQ(idx.half_class[0], c.classes[0]);
        EXPECT_EQ(idx.half_class[1], c.classes[1]);
        EXPECT_EQ(lsfBits(idx, 0), c.lsfBits[0]);
        EXPECT_EQ(lsfBits(idx, 1), c.lsfBits[1]);
        EXPECT_EQ(gainBits(idx), c.gainBits);
        EXPECT_EQ(pitchBits(idx), c.pitchBits);
        for (int f = 0; f < 4; ++f) {
            for (int b = 0; b < 5; ++b) {
                // A table row holds five bits per frame with band 0 on top, hence the shift by 4 -
                // b. A value of 24, binary 11000, would mean bands 0 and 1 voiced and the rest
                // unvoiced.
                EXPECT_EQ(par[f].bpvc[b], ((kVoicing600[c.entry][f] >> (4 - b)) & 1) ? 16384 : 0) << f << "," << b;
            }
            EXPECT_EQ(par[f].uv_flag, par[f].bpvc[0] == 0 ? 1 : 0);
        }
    }
}

TEST(Melpe600Test, EveryEntryFillsFiftyFourBitsThatRoundTrip) {
    // The permutations are permutations of the layout that keep the voicing
    // index in front.
    for (int m = 0; m < 6; ++m) {
        // Sorting a copy and comparing it with 0 to 53 proves that each position occurs exactly
        // once, so no bit is lost or written twice.
        std::vector<int16_t> sorted(kPermutation600[m], kPermutation600[m] + kFrameBits600);
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < kFrameBits600; ++i) ASSERT_EQ(sorted[i], i) << "mode " << m;
        // The reader needs the voicing index to learn the mode, and the mode to know which
        // permutation to undo. The index therefore has to sit in the same five places in every
        // mode.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(kPermutation600[m][i], i) << "mode " << m;
    }

    std::mt19937 rng(600);
    bool modeSeen[6] = {};
    for (int v = 0; v < kVoicingEntries600; ++v) {
        // Twenty draws per entry vary the field contents; the widths stay fixed because they
        // depend on the entry alone.
        for (int trial = 0; trial < 20; ++trial) {
            const melpe_indices_600 idx = randomIndices(v, rng);
            modeSeen[idx.mode] = true;
            EXPECT_EQ(5 + pitchBits(idx) + lsfBits(idx, 0) + lsfBits(idx, 1) + gainBits(idx), kFrameBits600)
                << "entry " << v;
            uint8_t out[kBytes];
            pack_600(&idx, out);
            // Bits are written from the top of each byte, so the five-bit index is the upper part
            // of byte 0.
            EXPECT_EQ(out[0] >> 3, v) << "the first five bits are the voicing index";
            EXPECT_EQ(out[6] & 3, 0) << "the last two bits are clear";
            // Left uninitialised on purpose of the comparison: unpack_fields_600 has to set the
            // unused fields as well, not just those it reads from the frame.
            melpe_indices_600 back;
            unpack_fields_600(out, &back);
            EXPECT_TRUE(sameIndices(back, idx)) << "entry " << v << " mode " << idx.mode;
        }
    }
    // Guards the loop itself: a mode that no voicing entry leads to would otherwise go untested
    // unnoticed.
    EXPECT_TRUE(std::all_of(std::begin(modeSeen), std::end(modeSeen), [](bool b) { return b; }));

    // Every 54-bit pattern is a frame: unpacked and packed again it gives
    // the same bits.
    for (int trial = 0; trial < 2000; ++trial) {
        uint8_t in[kBytes];
        for (uint8_t& b : in) b = static_cast<uint8_t>(rng());
        // The packer writes the two spare bits as 0, so the random input must have them clear to
        // compare equal.
        in[6] &= 0xFC;
        melpe_indices_600 idx;
        unpack_fields_600(in, &idx);
        uint8_t again[kBytes];
        pack_600(&idx, again);
        ASSERT_EQ(std::memcmp(in, again, kBytes), 0) << "trial " << trial;
    }
}

TEST(Melpe600Test, PitchTablesFollowTheirRuleAndMeetTheMemories) {
    struct Table {
        const int16_t* period;
        const int16_t* freq;
        int n;
    };
    for (const Table t : {Table{kPitchP64_600, kPitchF64_600, 64}, Table{kPitchP32_600, kPitchF32_600, 32}}) {
        for (int i = 0; i < t.n; ++i) {
            // Both tables run geometrically over a ratio of 8. Periods go from 2560 (20.0 samples
            // in Q7) to 20480 (160.0), frequencies from 25600 (400 Hz in Q6) down to 3200 (50 Hz).
            // For entry 32 of 64, x = 8^(32/63) = 2.8755, giving 7361 and 8903.
            const double x = std::pow(8.0, static_cast<double>(i) / (t.n - 1));
            EXPECT_EQ(t.period[i], std::lround(2560 * x)) << t.n << " entry " << i;
            EXPECT_EQ(t.freq[i], std::lround(25600 / x)) << t.n << " entry " << i;
            // A period and its frequency describe the same pitch (8000 Hz).
            EXPECT_NEAR(t.period[i] / 128.0 * t.freq[i] / 64.0, 8000.0, 8000.0 * 0.0003);
        }
    }
    melpetest::EncoderBlock encoder;
    melpetest::DecoderBlock decoder;
    // Fresh blocks start both pitch memories at the middle entry, 7361 (57.5 samples) and 8903
    // (139 Hz). Encoder and decoder must agree here, or they would already differ on the first
    // frame.
    EXPECT_EQ(decoder.state()->prev_pitch600, kPitchP64_600[32]);
    EXPECT_EQ(decoder.state()->prev_freq600, kPitchF64_600[32]);
    EXPECT_EQ(encoder.state()->prev_freq600, kPitchF64_600[32]);
}

TEST(Melpe600Test, SearchesOnSmallBooksFindTheBestPathAndKeepTheFirstOfEqualOnes) {
    // With at most eight first-stage vectors nothing is pruned, so the
    // M-best search must find the exhaustive optimum (weighted error in
    // double precision, Q19 differences).
    std::mt19937 rng(36);
    std::uniform_int_distribution<int> first(-6000, 6000), later(-8000, 8000), lsf(1000, 30000), weight(200, 4000);
    const int16_t sizes[3] = {8, 4, 4};
    // Each vector has 20 values, the ten LSFs of two frames, because one search covers half a
    // superframe. The vectors are stored end to end, so vector i starts at i * 20.
    std::vector<int16_t> stage0(8 * 20), stage1(4 * 20), stage2(4 * 20), mean(20);
    for (auto* v : {&stage0, &stage1, &stage2}) {
        for (int16_t& x : *v) x = static_cast<int16_t>(v == &stage0 ? first(rng) : later(rng));
    }
    for (int16_t& m : mean) m = static_cast<int16_t>(lsf(rng));
    const int16_t* books[3] = {stage0.data(), stage1.data(), stage2.data()};
    // Holds pointers into the local vectors, which must neither be resized nor destroyed while the
    // codebook is in use.
    const lsf600_codebook cb = {3, sizes, books, mean.data()};

    // Measures a path from its reconstruction in double precision, independently of the running
    // errors that the search keeps in fixed point.
    auto exactError = [&](const int16_t* target, const int16_t* w, const int16_t* path) {
        int16_t q[20];
        lsf600_reconstruct(&cb, 3, path, q);
        double e = 0;
        for (int k = 0; k < 20; ++k) e += w[k] * std::pow(target[k] - q[k], 2.0);
        return e;
    };
    for (int trial = 0; trial < 40; ++trial) {
        int16_t target[20], w[20];
        // The target is a real path moved by at most 30 units per component, so a close match is
        // known to exist. The cast to int keeps the subtraction of 30 signed.
        int16_t pick[3] = {static_cast<int16_t>(rng() % 8), static_cast<int16_t>(rng() % 4), static_cast<int16_t>(rng() % 4)};
        lsf600_reconstruct(&cb, 3, pick, target);
        for (int k = 0; k < 20; ++k) {
            target[k] = static_cast<int16_t>(target[k] + static_cast<int>(rng() % 61) - 30);
            w[k] = static_cast<int16_t>(weight(rng));
        }
        int16_t index[3], q[20];
        lsf600_search(&cb, 3, target, w, index, q);
        double best = std::numeric_limits<double>::max();
        // Tries all 8 * 4 * 4 = 128 paths.
        for (int16_t a = 0; a < 8; ++a)
            for (int16_t b = 0; b < 4; ++b)
                for (int16_t c = 0; c < 4; ++c) {
                    const int16_t path[3] = {a, b, c};
                    best = std::min(best, exactError(target, w, path));
                }
        // The search works with rounded values, so it may lose to the optimum by 2 % plus 320000,
        // which is 20 components at the top weight of 4000, each off by two units.
        EXPECT_LE(exactError(target, w, index), best * 1.02 + 20 * 4000 * 4.0) << "trial " << trial;
        int16_t rebuilt[20];
        lsf600_reconstruct(&cb, 3, index, rebuilt);
        // The vector returned by the search must be the one a decoder would rebuild from the
        // indices alone.
        EXPECT_TRUE(std::equal(q, q + 20, rebuilt));
    }

    // Equal candidates: the first generated wins (lower first-stage index,
    // then the better-ranked survivor's lower later-stage index).
    std::vector<int16_t> dup0 = stage0, dup1 = stage1;
    // First-stage vector 6 becomes a copy of 2, and second-stage vector 3 a copy of 1. Paths
    // (2,3,0), (6,3,0), (2,1,0) and (6,1,0) then rebuild the same values.
    std::copy(dup0.begin() + 2 * 20, dup0.begin() + 3 * 20, dup0.begin() + 6 * 20);
    std::copy(dup1.begin() + 1 * 20, dup1.begin() + 2 * 20, dup1.begin() + 3 * 20);
    const int16_t* dupBooks[3] = {dup0.data(), dup1.data(), stage2.data()};
    const lsf600_codebook dupCb = {3, sizes, dupBooks, mean.data()};
    // Both targets are made from the later duplicates, yet the search must answer 2 and 1. The
    // result would otherwise depend on the order in which equal candidates are kept.
    for (const int16_t path0 : {int16_t{2}, int16_t{6}}) {
        const int16_t path[3] = {path0, 3, 0};
        int16_t target[20], w[20], index[3];
        lsf600_reconstruct(&dupCb, 3, path, target);
        std::fill(w, w + 20, int16_t{2048});
        // A null output is allowed when only the indices are wanted.
        lsf600_search(&dupCb, 3, target, w, index, nullptr);
        EXPECT_EQ(index[0], 2);
        EXPECT_EQ(index[1], 1);
    }

    // Gains: a one-stage book and a two-stage book with eight first-stage
    // vectors are searched exhaustively; ties go to the first.
    std::vector<int16_t> a(8 * 8), b(6 * 8), one(40 * 8);
    for (auto* v : {&a, &b, &one}) {
        // First-stage and single-stage gains lie between 2560 and 18560, 10 to 72.5 dB in Q8. The
        // second stage holds corrections of up to 2000 either way.
        for (int16_t& x : *v) x = static_cast<int16_t>(v == &b ? later(rng) / 4 : 2560 + std::abs(later(rng)) * 2);
    }
    // Entry 30 becomes a copy of entry 5, for the tie check at the end of this test.
    std::copy(one.begin() + 5 * 8, one.begin() + 6 * 8, one.begin() + 30 * 8);
    const int16_t twoSizes[2] = {8, 6}, oneSize[1] = {40};
    const int16_t* twoBooks[2] = {a.data(), b.data()};
    const int16_t* oneBooks[1] = {one.data()};
    const gain600_codebook two = {2, twoSizes, twoBooks}, single = {1, oneSize, oneBooks};
    // Plain squared distance over the eight gains of a superframe, two for each of its four
    // frames, with no weighting.
    auto gainDistance = [](const int16_t* x, const int16_t* y) {
        double e = 0;
        for (int k = 0; k < 8; ++k) e += std::pow(x[k] - y[k], 2.0);
        return e;
    };
    for (int trial = 0; trial < 40; ++trial) {
        int16_t target[8];
        for (int16_t& t : target) t = static_cast<int16_t>(2560 + rng() % 16000);
        int16_t index[2], q[8];
        gain600_search(&two, target, index, q);
        double best = std::numeric_limits<double>::max();
        for (int16_t i = 0; i < 8; ++i)
            for (int16_t j = 0; j < 6; ++j) {
                const int16_t path[2] = {i, j};
                int16_t v[8];
                gain600_reconstruct(&two, path, v);
                best = std::min(best, gainDistance(v, target));
            }
        // The allowance is 32768 per gain on average, a difference of about 181 units or 0.7 dB.
        EXPECT_LE(gainDistance(q, target), best + 8 * 32768.0) << "trial " << trial;
    }
    int16_t index[1];
    // Searching for the contents of entry 30 matches entries 5 and 30 exactly; the lower index has
    // to win.
    gain600_search(&single, one.data() + 30 * 8, index, nullptr);
    EXPECT_EQ(index[0], 5);
}

TEST(Melpe600Test, PitchContoursComeBackNearTheirPitch) {
    struct Case {
        const char* name;
        // The frequency memory left by the frame before. It differs between cases so that contours
        // also start far from the pitch they have to reach.
        int16_t prevFreq;     // Hz Q6
        double pitch[4];      // samples; 0 = unvoiced
    };
    const Case cases[] = {
        {"steady", 8903, {57.5, 57.5, 57.5, 57.5}},
        {"jump from a low voice", 3200, {40, 40, 40, 40}},
        {"rising period", 10240, {50, 54, 58, 62}},
        {"falling period", 5120, {100, 90, 80, 72}},
        {"voicing starts late", 6400, {0, 0, 0, 45}},
        {"voicing stops", 9600, {60, 61, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        melpe_frame_params par[4] = {};
        for (int f = 0; f < 4; ++f) {
            const bool voiced = c.pitch[f] > 0;
            std::fill(par[f].bpvc, par[f].bpvc + 5, static_cast<int16_t>(voiced ? 16384 : 0));
            // Q7 samples: 57.5 becomes 7360. Unvoiced frames carry the neutral 6400, 50.0 samples.
            par[f].pitch = static_cast<int16_t>(voiced ? std::lround(c.pitch[f] * 128) : 6400);
            std::copy(kInitialLsf, kInitialLsf + 10, par[f].lsf);
        }
        melpe_indices_600 idx = {};
        // The order matters: voicing sets the entry and the flags, mode_600 derives the pitch
        // widths from the entry, and only then can the pitch be quantised.
        idx.voicing = quant_voicing_600(par);
        mode_600(&idx);
        // A copy, since the quantiser updates it. The decoder gets its own copy of the same
        // starting value below.
        int16_t encoderFreq = c.prevFreq;
        quant_pitch_600(par, &encoderFreq, &idx);
        uint8_t bytes[kBytes];
        pack_600(&idx, bytes);

        // 7361 is the period memory of a fresh decoder, entry 32 of the 64-entry table.
        int16_t prevPitch = 7361, decoderFreq = c.prevFreq;
        melpe_frame_params out[4] = {};
        unpack_params_600(&kTables600, bytes, &prevPitch, &decoderFreq, out);
        EXPECT_EQ(decoderFreq, encoderFreq) << "both sides keep the same frequency memory";
        for (int f = 0; f < 4; ++f) {
            EXPECT_EQ(out[f].uv_flag, par[f].uv_flag);
            // Pitch is compared in voiced frames only; for unvoiced ones just the flag has to
            // survive.
            if (c.pitch[f] > 0) {
                // Neighbours in the 32-entry table differ by a factor of 8^(1/31), about 6.9 %, so
                // 8 % is little more than one step. At 57.5 samples it allows 4.6.
                EXPECT_NEAR(out[f].pitch / 128.0, c.pitch[f], 0.08 * c.pitch[f]) << "frame " << f;
            }
        }
    }
}

TEST(Melpe600Test, SpeechCodesDeterministicallyAndBothSidesAgree) {
    Samples speech = goldenSpeech();
    ASSERT_GE(speech.size(), 8000u * 3);
    // Cut to whole frames, so that the frame loop below never reads past the end.
    speech.resize(speech.size() / kFrame * kFrame);
    const Bytes bits = encodeAll(speech);
    EXPECT_EQ(encodeAll(speech), bits) << "two encoders, the same frames";

    // Frame by frame: the decoder's parameters are the encoder's quantised
    // ones, and both pitch memories stay in step.
    melpetest::EncoderBlock encoder;
    melpetest::DecoderBlock decoder;
    Samples input = speech, decoded(speech.size());
    bool modes[6] = {};
    for (size_t f = 0; f * kFrame < speech.size(); ++f) {
        uint8_t frame[kBytes];
        ASSERT_EQ(melpe_encode(encoder.state(), input.data() + f * kFrame, 0, kRate600, frame), kBytes);
        // Coding frame by frame on one block must match the run over the whole signal, since the
        // state carried between frames is the same.
        ASSERT_TRUE(std::equal(frame, frame + kBytes, bits.begin() + static_cast<long>(f * kBytes)));
        melpe_indices_600 idx;
        unpack_fields_600(frame, &idx);
        modes[idx.mode] = true;
        melpe_frame_params sent[4];
        // After the call par holds the quantised parameters, not the measured ones, which is why
        // the decoder's values can be compared for equality.
        std::memcpy(sent, encoder.state()->par, sizeof sent);

        // Only unpacks, without synthesis, so par can be read as it came from the bits.
        melpe_unpack_600(decoder.state(), frame);
        for (int j = 0; j < 4; ++j) {
            const melpe_frame_params& got = decoder.state()->par[j];
            EXPECT_EQ(sent[j].jitter, 0);
            EXPECT_EQ(encoder.state()->indices.frame_uv[j], sent[j].uv_flag);
            EXPECT_TRUE(std::equal(got.lsf, got.lsf + 10, sent[j].lsf)) << "frame " << f << "." << j;
            EXPECT_TRUE(std::equal(got.gain, got.gain + 2, sent[j].gain)) << "frame " << f << "." << j;
            EXPECT_TRUE(std::equal(got.bpvc, got.bpvc + 5, sent[j].bpvc)) << "frame " << f << "." << j;
            EXPECT_EQ(got.uv_flag, sent[j].uv_flag);
            // Pitch is checked against the ends of the tables, 20.0 and 160.0 samples, rather than
            // for equality; agreement of the pitch coding is checked through prev_freq600 below.
            EXPECT_GE(got.pitch, 2560);
            EXPECT_LE(got.pitch, 20480);
        }
        EXPECT_EQ(decoder.state()->prev_freq600, encoder.state()->prev_freq600) << "frame " << f;
    }
    EXPECT_TRUE(modes[0] && modes[5]) << "speech has silent and fully voiced stretches";

    // Decoding is deterministic and keeps the level of the speech.
    const Samples out = decodeAll(bits);
    EXPECT_EQ(decodeAll(bits), out);
    // The reference is the input vector after the encoder has had it, so changes the pre-processor
    // made in place are included in its level.
    EXPECT_NEAR(libaudiotest::db(libaudiotest::rms(out) / libaudiotest::rms(input)), 0.0, 3.0);
}

TEST(Melpe600Test, DamagedFramesDecodeToBoundedSpeech) {
    Samples speech = goldenSpeech();
    speech.resize(speech.size() / kFrame * kFrame);
    const Bytes clean = encodeAll(speech);
    const Samples reference = decodeAll(clean);
    const std::vector<double> referenceLevels = blockLevels(reference);
    const double loudest = *std::max_element(referenceLevels.begin(), referenceLevels.end());

    struct Case {
        const char* name;
        double flipRate;  // 1.0: random bytes instead of the frames
    };
    for (const Case c : {Case{"1 % bit errors", 0.01}, Case{"5 % bit errors", 0.05}, Case{"random bytes", 1.0}}) {
        SCOPED_TRACE(c.name);
        // Seeds 10, 50 and 1000: each case has its own error pattern, repeated exactly on every
        // run.
        std::mt19937 rng(static_cast<uint32_t>(c.flipRate * 1000));
        std::bernoulli_distribution flip(c.flipRate);
        Bytes bits = clean;
        for (size_t i = 0; i < bits.size(); ++i) {
            if (c.flipRate >= 1.0) {
                bits[i] = static_cast<uint8_t>(rng());
                continue;
            }
            // Bits 0 and 1 of a frame's seventh byte carry nothing, so errors start at bit 2 there
            // and the rate applies to the 54 real bits.
            for (int b = (i % kBytes == kBytes - 1 ? 2 : 0); b < 8; ++b) {
                if (flip(rng)) bits[i] = static_cast<uint8_t>(bits[i] ^ (1 << b));
            }
        }
        ASSERT_NE(bits, clean);
        // One decoder for the whole stream, so that damage in one frame can act on the following
        // ones through the carried state.
        melpetest::DecoderBlock decoder;
        Samples out(reference.size());
        for (size_t f = 0; f < bits.size() / kBytes; ++f) {
            ASSERT_EQ(melpe_decode(decoder.state(), out.data() + f * kFrame, 0, kFrame, kRate600, &bits[f * kBytes]), kFrame);
            const melpe_decoder_state* st = decoder.state();
            // Whatever the bits say, the state passed to the next frame must stay in range:
            // syn_begin within 0 to 159, and the LSFs never descending, though neighbours may be
            // equal.
            ASSERT_GE(st->syn_begin, 0);
            ASSERT_LT(st->syn_begin, 160);
            for (int k = 1; k < 10; ++k) ASSERT_GE(st->prev_par.lsf[k], st->prev_par.lsf[k - 1]);
        }
        const std::vector<double> levels = blockLevels(out);
        EXPECT_LT(*std::max_element(levels.begin(), levels.end()), 3.0 * loudest);
        // Random bytes have no relation to the speech, so only their peak is bounded; with bit
        // errors the overall level must stay within 4 dB too.
        if (c.flipRate < 1.0) {
            EXPECT_NEAR(libaudiotest::db(libaudiotest::rms(out) / libaudiotest::rms(reference)), 0.0, 4.0);
        }
    }
}

TEST(Melpe600Test, RunsOfFramesWriteOnlyWhatFits) {
    Samples speech = goldenSpeech();
    // Four whole frames and 100 samples that cannot fill a fifth.
    speech.resize(4 * kFrame + 100);
    const Bytes all = encodeAll(Samples(speech.begin(), speech.begin() + 4 * kFrame));
    const Samples decodedAll = decodeAll(all);

    struct Case {
        // The units swap between the two loops, and so does the result: bytes written when
        // encoding, samples written when decoding.
        int have;      // samples (encoding) or bytes (decoding)
        int capacity;  // bytes (encoding) or samples (decoding)
        int result;
    };
    // Both limits count in whole frames. 719 samples are one short of a frame, 721 give one frame
    // and leave a sample over, and 20 bytes hold two frames (14) because a third would need 21.
    for (const Case c : {Case{719, 28, 0}, Case{721, 28, 7}, Case{4 * kFrame + 100, 28, 28}, Case{4 * kFrame, 20, 14}}) {
        melpetest::EncoderBlock encoder;
        Samples input = speech;
        // Filled with a marker and longer than any capacity used, so a write past the reported
        // result shows up.
        Bytes out(40, 0xA5);
        EXPECT_EQ(melpe_encode_frames(encoder.state(), input.data(), c.have, 0, kRate600, out.data(), c.capacity), c.result)
            << c.have << " samples into " << c.capacity << " bytes";
        // A shorter run must equal the start of the full one: a frame does not depend on the
        // samples after it.
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.result, all.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + c.result, out.end(), [](uint8_t b) { return b == 0xA5; }));
    }
    // 30 bytes give four frames with two bytes ignored, 2000 samples hold two frames (1440), and
    // 719 hold none.
    for (const Case c : {Case{6, 2880, 0}, Case{7, 2880, 720}, Case{30, 2880, 2880}, Case{28, 2000, 1440},
                         Case{28, 719, 0}}) {
        melpetest::DecoderBlock decoder;
        Samples out(3000, 0x5A5A);
        Bytes input = all;
        // Extends the 28 coded bytes so that the 30-byte case reads valid memory; the extra 0xFF
        // bytes must not affect the output.
        input.resize(32, 0xFF);
        EXPECT_EQ(melpe_decode_frames(decoder.state(), input.data(), c.have, 0, kRate600, out.data(), c.capacity), c.result)
            << c.have << " bytes into " << c.capacity << " samples";
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.result, decodedAll.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + c.result, out.end(), [](int16_t s) { return s == 0x5A5A; }));
    }
}
