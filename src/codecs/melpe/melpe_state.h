/*
 * Layout of the MELPe encoder state block. Only the encoder's own files
 * include this; callers see the opaque type of melpe.h and its size.
 *
 * The fields follow the order of the block: speech history, classifier
 * levels, analysis scratch, half-frame classifier histories of both low
 * rates, indices and parameter sets, pitch and voicing filter states,
 * quantiser memories, the noise pre-processor, the input filter. Work
 * buffers that carry nothing between frames live on the stack.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/filters.h"
#include "codecs/melpe/melpe.h"

enum {
    kSpeechBuffer = 1080,      /* 360 samples of history + up to four base frames */
    kPitchWork = 321,          /* analysis segment, centre at sample 160 */
    kPitchWorkSlack = 2,       /* the pitch searches read one sample past the segment */
    kHalfFrames1200 = 9,
    kHalfFrames600 = 11,
    kCandidates1200 = 8,
    kCandidates600 = 10,
    kHalfFrameBuffer = 220,
    kClassifierHistory = 130,
    kBandHistory = 141,
    kNppBins = 129,
    kNppFrame = 256,
    kNppOverlap = 76,
    kNppSubWindows = 8,
};

/* One half frame (90 samples) of the low-rate classifier. */
typedef struct {
    int16_t voicing_class;  /* 0 voiced, 1 unvoiced, 3 silence */
    int16_t level;          /* log10 energy, Q11 */
    int16_t zcr;            /* zero-crossing rate, Q15 */
    int16_t peakiness;      /* Q11 */
    int16_t best_corr;      /* largest candidate correlation, Q15 */
    int16_t best_lag;       /* its lag */
} halfframe_record;

/* Candidate lists: n lags ascending, their n correlations (Q15), n path
 * costs of the pitch tracker. */
typedef struct {
    int16_t lag[kCandidates1200];
    int16_t corr[kCandidates1200];
    int16_t cost[kCandidates1200];
} candidates_1200;

typedef struct {
    int16_t lag[kCandidates600];
    int16_t corr[kCandidates600];
    int16_t cost[kCandidates600];
} candidates_600;

/* Quantiser outputs of one coded frame. The 2400 bit/s fields are named;
 * the joint low-rate quantisers keep theirs in `low_rate`. */
typedef struct {
    int16_t pitch_code;
    int16_t gain_index[2];
    int16_t jitter_index;
    int16_t bpvc_index;
    int16_t uv_flag;
    int16_t lsf_index[4];
    int16_t fs_index;
    int16_t sync;
    int16_t low_rate[64];
    int16_t frame_uv[4];     /* unvoiced flags of the frames just coded */
    uint8_t* writer_byte;    /* bit writer position while packing */
    int16_t writer_bit;
} melpe_frame_indices;

/* A block-floating power: value = m 2^e, m in 16384..32767 (0 for zero). */
typedef struct {
    int16_t m;
    int16_t e;
} npp_pair;

/* Noise pre-processor state. */
typedef struct {
    int16_t first_call;        /* 1 until the first block has been handled */
    int16_t frame_count;       /* frames processed, up to 50 */
    int16_t frame_init;        /* the next frame initialises its per-bin memories */
    int16_t sub_count;         /* frame within the sub-window, 0..8 */
    int16_t sub_index;         /* sub-window slot, 0..7 */
    int16_t alpha_c;           /* smoothing correction, Q15 */
    int16_t xi_min;            /* a priori SNR floor, Q15 */
    int16_t qbar;              /* mean inverse degrees of freedom, Q15 */
    npp_pair n_tot;            /* total noise power */
    npp_pair snr_long;         /* long-term SNR */
    npp_pair snr_long_backup;
    npp_pair speech_energy;    /* long-term speech energy E_s */
    int16_t input[kNppFrame];
    int16_t overlap[kNppOverlap];
    npp_pair smoothed[kNppBins];       /* P_k */
    npp_pair moment1[kNppBins];
    npp_pair moment2[kNppBins];
    npp_pair noise_ref[kNppBins];      /* S_k */
    npp_pair noise_ref_sq[kNppBins];   /* S_k^2 */
    npp_pair act_min[kNppBins];        /* running minimum of the sub-window */
    npp_pair act_min_sub[kNppBins];
    int16_t min_flag[kNppBins];
    npp_pair sub_minima[kNppSubWindows][kNppBins];
    npp_pair p_min[kNppBins];
    npp_pair sigma2[kNppBins];         /* noise spectrum */
    npp_pair xi[kNppBins];             /* a priori SNR */
    int16_t q_absence[kNppBins];       /* running speech-absence probability, Q15 */
    npp_pair clean_amp[kNppBins];      /* A_k */
    int16_t lsa_gain[kNppBins];        /* Q15 */
    int16_t gain[kNppBins];            /* Q15 */
    int16_t* fft;                      /* the work area below */
    int16_t fft_area[514];             /* 257 int32 words */
} npp_state;

struct melpe_encoder_state {
    int16_t speech[kSpeechBuffer];
    int16_t speech_level;       /* classifier level references, log10 energy Q11 */
    int16_t background_level;
    int16_t spare[2];
    int16_t work[kPitchWork + kPitchWorkSlack + 1];  /* pitch work buffer / residual */

    halfframe_record rec1200[kHalfFrames1200];
    candidates_1200 cand1200[kHalfFrames1200];
    halfframe_record rec600[kHalfFrames600];
    candidates_600 cand600[kHalfFrames600];

    melpe_frame_indices indices;
    melpe_frame_params par[4];
    int16_t prev_freq600;       /* 600 bit/s pitch frequency memory, Hz Q6 */
    int16_t lpc600[4][10];      /* each frame's predictor for the 600 bit/s quantisers */

    int16_t pitch_prefilter[12];
    int16_t avg_pitch;          /* Q7 */
    int16_t prev_coarse_pitch;  /* Q7 */
    int16_t coarse_pitch;       /* Q7 */
    int16_t classifier_first;
    int16_t classifier_lowpass[12];
    int16_t classifier_prev[2];
    int16_t classifier_history[kClassifierHistory];

    int16_t band_history[5][kBandHistory];
    int16_t band_filter[5][12];
    int16_t envelope_mem[5][2];
    int16_t envelope_carry[5];

    int16_t prev_gain2400;      /* Q8 */
    int16_t pitch_history[3];   /* Q7 */
    int16_t final_prefilter[12];

    int16_t hf_filtered1200[kHalfFrameBuffer];
    int16_t hf_whitened1200[kHalfFrameBuffer];
    int16_t hf_filtered600[kHalfFrameBuffer];
    int16_t hf_whitened600[kHalfFrameBuffer];

    npp_state npp;

    int16_t prev_uv1200;         /* 1200 bit/s quantiser history */
    int16_t prev_log_pitch;      /* Q12 */
    int16_t prev_q_log_pitch;    /* Q12 */
    int16_t prev_last_uv1200;    /* previous coded frame's last unvoiced flag */
    int16_t prev_fs1200[10];
    int16_t prev_lsf_q[10];
    int16_t sync;
    int16_t low_rate_history[2][20];
    highpass_state highpass;

    /* Low-rate pitch and voicing smoothing. */
    int32_t voiced_run;
    int16_t smooth_pitch1200;    /* previous smoothed pitch, whole samples, Q7 */
    int16_t smooth_pitch600;
    int16_t smooth_last_uv600;   /* previous superframe's last-frame unvoiced flag at 600 */
    int16_t smooth_level1200;    /* previous frame-2 voicing level */
};

static_assert(sizeof(melpe_encoder_state) <= kMelpeEncoderStateBytes, "encoder state exceeds its block");
static_assert(alignof(melpe_encoder_state) <= 8, "encoder state needs more than int64 alignment");

/* The initial LSF vector, about k 0.08 of 4000 Hz (Q15). */
extern const int16_t kInitialLsf[10];
