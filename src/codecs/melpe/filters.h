/*
 * MELPe filters: second-order sections in Q13 (with int16 or with wide
 * feedback), the encoder's input high-pass filter, the LPC inverse
 * (analysis) filter and the envelope filter of the bandpass voicing
 * analysis. All run in place where stated and keep their history in
 * caller-owned state.
 */
#pragma once

#include <cstdint>

/* Six Q13 coefficients per section: b0, b1, b2, a0 (-8192, not read), a1,
 * a2, for y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] + a1 y[n-1] + a2 y[n-2]. */
enum { kSectionCoefficients = 6, kSectionState = 4 };

/* Sixth-order filters, three sections each. */
extern const int16_t kPitchLowpass[3 * kSectionCoefficients];     /* 0-1000 Hz */
extern const int16_t kBandFilters[5][3 * kSectionCoefficients];   /* voicing bands 0..4 */
extern const int16_t kHighpassSections[3 * kSectionCoefficients]; /* the input filter */

/* One second-order section over x[0..n-1] in place. state holds x[n-2],
 * x[n-1], y[n-2], y[n-1] (outputs saturated) and is advanced. */
void biquad_sections(int16_t* x, const int16_t* coef, int16_t* state, int n);
/* Three sections in cascade: coef holds 18 values, state 12. */
void sixth_order_filter(int16_t* x, const int16_t* coef, int16_t* state, int n);
/* A sixth-order filter over n samples whose first `advance` samples move the
 * filter in time; the state is that after the first part. */
void sixth_order_filter_lookahead(int16_t* x, const int16_t* coef, int16_t* state, int advance, int n);

/* A second-order section that feeds back its int32 accumulators (the output
 * in Q13, before rounding) instead of its rounded int16 outputs; its state is
 * x[n-2], x[n-1], acc[n-2], acc[n-1]. For a high-pass section with poles close
 * to DC, int16 feedback makes every constant output inside a dead band a
 * fixed point (|y| <= 227 for the decoder's DC notch, a1 + a2 = 8174): the
 * output keeps a DC level. With wide feedback such a level decays to below
 * one least significant bit. */
typedef struct {
    int16_t x[2];
    int32_t acc[2];
} wide_section_state;

/* One such section over x[0..n-1] in place:
 * acc = b0 x[n] + b1 x[n-1] + b2 x[n-2] + ((a1 acc[n-1] + a2 acc[n-2]) >> 13)
 * (the feedback products in 64 bits, acc saturated to 32 bits), y[n] =
 * sat16((acc + 4096) >> 13). The state is advanced. */
void wide_section(int16_t* x, const int16_t* coef, wide_section_state* state, int n);

/* Input high-pass state: its three sections. */
typedef struct {
    wide_section_state section[3];
} highpass_state;

/* The encoder's input filter over exactly 180 samples (in and out may be
 * the same buffer): the inputs with their lowest bit cleared through the
 * three kHighpassSections as wide sections. */
void input_highpass(const int16_t* in, int16_t* out, highpass_state* state);

/* y[i] = sat((4096 x[i] + sum a_j x[i-j] + 2048) >> 12) for i = 0..n-1; x[-10..-1]
 * must be readable. Runs from the last sample down, so y may equal x. */
void lpc_inverse_filter(const int16_t* x, const int16_t* a, int16_t* y, int n);

/* All-pole (synthesis) filter y[i] = sat((4096 x[i] - sum a_j y[i-j] + 2048)
 * >> 12) over n samples; mem holds the ten previous outputs (mem[9] the
 * newest) and is advanced. y may equal x. */
void lpc_synthesis_filter(const int16_t* x, const int16_t* a, int16_t* y, int n, int16_t* mem);

/* Envelope filter in place over n samples: x[-2] and x[-1] hold the two
 * previous outputs, prev_in the input before x[0]; the rectified input
 * (|x|, with |-32768| = 32767) is differentiated and passed through a
 * resonator. */
void envelope_filter(int16_t* x, int16_t prev_in, int n);
