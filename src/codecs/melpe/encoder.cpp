/*
 * Encodes PCM frames into MELPe bit streams, choosing the path by bit rate. 600 bit/s leaves at
 * once for its own encoder; 1200 and 2400 share the front end, then quantise, pack and finally
 * shift the history kept in the encoder state. The multi-frame loop calls the single-frame routine
 * and returns the bytes written.
 */
#include "codecs/melpe/frame_2400.h"
#include "codecs/melpe/front_end.h"
#include "codecs/melpe/melpe.h"
#include "codecs/melpe/melpe_state.h"
#include "codecs/melpe/quantiser_1200.h"
#include "codecs/melpe/quantiser_2400.h"
#include "codecs/melpe/quantiser_600.h"

int melpe_encode(melpe_encoder_state* state, int16_t* samples, int preprocess_off, int rate, uint8_t* out) {
    const int16_t r16 = static_cast<int16_t>(rate);
    if (r16 == 600) {
        return melpe_encode_600(state, samples, preprocess_off, out);
    }
    if (r16 != 2400 && r16 != 1200) {
        return 0;
    }
    int16_t lpc[4][10];
    encode_front_end(state, samples, preprocess_off, rate, lpc);
    if (r16 == 1200) {
        indices_1200 idx = {};
        quantise_superframe_1200(state, &kTables1200, &idx);
        pack_1200(state, &idx, out);
        encode_shift_history(state, rate);
        return kFrameBytes1200;
    }
    quantise_frame_2400(state, lpc[0], &kTables2400, nullptr);
    // Works on the indices held in the state, so it has to run before pack_2400 writes them out.
    fec_2400(&state->indices);
    pack_2400(state, &state->indices, out);
    encode_shift_history(state, rate);
    return kFrameBytes2400;
}

int melpe_encode_frames(melpe_encoder_state* state, int16_t* samples, int count, int preprocess_off, int rate,
                        uint8_t* out, int capacity) {
    const int frame_bytes = melpe_frame_bytes(rate);
    const int frame_samples = melpe_frame_samples(rate);
    if (frame_bytes == 0 || count <= 0 || capacity <= 0) {
        return 0;
    }
    int written = 0;
    // Codes whole frames only. With 180-sample frames, a count of 400 gives two frames and leaves
    // the last 40 samples unread.
    for (int at = 0; at + frame_samples <= count && written + frame_bytes <= capacity; at += frame_samples) {
        const int n = melpe_encode(state, samples + at, preprocess_off, rate, out + written);
        if (n == 0) {
            break;
        }
        written += n;
    }
    return written;
}
