// The noise suppressor of webrtc-audio-processing behind the RNNoise frame
// contract, for builds without RNNoise.
#if !ONDRIX_HAVE_RNNOISE

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <array>

#include "audio/NoiseSuppressor.h"

namespace AudioUtils {

namespace {

// The library takes floats in [-1, 1]; the contract's frames are on the
// int16 scale.
constexpr float kScale = 32768.0f;

// Adapts a WebRTC AudioProcessing instance to the 480-sample contract. At 48 kHz that is 10 ms,
// the chunk length ProcessStream works on, so frames map one to one without buffering.
class WebrtcNoiseSuppressor final : public NoiseSuppressor {
public:
    // Takes ownership of the instance. The stream format is 48 kHz, one channel, no keyboard
    // channel, and serves both input and output.
    explicit WebrtcNoiseSuppressor(webrtc::AudioProcessing* processing)
        : processing_(processing), stream_(kRate, 1, false) {}

    float processFrame(float* frame) override {
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            // A sample of 16384 becomes 0.5 here, and the loop after processing scales it back.
            input_[i] = frame[i] / kScale;
        }
        const float* const source[1] = {input_.data()};
        float* const destination[1] = {output_.data()};
        // Output goes to a separate array, so on an error the caller's frame keeps its original
        // samples and the voice probability reads 0.
        if (processing_->ProcessStream(source, stream_, stream_, destination) != webrtc::AudioProcessing::kNoError) {
            return 0.0f;
        }
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            frame[i] = output_[i] * kScale;
        }
        return processing_->noise_suppression()->speech_probability();
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> processing_;
    webrtc::StreamConfig stream_;
    std::array<float, kFrameSamples> input_{};
    std::array<float, kFrameSamples> output_{};
};

}  // namespace

bool NoiseModel::supported() {
    return false;
}

std::unique_ptr<NoiseModel> NoiseModel::load(std::FILE* /*file*/) {
    return nullptr;
}

std::unique_ptr<NoiseSuppressor> NoiseSuppressor::create(const NoiseModel* model) {
    // Refusing a model, instead of ignoring it, keeps a caller from believing that its model is in
    // use.
    if (model != nullptr) {
        return nullptr;
    }
    std::unique_ptr<webrtc::AudioProcessing> processing(webrtc::AudioProcessing::Create());
    if (processing == nullptr) {
        return nullptr;
    }
    webrtc::NoiseSuppression* suppression = processing->noise_suppression();
    // Suppression has to be enabled here, since processFrame reads its speech probability after
    // each successful frame.
    if (suppression->set_level(webrtc::NoiseSuppression::kHigh) != webrtc::AudioProcessing::kNoError ||
        suppression->Enable(true) != webrtc::AudioProcessing::kNoError) {
        return nullptr;
    }
    return std::make_unique<WebrtcNoiseSuppressor>(processing.release());
}

}  // namespace AudioUtils

#endif  // !ONDRIX_HAVE_RNNOISE
