/*
 * MELPe uniform scalar quantiser: n + 1 levels lo + i step between lo and hi,
 * decided at the midpoints, where step = div_q15(hi - lo, n_q) and n_q is n
 * written in a fixed-point format of the caller's choice. The pitch, the
 * gains and the low-rate pitch use it, and the decoders use its inverse.
 * Pure functions; any thread.
 */
#pragma once

#include <cstdint>

/* Quantises *value in place and writes the level's index (0..n).
 *
 * precise = 1: the comparison runs s bits finer than the value (the step is
 * in that finer scale) and the level is ((lo << s) + index step) >> s.
 * precise = 0: the step is first brought to the value's scale (step >> s)
 * and the level is lo + index (step >> s).
 *
 * Values below the first threshold give index 0, values at or above the
 * last give index n. */
void quant_uniform(int16_t* value, int16_t* index, int16_t lo, int16_t hi, int16_t n, int16_t n_q, int precise,
                   int16_t s);

/* The level of an index: (index div_q15(hi - lo, n_q) + (lo << s)) >> s. */
void dequant_uniform(int16_t index, int16_t* value, int16_t lo, int16_t hi, int16_t n_q, int16_t s);
