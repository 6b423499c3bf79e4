/*
 * Records the 1200 bit/s front end's output for each group of three frames, without quantising
 * anything. Analysis walks one stream in order with a single encoder state. Activity is marked
 * afterwards over several streams together, so that the same speech analysed from different
 * offsets is judged by one threshold.
 */
#include "SuperframeFeatures.h"

#include <algorithm>
#include <utility>

#include "SpeakerFeatures.h"
#include "codecs/melpe/front_end.h"
#include "codecs/melpe/lpc.h"
#include "codecs/melpe/lsf_vq.h"
#include "codecs/melpe/melpe.h"
#include "codecs/melpe/melpe_state.h"

namespace {

constexpr size_t kSuperframe = 3 * kMelpeBaseFrame;

}  // namespace

std::vector<SuperframeRecord> analyseSuperframes(const std::vector<int16_t>& samples, size_t offset) {
    std::vector<uint64_t> block(kMelpeEncoderStateBytes / 8 + 1);
    melpe_encoder_state* state = reinterpret_cast<melpe_encoder_state*>(block.data());
    melpe_encoder_init(state);

    std::vector<SuperframeRecord> out;
    // The sizes are unsigned, so without this test an offset past the end would wrap to a huge
    // reservation. The loop below then simply finds no superframe.
    if (samples.size() > offset) {
        out.reserve((samples.size() - offset) / kSuperframe);
    }
    int16_t input[kSuperframe];
    for (size_t at = offset; at + kSuperframe <= samples.size(); at += kSuperframe) {
        std::copy(samples.begin() + static_cast<long>(at), samples.begin() + static_cast<long>(at + kSuperframe), input);
        int16_t lpc[4][10];
        encode_front_end(state, input, 0, 1200, lpc);
        SuperframeRecord r = {};
        for (int j = 0; j < 3; ++j) {
            const melpe_frame_params& par = state->par[j];
            FrameRecord1200& f = r.f[j];
            std::copy(par.lsf, par.lsf + 10, f.lsf);
            // The weights the 1200 bit/s LSF quantiser uses: from the
            // predictor of the LSFs themselves.
            int16_t a[10];
            lsf_to_lpc(par.lsf, a);
            lsf_weights(f.weight, par.lsf, a);
            f.pitch = par.pitch;
            f.gain[0] = par.gain[0];
            f.gain[1] = par.gain[1];
            f.uv = par.uv_flag ? 1 : 0;
        }
        out.push_back(r);
        encode_shift_history(state, 1200);
    }
    return out;
}

void markActive1200(std::vector<std::vector<SuperframeRecord>*> streams) {
    std::vector<int16_t> gains;
    for (const std::vector<SuperframeRecord>* s : streams) {
        for (const SuperframeRecord& r : *s) {
            for (const FrameRecord1200& f : r.f) gains.push_back(f.gain[1]);
        }
    }
    // The narrowing to int16 loses nothing: the threshold is at least 5120 and at most 32767 -
    // 7680 = 25087. Streams without records give no gains and leave nothing to mark.
    const int16_t threshold = activeThreshold(std::move(gains));
    for (std::vector<SuperframeRecord>* s : streams) {
        for (SuperframeRecord& r : *s) {
            for (FrameRecord1200& f : r.f) f.active = f.gain[1] >= threshold ? 1 : 0;
        }
    }
}
