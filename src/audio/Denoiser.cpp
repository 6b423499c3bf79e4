/*
 * Suppresses noise in place by taking audio of any block size through fixed 48 kHz frames.
 * process() splits stereo into two passes of processChannel(), which resamples up, runs the whole
 * frames through the suppressor, blends, resamples down and hands back as many samples as came in.
 * What must survive between calls (suppressor, resamplers, partial frame, unread output) lives in
 * each Channel; the buffers of the Denoiser itself are scratch space that the channels use in
 * turn.
 */
#include "audio/Denoiser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "audio/NoiseSuppressor.h"
#include "audio/Resampler.h"
#include "audio/SampleMath.h"
#include "foundation/Logger.h"

namespace AudioUtils {

namespace {

constexpr const char* kTag = "AudioUtils";
constexpr std::int32_t kSuppressorRate = NoiseSuppressor::kRate;
constexpr auto kFrame = static_cast<std::uint64_t>(Denoiser::kFrameSamples);

// work_, dry_ and mixed_ are sized by the Denoiser's constant but processed as suppressor frames,
// so the two sizes must agree.
static_assert(kFrame == NoiseSuppressor::kFrameSamples);

// NaN needs its own test because std::clamp would return it unchanged. The fallbacks used below
// are full suppression for the mix and no gating for the gate.
float clampUnit(float value, float fallback) {
    return std::isnan(value) ? fallback : std::clamp(value, 0.0f, 1.0f);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// One channel's suppressor, its resamplers to and from 48 kHz, the 48 kHz
// input that waits for a whole frame and the output that waits to be read.
struct Denoiser::Channel {
    std::unique_ptr<NoiseSuppressor> suppressor;
    std::unique_ptr<Resampler> up;
    std::unique_ptr<Resampler> down;
    SmartBuffer<float> input;
    SmartBuffer<std::int16_t> output;
};

Denoiser::Denoiser(std::int32_t rate, std::int32_t channels, float mix, const char* modelPath, float vadGate)
    : rate_(rate),
      channels_(std::clamp(channels, 1, 2)),
      mix_(clampUnit(mix, 1.0f)),
      vadGate_(clampUnit(vadGate, 0.0f)) {
    if (modelPath != nullptr && modelPath[0] != '\0') {
        loadModel(modelPath);
    }
    // Builds a suppressor just to try the model and drops it again. Settling the fallback before
    // the loop makes both channels of a stereo stream run on the same model.
    if (model_ != nullptr && NoiseSuppressor::create(model_.get()) == nullptr) {
        LOGW(kTag, "Denoiser: rnnoise_create with custom model failed; falling back to built-in");
        model_.reset();
    }
    for (std::int32_t c = 0; c < channels_; ++c) {
        auto channel = std::make_unique<Channel>();
        channel->suppressor = NoiseSuppressor::create(model_.get());
        if (channel->suppressor == nullptr) {
            LOGE(kTag, "{%p} Denoiser: cannot create the noise suppressor", static_cast<void*>(this));
            // The destructor does not run after a throw from here. Members are then destroyed in
            // reverse order of declaration, so channelStates_ still goes before the model_ it
            // uses.
            throw std::runtime_error("Denoiser: no noise suppressor");
        }
        channel->up = std::make_unique<Resampler>(rate, 1, kSuppressorRate, 1);
        channel->down = std::make_unique<Resampler>(kSuppressorRate, 1, rate, 1);
        channelStates_.push_back(std::move(channel));
    }
}

Denoiser::~Denoiser() {
    // The suppressors use the model: they go first.
    channelStates_.clear();
    model_.reset();
}

// Each failure returns with model_ null, which the constructor passes on to select the built-in
// model and usesModelFile() reports as false.
void Denoiser::loadModel(const char* path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (file == nullptr) {
        LOGW(kTag, "Denoiser: cannot open model '%s'; using built-in", path);
        return;
    }
    if (!NoiseModel::supported()) {
        LOGW(kTag, "Denoiser: model '%s' is not supported by this build; using built-in", path);
        return;
    }
    model_ = NoiseModel::load(file.get());
    if (model_ == nullptr) {
        LOGW(kTag, "Denoiser: failed to load model '%s'; using built-in", path);
        return;
    }
    LOGI(kTag, "Denoiser: loaded model '%s'", path);
}

std::uint64_t Denoiser::process(std::int16_t* samples, std::uint64_t n) {
    if (samples == nullptr) {
        return 0;
    }
    if (channels_ == 1) {
        // Input and output may be the same buffer because processChannel() has read all of its
        // input before it writes the first output sample.
        processChannel(*channelStates_[0], samples, samples, n);
        return n;
    }
    if (n < 2) {
        return 0;
    }
    // With n = 5, m is 2: samples 0 to 3 are processed and sample 4 stays as it was.
    const std::uint64_t m = n / 2;
    scratch_.allocate(m);
    std::int16_t* half = scratch_.data();
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::uint64_t i = 0; i < m; ++i) {
            half[i] = samples[2 * i + c];
        }
        processChannel(*channelStates_[c], half, half, m);
        for (std::uint64_t i = 0; i < m; ++i) {
            samples[2 * i + c] = half[i];
        }
    }
    return n;
}

void Denoiser::processChannel(Channel& channel, const std::int16_t* in, std::int16_t* out, std::uint64_t m) {
    // 1. Up to 48 kHz, appended to the channel's input as floats on the int16
    // scale.
    const std::uint64_t perSample = static_cast<std::uint64_t>(kSuppressorRate / std::max(rate_, 1)) + 2;
    // The division in perSample truncates, and the 2 added there covers the lost fraction. At
    // 16000 Hz perSample is 5, so 160 samples get room for 480 + 800 = 1280, well above the 480
    // they come to.
    const std::uint64_t upCapacity = std::max<std::uint64_t>(kFrame + m * perSample, 2 * kFrame);
    upsampled_.allocate(upCapacity);
    const std::uint64_t upCount = channel.up->process(in, m, upsampled_.data(), upCapacity);
    if (upCount > 0) {
        upsampledFloat_.allocate(upCount);
        std::copy(upsampled_.data(), upsampled_.data() + upCount, upsampledFloat_.data());
        channel.input.append(upsampledFloat_.data(), upCount);
    }

    // 2. Every whole frame: suppress, mix with the dry signal, back to the
    // device rate.
    const std::uint64_t downCapacity = kFrame * static_cast<std::uint64_t>(std::max(rate_, 1)) / kSuppressorRate + 8;
    // One frame at the device rate plus a margin of 8: 168 samples at 16000 Hz, 449 at 44100 Hz.
    downsampled_.allocate(downCapacity);
    // A remainder shorter than a frame waits in the channel for the next call, so one call may run
    // no frame or several.
    while (channel.input.length() >= kFrame) {
        std::copy(channel.input.data(), channel.input.data() + kFrame, work_.begin());
        // processFrame() overwrites work_, so the dry signal has to be saved first.
        std::copy(work_.begin(), work_.end(), dry_.begin());
        const float probability = channel.suppressor->processFrame(work_.data());
        float share = mix_;
        // A gate of 0 skips the division. With mix 0.8 and gate 0.5, a probability of 0.25 halves
        // the share to 0.4, while 0.5 or more keeps the full 0.8.
        if (vadGate_ > 0.0f) {
            share = mix_ * std::min(1.0f, std::max(0.0f, probability / vadGate_));
        }
        for (std::uint64_t i = 0; i < kFrame; ++i) {
            const float value = share >= 1.0f ? work_[i] : (1.0f - share) * dry_[i] + share * work_[i];
            mixed_[i] = saturate(value);
        }
        const std::uint64_t downCount = channel.down->process(mixed_.data(), kFrame, downsampled_.data(), downCapacity);
        if (downCount > 0) {
            channel.output.append(downsampled_.data(), downCount);
        }
        channel.input.consume(kFrame);
    }

    // 3. Hand out m samples, padding with silence while too few are ready.
    const std::uint64_t ready = std::min(m, channel.output.length());
    std::copy(channel.output.data(), channel.output.data() + ready, out);
    std::fill(out + ready, out + m, std::int16_t{0});
    channel.output.consume(ready);
}

}  // namespace AudioUtils
