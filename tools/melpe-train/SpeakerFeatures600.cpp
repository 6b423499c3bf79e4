/*
 * Runs a speaker's stream through the 600 bit/s encoder stages four frames at a time and records
 * the values before and, with codebooks, after quantisation. One encoder state links the
 * superframes, so they must be processed in order. A second sweep over the finished records sets
 * the active flags, as the threshold depends on every second gain of the analysis.
 */
#include "SpeakerFeatures600.h"

#include <algorithm>
#include <utility>

#include "SpeakerFeatures.h"
#include "codecs/melpe/front_end.h"
#include "codecs/melpe/melpe.h"
#include "codecs/melpe/melpe_state.h"

std::vector<Superframe600> analyseStream600(const std::vector<int16_t>& samples, size_t offset,
                                            const melpe_tables_600* tables) {
    constexpr size_t kSamples = static_cast<size_t>(kMelpeBaseFrame) * kFrames600;
    std::vector<uint64_t> block(kMelpeEncoderStateBytes / 8 + 1);
    melpe_encoder_state* state = reinterpret_cast<melpe_encoder_state*>(block.data());
    melpe_encoder_init(state);

    std::vector<Superframe600> out;
    out.reserve(samples.size() / kSamples + 1);
    int16_t input[kSamples];
    // A tail shorter than 720 samples is left out: 1500 samples from offset 180 give one
    // superframe, at 180..899. An offset beyond the end gives none.
    for (size_t at = offset; at + kSamples <= samples.size(); at += kSamples) {
        std::copy(samples.begin() + static_cast<long>(at), samples.begin() + static_cast<long>(at + kSamples), input);
        int16_t lpc[kFrames600][10];
        encode_front_end(state, input, 0, 600, lpc);
        melpe_frame_params* par = state->par;

        Superframe600 s = {};
        for (int f = 0; f < kFrames600; ++f) {
            // These copies precede the quantisers, which write their results back into the same
            // par fields that lsfQ and gainQ are read from.
            std::copy(par[f].lsf, par[f].lsf + 10, s.lsf[f]);
            lsf600_weights(s.weight[f], par[f].lsf, state->lpc600[f]);
            s.gain[2 * f] = par[f].gain[0];
            s.gain[2 * f + 1] = par[f].gain[1];
        }
        // The voicing entry has to be set before mode_600, which gets nothing but s.idx, and the
        // quantisers after it work on the same indices.
        s.idx.voicing = quant_voicing_600(par);
        mode_600(&s.idx);
        if (tables != nullptr) {
            quant_lsf_600(tables, par, state->lpc600, &s.idx);
            quant_pitch_600(par, &state->prev_freq600, &s.idx);
            quant_gain_600(tables, par, &s.idx);
            for (int f = 0; f < kFrames600; ++f) {
                std::copy(par[f].lsf, par[f].lsf + 10, s.lsfQ[f]);
                s.gainQ[2 * f] = par[f].gain[0];
                s.gainQ[2 * f + 1] = par[f].gain[1];
            }
        }
        out.push_back(s);
        encode_shift_history(state, 600);
    }

    std::vector<int16_t> gains;
    gains.reserve(out.size() * kFrames600);
    for (const Superframe600& s : out) {
        for (int f = 0; f < kFrames600; ++f) gains.push_back(s.gain[2 * f + 1]);
    }
    const int32_t threshold = activeThreshold(std::move(gains));
    for (Superframe600& s : out) {
        for (int f = 0; f < kFrames600; ++f) s.active[f] = s.gain[2 * f + 1] >= threshold ? 1 : 0;
    }
    return out;
}
