/*
 * Decodes one packed 1200 bit/s superframe into the parameters of three frames in st->par. The
 * bits are spread into st->bits, decidePattern settles which frames are voiced and where the pitch
 * comes from, and that decision steers how the remaining fields are read. Damaged input is then
 * smoothed towards earlier values, and voicing that had to be guessed is overridden last. LSFs,
 * Fourier magnitudes and gains of earlier superframes are kept in the state, so superframes must
 * be decoded in order, with prev_par holding the last synthesised frame.
 */
#include "codecs/melpe/unpack_1200.h"

#include "codecs/melpe/bit_packing.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/frame_1200.h"
#include "codecs/melpe/frame_2400.h"
#include "codecs/melpe/lsf_vq_1200.h"
#include "codecs/melpe/tables_1200.h"
#include "codecs/melpe/tables_2400.h"
#include "codecs/melpe/voicing_quantiser.h"

namespace {

constexpr int kFrames = 3;

const staged_book_1200 kVoicedBook = {4, kVoicedLsfSizes1200, kVoicedLsfStages1200};
const staged_book_1200 kResidualBook = {4, kResidualSizes1200, kResidualStages1200};

/* Where the three pitches come from. */
enum PitchSource {
    kPitchNone,     /* all unvoiced: 6963 each, as stored */
    kPitchSingle,   /* the uniform level of one voiced frame */
    kPitchBook2,    /* the two-voiced book, unvoiced frame 6400 */
    kPitchBook3,    /* the three-voiced book */
    kPitchBook2All, /* the two-voiced book for all three frames */
};

// The outcome of reading the voicing code. The meaning of pitch_index depends on source: a uniform
// level for kPitchSingle, a row of three values for the books. With lsf_decoded false the LSF
// fields are not read and the previous frame's LSFs stand in.
struct Decision {
    int pattern = kPatternUUU;
    PitchSource source = kPitchNone;
    int16_t pitch_index = 0;
    bool forced = false;        /* voicing forced on three frames */
    bool voicing_error = false; /* the pitch code fits no pattern */
    bool lsf_decoded = true;
};

/* The bit buffer and a field reader over it. */
struct Bits {
    const uint8_t* bits;
    // Works on local copies of the pointer and position, so fields can be read in any order and
    // more than once.
    int16_t field(int at, int count) const {
        const uint8_t* p = bits + at;
        int16_t position = 0;
        return static_cast<int16_t>(unpack_bits(&p, &position, count, 1));
    }
};

// Bit f of a pattern is set when frame f is unvoiced, so pattern 6 (VUU) has frames 1 and 2
// unvoiced.
bool unvoiced(int pattern, int frame) {
    return ((pattern >> frame) & 1) != 0;
}

/* At most one voiced frame: the pitch code's class, confirmed by a spare
 * field (the all-unvoiced class by s3 instead when asked). */
Decision pitchCodeRule(int16_t pitch, int16_t s2a, int16_t s3, bool unvoicedByS3) {
    static const int kClassPattern[4] = {kPatternUUU, kPatternUUV, kPatternUVU, kPatternVUU};
    Decision d;
    int16_t index = 0;
    const int16_t cls = pitch_code_class_1200(pitch, &index);
    const bool confirmed = cls == 0 ? (unvoicedByS3 ? s3 == 0 : s2a == 0) : (cls > 0 && s2a == cls);
    // A negative class never passes. Class 2 with s2a = 2 yields UVU, while class 2 with s2a = 1
    // is rejected: the pattern then stays all unvoiced, the LSF fields are ignored and
    // concealVoicing later replaces the excitation parameters.
    if (!confirmed) {
        d.voicing_error = true;
        d.lsf_decoded = false;
        return d;
    }
    d.pattern = kClassPattern[cls];
    d.source = cls == 0 ? kPitchNone : kPitchSingle;
    d.pitch_index = index;
    return d;
}

Decision twoVoiced(int pattern, int16_t pitch) {
    Decision d;
    d.pattern = pattern;
    d.source = kPitchBook2;
    d.pitch_index = pitch;
    return d;
}

Decision threeVoiced(int16_t index, bool forced) {
    Decision d;
    d.pattern = kPatternVVV;
    d.source = kPitchBook3;
    d.pitch_index = index;
    d.forced = forced;
    return d;
}

// The parity bit should equal the XOR of the three code bits. A mismatch shows that an odd number
// of the four bits is wrong but not which, so the spare fields are then used to choose among the
// patterns that could have produced the code.
Decision decidePattern(const Bits& b, bool* parityError) {
    const int16_t c = b.field(kUvCodeBit1200, 3);
    const int16_t parity = b.field(kUvParityBit1200, 1);
    const int16_t pitch = b.field(kPitchBit1200, kPitchBits1200);
    const int16_t s3 = b.field(kSpare3Bit1200, 3);
    const int16_t s2a = b.field(kSpare2aBit1200, 2);
    const int16_t s2b = b.field(kSpare2bBit1200, 2);
    *parityError = parity != (((c >> 2) ^ (c >> 1) ^ c) & 1);
    const int16_t extended = vvv_pitch_entry_1200(c, pitch);
    const bool vvuSpares = s2b == kSpareCode1200[kPatternVVU] && s3 == kVvuLsfFill1200;

    if (!*parityError) {
        if (c == 0) {
            return pitchCodeRule(pitch, s2a, s3, false);
        }
        static const int kTwoVoiced[3] = {kPatternVVU, kPatternVUV, kPatternUVV};
        for (const int two : kTwoVoiced) {
            if (kUvCode1200[two] == c) {
                return twoVoiced(two, pitch);
            }
        }
        // No other pattern claimed the code, so all frames are voiced; the book entry is formed
        // from the voicing code and the pitch field together.
        return threeVoiced(extended, false);
    }
    switch (c) {
        case 0:
            /* A two-voiced code with one bit lost leaves its pattern code in
             * the last spare field. */
            if (s2b == 0) {
                return pitchCodeRule(pitch, s2a, s3, false);
            }
            if (vvuSpares) {
                return twoVoiced(kPatternVVU, pitch);
            }
            if (s2b == kSpareCode1200[kPatternVUV]) {
                return twoVoiced(kPatternVUV, pitch);
            }
            if (s2b == kSpareCode1200[kPatternUVV]) {
                return twoVoiced(kPatternUVV, pitch);
            }
            {
                // No spare field matches, so all three frames are taken as voiced, with pitches
                // from the two-voiced book. The LSF layout is unknown here, so those fields are
                // left unread.
                Decision d = threeVoiced(pitch, true);
                d.source = kPitchBook2All;
                d.lsf_decoded = false;
                return d;
            }
        case 1:
        case 2:
        case 4:
            if (vvuSpares) {
                return twoVoiced(kPatternVVU, pitch);
            }
            // Code 0 with one wrong bit reads as 1, 2 or 4, so a zero spare field sends these
            // codes back to the pitch code rule.
            if (s2b == 0) {
                return pitchCodeRule(pitch, s2a, s3, true);
            }
            return threeVoiced(pitch, true);
        case 3:
        case 5:
            if (vvuSpares) {
                return twoVoiced(kPatternVVU, pitch);
            }
            return threeVoiced(extended, true);
        case 6:
            if (s2b == kSpareCode1200[kPatternUVV]) {
                return twoVoiced(kPatternUVV, pitch);
            }
            return threeVoiced(extended, true);
        default:
            return threeVoiced(extended, true);
    }
}

/* Corrects the gain index of an all-unvoiced superframe from the parity in
 * the Fourier, first voicing and jitter fields; false when it cannot be. */
bool correctGain(const Bits& b, int16_t* gain) {
    const int16_t g = b.field(kGainBit1200, kGainBits1200);
    const int16_t fs = b.field(kFourierBit1200, kFourierBits1200);
    const int16_t v0 = b.field(kVoicingBit1200, 2);
    const int16_t jitter = b.field(kJitterBit1200, 1);
    auto bit = [](int value, int n) { return (value >> n) & 1; };

    // Gain bits 9..6 and 5..2 form two groups of four data bits, each followed by four parity bits
    // from the Fourier field. If either group cannot be corrected the function gives up and leaves
    // *gain as it was.
    int high[8] = {bit(g, 9), bit(g, 8), bit(g, 7), bit(g, 6), bit(fs, 7), bit(fs, 6), bit(fs, 5), bit(fs, 4)};
    int middle[8] = {bit(g, 5), bit(g, 4), bit(g, 3), bit(g, 2), bit(fs, 3), bit(fs, 2), bit(fs, 1), bit(fs, 0)};
    if (!hamming_correct(high, 4) || !hamming_correct(middle, 4)) {
        return false;
    }
    // The last two gain bits share a shortened 7-bit word whose two missing data bits are fixed at
    // zero. Its result is not tested, so this group never causes a failure.
    int low[7] = {bit(g, 1), bit(g, 0), 0, 0, bit(v0, 1), bit(v0, 0), jitter};
    hamming_correct(low, 3);
    int value = 0;
    for (int k = 0; k < 4; ++k) {
        value |= high[k] << (9 - k);
        value |= middle[k] << (5 - k);
    }
    *gain = static_cast<int16_t>(value | low[0] << 1 | low[1]);
    return true;
}

/* Reads `stages` stage indices of the given widths at *at and sums their
 * vectors. */
void stageSum(const Bits& b, int* at, const staged_book_1200* book, const int16_t* widths, int stages, int dim,
              int16_t* out) {
    // stages must not exceed kLsfMaxStages1200, the size of this array.
    int16_t index[kLsfMaxStages1200] = {};
    for (int s = 0; s < stages; ++s) {
        index[s] = b.field(*at, widths[s]);
        *at += widths[s];
    }
    lsf_stage_sum_1200(book, index, stages, dim, out);
}

void unvoicedLsf(const Bits& b, int* at, int16_t* lsf) {
    const int16_t index = b.field(*at, kUnvoicedLsfBits1200);
    *at += kUnvoicedLsfBits1200;
    vec_copy(lsf, kLsfUnvoiced1200 + index * 10, 10);
}

void voicedLsf(const Bits& b, int* at, int16_t* lsf) {
    stageSum(b, at, &kVoicedBook, kVoicedLsfStageBits1200, 4, 10, lsf);
}

/* Frames 0 and 1 predicted between the previous frame-2 LSFs and the
 * current frame 2, plus the coded residual. */
void predictedLsf(const Bits& b, int* at, const int16_t* prev, int residualStages, int16_t lsf[3][10]) {
    // lsf[2] must already be decoded, since frames 0 and 1 are predicted from it. The index picks
    // a row of weights, and one residual vector covers both frames.
    const int16_t i = b.field(*at, kInterpBits1200);
    *at += kInterpBits1200;
    int16_t residual[kResidualDim1200];
    stageSum(b, at, &kResidualBook, kResidualStageBits1200, residualStages, kResidualDim1200, residual);
    lsf_predict_1200(kInterpWeights1200 + i * kResidualDim1200, prev, lsf[2], lsf[0], lsf[1]);
    lsf_add_residual_1200(residual, lsf[0], lsf[1]);
}

/* LSFs of the pattern's fields; reads the all-unvoiced check fields too and
 * reports which frames failed them. */
void decodeLsf(const Bits& b, int pattern, const int16_t* prev, int16_t lsf[3][10], bool damaged[3]) {
    int at = kLsfBit1200;
    switch (pattern) {
        case kPatternUUU:
            for (int f = 0; f < kFrames; ++f) {
                // The index is read here for its check and again by unvoicedLsf, which is the call
                // that moves the position on. The check field of frame f starts 27 + 4 f bits into
                // the LSF area, so at 35 for frame 2.
                const int16_t index = b.field(at, kUnvoicedLsfBits1200);
                const int16_t check = b.field(kLsfBit1200 + 27 + 4 * f, kLsfCheckBits1200);
                damaged[f] = lsf_check_bits(index) != check;
                unvoicedLsf(b, &at, lsf[f]);
            }
            break;
        case kPatternUUV:
        case kPatternUVU:
        case kPatternVUU:
            for (int f = 0; f < kFrames; ++f) {
                if (unvoiced(pattern, f)) {
                    unvoicedLsf(b, &at, lsf[f]);
                } else {
                    voicedLsf(b, &at, lsf[f]);
                }
            }
            break;
        case kPatternVVU:
            // Frame 2 comes first in the bit stream because the prediction needs it. With frame 2
            // unvoiced the residual has four stages; the patterns of the default branch have it
            // voiced and use two.
            unvoicedLsf(b, &at, lsf[2]);
            predictedLsf(b, &at, prev, 4, lsf);
            break;
        default:
            voicedLsf(b, &at, lsf[2]);
            predictedLsf(b, &at, prev, 2, lsf);
            break;
    }
}

/* (a w + b (32768 - w)) >> 15 for the thirds and halves of the repairs. */
int16_t mix(int16_t a, int16_t b, int16_t wa, int16_t wb) {
    return sat16((static_cast<int32_t>(a) * wa + static_cast<int32_t>(b) * wb) >> 15);
}

void mixVector(int16_t* out, const int16_t* a, const int16_t* b, int16_t wa, int16_t wb) {
    for (int k = 0; k < 10; ++k) {
        out[k] = mix(a[k], b[k], wa, wb);
    }
}

// The weights of a pair add up to 32768 (21845 + 10923, or twice 16384), so mixing two equal
// values returns that value.
constexpr int16_t kTwoThirds = 21845;
constexpr int16_t kThird = 10923;
constexpr int16_t kHalf = 16384;

/* Replaces the LSFs of frames whose check failed from their neighbours and
 * the previous frame. */
void repairLsf(const bool damaged[3], const int16_t* prev, int16_t lsf[3][10]) {
    // Frame 0 is the highest bit, so 6 means frames 0 and 1 failed: they become 2/3 and 1/3 of
    // prev, with the rest from frame 2. A damaged frame at the end has no later neighbour and
    // copies the last good one.
    const int d = (damaged[0] ? 4 : 0) | (damaged[1] ? 2 : 0) | (damaged[2] ? 1 : 0);
    switch (d) {
        case 7:
            for (int f = 0; f < kFrames; ++f) {
                vec_copy(lsf[f], prev, 10);
            }
            break;
        case 6:
            mixVector(lsf[0], prev, lsf[2], kTwoThirds, kThird);
            mixVector(lsf[1], prev, lsf[2], kThird, kTwoThirds);
            break;
        case 5:
            vec_copy(lsf[2], lsf[1], 10);
            mixVector(lsf[0], prev, lsf[1], kHalf, kHalf);
            break;
        case 4:
            mixVector(lsf[0], prev, lsf[1], kHalf, kHalf);
            break;
        case 3:
            vec_copy(lsf[1], lsf[0], 10);
            vec_copy(lsf[2], lsf[0], 10);
            break;
        case 2:
            mixVector(lsf[1], lsf[0], lsf[2], kHalf, kHalf);
            break;
        case 1:
            vec_copy(lsf[2], lsf[1], 10);
            break;
        default:
            break;
    }
}

/* Pitch of each frame, Q7 (the all-unvoiced value kept in Q12). */
void decodePitch(const Decision& d, int16_t* pitch) {
    const int16_t* book = nullptr;
    switch (d.source) {
        case kPitchNone:
            // These are logarithms, not periods. They do not reach the excitation as such, because
            // melpe_synthesise_block sets the pitch of unvoiced frames to 6400 at this rate.
            vec_fill(pitch, kUnvoicedLogPitch1200, kFrames);
            return;
        case kPitchSingle:
            for (int f = 0; f < kFrames; ++f) {
                int16_t x = kUnvoicedLogPitch1200;
                if (!unvoiced(d.pattern, f)) {
                    x = pitch_level_log_1200(d.pitch_index);
                }
                pitch[f] = pow10_q12(x, 7);
            }
            return;
        case kPitchBook3:
            book = kPitchBook3V1200 + d.pitch_index * 3;
            break;
        case kPitchBook2:
        case kPitchBook2All:
            book = kPitchBook2V1200 + d.pitch_index * 3;
            break;
    }
    for (int f = 0; f < kFrames; ++f) {
        // Book rows hold log10 of the period in Q12. With kPitchBook2All the pattern is VVV, so
        // all three entries of the row are used.
        pitch[f] = unvoiced(d.pattern, f) ? kUnvoicedPitch1200 : pow10_q12(book[f], 7);
    }
}

/* The magnitudes of the previous superframe's frame 2 when it was unvoiced:
 * flat magnitudes with the voiced weighting. */
constexpr int16_t kWeightedFlat[10] = {9478, 9133, 8633, 8034, 7400, 6779, 6189, 5655, 5170, 4737};

void decodeFourier(melpe_decoder_state* st, int pattern, int16_t index, melpe_frame_params* par) {
    const int16_t* cur = kFourierBook2400 + index * 10;
    int last = -1;
    for (int f = 0; f < kFrames; ++f) {
        if (unvoiced(pattern, f)) {
            vec_fill(par[f].fs_mag, 8192, 10);
        } else {
            vec_copy(par[f].fs_mag, cur, 10);
            last = f;
        }
    }
    // The coded magnitudes belong to the last voiced frame, and earlier ones are blended from the
    // previous superframe. That needs its frame 2 to have been voiced; otherwise each voiced frame
    // keeps the coded set unchanged.
    if (last >= 0 && st->prev_uv1200 == 0) {
        const int16_t* prev = st->prev_fs;
        switch (pattern) {
            case kPatternVVV:
                mixVector(par[0].fs_mag, prev, cur, kTwoThirds, kThird);
                mixVector(par[1].fs_mag, prev, cur, kThird, kTwoThirds);
                break;
            case kPatternVVU:
                mixVector(par[0].fs_mag, prev, cur, kHalf, kHalf);
                break;
            case kPatternVUV:
                vec_copy(par[0].fs_mag, prev, 10);
                break;
            default:
                break;
        }
    }
    st->prev_uv1200 = unvoiced(pattern, 2) ? 1 : 0;
    vec_copy(st->prev_fs, st->prev_uv1200 ? kWeightedFlat : par[2].fs_mag, 10);
}

/* Frames whose jitter the set jitter bit turns on, by pattern (bit f =
 * frame f). */
constexpr int kJitterFrames[8] = {
    7, /* VVV */
    2, /* UVV */
    0, /* VUV */
    4, /* UUV */
    2, /* VVU */
    2, /* UVU */
    1, /* VUU */
    0, /* UUU */
};

/* Each value becomes (run 16383 >> 15) + (value >> 1), the run starting at
 * `start` and taking each result in turn. */
void smoothRun(int16_t start, int16_t* const* values, int n) {
    int32_t run = start;
    for (int i = 0; i < n; ++i) {
        // In effect the average of the run and the new value. From 1000, two values of 2000 become
        // 499 + 1000 = 1499 and then 749 + 1000 = 1749.
        run = ((run * 16383) >> 15) + (*values[i] >> 1);
        *values[i] = sat16(run);
        run = *values[i];
    }
}

void smoothGains(int16_t start, melpe_frame_params* par) {
    int16_t* gains[6] = {&par[0].gain[0], &par[0].gain[1], &par[1].gain[0],
                         &par[1].gain[1], &par[2].gain[0], &par[2].gain[1]};
    smoothRun(start, gains, 6);
}

/* Unvoiced excitation for a superframe that could not be used or whose
 * voicing could not be read; the next superframe interpolates from flat
 * magnitudes. */
void concealVoicing(melpe_decoder_state* st, melpe_frame_params* par) {
    for (int f = 0; f < kFrames; ++f) {
        par[f].pitch = kUnvoicedPitch1200;
        vec_zero(par[f].bpvc, 5);
        vec_fill(par[f].fs_mag, 8192, 10);
        par[f].jitter = 8192;
    }
    // Marking the last frame unvoiced keeps decodeFourier from blending prev_fs into the next
    // superframe.
    st->prev_uv1200 = 1;
    vec_fill(st->prev_fs, 8192, 10);
}

}  // namespace

int16_t melpe_unpack_1200(melpe_decoder_state* st, const uint8_t* data) {
    // Bits are taken from the lowest of each byte upwards: k = 10 is bit 2 of data[1]. data must
    // hold kFrameBits1200 bits.
    for (int k = 0; k < kFrameBits1200; ++k) {
        st->bits[k] = static_cast<uint8_t>((data[k >> 3] >> (k & 7)) & 1);
    }
    const Bits b{st->bits};
    melpe_frame_params* par = st->par;
    const melpe_frame_params& prev = st->prev_par;

    bool parityError = false;
    const Decision d = decidePattern(b, &parityError);
    const int pattern = d.pattern;

    int16_t gainIndex = b.field(kGainBit1200, kGainBits1200);
    if (pattern == kPatternUUU && !correctGain(b, &gainIndex)) {
        // Without a usable gain index the whole superframe repeats the last synthesised LSFs and
        // final gain with unvoiced excitation. This path returns before the gain history is
        // shifted, so the repeated gains do not enter it.
        for (int f = 0; f < kFrames; ++f) {
            melpe_frame_params& p = par[f];
            p.uv_flag = 1;
            vec_copy(p.lsf, prev.lsf, 10);
            p.gain[0] = prev.gain[1];
            p.gain[1] = prev.gain[1];
        }
        concealVoicing(st, par);
        vec_copy(st->prev_lsf, prev.lsf, 10);
        return 1;
    }

    int16_t pitch[kFrames];
    decodePitch(d, pitch);
    int16_t lsf[kFrames][10];
    if (d.lsf_decoded) {
        bool damaged[kFrames] = {false, false, false};
        decodeLsf(b, pattern, st->prev_lsf, lsf, damaged);
        if (pattern == kPatternUUU) {
            // The repair draws on the LSFs last synthesised, whereas the prediction above uses
            // st->prev_lsf, the last decoded ones; smoothing can make the two differ.
            repairLsf(damaged, prev.lsf, lsf);
        }
    } else {
        for (int f = 0; f < kFrames; ++f) {
            vec_copy(lsf[f], prev.lsf, 10);
        }
    }

    int16_t voicing = kVoicingBit1200;
    for (int f = 0; f < kFrames; ++f) {
        melpe_frame_params& p = par[f];
        lsf_check_order_1200(lsf[f]);
        vec_copy(p.lsf, lsf[f], 10);
        p.uv_flag = unvoiced(pattern, f) ? 1 : 0;
        p.pitch = pitch[f];
        vec_copy(p.gain, kGainBook1200 + gainIndex * 6 + 2 * f, 2);
        int16_t code = 0;
        // Unvoiced frames have no voicing field, so the position moves on for voiced frames alone.
        if (!p.uv_flag) {
            code = kVoicingClassToCode1200[b.field(voicing, kVoicingBits1200)];
            voicing = static_cast<int16_t>(voicing + kVoicingBits1200);
        }
        dequant_bpvc(p.bpvc, code, p.uv_flag, 5);
        p.jitter = p.uv_flag ? 8192 : 0;
        // For the all-unvoiced pattern the mask is 0: there this bit is parity for the gain index
        // and must not be taken as jitter.
        if (b.field(kJitterBit1200, 1) && ((kJitterFrames[pattern] >> f) & 1)) {
            p.jitter = 8192;
        }
    }
    // Saved before the smoothing below, which changes only par, so the next superframe is
    // predicted from the decoded values.
    vec_copy(st->prev_lsf, lsf[2], 10);
    decodeFourier(st, pattern, b.field(kFourierBit1200, kFourierBits1200), par);

    int16_t* history = st->gain_history1200;
    if (parityError) {
        int32_t run = prev.pitch;
        for (int f = 0; f < kFrames; ++f) {
            // Not done with smoothRun, because an unvoiced frame restarts the run at the fixed
            // unvoiced pitch instead of being averaged in.
            run = par[f].uv_flag ? kUnvoicedPitch1200 : ((run * 16383) >> 15) + (par[f].pitch >> 1);
            par[f].pitch = sat16(run);
        }
        smoothGains(prev.gain[1], par);
        for (int k = 0; k < 10; ++k) {
            int16_t* column[kFrames] = {&par[0].lsf[k], &par[1].lsf[k], &par[2].lsf[k]};
            smoothRun(prev.lsf[k], column, kFrames);
        }
    } else {
        int32_t past = 0;
        int32_t now = 0;
        for (int i = 0; i < 12; ++i) {
            past += history[i];
        }
        for (int f = 0; f < kFrames; ++f) {
            now += par[f].gain[0] + par[f].gain[1];
        }
        // history holds the twelve gains of two superframes, so half its sum compares with the six
        // new ones. The limit of 92160 is six times 15360, an average change of 60 dB per gain.
        if (now > (past >> 1) + 92160 || now < (past >> 1) - 92160) {
            // The start value is the mean past gain, since 10923 / 16384 / 8 is about 1/12: twelve
            // gains of 5120 sum to 61440 and give 5120. Shifting by 3 first keeps the product
            // within 32 bits.
            smoothGains(sat16(((past >> 3) * 10923) >> 14), par);
        }
    }
    // Drops the older superframe and appends this one, after any smoothing, so later comparisons
    // see the gains actually used.
    vec_copy(history, history + 6, 6);
    for (int f = 0; f < kFrames; ++f) {
        vec_copy(history + 6 + 2 * f, par[f].gain, 2);
    }

    // Has to follow the decoding above, since it overwrites the pitch, voicing, jitter and Fourier
    // state set there. The gains and LSFs are kept.
    if (d.voicing_error) {
        concealVoicing(st, par);
    } else if (d.forced) {
        for (int f = 0; f < kFrames; ++f) {
            // Band 0 keeps its decoded value. If it is voiced, voicing_cutoff sees pattern 0 and
            // limits the fixed-phase part to 500 Hz.
            vec_zero(par[f].bpvc + 1, 4);
            vec_fill(par[f].fs_mag, 8192, 10);
        }
        st->prev_uv1200 = 0;
        vec_fill(st->prev_fs, 8192, 10);
    }
    return 0;
}
