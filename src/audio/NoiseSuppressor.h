// AudioUtils::NoiseSuppressor: one noise-suppression state with RNNoise's
// frame contract: each call takes 480 mono samples at 48 kHz as floats on
// the int16 scale, suppresses noise in place and returns the frame's voice
// probability (0 to 1).
//
// The build uses RNNoise when pkg-config finds it; otherwise the noise
// suppressor of webrtc-audio-processing stands in behind the same contract,
// and noise-model files are not supported.
//
// Not synchronised: one thread at a time uses a state.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

namespace AudioUtils {

// A noise model loaded from a file, for builds whose suppressor takes one.
class NoiseModel {
public:
    // Whether this build can load model files at all.
    static bool supported();

    // Loads a model from an open file (the caller closes it); null when the
    // file holds no model or models are not supported.
    static std::unique_ptr<NoiseModel> load(std::FILE* file);

    virtual ~NoiseModel() = default;
};

class NoiseSuppressor {
public:
    static constexpr int kRate = 48000;
    static constexpr std::size_t kFrameSamples = 480;

    // A new state using `model`, or the built-in model when null; the model
    // must outlive the state. Null when the state cannot be made.
    static std::unique_ptr<NoiseSuppressor> create(const NoiseModel* model);

    virtual ~NoiseSuppressor() = default;

    // Processes kFrameSamples samples of `frame` in place.
    virtual float processFrame(float* frame) = 0;
};

}  // namespace AudioUtils
