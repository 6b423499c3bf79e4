/*
 * The codebooks of the 600 bit/s quantisers, generated into tables_600.cpp
 * (provisional values now; tools/melpe-train writes the trained ones); the
 * given means and first rows, and the rule-built pitch tables, are fixed and
 * kept in fixed_tables_600.cpp.
 *
 * LSF codebooks code the LSFs of two frames as one 20-value vector (the
 * first ten values belong to the earlier frame). Each set has a 20-value mean
 * (Q15, 1.0 = 4000 Hz) and its stages one after another: the first stage in
 * Q17 (four times the LSF scale), the later stages in Q19. There are eleven
 * sets: one for halves whose frames are both unvoiced (class 0; its reduced
 * form uses the first three of its four stages), and for each of the voiced
 * classes 1..5 a full and a reduced set.
 *
 * Gain codebooks hold eight gains per vector (gain[0], gain[1] of frames
 * 0..3, dB Q8); a quantised gain vector is the sum of one vector per stage.
 */
#pragma once

#include <cstdint>

enum {
    kLsfDim600 = 20,
    kGainDim600 = 8,
    kLsfClass0Vectors600 = 64 + 16 + 16 + 16,
    kLsfFullVectors600 = 128 + 32 + 16,
    kLsfReducedVectors600 = 64 + 32 + 16,
};

/* Class 0: stages of 64, 16, 16 and 16 vectors. */
extern const int16_t kLsfClass0Stages600[kLsfClass0Vectors600 * kLsfDim600];
/* Classes 1..5 (row c - 1), full: stages of 128, 32 and 16 vectors. */
extern const int16_t kLsfFullStages600[5][kLsfFullVectors600 * kLsfDim600];
extern const int16_t kLsfFullMeans600[5][kLsfDim600];
/* Classes 1..5 (row c - 1), reduced: stages of 64, 32 and 16 vectors. */
extern const int16_t kLsfReducedStages600[5][kLsfReducedVectors600 * kLsfDim600];
extern const int16_t kLsfReducedMeans600[5][kLsfDim600];

/* Gain codebooks: variant 0 (stage A 128, stage B 64 vectors), variant 1
 * (stage A 64, stage B 32), variant 2 (one stage of 512). */
extern const int16_t kGainA0_600[128 * kGainDim600];
extern const int16_t kGainB0_600[64 * kGainDim600];
extern const int16_t kGainA1_600[64 * kGainDim600];
extern const int16_t kGainB1_600[32 * kGainDim600];
extern const int16_t kGain2_600[512 * kGainDim600];

/* The given mean and first stage-1 vector of class 0, and the given first
 * vector of each gain codebook (A0, B0, A1, B1, 2): the trainer loads them
 * first and never moves them. */
extern const int16_t kLsfClass0Mean600[kLsfDim600];
extern const int16_t kLsfClass0FirstRow600[kLsfDim600];
extern const int16_t kGainFirstRows600[5][kGainDim600];

/* Pitch tables: periods (Q7 samples) log-uniform from 20 to 160 samples and
 * their frequencies (Hz Q6, 400 down to 50 Hz), entry i of a table of n
 * being 2560 * 8^(i / (n - 1)) and 25600 / 8^(i / (n - 1)), rounded. Entry
 * 32 of the 64-entry pair (7361, 8903) is where both sides' pitch memories
 * start. */
extern const int16_t kPitchP64_600[64];
extern const int16_t kPitchF64_600[64];
extern const int16_t kPitchP32_600[32];
extern const int16_t kPitchF32_600[32];
