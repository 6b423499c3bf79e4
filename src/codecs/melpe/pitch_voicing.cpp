/*
 * Estimates pitch and voicing from normalised correlations between two segments a lag apart,
 * placed symmetrically around a centre sample. Integer searches compare squared correlations as
 * mantissa ratios, so no square root is needed per lag; fractional_pitch then interpolates between
 * neighbouring lags, and pitch_double_check uses it to try shorter periods. final_pitch runs this
 * chain on the residual, then on speech if the residual correlates poorly, and otherwise returns
 * the caller's average. bandpass_voicing carries filter and envelope memory in the encoder state,
 * so it must see each block of 180 samples once and in order.
 */
#include "codecs/melpe/pitch_voicing.h"

#include "codecs/melpe/filters.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/segment_energy.h"

namespace {

constexpr int kSegment = kPitchWork;              /* 321 */
constexpr int kBuffer = kPitchWork + kPitchWorkSlack;
constexpr int kCentre = 160;

/* A correlation ratio c^2 / (e0 et) as 16-bit normalised mantissas:
 * value = num / den 2^exp. */
struct Ratio {
    int32_t num;
    int32_t den;
    int32_t exp;
};

/* 16-bit mantissa of a positive int64 and its exponent (v ~ m 2^e). */
int32_t mantissa16(int64_t v, int32_t* e) {
    // v must be above zero, since the leading-zero count is undefined for 0. The mantissa lies in
    // 16384..32767: v = 100000 has 17 bits, giving k = 2 and mantissa 25000.
    const int bits = 64 - __builtin_clzll(static_cast<uint64_t>(v));
    const int k = bits - 15;
    *e = k;
    return static_cast<int32_t>(k >= 0 ? v >> k : v << -k);
}

Ratio makeRatio(int64_t c, int64_t e0, int64_t et) {
    // A correlation that is not positive, or an empty energy, becomes num = 0, which ratioGreater
    // ranks below everything else; this also keeps zero out of mantissa16.
    if (c <= 0 || e0 <= 0 || et <= 0) {
        return Ratio{0, 1, 0};
    }
    int32_t ec, e0x, etx, en, ed;
    const int32_t mc = mantissa16(c, &ec);
    const int32_t num = mantissa16(static_cast<int64_t>(mc) * mc, &en);
    const int32_t m0 = mantissa16(e0, &e0x);
    const int32_t mt = mantissa16(et, &etx);
    const int32_t den = mantissa16(static_cast<int64_t>(m0) * mt, &ed);
    // Squaring c doubles its exponent ec, while en and ed come from renormalising the two products
    // back to 15 bits.
    return Ratio{num, den, (en + 2 * ec) - (ed + e0x + etx)};
}

/* a > b */
bool ratioGreater(const Ratio& a, const Ratio& b) {
    if (a.num == 0) {
        return false;
    }
    if (b.num == 0) {
        return true;
    }
    int64_t pa = static_cast<int64_t>(a.num) * b.den;
    int64_t pb = static_cast<int64_t>(b.num) * a.den;
    const int32_t d = a.exp - b.exp;
    // Mantissas differ by less than a factor of two, so an exponent gap above 30 settles the order
    // alone. Up to 30, the products stay below 2^60 after the shift and fit int64.
    if (d > 30) return true;
    if (d < -30) return false;
    if (d >= 0) {
        pa <<= d;
    } else {
        pb <<= -d;
    }
    return pa > pb;
}

/* The ratio in Q15, at most 32767. */
int16_t ratioQ15(const Ratio& r) {
    if (r.num == 0) {
        return 0;
    }
    int64_t n = static_cast<int64_t>(r.num);
    const int64_t d = r.den;
    if (r.exp >= 0) {
        n = r.exp > 20 ? INT64_MAX / 4 : n << r.exp;
    } else {
        n = -r.exp > 40 ? 0 : n >> -r.exp;
    }
    // Saturating here also guarantees n < d <= 32767 below, so both casts to int16 are lossless.
    if (n >= d) {
        return 32767;
    }
    return div_q15(static_cast<int16_t>(n), static_cast<int16_t>(d));
}


/* Normalised-correlation search over lags hi down to lo with segments of n
 * samples starting at centre - (n + t) / 2 and t later; a smaller lag wins
 * only when strictly better. Returns the best lag; *best its ratio. */
int16_t searchLags(const int16_t* x, int centre, int lo, int hi, int n, int16_t initial, Ratio* best) {
    int16_t bestLag = initial;
    *best = Ratio{0, 1, 0};
    // Both energies are summed in full once, for the longest lag; afterwards slide_segment keeps
    // them current. Each step of t moves just one segment by one sample: with centre and n both
    // 160, lag 160 starts at 0 and 160, lag 159 at 1 and 160, lag 158 at 1 and 159.
    int a = centre - (n + hi) / 2;
    int b = a + hi;
    int64_t e0 = dot64(x + a, x + a, n);
    int64_t et = dot64(x + b, x + b, n);
    for (int t = hi; t >= lo; --t) {
        const int na = centre - (n + t) / 2;
        const int nb = na + t;
        slide_segment(x, n, &a, na, &e0);
        slide_segment(x, n, &b, nb, &et);
        const int32_t c = vec_dot_sat(x + a, x + b, n);
        // The ratio holds c squared, so a strong negative correlation would look like a good match
        // if it got through. When no lag correlates positively, the result is `initial` with a
        // zero ratio.
        if (c > 0) {
            const Ratio r = makeRatio(c, 2 * e0, 2 * et);
            if (ratioGreater(r, *best)) {
                *best = r;
                bestLag = static_cast<int16_t>(t);
            }
        }
    }
    return bestLag;
}

/* sqrt of a positive int64 as mantissa 2^k: returns the int16 root of the
 * value scaled into 2^27..2^29 and sets *k so that sqrt(v) = root 2^k. */
int16_t sqrtScaled(int64_t v, int* k) {
    const int bits = 64 - __builtin_clzll(static_cast<uint64_t>(v));
    int s = bits - 29;  /* even shift so that v >> s lies in 2^27..2^29 */
    // An even s makes the root's scale a whole power of two, k = s / 2. For v = 2^40, s = 12, the
    // scaled value is 2^28, the root 16384 and k = 6, giving 2^20.
    s = s >= 0 ? (s + 1) & ~1 : -((-s) & ~1);
    const int64_t scaled = s >= 0 ? v >> s : v << -s;
    *k = s / 2;
    return sqrt_long_log(static_cast<int32_t>(scaled), 0);
}

void copyWithSlack(int16_t* dst, const int16_t* src) {
    vec_copy(dst, src, kBuffer);
}

}  // namespace

int pitch_normalise(int16_t* x) {
    const int64_t e = vec_energy64(x, kSegment);
    int c = 0;
    int32_t e32;
    // The full-scale energy of 321 samples needs about 39 bits; shifting samples by 5 divides it
    // by 1024, so it fits 32 bits. The 5 is added back through c.
    if (e >= (int64_t{1} << 30)) {
        int16_t tmp[kSegment];
        vec_shr(tmp, x, 5, kSegment);
        c = 5;
        e32 = vec_energy(tmp, kSegment, 0);
    } else {
        e32 = static_cast<int32_t>(e);
    }
    // One bit of sample gain costs two bits of energy, hence half the headroom. An energy of
    // 1000000 leaves 10 bits, so the samples go left by 5 and the energy ends just under 2^30.
    // Only the first 321 samples are scaled; a caller using those beyond must apply the returned
    // shift to them.
    const int shift = c - (norm32(2 * e32) >> 1);
    vec_shift(x, x, shift, kSegment);
    return shift;
}

// The lag is in whole samples, not Q7, and is 40 when nothing correlates positively.
int16_t coarse_pitch(const int16_t* x, int centre) {
    Ratio best;
    return searchLags(x, centre, 40, 160, 160, 40, &best);
}

int16_t integer_pitch_search(const int16_t* x, int centre, int lo, int hi, int n, int16_t* corr) {
    Ratio best;
    const int16_t lag = searchLags(x, centre, lo, hi, n, static_cast<int16_t>(lo), &best);
    *corr = static_cast<int16_t>(sqrt_log(ratioQ15(best), 15) >> 1);
    return lag;
}

int16_t fractional_pitch(const int16_t* x, int centre, int16_t* corr, int16_t pitch, int range) {
    int t0 = (pitch + 64) >> 7;
    if (range > 0) {
        int lo = t0 - range;
        // Three quarters of the starting lag bounds the search from below, so a wide range cannot
        // drift far towards shorter periods.
        const int floorLag = (t0 >> 1) + (t0 >> 2);
        lo = lo < 20 ? 20 : lo;
        lo = lo < floorLag ? floorLag : lo;
        int hi = t0 + range > 160 ? 160 : t0 + range;
        // A start far below 20 can put hi under the clipped lo; the search then tests that single
        // lag.
        if (hi < lo) {
            hi = lo;
        }
        int16_t ignored;
        t0 = integer_pitch_search(x, centre, lo, hi, pitch > 20415 ? t0 : 160, &ignored);
    }
    // Interpolation needs the lag t + 1 as well, so t stops at 159 to keep it within 160.
    int t = t0 >= 160 ? 159 : t0;
    t = t < 20 ? 20 : t;
    const int n = 160;
    const int16_t* s = x + centre - (n + t) / 2;

    int64_t c0m = dot64(s, s + t - 1, n), c0t = dot64(s, s + t, n), c0p = dot64(s, s + t + 1, n);
    int64_t ctt = dot64(s + t, s + t, n), cmt = dot64(s + t - 1, s + t, n), ctp = dot64(s + t, s + t + 1, n);
    int64_t c00 = dot64(s, s, n), cpp = dot64(s + t + 1, s + t + 1, n), cmm = dot64(s + t - 1, s + t - 1, n);
    /* Bring the terms near 16 bits by the geometric mean of the energies. */
    const int a = norm32(sat32(c00)), b = norm32(sat32(ctt));
    // One common shift for all nine terms leaves their ratios intact while the products below stay
    // within int64.
    const int sh = 16 - (a + b) / 2;
    auto scale = [sh](int64_t v) { return sh >= 0 ? v >> sh : v << -sh; };
    c0m = scale(c0m), c0t = scale(c0t), c0p = scale(c0p), ctt = scale(ctt), cmt = scale(cmt);
    ctp = scale(ctp), c00 = scale(c00), cpp = scale(cpp), cmm = scale(cmm);
    // The peak lies towards the neighbour with the larger correlation. If that is t - 1, the terms
    // are renamed so the interval again runs from t to t + 1; the assignment order matters, as
    // each old value is read before it is overwritten.
    if (c0p < c0m) {
        --t;
        c0p = c0t;
        c0t = c0m;
        cpp = ctt;
        ctt = cmm;
        ctp = cmt;
    }
    const int64_t num = c0p * ctt - c0t * ctp;
    const int64_t den = c0p * (ctt - ctp) + c0t * (cpp - ctp);
    int32_t delta;  /* Q13 */
    // With no usable slope, settle halfway between the two lags (0.5 in Q13).
    if (den == 0) {
        delta = 4096;
    } else {
        const int64_t an = num < 0 ? -num : num, ad = den < 0 ? -den : den;
        if (an >= 4 * ad) {
            /* The quotient does not fit: take the limit on the side where
             * the correlation rises (the numerator's sign), not the
             * quotient's, which points the other way when the denominator
             * is negative, as it is where the correlations are negative. */
            delta = num < 0 ? -8192 : 16384;
        } else {
            // Dividing by 4 den makes the Q15 quotient read as Q13. Both terms are halved together
            // until they fit 32 bits, which preserves the quotient.
            int64_t dn = num, dd = 4 * den;
            while (dd > INT32_MAX || dd < -INT32_MAX || dn > INT32_MAX || dn < -INT32_MAX) {
                dn /= 2;
                dd /= 2;
            }
            delta = div_long(static_cast<int32_t>(dn), static_cast<int32_t>(dd), 0);
        }
    }
    delta = delta < -8192 ? -8192 : (delta > 16384 ? 16384 : delta);
    // Q13 becomes Q7 by dropping 6 bits: t = 50 with delta = 4096 gives 6400 + 64 = 6464, or 50.5.
    int32_t p = 128 * t + (delta >> 6);
    if (p < 2560 || p > 20480) {
        p = p < 2560 ? 2560 : 20480;
        // Delta is recomputed from the limited pitch so that the correlation below belongs to the
        // pitch returned.
        delta = (p - 128 * t) << 6;
    }

    const int64_t d = delta, e = 8192 - delta;
    const int64_t numc = (e * c0t + d * c0p) >> 13;
    // Energy of the interpolated segment (1 - delta) x[t] + delta x[t + 1], expanded into its
    // three correlation terms; two Q13 weights make the 26-bit shift.
    const int64_t inner = (e * e * ctt + 2 * d * e * ctp + d * d * cpp) >> 26;
    const int64_t prod = c00 * inner;
    int16_t result = 0;
    if (prod > 0) {
        int k;
        const int16_t root = sqrtScaled(prod, &k);
        const int64_t scaledNum = k >= 0 ? numc >> k : numc << -k;
        if (scaledNum >= root) {
            result = root > 0 ? 16384 : 0;
        } else if (scaledNum > 0) {
            result = static_cast<int16_t>(div_q15(static_cast<int16_t>(scaledNum), root) >> 1);
        }
    }
    *corr = result;
    return static_cast<int16_t>(p);
}

namespace {

/* Correlation of the smallest multiple of a short pitch that reaches 30.0. */
int16_t multipleCorrelation(const int16_t* x, int centre, int16_t pitch) {
    // The pitch must be positive or the loop would not end. Callers pass results of
    // fractional_pitch, at least 2560, so doubling already suffices: 2560 gives 5120 (40.0).
    int k = 2;
    while (k * pitch < 3840) {
        ++k;
    }
    int16_t c;
    fractional_pitch(x, centre, &c, static_cast<int16_t>(k * pitch), 0);
    return c;
}

}  // namespace

int16_t pitch_double_check(const int16_t* x, int centre, int16_t* corr, int16_t pitch, int16_t threshold) {
    int16_t c;
    int16_t p = fractional_pitch(x, centre, &c, pitch, 0);
    // Shortest candidates come first and the first to pass wins. From 10240 (80.0), divisors 8 to
    // 5 fall below 20.0 and are skipped, so 4 is tried first, at 2560.
    for (int n = 8; n >= 2; --n) {
        const int16_t candidate = static_cast<int16_t>((static_cast<int32_t>(p) * div_q15(2048, static_cast<int16_t>(n * 2048))) >> 15);
        if (candidate < 2560) {
            continue;
        }
        int16_t cn;
        const int16_t pn = fractional_pitch(x, centre, &cn, candidate, 0);
        // A true short period also correlates at its multiples, so the weaker of the two values
        // counts.
        if (pn < 3840) {
            const int16_t cm = multipleCorrelation(x, centre, pn);
            cn = cm < cn ? cm : cn;
        }
        // With threshold 96 (0.75) and c = 12000, a candidate needs more than 9000.
        if (((static_cast<int32_t>(threshold) * c) >> 7) < cn) {
            p = fractional_pitch(x, centre, &c, pn, 0);
            break;
        }
    }
    if (p < 3840) {
        const int16_t cm = multipleCorrelation(x, centre, p);
        c = cm < c ? cm : c;
    }
    *corr = c;
    return p;
}

int16_t pitch_average_update(melpe_encoder_state* state, int16_t pitch, int16_t weight) {
    int16_t* h = state->pitch_history;
    if (weight < 13108) {
        for (int i = 0; i < 3; ++i) {
            // Each step keeps 0.95 of the entry and adds 320, settling near 320 / 0.05 = 6400
            // (50.0); 8000 becomes 7919. The supplied pitch is ignored here.
            h[i] = static_cast<int16_t>(((static_cast<int32_t>(h[i]) * 31129) >> 15) + 320);
        }
    } else {
        h[2] = h[1];
        h[1] = h[0];
        h[0] = pitch;
    }
    // The median keeps one stray pitch among the three from moving the average.
    state->avg_pitch = median3(h[0], h[1], h[2]);
    return state->avg_pitch;
}

int16_t final_pitch(melpe_encoder_state* state, const int16_t* speech, const int16_t* residual, int16_t pitch,
                    int16_t average, int16_t* corr) {
    int16_t buf[kBuffer];
    copyWithSlack(buf, residual - kCentre);
    sixth_order_filter_lookahead(buf, kPitchLowpass, state->final_prefilter, 180, kBuffer);
    const int shift = pitch_normalise(buf);
    // pitch_normalise scales only the first 321 samples, so the slack needs the same shift to stay
    // level with them.
    vec_shift(buf + kSegment, buf + kSegment, shift, kPitchWorkSlack);
    int16_t c;
    int16_t p = fractional_pitch(buf, kCentre, &c, pitch, 5);
    if (c >= 9831) {
        // Above 100.0 a submultiple needs only half the correlation, otherwise three quarters, so
        // long pitches are shortened more readily. The speech pass below is stricter, at about 0.7
        // and 0.9.
        p = pitch_double_check(buf, kCentre, &c, p, p > 12800 ? 64 : 96);
    } else {
        copyWithSlack(buf, speech - kCentre);
        const int s2 = pitch_normalise(buf);
        vec_shift(buf + kSegment, buf + kSegment, s2, kPitchWorkSlack);
        p = fractional_pitch(buf, kCentre, &c, pitch, 0);
        if (c >= 9012) {
            p = pitch_double_check(buf, kCentre, &c, p, p > 12800 ? 89 : 115);
        } else {
            p = average;
        }
    }
    // Not covered by the earlier tests: pitch_double_check may accept a submultiple with a lower
    // correlation, or lower it for a short pitch, leaving c under 0.55.
    if (c < 9012) {
        p = average;
    }
    *corr = c;
    return p;
}

void bandpass_voicing(melpe_encoder_state* state, const int16_t* s, int16_t* bpvc, int16_t* pitch) {
    int16_t buf[kBuffer];
    int16_t env[kBuffer + 2];
    int16_t p1 = 0;
    for (int band = 0; band < 5; ++band) {
        vec_copy(buf, state->band_history[band], kBandHistory);
        vec_copy(buf + kBandHistory, s, 180);
        vec_zero(buf + kSegment, kPitchWorkSlack);
        sixth_order_filter(buf + kBandHistory, kBandFilters[band], state->band_filter[band], 180);
        // Saved after filtering but before normalising, because the shift differs from block to
        // block and the history must keep one common level.
        vec_copy(state->band_history[band], buf + 180, kBandHistory);
        const int f = pitch_normalise(buf);
        // The lowest band must run first: it picks p1, which the other bands only evaluate. On
        // equal correlations the previous coarse pitch wins.
        if (band == 0) {
            int16_t ca, cb;
            const int16_t pa = fractional_pitch(buf, kCentre, &ca, state->prev_coarse_pitch, 5);
            const int16_t pb = fractional_pitch(buf, kCentre, &cb, state->coarse_pitch, 5);
            p1 = cb > ca ? pb : pa;
            bpvc[0] = cb > ca ? cb : ca;
            continue;
        }
        fractional_pitch(buf, kCentre, &bpvc[band], p1, 0);

        /* Envelope of the band: rectified, differentiated, resonated. */
        vec_shift(env, state->envelope_mem[band], f, 2);
        int16_t carry;
        // The stored memory is unscaled, so it is shifted by f to match buf on entry and by -f on
        // saving. The old carry must be read before the next line replaces it.
        vec_shift(&carry, &state->envelope_carry[band], f, 1);
        vec_shift(&state->envelope_carry[band], &buf[179], -f, 1);
        vec_copy(env + 2, buf, kSegment);
        vec_zero(env + 2 + kSegment, kPitchWorkSlack);
        envelope_filter(env + 2, carry, kSegment);
        // The next block starts 180 samples later, so outputs 178 and 179 are the two that precede
        // it. They are saved before the envelope gets its own normalisation.
        vec_shift(state->envelope_mem[band], env + 2 + 178, -f, 2);
        pitch_normalise(env + 2);
        int16_t ce;
        fractional_pitch(env + 2, kCentre, &ce, p1, 0);
        // The envelope correlation gives up 0.1 before competing with the band's own: 12000 counts
        // as 10362 and replaces a band value of 9000.
        const int16_t e = static_cast<int16_t>(ce - 1638);
        bpvc[band] = e > bpvc[band] ? e : bpvc[band];
    }
    *pitch = p1;
}
