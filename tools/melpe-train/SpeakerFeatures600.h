// SpeakerFeatures600: what the 600 bit/s MELPe encoder sees of one speaker,
// superframe by superframe (four frames, 720 samples), for training its
// codebooks and judging them.
//
// The stream runs through the codec's own front end at 600 bit/s (noise
// pre-processor on, pitch smoothing over the superframe) with one encoder
// state from `offset` on, and each superframe's voicing is snapped and its
// coding mode chosen by the encoder's own quant_voicing_600 and mode_600.
// Analysing the same stream from offsets 0, 180, 360 and 540 shows the
// trainer every frame in each of the four positions of a superframe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/melpe/quantiser_600.h"

struct Superframe600 {
    int16_t lsf[4][10];     // unquantised LSFs, Q15
    int16_t weight[4][10];  // their weights as the LSF search scales them
    int16_t gain[8];        // gain[0], gain[1] of frames 0..3, dB Q8
    melpe_indices_600 idx;  // voicing entry, mode, half classes, reduced flags
    uint8_t active[4];      // per frame, against the speaker's threshold
    // With codebooks only:
    int16_t lsfQ[4][10];    // quantised LSFs, Q15
    int16_t gainQ[8];       // quantised gains, dB Q8
};

// Every whole superframe of samples[offset..] through the 600 bit/s front
// end, voicing and mode, and, when `tables` is not null, the encoder's LSF,
// pitch and gain quantisers with those codebooks. Frames are marked active
// against activeThreshold of the speaker's second gains of this analysis.
std::vector<Superframe600> analyseStream600(const std::vector<int16_t>& samples, size_t offset,
                                            const melpe_tables_600* tables);

// Whether either frame of half h (frames 2h, 2h + 1) is active.
inline bool halfActive(const Superframe600& s, int h) { return s.active[2 * h] || s.active[2 * h + 1]; }
