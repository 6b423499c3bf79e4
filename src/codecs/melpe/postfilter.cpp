/*
 * Filters one decoded block in place, subframe by subframe, then runs the whole block through a
 * fixed scale and two sections. Each subframe interpolates the LSFs, derives a numerator and
 * denominator from one predictor, filters, and rescales to the level it came in with. Filter
 * memories, the last raw input and the last gain live in the decoder state, so blocks must arrive
 * in order.
 */
#include "codecs/melpe/postfilter.h"

#include "codecs/melpe/filters.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/lpc.h"

namespace {

/* Postfilter weights of the current frame's LSFs in the four subframes. */
const int16_t kPostfilterWeights[4] = {4096, 12288, 20480, 28672};

/* Output sections: b0, b1, b2, a0, a1, a2 (Q13). */
const int16_t kOutputSection1[kSectionCoefficients] = {8192, -16384, 8192, -8192, 15838, -7664};
const int16_t kOutputSection2[kSectionCoefficients] = {8192, 16384, 8192, -8192, -14571, -6560};

constexpr int kSubframe = 45;
constexpr int kBlock = kMelpeBaseFrame;

}  // namespace

void melpe_postfilter(melpe_decoder_state* st, int16_t* block, const int16_t* prev_lsf, const int16_t* cur_lsf,
                      int rate) {
    if (st->pf_init == 0) {
        if (static_cast<int16_t>(rate) == 600) {
            st->pf_gamma_num = 11468;
            st->pf_gamma_den = 26214;
            st->pf_tilt = 16384;
        } else {
            st->pf_gamma_num = 18350;
            st->pf_gamma_den = 24576;
            st->pf_tilt = 6553;
        }
        st->pf_init = 1;
    }
    int16_t* in_mem = st->pf_mem;                    /* in_mem[k - 1] = x[n - k] */
    int16_t* out_mem = st->pf_mem + kSynthesisOrder; /* out_mem[k - 1] = y[n - k] */
    for (int s = 0; s < 4; ++s) {
        int16_t* x = block + s * kSubframe;
        // The weights sit at the subframe centres: 4096 / 32768 is 1/8, then 3/8, 5/8 and 7/8.
        const int32_t v = kPostfilterWeights[s];
        int16_t lsf[kSynthesisOrder];
        for (int k = 0; k < kSynthesisOrder; ++k) {
            lsf[k] = static_cast<int16_t>((v * cur_lsf[k] + (32767 - v) * prev_lsf[k] + 16384) >> 15);
        }
        int16_t a[kSynthesisOrder], rc[kSynthesisOrder];
        lsf_to_lpc(lsf, a);
        // With mu at 0 the tilt step returns the raw sample unchanged.
        const int16_t mu = lpc_to_reflection(a, rc) < 9831 ? st->pf_tilt : 0;
        int16_t num[kSynthesisOrder], den[kSynthesisOrder];
        expand_bandwidth(a, num, st->pf_gamma_num);
        expand_bandwidth(a, den, st->pf_gamma_den);

        int32_t sum_in = 0, sum_out = 0;
        int16_t y[kSubframe];
        for (int i = 0; i < kSubframe; ++i) {
            const int16_t raw = x[i];
            sum_in += raw < 0 ? -static_cast<int32_t>(raw) : raw;
            const int16_t tilted =
                sat16((32768 * static_cast<int32_t>(raw) - mu * static_cast<int32_t>(st->pf_prev_in) + 16384) >> 15);
            st->pf_prev_in = raw;
            int64_t acc = static_cast<int64_t>(tilted) * 4096 + 2048;  /* twenty products: 64 bits */
            for (int k = 0; k < kSynthesisOrder; ++k) {
                acc += static_cast<int64_t>(num[k]) * in_mem[k] - static_cast<int64_t>(den[k]) * out_mem[k];
            }
            const int16_t out = sat16(acc >> 12);
            for (int k = kSynthesisOrder - 1; k > 0; --k) {
                in_mem[k] = in_mem[k - 1];
                out_mem[k] = out_mem[k - 1];
            }
            // The memory takes the tilted sample, not the raw one, because the numerator runs on
            // the tilted signal.
            in_mem[0] = tilted;
            out_mem[0] = out;
            y[i] = out;
            sum_out += out < 0 ? -static_cast<int32_t>(out) : out;
        }
        int16_t gain = st->pf_gain;
        // A nearly silent output keeps the previous gain, which also avoids dividing by zero.
        // Otherwise the ratio is Q14: sums of 9000 in and 12000 out give 12288, or 0.75.
        if (sum_out >= 64) {
            const int64_t q = (static_cast<int64_t>(sum_in) << 14) / sum_out;
            gain = static_cast<int16_t>(q > 32767 ? 32767 : q);
        }
        for (int i = 0; i < kSubframe; ++i) {
            // The gain glides from the old value to the new one; 730 * 44 = 32120 keeps both
            // weights non-negative.
            const int32_t ramp = (gain * 730 * i + st->pf_gain * (32767 - 730 * i) + 16384) >> 15;
            x[i] = sat16((static_cast<int32_t>(y[i]) * ramp + 8192) >> 14);
        }
        st->pf_gain = gain;
    }
    vec_scale_q15(block, 28362, kBlock);
    wide_section(block, kOutputSection1, &st->eq_state1, kBlock);
    biquad_sections(block, kOutputSection2, st->eq_state2, kBlock);
}
