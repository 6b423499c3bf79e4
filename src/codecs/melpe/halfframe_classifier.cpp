/*
 * Finds pitch candidates for a 90-sample half frame and decides whether it is voiced, unvoiced or
 * silent. halfframe_candidates filters the new samples into sliding buffers, correlates two
 * segments at lags 20 to 147 and keeps the strongest peaks. halfframe_classify measures the speech
 * itself and weighs the result with the best candidate, so the record's best_lag and best_corr
 * must be filled before it runs. Both keep signal history in the encoder state, so half frames
 * must arrive in time order.
 */
#include "codecs/melpe/halfframe_classifier.h"

#include "codecs/melpe/filters.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/segment_energy.h"

namespace {

// The longest lag and one segment together span 73 + 147 = 220 samples, exactly the buffer;
// raising either constant would push the segments past its ends.
constexpr int kSegment = 73;
constexpr int kMinLag = 20;
constexpr int kMaxLag = 147;


/* c / sqrt(e0 e1) in Q15 through the normalised energies; 0 for c <= 0. */
int16_t normalisedCorrelation(int64_t c, int64_t e0, int64_t e1) {
    // The code below needs positive energies, since the leading-zero count of 0 is undefined.
    // Example: e0 = e1 = 2^20 and c = 2^19 give mantissas 16384 and exponents 6, so p = 8192,
    // total = 42 and root = 16384; c >> 6 is 8192, and the quotient 16384 means 0.5.
    if (c <= 0 || e0 <= 0 || e1 <= 0) {
        return 0;
    }
    auto mantissa = [](int64_t v, int* e) {
        const int bits = 64 - __builtin_clzll(static_cast<uint64_t>(v));
        *e = bits - 15;
        return *e >= 0 ? v >> *e : v << -*e;
    };
    int x0, x1;
    const int64_t m0 = mantissa(e0, &x0), m1 = mantissa(e1, &x1);
    int64_t p = (m0 * m1) >> 15;  /* a Q15 value v in 0.25..1 with e0 e1 = v 2^(x0 + x1 + 30) */
    int total = x0 + x1 + 30;
    if (total & 1) {
        // An odd exponent cannot be halved by the square root, so one bit of p is traded for an
        // even one.
        p >>= 1;
        ++total;
    }
    const int16_t root = sqrt_q15(static_cast<int16_t>(p));  /* sqrt(e0 e1) = root 2^(total / 2 - 15) */
    const int k = total / 2 - 15;
    const int64_t scaled = k >= 0 ? c >> k : c << -k;
    if (scaled >= root) {
        return 32767;
    }
    return div_q15(static_cast<int16_t>(scaled), root);
}

}  // namespace

void halfframe_candidates(melpe_encoder_state* state, const int16_t* x, int16_t* lags, int16_t* corrs,
                          halfframe_record* record, int rate) {
    const bool low = static_cast<int16_t>(rate) == 600;
    const int count = low ? kCandidates600 : kCandidates1200;
    int16_t* a = low ? state->hf_filtered600 : state->hf_filtered1200;
    int16_t* b = low ? state->hf_whitened600 : state->hf_whitened1200;

    /* Low-pass (all-pole) filter of the new samples. */
    vec_copy(a, a + 90, 130);
    // The recursion takes its past outputs from the buffer itself: y[-1] to y[-4] reach into the
    // 130 samples just moved down, so the move must come first. A constant input of 1000 settles
    // near 163.
    for (int n = 0; n < 90; ++n) {
        const int16_t* y = a + 130 + n;
        const int64_t acc = 4096 * static_cast<int64_t>(x[n]) + 20113 * static_cast<int64_t>(y[-1]) -
                            20113 * static_cast<int64_t>(y[-2]) + 9437 * static_cast<int64_t>(y[-3]) -
                            1720 * static_cast<int64_t>(y[-4]) + 16384;
        a[130 + n] = sat16(acc >> 15);
    }

    /* Second-order pre-whitening from the buffer's first three lags. */
    int64_t r[3];
    for (int k = 0; k < 3; ++k) {
        r[k] = dot64(a + k, a, kHalfFrameBuffer - k);
    }
    int32_t r16[3] = {0, 0, 0};
    if (r[0] > 0) {
        const int bits = 64 - __builtin_clzll(static_cast<uint64_t>(r[0]));
        // One shift serves the three lags, which preserves their ratios. It makes r[0] a 15-bit
        // value, but rounding can still reach 32768, hence the clip.
        const int sh = bits - 15;
        for (int k = 0; k < 3; ++k) {
            const int64_t v = sh > 0 ? (r[k] + (int64_t{1} << (sh - 1))) >> sh : r[k] << -sh;
            r16[k] = static_cast<int32_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
        }
    }
    const int32_t k1 = (r16[1] <= 0 || r16[0] == 0) ? 0 : div_q15(static_cast<int16_t>(r16[1]), static_cast<int16_t>(r16[0]));
    const int32_t t = (r16[1] * k1) >> 15;
    const int32_t e = r16[2] - t;
    const int32_t den = r16[0] - t;
    const int32_t ae = e < 0 ? -e : e;
    int32_t k2;
    if (ae > den) {
        k2 = -4096;
    } else {
        const int32_t q = div_q15(static_cast<int16_t>(ae), static_cast<int16_t>(den)) >> 3;
        k2 = e < 0 ? -q : q;
    }
    const int32_t b1 = (k1 * k2) >> 15;
    vec_copy(b, b + 90, 130);
    for (int n = 0; n < 90; ++n) {
        const int64_t acc = 4096 * static_cast<int64_t>(a[130 + n]) - k2 * static_cast<int64_t>(a[128 + n]) -
                            b1 * static_cast<int64_t>(a[129 + n]) + 2048;
        b[130 + n] = sat16(acc >> 12);
    }
    int16_t w[kHalfFrameBuffer];
    vec_remove_mean(w, b, kHalfFrameBuffer);

    /* Normalised correlation of two 73-sample segments placed symmetrically
     * about the buffer's centre, t apart: the first starts at
     * 110 - (73 + t) / 2, so it moves on even-to-odd steps of the lag and the
     * second on the others. */
    int16_t rho[kMaxLag + 2] = {0};
    // The scan starts at lag 147 with segments at 0 and 147. At lag 146 the first moves to 1, at
    // 145 the second moves to 146, so the energies can follow by one-sample slides instead of new
    // 73-term sums.
    int s0 = 110 - (kSegment + kMaxLag) / 2;
    int s1 = s0 + kMaxLag;
    int64_t e0 = dot64(w + s0, w + s0, kSegment);
    int64_t e1 = dot64(w + s1, w + s1, kSegment);
    for (int lag = kMaxLag; lag >= kMinLag; --lag) {
        const int n0 = 110 - (kSegment + lag) / 2;
        const int n1 = n0 + lag;
        slide_segment(w, kSegment, &s0, n0, &e0);
        slide_segment(w, kSegment, &s1, n1, &e1);
        rho[lag] = normalisedCorrelation(dot64(w + s0, w + s1, kSegment), e0, e1);
    }

    /* Peaks only. */
    int16_t kept[kMaxLag + 2] = {0};
    for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
        // A peak must beat its neighbours strictly, so a flat top of equal values yields none;
        // lags 20 and 147 are compared with their one inner neighbour.
        const bool left = lag == kMinLag || rho[lag] > rho[lag - 1];
        const bool right = lag == kMaxLag || rho[lag] > rho[lag + 1];
        kept[lag] = left && right ? rho[lag] : 0;
    }

    /* The largest peaks in turn; ties keep the longer lag. */
    int16_t chosenLag[kCandidates600], chosenCorr[kCandidates600];
    int chosen = 0;
    for (; chosen < count; ++chosen) {
        int best = -1;
        int16_t value = 0;
        for (int lag = kMaxLag; lag >= kMinLag; --lag) {
            if (kept[lag] > value) {
                value = kept[lag];
                best = lag;
            }
        }
        if (best < 0) {
            break;
        }
        chosenLag[chosen] = static_cast<int16_t>(best);
        chosenCorr[chosen] = value;
        kept[best] = 0;
    }
    // This must precede the sort, because place 0 is sure to hold the strongest peak only until
    // the lags are reordered.
    record->best_lag = chosen > 0 ? chosenLag[0] : 100;
    record->best_corr = chosen > 0 ? chosenCorr[0] : 0;

    /* Ascending lags, then the fill. */
    for (int i = 1; i < chosen; ++i) {
        for (int j = i; j > 0 && chosenLag[j - 1] > chosenLag[j]; --j) {
            const int16_t tl = chosenLag[j], tc = chosenCorr[j];
            chosenLag[j] = chosenLag[j - 1];
            chosenCorr[j] = chosenCorr[j - 1];
            chosenLag[j - 1] = tl;
            chosenCorr[j - 1] = tc;
        }
    }
    for (int i = 0; i < count; ++i) {
        lags[i] = i < chosen ? chosenLag[i] : 100;
        corrs[i] = i < chosen ? chosenCorr[i] : 0;
    }

    /* Candidates near a multiple of an earlier one lose 0.2 of its value. */
    for (int i = 1; i < count; ++i) {
        const int32_t base = lags[i - 1];
        if (base <= 0) {
            continue;
        }
        for (int m = i; m < count; ++m) {
            const int32_t lag = lags[m];
            // Rounds to the nearest multiple. With base 40 and lag 81, (81 + 20) / 40 = 2 gives
            // multiple 80 and distance 1; 1/81 is below 0.08 (2621), so the penalty applies. The
            // multiple may be 1, so close neighbours are lowered too, and corrs[i - 1] may itself
            // have been reduced already.
            const int32_t multiple = ((lag + base / 2) / base) * base;
            const int32_t distance = lag > multiple ? lag - multiple : multiple - lag;
            if (distance <= lag && div_q15(static_cast<int16_t>(distance), static_cast<int16_t>(lag)) < 2621) {
                const int32_t v = corrs[m] - ((static_cast<int32_t>(corrs[i - 1]) * 6554) >> 15);
                corrs[m] = static_cast<int16_t>(v < 0 ? 0 : v);
            }
        }
    }
}

namespace {

const int16_t kLowBand[16] = {4336, -274, -2536, -1491, 24, -228, -1370, -1502, -480, 383, 390, 57, -18, 104, 132, 51};
const int16_t kHighBand[16] = {-5211, 439, 1707, -483, -978, 564, 630, -861, 214, 205, -86, -82, 43, 26, -18, 2};

int16_t bandLog(const int16_t* r, const int16_t* c, int32_t centre) {
    // Doubling the sum over lags 1 to 16 accounts for the matching negative lags; centre weights
    // lag 0. The band energy thus comes from the autocorrelation without filtering samples.
    int32_t e = 0;
    for (int k = 1; k <= 16; ++k) {
        e += (static_cast<int32_t>(c[k - 1]) * r[k]) >> 15;
    }
    e = 2 * e + ((static_cast<int32_t>(r[0]) * centre) >> 15);
    return e > 16383 ? log10_q12(sat16(e >> 4), 10) : 0;
}

}  // namespace

void halfframe_classify(melpe_encoder_state* state, const int16_t* s, halfframe_record* records, int index,
                        const int16_t* r) {
    halfframe_record* rec = &records[index];
    const halfframe_record* prev = &records[index - 1];

    /* 500 Hz low-passed window of 220 samples around the half frame. */
    int16_t win[kHalfFrameBuffer];
    // The first call has no history and filters the full window from s - 65. Later calls reuse 130
    // filtered samples and filter just the 90 from s + 65, which fits together only if s advances
    // by 90 per call.
    if (state->classifier_first) {
        vec_copy(win, s - 65, kHalfFrameBuffer);
        sixth_order_filter(win, kBandFilters[0], state->classifier_lowpass, kHalfFrameBuffer);
        state->classifier_first = 0;
    } else {
        vec_copy(win, state->classifier_history, kClassifierHistory);
        vec_copy(win + kClassifierHistory, s + 65, 90);
        sixth_order_filter(win + kClassifierHistory, kBandFilters[0], state->classifier_lowpass, 90);
    }
    vec_copy(state->classifier_history, win + 90, kClassifierHistory);
    vec_copy(state->classifier_prev, win + kHalfFrameBuffer - 2, 2);

    /* Level. */
    const int32_t largest = vec_max_abs(s, 90);
    int32_t count = 0;
    int64_t energy = 0;
    if (largest == 0) {
        rec->level = -20480;
    } else {
        // 90 * 4884^2 is 2146811040, just under 2^31, so up to that peak the samples stay
        // unscaled; louder ones lose 3 bits, which is 6 bits of energy.
        const int shift = largest > 4884 ? 3 : 0;
        count = 2 * shift;
        for (int n = 0; n < 90; ++n) {
            const int32_t v = s[n] >> shift;
            energy += v * v;
        }
        // Dropping two bits at a time keeps count even. The true energy is about energy * 2^count,
        // and 617 is half of log10(2) in Q12, so the level is the log10 of the root energy and
        // 4096 units are 20 dB.
        while (energy > 32767) {
            energy >>= 2;
            count += 2;
        }
        rec->level = sat16((log10_q12(static_cast<int16_t>(energy), 0) >> 1) + 617 * count);
    }

    /* Zero-crossing rate of the mean-free half frame. */
    int16_t centred[90];
    vec_remove_mean(centred, s, 90);
    int16_t changes = 0;
    for (int n = 1; n < 90; ++n) {
        changes = static_cast<int16_t>(changes + ((centred[n] >= 0) != (centred[n - 1] >= 0)));
    }
    rec->zcr = div_q15(changes, 90);

    /* Peakiness: sqrt(90 sum s^2) / sum |s|, Q11. */
    const int32_t sumAbs = vec_sum_abs(s, 90);
    if (sumAbs == 0 || energy == 0) {
        rec->peakiness = 2048;
    } else {
        // For even counts w >> 7 is the root of energy, and sumAbs is shifted by count / 2 to
        // match. 19429 is sqrt(90) in Q11. With samples of +-100 throughout, energy is 14062,
        // count 6, w >> 7 = 118 and sum 1125, giving 2037, close to 1.0 (2048).
        const int16_t w = sqrt_q15(static_cast<int16_t>((count & 1) == 0 ? energy >> 1 : energy));
        const int32_t a = count - (count & 1) + 16;
        int32_t sum = a / 2 >= 8 ? sumAbs >> (a / 2 - 8) : sumAbs << (8 - a / 2);
        sum = sum < 1 ? 1 : (sum > 32767 ? 32767 : sum);
        rec->peakiness = static_cast<int16_t>((static_cast<int32_t>(div_q15(static_cast<int16_t>(w >> 7), static_cast<int16_t>(sum))) * 19429) >> 15);
    }

    /* Low-band against high-band energy. */
    const int32_t tilt = bandLog(r, kLowBand, 6764) - bandLog(r, kHighBand, 7783);

    /* Correlation of the low-passed window near the best candidate lag. */
    const int upper = rec->best_lag + 5 > 147 ? 147 : rec->best_lag + 5;
    const int lower = rec->best_lag < 25 ? 20 : rec->best_lag - 5;
    // The largest lag sets the length, so both segments stay inside the buffer at the shorter lags
    // too. For best_lag 60 the lags run from 65 down to 55 over 155 samples.
    const int len = kHalfFrameBuffer - upper;
    int32_t best = 0;
    int a0 = 0, a1 = upper;
    int64_t e0 = dot64(win, win, len), e1 = dot64(win + upper, win + upper, len);
    for (int lag = upper; lag >= lower; --lag) {
        const int shiftIn = upper - lag;
        const int n0 = (shiftIn + 1) / 2;  /* the first moves on odd steps, the second on even ones */
        const int n1 = n0 + lag;
        slide_segment(win, len, &a0, n0, &e0);
        slide_segment(win, len, &a1, n1, &e1);
        const int16_t c = normalisedCorrelation(dot64(win + a0, win + a1, len), e0, e1);
        best = c > best ? c : best;
    }
    const int32_t corr = best;

    /* The background reference never comes within 15 dB of speech. */
    if (state->background_level > state->speech_level - 3072) {
        state->background_level = sat16(state->speech_level - 3072);
    }

    // In the tests below zc, corr and bc are Q15 (16384 = 0.5), pk is Q11 (3277 = 1.6), and a jump
    // is a rise of more than 20 dB over the previous record.
    const int32_t zc = rec->zcr, zcRise = rec->zcr - prev->zcr, lv = rec->level, pk = rec->peakiness;
    const int32_t bc = rec->best_corr;
    const bool jump = lv - prev->level > 4096;
    const int16_t sl = state->speech_level, bl = state->background_level;
    int16_t cls = 0;
    if (lv < 6144) {
        cls = 3;
    } else if (lv < interp_q15(sl, bl, 21299)) {
        // Weaker half frames: many crossings with poor correlation give unvoiced, strong
        // correlation gives voiced. A sudden rise or a peaky signal also ends as voiced, the
        // latter because cls starts at 0.
        if (zc > 19661 && (bc < 13107 || corr < 16384)) {
            cls = 1;
        } else if (corr > 22938 || (corr >= 13108 && bc > 22938)) {
            cls = 0;
        } else if (zcRise > 9830 || jump) {
            cls = 0;
        } else if (pk <= 3277) {
            cls = zc > 18022 ? 1 : ((tilt >= 2048 || zc < 13108) ? 3 : 1);
        }
    } else if (zcRise <= 6554 && !jump && pk <= 3277) {
        // Louder half frames get here only without a sharp rise and without high peakiness;
        // otherwise they stay voiced. With zc 5000, corr 12000 and bc 20000 the second correlation
        // test holds and the class is 0.
        if (zc <= 6553) {
            cls = (corr > 16384 || (corr > 9830 && bc > 19661)) ? 0 : (interp_q15(sl, bl, 9830) >= lv ? 3 : 0);
        } else if (zc <= 16383) {
            if (!(corr > 18022 || (corr > 9830 && bc > 21299))) {
                cls = (lv < interp_q15(sl, bl, 19661) && tilt > 4096) ? 3 : (pk <= 2867 ? 1 : 0);
            }
        } else if (zc > 22937) {
            if (!(corr > 21299 && bc > 9830)) {
                cls = (pk <= 4096 && (corr < 14747 || bc <= 22938)) ? 1 : 0;
            }
        } else if (!((corr > 19661 && bc > 9830) || (corr > 13107 && bc > 22938))) {
            cls = pk <= 3072 ? 1 : 0;
        }
    }
    rec->voicing_class = cls;
}
