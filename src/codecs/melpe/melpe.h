/*
 * MELPe: the fixed-point MELPe vocoder for 8000 Hz mono 16-bit speech at
 * 2400, 1200 and 600 bit/s.
 *
 * Procedural and self-contained: no heap, no writable globals, no error
 * codes. All state lives in blocks the caller allocates after asking their
 * size, so any number of encoders and decoders run side by side. A block
 * must not be moved or copied after its init function (the encoder's block
 * points into itself), and one block must not be used by two threads at
 * once; different blocks are independent.
 *
 * Frame geometry: a base frame is 180 samples (22.5 ms); a coded frame
 * carries 1 (2400 bit/s), 3 (1200 bit/s) or 4 (600 bit/s) base frames in
 * 7, 11 or 7 bytes.
 */
#pragma once

#include <cstdint>

/* Per-base-frame parameters: thirty int16 in this order. */
typedef struct {
    int16_t pitch;       /* pitch period in samples, Q7 (20.0..160.0; 6400 = 50.0) */
    int16_t lsf[10];     /* line spectral frequencies, Q15, 1.0 = 4000 Hz, ascending */
    int16_t gain[2];     /* gains of the two half frames, dB Q8 */
    int16_t jitter;      /* period jitter fraction, Q15 (0 or 8192) */
    int16_t bpvc[5];     /* bandpass voicing strengths, Q14 (0..16384) */
    int16_t uv_flag;     /* 1 = unvoiced */
    int16_t fs_mag[10];  /* Fourier magnitudes of the first ten harmonics, Q13 */
} melpe_frame_params;

/* Opaque state blocks; only their sizes are part of the interface. */
typedef struct melpe_encoder_state melpe_encoder_state;

enum {
    kMelpeEncoderStateBytes = 24864,
    kMelpeDecoderStateBytes = 1512,
    kMelpeBaseFrame = 180,
};

/* Write the block sizes: 24864 and 1512 bytes. */
void melpe_encoder_size(int* out);
void melpe_decoder_size(int* out);

/* Clears the whole block, then sets every field to its initial value. The
 * block need not be cleared by the caller; init is the only reset. */
void melpe_encoder_init(melpe_encoder_state* state);

/* Coded-frame geometry by rate: samples (180, 540, 720), duration in ms
 * (22.5, 67.5, 90.0) and bytes (7, 11, 7); 0 for any other rate. */
int melpe_frame_samples(int rate);
double melpe_frame_ms(int rate);
int melpe_frame_bytes(int rate);

/* Base frames per coded frame (1, 3, 4); 0 for any other rate. */
int melpe_base_frames(int rate);
