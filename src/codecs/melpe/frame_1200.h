/*
 * The 81-bit MELPe 1200 bit/s superframe as both sides see it: field
 * widths and fixed positions, the voicing-pattern codes, the pitch-field
 * codes (levels of a lone voiced frame, the pattern-code extension of
 * three voiced frames), the mapping between 4-bit bandpass voicing codes
 * and the 2-bit classes sent, and the check field of unvoiced LSF indices.
 * The encoder writes and the decoder reads the superframe through these
 * alone, so the two cannot disagree about the layout.
 *
 * Bits are stored one per entry in transmission order (no permutation),
 * each field least significant bit first; the 81 entries fill 11 bytes
 * least significant bit first. The gain, Fourier and jitter fields sit at
 * the same place for every pattern; what lies between the pitch field and
 * the gain (42 bits) and between the gain and the Fourier index (6 bits)
 * depends on the pattern.
 *
 * Tables are read-only; the functions are pure. Any thread.
 */
#pragma once

#include <cstdint>

enum {
    kFrameBits1200 = 81,
    kFrameBytes1200 = 11,

    /* Fixed positions in the bit buffer. */
    kSyncBit1200 = 0,
    kUvCodeBit1200 = 1, /* 3 bits */
    kUvParityBit1200 = 4,
    kPitchBit1200 = 5,    /* 9 bits */
    kLsfBit1200 = 14,     /* 42 bits by pattern */
    kGainBit1200 = 56,    /* 10 bits */
    kVoicingBit1200 = 66, /* three 2-bit fields: voicing indices, then spares */
    kFourierBit1200 = 72, /* 8 bits */
    kJitterBit1200 = 80,

    /* Spare fields at fixed positions, readable before the pattern is known:
     * the last three LSF bits, and the second and third 2-bit fields after
     * the gain. */
    kSpare3Bit1200 = 53,
    kSpare2aBit1200 = 68,
    kSpare2bBit1200 = 70,

    kLsfBits1200 = 42,
    kPitchBits1200 = 9,
    kGainBits1200 = 10,
    kFourierBits1200 = 8,
    kUnvoicedLsfBits1200 = 9,
    kLsfCheckBits1200 = 4,
    kInterpBits1200 = 4,
    kUvCodeBits1200 = 3,
    kVoicingBits1200 = 2,
    kPitchLevels1200 = 99,

    /* Two voiced frames with frame 2 unvoiced fill the last three LSF bits
     * with ones; with the spare code they confirm the pattern. */
    kVvuLsfFill1200 = 7,
};

/* Pitch of unvoiced frames: log10 50 samples (Q12), and 50 samples (Q7)
 * beside voiced frames coded from a pitch codebook. */
inline constexpr int16_t kUnvoicedLogPitch1200 = 6963;
inline constexpr int16_t kUnvoicedPitch1200 = 6400;

/* Voicing patterns: bit i set = frame i unvoiced (so 7 = all unvoiced). */
enum {
    kPatternVVV = 0,
    kPatternUVV = 1,
    kPatternVUV = 2,
    kPatternUUV = 3,
    kPatternVVU = 4,
    kPatternUVU = 5,
    kPatternVUU = 6,
    kPatternUUU = 7,
};

/* The pattern of three unvoiced flags (frames 0, 1, 2). */
inline int pattern_1200(const int16_t* uv) {
    return (uv[0] ? 1 : 0) | (uv[1] ? 2 : 0) | (uv[2] ? 4 : 0);
}

/* Stage widths of the two vector codebooks; constant expressions so that
 * the codebook descriptions can size their stages from them. */
inline constexpr int16_t kVoicedLsfStageBits1200[4] = {8, 6, 5, 5};
inline constexpr int16_t kResidualStageBits1200[4] = {8, 6, 6, 6};

/* By pattern: the 3-bit voicing-pattern code (VVV's before its pitch
 * extension; 0 for one voiced frame or none), and the 2-bit spare code
 * that confirms the pattern (0 all unvoiced, the position of a single
 * voiced frame, or the pattern of two; -1 for VVV, which has none). */
extern const int16_t kUvCode1200[8];
extern const int16_t kSpareCode1200[8];

/* Three voiced frames: the pitch codebook entry's two high bits pick the
 * pattern code (3, 5, 6 or 7), its low nine bits are the pitch field. */
extern const int16_t kVvvUvCode1200[4];

/* The three-voiced codebook entry of a pattern code and pitch field: the
 * field extended by the code's high bits, or the field alone for a code
 * that is not one of kVvvUvCode1200. */
int16_t vvv_pitch_entry_1200(int16_t uv_code, int16_t pitch);

/* A lone voiced frame's log pitch (Q12) to the nearest of the 99 levels:
 * the level's value replaces *log_pitch, its index is returned. */
int16_t pitch_level_1200(int16_t* log_pitch);

/* The log pitch (Q12) of level 0..98. */
int16_t pitch_level_log_1200(int16_t level);

/* Pitch-field codes of a superframe with one voiced frame, by the voiced
 * frame's position class (0: UUV, 1: UVU, 2: VUU) and pitch index 0..98:
 * UUV takes all 84 nine-bit numbers of weight 6 then the 15 lowest of
 * weight 7, UVU the 99 lowest of weight 4, VUU those of weight 5, each
 * ascending. */
extern const int16_t kPitchPositionCodes1200[3][kPitchLevels1200];

/* The same codes by the voiced frame itself (0..2). */
inline int16_t pitch_code_1200(int frame, int level) {
    return kPitchPositionCodes1200[2 - frame][level];
}

/* The class of a pitch-field code with at most one voiced frame: 0 all
 * unvoiced (weight 0 or 1), 1 UUV, 2 UVU, 3 VUU (the same numbers as the
 * confirming spare code), with the pitch index in *index (0 when all
 * unvoiced); -1 for a code that belongs to no class. */
int16_t pitch_code_class_1200(int16_t code, int16_t* index);

/* Bandpass voicing: 4-bit code (band 1 in the most significant bit) to the
 * 2-bit class sent, and back. */
extern const int16_t kVoicingCodeToClass1200[16];
extern const int16_t kVoicingClassToCode1200[4];

/* The 4-bit cyclic check field (x^4 + x + 1) of a 9-bit unvoiced LSF index;
 * a received index and field disagree exactly when the 13-bit word has a
 * non-zero remainder. */
int16_t lsf_check_bits(int16_t index);
