/*
 * Turns a window of speech into the parameters of one base frame, in fixed-point arithmetic.
 * analyse_frame runs in a strict order because later steps use earlier results: voicing gives the
 * pitch P1, the predictor gives the residual, and a peaky residual raises voicing strengths before
 * the gains and the unvoiced flag depend on them. The state's work buffer holds the low-passed
 * speech first and the residual afterwards. The pitch average and previous coarse pitch carry over
 * to the next frame, so frames must be analysed in sequence. Fourier magnitudes are computed
 * apart, by frame_fourier_magnitudes.
 */
#include "codecs/melpe/analysis.h"

#include "codecs/melpe/dsp_tables.h"
#include "codecs/melpe/fft.h"
#include "codecs/melpe/filters.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/halfframe_classifier.h"
#include "codecs/melpe/lpc.h"
#include "codecs/melpe/pitch_voicing.h"

void analyse_frame(melpe_encoder_state* state, const int16_t* p, melpe_frame_params* par, int j, int rate,
                   int16_t* a) {
    const int16_t r16 = static_cast<int16_t>(rate);
    const bool lowRate = r16 == 1200 || r16 == 600;

    /* Coarse pitch of the low-passed speech. */
    int16_t* work = state->work;
    vec_copy(work, p + 90, kPitchWork);
    vec_zero(work + kPitchWork, kPitchWorkSlack + 1);
    sixth_order_filter_lookahead(work, kPitchLowpass, state->pitch_prefilter, 180, kPitchWork);
    pitch_normalise(work);
    // Lag to Q7: 57 samples become 7296.
    state->coarse_pitch = static_cast<int16_t>(coarse_pitch(work, 160) * 128);

    /* Bandpass voicing and the pitch estimate P1. */
    int16_t bpvc[5], p1;
    bandpass_voicing(state, p + 231, bpvc, &p1);
    // Tested before peakiness can raise bpvc[0], so a frame with a weak lowest band but a peaky
    // residual keeps its jitter and still counts as voiced below.
    par->jitter = (bpvc[0] < 8192 && r16 != 600) ? 8192 : 0;

    /* LPC and LSFs. */
    int16_t r[17];
    autocorrelate_lpc(p + 150, r, lowRate ? 16 : 10);
    levinson(r, a);
    if (lowRate) {
        // 32571 is about 0.994 in Q15. The predictor is changed in place, so the residual below is
        // computed with the expanded one too.
        expand_bandwidth(a, a, 32571);
        lpc_to_lsf(a, par->lsf);
        lsf_order_and_space(par->lsf, 409);
    } else {
        lpc_to_lsf(a, par->lsf);
    }

    /* Residual and its peakiness. */
    lpc_inverse_filter(p + 90, a, work, kPitchWork);
    vec_zero(work + kPitchWork, kPitchWorkSlack + 1);
    // work starts at p + 90, so this measures p[170..329], centred on p + 250. The thresholds are
    // about 1.34 and 1.6 in Q12, and 16384 is full voicing in Q14.
    const int16_t peak = residual_peakiness(work + 80);
    if (peak > 5488) {
        bpvc[0] = 16384;
    }
    if (peak > 6553) {
        bpvc[1] = 16384;
        bpvc[2] = 16384;
    }

    /* Half-frame classification of the samples after the analysis centre. */
    if (lowRate) {
        for (int i = 0; i < 2; ++i) {
            // Two records per base frame without overlap: j = 0 fills 3 and 4, j = 1 fills 5 and
            // 6.
            const int index = 2 * j + 3 + i;
            if (r16 == 1200) {
                halfframe_candidates(state, p + 360 + 90 * i, state->cand1200[index].lag, state->cand1200[index].corr,
                                     &state->rec1200[index], rate);
                halfframe_classify(state, p + 295 + 90 * i, state->rec1200, index, r);
            } else {
                halfframe_candidates(state, p + 360 + 90 * i, state->cand600[index].lag, state->cand600[index].corr,
                                     &state->rec600[index], rate);
                halfframe_classify(state, p + 295 + 90 * i, state->rec600, index, r);
            }
        }
    }

    /* Final pitch from the residual (or the speech). */
    int16_t corr;
    // work + 160 is the residual at p + 250, so speech and residual are lined up on the same
    // sample.
    par->pitch = final_pitch(state, p + 250, work + 160, p1, state->avg_pitch, &corr);

    /* Gains of the two half frames. */
    for (int i = 0; i < 2; ++i) {
        const int16_t* centre = p + 160 + 90 * i;
        // Above 0.6 (Q14) the window follows the pitch. Otherwise its length is fixed: 15258 >> 1
        // = 7629, and (7629 + 32) >> 6 = 119 samples.
        par->gain[i] = bpvc[0] > 9830 ? frame_gain(centre, p1, 120, 320)
                                      : frame_gain(centre, r16 == 2400 ? 15257 : 15258, 0, 320);
    }
    // Up to 30 dB (7680 in Q8) the correlation is passed as 0, so a quiet frame does not enter the
    // average as a well-correlated one.
    pitch_average_update(state, par->pitch, par->gain[1] > 7680 ? corr : 0);

    vec_copy(par->bpvc, bpvc, 5);
    par->uv_flag = lowRate ? (bpvc[0] <= 9830 ? 1 : 0) : 0;
    vec_fill(par->fs_mag, 8192, 10);
    state->prev_coarse_pitch = state->coarse_pitch;
}

// Whole periods are added until the minimum is reached. A pitch of 50 samples (6400) gives a unit
// of 3200; with a minimum of 120 (7680 in Q6), d grows to 9600, three periods or 150 samples. The
// floor of 1 on the unit keeps the loop moving for a zero pitch.
int16_t frame_gain(const int16_t* centre, int16_t pitch, int minimum, int maximum) {
    int32_t unit = pitch >> 1;  /* the pitch in Q6 */
    unit = unit < 1 ? 1 : unit;
    int32_t d = unit;
    while (d < minimum * 64) {
        d += unit;
    }
    int32_t len = (d + 32) >> 6;
    if (len > maximum) {
        len >>= 1;
    }
    const int16_t* x = centre - len / 2;
    int16_t tmp[640];
    vec_shr(tmp, x, 3, len);
    // A trial energy at shift 3 shows the headroom. One bit less shift quadruples the energy, so
    // half the spare bits are given back: 4 spare bits lower the shift from 3 to 1.
    int32_t g = 3 - (norm32(vec_energy(tmp, len, 1)) >> 1);
    g = g > 0 ? g : 0;
    vec_shr(tmp, x, g, len);
    const int32_t e = vec_energy(tmp, len, 0);
    const int32_t logE = e > 0 ? log10_long_q11(e, 0) : -4096;
    // 10 log10(energy / len) in Q8. 1233 is 2 log10(2) in Q11 and undoes each bit of shift; 5/8
    // times 2 turns Q11 into ten times Q8, so a mean energy of 1000 (6144) gives 7680, or 30 dB.
    const int32_t gain = ((5 * (logE + 1233 * g - log10_long_q11(len, 0))) >> 3) * 2;
    return sat16(gain < 0 ? 0 : gain);
}

// A residual of constant magnitude gives 1.0 (4096). A lone pulse would give sqrt(160), about
// 12.6, which is capped at 32767, just under 8. An all-zero residual returns 0 before the
// division.
int16_t residual_peakiness(const int16_t* r) {
    int16_t v[160];
    vec_shr(v, r, 4, 160);
    int32_t s = 4 - (norm32(vec_energy(v, 160, 1)) >> 1);
    s = s > 0 ? s : 0;
    const int32_t sumAbs = vec_sum_abs(r, 160);
    if (sumAbs <= 0) {
        return 0;
    }
    vec_shr(v, r, s, 160);
    const int16_t d = div_long(sqrt_long_log(vec_energy(v, 160, 0), 0), sumAbs, 0);
    if (d >= 20724) {
        return 32767;
    }
    return sat16((static_cast<int32_t>(sqrt_log(20480, 7)) * d) >> (10 - s));
}

// Takes the strongest bin power near each harmonic and scales the set by its mean. count may be at
// most 10, the size of peaks. The input is shifted up first for precision; that scale cancels in
// the ratios.
void fourier_magnitudes(const int16_t* r, int16_t* mag, int16_t pitch, int count) {
    vec_fill(mag, 8192, count);
    int16_t x[512];
    const int32_t largest = vec_max_abs(r, 200);
    const int shift = largest > 0 ? norm16(static_cast<int16_t>(largest > 32767 ? 32767 : largest)) : 0;
    vec_shl_sat(x, r, shift, 200);
    vec_zero(x + 200, 312);
    fft_real512(x);

    const int32_t spacing = div_q15(512, pitch);  /* bins per harmonic, Q8 */
    int harmonics = pitch >> 9;
    harmonics = harmonics > count ? count : harmonics;
    int64_t peaks[10] = {0};
    int64_t total = 0;
    for (int h = 1; h <= harmonics; ++h) {
        int64_t best = 0;
        if (spacing >= 256) {
            const int width = spacing >> 8;
            // The search ranges of neighbouring harmonics adjoin. For a pitch of 50 samples,
            // spacing is 2621 (10.24 bins) and width 10: harmonic 1 covers bins 5 to 14, harmonic
            // 2 bins 15 to 24.
            const int first = ((h * spacing + 128) >> 8) - (spacing >> 9);
            for (int k = first; k < first + width; ++k) {
                if (k < 0 || k > 255) {
                    continue;
                }
                int64_t p = static_cast<int64_t>(x[2 * k]) * x[2 * k] + static_cast<int64_t>(x[2 * k + 1]) * x[2 * k + 1];
                p = p > 0x3FFFFFFF ? 0x3FFFFFFF : p;
                best = p > best ? p : best;
            }
        }
        peaks[h - 1] = best;
        total += best;
    }
    if (total <= 0) {
        return;
    }
    /* mag_h = sqrt(H X_h / sum X) in Q13: the square root of H X_h / (16 sum X)
     * in Q15 is a quarter of it. */
    for (int h = 0; h < harmonics; ++h) {
        int64_t num = harmonics * peaks[h];
        int64_t den = 16 * total;
        // Halving both keeps their ratio while bringing the divisor into 16 bits. With all peaks
        // equal the ratio is 1/16, whose root in Q15 is 8192, which reads as 1.0 in Q13.
        while (den > 32767) {
            num >>= 1;
            den >>= 1;
        }
        const int16_t ratio = num >= den ? 32767 : div_q15(static_cast<int16_t>(num), static_cast<int16_t>(den));
        mag[h] = sqrt_q15(ratio);
    }
}

void frame_fourier_magnitudes(const int16_t* p, const int16_t* lsf, int16_t pitch, int16_t* mag) {
    int16_t a[10];
    lsf_to_lpc(lsf, a);
    int16_t r[200];
    // The 200 samples from p + 150 are centred on p + 250, like the peakiness window.
    lpc_inverse_filter(p + 150, a, r, 200);
    vec_mult_q15(r, r, kLpcWindow, 200);
    fourier_magnitudes(r, mag, pitch, 10);
}
