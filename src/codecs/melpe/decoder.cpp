/*
 * Drives the receiver from coded bytes to samples. melpe_decode first hands out the tail carried
 * over from the previous block, then unpacks the frame for its rate and synthesises behind that
 * tail; melpe_decode_frames repeats this over a buffer. Everything carried between frames lives in
 * the state block, so it must be initialised once and then given the frames of one stream in
 * order.
 */
#include <cstring>

#include "codecs/melpe/decoder_state.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/frame_2400.h"
#include "codecs/melpe/melpe.h"
#include "codecs/melpe/synthesis.h"
#include "codecs/melpe/unpack_1200.h"
#include "codecs/melpe/unpack_600.h"

namespace {

/* The unpacker of a 2400 bit/s frame over the decoder's gain memory and
 * previous parameters; returns 1 when the frame was concealed. */
int16_t unpack_frame_2400(melpe_decoder_state* st, const uint8_t* data) {
    return unpack_2400(data, &st->gain2400, &st->prev_par, &st->par[0]);
}

}  // namespace

void melpe_decoder_init(melpe_decoder_state* state) {
    // Clears the full public block size, not just the struct, so the caller must supply all
    // kMelpeDecoderStateBytes.
    std::memset(static_cast<void*>(state), 0, kMelpeDecoderStateBytes);
    melpe_decoder_state* s = state;
    s->first_frame = 1;
    s->noise_gain = 2560;
    s->prev_lpc_gain = 32767;
    s->prev_par.pitch = 6400;
    for (int k = 0; k < 10; ++k) {
        // Ten evenly spaced LSFs: 2979 is about 32768 / 11, and the last, 29790, still fits in 16
        // bits.
        s->prev_par.lsf[k] = static_cast<int16_t>(2979 * (k + 1));
    }
    vec_fill(s->prev_par.fs_mag, 8192, 10);
    // The generator runs over 1 to 2^31-2, so the zero left by the memset would be out of range.
    s->seed = 1;
    s->pf_gain = 16384;
    vec_fill(s->prev_fs, 8192, 10);
    s->prev_uv1200 = 1;
    vec_copy(s->prev_lsf, kInitialLsf, 10);
    vec_fill(s->gain_history1200, 2560, 12);
    s->prev_pitch600 = 7361;
    s->prev_freq600 = 8903;
}

int melpe_decode(melpe_decoder_state* state, int16_t* out, int postfilter_off, int tail_capacity, int rate,
                 const uint8_t* data) {
    melpe_decoder_state* st = state;
    const int16_t r16 = static_cast<int16_t>(rate);
    if (r16 != 2400 && r16 != 1200 && r16 != 600) {
        /* A refused frame leaves the caller's samples and the carried tail
         * alone. */
        return 0;
    }
    if (st->syn_begin > 0) {
        const int tail = st->syn_begin;
        // With a tail of 40 and a capacity of 30, 30 samples are copied, the other 10 move to the
        // front of sigsave, and out[30..39] is zeroed below.
        const int copied = tail_capacity < 0 ? 0 : (tail_capacity < tail ? tail_capacity : tail);
        vec_copy(out, st->sigsave, copied);
        if (copied < tail) {
            vec_copy(st->sigsave, st->sigsave + copied, tail - copied);
        }
    }
    st->erase = 0;
    if (st->syn_begin > 0 && tail_capacity < st->syn_begin) {
        /* The block is synthesised after the whole tail; what was not copied
         * is silence rather than stale samples. */
        const int copied = tail_capacity < 0 ? 0 : tail_capacity;
        vec_zero(out + copied, st->syn_begin - copied);
    }
    if (r16 == 1200) {
        st->erase = melpe_unpack_1200(st, data);
        melpe_synthesise_frames(st, st->par, 3, out, postfilter_off, 1200);
        return 3 * kMelpeBaseFrame;
    }
    if (r16 == 600) {
        return melpe_decode_600(st, out, postfilter_off, data);
    }
    st->erase = unpack_frame_2400(st, data);
    melpe_frame_indices fields = {};
    unpack_fields_2400(data, &fields);
    // Set after unpack_2400 has filled par[0], so that synthesis sees the flag taken from the
    // received pitch code.
    st->par[0].uv_flag = pitch_code_meaning(fields.pitch_code) == kPitchCodeUnvoiced ? 1 : 0;
    melpe_synthesise_block(st, &st->par[0], out, postfilter_off, rate);
    return kMelpeBaseFrame;
}

int melpe_decode_frames(melpe_decoder_state* state, const uint8_t* data, int bytes, int postfilter_off, int rate,
                        int16_t* out, int capacity) {
    const int frame_bytes = melpe_frame_bytes(rate);
    const int frame_samples = melpe_frame_samples(rate);
    if (frame_bytes == 0 || bytes <= 0 || capacity <= 0) {
        return 0;
    }
    int written = 0;
    // Only whole frames that also fit the remaining room are decoded: two and a half frames of
    // data give two frames of samples, and the rest is left unread.
    for (int at = 0; at + frame_bytes <= bytes && written + frame_samples <= capacity; at += frame_bytes) {
        const int n = melpe_decode(state, out + written, postfilter_off, frame_samples, rate, data + at);
        if (n == 0) {
            break;
        }
        written += n;
    }
    return written;
}
