/*
 * Quantises one analysed frame parameter by parameter, writing each index to the state and putting
 * the coded value back in place of the analysed one. Order matters: LSFs and pitch come before the
 * Fourier magnitudes, which are measured with the coded values.
 */
#include "codecs/melpe/quantiser_2400.h"

#include "codecs/melpe/analysis.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/front_end.h"
#include "codecs/melpe/uniform_quantiser.h"
#include "codecs/melpe/voicing_quantiser.h"

const melpe_tables_2400 kTables2400 = {&kLsfCodebook2400, &kFourierCodebook2400};

namespace {

constexpr int16_t kGainLow = 2560;    /* 10 dB */
constexpr int16_t kGainHigh = 19712;  /* 77 dB */

}  // namespace

int16_t quant_pitch_2400(int16_t* pitch) {
    int16_t x = log10_q12(*pitch, 7);
    int16_t index;
    // The range is 20 to 160 samples in log10 Q12 (5329 / 4096 = 1.301), cut into 98 steps of
    // about 37.7.
    quant_uniform(&x, &index, 5329, 9028, 98, 25088, 1, 7);
    *pitch = pow10_q12(x, 7);
    return index;
}

void quant_gains_2400(melpe_encoder_state* state, int16_t* gain, int16_t* index) {
    // The second gain goes first because the first is coded relative to its quantised value. A
    // step is 17152 / 31, about 2.16 dB.
    quant_uniform(&gain[1], &index[1], kGainLow, kGainHigh, 31, 31744, 0, 5);
    gain[0] = gain[0] < kGainLow ? kGainLow : (gain[0] > kGainHigh ? kGainHigh : gain[0]);

    const int32_t p = state->prev_gain2400;
    const int32_t c = gain[1];
    const int32_t mean = (p >> 1) + (c >> 1);
    const int32_t jump = c > p ? c - p : p - c;
    const int32_t off = gain[0] > mean ? gain[0] - mean : mean - gain[0];
    // The limits are 5 dB and 3 dB. With gains 10000 before and 10800 now, the mean is 10400, and
    // a first gain of 9633 to 11167 is interpolated.
    if (jump < 1280 && off < 768) {
        gain[0] = static_cast<int16_t>(mean);
        index[0] = 0;
    } else {
        const int32_t low = (p < c ? p : c) - 1536;
        const int32_t high = (p > c ? p : c) + 1536;
        const int16_t lo = static_cast<int16_t>(low > kGainLow ? low : kGainLow);
        const int16_t hi = static_cast<int16_t>(high < kGainHigh ? high : kGainHigh);
        quant_uniform(&gain[0], &index[0], lo, hi, 6, 24576, 0, 3);
        // Index 0 means interpolated, so the seven levels move up to 1..7.
        ++index[0];
    }
    state->prev_gain2400 = gain[1];
}

int16_t quant_jitter(int16_t* jitter) {
    if (*jitter >= 4096) {
        *jitter = 8192;
        return 1;
    }
    *jitter = 0;
    return 0;
}

void quantise_frame_2400(melpe_encoder_state* state, const int16_t* lpc, const melpe_tables_2400* tables,
                         int16_t* fs_target) {
    melpe_frame_params* par = &state->par[0];
    melpe_frame_indices* idx = &state->indices;

    int16_t w[kLsfOrder];
    // The weights need the analysed LSFs, which are overwritten just below.
    lsf_weights(w, par->lsf, lpc);
    int16_t lsf_q[kLsfOrder];
    msvq_search_in(tables->lsf, par->lsf, w, lsf_q, idx->lsf_index);
    vec_copy(par->lsf, lsf_q, kLsfOrder);

    idx->pitch_code = quant_pitch_2400(&par->pitch);
    quant_gains_2400(state, par->gain, idx->gain_index);
    idx->jitter_index = quant_jitter(&par->jitter);
    const int16_t uv = quant_bpvc(par->bpvc, &idx->bpvc_index, 5);
    idx->uv_flag = uv;
    par->uv_flag = uv;

    /* Fourier magnitudes of a voiced frame come from the residual of the
     * quantised LSFs at the quantised pitch. */
    vec_fill(par->fs_mag, 8192, 10);
    if (uv == 0) {
        frame_fourier_magnitudes(frame_window(state, 0), par->lsf, par->pitch, par->fs_mag);
    }
    int16_t weighted[10];
    fourier_weight(weighted, par->fs_mag);
    if (fs_target != nullptr) {
        vec_copy(fs_target, weighted, 10);
    }
    // Unvoiced frames are searched too, with the flat default.
    idx->fs_index = fs_vq_search_in(tables->fs, weighted);
    vec_copy(par->fs_mag, tables->fs->book + idx->fs_index * 10, 10);
    idx->frame_uv[0] = uv;
}
