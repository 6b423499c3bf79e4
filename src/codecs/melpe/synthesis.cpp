#include "codecs/melpe/synthesis.h"

#include "codecs/melpe/filters.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/lpc.h"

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

/* Postfilter weights of the current frame's LSFs in the four subframes. */
const int16_t kPostfilterWeights[4] = {4096, 12288, 20480, 28672};

/* Output sections: b0, b1, b2, a0, a1, a2 (Q13). */
const int16_t kOutputSection1[kSectionCoefficients] = {8192, -16384, 8192, -8192, 15838, -7664};
const int16_t kOutputSection2[kSectionCoefficients] = {8192, 16384, 8192, -8192, -14571, -6560};

constexpr int kSubframe = 45;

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
    const int32_t up = st->noise_gain + ((17691 + 1024) >> 11);
    const int32_t down = st->noise_gain - ((17749 + 256) >> 9);
    int32_t noise = gain > up ? up : (gain < down ? down : gain);
    st->noise_gain = clamp16(noise, 2560, 20480);

    const int32_t floor = st->noise_gain < 5120 ? st->noise_gain : 5120;
    const int32_t snr = gain - floor - 768;
    int32_t reduction = 1536;
    if (snr > 0) {
        const int16_t x = pow10_q12(sat16((snr * -819) >> 9), 14);
        const int16_t y = log10_q12(static_cast<int16_t>(16384 - x), 14);
        const int32_t r = (static_cast<int32_t>(y) * -5) >> 3;
        reduction = r < 1536 ? r : 1536;
    }
    return sat16(static_cast<int32_t>(gain) - reduction);
}

/* Bands reduced to 0/1.0 in place; the cut-off in Hz Q3 (0 unvoiced). */
int16_t voicing_cutoff(int16_t* bpvc) {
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
        s = 4 - ((norm32(e4) - 1) >> 1);
    }
    vec_shift(shifted, x, s, n);
    const int32_t e = vec_energy(shifted, n, 0);
    const int32_t log_gain = (static_cast<int32_t>(g) * 26214) >> 15;
    const int32_t log_n = log10_q12(static_cast<int16_t>(n), 0) - 2 * s * 1233;
    const int32_t half_log_e = log10_long_q11(e + 1, 0);
    return pow10_q12(sat16(log_gain + (log_n >> 1) - half_log_e), 13);
}

}  // namespace

int16_t melpe_random(int32_t* seed) {
    *seed = static_cast<int32_t>((int64_t{16807} * *seed) % 2147483647);
    return static_cast<int16_t>(*seed >> 16);
}

int16_t lpc_to_reflection(const int16_t* a, int16_t* rc) {
    int32_t c[kSynthesisOrder + 1];
    for (int i = 1; i <= kSynthesisOrder; ++i) {
        c[i] = a[i - 1];
    }
    int32_t product = 32767;
    for (int i = kSynthesisOrder; i >= 1; --i) {
        const int32_t k = clamp16(c[i], -4095, 4095); /* Q12 */
        rc[i - 1] = sat16(k * 8);
        const int32_t d = 4096 * 4096 - k * k; /* Q24, at least 8191 */
        product = (product * (d >> 9)) >> 15;
        int32_t next[kSynthesisOrder + 1];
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

void lpc_synthesis_filter(const int16_t* x, const int16_t* a, int16_t* y, int n, int16_t* mem) {
    int16_t past[kSynthesisOrder]; /* past[k - 1] = y[i - k] */
    for (int k = 0; k < kSynthesisOrder; ++k) {
        past[k] = mem[kSynthesisOrder - 1 - k];
    }
    for (int i = 0; i < n; ++i) {
        int32_t acc = static_cast<int32_t>(x[i]) * 4096 + 2048;
        for (int k = 0; k < kSynthesisOrder; ++k) {
            acc -= static_cast<int32_t>(a[k]) * past[k];
        }
        const int16_t v = sat16(acc >> 12);
        for (int k = kSynthesisOrder - 1; k > 0; --k) {
            past[k] = past[k - 1];
        }
        past[0] = v;
        y[i] = v;
    }
    for (int k = 0; k < kSynthesisOrder; ++k) {
        mem[kSynthesisOrder - 1 - k] = past[k];
    }
}

void melpe_excitation(int16_t* out, const int16_t* mag_in, int16_t cutoff, int n, int32_t* seed) {
    const int half = n >> 1;
    int16_t random_phase[kMaxPeriod / 2 + 1];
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
    int k_lo = (n * div_q15(static_cast<int16_t>((edge_lo * cutoff) >> 15), 32000)) >> 15;
    int k_hi = (n * div_q15(static_cast<int16_t>((edge_hi * cutoff) >> 15), 32000)) >> 15;
    if (k_hi > half)
        k_hi = half;
    if (k_lo > k_hi)
        k_lo = k_hi;

    int16_t mag[kMaxPeriod / 2 + 1];
    int16_t phase[kMaxPeriod / 2 + 1];
    int next_random = 0;
    for (int k = 0; k <= half; ++k) {
        const int16_t fixed = (k & 1) != 0 ? static_cast<int16_t>(n >> 1) : 0;
        if (k <= k_lo) {
            mag[k] = mag_in[k];
            phase[k] = fixed;
        } else if (k <= k_hi) {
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
            phase[k] = static_cast<int16_t>(r == 0 ? 0 : n - r);
        }
    }

    /* Inverse transform: DC and (for even n) the last harmonic count once,
     * the others twice. */
    const int16_t inv = div_q15(16, static_cast<int16_t>(n)); /* 16 / n, Q15 */
    for (int k = 0; k <= half; ++k) {
        const bool single = k == 0 || (k == half && (n & 1) == 0);
        mag[k] = static_cast<int16_t>((mag[k] * inv) >> (single ? 17 : 16));
    }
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
            acc = acc > kLimit ? kLimit : (acc < -kLimit ? -kLimit : acc);
        }
        out[i] = sat16((static_cast<int64_t>(acc) + 16384) >> 15);
    }
}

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
    if (par->uv_flag == 0 && st->erase == 0) {
        vec_mult10_q14(par->fs_mag, par->fs_mag, kVoicedMagWeights);
    }

    lsf_order_and_space(par->lsf, 409);
    int16_t a[kSynthesisOrder];
    lsf_to_lpc(par->lsf, a);
    int16_t rc[kSynthesisOrder];
    const int16_t lpc_gain = sqrt_q15(lpc_to_reflection(a, rc));
    const int16_t tilt = rc[0] < 0 ? static_cast<int16_t>(rc[0] >> 1) : 0;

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

        const int16_t sqrt_f = sqrt_q15(f);
        const int16_t cutoff = interp_q15(prev_cutoff, cur_cutoff, sqrt_f);

        const int16_t jitter = interp_q15(prev->jitter, par->jitter, f);
        const int32_t u = ((static_cast<int32_t>(melpe_random(&st->seed)) - 16384) * 32767) >> 14;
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
        vec_copy(pole_out, st->ase_mem, kSynthesisOrder);
        lpc_synthesis_filter(period, ase_den, pole_out + kSynthesisOrder, n, st->ase_mem);
        lpc_inverse_filter(pole_out + kSynthesisOrder, ase_num, period, n);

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
            int32_t acc = 16384;
            for (int k = 0; k < kDispersionTaps; ++k) {
                acc += static_cast<int32_t>(x[i + k]) * kDispersion[k];
            }
            dispersed[i] = sat16(acc >> 15);
        }
        vec_copy(st->disp_mem, x + n, kDispersionTaps - 1);

        if (t + n < kBlock) {
            vec_copy(out + t, dispersed, n);
        } else {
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
        const int32_t v = kPostfilterWeights[s];
        int16_t lsf[kSynthesisOrder];
        for (int k = 0; k < kSynthesisOrder; ++k) {
            lsf[k] = static_cast<int16_t>((v * cur_lsf[k] + (32767 - v) * prev_lsf[k] + 16384) >> 15);
        }
        int16_t a[kSynthesisOrder], rc[kSynthesisOrder];
        lsf_to_lpc(lsf, a);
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
            int32_t acc = static_cast<int32_t>(tilted) * 4096 + 2048;
            for (int k = 0; k < kSynthesisOrder; ++k) {
                acc += static_cast<int32_t>(num[k]) * in_mem[k] - static_cast<int32_t>(den[k]) * out_mem[k];
            }
            const int16_t out = sat16(acc >> 12);
            for (int k = kSynthesisOrder - 1; k > 0; --k) {
                in_mem[k] = in_mem[k - 1];
                out_mem[k] = out_mem[k - 1];
            }
            in_mem[0] = tilted;
            out_mem[0] = out;
            y[i] = out;
            sum_out += out < 0 ? -static_cast<int32_t>(out) : out;
        }
        int16_t gain = st->pf_gain;
        if (sum_out >= 64) {
            const int64_t q = (static_cast<int64_t>(sum_in) << 14) / sum_out;
            gain = static_cast<int16_t>(q > 32767 ? 32767 : q);
        }
        for (int i = 0; i < kSubframe; ++i) {
            const int32_t ramp = (gain * 730 * i + st->pf_gain * (32767 - 730 * i) + 16384) >> 15;
            x[i] = sat16((static_cast<int32_t>(y[i]) * ramp + 8192) >> 14);
        }
        st->pf_gain = gain;
    }
    vec_scale_q15(block, 28362, kBlock);
    biquad_sections(block, kOutputSection1, st->eq_state1, kBlock);
    biquad_sections(block, kOutputSection2, st->eq_state2, kBlock);
}
