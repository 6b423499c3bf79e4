/*
 * Converts a frame's quantiser indices to seven channel bytes and back to parameters. Sending runs
 * fec_2400 and then pack_2400, since the first fills the fields that the second writes. Receiving
 * starts in unpack_2400, which extracts the fields, lets the pitch code decide between voiced,
 * unvoiced and erased, repairs unvoiced frames, and only then dequantises. The gain memory carries
 * over from one decoded frame to the next, so frames must be decoded in order.
 */
#include "codecs/melpe/frame_2400.h"

#include "codecs/melpe/bit_packing.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/lsf_vq.h"
#include "codecs/melpe/tables_2400.h"
#include "codecs/melpe/uniform_quantiser.h"
#include "codecs/melpe/voicing_quantiser.h"

// One flipped bit cannot turn a voiced code into an unvoiced one: weight 3 drops to 2, which reads
// as erased. The unvoiced code 0 likewise survives a single flip.
const int16_t kPitchCodes2400[100] = {
    0,   7,   11,  13,  14,  15,  19,  21,  22,  23,  25,  26,  27,  28,  29,  30,  31,  35,  37,  38,
    39,  41,  42,  43,  44,  45,  46,  47,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,
    61,  62,  63,  67,  69,  70,  71,  73,  74,  75,  76,  77,  78,  79,  81,  82,  83,  84,  85,  86,
    87,  88,  89,  90,  91,  92,  93,  94,  95,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107,
    108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};

// Must stay a permutation of 0..53, because unpacking writes through it and a repeated entry would
// leave another bit unset. The sync bit, parameter bit 5, travels last.
const int16_t kChannelOrder2400[54] = {0,  17, 9,  28, 34, 3,  4,  39, 1,  2,  13, 38, 14, 10, 11, 40, 15, 21,
                                       27, 45, 12, 26, 25, 33, 20, 24, 23, 32, 44, 46, 22, 31, 53, 52, 51, 7,
                                       6,  19, 18, 29, 37, 30, 36, 35, 43, 42, 16, 41, 50, 49, 48, 47, 8,  5};

namespace {

/* Syndrome to the code word position to invert (data 0..3, then parity);
 * -1 none, -2 uncorrectable. */
constexpr int kSyndrome84[16] = {-1, 7, 6, -2, 5, -2, -2, 2, 4, -2, -2, 1, -2, 0, 3, -2};
// Each nonzero syndrome names a position, so the (7,4) code has no uncorrectable case. An error in
// data bit 0 fails rows 0 and 1 but not row 2, giving binary 110 = 6, and entry 6 is 0.
constexpr int kSyndrome74[8] = {-1, 6, 5, 2, 4, 1, 0, 3};

/* Parity-check rows: the first three are the (7,4) code's, all four the
 * (8,4) code's. Row j selects the data bits whose exclusive or is parity
 * bit j. */
constexpr int kParityRows[4][4] = {{1, 1, 0, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 0}};

// Gain range in dB, Q8: 2560 is 10 dB and 19712 is 77 dB.
constexpr int16_t kGainLow = 2560;
constexpr int16_t kGainHigh = 19712;

int bit(int32_t value, int n) {
    return (value >> n) & 1;
}

/* Replaces bits hi..hi-3 of *field by the four data bits, most significant
 * first. */
void putData(int16_t* field, int hi, const int* data, int count) {
    // Only count bits change, so a word with fewer than four real data bits leaves the rest of the
    // field alone.
    for (int k = 0; k < count; ++k) {
        const int n = hi - k;
        *field = static_cast<int16_t>((*field & ~(1 << n)) | (data[k] << n));
    }
}

}  // namespace

int hamming_parity_bit(const int* data, int row) {
    int p = 0;
    for (int k = 0; k < 4; ++k) {
        p ^= kParityRows[row][k] & data[k];
    }
    return p;
}

int16_t hamming_parity(const int* data, int count) {
    int16_t p = 0;
    for (int j = 0; j < count; ++j) {
        p = static_cast<int16_t>(p << 1 | hamming_parity_bit(data, j));
    }
    return p;
}

bool hamming_correct(int* word, int parity_bits) {
    int syndrome = 0;
    for (int j = 0; j < parity_bits; ++j) {
        // Recomputed parity against received parity, row 0 ending up most significant to match the
        // syndrome tables. In the (8,4) code two errors give a nonzero syndrome of even weight,
        // which the table marks uncorrectable.
        syndrome = (syndrome << 1) | (hamming_parity_bit(word, j) ^ word[4 + j]);
    }
    const int position = parity_bits == 4 ? kSyndrome84[syndrome] : kSyndrome74[syndrome];
    if (position == -2) {
        return false;
    }
    if (position >= 0) {
        word[position] ^= 1;
    }
    return true;
}

void fec_2400(melpe_frame_indices* idx) {
    if (!idx->uv_flag) {
        // Clamping keeps the table access in bounds, and the + 1 skips the unvoiced entry: index 0
        // is sent as 7 and index 98 as 127.
        const int p = idx->pitch_code < 0 ? 0 : (idx->pitch_code > 98 ? 98 : idx->pitch_code);
        idx->pitch_code = kPitchCodes2400[p + 1];
        return;
    }
    const int16_t lsf0 = idx->lsf_index[0];
    const int16_t g1 = idx->gain_index[1];
    const int16_t g0 = idx->gain_index[0];

    const int a[4] = {bit(lsf0, 6), bit(lsf0, 5), bit(lsf0, 4), bit(lsf0, 3)};
    idx->bpvc_index = hamming_parity(a, 4);

    // Only three LSF bits remain for this word, so a constant 0 fills the fourth place.
    // fec_decode_2400 inserts the same 0.
    const int b[4] = {bit(lsf0, 2), bit(lsf0, 1), bit(lsf0, 0), 0};
    const int c[4] = {bit(g1, 4), bit(g1, 3), bit(g1, 2), bit(g1, 1)};
    const int d[4] = {bit(g1, 0), bit(g0, 2), bit(g0, 1), bit(g0, 0)};
    const int16_t pd = hamming_parity(d, 3);
    // Nine parity bits have to fit eight Fourier bits plus the jitter bit, so the last parity bit
    // of d goes into the jitter field.
    idx->fs_index = static_cast<int16_t>(hamming_parity(b, 3) << 5 | hamming_parity(c, 3) << 2 | pd >> 1);
    idx->jitter_index = static_cast<int16_t>(pd & 1);
    idx->pitch_code = 0;
}

void pack_2400(melpe_encoder_state* state, melpe_frame_indices* idx, uint8_t* out) {
    state->sync = static_cast<int16_t>(state->sync ^ 1);
    idx->sync = state->sync;

    uint8_t bits[kFrameBits2400];
    // The writer first points at a scratch array holding one bit per byte, so that the second pass
    // can pick bits by index in channel order.
    idx->writer_byte = bits;
    idx->writer_bit = 0;
    // This order gives the parameter bits their numbers, so it must agree with unpack_fields_2400
    // and kChannelOrder2400.
    const int16_t fields[11][2] = {{idx->gain_index[1], 5}, {idx->sync, 1},         {idx->gain_index[0], 3},
                                   {idx->pitch_code, 7},    {idx->jitter_index, 1}, {idx->bpvc_index, 4},
                                   {idx->lsf_index[0], 7},  {idx->lsf_index[1], 6}, {idx->lsf_index[2], 6},
                                   {idx->lsf_index[3], 6},  {idx->fs_index, 8}};
    for (const auto& field : fields) {
        pack_bits(field[0], &idx->writer_byte, &idx->writer_bit, field[1], 1);
    }

    idx->writer_byte = out;
    idx->writer_bit = 0;
    for (int k = 0; k < kFrameBits2400; ++k) {
        pack_bits(bits[kChannelOrder2400[k]], &idx->writer_byte, &idx->writer_bit, 1, 8);
    }
}

void unpack_fields_2400(const uint8_t* data, melpe_frame_indices* idx) {
    uint8_t bits[kFrameBits2400];
    for (int k = 0; k < kFrameBits2400; ++k) {
        // Channel bits fill each byte from the least significant end: k = 10 is bit 2 of data[1]
        // and goes to bits[13].
        bits[kChannelOrder2400[k]] = static_cast<uint8_t>((data[k >> 3] >> (k & 7)) & 1);
    }
    const uint8_t* at = bits;
    int16_t position = 0;
    // Each call advances the shared read position, so the order of the calls below is the field
    // order.
    auto field = [&](int count) { return static_cast<int16_t>(unpack_bits(&at, &position, count, 1)); };
    idx->gain_index[1] = field(5);
    idx->sync = field(1);
    idx->gain_index[0] = field(3);
    idx->pitch_code = field(7);
    idx->jitter_index = field(1);
    idx->bpvc_index = field(4);
    idx->lsf_index[0] = field(7);
    idx->lsf_index[1] = field(6);
    idx->lsf_index[2] = field(6);
    idx->lsf_index[3] = field(6);
    idx->fs_index = field(8);
}

int16_t pitch_code_meaning(int16_t code) {
    int weight = 0;
    for (int n = 0; n < 7; ++n) {
        weight += bit(code, n);
    }
    if (weight <= 1) {
        return kPitchCodeUnvoiced;
    }
    if (weight == 2) {
        return kPitchCodeErased;
    }
    // Entry 0 is skipped because weight 0 has already returned. Code 11 matches entry 2 and gives
    // pitch index 1.
    for (int16_t i = 1; i < 100; ++i) {
        if (kPitchCodes2400[i] == (code & 127)) {
            return static_cast<int16_t>(i - 1);
        }
    }
    return kPitchCodeErased;  /* not reached for a 7-bit code */
}

int16_t fec_decode_2400(melpe_frame_indices* idx) {
    int16_t* lsf0 = &idx->lsf_index[0];
    int16_t* g1 = &idx->gain_index[1];
    int16_t* g0 = &idx->gain_index[0];
    const int16_t fs = idx->fs_index;
    const int16_t v = idx->bpvc_index;

    int a[8] = {bit(*lsf0, 6), bit(*lsf0, 5), bit(*lsf0, 4), bit(*lsf0, 3), bit(v, 3), bit(v, 2), bit(v, 1), bit(v, 0)};
    const bool correctable = hamming_correct(a, 4);
    idx->bpvc_index = 0;
    if (!correctable) {
        return 1;
    }
    putData(lsf0, 6, a, 4);

    int b[7] = {bit(*lsf0, 2), bit(*lsf0, 1), bit(*lsf0, 0), 0, bit(fs, 7), bit(fs, 6), bit(fs, 5)};
    // The result can be ignored, as three parity bits always yield a correction. If it lands on
    // the filler 0, putData drops it by writing back only three bits.
    hamming_correct(b, 3);
    putData(lsf0, 2, b, 3);

    int c[7] = {bit(*g1, 4), bit(*g1, 3), bit(*g1, 2), bit(*g1, 1), bit(fs, 4), bit(fs, 3), bit(fs, 2)};
    hamming_correct(c, 3);
    putData(g1, 4, c, 4);

    int d[7] = {bit(*g1, 0), bit(*g0, 2), bit(*g0, 1), bit(*g0, 0), bit(fs, 1), bit(fs, 0), idx->jitter_index & 1};
    hamming_correct(d, 3);
    putData(g1, 0, d, 1);
    putData(g0, 2, d + 1, 3);

    // Has to follow the d word, which reads this field as its last parity bit.
    idx->jitter_index = 1;
    return 0;
}

int16_t unpack_2400(const uint8_t* data, gain_memory_2400* memory, const melpe_frame_params* prev_par,
                    melpe_frame_params* par) {
    melpe_frame_indices idx = {};
    unpack_fields_2400(data, &idx);
    const int16_t meaning = pitch_code_meaning(idx.pitch_code);
    const int16_t uv = meaning == kPitchCodeUnvoiced ? 1 : 0;
    int16_t erase = meaning == kPitchCodeErased ? 1 : 0;
    if (uv) {
        erase = fec_decode_2400(&idx);
    }
    if (erase) {
        *par = *prev_par;
        // Repeating the later gain keeps the level flat through the lost frame. The gain memory is
        // left untouched, so the next good frame is decoded against the last one received.
        par->gain[0] = par->gain[1];
        return 1;
    }

    const msvq_codebook* cb = &kLsfCodebook2400;
    for (int k = 0; k < kLsfOrder; ++k) {
        // The stage vectors carry two more fractional bits than the mean, so the mean is scaled by
        // 4 and the total shifted back by 2.
        int32_t sum = 4 * static_cast<int32_t>(cb->mean[k]);
        for (int s = 0; s < cb->stages; ++s) {
            sum += cb->book[s][idx.lsf_index[s] * kLsfOrder + k];
        }
        par->lsf[k] = sat16(sum >> 2);
    }
    if (uv) {
        vec_fill(par->fs_mag, 8192, 10);
    } else {
        vec_copy(par->fs_mag, kFourierBook2400 + idx.fs_index * 10, 10);
    }

    /* Gains: a jump of more than 5 dB sent with an interpolated first gain
     * is held once. */
    dequant_uniform(idx.gain_index[1], &par->gain[1], kGainLow, kGainHigh, 31744, 5);
    // Index 0 means interpolate; 1 to 7 select levels 0 to 6 between bounds 6 dB (1536) outside
    // the two neighbouring gains. With 8000 before and 9000 now, the range is 6464 to 10536,
    // limited to 10 and 77 dB.
    if (idx.gain_index[0] != 0) {
        memory->prev_gain_err = 0;
        const int16_t lo = memory->prev_gain < par->gain[1] ? memory->prev_gain : par->gain[1];
        const int32_t hi = (memory->prev_gain > par->gain[1] ? memory->prev_gain : par->gain[1]) + 1536;
        const int16_t lower = lo >= 4096 ? static_cast<int16_t>(lo - 1536) : kGainLow;
        const int16_t upper = static_cast<int16_t>(hi < kGainHigh ? hi : kGainHigh);
        dequant_uniform(static_cast<int16_t>(idx.gain_index[0] - 1), &par->gain[0], lower, upper, 24576, 3);
    } else {
        const int32_t jump = static_cast<int32_t>(par->gain[1]) - memory->prev_gain;
        const bool large = jump > 1280 || jump < -1280;
        // From a previous gain of 10000, a received 12000 is first replaced by 10000 and the flag
        // set. If 12000 comes again, the flag lets it through. The flag clears once a jump is 5 dB
        // or less.
        if (large && memory->prev_gain_err == 0) {
            par->gain[1] = memory->prev_gain;
        }
        memory->prev_gain_err = large ? 1 : 0;
        par->gain[0] = static_cast<int16_t>((memory->prev_gain >> 1) + (par->gain[1] >> 1));
    }
    // Updated last because both branches need the previous frame's gain, and a held gain is stored
    // as held.
    memory->prev_gain = par->gain[1];

    par->uv_flag = uv;
    if (uv) {
        par->pitch = 6400;
    } else {
        int16_t x;
        // meaning is 0..98 here, since unvoiced and erased codes were handled above. The level
        // becomes a log10 pitch in Q12, then samples in Q7, from 20 to 160.
        dequant_uniform(meaning, &x, 5329, 9028, 25088, 7);
        par->pitch = pow10_q12(x, 7);
    }
    par->jitter = idx.jitter_index ? 8192 : 0;
    dequant_bpvc(par->bpvc, idx.bpvc_index, uv, 5);
    return 0;
}
