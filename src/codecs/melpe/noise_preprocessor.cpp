/*
 * Suppresses background noise in 180-sample speech blocks by scaling 129 spectral bins.
 * melpe_noise_preprocess slides each block into a 256-sample window, passes it to
 * npp_process_frame and overlap-adds the result; on the first call it seeds the noise estimate
 * beforehand. The frame step smooths the periodogram, tracks its minimum to get the noise power
 * sigma2, derives SNRs and a gain from that, and transforms back. Wide-ranging powers are carried
 * as npp_pair values, gains and probabilities as Q15 integers. Blocks must arrive in order,
 * because smoothed powers, minima, the previous clean amplitudes and the 76-sample tail carry over
 * in npp_state.
 */
#include "codecs/melpe/noise_preprocessor.h"

#include "codecs/melpe/dsp_tables.h"
#include "codecs/melpe/fft.h"
#include "codecs/melpe/fixed_point.h"

namespace {

/* ---- block-floating pairs: value = m 2^e, m in 16384..32767 or 0 ---- */

const npp_pair kZero = {0, 0};

// Normalises v 2^e by shifting v to 15 significant bits and dropping what is shifted out. For v =
// 100000 (17 bits), k = 2, m = 25000 and the exponent grows by 2. Zero and negative v give the
// zero pair, which is how pairSub gets its lower limit.
npp_pair pairFrom(int64_t v, int32_t e) {
    if (v <= 0) {
        return kZero;
    }
    /* bring v into 2^14..2^15-1 */
    const int bits = 64 - __builtin_clzll(static_cast<uint64_t>(v));
    const int k = bits - 15;
    int64_t m = k >= 0 ? v >> k : v << -k;
    int32_t ex = e + k;
    // The exponent is held 64 short of the int16 limits so that the cast below cannot wrap; values
    // that are too small become zero.
    if (ex > 32767 - 64) {
        ex = 32767 - 64;
    }
    if (ex < -32768 + 64) {
        return kZero;
    }
    return npp_pair{static_cast<int16_t>(m), static_cast<int16_t>(ex)};
}

npp_pair pairQ15(int32_t v) {
    return pairFrom(v, -15);
}

npp_pair pairMul(npp_pair a, npp_pair b) {
    if (a.m == 0 || b.m == 0) {
        return kZero;
    }
    return pairFrom(static_cast<int64_t>(a.m) * b.m, a.e + b.e);
}

/* a times c (Q15, >= 0). */
npp_pair pairScale(npp_pair a, int32_t c) {
    if (a.m == 0 || c <= 0) {
        return kZero;
    }
    return pairFrom(static_cast<int64_t>(a.m) * c, a.e - 15);
}

/* a 2^k */
npp_pair pairShift(npp_pair a, int k) {
    if (a.m == 0) {
        return kZero;
    }
    return npp_pair{a.m, static_cast<int16_t>(a.e + k)};
}

// Mantissa of a with 16 guard bits, expressed at exponent top. top must not be below a.e, or the
// shift count turns negative; a gap above 46 returns 0 before the count can reach the width of
// int64.
int64_t alignedMantissa(npp_pair a, int32_t top) {
    const int32_t d = top - a.e;
    if (a.m == 0 || d > 46) {
        return 0;
    }
    return (static_cast<int64_t>(a.m) << 16) >> d;
}

npp_pair pairAdd(npp_pair a, npp_pair b) {
    if (a.m == 0) {
        return b;
    }
    if (b.m == 0) {
        return a;
    }
    const int32_t top = a.e > b.e ? a.e : b.e;
    return pairFrom(alignedMantissa(a, top) + alignedMantissa(b, top), top - 16);
}

/* max(a - b, 0) */
npp_pair pairSub(npp_pair a, npp_pair b) {
    if (b.m == 0) {
        return a;
    }
    if (a.m == 0) {
        return kZero;
    }
    const int32_t top = a.e > b.e ? a.e : b.e;
    return pairFrom(alignedMantissa(a, top) - alignedMantissa(b, top), top - 16);
}

// Returns 1, 0 or -1. Comparing exponents first holds only while both mantissas are normalised;
// zero pairs are sorted out beforehand because their exponent says nothing about size.
int pairCmp(npp_pair a, npp_pair b) {
    if (a.m == 0 || b.m == 0) {
        return (a.m != 0) - (b.m != 0);
    }
    if (a.e != b.e) {
        return a.e > b.e ? 1 : -1;
    }
    return (a.m > b.m) - (a.m < b.m);
}

npp_pair pairMin(npp_pair a, npp_pair b) {
    return pairCmp(a, b) <= 0 ? a : b;
}

/* a / b with the operands ordered for div_q15; b = 0 counts as the
 * smallest positive power. */
npp_pair pairDiv(npp_pair a, npp_pair b) {
    if (a.m == 0) {
        return kZero;
    }
    if (b.m == 0) {
        b = npp_pair{16384, -30000};
    }
    // A larger numerator mantissa is halved and the exponent raised by one, so the quotient fits
    // Q15. For 1.5 / 1.0 the mantissas 24576 and 16384 become 12288 / 16384 = 0.75, and the
    // exponent restores 1.5.
    if (a.m <= b.m) {
        return pairFrom(div_q15(a.m, b.m), a.e - b.e - 15);
    }
    return pairFrom(div_q15(static_cast<int16_t>(a.m >> 1), b.m), a.e - b.e - 14);
}

/* The value in Qq, limited to 0..limit. */
int32_t pairToInt(npp_pair a, int q, int32_t limit) {
    if (a.m == 0) {
        return 0;
    }
    const int32_t k = a.e + q;
    int64_t v;
    if (k >= 0) {
        if (k > 40) {
            return limit;
        }
        v = static_cast<int64_t>(a.m) << k;
    } else {
        v = -k > 40 ? 0 : static_cast<int64_t>(a.m) >> -k;
    }
    return v > limit ? limit : static_cast<int32_t>(v);
}

int16_t pairToQ15(npp_pair a) {
    return static_cast<int16_t>(pairToInt(a, 15, 32767));
}

npp_pair pairSqrt(npp_pair a) {
    if (a.m == 0) {
        return kZero;
    }
    // Halving the exponent must leave a whole number, so an even a.e is made odd by halving the
    // mantissa. For 4 = 16384 2^-12, the root of 8192 is 16384 in Q15 and the exponent becomes
    // -13, which gives 2.
    if (a.e & 1) {
        return pairFrom(sqrt_q15(a.m), (a.e - 15) / 2);
    }
    return pairFrom(sqrt_q15(static_cast<int16_t>(a.m >> 1)), (a.e + 1 - 15) / 2);
}

/* log10 of the value, Q12 (int32). */
int32_t pairLog10(npp_pair a) {
    if (a.m == 0) {
        return -32767 * 4;
    }
    return log10_q12(a.m, 15) + (a.e + 15) * 1233;
}

/* 2^y for y in Q12 as a pair. */
npp_pair pairPow2(int32_t y) {
    // The arithmetic shift rounds down, so frac stays in 0..4095 for negative y too. For y = -2048
    // (-0.5), whole is -1 and frac is 2048, which gives 1.414 times 2^-1 = 0.707.
    const int32_t whole = y >> 12;
    const int32_t frac = y & 4095;
    const int16_t mant = pow10_q12(static_cast<int16_t>((frac * 9864) >> 15), 14);  /* 2^frac, Q14 */
    return pairFrom(mant, whole - 14);
}

/* Sum over the 129 bins with half weight at bins 0 and 128. */
npp_pair spectrumSum(const npp_pair* v) {
    // Bins 1 to 127 stand for two mirrored bins of the 256-point spectrum, bins 0 and 128 for one,
    // so the result is half the power of the full spectrum.
    npp_pair sum = pairAdd(pairShift(v[0], -1), pairShift(v[kNppBins - 1], -1));
    for (int k = 1; k < kNppBins - 1; ++k) {
        sum = pairAdd(sum, v[k]);
    }
    return sum;
}

/* Windowed frame scaled to full range, forward FFT; returns the scaling
 * exponent (true spectrum = FFT output 2^exponent). */
int analyse(const int16_t* x, int16_t* fft) {
    int32_t largest = 0;
    for (int n = 0; n < kNppFrame; ++n) {
        fft[2 * n] = static_cast<int16_t>((static_cast<int32_t>(x[n]) * kNppWindow[n]) >> 15);
        fft[2 * n + 1] = 0;
        const int32_t a = fft[2 * n] < 0 ? -fft[2 * n] : fft[2 * n];
        largest = a > largest ? a : largest;
    }
    // Filling the 16-bit range before the transform keeps precision for quiet frames; the shift is
    // taken back out of the returned exponent. The limit to 32767 covers a sample of -32768, whose
    // magnitude does not fit int16.
    const int s = largest > 0 ? norm16(static_cast<int16_t>(largest > 32767 ? 32767 : largest)) : 0;
    for (int n = 0; n < kNppFrame; ++n) {
        fft[2 * n] = static_cast<int16_t>(fft[2 * n] << s);
    }
    return fft256(fft, 1) - s;
}

/* The assumed speech energy of the initial long-term SNR: speech at about
 * 800 RMS (-32 dBFS) in the common power unit (14648 2^20). */
const npp_pair kInitialSpeechEnergy = {14648, 20};

/* Initial noise spectrum: a Blackman-Tukey estimate (Parzen lag window of
 * 32 lags) of the start window's periodogram, times 1.41406. */
void initialNoise(npp_state* st, const int16_t* start, npp_pair* n0) {
    int16_t* x = st->fft;
    const int e1 = analyse(start, x);
    int64_t power[kNppBins];
    int64_t largest = 0;
    for (int k = 0; k < kNppBins; ++k) {
        power[k] = static_cast<int64_t>(x[2 * k]) * x[2 * k] + static_cast<int64_t>(x[2 * k + 1]) * x[2 * k + 1];
        largest = power[k] > largest ? power[k] : largest;
    }
    /* power into 16 bits: power 2^(sp - 16) */
    int sp = 0;
    if (largest > 0) {
        const int bits = 64 - __builtin_clzll(static_cast<uint64_t>(largest));
        // sp brings the largest power to 31 bits, so its upper half fills 15. For 1000000 (20
        // bits), sp = 11 and the stored value is (1000000 << 11) >> 16 = 31250. When two squares
        // add up to 32 bits, sp is -1.
        sp = 31 - bits;
    }
    for (int k = 0; k < 256; ++k) {
        // Mirroring about bin 128 makes the sequence real and even, so its inverse transform is a
        // real autocorrelation and the imaginary parts can be cleared.
        const int b = k <= 128 ? k : 256 - k;
        const int64_t v = sp >= 0 ? (power[b] << sp) >> 16 : (power[b] >> -sp) >> 16;
        x[2 * k] = static_cast<int16_t>(v > 32767 ? 32767 : v);
        x[2 * k + 1] = 0;
    }
    const int f2 = fft256(x, -1);
    int32_t peak = 0;
    for (int n = 0; n < 256; ++n) {
        const int32_t a = x[2 * n] < 0 ? -x[2 * n] : x[2 * n];
        peak = a > peak ? a : peak;
        x[2 * n + 1] = 0;
    }
    const int s3 = peak > 0 ? norm16(static_cast<int16_t>(peak > 32767 ? 32767 : peak)) : 0;
    for (int n = 0; n < 256; ++n) {
        const int lag = n <= 128 ? n : 256 - n;
        int32_t v = static_cast<int32_t>(x[2 * n]) << s3;
        // Dropping lags from 32 up and tapering those below smooths the spectrum across
        // neighbouring bins. Lag 0 keeps full weight, so the total power is preserved.
        if (lag >= 32) {
            v = 0;
        } else if (lag >= 1) {
            v = (v * kNppParzen[lag]) >> 15;
        }
        x[2 * n] = sat16(v);
    }
    const int f3 = fft256(x, 1);
    /* Exponent bookkeeping: the periodogram is the 16-bit power times
     * 2^(2 e1 - sp + 16); the unscaled inverse adds 256 (2^8) and loses f2,
     * the normalisation s3, the last transform f3. */
    const int32_t exponent = f3 + f2 - 8 + 2 * e1 - sp + 16 - s3;
    for (int k = 0; k < kNppBins; ++k) {
        const int32_t v = x[2 * k] > 0 ? x[2 * k] : 0;
        n0[k] = pairFrom(static_cast<int64_t>(v) * 46336, exponent - 15);
        if (pairCmp(n0[k], npp_pair{16384, -14}) < 0) {
            n0[k] = npp_pair{16384, -14};  /* floored at 1 */
        }
    }
}

// Starts the trackers as if noise N0 had been present all along. sigma2 is later 1.414 times
// p_min, so minima of 0.707 N0 agree with sigma2 = N0. All eight sub-window slots are filled, so
// the minimum over them is valid from the start.
void initStatistics(npp_state* st, const npp_pair* n0) {
    for (int k = 0; k < kNppBins; ++k) {
        const npp_pair p = pairScale(n0[k], 23170);  /* 0.707 N0 */
        st->smoothed[k] = p;
        st->moment1[k] = pairScale(n0[k], 28378);    /* 0.866 N0 */
        st->moment2[k] = pairMul(p, p);
        st->noise_ref[k] = p;
        st->noise_ref_sq[k] = pairMul(p, p);
        st->act_min[k] = p;
        st->act_min_sub[k] = p;
        st->min_flag[k] = 0;
        for (int i = 0; i < kNppSubWindows; ++i) {
            st->sub_minima[i][k] = p;
        }
        st->p_min[k] = p;
        st->sigma2[k] = n0[k];
    }
    st->alpha_c = 29491;
    st->n_tot = spectrumSum(n0);
    st->snr_long = pairDiv(kInitialSpeechEnergy, st->n_tot);
    st->snr_long_backup = st->snr_long;
}

/* Minimum-statistics slope by the mean inverse degrees of freedom (Q11). */
int32_t noiseSlope(const npp_state* st) {
    // The slopes are 8.8, 4.4, 2.2 and 1.32; the less the smoothed power fluctuates, the larger
    // the rise that is accepted. This test comes first, so strong fluctuation gives 1.32 even
    // while frame_count is below 50.
    if (st->qbar >= 5899) return 2703;
    if (st->qbar < 983 || st->frame_count < 50) return 18022;
    if (st->qbar <= 1637) return 9011;
    if (st->qbar < 1966) return 4506;
    return 2703;
}

/* 2^y with y in Q12 applied as a Q15 gain factor (y may be large). */
npp_pair expAsPair(int32_t e1q12, int32_t factorQ15) {
    const int32_t y = static_cast<int32_t>((static_cast<int64_t>(e1q12) * factorQ15) >> 15);
    return pairPow2(y);
}

}  // namespace

void npp_process_frame(npp_state* st, const int16_t* x, int16_t* out) {
    // frame_init is read here because it is cleared below, while the gain stage still has to know
    // that this is the first frame.
    const bool first = st->frame_init != 0;
    if (first) {
        for (int k = 0; k < kNppBins; ++k) {
            st->clean_amp[k] = kZero;
            st->xi[k] = pairQ15(3932);
            st->gain[k] = 3932;
            st->lsa_gain[k] = 3932;
        }
        st->snr_long_backup = st->snr_long;
        st->speech_energy = kZero;
        st->frame_init = 0;
    }
    if (st->frame_count < 50) {
        ++st->frame_count;
    }

    /* Periodogram and magnitudes. */
    int16_t* fft = st->fft;
    const int ea = analyse(x, fft);
    int16_t bins[2 * kNppBins];
    vec_copy(bins, fft, 2 * kNppBins);
    npp_pair periodogram[kNppBins], magnitude[kNppBins];
    for (int k = 0; k < kNppBins; ++k) {
        int64_t raw = static_cast<int64_t>(bins[2 * k]) * bins[2 * k] + static_cast<int64_t>(bins[2 * k + 1]) * bins[2 * k + 1];
        if (raw < 1) {
            raw = 1;
        }
        periodogram[k] = pairFrom(raw, 2 * ea);
        magnitude[k] = pairSqrt(periodogram[k]);
    }
    const npp_pair energy = spectrumSum(periodogram);

    /* Optimally smoothed periodogram. */
    const npp_pair ratio = pairDiv(spectrumSum(st->smoothed), energy);
    const int32_t r12 = pairToInt(ratio, 12, 8 * 4096);
    int32_t alphaTilde = 22938;
    if (r12 < 8 * 4096) {
        const int32_t d = r12 - 4096;
        const int32_t den = 4096 + ((d * d) >> 12);
        alphaTilde = div_long(4096, den, 0);
        if (alphaTilde < 22938) {
            alphaTilde = 22938;
        }
    }
    st->alpha_c = static_cast<int16_t>((22938 * static_cast<int32_t>(st->alpha_c) + 9830 * alphaTilde) >> 15);
    int32_t snr = pairToInt(st->snr_long, 0, 16384);
    if (snr < 32) {
        snr = 32;
    }
    // Lower limit of the smoothing factor, snr^-0.3125, held to 0.05..0.3. An SNR of 32 gives 0.34
    // and is cut to 0.3; 16384 gives 0.048 and is raised to 0.05.
    int32_t alphaMin = pow10_q12(static_cast<int16_t>((log10_long_q11(snr, 0) * -5) >> 3), 15);
    alphaMin = alphaMin < 1638 ? 1638 : (alphaMin > 9830 ? 9830 : alphaMin);
    const int32_t alphaScale = (30802 * static_cast<int32_t>(st->alpha_c)) >> 15;

    int32_t qSum = 0;
    int16_t qInv[kNppBins];
    for (int k = 0; k < kNppBins; ++k) {
        // noise_ref still holds the minimum from an earlier frame. share is 1 when the smoothed
        // power sits at the noise and falls to 0.2 at three times the noise, so bins carrying
        // speech follow the input faster.
        const npp_pair s = st->noise_ref[k];
        const npp_pair s2 = pairMul(s, s);
        const npp_pair diff = pairCmp(st->smoothed[k], s) >= 0 ? pairSub(st->smoothed[k], s) : pairSub(s, st->smoothed[k]);
        const int32_t share = pairToQ15(pairDiv(s2, pairAdd(s2, pairMul(diff, diff))));
        int32_t alpha = (alphaScale * share) >> 15;
        if (alpha < alphaMin) {
            alpha = alphaMin;
        }
        st->noise_ref_sq[k] = s2;
        const npp_pair p = pairAdd(pairScale(st->smoothed[k], alpha), pairScale(periodogram[k], 32767 - alpha));
        st->smoothed[k] = p;

        /* Variance of the smoothed periodogram: inverse degrees of freedom. */
        int32_t beta = (alpha * alpha) >> 15;
        if (beta > 26214) {
            beta = 26214;
        }
        st->moment1[k] = pairAdd(pairScale(st->moment1[k], beta), pairScale(p, 32767 - beta));
        st->moment2[k] = pairAdd(pairScale(st->moment2[k], beta), pairScale(pairMul(p, p), 32767 - beta));
        const npp_pair variance = pairSub(st->moment2[k], pairMul(st->moment1[k], st->moment1[k]));
        // Variance over twice the squared noise reference, at most 0.5. It is small for a steady
        // bin and sets how much the minimum is raised against its bias.
        int32_t q = pairToQ15(pairDiv(variance, pairShift(s2, 1)));
        q = q > 16384 ? 16384 : q;
        qInv[k] = static_cast<int16_t>(q);
        qSum += (k == 0 || k == kNppBins - 1) ? q >> 1 : q;
    }
    st->qbar = static_cast<int16_t>(qSum >> 7 > 32767 ? 32767 : qSum >> 7);
    // Bias factor 1 + 1.5 sqrt(qbar). For qbar = 8192 (0.25) the root is 16384, the product adds
    // 6144, and bc = 14336 stands for 1.75.
    const int32_t bc = 8192 + ((static_cast<int32_t>(sqrt_q15(st->qbar)) * 12288) >> 15);  /* Q13 */

    /* Bias-compensated minimum candidates and minimum tracking. */
    st->sub_count = static_cast<int16_t>((st->sub_count + 1) % 9);
    const int c = st->sub_count;
    for (int k = 0; k < kNppBins; ++k) {
        const int64_t pm = st->smoothed[k].m;
        const int64_t q = qInv[k];
        const int64_t qp = (q * pm * 2) >> 1;
        // Both candidates raise the power by a bias that grows with q. The full window has its own
        // constants because a minimum over more frames lies further below the mean. With q = 0 the
        // second term vanishes and both equal B_c P.
        int64_t full = ((bc * pm * 2) >> 6) +
                       ((((((bc * 16521) >> 14) * qp) >> 14 >> 1) * (((q * ((q >> 1) + 19543)) >> 16) + 11656)) >> 14 >> 1);
        int64_t sub = ((bc * pm * 2) >> 4) +
                      ((((((bc * 18643) >> 14) * qp) >> 14 >> 1) * (((q * ((q >> 2) + 13968)) >> 16) + 11909)) >> 14 >> 1);
        full = full < 1 ? 1 : full;
        sub = sub < 1 ? 1 : sub;
        /* The constant terms are B_c P / 32 (full) and B_c P / 8 (sub) with
         * B_c in Q13: mantissas of P's unit times 2^8 and 2^10. */
        const npp_pair cf = pairFrom(full, st->smoothed[k].e - 8);
        const npp_pair cs = pairFrom(sub, st->smoothed[k].e - 10);
        if (c == 1) {
            st->act_min[k] = cf;
            st->act_min_sub[k] = cs;
            continue;
        }
        if (pairCmp(cf, st->act_min[k]) < 0) {
            st->act_min[k] = cf;
            st->act_min_sub[k] = cs;
            // The flag marks a minimum found at counts 2 to 8. One found on the closing frame
            // clears it, since the power may still be falling there.
            st->min_flag[k] = c == 0 ? 0 : 1;
        }
        if (c != 0) {
            // Inside a sub-window the estimate can fall at once; a rise has to wait for the close
            // below.
            st->p_min[k] = pairMin(st->p_min[k], st->act_min_sub[k]);
        }
    }
    if (c == 0) {
        const int32_t slope = noiseSlope(st);
        for (int k = 0; k < kNppBins; ++k) {
            st->sub_minima[st->sub_index][k] = st->act_min[k];
            npp_pair m = st->sub_minima[0][k];
            for (int i = 1; i < kNppSubWindows; ++i) {
                m = pairMin(m, st->sub_minima[i][k]);
            }
            st->p_min[k] = m;
            if (st->min_flag[k]) {
                const npp_pair sub = st->act_min_sub[k];
                // A flagged local minimum above the long minimum m but below slope times m is
                // accepted as risen noise. Writing it to all slots lets the estimate climb now,
                // without waiting for the old minima to be replaced one slot at a time.
                const npp_pair limit = pairFrom(static_cast<int64_t>(m.m) * slope, m.e - 11);
                if (pairCmp(sub, m) > 0 && pairCmp(sub, limit) < 0) {
                    st->p_min[k] = sub;
                    for (int i = 0; i < kNppSubWindows; ++i) {
                        st->sub_minima[i][k] = sub;
                    }
                }
            }
            st->min_flag[k] = 0;
        }
        st->sub_index = static_cast<int16_t>((st->sub_index + 1) % kNppSubWindows);
    }
    // At count 1 p_min has not changed, so the copies stand. That includes the first frame after
    // the start, which therefore works with sigma2 = N0.
    if (c != 1) {
        for (int k = 0; k < kNppBins; ++k) {
            st->noise_ref[k] = st->p_min[k];
            st->sigma2[k] = pairFrom(static_cast<int64_t>(st->p_min[k].m) * 92682, st->p_min[k].e - 16);
        }
    }

    /* A posteriori SNR and the speech decision. */
    npp_pair gamma[kNppBins];
    npp_pair gammaMax = kZero;
    for (int k = 0; k < kNppBins; ++k) {
        gamma[k] = pairDiv(periodogram[k], st->sigma2[k]);
        if (pairCmp(gamma[k], gammaMax) > 0) {
            gammaMax = gamma[k];
        }
    }
    const npp_pair gammaSum = spectrumSum(gamma);
    const bool sumHigh = pairCmp(gammaSum, pairFrom(181, 0)) >= 0;
    // Speech is declared by one strong bin (18102 / 512 = 35.4 times the noise), by a mean ratio
    // of about 1.41 (181 over a total weight of 128), or by frame energy above 2.83 times the
    // previous frame's noise total.
    const bool speech = pairCmp(gammaMax, pairFrom(18102, -9)) >= 0 || sumHigh ||
                        pairCmp(energy, pairShift(pairScale(st->n_tot, 23170), 2)) > 0;

    if (first) {
        for (int k = 0; k < kNppBins; ++k) {
            st->gain[k] = 3932;
            st->clean_amp[k] = pairScale(magnitude[k], 7864);
        }
    } else {
        /* Floor of the a priori SNR. */
        int32_t target = 3932;
        if (speech) {
            const npp_pair shifted = pairAdd(st->snr_long, npp_pair{16384, -15});
            const int32_t l11 = log10_long_q11(pairToInt(shifted, 8, INT32_MAX), 8);
            // Evaluates 0.12 exp(-5) (snr + 0.5)^0.65 through base-10 logarithms. A long-term SNR
            // of 1000 gives about 0.07; 10000 gives 0.32 and is limited to 0.25 below.
            const int32_t arg = ((l11 * 2 * 21299) >> 15) - 8894 - 3772;
            target = arg < -32768 ? 0 : pow10_q12(sat16(arg), 15);
            target = target > 8192 ? 8192 : target;
        }
        st->xi_min = static_cast<int16_t>((29491 * static_cast<int32_t>(st->xi_min) + 3277 * target) >> 15);
        const npp_pair xiFloor = pairQ15(st->xi_min);

        if (speech && sumHigh) {
            // speech_energy starts at zero and takes in 2.3 percent of the frame energy per
            // update, so early ratios can stay at or below 1. The SNR then falls back to the last
            // usable value.
            st->speech_energy = pairAdd(pairScale(st->speech_energy, 32023), pairScale(energy, 745));
            const npp_pair r = pairDiv(st->speech_energy, st->n_tot);
            if (pairCmp(r, npp_pair{16384, -14}) > 0) {
                st->snr_long = pairSub(r, npp_pair{16384, -14});
                st->snr_long_backup = st->snr_long;
            } else {
                st->snr_long = st->snr_long_backup;
            }
        }

        const npp_pair threshold = pairQ15(23170);
        for (int k = 0; k < kNppBins; ++k) {
            /* Decision-directed a priori SNR. */
            npp_pair xi = pairScale(pairDiv(pairMul(st->clean_amp[k], st->clean_amp[k]), st->sigma2[k]), 30474);
            if (pairCmp(gamma[k], threshold) > 0) {
                xi = pairAdd(xi, pairScale(pairSub(gamma[k], threshold), 2294));
            }
            if (pairCmp(xi, xiFloor) < 0) {
                xi = xiFloor;
            }
            st->xi[k] = xi;

            /* Speech-absence probability. */
            int32_t q = 32735;
            if (speech) {
                int32_t run = (30597 * static_cast<int32_t>(st->q_absence[k])) >> 15;
                if (pairCmp(gamma[k], pairQ15(19273)) < 0) {
                    run += 2171;
                }
                st->q_absence[k] = static_cast<int16_t>(run > 32767 ? 32767 : run);
                q = run < 33 ? 33 : (run > 32735 ? 32735 : run);
            }

            /* Log-spectral amplitude gain. */
            const int32_t gPrime = pairToQ15(pairDiv(xi, pairAdd(xi, pairQ15(32767 - q))));
            const npp_pair v = pairScale(gamma[k], gPrime);
            const int32_t logV = pairLog10(v);
            const int32_t v12 = pairToInt(v, 12, INT32_MAX);
            int32_t e1;  /* Q12 */
            // Three fits stand for the exponential integral of v: -2.31 log10(v) - 0.6 below 0.1,
            // -1.544 log10(v) + 0.166 up to 1, and 10^(-0.52 v - 0.26) beyond. They meet at 1.71
            // and 0.166, so the gain has no step at the joins.
            if (logV < -4096) {
                e1 = static_cast<int32_t>((static_cast<int64_t>(-9462) * logV) >> 12) - 2458;
            } else if (logV < 0) {
                e1 = static_cast<int32_t>((static_cast<int64_t>(-6324) * logV) >> 12) + 680;
            } else if (v12 <= 200 * 4096) {
                const int64_t arg = -((static_cast<int64_t>(2130) * v12) >> 12) - 1065;
                e1 = arg < -16384 ? 0 : pow10_q12(static_cast<int16_t>(arg), 12);
            } else {
                e1 = 0;
            }
            // 23637 is log2(e) / 2 in Q15, so the first factor is exp(e1 / 2). The product
            // saturates just below 1.
            const int16_t g = pairToQ15(pairScale(expAsPair(e1, 23637), gPrime));
            st->lsa_gain[k] = g;

            /* Speech-presence probability. */
            const int32_t oq = 32767 - q;
            const npp_pair oq2 = pairFrom(static_cast<int64_t>(oq) * oq, -30);
            npp_pair absent = kZero;
            if (v12 < 24 * 4096) {
                const int32_t y = -static_cast<int32_t>((static_cast<int64_t>(v12) * 47274) >> 15);
                absent = pairMul(pairScale(pairAdd(pairQ15(oq), xi), q), pairPow2(y));
            }
            // With absent = q (1 - q + xi) exp(-v), this is the probability of speech in the bin.
            // From v = 24 on, absent stays zero and p is practically 1. The floor of 0.12 limits
            // how far an unlikely bin is pulled below g.
            int32_t p = pairToQ15(pairDiv(oq2, pairAdd(oq2, absent)));
            p = p < 3932 ? 3932 : p;
            st->gain[k] = static_cast<int16_t>((static_cast<int32_t>(g) * p) >> 15);
            st->clean_amp[k] = pairScale(magnitude[k], st->gain[k]);
        }
    }

    /* Synthesis: gains on the bins, conjugate-symmetric spectrum, inverse
     * FFT, synthesis window. */
    int32_t product[2 * kNppBins];
    int32_t largest = 0;
    for (int k = 0; k < kNppBins; ++k) {
        for (int part = 0; part < 2; ++part) {
            const int32_t v = static_cast<int32_t>(st->gain[k]) * bins[2 * k + part];
            product[2 * k + part] = v;
            const int32_t a = v < 0 ? -v : v;
            largest = a > largest ? a : largest;
        }
    }
    // One shift shared by all bins lifts the largest product to the top of 32 bits before the
    // upper half is kept, so quiet spectra retain their precision.
    const int n2 = largest > 0 ? norm32(largest) : 0;
    for (int k = 0; k < kNppBins; ++k) {
        fft[2 * k] = static_cast<int16_t>((static_cast<int64_t>(product[2 * k]) << n2) >> 16);
        fft[2 * k + 1] = static_cast<int16_t>((static_cast<int64_t>(product[2 * k + 1]) << n2) >> 16);
    }
    // Bins 129 to 255 are the conjugates of 127 to 1, which makes the inverse transform real; only
    // the even-indexed words are read afterwards.
    for (int k = 129; k < 256; ++k) {
        fft[2 * k] = fft[2 * (256 - k)];
        const int16_t im = fft[2 * (256 - k) + 1];
        fft[2 * k + 1] = im == -32768 ? 32767 : static_cast<int16_t>(-im);
    }
    const int f2 = fft256(fft, -1);
    /* y = ifft(G Y) = z 2^(ea + f2 - n2 - 7): the 256 of the unscaled inverse
     * (8) less the Q15 of the gains (15) and the 16-bit extraction (16). */
    const int shift = ea + f2 - n2 + 16 - 15 - 8;
    for (int n = 0; n < kNppFrame; ++n) {
        const int64_t v = static_cast<int64_t>(kNppWindow[n]) * fft[2 * n];
        const int s = 15 - shift;
        // Extreme shift counts are replaced by their outcome, 0 or full scale by sign, because
        // such shifts would overflow int64 or be undefined.
        out[n] = sat16(s >= 0 ? (s > 62 ? 0 : v >> s) : (-s > 30 ? (v > 0 ? 32767 : (v < 0 ? -32768 : 0)) : v << -s));
    }

    // Updated last, so a frame's speech test and long-term SNR compare with the noise total of the
    // frame before.
    st->n_tot = spectrumSum(st->sigma2);
}

void melpe_noise_preprocess(melpe_encoder_state* state, const int16_t* in, int16_t* out, int rate) {
    npp_state* st = &state->npp;
    if (st->fft == nullptr) {
        st->fft = st->fft_area;
    }
    if (st->first_call) {
        int16_t start[kNppFrame];
        if (static_cast<int16_t>(rate) == 1200) {
            vec_copy(start, in, kNppFrame);
        } else {
            vec_zero(start, kNppOverlap);
            vec_copy(start + kNppOverlap, in, 180);
        }
        npp_pair n0[kNppBins];
        initialNoise(st, start, n0);
        initStatistics(st, n0);
        vec_zero(st->input, kNppFrame);
        for (int k = 0; k < kNppBins; ++k) {
            st->q_absence[k] = 16384;
        }
        st->xi_min = 3932;
        st->sub_count = 0;
        st->sub_index = 0;
        vec_zero(st->overlap, kNppOverlap);
        st->frame_init = 1;
        st->first_call = 0;
    }
    vec_copy(st->input, st->input + 180, kNppOverlap);
    // The block is copied into the state before out is written, which is what allows in and out to
    // be the same buffer.
    vec_copy(st->input + kNppOverlap, in, 180);
    int16_t frame[kNppFrame];
    npp_process_frame(st, st->input, frame);
    // The first 76 samples complete the previous frame's tail, the next 104 have no overlap and
    // pass unchanged, and the last 76 wait in overlap for the next call.
    for (int n = 0; n < kNppOverlap; ++n) {
        out[n] = sat16(static_cast<int32_t>(frame[n]) + st->overlap[n]);
    }
    vec_copy(out + kNppOverlap, frame + kNppOverlap, 180 - kNppOverlap);
    vec_copy(st->overlap, frame + 180, kNppOverlap);
}
