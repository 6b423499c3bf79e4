/*
 * Filters blocks of samples in fixed point. The second-order sections, chained in threes, and the
 * synthesis filter carry their history in caller-owned state, so consecutive blocks join without a
 * seam. The inverse and envelope filters instead read the samples stored just before the buffer.
 * The inverse filter adds the weighted past inputs and the synthesis filter subtracts the weighted
 * past outputs, so with equal coefficients one undoes the other apart from rounding and
 * saturation.
 */
#include "codecs/melpe/filters.h"

#include "codecs/melpe/fixed_point.h"

const int16_t kPitchLowpass[18] = {
    713, 1426, 713, -8192, 6884, -1543,  798, 1600, 801, -8192, 7723, -2731,  1016, 2028, 1012, -8192, 9793, -5657,
};

// Row 3 is row 2 with the signs of b1 and a1 flipped, which mirrors the response about a quarter
// of the sampling rate. A change to one row has to be made in the other to keep that symmetry.
const int16_t kBandFilters[5][18] = {
    {285, 567, 283, -8192, 13772, -6715, 245, 491, 245, -8192, 11913, -4703, 227, 455, 228, -8192, 11051, -3770},
    {5001, -10001, 5001, -8192, 14036, -7108, 429, 857, 429, -8192, 10624, -6408, 1359, 0, -1359, -8192, 11585, -5474},
    {4470, -8941, 4470, -8192, 9687, -6002, 1624, 3248, 1624, -8192, 645, -5339, 2399, 0, -2399, -8192, 4799, -3393},
    {4470, 8941, 4470, -8192, -9687, -6002, 1624, -3248, 1624, -8192, -645, -5339, 2399, 0, -2399, -8192, -4799, -3393},
    {1020, -2028, 1008, -8192, -9793, -5657, 795, -1599, 805, -8192, -7723, -2731, 713, -1426, 713, -8192, -6883, -1543},
};

// The numerator of the last section sums to zero, so that section removes DC. The first two sum to
// 8 and 14 and only attenuate it.
const int16_t kHighpassSections[18] = {
    8192, -16376, 8192, -8192, 15729, -7569,  8192, -16370, 8192, -8192, 16111, -7959,
    7353, -14706, 7353, -8192, 15520, -7353,
};

void biquad_sections(int16_t* x, const int16_t* coef, int16_t* state, int n) {
    int32_t x2 = state[0], x1 = state[1], y2 = state[2], y1 = state[3];
    for (int i = 0; i < n; ++i) {
        const int32_t in = x[i];
        // Five products can exceed 32 bits, hence the 64-bit sum. The 4096 is half a Q13 unit and
        // rounds: an input of 1000 with b0 = 713 and no history gives 87.
        const int64_t acc = static_cast<int64_t>(coef[0]) * in + static_cast<int64_t>(coef[1]) * x1 +
                            static_cast<int64_t>(coef[2]) * x2 + static_cast<int64_t>(coef[5]) * y2 +
                            static_cast<int64_t>(coef[4]) * y1 + 4096;
        const int16_t y = sat16(acc >> 13);
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
        x[i] = y;
    }
    state[0] = static_cast<int16_t>(x2);
    state[1] = static_cast<int16_t>(x1);
    state[2] = static_cast<int16_t>(y2);
    state[3] = static_cast<int16_t>(y1);
}

void sixth_order_filter(int16_t* x, const int16_t* coef, int16_t* state, int n) {
    for (int s = 0; s < 3; ++s) {
        biquad_sections(x, coef + s * kSectionCoefficients, state + s * kSectionState, n);
    }
}

// The samples after advance are filtered on a copy of the state, as a preview. The next call is
// expected to start at x + advance with those samples unfiltered again. Requires 0 <= advance <=
// n.
void sixth_order_filter_lookahead(int16_t* x, const int16_t* coef, int16_t* state, int advance, int n) {
    sixth_order_filter(x, coef, state, advance);
    int16_t saved[3 * kSectionState];
    vec_copy(saved, state, 3 * kSectionState);
    sixth_order_filter(x + advance, coef, saved, n - advance);
}

void wide_section(int16_t* x, const int16_t* coef, wide_section_state* state, int n) {
    int32_t x2 = state->x[0], x1 = state->x[1];
    int32_t acc2 = state->acc[0], acc1 = state->acc[1];
    for (int i = 0; i < n; ++i) {
        const int32_t in = x[i];
        // The accumulators already carry 13 fraction bits, so their products with Q13 coefficients
        // come down by 13 before they join the input terms.
        const int64_t feedback = (static_cast<int64_t>(coef[4]) * acc1 + static_cast<int64_t>(coef[5]) * acc2) >> 13;
        const int32_t acc = sat32(static_cast<int64_t>(coef[0]) * in + static_cast<int64_t>(coef[1]) * x1 +
                                  static_cast<int64_t>(coef[2]) * x2 + feedback);
        x2 = x1;
        x1 = in;
        acc2 = acc1;
        acc1 = acc;
        x[i] = sat16((static_cast<int64_t>(acc) + 4096) >> 13);
    }
    state->x[0] = static_cast<int16_t>(x2);
    state->x[1] = static_cast<int16_t>(x1);
    state->acc[0] = acc2;
    state->acc[1] = acc1;
}

void input_highpass(const int16_t* in, int16_t* out, highpass_state* state) {
    for (int i = 0; i < 180; ++i) {
        // Clearing the bit rounds towards minus infinity: 5 becomes 4 and -3 becomes -4.
        out[i] = static_cast<int16_t>(in[i] & ~1);
    }
    for (int s = 0; s < 3; ++s) {
        wide_section(out, kHighpassSections + s * kSectionCoefficients, &state->section[s], 180);
    }
}

void lpc_inverse_filter(const int16_t* x, const int16_t* a, int16_t* y, int n) {
    // Going upwards in place would feed already filtered values into later sums.
    for (int i = n - 1; i >= 0; --i) {
        int64_t acc = static_cast<int64_t>(x[i]) * 4096 + 2048;
        for (int j = 1; j <= 10; ++j) {
            acc += static_cast<int64_t>(a[j - 1]) * x[i - j];
        }
        y[i] = sat16(acc >> 12);
    }
}

namespace {

int32_t rectified(int16_t v) {
    return v < 0 ? (v == -32768 ? 32767 : -v) : v;
}

}  // namespace

void envelope_filter(int16_t* x, int16_t prev_in, int n) {
    // The previous input comes as an argument because x[-1] holds an output, not an input.
    int32_t u1 = rectified(prev_in);
    for (int i = 0; i < n; ++i) {
        const int32_t u = rectified(x[i]);
        // Feedback is in Q14 and the difference is scaled by 1/16. The 8 times 1024 adds half a
        // Q14 unit for rounding: a step from 0 to 1600 with no history gives 100.
        const int64_t acc =
            static_cast<int64_t>(u - u1 + 8) * 1024 + 31565 * static_cast<int64_t>(x[i - 1]) - 15415 * static_cast<int64_t>(x[i - 2]);
        u1 = u;
        x[i] = sat16(acc >> 14);
    }
}

namespace {

constexpr int kOrder = 10;  /* predictor order */

}  // namespace

void lpc_synthesis_filter(const int16_t* x, const int16_t* a, int16_t* y, int n, int16_t* mem) {
    int16_t past[kOrder]; /* past[k - 1] = y[i - k] */
    // mem is stored oldest first and past newest first, so the order is reversed here and again on
    // the way out.
    for (int k = 0; k < kOrder; ++k) {
        past[k] = mem[kOrder - 1 - k];
    }
    for (int i = 0; i < n; ++i) {
        /* Wide enough for any coefficients: received frames can make the
         * filter unstable, and ten full-scale products overflow 32 bits. */
        int64_t acc = static_cast<int64_t>(x[i]) * 4096 + 2048;
        for (int k = 0; k < kOrder; ++k) {
            acc -= static_cast<int64_t>(a[k]) * past[k];
        }
        // The saturated value is what feeds back, which keeps the history within 16 bits even if
        // the filter diverges.
        const int16_t v = sat16(acc >> 12);
        for (int k = kOrder - 1; k > 0; --k) {
            past[k] = past[k - 1];
        }
        past[0] = v;
        y[i] = v;
    }
    for (int k = 0; k < kOrder; ++k) {
        mem[kOrder - 1 - k] = past[k];
    }
}
