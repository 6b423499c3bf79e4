/*
 * Codes four frames into 54 bits and can unpack those bits into fields again. The voicing index
 * comes first, because the mode, the codebooks and the field widths all follow from it; LSFs are
 * then coded per pair of frames, and pitch and gain across all four. The LSF search and the
 * two-stage gain search keep several survivors instead of the single best first stage. Quantised
 * voicing, LSFs and gains replace the analysed ones in the frame parameters, while the pitch track
 * carries its last value in the encoder state.
 */
#include "codecs/melpe/quantiser_600.h"

#include <cstring>

#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/front_end.h"
#include "codecs/melpe/lsf_vq.h"

// One row per voicing index, one column per frame, with band 0 in the top bit. The patterns are
// the four that snapVoicing can return, so a snapped frame can match an entry exactly.
const uint8_t kVoicing600[kVoicingEntries600][kFrames600] = {
    {0b11111, 0b11100, 0b10000, 0b10000},  // 0
    {0b11100, 0b11100, 0b10000, 0b00000},  // 1
    {0b11100, 0b10000, 0b10000, 0b10000},  // 2
    {0b11100, 0b10000, 0b00000, 0b00000},  // 3
    {0b10000, 0b10000, 0b00000, 0b00000},  // 4
    {0b10000, 0b10000, 0b10000, 0b10000},  // 5
    {0b00000, 0b00000, 0b10000, 0b10000},  // 6
    {0b00000, 0b00000, 0b10000, 0b00000},  // 7
    {0b00000, 0b00000, 0b00000, 0b11100},  // 8
    {0b10000, 0b10000, 0b10000, 0b11100},  // 9
    {0b00000, 0b00000, 0b00000, 0b10000},  // 10
    {0b00000, 0b10000, 0b00000, 0b10000},  // 11
    {0b00000, 0b10000, 0b00000, 0b00000},  // 12
    {0b00000, 0b00000, 0b00000, 0b00000},  // 13
    {0b10000, 0b11100, 0b10000, 0b10000},  // 14
    {0b00000, 0b11100, 0b00000, 0b00000},  // 15
    {0b11100, 0b11100, 0b11100, 0b11100},  // 16
    {0b11111, 0b11111, 0b11100, 0b11100},  // 17
    {0b11111, 0b11111, 0b11111, 0b10000},  // 18
    {0b11111, 0b11100, 0b11100, 0b10000},  // 19
    {0b11100, 0b11100, 0b11100, 0b11111},  // 20
    {0b11100, 0b11111, 0b11111, 0b11111},  // 21
    {0b11111, 0b11111, 0b11111, 0b11111},  // 22
    {0b11111, 0b11111, 0b11111, 0b11100},  // 23
    {0b10000, 0b10000, 0b11100, 0b11100},  // 24
    {0b11100, 0b10000, 0b11100, 0b11111},  // 25
    {0b00000, 0b00000, 0b11100, 0b11111},  // 26
    {0b00000, 0b10000, 0b11111, 0b11111},  // 27
    {0b10000, 0b11100, 0b11100, 0b11111},  // 28
    {0b10000, 0b11111, 0b11111, 0b11111},  // 29
    {0b00000, 0b11111, 0b11111, 0b11111},  // 30
    {0b00000, 0b11100, 0b11100, 0b11111},  // 31
};

// One row per mode: sent bit i is layout bit row[i]. Each row must name the positions 0 to 53
// once, or unpacking loses bits. The rows all start with 0 to 4, so the voicing index sits in the
// same place in each mode and can be read before the mode is known.
const int16_t kPermutation600[6][kFrameBits600] = {
    {0,  1,  2,  3,  4,  47, 48, 49, 50, 51, 52, 53, 41, 42, 43, 44, 45, 46, 17, 18, 19, 35, 36, 37, 20, 21, 22,
     38, 39, 40, 13, 14, 15, 31, 32, 33, 9,  10, 16, 27, 28, 34, 5,  11, 12, 23, 29, 30, 6,  7,  8,  24, 25, 26},
    {0,  1,  2,  3,  4,  47, 5,  6,  7,  48, 49, 50, 8,  9,  10, 51, 52, 53, 41, 42, 43, 44, 45, 46, 19, 20, 21,
     34, 35, 36, 22, 23, 24, 37, 38, 39, 15, 16, 29, 30, 31, 40, 11, 17, 18, 25, 32, 33, 12, 13, 14, 26, 27, 28},
    {0,  1,  2,  3,  4,  48, 5,  6,  7,  49, 50, 51, 8,  9,  10, 11, 52, 53, 12, 43, 44, 45, 46, 47, 22, 23, 24,
     37, 38, 39, 25, 26, 27, 40, 41, 42, 17, 18, 19, 32, 33, 34, 13, 20, 21, 28, 35, 36, 14, 15, 16, 29, 30, 31},
    {0,  1,  2,  3,  4,  48, 5,  6,  7,  49, 50, 51, 8,  9,  10, 11, 52, 53, 21, 22, 23, 36, 37, 38, 12, 43, 44,
     45, 46, 47, 24, 25, 26, 39, 40, 41, 17, 18, 19, 31, 32, 42, 13, 20, 27, 33, 34, 35, 14, 15, 16, 28, 29, 30},
    {0,  1,  2,  3,  4,  48, 5,  6,  7,  8,  49, 50, 9,  10, 11, 12, 51, 52, 22, 23, 24, 37, 38, 39, 43, 44, 45,
     46, 47, 53, 25, 26, 27, 40, 41, 42, 17, 18, 19, 32, 33, 34, 13, 20, 21, 28, 35, 36, 14, 15, 16, 29, 30, 31},
    {0,  1,  2,  3,  4,  45, 5,  6,  7,  8,  22, 38, 23, 24, 25, 39, 40, 41, 9,  10, 12, 46, 47, 48, 26, 27, 28,
     42, 43, 44, 11, 17, 33, 49, 50, 51, 18, 19, 20, 34, 35, 36, 13, 21, 29, 37, 52, 53, 14, 15, 16, 30, 31, 32},
};

namespace {

/* The stage pointers into the tables. */

const int16_t* const kClass0Books[4] = {kLsfClass0Stages600 + kLsfClass0Offsets600[0], kLsfClass0Stages600 + kLsfClass0Offsets600[1],
                                        kLsfClass0Stages600 + kLsfClass0Offsets600[2], kLsfClass0Stages600 + kLsfClass0Offsets600[3]};

#define MELPE_600_BOOKS(stages, offsets, c) \
    {stages[c] + offsets[0], stages[c] + offsets[1], stages[c] + offsets[2]}
const int16_t* const kFullBooks[5][3] = {
    MELPE_600_BOOKS(kLsfFullStages600, kLsfFullOffsets600, 0), MELPE_600_BOOKS(kLsfFullStages600, kLsfFullOffsets600, 1),
    MELPE_600_BOOKS(kLsfFullStages600, kLsfFullOffsets600, 2), MELPE_600_BOOKS(kLsfFullStages600, kLsfFullOffsets600, 3),
    MELPE_600_BOOKS(kLsfFullStages600, kLsfFullOffsets600, 4)};
const int16_t* const kReducedBooks[5][3] = {
    MELPE_600_BOOKS(kLsfReducedStages600, kLsfReducedOffsets600, 0), MELPE_600_BOOKS(kLsfReducedStages600, kLsfReducedOffsets600, 1),
    MELPE_600_BOOKS(kLsfReducedStages600, kLsfReducedOffsets600, 2), MELPE_600_BOOKS(kLsfReducedStages600, kLsfReducedOffsets600, 3),
    MELPE_600_BOOKS(kLsfReducedStages600, kLsfReducedOffsets600, 4)};
#undef MELPE_600_BOOKS

// Has four stages but may be searched with three; the stage count passed along with the codebook
// decides.
const lsf600_codebook kClass0Set = {4, kLsfClass0Sizes600, kClass0Books, kLsfClass0Mean600};
const lsf600_codebook kFullSets[5] = {
    {3, kLsfFullSizes600, kFullBooks[0], kLsfFullMeans600[0]}, {3, kLsfFullSizes600, kFullBooks[1], kLsfFullMeans600[1]},
    {3, kLsfFullSizes600, kFullBooks[2], kLsfFullMeans600[2]}, {3, kLsfFullSizes600, kFullBooks[3], kLsfFullMeans600[3]},
    {3, kLsfFullSizes600, kFullBooks[4], kLsfFullMeans600[4]}};
const lsf600_codebook kReducedSets[5] = {
    {3, kLsfReducedSizes600, kReducedBooks[0], kLsfReducedMeans600[0]},
    {3, kLsfReducedSizes600, kReducedBooks[1], kLsfReducedMeans600[1]},
    {3, kLsfReducedSizes600, kReducedBooks[2], kLsfReducedMeans600[2]},
    {3, kLsfReducedSizes600, kReducedBooks[3], kLsfReducedMeans600[3]},
    {3, kLsfReducedSizes600, kReducedBooks[4], kLsfReducedMeans600[4]}};

// The sizes must agree with the gain widths in mode_600: 128 and 64 entries for 7 and 6 bits, 64
// and 32 for 6 and 5, 512 for 9.
const int16_t kGain0Sizes[2] = {128, 64};
const int16_t kGain1Sizes[2] = {64, 32};
const int16_t kGain2Sizes[1] = {512};
const int16_t* const kGain0Books[2] = {kGainA0_600, kGainB0_600};
const int16_t* const kGain1Books[2] = {kGainA1_600, kGainB1_600};
const int16_t* const kGain2Books[1] = {kGain2_600};
const gain600_codebook kGainSets[3] = {{2, kGain0Sizes, kGain0Books}, {2, kGain1Sizes, kGain1Books},
                                       {1, kGain2Sizes, kGain2Books}};

constexpr uint8_t kVoiced = 0b10000;   /* band 0 */
constexpr uint8_t kBand1 = 0b01000;
constexpr uint8_t kBand3 = 0b00010;
// 0.6 in Q14, where 16384 is fully voiced; a band must exceed it to count.
constexpr int16_t kVoicingThreshold = 9830;

/* Mode by the classes of half 0 (row) and half 1 (column). */
const int16_t kModeTable[6][6] = {{0, 1, 1, 3, 3, 3}, {1, 2, 2, 4, 4, 4}, {1, 2, 2, 4, 4, 4},
                                  {3, 4, 4, 5, 5, 5}, {3, 4, 4, 5, 5, 5}, {3, 4, 4, 5, 5, 5}};

int bitCount(unsigned v) {
    int n = 0;
    for (; v != 0; v >>= 1) {
        n += static_cast<int>(v & 1);
    }
    return n;
}

/* The prototype (11111, 11100, 10000 or 00000) nearest to a frame's bits. */
uint8_t snapVoicing(uint8_t bits) {
    const int d1 = bitCount(bits ^ 0b11111u);
    const int dB = bitCount(bits ^ 0b11100u);
    const int dA = bitCount(bits ^ 0b10000u);
    const int d0 = bitCount(bits);
    // Ties go to the pattern with more voiced bands. 11000 is one bit away from both 11100 and
    // 10000 and becomes 11100.
    if (d1 <= dB && d1 <= dA && d1 <= d0) {
        return 0b11111;
    }
    if (dB <= dA && dB <= d0) {
        return 0b11100;
    }
    return d0 < dA ? 0 : 0b10000;
}

// Class of a pair of frames: 0 both unvoiced, 1 only the second voiced, 2 only the first, 3 both
// voiced but at least one without band 1, 4 both with band 1, 5 both with band 3 as well. The pair
// 11111, 11100 is class 4, as the second frame lacks band 3.
int16_t halfClass(uint8_t first, uint8_t second) {
    const bool v0 = (first & kVoiced) != 0;
    const bool v1 = (second & kVoiced) != 0;
    if (!v0 || !v1) {
        return static_cast<int16_t>(v1 ? 1 : (v0 ? 2 : 0));
    }
    if ((first & kBand1) == 0 || (second & kBand1) == 0) {
        return 3;
    }
    return static_cast<int16_t>(((first & kBand3) != 0 && (second & kBand3) != 0) ? 5 : 4);
}

/* Error of a 20-value sum s (Q17) against the target residual r (Q17) with
 * weights w: differences in Q19, saturated, weighted squares summed. */
int32_t lsfError(const int32_t* s, const int16_t* r, const int16_t* w) {
    int64_t sum = 0;
    for (int k = 0; k < kLsfDim600; ++k) {
        // With a Q17 difference of 100, d is 400; at weight 16384 the term is 400 * 200 = 80000,
        // which the final shift turns into 2.
        const int32_t d = sat16((s[k] - r[k]) * 4);
        sum += static_cast<int64_t>(d) * ((d * w[k]) >> 15);
    }
    // Sums from 2^30 on are reported as 32767, so very poor candidates tie with one another and
    // rank by order of arrival.
    return sum >= (int64_t{1} << 30) ? 32767 : static_cast<int32_t>(sum >> 15);
}

int32_t gainError(const int16_t* v, const int16_t* target) {
    int64_t sum = 0;
    for (int k = 0; k < kGainDim600; ++k) {
        const int32_t d = sat16(static_cast<int32_t>(v[k]) - target[k]);
        sum += static_cast<int64_t>(d) * d;
    }
    // The shift makes the measure coarse: eight differences of 50 sum to 20000 and count as 0.
    // Equal errors are therefore common, and the order in which entries are tried decides between
    // them.
    const int64_t e = sum >> 15;
    return e > 32767 ? 32767 : static_cast<int32_t>(e);
}

/* A ranked candidate: its error, the survivor it extends and its vector. */
struct Candidate {
    int32_t error;
    int16_t parent;
    int16_t vector;
};

/* Keeps the best `limit` candidates in rank order; a candidate ranks below
 * every earlier one of equal error. Returns the number held. */
int rankCandidate(Candidate* ranked, int held, int limit, Candidate c) {
    int at = held;
    // Walks up from the tail and stops at the first error that is not larger, which puts a
    // newcomer behind its equals.
    while (at > 0 && ranked[at - 1].error > c.error) {
        --at;
    }
    if (at >= limit) {
        return held;
    }
    // When the list is full, the shift starts one place earlier and the lowest-ranked candidate
    // drops out.
    const int last = held < limit ? held : limit - 1;
    for (int k = last; k > at; --k) {
        ranked[k] = ranked[k - 1];
    }
    ranked[at] = c;
    return held < limit ? held + 1 : held;
}

/* Most significant bit first into a bit array. */
void putBits(uint8_t* bits, int* pos, int32_t value, int count) {
    // The order must match getBits, which shifts earlier bits upwards.
    for (int i = count - 1; i >= 0; --i) {
        bits[(*pos)++] = static_cast<uint8_t>((value >> i) & 1);
    }
}

int16_t getBits(const uint8_t* bits, int* pos, int count) {
    int32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 1) | bits[(*pos)++];
    }
    return static_cast<int16_t>(value);
}

/* The field layout after the voicing index, in order: pitch fields, half
 * 0's and half 1's LSF stages from the last to the first, the gain stages
 * from the last to the first. `visit` gets each field and its width. */
template <typename Visit>
void forEachField(melpe_indices_600* idx, Visit visit) {
    // Pack and unpack share this walk, so their field order cannot drift apart. The mode, stage
    // counts and widths must already be set by mode_600. Mode 0 has no voiced frame and so no
    // pitch field.
    if (idx->mode == 1) {
        visit(&idx->pitch_index, 6);
    } else if (idx->mode >= 2) {
        visit(&idx->pitch_index, 5);
        visit(&idx->pitch_position, 2);
        visit(&idx->pitch_contour, 1);
    }
    for (int h = 0; h < 2; ++h) {
        for (int s = idx->lsf_stages[h] - 1; s >= 0; --s) {
            visit(&idx->lsf_index[h][s], idx->lsf_bits[h][s]);
        }
    }
    for (int s = idx->gain_stages - 1; s >= 0; --s) {
        visit(&idx->gain_index[s], idx->gain_bits[s]);
    }
}

}  // namespace

const melpe_tables_600 kTables600 = {
    &kClass0Set,
    {&kFullSets[0], &kFullSets[1], &kFullSets[2], &kFullSets[3], &kFullSets[4]},
    {&kReducedSets[0], &kReducedSets[1], &kReducedSets[2], &kReducedSets[3], &kReducedSets[4]},
    {&kGainSets[0], &kGainSets[1], &kGainSets[2]},
};

// Each frame is first reduced to band bits and snapped to a prototype, then the four frames
// together pick the table row of least weighted mismatch.
int16_t quant_voicing_600(melpe_frame_params* par) {
    static const int16_t kBandWeight[5] = {10, 10, 7, 4, 1};
    uint8_t snapped[kFrames600];
    for (int f = 0; f < kFrames600; ++f) {
        uint8_t bits = 0;
        // Without band 0 a frame counts as unvoiced, whatever its higher bands say.
        if (par[f].bpvc[0] > kVoicingThreshold) {
            bits = kVoiced;
            for (int b = 1; b < 5; ++b) {
                if (par[f].bpvc[b] > kVoicingThreshold) {
                    bits = static_cast<uint8_t>(bits | (1u << (4 - b)));
                }
            }
            // With bands 1 to 3 clear, a set band 4 is dropped: 10001 becomes 10000.
            if ((bits & 0b01110) == 0) {
                bits = kVoiced;
            }
        }
        snapped[f] = snapVoicing(bits);
    }
    int16_t best = 0;
    int32_t bestMismatch = INT32_MAX;
    for (int e = 0; e < kVoicingEntries600; ++e) {
        int32_t mismatch = 0;
        for (int f = 0; f < kFrames600; ++f) {
            const unsigned differ = kVoicing600[e][f] ^ snapped[f];
            for (int b = 0; b < 5; ++b) {
                // Low bands weigh more: taking 11100 for 10000 costs 10 + 7 = 17, while a wrong
                // band 4 costs 1. The first row wins a tie.
                mismatch += ((differ >> (4 - b)) & 1) != 0 ? kBandWeight[b] : 0;
            }
        }
        if (mismatch < bestMismatch) {
            bestMismatch = mismatch;
            best = static_cast<int16_t>(e);
        }
    }
    for (int f = 0; f < kFrames600; ++f) {
        for (int b = 0; b < 5; ++b) {
            // The chosen row overwrites the analysed voicing, and the unvoiced flag follows it.
            // Pitch coding then treats as voiced the frames that the sent index says are voiced.
            par[f].bpvc[b] = ((kVoicing600[best][f] >> (4 - b)) & 1) != 0 ? 16384 : 0;
        }
        par[f].uv_flag = par[f].bpvc[0] == 0 ? 1 : 0;
    }
    return best;
}

// Derives everything about the frame's layout from the voicing index alone, so encoder and
// unpacker reach the same widths without sending them. In each mode the widths add up to 54 bits:
// mode 0 uses 5 + 0 + 36 + 13, mode 2 uses 5 + 8 + 30 + 11, and mode 5 uses 5 + 8 + 32 + 9.
// Changing one width means taking the bits from another field and redoing that mode's permutation.
void mode_600(melpe_indices_600* idx) {
    // The mask keeps the index inside the 32 rows.
    const uint8_t* v = kVoicing600[idx->voicing & 31];
    idx->half_class[0] = halfClass(v[0], v[1]);
    idx->half_class[1] = halfClass(v[2], v[3]);
    const int16_t row = idx->half_class[0];
    const int16_t col = idx->half_class[1];
    idx->mode = kModeTable[row][col];
    // A half uses its smaller codebook unless the other half is class 0 or both halves are class 3
    // or above. For classes 1 and 4 both are reduced (15 + 15 bits); for 0 and 4 only half 0 is
    // (14 + 16).
    idx->reduced[0] = static_cast<int16_t>(col == 0 ? 0 : (col <= 2 ? 1 : (row <= 2 ? 1 : 0)));
    idx->reduced[1] = static_cast<int16_t>(row == 0 ? 0 : (row <= 2 ? 1 : (col <= 2 ? 1 : 0)));
    for (int h = 0; h < 2; ++h) {
        static const int16_t kClass0Bits[4] = {6, 4, 4, 4};
        static const int16_t kFullBits[3] = {7, 5, 4};
        static const int16_t kReducedBits[3] = {6, 5, 4};
        const int16_t* bits = idx->half_class[h] == 0 ? kClass0Bits : (idx->reduced[h] ? kReducedBits : kFullBits);
        // A reduced class 0 half drops its fourth stage and 4 bits, going from 18 to 14; the
        // voiced sets keep three stages and save a bit in the first.
        idx->lsf_stages[h] = static_cast<int16_t>(idx->half_class[h] == 0 && !idx->reduced[h] ? 4 : 3);
        for (int s = 0; s < kLsfMaxStages600; ++s) {
            idx->lsf_bits[h][s] = s < idx->lsf_stages[h] ? bits[s] : 0;
        }
    }
    idx->pitch_bits = static_cast<int16_t>(idx->mode == 0 ? 0 : (idx->mode == 1 ? 6 : 5));
    // Modes with cheaper pitch and LSF fields get the finer gain codebooks: 13 bits in modes 0 and
    // 1, 11 in modes 2 to 4, 9 in mode 5.
    idx->gain_variant = static_cast<int16_t>(idx->mode <= 1 ? 0 : (idx->mode <= 4 ? 1 : 2));
    static const int16_t kGainBits[3][2] = {{7, 6}, {6, 5}, {9, 0}};
    idx->gain_stages = static_cast<int16_t>(idx->gain_variant == 2 ? 1 : 2);
    idx->gain_bits[0] = kGainBits[idx->gain_variant][0];
    idx->gain_bits[1] = kGainBits[idx->gain_variant][1];
}

const lsf600_codebook* lsf600_codebook_for(const melpe_tables_600* tables, int16_t half_class, int16_t reduced,
                                           int16_t* stages) {
    // Class 0 has one codebook at either stage count. Classes 1 to 5 index the arrays from 0,
    // hence the minus one.
    if (half_class <= 0) {
        *stages = static_cast<int16_t>(reduced ? 3 : 4);
        return tables->lsf_class0;
    }
    *stages = 3;
    return reduced ? tables->lsf_reduced[half_class - 1] : tables->lsf_full[half_class - 1];
}

void lsf600_weights(int16_t* w, const int16_t* lsf, const int16_t* lpc) {
    int16_t raw[kLsfOrder];
    lsf_weights(raw, lsf, lpc);
    msvq_scale_weights(w, raw);
}

void lsf600_reconstruct(const lsf600_codebook* cb, int16_t stages, const int16_t* index, int16_t* lsf_q) {
    for (int k = 0; k < kLsfDim600; ++k) {
        // Later stages hold two more fraction bits than the first, so the first is multiplied by 4
        // before they are added. With entries 400 and 100 and mean 5000, the sum is 1700, which
        // shifted by 4 is 106, giving 5106.
        int32_t sum = 4 * static_cast<int32_t>(cb->book[0][index[0] * kLsfDim600 + k]);
        for (int s = 1; s < stages; ++s) {
            sum += cb->book[s][index[s] * kLsfDim600 + k];
        }
        lsf_q[k] = sat16(cb->mean[k] + (sum >> 4));
    }
}

// A survivor search: after each stage the best kSurvivors600 partial sums stay alive, so a
// first-stage vector that is not the closest can still win once later stages are added. Returns
// the error of the best full path; lsf_q may be null when only the indices are wanted.
int32_t lsf600_search(const lsf600_codebook* cb, int16_t stages, const int16_t* target, const int16_t* w,
                      int16_t* index, int16_t* lsf_q) {
    int16_t r[kLsfDim600];
    for (int k = 0; k < kLsfDim600; ++k) {
        // The residual is brought to the first stage's scale, two bits finer than the LSFs, and
        // saturated.
        r[k] = sat16((static_cast<int32_t>(target[k]) - cb->mean[k]) * 4);
    }
    /* Survivors: the running sum of their vectors (Q17) and their path. */
    int32_t sum[kSurvivors600][kLsfDim600];
    int16_t path[kSurvivors600][kLsfMaxStages600] = {};
    Candidate ranked[kSurvivors600];
    int held = 0;
    int32_t trial[kLsfDim600];

    for (int j = 0; j < cb->size[0]; ++j) {
        const int16_t* c = cb->book[0] + j * kLsfDim600;
        for (int k = 0; k < kLsfDim600; ++k) {
            trial[k] = c[k];
        }
        // First-stage candidates have no parent; the 0 is only a filler.
        held = rankCandidate(ranked, held, kSurvivors600, {lsfError(trial, r, w), 0, static_cast<int16_t>(j)});
    }
    for (int n = 0; n < held; ++n) {
        const int16_t* c = cb->book[0] + ranked[n].vector * kLsfDim600;
        for (int k = 0; k < kLsfDim600; ++k) {
            sum[n][k] = c[k];
        }
        path[n][0] = ranked[n].vector;
    }

    for (int s = 1; s < stages; ++s) {
        Candidate next[kSurvivors600];
        int nextHeld = 0;
        for (int p = 0; p < held; ++p) {
            for (int j = 0; j < cb->size[s]; ++j) {
                const int16_t* c = cb->book[s] + j * kLsfDim600;
                for (int k = 0; k < kLsfDim600; ++k) {
                    // The later stages' two extra fraction bits are cut off to match the running
                    // sum. The reconstruction keeps them, so it can differ slightly from the sum
                    // ranked here.
                    trial[k] = sum[p][k] + (c[k] >> 2);
                }
                nextHeld = rankCandidate(next, nextHeld, kSurvivors600,
                                         {lsfError(trial, r, w), static_cast<int16_t>(p), static_cast<int16_t>(j)});
            }
        }
        // The next generation is built in separate arrays because several new survivors may extend
        // the same parent; writing in place could destroy a sum or path that is still to be read.
        int32_t nextSum[kSurvivors600][kLsfDim600];
        int16_t nextPath[kSurvivors600][kLsfMaxStages600];
        for (int n = 0; n < nextHeld; ++n) {
            const int16_t* c = cb->book[s] + next[n].vector * kLsfDim600;
            for (int k = 0; k < kLsfDim600; ++k) {
                nextSum[n][k] = sum[next[n].parent][k] + (c[k] >> 2);
            }
            std::memcpy(nextPath[n], path[next[n].parent], sizeof nextPath[n]);
            // Goes after the copy of the parent's path, which would otherwise overwrite it.
            nextPath[n][s] = next[n].vector;
        }
        std::memcpy(sum, nextSum, sizeof sum);
        std::memcpy(path, nextPath, sizeof path);
        std::memcpy(ranked, next, sizeof ranked);
        held = nextHeld;
    }

    // The list is in rank order, so path 0 is the best one.
    for (int s = 0; s < stages; ++s) {
        index[s] = path[0][s];
    }
    if (lsf_q != nullptr) {
        lsf600_reconstruct(cb, stages, index, lsf_q);
    }
    return ranked[0].error;
}

// Each half codes its two frames as one 20-value vector. Needs the classes and reduced flags from
// mode_600.
void quant_lsf_600(const melpe_tables_600* tables, melpe_frame_params* par, const int16_t lpc[][10],
                   melpe_indices_600* idx) {
    for (int h = 0; h < 2; ++h) {
        int16_t target[kLsfDim600];
        int16_t w[kLsfDim600];
        for (int f = 0; f < 2; ++f) {
            vec_copy(target + kLsfOrder * f, par[2 * h + f].lsf, kLsfOrder);
            // Weights come from the analysed LSFs, so they must be taken before the coded values
            // go back into par.
            lsf600_weights(w + kLsfOrder * f, par[2 * h + f].lsf, lpc[2 * h + f]);
        }
        int16_t stages = 0;
        const lsf600_codebook* cb = lsf600_codebook_for(tables, idx->half_class[h], idx->reduced[h], &stages);
        int16_t q[kLsfDim600];
        lsf600_search(cb, stages, target, w, idx->lsf_index[h], q);
        for (int f = 0; f < 2; ++f) {
            vec_copy(par[2 * h + f].lsf, q + kLsfOrder * f, kLsfOrder);
        }
    }
}

// Builds the four-frame track from the previous value to c. The last frame is c in each shape;
// position and contour say how the first three get there. From 300 to 600, position 3 with contour
// 0 gives 375, 450, 525, 600.
void pitch600_contour(int16_t prev, int16_t c, int16_t position, int16_t contour, int16_t* y) {
    const int32_t p = prev;
    // About a third of the way: 10922 / 32768. From 300 to 600 it is 99, not 100, because the
    // product is cut off.
    const int32_t step = ((static_cast<int32_t>(c) - p) * 10922) >> 15;
    const int32_t mid = (p >> 1) + (c >> 1);
    int32_t v[kFrames600];
    if (position >= 3) {
        if (contour == 0) {
            v[1] = mid;
            v[2] = (c >> 1) + (v[1] >> 1);
            v[0] = (p >> 1) + (v[1] >> 1);
        } else {
            v[0] = v[1] = v[2] = c;
        }
    } else if (contour == 0) {
        // Contour 0 reaches c at `position` and holds it; the frames before it are filled in
        // between. From 300 to 600, position 2 gives 399, 498, 600, 600.
        for (int k = position; k < kFrames600; ++k) {
            v[k] = c;
        }
        if (position == 1) {
            v[0] = mid;
        } else if (position == 2) {
            v[0] = p + step;
            v[1] = v[0] + step;
        }
    } else {
        // Contour 1 holds the previous value up to and including `position`, then moves to c. From
        // 300 to 600, position 0 gives 300, 399, 498, 600.
        for (int k = 0; k <= position; ++k) {
            v[k] = p;
        }
        if (position == 0) {
            v[1] = p + step;
            v[2] = v[1] + step;
        } else if (position == 1) {
            v[2] = mid;
        }
    }
    v[3] = c;
    for (int k = 0; k < kFrames600; ++k) {
        y[k] = sat16(v[k]);
    }
}

int16_t nearest600(const int16_t* table, int n, int16_t v) {
    int16_t best = 0;
    int32_t bestDistance = INT32_MAX;
    for (int i = 0; i < n; ++i) {
        const int32_t d = table[i] > v ? table[i] - v : v - table[i];
        // The strict comparison gives the lower index on a tie.
        if (d < bestDistance) {
            bestDistance = d;
            best = static_cast<int16_t>(i);
        }
    }
    return best;
}

// Nearness is judged on pitch in one table, but the track is built from the value at the same
// index in a second table, and prev_freq holds that second kind of value.
void quant_pitch_600(const melpe_frame_params* par, int16_t* prev_freq, melpe_indices_600* idx) {
    idx->pitch_index = 0;
    idx->pitch_position = 0;
    idx->pitch_contour = 0;
    // An all-unvoiced superframe leaves prev_freq as it was, so the next track starts from the
    // last coded value.
    if (idx->mode == 0) {
        return;
    }
    if (idx->mode == 1) {
        // Mode 1 pairs a class 0 half with a class 1 or 2 half, so exactly one frame is voiced and
        // sets the index.
        for (int f = 0; f < kFrames600; ++f) {
            if (par[f].uv_flag == 0) {
                idx->pitch_index = nearest600(kPitchP64_600, 64, par[f].pitch);
            }
        }
        *prev_freq = kPitchF64_600[idx->pitch_index];
        return;
    }

    int16_t target[kFrames600];
    // Start values are reversed so that the first voiced frame sets both ends. Modes 2 to 5 have
    // at least two voiced frames.
    int lo = 31;
    int hi = 0;
    for (int f = 0; f < kFrames600; ++f) {
        // Zero marks an unvoiced frame, which the error sum below passes over.
        target[f] = 0;
        if (par[f].uv_flag == 0) {
            const int16_t i = nearest600(kPitchP32_600, 32, par[f].pitch);
            target[f] = kPitchF32_600[i];
            lo = i < lo ? i : lo;
            hi = i > hi ? i : hi;
        }
    }
    // The search covers the levels the voiced frames landed on plus one either side: levels 12 and
    // 15 give 11 to 16, and the ends stop at 0 and 31.
    lo = lo > 0 ? lo - 1 : 0;
    hi = hi < 31 ? hi + 1 : 31;

    /* Contours in the order they are tried; a later one must be strictly
     * better. Position 3 with contour 0 halves towards the target, with
     * contour 1 holds it. */
    struct Shape {
        int16_t position;
        int16_t contour;
    };
    static const Shape kShapes[8] = {{3, 0}, {0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}};
    // Bounds of the groups in kShapes: shape 0, shapes 1 to 3, shapes 4 to 6, shape 7. A group is
    // tried at each level before the next group starts, which settles who wins a tie.
    static const int kFamilyStart[5] = {0, 1, 4, 7, 8};
    // Equal to the error cap below, so a candidate at the cap cannot win. If all of them are, the
    // preset choice that follows stands: the level nearest frame 3's pitch, position 3, contour 0.
    int32_t bestError = 32767;
    idx->pitch_index = nearest600(kPitchP32_600, 32, par[3].pitch);
    idx->pitch_position = 3;
    idx->pitch_contour = 0;
    for (int family = 0; family < 4; ++family) {
        for (int cand = lo; cand <= hi; ++cand) {
            for (int s = kFamilyStart[family]; s < kFamilyStart[family + 1]; ++s) {
                int16_t y[kFrames600];
                pitch600_contour(*prev_freq, kPitchF32_600[cand], kShapes[s].position, kShapes[s].contour, y);
                int64_t sum = 0;
                for (int f = 0; f < kFrames600; ++f) {
                    if (target[f] > 0) {
                        // Missing one frame by 100 gives d = 400 and an error of 160000 >> 15 = 4.
                        int32_t d = (target[f] > y[f] ? target[f] - y[f] : y[f] - target[f]) * 4;
                        d = d > 32767 ? 32767 : d;
                        sum += static_cast<int64_t>(d) * d;
                    }
                }
                const int64_t e = sum >> 15;
                const int32_t error = e > 32767 ? 32767 : static_cast<int32_t>(e);
                if (error < bestError) {
                    bestError = error;
                    idx->pitch_index = static_cast<int16_t>(cand);
                    idx->pitch_position = kShapes[s].position;
                    idx->pitch_contour = kShapes[s].contour;
                }
            }
        }
    }
    *prev_freq = kPitchF32_600[idx->pitch_index];
}

void gain600_reconstruct(const gain600_codebook* cb, const int16_t* index, int16_t* gains_q) {
    for (int k = 0; k < kGainDim600; ++k) {
        int32_t v = 0;
        for (int s = 0; s < cb->stages; ++s) {
            // Saturates after each stage, as the search does, so the rebuilt gains equal the
            // vector whose error was measured.
            v = sat16(v + cb->book[s][index[s] * kGainDim600 + k]);
        }
        gains_q[k] = static_cast<int16_t>(v);
    }
}

// A one-stage codebook is searched in full and index[1] is left alone. With two stages, each kept
// first-stage entry is tried with each second-stage entry. gains_q may be null.
int32_t gain600_search(const gain600_codebook* cb, const int16_t* target, int16_t* index, int16_t* gains_q) {
    int32_t bestError = 0;
    if (cb->stages == 1) {
        index[0] = 0;
        bestError = INT32_MAX;
        for (int j = 0; j < cb->size[0]; ++j) {
            const int32_t e = gainError(cb->book[0] + j * kGainDim600, target);
            if (e < bestError) {
                bestError = e;
                index[0] = static_cast<int16_t>(j);
            }
        }
    } else {
        Candidate kept[kSurvivors600];
        int held = 0;
        for (int j = 0; j < cb->size[0]; ++j) {
            // Ranks the first stage by its error alone; an entry that falls off this list is not
            // tried with the second stage.
            held = rankCandidate(kept, held, kSurvivors600,
                                 {gainError(cb->book[0] + j * kGainDim600, target), 0, static_cast<int16_t>(j)});
        }
        bestError = INT32_MAX;
        for (int n = 0; n < held; ++n) {
            const int16_t* a = cb->book[0] + kept[n].vector * kGainDim600;
            for (int j = 0; j < cb->size[1]; ++j) {
                const int16_t* b = cb->book[1] + j * kGainDim600;
                int16_t v[kGainDim600];
                for (int k = 0; k < kGainDim600; ++k) {
                    // The sum is saturated before it is measured, so the error belongs to a value
                    // that can really be rebuilt.
                    v[k] = sat16(static_cast<int32_t>(a[k]) + b[k]);
                }
                const int32_t e = gainError(v, target);
                if (e < bestError) {
                    bestError = e;
                    index[0] = kept[n].vector;
                    index[1] = static_cast<int16_t>(j);
                }
            }
        }
    }
    if (gains_q != nullptr) {
        gain600_reconstruct(cb, index, gains_q);
    }
    return bestError;
}

// Gains are laid out frame by frame, two per frame, and put back in the same order. The variant
// comes from mode_600.
void quant_gain_600(const melpe_tables_600* tables, melpe_frame_params* par, melpe_indices_600* idx) {
    int16_t target[kGainDim600];
    for (int f = 0; f < kFrames600; ++f) {
        target[2 * f] = par[f].gain[0];
        target[2 * f + 1] = par[f].gain[1];
    }
    int16_t q[kGainDim600];
    gain600_search(tables->gain[idx->gain_variant], target, idx->gain_index, q);
    for (int f = 0; f < kFrames600; ++f) {
        par[f].gain[0] = q[2 * f];
        par[f].gain[1] = q[2 * f + 1];
    }
}

void pack_600(const melpe_indices_600* idx, uint8_t* out) {
    uint8_t layout[kFrameBits600] = {};
    int pos = 0;
    putBits(layout, &pos, idx->voicing, 5);
    // The field walk hands out writable pointers, so it runs on a copy of the const record.
    melpe_indices_600 fields = *idx;
    forEachField(&fields, [&](int16_t* field, int width) { putBits(layout, &pos, *field, width); });
    const int16_t* perm = kPermutation600[idx->mode];
    std::memset(out, 0, kFrameBytes600);
    for (int i = 0; i < kFrameBits600; ++i) {
        // Bytes fill from the top bit: sent bit 10 goes to byte 1, shifted by 5. The last bit, 53,
        // lands in byte 6 at shift 2, leaving the two lowest bits there 0.
        out[i >> 3] = static_cast<uint8_t>(out[i >> 3] | (layout[perm[i]] << (7 - (i & 7))));
    }
}

// The reverse of pack_600: the voicing index gives the mode, the mode gives the permutation and
// widths, and only then can the other fields be read.
void unpack_fields_600(const uint8_t* data, melpe_indices_600* idx) {
    uint8_t received[kFrameBits600];
    for (int i = 0; i < kFrameBits600; ++i) {
        received[i] = static_cast<uint8_t>((data[i >> 3] >> (7 - (i & 7))) & 1);
    }
    *idx = melpe_indices_600{};
    int pos = 0;
    // Reads straight from the received bits, which works because the permutations leave the first
    // five in place.
    idx->voicing = getBits(received, &pos, 5);
    mode_600(idx);
    uint8_t layout[kFrameBits600];
    const int16_t* perm = kPermutation600[idx->mode];
    for (int i = 0; i < kFrameBits600; ++i) {
        layout[perm[i]] = received[i];
    }
    // pos is already 5 here, so the walk goes on right after the voicing index.
    forEachField(idx, [&](int16_t* field, int width) { *field = getBits(layout, &pos, width); });
}

// Voicing has to be quantised first, since mode_600 reads its index and the LSF, pitch and gain
// steps read the classes and widths that follow from it. Returns the number of bytes in a frame.
int melpe_encode_600(melpe_encoder_state* state, int16_t* samples, int preprocess_off, uint8_t* out) {
    int16_t lpc[kFrames600][10];
    encode_front_end(state, samples, preprocess_off, 600, lpc);
    melpe_frame_params* par = state->par;
    melpe_indices_600 idx = {};
    idx.voicing = quant_voicing_600(par);
    mode_600(&idx);
    quant_lsf_600(&kTables600, par, state->lpc600, &idx);
    quant_pitch_600(par, &state->prev_freq600, &idx);
    quant_gain_600(&kTables600, par, &idx);
    for (int f = 0; f < kFrames600; ++f) {
        // The layout has no jitter field, so the parameters are set to zero jitter to match.
        par[f].jitter = 0;
        state->indices.frame_uv[f] = par[f].uv_flag;
    }
    /* The low-rate area of the indices record keeps what was sent. */
    static_assert(sizeof idx <= sizeof state->indices.low_rate, "600 bit/s indices fit the record");
    std::memcpy(state->indices.low_rate, &idx, sizeof idx);
    pack_600(&idx, out);
    encode_shift_history(state, 600);
    return kFrameBytes600;
}
