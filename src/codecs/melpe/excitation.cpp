/*
 * Builds one pitch period of excitation as a sum of cosines. Random phases are drawn first; the
 * cut-off then sets two harmonic edges, between which the phases blend from fixed to random and
 * the magnitudes fade to a lower level. A direct inverse transform turns the result into samples.
 * The caller owns the generator state, so the order of calls fixes the noise sequence.
 */
#include "codecs/melpe/excitation.h"

#include "codecs/melpe/decoder_state.h"
#include "codecs/melpe/fixed_point.h"

// The product needs 64 bits before the remainder is taken. Seed 1 becomes 16807 and returns 0; a
// seed of 0 would stay 0 for good.
int16_t melpe_random(int32_t* seed) {
    *seed = static_cast<int32_t>((int64_t{16807} * *seed) % 2147483647);
    return static_cast<int16_t>(*seed >> 16);
}

void melpe_excitation(int16_t* out, const int16_t* mag_in, int16_t cutoff, int n, int32_t* seed) {
    const int half = n >> 1;
    int16_t random_phase[kMaxPeriod / 2 + 1];
    // Phases are sample offsets 0..n-1: for n = 100 a draw of 16384 gives 50. The full set is
    // drawn even if few are used, so the generator advances by a count that depends on n alone.
    for (int i = 0; i <= half; ++i) {
        random_phase[i] = static_cast<int16_t>((n * melpe_random(seed)) >> 15);
    }

    int16_t edge_lo, edge_hi, level;
    if (cutoff <= 4000) {
        edge_lo = 13926, edge_hi = 17203, level = 32767;
    } else if (cutoff <= 8000) {
        edge_lo = 15565, edge_hi = 17203, level = 29491;
    } else if (cutoff <= 16000) {
        edge_lo = 16056, edge_hi = 16712, level = 26214;
    } else if (cutoff <= 24000) {
        edge_lo = 15565, edge_hi = 17203, level = 24576;
    } else {
        edge_lo = 15073, edge_hi = 16384, level = 22938;
    }
    // A ratio of 1 to 32000 (4000 Hz) would give harmonic n, so the edge factors carry a built-in
    // half. For n = 80 and cutoff 16000 the edges come out as harmonics 19 and 20.
    int k_lo = (n * div_q15(static_cast<int16_t>((edge_lo * cutoff) >> 15), 32000)) >> 15;
    int k_hi = (n * div_q15(static_cast<int16_t>((edge_hi * cutoff) >> 15), 32000)) >> 15;
    if (k_hi > half)
        k_hi = half;
    // Keeps the blend width from going negative. When both edges meet, the blend branch is never
    // entered and nothing is divided by zero.
    if (k_lo > k_hi)
        k_lo = k_hi;

    int16_t mag[kMaxPeriod / 2 + 1];
    int16_t phase[kMaxPeriod / 2 + 1];
    int next_random = 0;
    for (int k = 0; k <= half; ++k) {
        // Half a period on odd harmonics lines every cosine up at sample n/2, which forms the
        // pulse.
        const int16_t fixed = (k & 1) != 0 ? static_cast<int16_t>(n >> 1) : 0;
        if (k <= k_lo) {
            mag[k] = mag_in[k];
            phase[k] = fixed;
        } else if (k <= k_hi) {
            // The weight w runs up to 32767 at k_hi. Halfway, with level 26214, the factor is
            // 16383 + 13107 = 29490, about 0.9.
            const int16_t w = div_q15(static_cast<int16_t>(k - k_lo), static_cast<int16_t>(k_hi - k_lo));
            const int32_t factor = 32767 - w + ((static_cast<int32_t>(w) * level) >> 15);
            mag[k] = static_cast<int16_t>((mag_in[k] * factor) >> 15);
            int32_t p = fixed - ((static_cast<int32_t>(w) * random_phase[next_random++]) >> 15);
            if (p < 0)
                p += n;
            phase[k] = static_cast<int16_t>(p);
        } else {
            mag[k] = static_cast<int16_t>((mag_in[k] * level) >> 15);
            const int16_t r = random_phase[next_random++];
            // The negated offset, wrapped into 0..n-1, matches the sign used in the blend.
            phase[k] = static_cast<int16_t>(r == 0 ? 0 : n - r);
        }
    }

    /* Inverse transform: DC and (for even n) the last harmonic count once,
     * the others twice. */
    const int16_t inv = div_q15(16, static_cast<int16_t>(n)); /* 16 / n, Q15 */
    for (int k = 0; k <= half; ++k) {
        const bool single = k == 0 || (k == half && (n & 1) == 0);
        // Also moves the Q13 magnitudes to Q15. For n = 80, inv is 6553 and a magnitude of 8192
        // becomes 819, or 2/80.
        mag[k] = static_cast<int16_t>((mag[k] * inv) >> (single ? 17 : 16));
    }
    // Two copies of the period let index + phase reach 2n - 2 without a wrap.
    int16_t cosine[2 * kMaxPeriod];
    for (int i = 0; i < n; ++i) {
        /* angle 2 i / n of pi in Q15, taken modulo 2 pi */
        const int32_t angle = (static_cast<int32_t>(2 * i) << 15) / n;
        const int16_t a = static_cast<int16_t>(angle > 32767 ? angle - 65536 : angle);
        cosine[i] = cos_q15(a);
        cosine[i + n] = cosine[i];
    }
    constexpr int32_t kLimit = 1 << 30;
    for (int i = 0; i < n; ++i) {
        int32_t acc = static_cast<int32_t>(mag[0]) * 32768;
        int index = 0;
        for (int k = 1; k <= half; ++k) {
            index += i;
            if (index >= n)
                index -= n;
            acc += static_cast<int32_t>(mag[k]) * cosine[index + phase[k]];
            // Clamping after each term keeps the next addition within 32 bits.
            acc = acc > kLimit ? kLimit : (acc < -kLimit ? -kLimit : acc);
        }
        out[i] = sat16((static_cast<int64_t>(acc) + 16384) >> 15);
    }
}
