/*
 * Turns decoded frame parameters into speech by generating whole pitch periods until a block is
 * full. melpe_synthesise_block first conditions the frame, then for each period interpolates
 * between prev_par and the new frame, builds an excitation, filters it and sets its level. Filter
 * memories, noise estimate, random seed and the unfinished tail live in the decoder state, so
 * blocks of one stream must be made in order. melpe_synthesise_frames chains blocks and hands each
 * tail to the next.
 */
#include "codecs/melpe/synthesis.h"

#include "codecs/melpe/excitation.h"
#include "codecs/melpe/filters.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/lpc.h"
#include "codecs/melpe/postfilter.h"

namespace {

constexpr int kBlock = kMelpeBaseFrame;

/* Voicing cut-off in Hz by the pattern of bands 1..4 (band 1 the most
 * significant bit). */
const int16_t kCutoffHz[16] = {500, 500, 500, 500, 500, 500, 500, 4000, 1000, 1000, 1000, 4000, 2000, 3000, 3000, 4000};

/* Weighting of the decoded Fourier magnitudes of voiced frames, Q14. */
const int16_t kVoicedMagWeights[10] = {14160, 14695, 15546, 16706, 18137, 19797, 21684, 23732, 25958, 28330};

/* Pulse-dispersion filter, Q15; tap k multiplies the input k - 64 samples
 * from the output's own. */
const int16_t kDispersion[kDispersionTaps] = {
    710,  -345, 9,    1129,  -104,  592,  1993, 300,   -2319, -1967, 564,   -926, 6,    846,  -244,   876, 1156,
    155,  2381, -892, 408,   -2539, 25,   608,  -409,  973,   705,   -117,  2761, -378, 236,  -12755, 387, 399,
    -652, 960,  425,  -170,  2406,  -118, 11,   27150, 471,   197,   -1098, 902,  199,  -107, 1923,   -6,  -579,
    7971, 463,  -40,  -2077, 836,   -34,  -30,  1484,  0,     65,    3724,  401,  -461, -5670};

int16_t clamp16(int32_t v, int32_t lo, int32_t hi) {
    return static_cast<int16_t>(v < lo ? lo : (v > hi ? hi : v));
}

/* Interpolation of two vectors with exact endpoints. */
void interpolate(int16_t* out, const int16_t* prev, const int16_t* cur, int16_t w, int n) {
    if (w <= 0) {
        vec_copy(out, prev, n);
    } else if (w >= 32767) {
        vec_copy(out, cur, n);
    } else {
        for (int i = 0; i < n; ++i) {
            out[i] = interp_q15(prev[i], cur[i], w);
        }
    }
}

/* Background-noise estimate follows the gain slowly up and faster down;
 * the gain is then lowered by how much of it the noise explains. */
int16_t suppress_noise(melpe_decoder_state* st, int16_t gain) {
    // In Q8 dB the estimate moves by at most 9 up (18715 >> 11) or 35 down (18005 >> 9) per call,
    // then is held within 2560..20480, or 10 to 80 dB.
    const int32_t up = st->noise_gain + ((17691 + 1024) >> 11);
    const int32_t down = st->noise_gain - ((17749 + 256) >> 9);
    int32_t noise = gain > up ? up : (gain < down ? down : gain);
    st->noise_gain = clamp16(noise, 2560, 20480);

    const int32_t floor = st->noise_gain < 5120 ? st->noise_gain : 5120;
    const int32_t snr = gain - floor - 768;
    int32_t reduction = 1536;
    if (snr > 0) {
        // Power subtraction in dB: the reduction is -10 log10(1 - 10^(-snr/10)), capped at 1536 (6
        // dB). For snr 2560 (10 dB) the exponent is -4095 in Q12, x is about 1638 in Q14 and the
        // reduction about 117, under half a dB.
        const int16_t x = pow10_q12(sat16((snr * -819) >> 9), 14);
        const int16_t y = log10_q12(static_cast<int16_t>(16384 - x), 14);
        const int32_t r = (static_cast<int32_t>(y) * -5) >> 3;
        reduction = r < 1536 ? r : 1536;
    }
    return sat16(static_cast<int32_t>(gain) - reduction);
}

/* Bands reduced to 0/1.0 in place; the cut-off in Hz Q3 (0 unvoiced). */
int16_t voicing_cutoff(int16_t* bpvc) {
    // An unvoiced lowest band leaves the array untouched. Otherwise bands 1..4 form the table
    // index: band 1 alone gives pattern 8, 1000 Hz, returned as 8000. Reduced bands give the same
    // answer again, which matters because prev_par carries them into the next block.
    if (bpvc[0] <= 8191) {
        return 0;
    }
    bpvc[0] = 16384;
    int pattern = 0;
    for (int k = 1; k < 5; ++k) {
        bpvc[k] = bpvc[k] > 8192 ? 16384 : 0;
        pattern = (pattern << 1) | (bpvc[k] != 0 ? 1 : 0);
    }
    return static_cast<int16_t>(kCutoffHz[pattern] * 8);
}

/* Linear gain of g dB (Q8) over the period's RMS, Q13. */
int16_t gain_scale(const int16_t* x, int n, int16_t g) {
    int16_t shifted[kMaxPeriod];
    vec_shr(shifted, x, 4, n);
    const int32_t e4 = vec_energy(shifted, n, 0);
    int s = 0;
    if (e4 != 0) {
        // The trial shift by 4 measures headroom; energy moves two bits per bit of sample shift,
        // hence the halving. A norm32 of 9 gives s = 0, a norm32 of 1 the full right shift of 4.
        s = 4 - ((norm32(e4) - 1) >> 1);
    }
    vec_shift(shifted, x, s, n);
    const int32_t e = vec_energy(shifted, n, 0);
    const int32_t log_gain = (static_cast<int32_t>(g) * 26214) >> 15;
    // 1233 is log10(2) in Q12, so this term undoes the shift by s. The exponent becomes g/20 +
    // log10(n)/2 - log10(e)/2, where e + 1 keeps the logarithm of a silent period defined.
    const int32_t log_n = log10_q12(static_cast<int16_t>(n), 0) - 2 * s * 1233;
    const int32_t half_log_e = log10_long_q11(e + 1, 0);
    return pow10_q12(sat16(log_gain + (log_n >> 1) - half_log_e), 13);
}

}  // namespace

void melpe_synthesise_block(melpe_decoder_state* st, melpe_frame_params* par, int16_t* out, int postfilter_off,
                            int rate) {
    melpe_frame_params* prev = &st->prev_par;
    const int16_t r16 = static_cast<int16_t>(rate);

    /* Frame preparation. */
    if (st->first_frame) {
        /* Kept within the estimator's range: a first frame that repeats the
         * initial parameters has a gain of 0 dB. */
        st->noise_gain = clamp16(par->gain[1], 2560, 20480);
        st->first_frame = 0;
    } else if (st->erase == 0) {
        par->gain[0] = suppress_noise(st, par->gain[0]);
        par->gain[1] = suppress_noise(st, par->gain[1]);
    }
    if (r16 == 1200 && par->uv_flag) {
        vec_fill(par->fs_mag, 8192, 10);
        par->pitch = 6400;
        par->jitter = 8192;
    } else if (r16 == 600) {
        vec_fill(par->fs_mag, 8192, 10);
        if (par->uv_flag) {
            par->pitch = 6400;
            par->jitter = 8192;
        } else {
            par->jitter = 0;
        }
    }
    // With erase set the weighting is skipped: prev_par holds magnitudes already weighted, and
    // values repeated from there would be weighted twice.
    if (par->uv_flag == 0 && st->erase == 0) {
        vec_mult10_q14(par->fs_mag, par->fs_mag, kVoicedMagWeights);
    }

    lsf_order_and_space(par->lsf, 409);
    int16_t a[kSynthesisOrder];
    lsf_to_lpc(par->lsf, a);
    int16_t rc[kSynthesisOrder];
    const int16_t lpc_gain = sqrt_q15(lpc_to_reflection(a, rc));
    const int16_t tilt = rc[0] < 0 ? static_cast<int16_t>(rc[0] >> 1) : 0;

    // When the gain rises by more than 6 dB and the new pitch is under half the old, the old pitch
    // is dropped so that interpolation does not lengthen the first periods.
    if (par->pitch < (prev->pitch >> 1) && par->gain[0] > prev->gain[1] + 1536) {
        prev->pitch = par->pitch;
    }
    const int16_t prev_cutoff = voicing_cutoff(prev->bpvc);
    const int16_t cur_cutoff = voicing_cutoff(par->bpvc);

    /* Period loop. */
    while (st->syn_begin < kBlock) {
        const int16_t t = st->syn_begin;
        const int16_t f = div_q15(t, kBlock);
        int16_t g;
        if (t < kBlock / 2) {
            g = interp_q15(prev->gain[1], par->gain[0], div_q15(t, kBlock / 2));
        } else {
            g = interp_q15(par->gain[0], par->gain[1], div_q15(static_cast<int16_t>(t - kBlock / 2), kBlock / 2));
        }

        int16_t fp = f;
        const int32_t jump = static_cast<int32_t>(par->gain[1]) - prev->gain[1];
        // After a gain change above 6 dB, fp follows the progress of the gain instead of time:
        // going from 5120 to 10240, a g of 7680 gives 16384. A gain moving the wrong way keeps the
        // old parameters; one past the target takes the new.
        if (jump > 1536 || jump < -1536) {
            const int32_t d = static_cast<int32_t>(g) - prev->gain[1];
            if ((d < 0) != (jump < 0) && d != 0) {
                fp = 0;
            } else {
                const int32_t ad = d < 0 ? -d : d;
                const int32_t aj = jump < 0 ? -jump : jump;
                fp = ad >= aj ? 32767 : div_q15(static_cast<int16_t>(ad), static_cast<int16_t>(aj));
            }
        }

        int16_t lsf[kSynthesisOrder];
        interpolate(lsf, prev->lsf, par->lsf, fp, kSynthesisOrder);
        int16_t lpc[kSynthesisOrder];
        lsf_to_lpc(lsf, lpc);

        // Enhancement is off up to 12 dB above the noise estimate and full from 30 dB. With
        // noise_gain 2560, lo is 5632 and a g of 7936 gives half strength.
        const int32_t lo = st->noise_gain + 3072;
        int16_t strength;
        if (g <= lo) {
            strength = 0;
        } else if (g >= lo + 4608) {
            strength = 32767;
        } else {
            strength = div_q15(static_cast<int16_t>(g - lo), 4608);
        }
        int16_t ase_num[kSynthesisOrder], ase_den[kSynthesisOrder];
        expand_bandwidth(lpc, ase_num, static_cast<int16_t>(strength >> 1));
        expand_bandwidth(lpc, ase_den, static_cast<int16_t>((strength * 26214) >> 15));
        const int16_t tilt_coef =
            static_cast<int16_t>((static_cast<int32_t>(interp_q15(st->prev_tilt, tilt, fp)) * strength) >> 15);

        const int16_t pitch = interp_q15(prev->pitch, par->pitch, fp);
        const int32_t lpc_gain_now = (static_cast<int32_t>(interp_q15(st->prev_lpc_gain, lpc_gain, fp)) * 32000) >> 15;
        const int16_t pulse_scale = sat16((static_cast<int32_t>(sqrt_log(pitch, 7)) * lpc_gain_now) >> 11);

        // The square root moves the cut-off early: at t = 45, a quarter of the block, it is
        // already halfway, so 1000 Hz towards 4000 Hz gives 2500 Hz.
        const int16_t sqrt_f = sqrt_q15(f);
        const int16_t cutoff = interp_q15(prev_cutoff, cur_cutoff, sqrt_f);

        const int16_t jitter = interp_q15(prev->jitter, par->jitter, f);
        const int32_t u = ((static_cast<int32_t>(melpe_random(&st->seed)) - 16384) * 32767) >> 14;
        // The length in Q6 is half the Q7 pitch times (1 - u jitter). For pitch 6400 and jitter
        // 8192, a random draw of 16384 gives 50 samples and a draw of 0 gives 63.
        const int32_t h = ((16384 - (((u * jitter) >> 15) >> 1)) * static_cast<int32_t>(pitch)) >> 15;
        const int n = clamp16((h + 32) >> 6, kMinPeriod, kMaxPeriod);

        int16_t mag[kMaxPeriod];
        mag[0] = 0;
        interpolate(mag + 1, prev->fs_mag, par->fs_mag, fp, 10);
        for (int k = 11; k < n; ++k) {
            mag[k] = 8192;
        }

        int16_t x[kDispersionTaps - 1 + kMaxPeriod]; /* dispersion history, then the period */
        int16_t* period = x + (kDispersionTaps - 1);
        melpe_excitation(period, mag, cutoff, n, &st->seed);
        vec_scale_q15(period, pulse_scale, n);

        /* Adaptive spectral enhancement: poles, then zeros over the pole
         * filter's output with its own history. */
        int16_t pole_out[kSynthesisOrder + kMaxPeriod];
        // The history is copied before the pole filter runs, because that call takes ase_mem as
        // its own memory; the zeros need the pole outputs that precede this period.
        vec_copy(pole_out, st->ase_mem, kSynthesisOrder);
        lpc_synthesis_filter(period, ase_den, pole_out + kSynthesisOrder, n, st->ase_mem);
        lpc_inverse_filter(pole_out + kSynthesisOrder, ase_num, period, n);

        // Running backwards lets the filter work in place, since period[i - 1] is still unfiltered
        // when sample i needs it. The last input is saved first because it is overwritten at once.
        const int16_t last_in = period[n - 1];
        for (int i = n - 1; i >= 0; --i) {
            const int32_t before = i > 0 ? period[i - 1] : st->tilt_mem;
            period[i] = sat16((32767 * static_cast<int32_t>(period[i]) + tilt_coef * before + 16384) >> 15);
        }
        st->tilt_mem = last_in;

        lpc_synthesis_filter(period, lpc, period, n, st->syn_mem);

        const int16_t scale = gain_scale(period, n, g);
        for (int i = 0; i < n; ++i) {
            int32_t factor = scale;
            // The first nine samples fade from the previous period's scale to avoid a level step
            // at the joint: sample 0 takes 0.9 old and 0.1 new, sample 8 the reverse.
            if (i < 9) {
                const int h1 = i + 1;
                factor = (st->prev_scale * ((10 - h1) * 26214 >> 3) + scale * (h1 * 26214 >> 3)) >> 15;
            }
            period[i] = sat16((static_cast<int32_t>(period[i]) * factor) >> 13);
        }
        st->prev_scale = scale;

        vec_copy(x, st->disp_mem, kDispersionTaps - 1);
        int16_t dispersed[kMaxPeriod];
        for (int i = 0; i < n; ++i) {
            int64_t acc = 16384;  /* 65 full-scale products overflow 32 bits */
            for (int k = 0; k < kDispersionTaps; ++k) {
                acc += static_cast<int64_t>(x[i + k]) * kDispersion[k];
            }
            dispersed[i] = sat16(acc >> 15);
        }
        // Keeps the last 64 inputs before dispersion. With n = 40 these are 24 samples of older
        // history and the 40 new ones, so history and period must lie in one run.
        vec_copy(st->disp_mem, x + n, kDispersionTaps - 1);

        if (t + n < kBlock) {
            vec_copy(out + t, dispersed, n);
        } else {
            // The tail is saved without postfiltering, as it belongs to the next block. With t =
            // 150 and n = 50, 30 samples fit, 20 are saved and syn_begin ends at 20.
            const int fits = kBlock - t;
            vec_copy(out + t, dispersed, fits);
            if (postfilter_off == 0) {
                melpe_postfilter(st, out, prev->lsf, par->lsf, rate);
            }
            vec_copy(st->sigsave, dispersed + fits, n - fits);
        }
        st->syn_begin = static_cast<int16_t>(t + n);
    }

    st->prev_lpc_gain = lpc_gain;
    st->prev_tilt = tilt;
    *prev = *par;
    st->syn_begin = static_cast<int16_t>(st->syn_begin - kBlock);
}

void melpe_synthesise_frames(melpe_decoder_state* state, melpe_frame_params* par, int frames, int16_t* out,
                             int postfilter_off, int rate) {
    for (int i = 0; i < frames; ++i) {
        int16_t* block = out + kBlock * i;
        melpe_synthesise_block(state, &par[i], block, postfilter_off, rate);
        // After the last block the tail stays in sigsave, and the caller has to place it at the
        // start of the next output.
        if (i + 1 < frames && state->syn_begin > 0) {
            vec_copy(block + kBlock, state->sigsave, state->syn_begin);
        }
    }
}
