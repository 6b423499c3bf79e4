// The 1200 bit/s superframe decoder against superframes written here from
// the frame layout (a writer of its own, not the codec's): patterns and
// their fields, recovery of a damaged voicing code from the spare fields,
// parity correction and concealment of all-unvoiced superframes, LSF check
// repair, the gain-jump smoothing, the decode entry's three blocks, and runs
// of random and damaged superframes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "MelpeTestSupport.h"
#include "codecs/melpe/decoder_state.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/frame_1200.h"
#include "codecs/melpe/tables_1200.h"
#include "codecs/melpe/tables_2400.h"
#include "codecs/melpe/unpack_1200.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

constexpr int kRate1200 = 1200;
constexpr int kSamples = 540;

// Nine-bit numbers of a weight, ascending.
std::vector<int> ofWeight(int weight) {
    std::vector<int> out;
    for (int x = 0; x < 512; ++x) {
        if (__builtin_popcount(x) == weight)
            out.push_back(x);
    }
    return out;
}

// The pitch field of a superframe with one voiced frame at `position`
// (0, 1 or 2) and pitch index 0..98.
int positionCode(int position, int index) {
    std::vector<int> codes;
    if (position == 2) {
        codes = ofWeight(6);
        const std::vector<int> seven = ofWeight(7);
        codes.insert(codes.end(), seven.begin(), seven.begin() + 15);
    } else {
        codes = ofWeight(position == 1 ? 4 : 5);
    }
    return codes.at(static_cast<size_t>(index));
}

// Parity bit j of four data bits (first = most significant of the field).
int parity(const std::array<int, 4>& d, int j) {
    static const int kRows[4][4] = {{1, 1, 0, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 0}};
    int p = 0;
    for (int k = 0; k < 4; ++k)
        p ^= kRows[j][k] & d[k];
    return p;
}

int bitOf(int v, int n) {
    return (v >> n) & 1;
}

// One superframe's content. pitch: the pitch index (0..98 for one voiced
// frame, the codebook index otherwise). lsf: the LSF field values of the
// pattern in transmission order; UUU takes its three indices and writes
// the check fields itself. voicing: the 2-bit class of each frame (voiced
// frames only are sent).
struct Superframe {
    std::string pattern = "UUU";
    int pitch = 0;
    std::vector<int> lsf = {0, 0, 0};
    int gain = 0;
    std::array<int, 3> voicing = {0, 0, 0};
    int fs = 0;
    int jitter = 0;
};

std::vector<int> lsfWidths(const std::string& p) {
    if (p == "UUU")
        return {9, 9, 9, 4, 4, 4, 3};
    if (p == "UUV")
        return {9, 9, 8, 6, 5, 5};
    if (p == "UVU")
        return {9, 8, 6, 5, 5, 9};
    if (p == "VUU")
        return {8, 6, 5, 5, 9, 9};
    if (p == "VVU")
        return {9, 4, 8, 6, 6, 6, 3};
    return {8, 6, 5, 5, 4, 8, 6};  // UVV, VUV, VVV
}

// 81 bits, one per entry, transmission order.
struct Bits {
    std::vector<int> b = std::vector<int>(81, 0);
    int at = 0;
    void put(int value, int width) {
        for (int i = 0; i < width; ++i)
            b[at++] = (value >> i) & 1;
    }
    void set(int position, int value, int width) {
        for (int i = 0; i < width; ++i)
            b[position + i] = (value >> i) & 1;
    }
    Bytes bytes() const {
        Bytes out(11, 0);
        for (int k = 0; k < 81; ++k)
            out[k / 8] |= static_cast<uint8_t>(b[k] << (k % 8));
        return out;
    }
};

Bits writeBits(const Superframe& s) {
    const std::string& p = s.pattern;
    const int voiced = static_cast<int>(std::count(p.begin(), p.end(), 'V'));
    int code = 0;
    int pitchField = 0;
    if (voiced == 1) {
        pitchField = positionCode(static_cast<int>(p.find('V')), s.pitch);
    } else if (voiced == 2) {
        code = p == "VVU" ? 1 : (p == "VUV" ? 2 : 4);
        pitchField = s.pitch;
    } else if (voiced == 3) {
        static const int kVvvCodes[4] = {3, 5, 6, 7};
        code = kVvvCodes[s.pitch / 512];
        pitchField = s.pitch % 512;
    }

    Bits w;
    w.put(1, 1);
    w.put(code, 3);
    w.put(bitOf(code, 0) ^ bitOf(code, 1) ^ bitOf(code, 2), 1);
    w.put(pitchField, 9);
    std::vector<int> lsf = s.lsf;
    if (p == "UUU") {
        lsf.resize(3);
        for (int f = 0; f < 3; ++f)
            lsf.push_back(lsf_check_bits(static_cast<int16_t>(lsf[f])));
        lsf.push_back(0);
    } else if (p == "VVU") {
        lsf.resize(6);
        lsf.push_back(7);
    }
    const std::vector<int> widths = lsfWidths(p);
    for (size_t i = 0; i < widths.size(); ++i)
        w.put(lsf.at(i), widths[i]);
    EXPECT_EQ(w.at, 56);

    int fs = s.fs;
    int jitter = s.jitter;
    w.put(s.gain, 10);
    if (p == "UUU") {
        const int g = s.gain;
        const std::array<int, 4> high = {bitOf(g, 9), bitOf(g, 8), bitOf(g, 7), bitOf(g, 6)};
        const std::array<int, 4> middle = {bitOf(g, 5), bitOf(g, 4), bitOf(g, 3), bitOf(g, 2)};
        const std::array<int, 4> low = {bitOf(g, 1), bitOf(g, 0), 0, 0};
        fs = 0;
        for (int j = 0; j < 4; ++j)
            fs |= parity(high, j) << (7 - j) | parity(middle, j) << (3 - j);
        w.put(parity(low, 0) << 1 | parity(low, 1), 2);
        w.put(0, 2);
        w.put(0, 2);
        jitter = parity(low, 2);
    } else {
        for (int f = 0; f < 3; ++f) {
            if (p[f] == 'V')
                w.put(s.voicing[f], 2);
        }
        if (voiced == 1) {
            w.put(static_cast<int>(p == "UUV" ? 1 : (p == "UVU" ? 2 : 3)), 2);
            w.put(0, 2);
        } else if (voiced == 2) {
            w.put(p == "VVU" ? 1 : (p == "VUV" ? 2 : 3), 2);
        }
    }
    w.put(fs, 8);
    w.put(jitter, 1);
    EXPECT_EQ(w.at, 81);
    return w;
}

Bytes write(const Superframe& s) {
    return writeBits(s).bytes();
}

Bytes flip(Bytes b, std::initializer_list<int> positions) {
    for (int k : positions)
        b[k / 8] ^= static_cast<uint8_t>(1 << (k % 8));
    return b;
}

std::string patternOf(const melpe_frame_params* par) {
    std::string p;
    for (int f = 0; f < 3; ++f)
        p += par[f].uv_flag ? 'U' : 'V';
    return p;
}

std::vector<int> lsfOf(const int16_t* lsf) {
    return std::vector<int>(lsf, lsf + 10);
}

std::vector<int> bookRow(const int16_t* book, int index, int dim = 10) {
    return std::vector<int>(book + index * dim, book + index * dim + dim);
}

// Unvoiced codebook entries far inside the LSF clamp (first >= 100, gaps
// >= 300, last <= 32600), so that mixtures of them pass it unchanged.
std::vector<int> wellSpacedUnvoiced(int count) {
    std::vector<int> out;
    for (int i = 0; i < 512 && static_cast<int>(out.size()) < count; ++i) {
        const int16_t* v = kLsfUnvoiced1200 + i * 10;
        bool ok = v[0] >= 100 && v[9] <= 32600;
        for (int k = 1; k < 10; ++k)
            ok = ok && v[k] - v[k - 1] >= 300;
        if (ok)
            out.push_back(i);
    }
    return out;
}

Superframe randomSuperframe(std::mt19937& rng) {
    static const char* kPatterns[8] = {"UUU", "UUV", "UVU", "VUU", "VVU", "VUV", "UVV", "VVV"};
    Superframe s;
    s.pattern = kPatterns[rng() % 8];
    const int voiced = static_cast<int>(std::count(s.pattern.begin(), s.pattern.end(), 'V'));
    s.pitch = static_cast<int>(voiced == 1 ? rng() % 99 : (voiced == 3 ? rng() % 2048 : rng() % 512));
    s.lsf.clear();
    for (int width : lsfWidths(s.pattern))
        s.lsf.push_back(static_cast<int>(rng() % (1u << width)));
    s.gain = static_cast<int>(rng() % 1024);
    for (int& v : s.voicing)
        v = static_cast<int>(rng() % 4);
    s.fs = static_cast<int>(rng() % 256);
    s.jitter = static_cast<int>(rng() % 2);
    return s;
}

int16_t unpack(melpetest::DecoderBlock& d, const Bytes& bytes) {
    return melpe_unpack_1200(d.state(), bytes.data());
}

TEST(Unpack1200Test, CheckFieldsAndPitchPositionCodes) {
    const std::pair<int, int> known[] = {{0, 0}, {1, 15}, {2, 7}, {256, 12}, {511, 13}};
    for (const auto& [index, check] : known)
        EXPECT_EQ(lsf_check_bits(static_cast<int16_t>(index)), check) << index;
    // Any single flipped bit of an index and its field is seen.
    for (int index = 0; index < 512; ++index) {
        const int word = index | lsf_check_bits(static_cast<int16_t>(index)) << 9;
        for (int n = 0; n < 13; ++n) {
            const int bad = word ^ (1 << n);
            ASSERT_NE(lsf_check_bits(static_cast<int16_t>(bad & 511)), bad >> 9) << index << " bit " << n;
        }
    }
    // Pitch codes of one voiced frame go back to their position and index;
    // other codes of weight two or more belong to no pattern.
    std::vector<bool> used(512, false);
    for (int position = 0; position < 3; ++position) {
        for (int index = 0; index < 99; ++index) {
            const int code = positionCode(position, index);
            used[code] = true;
            EXPECT_EQ(kPitchPositionCodes1200[2 - position][index], code);
            int16_t decoded = -1;
            EXPECT_EQ(pitch_code_class_1200(static_cast<int16_t>(code), &decoded), 3 - position) << code;
            EXPECT_EQ(decoded, index);
        }
    }
    EXPECT_EQ(positionCode(2, 0), 63);
    for (int code = 0; code < 512; ++code) {
        int16_t index = 0;
        const int cls = pitch_code_class_1200(static_cast<int16_t>(code), &index);
        if (__builtin_popcount(code) <= 1) {
            EXPECT_EQ(cls, 0) << code;
        } else if (!used[code]) {
            EXPECT_EQ(cls, -1) << code;
        }
    }
}

TEST(Unpack1200Test, AllZeroSuperframeIsUnvoicedWithStoredLogPitch) {
    melpetest::DecoderBlock d;
    ASSERT_EQ(unpack(d, Bytes(11, 0)), 0);
    const melpe_frame_params* par = d.state()->par;
    EXPECT_EQ(patternOf(par), "UUU");
    for (int f = 0; f < 3; ++f) {
        EXPECT_EQ(par[f].pitch, 6963) << f;
        EXPECT_EQ(lsfOf(par[f].lsf), bookRow(kLsfUnvoiced1200, 0)) << f;
        EXPECT_EQ(par[f].gain[0], kGainFirstRows1200[0][2 * f]);
        EXPECT_EQ(par[f].gain[1], kGainFirstRows1200[0][2 * f + 1]);
        EXPECT_EQ(par[f].jitter, 8192);
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(par[f].bpvc[k], 0);
    }
}

// Each pattern written cleanly decodes to its voicing, fields and jitter.
TEST(Unpack1200Test, EveryPatternDecodesItsFields) {
    std::mt19937 rng(7);
    for (const char* pattern : {"UUU", "UUV", "UVU", "VUU", "VVU", "VUV", "UVV", "VVV"}) {
        for (int jitter = 0; jitter < 2; ++jitter) {
            SCOPED_TRACE(std::string(pattern) + " jitter " + std::to_string(jitter));
            Superframe s = randomSuperframe(rng);
            s.pattern = pattern;
            s.lsf.clear();
            for (int width : lsfWidths(s.pattern))
                s.lsf.push_back(static_cast<int>(rng() % (1u << width)));
            if (std::string(pattern) == "UUU")
                s.lsf = {wellSpacedUnvoiced(3)[0], wellSpacedUnvoiced(3)[1], 5};
            s.pitch = s.pattern.find('V') == std::string::npos ? 0 : 40;
            s.gain = 1;  // the given row: no gain jump against the initial history
            s.jitter = jitter;
            s.voicing = {1, 2, 3};
            melpetest::DecoderBlock d;
            ASSERT_EQ(unpack(d, write(s)), 0);
            const melpe_frame_params* par = d.state()->par;
            ASSERT_EQ(patternOf(par), pattern);
            const std::string p = pattern;
            const int voiced = static_cast<int>(std::count(p.begin(), p.end(), 'V'));
            for (int f = 0; f < 3; ++f) {
                SCOPED_TRACE(f);
                EXPECT_EQ(par[f].gain[0], kGainFirstRows1200[1][2 * f]);
                EXPECT_EQ(par[f].gain[1], kGainFirstRows1200[1][2 * f + 1]);
                for (int k = 1; k < 10; ++k)
                    EXPECT_LE(par[f].lsf[k - 1], par[f].lsf[k]);
                if (p[f] == 'U') {
                    EXPECT_EQ(par[f].bpvc[0], 0);
                    EXPECT_EQ(par[f].jitter, 8192);
                    // 50 samples beside voiced frames: exact from a codebook,
                    // through the log domain beside one voiced frame.
                    if (voiced > 0) {
                        EXPECT_NEAR(par[f].pitch, 6400, voiced == 1 ? 20 : 0);
                    }
                    continue;
                }
                // Classes 1, 2, 3 are the codes 1000, 1100, 1111.
                const int bands[4][5] = {{1, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 1, 1, 0, 0}, {1, 1, 1, 1, 1}};
                for (int k = 0; k < 5; ++k)
                    EXPECT_EQ(par[f].bpvc[k], bands[s.voicing[f]][k] * 16384) << k;
                EXPECT_GE(par[f].pitch, 2500);
                EXPECT_LE(par[f].pitch, 20600);
                if (voiced == 1) {
                    // Pitch index 40 of 99 levels from 20 to 160 samples.
                    const double expected = std::pow(10.0, (5329 + 40 * (9028 - 5329) / 98.0) / 4096.0);
                    EXPECT_NEAR(par[f].pitch / 128.0, expected, 0.5);
                }
            }
            // With the jitter bit set, these frames also jitter.
            const std::string jittered = p == "VVV"                               ? "JJJ"
                                         : p == "VVU" || p == "UVU" || p == "UVV" ? "-J-"
                                         : p == "UUV"                             ? "--J"
                                         : p == "VUU"                             ? "J--"
                                                                                  : "---";
            for (int f = 0; f < 3; ++f) {
                if (p[f] == 'V') {
                    EXPECT_EQ(par[f].jitter, jitter && jittered[f] == 'J' ? 8192 : 0) << f;
                }
            }
            if (p == "UUU") {
                EXPECT_EQ(lsfOf(par[0].lsf), bookRow(kLsfUnvoiced1200, s.lsf[0]));
                EXPECT_EQ(lsfOf(par[1].lsf), bookRow(kLsfUnvoiced1200, s.lsf[1]));
            }
            if (voiced == 3) {
                // Three voiced frames: the codebook's log pitches.
                for (int f = 0; f < 3; ++f) {
                    EXPECT_NEAR(par[f].pitch / 128.0, std::pow(10.0, kPitchBook3V1200[40 * 3 + f] / 4096.0), 0.5);
                }
            }
            // The last voiced frame carries the Fourier entry.
            const int last = static_cast<int>(p.rfind('V'));
            if (last >= 0) {
                EXPECT_EQ(lsfOf(par[last].fs_mag), bookRow(kFourierBook2400, s.fs));
            }
        }
    }
}

// One flipped bit among the voicing code and its parity bit, the spare
// fields intact: the pattern comes back.
TEST(Unpack1200Test, DamagedVoicingCodeIsRecoveredFromSpares) {
    struct Case {
        const char* pattern;
        int bit;  // 1..3 code bits (least significant first), 4 the parity bit
    };
    const Case cases[] = {{"UUU", 4}, {"UUV", 4}, {"UVU", 4}, {"VUU", 4}, {"VVU", 1}, {"VVU", 2},
                          {"VVU", 3}, {"VVU", 4}, {"VUV", 2}, {"UVV", 3}, {"UVV", 2}};
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " bit " + std::to_string(c.bit));
        Superframe s = randomSuperframe(rng);
        s.pattern = c.pattern;
        s.lsf.clear();
        for (int width : lsfWidths(s.pattern))
            s.lsf.push_back(static_cast<int>(rng() % (1u << width)));
        s.pitch = s.pattern.find('V') == std::string::npos ? 0 : 17;
        melpetest::DecoderBlock clean, damaged;
        ASSERT_EQ(unpack(clean, write(s)), 0);
        ASSERT_EQ(unpack(damaged, flip(write(s), {c.bit})), 0);
        EXPECT_EQ(patternOf(damaged.state()->par), c.pattern);
        for (int f = 0; f < 3; ++f) {
            for (int k = 0; k < 5; ++k)
                EXPECT_EQ(damaged.state()->par[f].bpvc[k], clean.state()->par[f].bpvc[k]);
        }
    }
}

// Code 0 with a failed parity bit and spare fields of no pattern: three
// voiced frames with two-voiced codebook pitches, forced flat voicing, and
// the previous LSFs; pitch, gains and LSFs then run smoothed from the
// previous frame.
TEST(Unpack1200Test, UnreadableVoicingCodeForcesVoicing) {
    melpetest::DecoderBlock d;
    const melpe_frame_params prev = d.state()->prev_par;
    Bits w;
    w.set(kUvParityBit1200, 1, 1);
    w.set(kPitchBit1200, 300, 9);
    w.set(kSpare2bBit1200, 1, 2);  // a VVU pattern code without its 7
    w.set(kGainBit1200, 1, 10);
    ASSERT_EQ(unpack(d, w.bytes()), 0);
    const melpe_frame_params* par = d.state()->par;
    EXPECT_EQ(patternOf(par), "VVV");
    int32_t p = prev.pitch;
    for (int f = 0; f < 3; ++f) {
        const int16_t raw = pow10_q12(kPitchBook2V1200[300 * 3 + f], 7);
        p = ((p * 16383) >> 15) + (raw >> 1);
        EXPECT_EQ(par[f].pitch, p) << f;
        EXPECT_EQ(par[f].bpvc[0], 16384);
        for (int k = 1; k < 5; ++k)
            EXPECT_EQ(par[f].bpvc[k], 0);
        for (int k = 0; k < 10; ++k) {
            EXPECT_EQ(par[f].fs_mag[k], 8192);
            EXPECT_NEAR(par[f].lsf[k], prev.lsf[k], 3) << f << " " << k;
        }
    }
    EXPECT_EQ(d.state()->prev_uv1200, 0);
}

TEST(Unpack1200Test, GainJumpIsSmoothedWithoutBitErrors) {
    Superframe s;
    s.pattern = "VVV";
    s.pitch = 100;
    s.lsf = {0, 0, 0, 0, 0, 0, 0};
    s.gain = 1;  // (2689, 2648, 2623, 2664, 2842, 5668): 19134 in all
    struct Case {
        const char* name;
        int16_t history;
        bool smoothed;
    };
    // Half the last twelve gains against the six new ones: 120000 is more
    // than 92160 above 19134; 18000 is not.
    const Case cases[] = {{"jump down", 20000, true}, {"steady", 3000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        melpetest::DecoderBlock d;
        std::fill(d.state()->gain_history1200, d.state()->gain_history1200 + 12, c.history);
        ASSERT_EQ(unpack(d, write(s)), 0);
        const melpe_frame_params* par = d.state()->par;
        std::vector<int> gains;
        for (int f = 0; f < 3; ++f)
            gains.insert(gains.end(), par[f].gain, par[f].gain + 2);
        const std::vector<int> row(kGainFirstRows1200[1], kGainFirstRows1200[1] + 6);
        if (!c.smoothed) {
            EXPECT_EQ(gains, row);
            continue;
        }
        // From the average of the twelve, 20000: 9999 + 2689 / 2.
        EXPECT_EQ(gains[0], 11343);
        // Each further gain runs half way from the one before toward its own.
        for (int i = 1; i < 6; ++i) {
            EXPECT_GE(gains[i], std::min(gains[i - 1], row[i]) - 1) << i;
            EXPECT_LE(gains[i], std::max(gains[i - 1], row[i])) << i;
        }
        EXPECT_GT(std::accumulate(gains.begin(), gains.end(), 0), 19134 + 6 * 1536) << "well above the new gains";
        // The history now holds the smoothed gains as the last superframe.
        EXPECT_EQ(std::vector<int>(d.state()->gain_history1200 + 6, d.state()->gain_history1200 + 12), gains);
    }
}

TEST(Unpack1200Test, UnvoicedGainIsCorrectedOrTheSuperframeConcealed) {
    Superframe s;
    s.lsf = {3, 4, 5};
    s.gain = 0x2D6;  // bits 9..0: 1011010110
    const Bytes clean = write(s);
    melpetest::DecoderBlock reference;
    ASSERT_EQ(unpack(reference, clean), 0);
    const melpe_frame_params* want = reference.state()->par;

    // Any single flipped bit among the gain and its parity is corrected.
    for (int k : {56, 57, 58, 60, 63, 64, 65, 66, 67, 72, 75, 79, 80}) {
        melpetest::DecoderBlock d;
        ASSERT_EQ(unpack(d, flip(clean, {k})), 0) << k;
        for (int f = 0; f < 3; ++f) {
            EXPECT_EQ(d.state()->par[f].gain[0], want[f].gain[0]) << k;
            EXPECT_EQ(d.state()->par[f].gain[1], want[f].gain[1]) << k;
        }
    }

    // Two flipped bits in one protected word conceal the superframe with the
    // previous frame's LSFs and last gain.
    for (const auto& pair : {std::pair<int, int>{65, 64}, {61, 72}, {58, 73}}) {
        SCOPED_TRACE(pair.first);
        melpetest::DecoderBlock d;
        melpe_frame_params& prev = d.state()->prev_par;
        prev.gain[1] = 4321;
        const std::vector<int> prevLsf = lsfOf(prev.lsf);
        d.state()->prev_uv1200 = 0;
        ASSERT_EQ(unpack(d, flip(clean, {pair.first, pair.second})), 1);
        for (int f = 0; f < 3; ++f) {
            const melpe_frame_params& p = d.state()->par[f];
            EXPECT_EQ(p.uv_flag, 1);
            EXPECT_EQ(p.pitch, 6400);
            EXPECT_EQ(lsfOf(p.lsf), prevLsf);
            EXPECT_EQ(p.gain[0], 4321);
            EXPECT_EQ(p.gain[1], 4321);
            EXPECT_EQ(p.jitter, 8192);
            for (int k = 0; k < 10; ++k)
                EXPECT_EQ(p.fs_mag[k], 8192);
        }
        EXPECT_EQ(lsfOf(d.state()->prev_lsf), prevLsf);
        EXPECT_EQ(d.state()->prev_uv1200, 1);
    }
}

// A failed check field replaces that frame's LSFs from its neighbours and
// the previous frame.
TEST(Unpack1200Test, DamagedUnvoicedLsfsAreRepaired) {
    const std::vector<int> idx = wellSpacedUnvoiced(3);
    ASSERT_EQ(idx.size(), 3u) << "the unvoiced codebook has well spaced entries";
    std::vector<double> u[3];
    for (int f = 0; f < 3; ++f)
        u[f].assign(kLsfUnvoiced1200 + idx[f] * 10, kLsfUnvoiced1200 + idx[f] * 10 + 10);
    std::vector<double> prev(10);
    for (int k = 0; k < 10; ++k)
        prev[k] = 2979.0 * (k + 1);
    auto mixOf = [](const std::vector<double>& a, const std::vector<double>& b, double wa) {
        std::vector<double> out(10);
        for (int k = 0; k < 10; ++k)
            out[k] = wa * a[k] + (1 - wa) * b[k];
        return out;
    };
    struct Case {
        std::array<bool, 3> damaged;
        std::array<std::vector<double>, 3> want;
    };
    const Case cases[] = {
        {{true, true, true}, {prev, prev, prev}},
        {{true, true, false}, {mixOf(prev, u[2], 2.0 / 3), mixOf(prev, u[2], 1.0 / 3), u[2]}},
        {{true, false, true}, {mixOf(prev, u[1], 0.5), u[1], u[1]}},
        {{true, false, false}, {mixOf(prev, u[1], 0.5), u[1], u[2]}},
        {{false, true, true}, {u[0], u[0], u[0]}},
        {{false, true, false}, {u[0], mixOf(u[0], u[2], 0.5), u[2]}},
        {{false, false, true}, {u[0], u[1], u[1]}},
        {{false, false, false}, {u[0], u[1], u[2]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.damaged[0]) + std::to_string(c.damaged[1]) + std::to_string(c.damaged[2]));
        Superframe s;
        s.lsf = {idx[0], idx[1], idx[2]};
        Bits w = writeBits(s);
        for (int f = 0; f < 3; ++f) {
            if (c.damaged[f])
                w.b[kLsfBit1200 + 27 + 4 * f] ^= 1;
        }
        melpetest::DecoderBlock d;
        ASSERT_EQ(unpack(d, w.bytes()), 0);
        for (int f = 0; f < 3; ++f) {
            for (int k = 0; k < 10; ++k)
                EXPECT_NEAR(d.state()->par[f].lsf[k], c.want[f][k], 2) << f << " " << k;
        }
        EXPECT_EQ(lsfOf(d.state()->prev_lsf), lsfOf(d.state()->par[2].lsf));
    }
}

// Superframes of one voiced pattern after the other, random fields.
Bytes randomStream(int superframes, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    for (int i = 0; i < superframes; ++i) {
        const Bytes one = write(randomSuperframe(rng));
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

TEST(Unpack1200Test, DecodeEntryWritesThreeBlocksAfterTheCarriedTail) {
    // Without the postfilter, which would filter the carried samples with
    // the rest of their block.
    const Bytes stream = randomStream(12, 3);
    melpetest::DecoderBlock d;
    Samples out(kSamples);
    bool tailSeen = false;
    for (size_t at = 0; at < stream.size(); at += 11) {
        const int tail = d.state()->syn_begin;
        const Samples carried(d.state()->sigsave, d.state()->sigsave + tail);
        std::fill(out.begin(), out.end(), int16_t{0x5A5A});
        ASSERT_EQ(melpe_decode(d.state(), out.data(), 1, kSamples, kRate1200, &stream[at]), kSamples);
        EXPECT_TRUE(std::equal(carried.begin(), carried.end(), out.begin())) << at;
        tailSeen = tailSeen || tail > 0;
        EXPECT_GE(d.state()->syn_begin, 0);
        EXPECT_LT(d.state()->syn_begin, 160);
    }
    EXPECT_TRUE(tailSeen);

    // Runs: the whole superframes that fit, the same as one by one.
    melpetest::DecoderBlock single, run;
    Samples one(12 * kSamples);
    for (int f = 0; f < 12; ++f)
        melpe_decode(single.state(), one.data() + f * kSamples, 0, kSamples, kRate1200, &stream[11 * f]);
    Samples runOut(4 * kSamples + 64, 0x5A5A);
    EXPECT_EQ(melpe_decode_frames(run.state(), stream.data(), 5 * 11 + 7, 0, kRate1200, runOut.data(), 4 * kSamples + 100),
              4 * kSamples);
    EXPECT_TRUE(std::equal(runOut.begin(), runOut.begin() + 4 * kSamples, one.begin()));
    EXPECT_TRUE(std::all_of(runOut.begin() + 4 * kSamples, runOut.end(), [](int16_t s) { return s == 0x5A5A; }));
}

// Random bytes and bit errors over a run: every superframe decodes to 540
// samples of speech-like level, and the decoder keeps its memories in range.
TEST(Unpack1200Test, RandomAndDamagedRunsStayBounded) {
    struct Case {
        const char* name;
        double errorRate;  // < 0: random bytes
    };
    const Case cases[] = {{"random bytes", -1}, {"clean", 0}, {"1% bit errors", 0.01}, {"5% bit errors", 0.05}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(99);
        Bytes stream = randomStream(120, 5);
        if (c.errorRate < 0) {
            for (uint8_t& b : stream)
                b = static_cast<uint8_t>(rng());
        } else {
            std::bernoulli_distribution hit(c.errorRate);
            for (size_t k = 0; k < stream.size() * 8; ++k) {
                if (k % 88 < 81 && hit(rng))
                    stream[k / 8] ^= static_cast<uint8_t>(1 << (k % 8));
            }
        }
        melpetest::DecoderBlock d;
        Samples out(stream.size() / 11 * kSamples);
        ASSERT_EQ(melpe_decode_frames(d.state(), stream.data(), static_cast<int>(stream.size()), 0, kRate1200, out.data(),
                                      static_cast<int>(out.size())),
                  static_cast<int>(out.size()));
        double energy = 0;
        size_t clipped = 0;
        for (int16_t s : out) {
            energy += static_cast<double>(s) * s;
            clipped += (s == 32767 || s == -32768) ? 1 : 0;
        }
        const double rms = std::sqrt(energy / static_cast<double>(out.size()));
        EXPECT_GT(rms, 10.0);
        EXPECT_LT(rms, 16000.0);
        EXPECT_LT(clipped, out.size() / 100);
        const melpe_decoder_state* st = d.state();
        for (int k = 1; k < 10; ++k)
            EXPECT_LE(st->prev_lsf[k - 1], st->prev_lsf[k]);
        EXPECT_GE(st->prev_par.pitch, 2500);
        EXPECT_LE(st->prev_par.pitch, 20600);
        EXPECT_TRUE(st->prev_uv1200 == 0 || st->prev_uv1200 == 1);
    }
}

}  // namespace
