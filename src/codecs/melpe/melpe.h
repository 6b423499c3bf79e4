/*
 * MELPe: the fixed-point MELPe vocoder for 8000 Hz mono 16-bit speech at
 * 2400, 1200 and 600 bit/s.
 *
 * Procedural and self-contained: no heap, no writable globals, no error
 * codes (the entries return how much they wrote, 0 for a rate they do not
 * code). All state lives in blocks the caller allocates after asking their
 * size, so any number of encoders and decoders run side by side. A block
 * must not be moved or copied after its init function (the encoder's block
 * points into itself), and one block must not be used by two threads at
 * once; different blocks are independent.
 *
 * Frame geometry: a base frame is 180 samples (22.5 ms); a coded frame
 * carries 1 (2400 bit/s), 3 (1200 bit/s) or 4 (600 bit/s) base frames in
 * 7, 11 or 7 bytes. All three rates are coded; the entries refuse any
 * other rate (they return 0 and write nothing).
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
typedef struct melpe_decoder_state melpe_decoder_state;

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
void melpe_decoder_init(melpe_decoder_state* state);

/* Encodes one coded frame: melpe_frame_samples(rate) samples into
 * melpe_frame_bytes(rate) bytes at out. With preprocess_off 0 the noise
 * pre-processor runs and overwrites the samples with its output; with 1 they
 * are left as they were. At 1200 bit/s the three base frames are coded
 * jointly and the state carries their pitch and LSF history to the next
 * superframe. Returns the bytes written; 0 (nothing written, the state
 * untouched) for a rate not coded. */
int melpe_encode(melpe_encoder_state* state, int16_t* samples, int preprocess_off, int rate, uint8_t* out);

/* Decodes one coded frame of melpe_frame_bytes(rate) bytes into
 * melpe_frame_samples(rate) samples at out (180 at 2400 bit/s, 540 at 1200
 * bit/s: three base frames of one superframe). Every byte pattern decodes:
 * single bit errors in the protected bits of unvoiced frames are corrected,
 * frames that cannot be used repeat the previous parameters, and at 1200
 * bit/s a damaged voicing code is recovered from the superframe's spare
 * bits, after which its pitch, gains and LSFs are smoothed. postfilter_off
 * non-zero skips the postfilter; tail_capacity (normally the frame's sample
 * count) limits how much of the synthesis tail carried from the previous
 * frame is copied to the start of out (the rest of that stretch is silence).
 * Returns the samples written; 0 (nothing written, the state untouched) for a
 * rate not decoded. */
int melpe_decode(melpe_decoder_state* state, int16_t* out, int postfilter_off, int tail_capacity, int rate,
                 const uint8_t* data);

/* Runs of frames. melpe_encode_frames codes the whole coded frames among
 * `count` samples whose bytes fit in `capacity`, and returns the bytes
 * written (the samples of a partial frame at the end are not coded).
 * melpe_decode_frames decodes the whole coded frames among `bytes` bytes whose
 * samples fit in `capacity`, and returns the samples written (frames that do
 * not fit, and a partial frame at the end, are not decoded). Both return 0
 * for a rate not coded. */
int melpe_encode_frames(melpe_encoder_state* state, int16_t* samples, int count, int preprocess_off, int rate,
                        uint8_t* out, int capacity);
int melpe_decode_frames(melpe_decoder_state* state, const uint8_t* data, int bytes, int postfilter_off, int rate,
                        int16_t* out, int capacity);

/* Coded-frame geometry by rate: samples (180, 540, 720), duration in ms
 * (22.5, 67.5, 90.0) and bytes (7, 11, 7); 0 for any other rate. */
int melpe_frame_samples(int rate);
double melpe_frame_ms(int rate);
int melpe_frame_bytes(int rate);

/* Base frames per coded frame (1, 3, 4); 0 for any other rate. */
int melpe_base_frames(int rate);
