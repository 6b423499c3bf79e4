// The 1200 bit/s superframe coder: its fixed tables against their rules,
// the searches against brute force (their tie orders), the pitch,
// LSF, jitter and parity steps by voicing pattern, the 81-bit layout read
// back by a reader of its own, and real speech through melpe_encode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "MelpeTestSupport.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/melpe.h"
#include "codecs/melpe/melpe_state.h"
#include "codecs/melpe/quantiser_1200.h"
#include "support/TestPaths.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One letter per frame, U for unvoiced and V for voiced. The eight strings are the 2 * 2 * 2
// combinations, so a loop over them meets each pattern once.
const char* const kPatterns[] = {"UUU", "UUV", "UVU", "VUU", "VVU", "VUV", "UVV", "VVV"};

// Counts the set bits by shifting v down to zero. v must not be negative, since a right shift that
// keeps the sign bit would not reach zero.
int weight(int v) {
    int w = 0;
    for (; v != 0; v >>= 1) w += v & 1;
    return w;
}

// The flag is 1 for unvoiced, so 'V' gives 0. The other fields of idx stay as they are, which is
// why callers zero it first.
void setPattern(indices_1200* idx, const std::string& p) {
    for (int j = 0; j < 3; ++j) idx->uv[j] = p[j] == 'U' ? 1 : 0;
}

// Reads n bits from the byte stream at bit position pos, each byte from its
// lowest bit, the first bit read being the field's lowest.
int readBits(const Bytes& b, int& pos, int n) {
    // pos moves on by n, so successive calls walk through consecutive fields. A field may cross a
    // byte edge: 4 bits from pos 6 take bits 6 and 7 of byte 0, then bits 0 and 1 of byte 1 as the
    // two higher bits. There is no bounds check, so the caller must stay inside b.
    int v = 0;
    for (int i = 0; i < n; ++i, ++pos) v |= ((b[pos / 8] >> (pos % 8)) & 1) << i;
    return v;
}

// The book is flat: entry e starts at e * dim. Both lo and hi can be drawn, and both must fit in
// 16 bits. With entries = 1 the same helper yields a single random vector.
std::vector<int16_t> randomBook(std::mt19937& rng, int entries, int dim, int lo, int hi) {
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<int16_t> v(static_cast<size_t>(entries) * dim);
    for (int16_t& x : v) x = static_cast<int16_t>(d(rng));
    return v;
}

std::vector<int16_t> randomLsfs1200(std::mt19937& rng) {
    std::vector<int16_t> v = randomBook(rng, 1, 10, 800, 31000);
    std::sort(v.begin(), v.end());
    // Each value is compared with its neighbour after that one was raised, so the pushes add up:
    // 1000, 1100, 1150 become 1000, 1300, 1600.
    for (int k = 1; k < 10; ++k) v[k] = static_cast<int16_t>(std::max<int>(v[k], v[k - 1] + 300));
    return v;
}

int64_t lsfError(const int16_t* c, const int16_t* t, const int16_t* w, int n) {
    int64_t acc = 0;
    // Each squared difference loses its low 15 bits before it is weighted, and the total is
    // rounded once at the end. The order matters because the tests compare errors for equality. A
    // difference of 1000 gives 1000000 >> 15 = 30; with weight 3000 that is 90000, and (90000 +
    // 16384) >> 15 = 3. Differences up to 181 count as zero, so ties can occur.
    for (int k = 0; k < n; ++k) acc += int64_t{w[k]} * (((int64_t{c[k]} - t[k]) * (int64_t{c[k]} - t[k])) >> 15);
    return (acc + 16384) >> 15;
}

}  // namespace

TEST(MelpeQuantiser1200Test, PitchFieldCodesAndVoicingClasses) {
    // One voiced frame: the pitch level's code is the level-th lowest 9-bit
    // number of weight 5 (frame 0), 4 (frame 1), 6 then 7 (frame 2).
    std::vector<int> byWeight[10];
    // v counts upwards, so each list comes out in ascending order and byWeight[w][level] is the
    // level-th lowest number of that weight.
    for (int v = 0; v < 512; ++v) byWeight[weight(v)].push_back(v);
    std::vector<int> expected[3] = {byWeight[5], byWeight[4], byWeight[6]};
    // Only 84 nine-bit numbers have weight 6, too few for 99 levels. Levels 84 to 98 therefore run
    // on into weight 7, starting at 127.
    expected[2].insert(expected[2].end(), byWeight[7].begin(), byWeight[7].end());
    for (int pos = 0; pos < 3; ++pos) {
        for (int level = 0; level < 99; ++level) {
            ASSERT_EQ(pitch_code_1200(pos, level), expected[pos][level]) << pos << " " << level;
        }
    }
    EXPECT_EQ(byWeight[6].size(), 84u);
    // 63 is 000111111, the lowest number with six bits set.
    EXPECT_EQ(pitch_code_1200(2, 0), 63);

    // 0000 and 0110 are sent as class 0, 0111 as class 3 (all bands); each
    // class's code maps back to itself.
    const int16_t cases[][2] = {{0, 0}, {6, 0}, {7, 3}, {8, 1}, {12, 2}, {15, 3}, {9, 1}, {13, 3}};
    for (const auto& c : cases) EXPECT_EQ(kVoicingCodeToClass1200[c[0]], c[1]) << c[0];
    // Several codes share a class, so the round trip is checked from class to code and back, not
    // from code to class and back.
    for (int cls = 0; cls < 4; ++cls) EXPECT_EQ(kVoicingCodeToClass1200[kVoicingClassToCode1200[cls]], cls);
}

TEST(MelpeQuantiser1200Test, LsfCheckBitsMakeACyclicCode) {
    const int16_t cases[][2] = {{1, 15}, {2, 7}, {256, 12}, {511, 13}, {0, 0}};
    // Example for index 256: its set bit is the ninth sent, with four check bits after it, so it
    // stands for x^4, which leaves x + 1. Those are the last two check bits sent, bits 2 and 3 of
    // the check, giving 4 + 8 = 12.
    for (const auto& c : cases) EXPECT_EQ(lsf_check_bits(c[0]), c[1]) << c[0];

    // The 13 bits as sent (index then check, each lowest bit first), read
    // as a polynomial whose first bit is the highest power, are a multiple
    // of x^4 + x + 1; so no single flipped bit goes unnoticed.
    auto remainder = [](const std::vector<int>& bits) {
        // Long division by shift register. 0x13 is binary 10011, the polynomial x^4 + x + 1;
        // subtracting it whenever bit 4 appears keeps r below 16 after each step.
        int r = 0;
        for (int b : bits) {
            r = (r << 1) | b;
            if (r & 0x10) r ^= 0x13;
        }
        return r;
    };
    for (int index = 0; index < 512; ++index) {
        const int check = lsf_check_bits(static_cast<int16_t>(index));
        std::vector<int> word;
        for (int n = 0; n < 9; ++n) word.push_back((index >> n) & 1);
        for (int n = 0; n < 4; ++n) word.push_back((check >> n) & 1);
        ASSERT_EQ(remainder(word), 0) << index;
        // Flipping one bit adds a single power of x to the word, and no power of x is a multiple
        // of x^4 + x + 1. The loop confirms this for check bits as well as index bits.
        for (int flip = 0; flip < 13; ++flip) {
            std::vector<int> bad = word;
            bad[flip] ^= 1;
            ASSERT_NE(remainder(bad), 0) << index << " bit " << flip;
        }
    }
}

TEST(MelpeQuantiser1200Test, SearchesReturnTheFirstMinimum) {
    // The fixed seed makes each run draw the same books, so a failure can be repeated.
    std::mt19937 rng(1200);
    const std::vector<int16_t> w = randomBook(rng, 1, 20, 200, 3000);

    // Unvoiced LSF search: every entry, best first, later entries ahead
    // on equal errors (entry 7 repeats entry 3).
    std::vector<int16_t> uv = randomBook(rng, 40, 10, 0, 32000);
    const std::vector<int16_t> target = randomLsfs1200(rng);
    std::copy_n(target.begin(), 10, uv.begin() + 30);  // an exact match
    std::copy_n(uv.begin() + 30, 10, uv.begin() + 70);  // entry 7 = entry 3
    const vq_book_1200 uvBook{40, uv.data()};
    std::vector<std::pair<int64_t, int>> ranked;
    for (int j = 0; j < 40; ++j) ranked.push_back({lsfError(uv.data() + 10 * j, target.data(), w.data(), 10), j});
    // The comparator puts the higher index first on equal errors, the opposite of the brute-force
    // loops further down, which keep the lowest.
    std::sort(ranked.begin(), ranked.end(),
              [](auto& a, auto& b) { return a.first != b.first ? a.first < b.first : a.second > b.second; });
    lsf_candidate_1200 cand[8];
    ASSERT_EQ(msvq_uv_1200(&uvBook, target.data(), w.data(), 5, cand), 5);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(cand[k].index[0], ranked[k].second) << k;
        EXPECT_EQ(cand[k].error, ranked[k].first) << k;
    }
    // Both copies of the target have error 0, so the order of 7 and 3 is decided by the tie rule
    // alone.
    EXPECT_EQ(cand[0].index[0], 7);
    EXPECT_EQ(cand[1].index[0], 3);

    // Voiced search with stages of 4, 2, 1, 1: eight paths hold every path,
    // so the answer is the exhaustive best.
    const int16_t sizes[4] = {4, 2, 1, 1};
    std::vector<int16_t> stage[4];
    stage[0] = randomBook(rng, 4, 10, 2000, 28000);
    // The ranges keep every sum within 16 bits: at most 28000 + 3 * 1500 = 32500, at least 2000 -
    // 3 * 1500 = -2500.
    for (int s = 1; s < 4; ++s) stage[s] = randomBook(rng, sizes[s], 10, -1500, 1500);
    const int16_t* books[4] = {stage[0].data(), stage[1].data(), stage[2].data(), stage[3].data()};
    const staged_book_1200 vBook{4, sizes, books};
    int64_t best = INT64_MAX;
    int bestPath[2] = {0, 0};
    for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 2; ++b) {
            int16_t sum[10];
            for (int k = 0; k < 10; ++k) sum[k] = static_cast<int16_t>(stage[0][10 * a + k] + stage[1][10 * b + k] + stage[2][k] + stage[3][k]);
            const int64_t e = lsfError(sum, target.data(), w.data(), 10);
            // The strict comparison keeps the first path on a tie, with the second stage running
            // fastest.
            if (e < best) {
                best = e;
                bestPath[0] = a;
                bestPath[1] = b;
            }
        }
    }
    ASSERT_EQ(msvq_v_1200(&vBook, target.data(), w.data(), 1, cand), 1);
    EXPECT_EQ(cand[0].index[0], bestPath[0]);
    EXPECT_EQ(cand[0].index[1], bestPath[1]);
    EXPECT_EQ(cand[0].error, best);

    // Joint search: repeated candidates and repeated weight rows; the first
    // of the equal answers wins.
    std::vector<int16_t> rows = randomBook(rng, 16, 20, 4000, 20000);
    // Row 9 becomes a copy of row 2, so any target that row 2 fits exactly is fitted as well by
    // row 9.
    std::copy_n(rows.begin() + 20 * 2, 20, rows.begin() + 20 * 9);
    const vq_book_1200 interp{16, rows.data()};
    int16_t t[3][10], wj[3][10];
    const std::vector<int16_t> prev = randomLsfs1200(rng);
    for (int j = 0; j < 3; ++j) {
        const std::vector<int16_t> l = randomLsfs1200(rng);
        std::copy_n(l.begin(), 10, t[j]);
        std::copy_n(w.begin(), 10, wj[j]);
    }
    lsf_candidate_1200 two[4] = {};
    std::copy_n(t[2], 10, two[1].lsf);
    // Candidates 1 and 3 now both equal frame 2's target, while 0 and 2 get the previous LSFs
    // instead. The search has two equally good candidates and must name the earlier.
    two[3] = two[1];
    std::copy_n(prev.begin(), 10, two[0].lsf);
    std::copy_n(prev.begin(), 10, two[2].lsf);
    // Frames 0 and 1 exactly as row 2 predicts them from candidate 1.
    lsf_predict_1200(rows.data() + 40, prev.data(), two[1].lsf, t[0], t[1]);
    int16_t row = -1;
    // The return value is the position in the candidate list and the row comes back through the
    // pointer. Candidate 1 with row 2 leaves no error in the three frames; candidate 3 and row 9
    // would do as well but come later.
    EXPECT_EQ(lsf_joint_search_1200(&interp, prev.data(), two, 4, t, wj, &row), 1);
    EXPECT_EQ(row, 2);

    // Gains: the first of two equal entries.
    std::vector<int16_t> gains = randomBook(rng, 64, 6, 2560, 19712);
    const int16_t g[6] = {5000, 6000, 7000, 8000, 9000, 10000};
    std::copy_n(g, 6, gains.begin() + 6 * 20);
    std::copy_n(g, 6, gains.begin() + 6 * 41);
    const vq_book_1200 gainBook{64, gains.data()};
    EXPECT_EQ(gain_vq_1200(&gainBook, g), 20);
    const int16_t near[6] = {5000, 6050, 7000, 8000, 9000, 10000};
    // One gain is off by 50, which costs 2500 >> 2 = 625 for entry 20 and entry 41 alike, so the
    // tie rule must hold for a nonzero error too.
    EXPECT_EQ(gain_vq_1200(&gainBook, near), 20);
    const int16_t off[6] = {5100, 6000, 7000, 8000, 9000, 10000};
    int64_t bestGain = INT64_MAX;
    int bestEntry = -1;
    for (int j = 0; j < 64; ++j) {
        int64_t e = 0;
        // Each square is shifted before it is added. Summing first and shifting once could round
        // differently and change which entry wins.
        for (int k = 0; k < 6; ++k) e += ((int64_t{off[k]} - gains[6 * j + k]) * (int64_t{off[k]} - gains[6 * j + k])) >> 2;
        if (e < bestGain) bestGain = e, bestEntry = j;
    }
    EXPECT_EQ(gain_vq_1200(&gainBook, off), bestEntry);
}

TEST(MelpeQuantiser1200Test, PitchSearchAddsTheStepsBetweenVoicedFrames) {
    std::mt19937 rng(7);
    // Small books (all entries survive the first pass) against brute force,
    // over patterns and histories.
    for (int trial = 0; trial < 200; ++trial) {
        const int size = 1 + trial % 16;
        const std::vector<int16_t> book = randomBook(rng, size, 3, 5329, 9028);
        const std::vector<int16_t> x = randomBook(rng, 1, 3, 5329, 9028);
        // The low three bits of the trial number choose the voicing: bit 0 for frame 0, bit 1 for
        // frame 1 and bit 2 for the frame before the superframe. Frame 2 stays voiced.
        const int16_t uv[3] = {static_cast<int16_t>(trial & 1), static_cast<int16_t>((trial >> 1) & 1), 0};
        const int16_t prevUv = static_cast<int16_t>((trial >> 2) & 1), prevLog = 7000, prevQ = 7100;
        int64_t best = INT64_MAX;
        int expected = 0;
        for (int j = 0; j < size; ++j) {
            const int16_t* e = book.data() + 3 * j;
            int64_t err = 0;
            for (int k = 0; k < 3; ++k)
                if (!uv[k]) err += ((int64_t{x[k]} - e[k]) * (x[k] - e[k])) >> 1;
            // The step into frame 0 starts from two different histories: the input side from the
            // unquantised previous log pitch, the book side from the quantised one. An error left
            // by the last superframe thus counts in this choice.
            const int64_t dx[3] = {x[0] - prevLog, x[1] - x[0], x[2] - x[1]};
            const int64_t de[3] = {e[0] - prevQ, e[1] - e[0], e[2] - e[1]};
            // A step counts when the frames at both its ends are voiced; for frame 0 the earlier
            // end is the last frame of the previous superframe.
            const bool step[3] = {!uv[0] && !prevUv, !uv[1] && !uv[0], !uv[2] && !uv[1]};
            for (int k = 0; k < 3; ++k)
                if (step[k]) err += ((dx[k] - de[k]) * (dx[k] - de[k])) >> 1;
            if (err < best) best = err, expected = j;
        }
        const vq_book_1200 cb{static_cast<int16_t>(size), book.data()};
        ASSERT_EQ(pitch_vq_1200(&cb, x.data(), uv, prevUv, prevLog, prevQ), expected) << trial;
    }

    // Two entries equally near the log pitches: the one whose steps follow
    // theirs wins, whatever its place.
    const int16_t x[3] = {6000, 6400, 6800};
    const int16_t book[] = {6100, 6300, 6900, 5900, 6300, 6700};
    const vq_book_1200 cb{2, book};
    const int16_t voiced[3] = {0, 0, 0};
    // Each entry is 100 away in all three frames, costing 3 * (10000 >> 1) = 15000. The input
    // steps are 400 and 400. Entry 0 steps by 200 and 600, adding 2 * (40000 >> 1) = 40000; entry
    // 1 steps by 400 and 400 and adds nothing. The previous frame is unvoiced, so the first step
    // is left out.
    EXPECT_EQ(pitch_vq_1200(&cb, x, voiced, 1, 6963, 6963), 1);
    const int16_t same[] = {6100, 6300, 6900, 6100, 6300, 6900};
    const vq_book_1200 twice{2, same};
    EXPECT_EQ(pitch_vq_1200(&twice, x, voiced, 0, 5900, 5950), 0);
}

TEST(MelpeQuantiser1200Test, PitchFieldAndPatternCodeByPattern) {
    // Books whose entry 1500 (three voiced) and 300 (two voiced) match the
    // pitch exactly and every other entry is far away.
    const int16_t pitch = 6400;
    const int16_t x = log10_q12(pitch, 7);
    std::vector<int16_t> three(2048 * 3, 9000), two(512 * 3, 9000);
    std::fill_n(three.begin() + 3 * 1500, 3, x);
    std::fill_n(two.begin() + 3 * 300, 3, x);
    // A copy of the real tables, so that swapping in the two made-up pitch books leaves the shared
    // ones untouched. The books hold pointers into three and two, which must outlive the calls.
    melpe_tables_1200 tables = kTables1200;
    tables.pitch3 = {2048, three.data()};
    tables.pitch2 = {512, two.data()};

    struct Case {
        const char* pattern;
        int16_t pitch;
        int16_t uvCode, field, prevQ;  // prevQ -1: not checked
    };
    // With three voiced frames the index needs 11 bits: 1500 = 2 * 512 + 476, so the field holds
    // 476 and the upper part, 2, shows in pattern code 6. One voiced frame sends a weighted code
    // instead: pitch 2560 is level 0, giving 63, 15 or 31 by position, and 20480 is level 98.
    // After an unvoiced last frame the stored log pitch is 6963.
    const Case cases[] = {
        {"UUU", pitch, 0, 0, 6963},  {"VVV", pitch, 6, 476, x},  {"VVU", pitch, 1, 300, 6963},
        {"VUV", pitch, 2, 300, x},   {"UVV", pitch, 4, 300, x},  {"UUV", 2560, 0, 63, 5329},
        {"UVU", 2560, 0, 15, 6963},  {"VUU", 2560, 0, 31, 6963}, {"UUV", 20480, 0, pitch_code_1200(2, 98), -1},
    };
    for (const Case& c : cases) {
        // A fresh block for each case, because the quantiser leaves its last pitch and voicing in
        // the state for the next superframe.
        melpetest::EncoderBlock block;
        melpe_frame_params* par = block.state()->par;
        indices_1200 idx = {};
        setPattern(&idx, c.pattern);
        for (int j = 0; j < 3; ++j) par[j].pitch = c.pitch;
        quant_pitch_1200(block.state(), &tables, par, &idx);
        EXPECT_EQ(idx.uv_code, c.uvCode) << c.pattern;
        EXPECT_EQ(idx.pitch, c.field) << c.pattern;
        if (c.prevQ >= 0) {
            EXPECT_EQ(block.state()->prev_q_log_pitch, c.prevQ) << c.pattern;
        }
        EXPECT_EQ(block.state()->prev_uv1200, idx.uv[2]) << c.pattern;
        // quant_pitch_1200 writes the quantised pitch back into par, so these are the values after
        // coding. The voiced tolerance is 2 %, for example 51 at pitch 2560.
        for (int j = 0; j < 3; ++j) {
            // Unvoiced frames end at (about) 50 samples, voiced ones at their pitch.
            EXPECT_NEAR(par[j].pitch, idx.uv[j] ? 6400 : c.pitch, idx.uv[j] ? 20 : c.pitch / 50) << c.pattern << " " << j;
        }
    }
}

TEST(MelpeQuantiser1200Test, JitterBitByPattern) {
    struct Case {
        const char* pattern;
        int16_t jitter[3];
        int16_t bit;
        int16_t after[3];
    };
    // With three voiced frames the majority decides: two jittered give 1 and set all three, one
    // gives 0 and clears them. With two voiced frames one bit cannot describe both: VVU and UVV
    // follow frame 1 and clear the other voiced frame, and VUV with both jittered gives 0. In
    // patterns holding a voiced frame the unvoiced ones end at 8192.
    const Case cases[] = {
        {"VVV", {8192, 0, 8192}, 1, {8192, 8192, 8192}}, {"VVV", {8192, 0, 0}, 0, {0, 0, 0}},
        {"VUV", {8192, 8192, 8192}, 0, {0, 8192, 0}},    {"VUU", {8192, 0, 0}, 1, {8192, 8192, 8192}},
        {"UUV", {8192, 8192, 0}, 0, {8192, 8192, 0}},    {"UUV", {0, 0, 8192}, 1, {8192, 8192, 8192}},
        {"VVU", {8192, 0, 0}, 0, {0, 0, 8192}},          {"VVU", {0, 8192, 0}, 1, {0, 8192, 8192}},
        {"UVV", {0, 8192, 0}, 1, {8192, 8192, 0}},       {"UVU", {0, 8192, 0}, 1, {8192, 8192, 8192}},
        {"UUU", {8192, 8192, 8192}, 0, {8192, 8192, 8192}},
    };
    for (const Case& c : cases) {
        indices_1200 idx = {};
        setPattern(&idx, c.pattern);
        melpe_frame_params par[3] = {};
        for (int j = 0; j < 3; ++j) par[j].jitter = c.jitter[j];
        // The call also rewrites the jitter values in par to what the bit can express, so the loop
        // below looks at its side effect.
        EXPECT_EQ(jitter_flag_1200(idx.uv, par), c.bit) << c.pattern;
        for (int j = 0; j < 3; ++j) EXPECT_EQ(par[j].jitter, c.after[j]) << c.pattern << " frame " << j;
    }
}

TEST(MelpeQuantiser1200Test, LsfsEndAsTheDecoderRebuildsThem) {
    std::mt19937 rng(35);
    const lsf_books_1200& books = kTables1200.lsf;
    for (const char* pattern : kPatterns) {
        for (int trial = 0; trial < 4; ++trial) {
            melpe_frame_params par[3] = {};
            int16_t target[3][10];
            for (int j = 0; j < 3; ++j) {
                const std::vector<int16_t> l = randomLsfs1200(rng);
                std::copy_n(l.begin(), 10, par[j].lsf);
                std::copy_n(l.begin(), 10, target[j]);
                par[j].uv_flag = pattern[j] == 'U';
            }
            int16_t prev[10];
            const std::vector<int16_t> p = randomLsfs1200(rng);
            std::copy_n(p.begin(), 10, prev);
            // quant_lsf_1200 overwrites prev with the new frame 2, but the rebuild predicts from
            // the old values, so they are saved first.
            const std::vector<int16_t> before(prev, prev + 10);
            lsf_indices_1200 idx = {};
            quant_lsf_1200(&books, prev, par, &idx);

            // The decoder's side, restated: unvoiced entries, sums of voiced
            // stages, or frames 0 and 1 predicted and corrected by the residual.
            int16_t rebuilt[3][10];
            auto unvoiced = [&](int j) { std::copy_n(books.unvoiced.book + 10 * idx.uv[j], 10, rebuilt[j]); };
            auto voiced = [&](int j) {
                for (int k = 0; k < 10; ++k) {
                    int v = 0;
                    for (int s = 0; s < 4; ++s) v += books.voiced.book[s][10 * idx.v[s] + k];
                    rebuilt[j][k] = static_cast<int16_t>(v);
                }
            };
            const int nv = (pattern[0] == 'V') + (pattern[1] == 'V') + (pattern[2] == 'V');
            if (nv <= 1) {
                for (int j = 0; j < 3; ++j) pattern[j] == 'U' ? unvoiced(j) : voiced(j);
            } else {
                // Frame 2 must be rebuilt first, since frames 0 and 1 are interpolated between it
                // and the previous superframe.
                pattern[2] == 'U' ? unvoiced(2) : voiced(2);
                // An unvoiced frame 2 takes 9 bits instead of 24, which leaves room for two more
                // residual stages.
                const int stages = pattern[2] == 'U' ? 4 : 2;
                const int16_t* row = books.interp.book + 20 * idx.interp;
                for (int f = 0; f < 2; ++f) {
                    for (int k = 0; k < 10; ++k) {
                        const int w = row[10 * f + k];
                        int res = 0;
                        for (int s = 0; s < stages; ++s) res += books.residual.book[s][20 * idx.res[s] + 10 * f + k];
                        // The weight is a fraction of 16384. With w = 4096 the prediction is three
                        // quarters of frame 2 and one quarter of the previous superframe's last
                        // frame.
                        const int pred = ((16384 - w) * rebuilt[2][k] + w * before[k]) >> 14;
                        // The residual stages are summed at full precision and divided by 4 once;
                        // dividing each stage would round differently.
                        rebuilt[f][k] = static_cast<int16_t>(pred + (res >> 2));
                    }
                }
            }
            for (int j = 0; j < 3; ++j) {
                int16_t* l = rebuilt[j];
                // The order matters: the floor first, then the gaps from low to high, each
                // measured from an already raised neighbour, and the cap last. The cap may leave a
                // smaller gap at the top: 32550 and 32755 end as 32550 and 32702.
                l[0] = std::max<int16_t>(l[0], 52);
                for (int k = 1; k < 10; ++k) l[k] = static_cast<int16_t>(std::max<int>(l[k], l[k - 1] + 205));
                l[9] = std::min<int16_t>(l[9], 32702);
                if (l[9] < l[8]) std::sort(l, l + 10);
                for (int k = 0; k < 10; ++k) ASSERT_EQ(par[j].lsf[k], l[k]) << pattern << " frame " << j << " lsf " << k;
            }
            // prev now holds frame 2 as quantised, ready for the next superframe's prediction.
            EXPECT_TRUE(std::equal(prev, prev + 10, par[2].lsf)) << pattern;
        }
    }
}

TEST(MelpeQuantiser1200Test, PackLayoutByPattern) {
    std::mt19937 rng(81);
    for (const char* pattern : kPatterns) {
        melpetest::EncoderBlock block;
        indices_1200 idx = {};
        setPattern(&idx, pattern);
        // Draws from 0 to 2^bits - 1, so r(10) goes up to 1023. Fields that a pattern does not
        // send are filled too, so a packer that picked the wrong one would most likely show a
        // wrong value.
        auto r = [&](int bits) { return static_cast<int16_t>(std::uniform_int_distribution<int>(0, (1 << bits) - 1)(rng)); };
        idx.uv_code = r(3);
        idx.pitch = r(9);
        for (int j = 0; j < 3; ++j) idx.lsf.uv[j] = r(9), idx.lsf_check[j] = r(4), idx.bpvc[j] = r(2);
        const int vbits[4] = {8, 6, 5, 5}, rbits[4] = {8, 6, 6, 6};
        for (int s = 0; s < 4; ++s) idx.lsf.v[s] = r(vbits[s]), idx.lsf.res[s] = r(rbits[s]);
        idx.lsf.interp = r(4);
        idx.gain = r(10);
        idx.fs = r(8);
        idx.jitter = r(1);

        // The layout as the format states it, field by field.
        const std::string p = pattern;
        const int nv = (p[0] == 'V') + (p[1] == 'V') + (p[2] == 'V');
        std::vector<std::pair<int, int>> fields;  // value, width
        auto add = [&](int v, int n) { fields.push_back({v, n}); };
        auto voicedLsf = [&] { for (int s = 0; s < 4; ++s) add(idx.lsf.v[s], vbits[s]); };
        add(-1, 1);  // sync, checked below
        add(idx.uv_code, 3);
        // Parity of the pattern code: 1 when it has an odd number of set bits, so code 6 gives 0
        // and code 7 gives 1.
        add(weight(idx.uv_code) & 1, 1);
        add(idx.pitch, 9);
        // Each branch fills exactly 42 bits, 14 to 55, so the gain starts at bit 56 whatever the
        // pattern: 27 + 12 + 3 for no voiced frame, 9 + 9 + 24 for one, 9 + 4 + 26 + 3 for VVU,
        // and 24 + 4 + 14 for the rest.
        if (nv <= 1) {
            for (int j = 0; j < 3; ++j) p[j] == 'U' ? add(idx.lsf.uv[j], 9) : voicedLsf();
            if (nv == 0) {
                for (int j = 0; j < 3; ++j) add(idx.lsf_check[j], 4);
                add(0, 3);
            }
        } else if (p[2] == 'U') {
            add(idx.lsf.uv[2], 9);
            add(idx.lsf.interp, 4);
            for (int s = 0; s < 4; ++s) add(idx.lsf.res[s], rbits[s]);
            add(7, 3);
        } else {
            voicedLsf();
            add(idx.lsf.interp, 4);
            add(idx.lsf.res[0], 8);
            add(idx.lsf.res[1], 6);
        }
        add(idx.gain, 10);
        for (int j = 0; j < 3; ++j)
            if (p[j] == 'V') add(idx.bpvc[j], 2);
        // Bits 66 to 71 hold two bits per voiced frame, topped up to six with spare fields, so the
        // last nine bits keep their place too.
        if (nv == 0) add(idx.bpvc[0], 2), add(0, 2), add(0, 2);
        if (nv == 1) add(p[2] == 'V' ? 1 : (p[1] == 'V' ? 2 : 3), 2), add(0, 2);
        if (nv == 2) add(p[2] == 'U' ? 1 : (p[1] == 'U' ? 2 : 3), 2);
        add(idx.fs, 8);
        add(idx.jitter, 1);

        // The same block packs twice because the sync bit alternates: 1 on the first call after
        // initialising, 0 on the second, with the other fields unchanged.
        for (int frame = 0; frame < 2; ++frame) {
            // Starting from 0xFF shows up any zero bit that the packer fails to clear, including
            // the seven unused bits of the last byte.
            Bytes out(11, 0xFF);
            pack_1200(block.state(), &idx, out.data());
            int pos = 0;
            for (const auto& [value, width] : fields) {
                const int got = readBits(out, pos, width);
                EXPECT_EQ(got, value < 0 ? 1 - frame : value) << pattern << " field at bit " << pos - width;
            }
            EXPECT_EQ(pos, 81) << pattern;
            EXPECT_EQ(out[10] & 0xFE, 0) << pattern;

            // The spare fields where a receiver looks before it knows the
            // pattern: bits 53..55, 68..69 and 70..71.
            int at = 53;
            const int s3 = readBits(out, at, 3);
            at = 68;
            const int s2a = readBits(out, at, 2), s2b = readBits(out, at, 2);
            if (nv == 0) {
                EXPECT_EQ(s3 * 16 + s2a * 4 + s2b, 0) << pattern;
            }
            if (nv == 1) {
                EXPECT_EQ(s2a * 4 + s2b, 4 * (p[2] == 'V' ? 1 : (p[1] == 'V' ? 2 : 3))) << pattern;
            }
            if (p == "VVU") {
                EXPECT_EQ(s3 * 4 + s2b, 7 * 4 + 1);
            }
            if (p == "VUV") {
                EXPECT_EQ(s2b, 2);
            }
            if (p == "UVV") {
                EXPECT_EQ(s2b, 3);
            }
        }
    }
}

TEST(MelpeQuantiser1200Test, AllUnvoicedSuperframesCarryParity) {
    // (8,4) rows 1101, 1011, 0111, 1110 and the (7,4) code's first three,
    // each selecting data bits (most significant first) to add up.
    const int rows[4][4] = {{1, 1, 0, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 0}};
    auto parity = [&](const int* d, int n) {
        int p = 0;
        // The first row's parity ends up as the highest bit of the result. With n = 3 the last row
        // is left out.
        for (int j = 0; j < n; ++j) p = p << 1 | ((rows[j][0] & d[0]) ^ (rows[j][1] & d[1]) ^ (rows[j][2] & d[2]) ^ (rows[j][3] & d[3]));
        return p;
    };
    for (int gain : {0, 1, 2, 513, 700, 1023}) {
        indices_1200 idx = {};
        setPattern(&idx, "UUU");
        idx.gain = static_cast<int16_t>(gain);
        idx.lsf.uv[0] = 1, idx.lsf.uv[1] = 256, idx.lsf.uv[2] = 511;
        // A leftover value that the parity must replace.
        idx.fs = 0x55;
        fec_1200(&idx);
        auto b = [&](int n) { return (gain >> n) & 1; };
        // The ten gain bits split into 4, 4 and 2, the last group padded with zeros. For gain 513,
        // hi is 1000 and gives 1101, so fs is 13 << 4 = 208; lo is 0100 and gives 101, so bpvc[0]
        // is 2 and jitter is 1.
        const int hi[4] = {b(9), b(8), b(7), b(6)}, mid[4] = {b(5), b(4), b(3), b(2)}, lo[4] = {b(1), b(0), 0, 0};
        EXPECT_EQ(idx.fs, parity(hi, 4) << 4 | parity(mid, 4)) << gain;
        EXPECT_EQ(idx.bpvc[0] << 1 | idx.jitter, parity(lo, 3)) << gain;
        EXPECT_EQ(idx.lsf_check[0], 15);
        EXPECT_EQ(idx.lsf_check[1], 12);
        EXPECT_EQ(idx.lsf_check[2], 13);
    }
    // Other patterns keep their fields.
    indices_1200 idx = {};
    setPattern(&idx, "UUV");
    idx.fs = 77, idx.jitter = 1, idx.bpvc[2] = 3;
    fec_1200(&idx);
    EXPECT_EQ(idx.fs, 77);
    EXPECT_EQ(idx.jitter, 1);
    EXPECT_EQ(idx.bpvc[2], 3);
}

TEST(MelpeQuantiser1200Test, RealSpeechEncodesDeterministically) {
    std::vector<int16_t> speech = libaudiotest::readSamples(std::string(testpaths::kMelpeGoldenDir) + "/speech.raw");
    ASSERT_GE(speech.size(), 540u * 20);
    const int frames = static_cast<int>(speech.size() / 540);
    auto encodeAll = [&](melpe_encoder_state* state) {
        // Each run encodes its own copy, so whatever the encoder may write into its input cannot
        // reach the next run.
        std::vector<int16_t> input = speech;
        // Five bytes more than the frames need: the returned count has to be the bytes written,
        // not the size of the buffer.
        Bytes out(static_cast<size_t>(frames) * 11 + 5, 0xEE);
        EXPECT_EQ(melpe_encode_frames(state, input.data(), static_cast<int>(input.size()), 0, 1200, out.data(),
                                      static_cast<int>(out.size())),
                  frames * 11);
        out.resize(static_cast<size_t>(frames) * 11);
        return out;
    };
    melpetest::EncoderBlock a, b;
    const Bytes bits = encodeAll(a.state());
    EXPECT_EQ(encodeAll(b.state()), bits);
    melpe_encoder_init(a.state());
    EXPECT_EQ(encodeAll(a.state()), bits) << "a block used before and initialised again encodes as a fresh one";

    // Frame by frame the same as a run of frames; every frame well formed:
    // sync alternating from 1, the pattern code's parity, a pitch field and
    // spare fields that name one pattern.
    melpetest::EncoderBlock c;
    std::vector<int16_t> input = speech;
    bool sawVoiced = false, sawUnvoiced = false;
    for (int f = 0; f < frames; ++f) {
        Bytes out(11);
        // c carries its state from one call to the next, so each frame depends on the calls before
        // it and they must run in order from frame 0.
        ASSERT_EQ(melpe_encode(c.state(), input.data() + 540 * f, 0, 1200, out.data()), 11);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), bits.begin() + 11 * f)) << f;
        int pos = 0;
        EXPECT_EQ(readBits(out, pos, 1), 1 - f % 2) << f;
        const int code = readBits(out, pos, 3);
        EXPECT_EQ(readBits(out, pos, 1), weight(code) & 1) << f;
        const int pitch = readBits(out, pos, 9);
        EXPECT_EQ(out[10] & 0xFE, 0);
        int at = 53;
        const int s3 = readBits(out, at, 3);
        at = 68;
        const int s2a = readBits(out, at, 2), s2b = readBits(out, at, 2);
        if (code == 0) {
            // Code 0 covers both the all-unvoiced pattern and those with one voiced frame; the
            // weight of the pitch field tells them apart. Weight 0 means none, 5 frame 0, 4 frame
            // 1, and 6 or 7 frame 2, and the spare field must name the same frame.
            const int w = weight(pitch);
            const int expectedSpare = w == 0 ? 0 : (w >= 6 ? 1 : (w == 4 ? 2 : 3));
            EXPECT_TRUE(w == 0 || (w >= 4 && w <= 7)) << f << " pitch code " << pitch;
            EXPECT_EQ(s2a, expectedSpare) << f;
            EXPECT_EQ(s2b, 0) << f;
            if (w == 0) {
                EXPECT_EQ(s3, 0) << f;
            }
            (w == 0 ? sawUnvoiced : sawVoiced) = true;
        } else if (code == 1) {
            EXPECT_EQ(s3 * 4 + s2b, 7 * 4 + 1) << f;
        } else if (code == 2 || code == 4) {
            EXPECT_EQ(s2b, code == 2 ? 2 : 3) << f;
        } else {
            // The codes left over, 3, 5, 6 and 7, belong to three voiced frames, where bits 66 to
            // 71 are taken and there is no spare field to compare.
            sawVoiced = true;
        }
        for (int j = 0; j < 3; ++j) EXPECT_EQ(c.state()->indices.frame_uv[j], c.state()->par[j].uv_flag);
    }
    // Without both kinds of superframe in the recording, the checks in the branches above could
    // pass by not running.
    EXPECT_TRUE(sawVoiced && sawUnvoiced) << "the speech holds voiced and silent stretches";
}
