/*
 * Layout of the MELPe decoder state block. Only the decoder's own files
 * include this; callers see the opaque type of melpe.h and its size.
 *
 * Fields in the order of the block: the synthesis memories (gain noise
 * estimate, filter histories, the previous frame's parameters and the
 * carried tail), the postfilter, the per-rate receiver histories and the
 * unpackers' scratch.
 */
#pragma once

#include <cstdint>

#include "codecs/melpe/filters.h"
#include "codecs/melpe/frame_2400.h"
#include "codecs/melpe/melpe.h"

enum {
    kSynthesisOrder = 10,
    kDispersionTaps = 65,
    kMaxPeriod = 160,
    kMinPeriod = 20,
    kTailRoom = kMaxPeriod,  /* a period runs at most 159 samples past a block */
    kBitBuffer = 81,
};

struct melpe_decoder_state {
    int16_t first_frame;          /* 1 until the first block */
    int16_t noise_gain;           /* background level estimate, dB Q8 */
    int16_t prev_lpc_gain;        /* Q15 */
    int16_t prev_tilt;            /* Q15 */
    int16_t tilt_mem;             /* the tilt filter's previous input */
    int16_t prev_scale;           /* previous period's gain scale, Q13 */
    int16_t syn_mem[kSynthesisOrder];
    int16_t ase_mem[kSynthesisOrder];
    int16_t disp_mem[kDispersionTaps - 1];

    melpe_frame_params prev_par;
    melpe_frame_params par[4];
    int16_t sigsave[kTailRoom];
    int16_t syn_begin;            /* samples of the current block already written */
    int16_t erase;
    int32_t seed;                 /* noise generator, 1..2^31-2 */

    int16_t pf_init;              /* 1 once the postfilter constants are chosen */
    int16_t pf_gamma_num;         /* Q15 */
    int16_t pf_gamma_den;         /* Q15 */
    int16_t pf_tilt;              /* Q15 */
    int16_t pf_prev_in;
    int16_t pf_gain;              /* Q14 */
    int16_t pf_mem[2 * kSynthesisOrder];  /* ten inputs, then ten outputs, newest first */
    wide_section_state eq_state1; /* the DC notch, with wide feedback: no DC level lingers */
    int16_t eq_state2[4];

    gain_memory_2400 gain2400;

    /* Low-rate receiver histories. */
    int16_t prev_fs[10];
    int16_t prev_uv1200;
    int16_t prev_lsf[10];
    int16_t gain_history1200[12];
    int16_t prev_pitch600;        /* Q7 */
    int16_t prev_freq600;         /* Hz Q6 */

    uint8_t bits[kBitBuffer + 1];
    melpe_frame_indices scratch[2];
};

static_assert(sizeof(melpe_decoder_state) <= kMelpeDecoderStateBytes, "decoder state exceeds its block");
static_assert(alignof(melpe_decoder_state) <= 8, "decoder state needs more than int64 alignment");
