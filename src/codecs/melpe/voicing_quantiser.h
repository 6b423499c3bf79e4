/*
 * MELPe bandpass voicing quantiser: five strengths (Q14) to an unvoiced flag
 * and a 4-bit code of bands 1..4 (band 1 in the most significant bit), and
 * back.
 */
#pragma once

#include <cstdint>

/* Quantises bpvc[0..bands-1] in place to 0 or 16384 and writes the code;
 * returns 1 (unvoiced: all zero, code 0) when band 0 is below 0.6. Band 4
 * alone is not sent: code 1 becomes 0. */
int16_t quant_bpvc(int16_t* bpvc, int16_t* index, int bands);

/* Strengths of a code: band 0 is 16384 unless unvoiced; bands 1..4 follow
 * the code's bits, all 0 when unvoiced or for code 1. */
void dequant_bpvc(int16_t* bpvc, int16_t index, int16_t uv_flag, int bands);
