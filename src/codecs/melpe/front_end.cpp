/*
 * Prepares one coded frame for quantising. The samples are high-passed into the state's speech
 * buffer, and the analysis then reads windows of that buffer, the first of which begins in speech
 * kept from earlier calls. encode_shift_history must therefore run between coded frames, with the
 * same rate, or the next windows start on the wrong speech.
 */
#include "codecs/melpe/front_end.h"

#include "codecs/melpe/analysis.h"
#include "codecs/melpe/filters.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/noise_preprocessor.h"
#include "codecs/melpe/pitch_smoothing.h"

void encode_front_end(melpe_encoder_state* state, int16_t* samples, int preprocess_off, int rate, int16_t lpc[][10]) {
    const int frames = melpe_base_frames(rate);
    if (frames == 0) {
        return;
    }
    const int16_t r16 = static_cast<int16_t>(rate);
    if (preprocess_off == 0) {
        for (int b = 0; b < frames; ++b) {
            melpe_noise_preprocess(state, samples + kMelpeBaseFrame * b, samples + kMelpeBaseFrame * b, rate);
        }
    }
    for (int j = 0; j < frames; ++j) {
        // The write position differs at 2400, but at any rate the filter has to run before
        // analyse_frame reads the buffer.
        const int at = r16 == 2400 ? 231 : 360 + kMelpeBaseFrame * j;
        input_highpass(samples + kMelpeBaseFrame * j, state->speech + at, &state->highpass);
        analyse_frame(state, state->speech + kMelpeBaseFrame * j, &state->par[j], j, rate, lpc[j]);
        if (r16 == 600) {
            vec_copy(state->lpc600[j], lpc[j], 10);
        }
    }
    if (r16 == 1200) {
        smooth_pitch_1200(state, state->par);
    } else if (r16 == 600) {
        smooth_pitch_600(state, state->par);
    }
}

const int16_t* frame_window(const melpe_encoder_state* state, int j) {
    return state->speech + kMelpeBaseFrame * j;
}

void encode_shift_history(melpe_encoder_state* state, int rate) {
    const int frames = melpe_base_frames(rate);
    if (frames == 0) {
        return;
    }
    vec_copy(state->speech, state->speech + kMelpeBaseFrame * frames, 360);
}
