/*
 * MELPe Fourier-magnitude vector quantisation: the ten harmonic magnitudes
 * are weighted (more weight on the low harmonics) and matched against a
 * codebook of weighted magnitude vectors (Q13) by plain squared error, the
 * first entry winning ties. The 2400 bit/s codebook of 256 entries also
 * serves 1200 bit/s, and the decoders read it as magnitudes.
 *
 * The search takes its codebook as an argument so that the codebook trainer
 * assigns vectors exactly as the encoder does. Pure functions; any thread.
 */
#pragma once

#include <cstdint>

/* Weights of the ten harmonics, Q14. */
extern const int16_t kFourierWeights[10];

typedef struct {
    int16_t size;          /* entries */
    const int16_t* book;   /* size x 10, Q13 */
} fs_codebook;

/* The 256-entry codebook. */
extern const fs_codebook kFourierCodebook2400;

/* weighted[k] = (mag[k] kFourierWeights[k]) >> 14. */
void fourier_weight(int16_t* weighted, const int16_t* mag);

/* Index of the entry of `cb` nearest to the weighted magnitudes (sum of
 * squared differences, exact); the first on ties. */
int16_t fs_vq_search_in(const fs_codebook* cb, const int16_t* mag);

/* Full search of the 256-entry codebook: the index, and mag_q = the entry. */
void fs_vq_2400(const int16_t* mag, int16_t* mag_q, int16_t* index);
