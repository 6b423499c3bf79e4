/*
 * Translates pitch, voicing and LSF values of a three-frame superframe to and from their
 * transmitted codes, mostly through constant tables. Both pitch level functions use the same range
 * constants, which keeps quantised and decoded pitches on one grid. pitch_code_class_1200 searches
 * kPitchPositionCodes1200 in reverse, the number of set bits choosing the row.
 */
#include "codecs/melpe/frame_1200.h"

#include "codecs/melpe/uniform_quantiser.h"

namespace {

/* The levels of a lone voiced frame: 99 steps of log10 pitch from 20 to
 * 160 samples (Q12), the step reckoned with 98 in Q8. */
constexpr int16_t kPitchLogLow = 5329;
constexpr int16_t kPitchLogHigh = 9028;
constexpr int16_t kPitchStepsQ8 = 25088;
constexpr int16_t kPitchFinerBits = 7;

}  // namespace

// With two voiced frames the code has one bit set: 4, 2 or 1 for frame 0, 1 or 2 unvoiced. That
// keeps it apart from 0 and from the three-voiced codes, which have two or more bits set.
const int16_t kUvCode1200[8] = {3, 4, 2, 0, 1, 0, 0, 0};
const int16_t kSpareCode1200[8] = {-1, 3, 2, 1, 1, 2, 3, 0};
const int16_t kVvvUvCode1200[4] = {3, 5, 6, 7};

int16_t vvv_pitch_entry_1200(int16_t uv_code, int16_t pitch) {
    // Starts at 1 because code 3 means high bits 0 and leaves the pitch unchanged. Code 5 has high
    // = 1, so pitch 10 becomes 10 + 512 = 522.
    for (int high = 1; high < 4; ++high) {
        if (kVvvUvCode1200[high] == uv_code) {
            return static_cast<int16_t>(pitch + (high << kPitchBits1200));
        }
    }
    return pitch;
}

int16_t pitch_level_1200(int16_t* log_pitch) {
    int16_t level = 0;
    quant_uniform(log_pitch, &level, kPitchLogLow, kPitchLogHigh, kPitchLevels1200 - 1, kPitchStepsQ8, 1,
                  kPitchFinerBits);
    return level;
}

int16_t pitch_level_log_1200(int16_t level) {
    int16_t log_pitch = 0;
    dequant_uniform(level, &log_pitch, kPitchLogLow, kPitchLogHigh, kPitchStepsQ8, kPitchFinerBits);
    return log_pitch;
}

// The round trip is lossy: code 10 becomes class 1, which returns as 8. Only 0, 8, 12 and 15 come
// back unchanged.
const int16_t kVoicingCodeToClass1200[16] = {0, 0, 0, 0, 0, 0, 0, 3, 1, 1, 1, 3, 2, 3, 3, 3};
const int16_t kVoicingClassToCode1200[4] = {0, 8, 12, 15};

const int16_t kPitchPositionCodes1200[3][kPitchLevels1200] = {
    /* UUV: weight 6, then the lowest of weight 7 */
    {63,  95,  111, 119, 123, 125, 126, 159, 175, 183, 187, 189, 190, 207, 215, 219, 221, 222, 231, 235,
     237, 238, 243, 245, 246, 249, 250, 252, 287, 303, 311, 315, 317, 318, 335, 343, 347, 349, 350, 359,
     363, 365, 366, 371, 373, 374, 377, 378, 380, 399, 407, 411, 413, 414, 423, 427, 429, 430, 435, 437,
     438, 441, 442, 444, 455, 459, 461, 462, 467, 469, 470, 473, 474, 476, 483, 485, 486, 489, 490, 492,
     497, 498, 500, 504, 127, 191, 223, 239, 247, 251, 253, 254, 319, 351, 367, 375, 379, 381, 382},
    /* UVU: weight 4 */
    {15,  23,  27,  29,  30,  39,  43,  45,  46,  51,  53,  54,  57,  58,  60,  71,  75,  77,  78,  83,
     85,  86,  89,  90,  92,  99,  101, 102, 105, 106, 108, 113, 114, 116, 120, 135, 139, 141, 142, 147,
     149, 150, 153, 154, 156, 163, 165, 166, 169, 170, 172, 177, 178, 180, 184, 195, 197, 198, 201, 202,
     204, 209, 210, 212, 216, 225, 226, 228, 232, 240, 263, 267, 269, 270, 275, 277, 278, 281, 282, 284,
     291, 293, 294, 297, 298, 300, 305, 306, 308, 312, 323, 325, 326, 329, 330, 332, 337, 338, 340},
    /* VUU: weight 5 */
    {31,  47,  55,  59,  61,  62,  79,  87,  91,  93,  94,  103, 107, 109, 110, 115, 117, 118, 121, 122,
     124, 143, 151, 155, 157, 158, 167, 171, 173, 174, 179, 181, 182, 185, 186, 188, 199, 203, 205, 206,
     211, 213, 214, 217, 218, 220, 227, 229, 230, 233, 234, 236, 241, 242, 244, 248, 271, 279, 283, 285,
     286, 295, 299, 301, 302, 307, 309, 310, 313, 314, 316, 327, 331, 333, 334, 339, 341, 342, 345, 346,
     348, 355, 357, 358, 361, 362, 364, 369, 370, 372, 376, 391, 395, 397, 398, 403, 405, 406, 409}};

int16_t pitch_code_class_1200(int16_t code, int16_t* index) {
    *index = 0;
    const int c = code & 511;
    int weight = 0;
    for (int n = 0; n < 9; ++n) {
        weight += (c >> n) & 1;
    }
    if (weight <= 1) {
        return 0;
    }
    // Weights 2 and 3 have no row. Weights 8 and 9 search row 0 without a match, and a weight-4
    // code above 340, such as 344, also ends at -1.
    const int position = weight == 4 ? 1 : (weight == 5 ? 2 : (weight >= 6 ? 0 : -1));
    if (position < 0) {
        return -1;
    }
    for (int i = 0; i < kPitchLevels1200; ++i) {
        if (kPitchPositionCodes1200[position][i] == c) {
            *index = static_cast<int16_t>(i);
            return static_cast<int16_t>(position + 1);
        }
    }
    return -1;
}

int16_t lsf_check_bits(int16_t index) {
    int s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int n = 0; n < kUnvoicedLsfBits1200; ++n) {
        // One step of polynomial division, with s0 to s3 holding the coefficients of x^0 to x^3.
        // The registers move from s3 down because each needs its neighbour's old value. Index 256
        // feeds a 1 only at the last step, leaving s0 = s1 = 1 and the result 12.
        const int f = s3 ^ ((index >> n) & 1);
        s3 = s2;
        s2 = s1;
        s1 = s0 ^ f;
        s0 = f;
    }
    return static_cast<int16_t>(s0 << 3 | s1 << 2 | s2 << 1 | s3);
}
