// AudioUtils::Denoiser: noise suppression for interleaved int16 audio at any
// rate, mono or stereo, over the 480-sample, 48 kHz frames of
// NoiseSuppressor.
//
// Each channel is resampled to 48 kHz, suppressed frame by frame, mixed with
// the unprocessed signal and resampled back. Audio is delayed by at least one
// 10 ms frame plus the resamplers' delay; the output is silence until the
// first frame is done.
//
// Not synchronised: the executor that processes its owner's audio uses it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/SmartBuffer.h"

namespace AudioUtils {

class NoiseModel;
class NoiseSuppressor;
class Resampler;

class Denoiser {
public:
    static constexpr std::int64_t kFrameSamples = 480;

    // `mix` is the share of the suppressed signal in the result and `vadGate`
    // scales that share down for frames whose voice probability is below
    // it; both are clamped to [0, 1]. `channels` is clamped to 1 or 2.
    // `modelPath` (may be null or empty) names a noise-model file; when it
    // cannot be used the built-in model is, with a warning. Throws
    // std::exception when a channel cannot be set up (for instance a rate of
    // 0).
    Denoiser(std::int32_t rate, std::int32_t channels, float mix, const char* modelPath, float vadGate);
    virtual ~Denoiser();

    Denoiser(const Denoiser&) = delete;
    Denoiser& operator=(const Denoiser&) = delete;

    // Denoises `n` interleaved samples in place; returns n (0 for stereo when
    // n < 2). A stereo rest sample is left as it is.
    std::uint64_t process(std::int16_t* samples, std::uint64_t n);

    std::int32_t rate() const { return rate_; }
    std::int32_t channels() const { return channels_; }
    float mix() const { return mix_; }
    float vadGate() const { return vadGate_; }
    // Whether a model file is in use rather than the built-in model.
    bool usesModelFile() const { return model_ != nullptr; }

private:
    struct Channel;

    void loadModel(const char* path);
    void processChannel(Channel& channel, const std::int16_t* in, std::int16_t* out, std::uint64_t m);

    std::int32_t rate_;
    std::int32_t channels_;
    float mix_;
    float vadGate_;
    std::unique_ptr<NoiseModel> model_;
    std::vector<std::unique_ptr<Channel>> channelStates_;
    SmartBuffer<std::int16_t> scratch_;
    SmartBuffer<std::int16_t> upsampled_;
    SmartBuffer<float> upsampledFloat_;
    SmartBuffer<std::int16_t> downsampled_;
    std::array<float, kFrameSamples> work_{};
    std::array<float, kFrameSamples> dry_{};
    std::array<std::int16_t, kFrameSamples> mixed_{};
};

}  // namespace AudioUtils
