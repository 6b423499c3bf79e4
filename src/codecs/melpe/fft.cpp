/*
 * Computes a 256-point complex FFT in radix-2 stages and derives from it the spectrum of 512 real
 * samples. The input is put into bit-reversed order, then eight butterfly stages run in place,
 * each after a peak scan that decides whether the whole block is shifted right. The shifts are
 * summed and returned, because spectra from different calls share a scale only once that count is
 * applied. The real transform treats neighbouring samples as one complex value and separates the
 * two interleaved spectra afterwards.
 */
#include "codecs/melpe/fft.h"

#include "codecs/melpe/dsp_tables.h"
#include "codecs/melpe/fixed_point.h"

namespace {

// The result is 32 bits wide because -32768 has magnitude 32768, which must still trigger the
// scaling.
int32_t largestPart(const int16_t* x, int n) {
    return vec_max_abs(x, n);
}

void shiftAll(int16_t* x, int n, int s) {
    vec_shr(x, x, s, n);
}

}  // namespace

int fft256(int16_t* x, int direction) {
    // Each pair is listed once, as a second swap would undo the first. Index 1 trades with 128,
    // while the 16 indices equal to their own reversal stay put.
    for (int p = 0; p < 240; p += 2) {
        const int a = 2 * kFftSwap[p];
        const int b = 2 * kFftSwap[p + 1];
        const int16_t re = x[a], im = x[a + 1];
        x[a] = x[b];
        x[a + 1] = x[b + 1];
        x[b] = re;
        x[b + 1] = im;
    }
    int shifts = 0;
    /* Stage 1: neighbours, no multiplications. */
    if (largestPart(x, 512) >= 16384) {
        // A butterfly here adds two values per component, so with the peak at 16383 the sum is at
        // most 32766 and fits.
        shiftAll(x, 512, 1);
        shifts += 1;
    }
    for (int i = 0; i < 512; i += 4) {
        const int16_t ar = x[i], ai = x[i + 1], br = x[i + 2], bi = x[i + 3];
        x[i] = static_cast<int16_t>(ar + br);
        x[i + 1] = static_cast<int16_t>(ai + bi);
        x[i + 2] = static_cast<int16_t>(ar - br);
        x[i + 3] = static_cast<int16_t>(ai - bi);
    }
    /* Stage 2: twiddles 1 and -j. */
    if (largestPart(x, 512) >= 16384) {
        shiftAll(x, 512, 1);
        shifts += 1;
    }
    for (int g = 0; g < 512; g += 8) {
        for (int k = 0; k < 2; ++k) {
            const int a = g + 2 * k;
            const int b = a + 4;
            int32_t tr = x[b], ti = x[b + 1];
            if (k == 1) {
                // Multiplying by -j maps (re, im) to (im, -re), so a swap and a sign replace the
                // multiplier.
                const int32_t r = ti;
                ti = -tr;
                tr = r;
            }
            const int32_t ar = x[a], ai = x[a + 1];
            x[a] = static_cast<int16_t>(ar + tr);
            x[a + 1] = static_cast<int16_t>(ai + ti);
            x[b] = static_cast<int16_t>(ar - tr);
            x[b + 1] = static_cast<int16_t>(ai - ti);
        }
    }
    /* Stages 3..8. */
    for (int span = 8; span <= 256; span <<= 1) {
        // A rotated value can gain a factor of 1.414 in one component, so a stage can grow the
        // peak by about 2.414. Starting from at most 8192 that stays near 19777, which is why two
        // shifts may be needed here.
        const int32_t largest = largestPart(x, 512);
        if (largest > 16383) {
            shiftAll(x, 512, 2);
            shifts += 2;
        } else if (largest > 8191) {
            shiftAll(x, 512, 1);
            shifts += 1;
        }
        const int half = span >> 1;
        const int step = 512 / span; /* twiddle index step: e^{-j 2 pi k / span} = entry k * step */
        for (int g = 0; g < 256; g += span) {
            for (int k = 0; k < half; ++k) {
                // For span 8 the step is 64, so k = 1 reads entry 64, the angle pi/4.
                const int32_t c = kFftTwiddle[2 * k * step];
                const int32_t s = kFftTwiddle[2 * k * step + 1];
                const int a = 2 * (g + k);
                const int b = 2 * (g + k + half);
                const int32_t br = x[b], bi = x[b + 1];
                const int32_t tr = (c * br + s * bi + 0x4000) >> 15;
                const int32_t ti = (c * bi - s * br + 0x4000) >> 15;
                const int32_t ar = x[a], ai = x[a + 1];
                x[a] = sat16(ar + tr);
                x[a + 1] = sat16(ai + ti);
                x[b] = sat16(ar - tr);
                x[b + 1] = sat16(ai - ti);
            }
        }
    }
    // Exchanging bins k and 256 - k flips the sign of the exponent. Bins 0 and 128 are their own
    // mirrors and stay in place.
    if (direction < 0) {
        for (int k = 1; k < 128; ++k) {
            const int a = 2 * k, b = 2 * (256 - k);
            const int16_t re = x[a], im = x[a + 1];
            x[a] = x[b];
            x[a + 1] = x[b + 1];
            x[b] = re;
            x[b + 1] = im;
        }
    }
    return shifts;
}

int fft_real512(int16_t* x) {
    int shifts = fft256(x, 1);
    // Restores headroom for the separation below, where bin 0 becomes the sum of two components.
    if (largestPart(x, 512) > 16383) {
        shiftAll(x, 512, 1);
        shifts += 1;
    }
    /* Z = FFT of z[n] = x[2n] + j x[2n+1]; X[k] = (E_k + W^k O_k) / 2 with
     * E_k = Z[k] + conj Z[256-k], O_k = -j (Z[k] - conj Z[256-k]) and
     * W = e^{-j pi / 256}. Bins k and 256 - k are formed together. */
    for (int k = 1; k <= 128; ++k) {
        const int m = 256 - k;
        // Both bins are read before either is written, since each result needs both. At k = 128
        // they coincide, and the two writes store the same conjugate.
        const int32_t zr = x[2 * k], zi = x[2 * k + 1];
        const int32_t wr = x[2 * m], wi = x[2 * m + 1];
        /* bin k */
        const int32_t er = zr + wr, ei = zi - wi;
        const int32_t or_ = zi + wi, oi = wr - zr;
        const int32_t c = kFftTwiddle[2 * k], s = kFftTwiddle[2 * k + 1];
        const int32_t pr = (c * or_ + s * oi + 0x4000) >> 15;
        const int32_t pi = (c * oi - s * or_ + 0x4000) >> 15;
        /* bin m: E_m = conj E_k, O_m = conj O_k, twiddle read backward */
        const int32_t cm = kFftTwiddle[2 * m], sm = kFftTwiddle[2 * m + 1];
        const int32_t emr = er, emi = -ei, omr = or_, omi = -oi;
        const int32_t qr = (cm * omr + sm * omi + 0x4000) >> 15;
        const int32_t qi = (cm * omi - sm * omr + 0x4000) >> 15;
        x[2 * k] = sat16((er + pr) >> 1);
        x[2 * k + 1] = sat16((ei + pi) >> 1);
        x[2 * m] = sat16((emr + qr) >> 1);
        x[2 * m + 1] = sat16((emi + qi) >> 1);
    }
    // Z[0] holds the sum of the even samples in its real part and of the odd ones in its imaginary
    // part. Their difference, bin 256, is not returned.
    const int32_t dc = static_cast<int32_t>(x[0]) + x[1];
    x[0] = sat16(dc);
    x[1] = 0;
    return shifts;
}
