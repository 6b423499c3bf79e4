/*
 * Reports the state block sizes, puts an encoder block into its starting state and gives the
 * coded-frame geometry for each rate. A caller asks for the size, allocates, then initialises
 * before encoding. Sample counts and durations both derive from melpe_base_frames, while byte
 * counts have their own table.
 */
#include "codecs/melpe/melpe.h"

#include <cstring>

#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/melpe_state.h"

// Ascending and almost evenly spaced by 2621, about 320 Hz, so the LSF history starts as a valid
// ordered vector.
const int16_t kInitialLsf[10] = {2620, 5241, 7862, 10483, 13104, 15724, 18345, 20966, 23587, 26208};

void melpe_encoder_size(int* out) {
    *out = kMelpeEncoderStateBytes;
}

void melpe_decoder_size(int* out) {
    *out = kMelpeDecoderStateBytes;
}

namespace {

void initRecords(halfframe_record* rec, int n) {
    for (int i = 0; i < n; ++i) {
        rec[i].voicing_class = 1;
        rec[i].level = 5734;
        rec[i].zcr = 16384;
        rec[i].peakiness = 2048;
        rec[i].best_corr = 6554;
        rec[i].best_lag = 50;
    }
}

}  // namespace

void melpe_encoder_init(melpe_encoder_state* state) {
    // Must precede the assignments below; fields they do not set, such as the 1200 bit/s candidate
    // correlations, rely on this zero.
    std::memset(static_cast<void*>(state), 0, kMelpeEncoderStateBytes);
    melpe_encoder_state* s = state;
    s->speech_level = 10240;
    s->background_level = 6144;

    initRecords(s->rec1200, kHalfFrames1200);
    initRecords(s->rec600, kHalfFrames600);
    /* Candidate correlations before the first superframe: 0 at 1200 bit/s
     * (the first smoothing reads them as "no evidence"), 32767 at 600 bit/s. */
    for (int i = 0; i < kHalfFrames1200; ++i) {
        vec_fill(s->cand1200[i].lag, 50, kCandidates1200);
    }
    for (int i = 0; i < kHalfFrames600; ++i) {
        vec_fill(s->cand600[i].lag, 50, kCandidates600);
        vec_fill(s->cand600[i].corr, 32767, kCandidates600);
    }
    s->prev_freq600 = 8903;

    s->avg_pitch = 6400;
    s->prev_coarse_pitch = 6400;
    s->coarse_pitch = 6400;
    s->classifier_first = 1;
    vec_fill(s->pitch_history, 6400, 3);

    s->npp.first_call = 1;
    // Points into this same block, so a byte copy of the block would still refer to the original's
    // area.
    s->npp.fft = s->npp.fft_area;

    s->prev_uv1200 = 1;
    s->prev_log_pitch = 6963;
    s->prev_q_log_pitch = 6963;
    s->prev_last_uv1200 = 1;
    vec_fill(s->prev_fs1200, 8192, 10);
    vec_copy(s->prev_lsf_q, kInitialLsf, 10);

    /* The smoothers start from 50.0 samples with an unvoiced past. */
    s->smooth_pitch1200 = 6400;
    s->smooth_pitch600 = 6400;
    s->smooth_last_uv600 = 1;
}

int melpe_base_frames(int rate) {
    switch (static_cast<int16_t>(rate)) {
        case 2400: return 1;
        case 1200: return 3;
        case 600: return 4;
        default: return 0;
    }
}

int melpe_frame_samples(int rate) {
    // 1200 gives 3 * 180 = 540; an unknown rate gives 0.
    return melpe_base_frames(rate) * kMelpeBaseFrame;
}

double melpe_frame_ms(int rate) {
    return melpe_base_frames(rate) * 22.5;
}

int melpe_frame_bytes(int rate) {
    // Whole bytes per frame: 1200 bit/s over 67.5 ms is 81 bits, hence 11 bytes; the other two
    // rates need 54 bits, hence 7.
    switch (static_cast<int16_t>(rate)) {
        case 2400: return 7;
        case 1200: return 11;
        case 600: return 7;
        default: return 0;
    }
}
