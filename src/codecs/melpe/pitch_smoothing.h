/*
 * MELPe low-rate pitch and voicing smoothing: at 1200 and 600 bit/s, after
 * the three or four frame analyses of a coded frame and before quantising,
 * each frame's pitch is corrected against the pitch candidates of the
 * neighbouring half frames and the previous coded frame (doubling, halving
 * and jump errors); at 1200 bit/s the bandpass voicing of the frames is
 * smoothed too. Also keeps the classifier's speech and background levels.
 * Runs on the encoder's thread.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/melpe_state.h"

/* Candidate list seen through its three parts. */
typedef struct {
    int16_t* lag;
    int16_t* corr;
    int16_t* cost;
    int count;
} candidate_view;

void smooth_pitch_1200(melpe_encoder_state* state, melpe_frame_params* par);
void smooth_pitch_600(melpe_encoder_state* state, melpe_frame_params* par);

/* Level-transition tests around half frame a (records a - 2 .. a + 2). */
int offset_test(const halfframe_record* r, int a);
int onset_test(const halfframe_record* r, int a);

/* Candidate-path tracker over lists[0..n] (costs written back); the lag of
 * the cheapest first-list candidate in Q7. */
int16_t track_pitch(const candidate_view* lists, int n);
/* Position in the list of the candidate near pitch p (Q7). */
int nearest_candidate(int16_t p, const candidate_view* list);

/* |a - b| / max(a, b) in Q15; rel_diff_long with a 32-bit b. */
int16_t rel_diff(int16_t a, int16_t b);
int16_t rel_diff_long(int16_t a, int32_t b);
/* rel_diff of the larger against the nearest multiple of the smaller. */
int16_t multiple_rel_diff(int16_t a, int16_t b);
/* Power-domain smoothing of log level l towards x with factor b (Q15). */
int16_t level_smooth(int16_t l, int16_t b, int16_t x);
