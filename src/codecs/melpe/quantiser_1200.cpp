/*
 * Codes three analysed frames as one superframe and packs the resulting fields into bits. The
 * voicing pattern is fixed first and steers the rest: which pitch codebook is searched, which
 * frame supplies jitter, which fields the packer writes. Each step replaces the analysed values in
 * the frame parameters by their coded ones, so later steps, such as the Fourier magnitudes, work
 * from what was sent. Pitch history and the sync bit persist in the encoder state, so superframes
 * must be coded in order and packed once each.
 */
#include "codecs/melpe/quantiser_1200.h"

#include "codecs/melpe/frame_1200.h"

#include "codecs/melpe/analysis.h"
#include "codecs/melpe/bit_packing.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/frame_2400.h"
#include "codecs/melpe/front_end.h"
#include "codecs/melpe/quantiser_2400.h"
#include "codecs/melpe/tables_1200.h"
#include "codecs/melpe/uniform_quantiser.h"
#include "codecs/melpe/voicing_quantiser.h"

namespace {

// The flags mark unvoiced frames, so a zero flag is what counts here.
int voicedCount(const int16_t* uv) {
    return (uv[0] ? 0 : 1) + (uv[1] ? 0 : 1) + (uv[2] ? 0 : 1);
}

int bit(int32_t value, int n) {
    return (value >> n) & 1;
}

}  // namespace

const melpe_tables_1200 kTables1200 = {
    {2048, kPitchBook3V1200},
    {512, kPitchBook2V1200},
    {{512, kLsfUnvoiced1200},
     {4, kVoicedLsfSizes1200, kVoicedLsfStages1200},
     {16, kInterpWeights1200},
     {4, kResidualSizes1200, kResidualStages1200}},
    {1024, kGainBook1200},
    &kFourierCodebook2400,
};

// The first pass ranks entries by log pitch alone; the second re-ranks the few survivors with the
// frame-to-frame movement added. An entry slightly off in value but right in its movement can
// therefore beat a closer one, provided it survived the first pass.
int16_t pitch_vq_1200(const vq_book_1200* cb, const int16_t* x, const int16_t* uv, int16_t prev_uv, int16_t prev_log,
                      int16_t prev_q_log) {
    struct Slot {
        int64_t error;
        int16_t entry;
    };
    Slot slots[kPitchSurvivors1200];
    for (Slot& s : slots) {
        s = Slot{INT64_MAX, 0};
    }
    // Index of the slot with the largest error, the one the next better entry overwrites. Since
    // empty slots hold INT64_MAX, the first sixteen entries fill the slots in order.
    int worst = 0;
    for (int j = 0; j < cb->size; ++j) {
        const int16_t* e = cb->book + 3 * j;
        int64_t err = 0;
        bool reached = false;
        for (int k = 0; k < 3 && !reached; ++k) {
            if (uv[k]) {
                continue;
            }
            const int64_t d = static_cast<int64_t>(x[k]) - e[k];
            err += (d * d) >> 1;
            // The terms are never negative, so an entry that has reached the worst kept error
            // cannot recover. Equality counts as reached, so a late tie is dropped.
            reached = err >= slots[worst].error;
        }
        if (reached) {
            continue;
        }
        slots[worst] = Slot{err, static_cast<int16_t>(j)};
        for (int s = 0; s < kPitchSurvivors1200; ++s) {
            if (slots[s].error > slots[worst].error) {
                worst = s;
            }
        }
    }

    /* Pass two: the steps between neighbouring voiced frames, frame 0's
     * from the previous superframe's frame 2. */
    const bool step[3] = {!uv[0] && prev_uv == 0, !uv[1] && !uv[0], !uv[2] && !uv[1]};
    // Steps of the uncoded pitches, compared below with the same steps inside the codebook entry.
    // For pattern VVU after a voiced frame, steps 0 and 1 count; for UVV only step 2 does.
    const int64_t dx[3] = {static_cast<int64_t>(x[0]) - prev_log, static_cast<int64_t>(x[1]) - x[0],
                           static_cast<int64_t>(x[2]) - x[1]};
    int16_t best = 0;
    int64_t bestError = INT64_MAX;
    for (const Slot& s : slots) {
        // Slots left empty by a codebook of fewer than sixteen entries are skipped; adding a step
        // error to INT64_MAX would overflow.
        if (s.error == INT64_MAX) {
            continue;
        }
        const int16_t* e = cb->book + 3 * s.entry;
        const int64_t de[3] = {static_cast<int64_t>(e[0]) - prev_q_log, static_cast<int64_t>(e[1]) - e[0],
                               static_cast<int64_t>(e[2]) - e[1]};
        int64_t err = s.error;
        for (int k = 0; k < 3; ++k) {
            if (step[k]) {
                err += ((dx[k] - de[k]) * (dx[k] - de[k])) >> 1;
            }
        }
        // Ties go to the earlier slot, which need not be the lower codebook index, because
        // replacements land in slots out of order.
        if (err < bestError) {
            bestError = err;
            best = s.entry;
        }
    }
    return best;
}

int16_t gain_vq_1200(const vq_book_1200* cb, const int16_t* gains) {
    int16_t best = 0;
    int64_t bestError = INT64_MAX;
    for (int j = 0; j < cb->size; ++j) {
        const int16_t* e = cb->book + 6 * j;
        const int64_t d0 = static_cast<int64_t>(gains[0]) - e[0];
        int64_t err = (d0 * d0) >> 2;
        // The first gain alone often rules an entry out: a difference of 200 already costs 10000,
        // and the other five terms can only add to it. Ties keep the earlier entry.
        if (err >= bestError) {
            continue;
        }
        for (int k = 1; k < 6; ++k) {
            const int64_t d = static_cast<int64_t>(gains[k]) - e[k];
            err += (d * d) >> 2;
        }
        if (err < bestError) {
            bestError = err;
            best = static_cast<int16_t>(j);
        }
    }
    return best;
}

// The pattern picks one of three ways: no pitch at all, a scalar level for a single voiced frame,
// or a vector for two or three. idx->uv must be set beforehand.
void quant_pitch_1200(melpe_encoder_state* state, const melpe_tables_1200* tables, melpe_frame_params* par,
                      indices_1200* idx) {
    int16_t x[3];
    for (int j = 0; j < 3; ++j) {
        // The log pitches are taken before par is overwritten, because x[2] is still needed at the
        // end as history.
        x[j] = log10_q12(par[j].pitch, 7);
    }
    const int16_t* uv = idx->uv;
    const int voiced = voicedCount(uv);
    idx->uv_code = 0;
    idx->pitch = 0;
    if (voiced == 0) {
        for (int j = 0; j < 3; ++j) {
            par[j].pitch = kUnvoicedPitch1200;
        }
        state->prev_q_log_pitch = kUnvoicedLogPitch1200;
    } else if (voiced == 1) {
        // With one voiced frame uv_code stays 0, and the pitch field carries both the frame's
        // place and its level.
        const int at = !uv[0] ? 0 : (!uv[1] ? 1 : 2);
        // v is passed by address, and what it holds after the call serves as the coded log pitch
        // below.
        int16_t v = x[at];
        idx->pitch = pitch_code_1200(at, pitch_level_1200(&v));
        for (int j = 0; j < 3; ++j) {
            const int16_t l = uv[j] ? kUnvoicedLogPitch1200 : v;
            par[j].pitch = pow10_q12(l, 7);
        }
        state->prev_q_log_pitch = uv[2] ? kUnvoicedLogPitch1200 : v;
    } else {
        const vq_book_1200* cb = voiced == 3 ? &tables->pitch3 : &tables->pitch2;
        const int16_t entry = pitch_vq_1200(cb, x, uv, state->prev_uv1200, state->prev_log_pitch,
                                            state->prev_q_log_pitch);
        const int16_t* e = cb->book + 3 * entry;
        for (int j = 0; j < 3; ++j) {
            par[j].pitch = uv[j] ? kUnvoicedPitch1200 : pow10_q12(e[j], 7);
        }
        state->prev_q_log_pitch = uv[2] ? kUnvoicedLogPitch1200 : e[2];
        if (voiced == 3) {
            // The 2048 entries need 11 bits but the field has 9, so the top two select one of four
            // uv codes. Entry 1300 is 2 * 512 + 276: code number 2, pitch field 276.
            idx->uv_code = kVvvUvCode1200[(entry >> kPitchBits1200) & 3];
            idx->pitch = static_cast<int16_t>(entry & ((1 << kPitchBits1200) - 1));
        } else {
            idx->uv_code = kUvCode1200[pattern_1200(uv)];
            idx->pitch = entry;
        }
    }
    // History keeps the uncoded log pitch beside the coded one, so the next search can compare the
    // true step into frame 0 with the coded step. The flag stored next decides whether that step
    // is used at all.
    state->prev_log_pitch = x[2];
    state->prev_uv1200 = uv[2];
}

void quant_gain_1200(const melpe_tables_1200* tables, melpe_frame_params* par, indices_1200* idx) {
    const int16_t gains[6] = {par[0].gain[0], par[0].gain[1], par[1].gain[0],
                              par[1].gain[1], par[2].gain[0], par[2].gain[1]};
    idx->gain = gain_vq_1200(&tables->gain, gains);
    const int16_t* e = tables->gain.book + 6 * idx->gain;
    for (int j = 0; j < 3; ++j) {
        par[j].gain[0] = e[2 * j];
        par[j].gain[1] = e[2 * j + 1];
    }
}

// Expects jitter already reduced to 0 or 8192, since it tests for equality. Three voiced frames
// vote by majority. Pattern VUV sends no jitter: the flag stays 0 and both voiced frames get 0.
int16_t jitter_flag_1200(const int16_t* uv, melpe_frame_params* par) {
    const int voiced = voicedCount(uv);
    int16_t flag = 0;
    int source = -1;
    if (voiced == 3) {
        const int set = (par[0].jitter == 8192) + (par[1].jitter == 8192) + (par[2].jitter == 8192);
        flag = set >= 2 ? 1 : 0;
    } else if (voiced > 0 && !(voiced == 2 && uv[1])) {
        /* VUU from frame 0, UUV from frame 2, VVU, UVV and UVU from frame 1. */
        source = (!uv[0] && uv[1] && uv[2]) ? 0 : ((uv[0] && uv[1]) ? 2 : 1);
        flag = par[source].jitter == 8192 ? 1 : 0;
    }
    for (int j = 0; j < 3; ++j) {
        // For VVU with the flag set, the source is frame 1: frame 0 gets 0, frame 1 gets 8192, and
        // frame 2 gets 8192 because it is unvoiced.
        const bool on = uv[j] || (flag && (voiced == 3 || j == source));
        par[j].jitter = on ? 8192 : 0;
    }
    return flag;
}

// One index serves the superframe. Earlier voiced frames keep their own weighted, unquantised
// magnitudes in par; only the last voiced one takes the codebook values.
void quant_fs_1200(const fs_codebook* cb, const int16_t* uv, melpe_frame_params* par, int16_t* index) {
    int last = -1;
    for (int j = 0; j < 3; ++j) {
        if (uv[j]) {
            vec_fill(par[j].fs_mag, 8192, 10);
        } else {
            fourier_weight(par[j].fs_mag, par[j].fs_mag);
            last = j;
        }
    }
    if (last >= 0) {
        *index = fs_vq_search_in(cb, par[last].fs_mag);
        vec_copy(par[last].fs_mag, cb->book + *index * 10, 10);
    }
}

// Must run after the gain and LSF indices are final, and after the Fourier, voicing and jitter
// fields are written, because it overwrites those three.
void fec_1200(indices_1200* idx) {
    if (voicedCount(idx->uv) != 0) {
        return;
    }
    const int16_t g = idx->gain;
    // The ten gain bits split 4 + 4 + 2: gain index 1011001110 gives 1011, 0011 and 10, the last
    // padded with two zeros.
    const int high[4] = {bit(g, 9), bit(g, 8), bit(g, 7), bit(g, 6)};
    const int middle[4] = {bit(g, 5), bit(g, 4), bit(g, 3), bit(g, 2)};
    const int low[4] = {bit(g, 1), bit(g, 0), 0, 0};
    idx->fs = static_cast<int16_t>(hamming_parity(high, 4) << 4 | hamming_parity(middle, 4));
    const int16_t p = hamming_parity(low, 3);
    idx->bpvc[0] = static_cast<int16_t>(p >> 1);
    idx->bpvc[1] = 0;
    idx->bpvc[2] = 0;
    idx->jitter = static_cast<int16_t>(p & 1);
    for (int j = 0; j < 3; ++j) {
        idx->lsf_check[j] = lsf_check_bits(idx->lsf.uv[j]);
    }
}

// Works in two stages: the fields are first spread out one bit per byte, then gathered eight to a
// byte.
void pack_1200(melpe_encoder_state* state, indices_1200* idx, uint8_t* out) {
    // Flips on each call, so packing the same superframe twice gives two different frames and
    // upsets the alternation.
    state->sync = static_cast<int16_t>(state->sync ^ 1);
    idx->sync = state->sync;
    idx->parity = static_cast<int16_t>(bit(idx->uv_code, 2) ^ bit(idx->uv_code, 1) ^ bit(idx->uv_code, 0));

    uint8_t bits[kFrameBits1200 + 7];  /* slack: a malformed record can never write past it */
    uint8_t* at = bits;
    int16_t position = 0;
    auto put = [&](int32_t value, int count) {
        if (at + count <= bits + sizeof bits) {
            pack_bits(value, &at, &position, count, 1);
        }
    };
    const lsf_indices_1200& lsf = idx->lsf;
    auto putStages = [&](const int16_t* index, const int16_t* widths, int stages) {
        for (int s = 0; s < stages; ++s) {
            put(index[s], widths[s]);
        }
    };

    const int16_t* uv = idx->uv;
    const int pattern = pattern_1200(uv);
    const int voiced = voicedCount(uv);
    put(idx->sync, 1);
    put(idx->uv_code, kUvCodeBits1200);
    put(idx->parity, 1);
    put(idx->pitch, kPitchBits1200);
    if (voiced <= 1) {
        for (int j = 0; j < 3; ++j) {
            if (uv[j]) {
                put(lsf.uv[j], kUnvoicedLsfBits1200);
            } else {
                putStages(lsf.v, kVoicedLsfStageBits1200, 4);
            }
        }
        if (voiced == 0) {
            for (int j = 0; j < 3; ++j) {
                put(idx->lsf_check[j], kLsfCheckBits1200);
            }
            put(0, 3);
        }
    } else if (uv[2]) {
        // Pattern VVU sends its unvoiced frame's LSF index outright and spends four residual
        // stages on the rest; VVV, UVV and VUV send four voiced stages and only two residual ones.
        put(lsf.uv[2], kUnvoicedLsfBits1200);
        put(lsf.interp, kInterpBits1200);
        putStages(lsf.res, kResidualStageBits1200, 4);
        put(kVvuLsfFill1200, 3);
    } else {
        putStages(lsf.v, kVoicedLsfStageBits1200, 4);
        put(lsf.interp, kInterpBits1200);
        putStages(lsf.res, kResidualStageBits1200, 2);
    }
    put(idx->gain, kGainBits1200);
    // Three two-bit fields follow the gain in each pattern: voicing classes first, then parity,
    // spare code or zeros as needed. The gain, these fields, the Fourier index and jitter thus
    // take the last 10 + 6 + 8 + 1 = 25 bits whatever the pattern.
    for (int j = 0; j < 3; ++j) {
        if (!uv[j]) {
            put(idx->bpvc[j], kVoicingBits1200);
        }
    }
    /* The spare fields up to the Fourier index: all-unvoiced superframes
     * carry parity in the first; the spare code follows the voicing. */
    if (voiced == 0) {
        put(idx->bpvc[0], kVoicingBits1200);
    }
    if (voiced < 3) {
        put(kSpareCode1200[pattern], kVoicingBits1200);
    }
    if (voiced < 2) {
        put(0, kVoicingBits1200);
    }
    put(idx->fs, kFourierBits1200);
    put(idx->jitter, 1);

    uint8_t* byte = out;
    int16_t bitInByte = 0;
    // 81 bits are ten full bytes and one bit more, and bits past the 81st are not copied.
    for (int k = 0; k < kFrameBits1200; ++k) {
        pack_bits(bits[k], &byte, &bitInByte, 1, 8);
    }
}

// The pattern is copied to idx before anything else, and the pattern-dependent steps read that
// copy. par's own flags are set again from the voicing quantiser further down.
void quantise_superframe_1200(melpe_encoder_state* state, const melpe_tables_1200* tables, indices_1200* idx) {
    melpe_frame_params* par = state->par;
    for (int j = 0; j < 3; ++j) {
        idx->uv[j] = par[j].uv_flag ? 1 : 0;
    }
    quant_lsf_1200(&tables->lsf, state->prev_lsf_q, par, &idx->lsf);
    quant_pitch_1200(state, tables, par, idx);
    quant_gain_1200(tables, par, idx);

    /* Jitter and bandpass voicing per frame; a voiced frame's voicing is
     * sent as one of four classes and becomes what that class decodes to. */
    for (int j = 0; j < 3; ++j) {
        // Has to come before jitter_flag_1200, which compares against 8192.
        quant_jitter(&par[j].jitter);
        int16_t code;
        const int16_t uv = quant_bpvc(par[j].bpvc, &code, 5);
        par[j].uv_flag = uv;
        idx->bpvc[j] = uv ? 0 : kVoicingCodeToClass1200[code];
        // Class and back again: several codes can share a class, so par must take the class's
        // representative rather than the code just found.
        dequant_bpvc(par[j].bpvc, kVoicingClassToCode1200[idx->bpvc[j]], uv, 5);
    }
    idx->jitter = jitter_flag_1200(idx->uv, par);

    /* Fourier magnitudes of the voiced frames from the residual of their
     * quantised LSFs at the coded pitch. */
    for (int j = 0; j < 3; ++j) {
        vec_fill(par[j].fs_mag, 8192, 10);
        if (!idx->uv[j]) {
            frame_fourier_magnitudes(frame_window(state, j), par[j].lsf, par[j].pitch, par[j].fs_mag);
        }
    }
    quant_fs_1200(tables->fs, idx->uv, par, &idx->fs);
    for (int j = 0; j < 3; ++j) {
        state->indices.frame_uv[j] = par[j].uv_flag;
    }
    fec_1200(idx);
}
