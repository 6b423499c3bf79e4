/*
 * Converts speech into a linear predictor and the predictor into other forms and back.
 * autocorrelate_lpc produces the normalised lags that levinson turns into Q12 coefficients;
 * lpc_to_lsf finds the matching line spectral frequencies by root search, and lsf_to_lpc
 * multiplies the roots out again. lpc_to_reflection runs the recursion backwards from the
 * coefficients alone. The functions keep no state between calls, so they depend on nothing but
 * their arguments and the constant tables.
 */
#include "codecs/melpe/lpc.h"

#include "codecs/melpe/dsp_tables.h"
#include "codecs/melpe/fixed_point.h"

const int16_t kLagWindow[16] = {32756, 32721, 32663, 32582, 32478, 32351, 32201, 32030,
                                31837, 31622, 31387, 31131, 30855, 30560, 30246, 29914};

void autocorrelate_lpc(const int16_t* x, int16_t* r, int order) {
    int16_t w[200];
    for (int n = 0; n < 200; ++n) {
        w[n] = static_cast<int16_t>((static_cast<int32_t>(kLpcWindow[n]) * (x[n] >> 4)) >> 15);
    }
    const int32_t e = vec_energy(w, 200, 1);
    // The first pass, on samples 4 bits down, only measures headroom. Raising amplitude by one bit
    // raises energy by two, so half the spare bits can be given back: a norm of 6 gives s = 4 - 3
    // = 1. The second pass then windows the full samples with that shift.
    int s = 4 - (norm32(e) >> 1);
    if (s < 0) {
        s = 0;
    }
    for (int n = 0; n < 200; ++n) {
        w[n] = static_cast<int16_t>((static_cast<int32_t>(kLpcWindow[n]) * x[n]) >> (15 + s));
    }
    const int32_t r0 = vec_energy(w, 200, 1);
    if (r0 <= 0) {
        // Silence is given the autocorrelation of white noise, for which levinson yields an
        // all-zero predictor and no division by zero occurs.
        r[0] = 32767;
        vec_zero(r + 1, order);
        return;
    }
    const int16_t g = norm32(r0);
    const int64_t rn = static_cast<int64_t>(r0) << g;
    // rn / 2 + rn / 16384 enlarges the zero lag by 1/8192, the white-noise correction. The other
    // lags are divided by this larger value, which keeps the recursion away from a singular case.
    const int64_t h = (rn >> 1) + (rn >> 14);
    const int16_t l = norm16(static_cast<int16_t>(h >> 16));
    const int64_t hs = h << l;
    int64_t o = (hs + 0x8000) >> 16;
    if (o > 32767) {
        o = 32767;
    }
    const int16_t inv = div_q15(16382, static_cast<int16_t>(o));
    r[0] = sat16((((static_cast<int64_t>(inv) * hs) >> 14) + 0x4000) >> 15);
    for (int k = 1; k <= order; ++k) {
        int32_t rk = 0;
        for (int n = k; n < 200; ++n) {
            rk += static_cast<int32_t>(w[n]) * w[n - k];
        }
        // The lags take the same g and l as the zero lag; a different shift would change their
        // ratio to r[0].
        const int64_t t = (static_cast<int64_t>(rk) << (g + l)) >> 1;
        const int32_t p = static_cast<int32_t>((static_cast<int64_t>(inv) * t) >> 14);
        const int32_t q = static_cast<int32_t>((static_cast<int64_t>(kLagWindow[k - 1]) * p) >> 14);
        r[k] = sat16((static_cast<int64_t>(q) + 0x8000) >> 16);
    }
}

int16_t levinson(const int16_t* r, int16_t* a) {
    int32_t pred[11] = {0};  /* running predictor, Q15 */
    int16_t k[11] = {0};
    int64_t err = static_cast<int64_t>(r[0]) << 15;  /* Q30 */
    for (int i = 1; i <= 10; ++i) {
        int64_t num = static_cast<int64_t>(r[i]) << 15;
        for (int j = 1; j < i; ++j) {
            num += static_cast<int64_t>(pred[j]) * r[i - j];
        }
        if (i > 1 && (err <= 0 || err <= num)) {
            break;
        }
        if (err <= 0) {
            break;
        }
        // Numerator and error share one normalising shift, so their ratio is unchanged. Example:
        // r[0] = 32767 and r[1] = 16384 give ki = -16384, the error falls to about 0.75, and a
        // predictor with no further terms has a[0] = -2048.
        const int16_t sh = norm32(static_cast<int32_t>(err));
        const int64_t den16 = (err << sh) >> 16;
        const int64_t mag = num < 0 ? -num : num;
        const int64_t num16 = (mag << sh) >> 16;
        // A magnitude above 1 would make the predictor unstable, so the coefficient becomes 0 and
        // this order leaves predictor and error as they were.
        int16_t ki = num16 > den16 ? 0 : div_q15(static_cast<int16_t>(num16), static_cast<int16_t>(den16));
        if (num > 0) {
            ki = static_cast<int16_t>(-ki);
        }
        k[i] = ki;
        int32_t next[11];
        for (int j = 1; j < i; ++j) {
            next[j] = pred[j] + static_cast<int32_t>((static_cast<int64_t>(ki) * pred[i - j]) >> 15);
        }
        for (int j = 1; j < i; ++j) {
            pred[j] = next[j];
        }
        pred[i] = ki;
        err += (static_cast<int64_t>(ki) * num) >> 15;
    }
    for (int j = 1; j <= 10; ++j) {
        a[j - 1] = sat16((static_cast<int64_t>(pred[j]) + 4) >> 3);
    }
    int32_t e = r[0];
    for (int i = 1; i <= 10; ++i) {
        e = (e * (32767 - ((static_cast<int32_t>(k[i]) * k[i]) >> 15))) >> 15;
    }
    return static_cast<int16_t>(e);
}

void expand_bandwidth(const int16_t* a_in, int16_t* a_out, int16_t gamma) {
    int32_t g = gamma;
    for (int k = 0; k < 10; ++k) {
        a_out[k] = static_cast<int16_t>((static_cast<int32_t>(a_in[k]) * g) >> 15);
        g = (g * gamma) >> 15;
    }
}

namespace {

/* div_long for 64-bit operands: both magnitudes shifted right together
 * until the denominator fits 15 bits. */
int16_t divide64(int64_t num, int64_t den) {
    const bool negative = (num < 0) != (den < 0);
    uint64_t a = static_cast<uint64_t>(num < 0 ? -num : num);
    uint64_t b = static_cast<uint64_t>(den < 0 ? -den : den);
    while (b > 32767) {
        a >>= 1;
        b >>= 1;
    }
    // A quotient above 1 does not fit Q15; returning 0 makes findRoots use the grid point without
    // refinement.
    if (a > b) {
        return 0;
    }
    const int16_t q = div_q15(static_cast<int16_t>(a), static_cast<int16_t>(b));
    return negative ? static_cast<int16_t>(-q) : q;
}

/* Roots of one symmetric polynomial c[0..5] (Q10) on the grid; returns how
 * many were found (at most `room` stored, Q15). */
int findRoots(const int16_t* c, int16_t* roots, int room) {
    int64_t v[257];
    v[0] = static_cast<int64_t>(c[0] + c[1] + c[2] + c[3] + c[4]) * 32767 + static_cast<int64_t>(c[5]) * 16384;
    for (int j = 1; j <= 256; ++j) {
        const int16_t* cs = kCosGrid + (j - 1) * 5;
        int64_t s = static_cast<int64_t>(c[5]) * 16384;
        for (int k = 1; k <= 5; ++k) {
            s += static_cast<int64_t>(c[5 - k]) * cs[k - 1];
        }
        v[j] = s;
    }
    int found = 0;
    for (int j = 2; j <= 256; ++j) {
        const int64_t a = v[j - 2] < 0 ? -v[j - 2] : v[j - 2];
        const int64_t b = v[j - 1] < 0 ? -v[j - 1] : v[j - 1];
        const int64_t m = v[j] < 0 ? -v[j] : v[j];
        // A root shows as a dip of the magnitude between two points of opposite sign. Values 300,
        // 100, -200 give (300 - 200) / 2 = 50 over 300 + 200 - 200 = 300, so frac is 10 and the
        // root lies 20 above grid point j - 1, where one grid step is 128.
        if (m >= b && b < a && ((v[j] < 0) != (v[j - 2] < 0))) {
            const int32_t frac = divide64((a - m) / 2, a + m - 2 * b) >> 9;
            if (found < room) {
                roots[found] = sat16(2 * (64 * (j - 1) + frac));
            }
            // Counting goes on past room, so a surplus of roots also differs from five and
            // triggers the fallback.
            ++found;
        }
    }
    return found;
}

}  // namespace

void lpc_to_lsf(const int16_t* a, int16_t* lsf) {
    static const int16_t kFallback[5] = {999, 2998, 4997, 6996, 8995};
    int16_t p[6], q[6];
    int64_t pv = int64_t{1} << 26, qv = int64_t{1} << 26;
    p[0] = q[0] = sat16((pv + 0x8000) >> 16);
    for (int j = 1; j <= 5; ++j) {
        // The running subtraction and addition divide out the fixed roots at z = -1 and z = 1 from
        // the sum and difference polynomials. The remainders are symmetric, so six coefficients
        // suffice.
        pv = (static_cast<int64_t>(a[j - 1]) + a[10 - j]) * 16384 - pv;
        qv = (static_cast<int64_t>(a[j - 1]) - a[10 - j]) * 16384 + qv;
        p[j] = sat16((pv + 0x8000) >> 16);
        q[j] = sat16((qv + 0x8000) >> 16);
    }
    int16_t rp[5], rq[5];
    if (findRoots(p, rp, 5) != 5) {
        vec_copy(rp, kFallback, 5);
    }
    if (findRoots(q, rq, 5) != 5) {
        vec_copy(rq, kFallback, 5);
    }
    for (int i = 0; i < 5; ++i) {
        lsf[2 * i] = rp[i];
        lsf[2 * i + 1] = rq[i];
    }
}

namespace {

/* Coefficients (Q24, degree 10) of the product of (1 - 2 cos(w) z^-1 + z^-2)
 * over the five LSFs lsf[0], lsf[2], ... */
void sectionProduct(const int16_t* lsf, int64_t* f) {
    f[0] = int64_t{1} << 24;
    for (int k = 1; k <= 10; ++k) {
        f[k] = 0;
    }
    for (int i = 0; i < 5; ++i) {
        const int64_t b = -2 * static_cast<int64_t>(cos_q15(lsf[2 * i]));  /* Q15 */
        const int top = 2 * i + 2;
        // Going downwards, f[k - 1] and f[k - 2] still hold the product before this section; an
        // upward loop would apply the section twice.
        for (int k = top; k >= 1; --k) {
            int64_t v = f[k] + ((b * f[k - 1]) >> 15);
            if (k >= 2) {
                v += f[k - 2];
            }
            f[k] = v;
        }
    }
}

}  // namespace

void lsf_to_lpc(const int16_t* lsf, int16_t* a) {
    int16_t sorted[10];
    vec_copy(sorted, lsf, 10);
    lsf_order_and_space(sorted, 0);
    int64_t p[11], q[11];
    sectionProduct(sorted, p);
    sectionProduct(sorted + 1, q);
    for (int k = 1; k <= 10; ++k) {
        // The neighbouring terms restore the factors (1 + z^-1) and (1 - z^-1) that lpc_to_lsf
        // divides out. The shift by 13 is 12 for Q24 to Q12 and one for the halving.
        const int64_t v = p[k] + p[k - 1] + q[k] - q[k - 1];  /* 2 a_k, Q24 */
        a[k - 1] = sat16((v + (int64_t{1} << 12)) >> 13);
    }
}

void lsf_order_and_space(int16_t* lsf, int16_t d) {
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (int j = 0; j < 9; ++j) {
            if (lsf[j] > lsf[j + 1]) {
                const int16_t t = lsf[j];
                lsf[j] = lsf[j + 1];
                lsf[j + 1] = t;
                swapped = true;
            }
        }
    }
    const int32_t dd = d;
    for (int pass = 0; pass < 10; ++pass) {
        for (int j = 0; j < 9; ++j) {
            const int32_t gap = static_cast<int32_t>(lsf[j + 1]) - lsf[j];
            if (gap >= dd) {
                continue;
            }
            // Each side takes half the missing distance if its outer neighbour is far enough. With
            // d = 409, values 5000 and 5209 and wide room outside, e is 100 and they become 4900
            // and 5309. A crowded neighbour reduces that side's move or stops it, and the range
            // ends are approached by half the space left.
            const int32_t e = (dd - gap) >> 1;
            int32_t f;
            if (j == 0) {
                f = lsf[0] < dd ? lsf[0] >> 1 : e;
            } else {
                const int32_t g = static_cast<int32_t>(lsf[j]) - lsf[j - 1];
                f = g < dd ? 0 : (g < 2 * dd ? (g - dd) >> 1 : e);
            }
            int32_t u;
            if (j < 8) {
                const int32_t g = static_cast<int32_t>(lsf[j + 2]) - lsf[j + 1];
                u = g < dd ? 0 : (g < 2 * dd ? (g - dd) >> 1 : e);
            } else {
                u = lsf[9] > 32767 - dd ? (32767 - lsf[9]) >> 1 : e;
            }
            lsf[j] = sat16(static_cast<int32_t>(lsf[j]) - f);
            lsf[j + 1] = sat16(static_cast<int32_t>(lsf[j + 1]) + u);
        }
    }
}

int16_t lpc_to_reflection(const int16_t* a, int16_t* rc) {
    int32_t c[11];
    for (int i = 1; i <= 10; ++i) {
        c[i] = a[i - 1];
    }
    int32_t product = 32767;
    for (int i = 10; i >= 1; --i) {
        // The limit keeps 1 - k^2 above zero, since it is the divisor below. For a lone a[0] =
        // -2048, k is -0.5, rc[0] becomes -16384 and the returned product is 24575, about 0.75.
        const int32_t k = c[i] > 4095 ? 4095 : (c[i] < -4095 ? -4095 : c[i]); /* Q12 */
        rc[i - 1] = sat16(k * 8);
        const int32_t d = 4096 * 4096 - k * k; /* Q24, at least 8191 */
        product = (product * (d >> 9)) >> 15;
        int32_t next[11];
        for (int j = 1; j < i; ++j) {
            /* The lower-order predictors of a sharp resonance reach well past
             * the Q12 int16 range; they are kept whole up to 2^24. */
            const int64_t num = static_cast<int64_t>(c[j]) * 4096 - static_cast<int64_t>(k) * c[i - j];
            const int64_t q = (num * 4096) / d;
            next[j] = static_cast<int32_t>(q > (1 << 24) ? (1 << 24) : (q < -(1 << 24) ? -(1 << 24) : q));
        }
        for (int j = 1; j < i; ++j) {
            c[j] = next[j];
        }
    }
    return static_cast<int16_t>(product);
}
