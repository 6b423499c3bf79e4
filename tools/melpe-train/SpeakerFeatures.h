// SpeakerFeatures: what the MELPe encoder sees of one speaker, frame by
// frame, for training its 2400 bit/s codebooks and judging them.
//
// A speaker's files are read, brought to 8000 Hz by the Decimator and
// joined into one continuous stream, which runs through the codec's own
// front end (noise pre-processor on, as the codec classes run it) exactly
// as the encoder runs: one encoder state for the whole stream. With a set of
// codebooks the frame is also quantised by the encoder's own 2400 bit/s
// quantiser, which yields the Fourier-magnitude targets (they come from the
// quantised LSFs) and the quantised values for judging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CorpusManifest.h"
#include "codecs/melpe/quantiser_2400.h"

struct FrameFeatures {
    int16_t lsf[10];        // unquantised LSFs, Q15
    int16_t weight[10];     // their weights, Q11
    int16_t gain;           // second half-frame gain, dB Q8
    uint8_t voiced;         // the 2400 bit/s voicing decision
    uint8_t active;         // speech rather than a pause (markActive)
    // With codebooks only:
    int16_t lsfQ[10];       // quantised LSFs, Q15
    int16_t fsTarget[10];   // weighted Fourier magnitudes searched, Q13
    int16_t fsQ[10];        // the entry chosen
};

// The speaker's files as one 8000 Hz stream, or nothing with *error set
// (an unreadable file, a format or rate the Decimator does not take).
std::optional<std::vector<int16_t>> loadSpeaker(const CorpusSpeaker& speaker, std::string* error);

// Every whole 180-sample frame of the stream through the front end and,
// when `tables` is not null, the 2400 bit/s quantiser.
std::vector<FrameFeatures> analyseStream(const std::vector<int16_t>& samples, const melpe_tables_2400* tables);

// The second gain (dB Q8) from which a frame counts as active: 30 dB below
// the 95th percentile of `gains`, and at least 20 dB.
int32_t activeThreshold(std::vector<int16_t> gains);

// Marks as active the frames whose second gain is at most 30 dB below the
// speaker's 95th-percentile second gain and at least 20 dB: the pauses
// between words and the silence around prompts are left out.
void markActive(std::vector<FrameFeatures>& frames);
