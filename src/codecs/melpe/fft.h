/*
 * Fixed-point FFTs with block floating point. Data are interleaved complex
 * int16 pairs (re, im). The transforms scale down as they go so that no
 * value overflows and return how many right shifts they applied: the true
 * transform is the output times 2^shifts.
 */
#pragma once

#include <cstdint>

/* 256-point complex FFT in place over x[0..511]. direction > 0: forward
 * (e^{-j...}); direction < 0: inverse without the 1/256 factor (the forward
 * transform followed by reversing bins 1..255). Returns the shift count. */
int fft256(int16_t* x, int direction);

/* Spectrum of 512 real samples x[0..511], in place: bins 0..255 as
 * interleaved (re, im), bin 0 holding the sum of all samples with imaginary
 * part 0. Returns the shift count. */
int fft_real512(int16_t* x);
