/*
 * Wraps the WebRTC voice detector in a small C-style interface that turns its results into 1, 0 or
 * -1. The sample rate lives in the wrapper and goes to the detector with each frame, while mode
 * and history live in the detector itself. Setters check their arguments first, so a refused value
 * changes nothing.
 */
#include "audio/Fvad.h"

#include <new>

// The voice detector of libwebrtc-audio-processing. The library installs no
// header for it; these are the exported C functions the layer needs.
extern "C" {
struct WebRtcVadInst;
WebRtcVadInst* WebRtcVad_Create();
void WebRtcVad_Free(WebRtcVadInst* handle);
int WebRtcVad_Init(WebRtcVadInst* handle);
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const std::int16_t* audioFrame, std::size_t frameLength);
int WebRtcVad_ValidRateAndFrameLength(int rate, std::size_t frameLength);
}

namespace {

constexpr int kDefaultRate = 8000;

bool validRate(int rate) {
    return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}

}  // namespace

// An instance that fvad_new returned has a non-null core, which the other functions rely on
// without testing it.
struct Fvad {
    WebRtcVadInst* core = nullptr;
    int rate = kDefaultRate;
};

Fvad* fvad_new() {
    auto* inst = new (std::nothrow) Fvad;
    if (inst == nullptr) {
        return nullptr;
    }
    inst->core = WebRtcVad_Create();
    // fvad_free copes with both failures: it skips a null core and frees one that did not
    // initialise.
    if (inst->core == nullptr || WebRtcVad_Init(inst->core) != 0) {
        fvad_free(inst);
        return nullptr;
    }
    return inst;
}

void fvad_free(Fvad* inst) {
    if (inst == nullptr) {
        return;
    }
    if (inst->core != nullptr) {
        WebRtcVad_Free(inst->core);
    }
    delete inst;
}

void fvad_reset(Fvad* inst) {
    if (inst == nullptr) {
        return;
    }
    // Initialising again resets the detector's history and mode, but the rate is kept outside it
    // and has to be put back separately.
    WebRtcVad_Init(inst->core);
    inst->rate = kDefaultRate;
}

int fvad_set_mode(Fvad* inst, int mode) {
    if (inst == nullptr || mode < 0 || mode > 3) {
        return -1;
    }
    return WebRtcVad_set_mode(inst->core, mode) == 0 ? 0 : -1;
}

int fvad_set_sample_rate(Fvad* inst, int sampleRate) {
    if (inst == nullptr || !validRate(sampleRate)) {
        return -1;
    }
    inst->rate = sampleRate;
    return 0;
}

int fvad_process(Fvad* inst, const std::int16_t* frame, std::size_t length) {
    // At 8000 Hz the accepted lengths are 80, 160 and 240 samples. A refused frame never reaches
    // the detector, so its history stays as it was.
    if (inst == nullptr || frame == nullptr || WebRtcVad_ValidRateAndFrameLength(inst->rate, length) != 0) {
        return -1;
    }
    const int result = WebRtcVad_Process(inst->core, inst->rate, frame, length);
    if (result < 0) {
        return -1;
    }
    return result > 0 ? 1 : 0;
}
