// SuperframeFeatures: what the MELPe encoder sees of one speaker at
// 1200 bit/s, superframe by superframe, for training the 1200 bit/s
// codebooks and judging them.
//
// The speaker's 8000 Hz stream (loadSpeaker) runs through the codec's own
// front end at 1200 bit/s (noise pre-processor on, analysis of the three
// frames and the low-rate pitch and voicing smoothing) with one encoder
// state for the whole stream, starting `offset` samples in: analysed from
// sample 0, 180 and 360 the same speech falls into every frame position of
// the superframe. The front end does not depend on what the quantisers did
// before, so the records can be quantised afterwards with any codebooks
// (the trainer re-runs the encoder's quantisers over them in stream order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct FrameRecord1200 {
    int16_t lsf[10];     // Q15
    int16_t weight[10];  // Q11, lsf_weights of the LSFs' own predictor (before any unvoiced scaling)
    int16_t pitch;       // smoothed pitch, Q7
    int16_t gain[2];     // dB Q8
    uint8_t uv;          // the pattern's unvoiced flag
    uint8_t active;      // second gain at or above the speaker's activity threshold
};

struct SuperframeRecord {
    FrameRecord1200 f[3];

    int voiced() const { return (f[0].uv ? 0 : 1) + (f[1].uv ? 0 : 1) + (f[2].uv ? 0 : 1); }
    bool active() const { return f[0].active || f[1].active || f[2].active; }
    // 0..7: frame j voiced sets bit 2 - j (VUU = 4, UUV = 1).
    int pattern() const { return (f[0].uv ? 0 : 4) | (f[1].uv ? 0 : 2) | (f[2].uv ? 0 : 1); }
};

// Every whole 540-sample superframe of samples[offset..] through the
// front end; `active` not yet set.
std::vector<SuperframeRecord> analyseSuperframes(const std::vector<int16_t>& samples, size_t offset);

// Sets every frame's active flag against one threshold for all the
// streams of a speaker (activeThreshold of their second gains).
void markActive1200(std::vector<std::vector<SuperframeRecord>*> streams);
