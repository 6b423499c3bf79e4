// RNNoise behind the noise-suppressor contract, for builds that find it.
#if ONDRIX_HAVE_RNNOISE

#include <rnnoise.h>

#include "audio/NoiseSuppressor.h"

namespace AudioUtils {

namespace {

// Owns the loaded RNNModel and frees it on destruction. A suppressor keeps only the raw pointer,
// so this object has to outlive the suppressors made from it.
class RnnoiseModel final : public NoiseModel {
public:
    explicit RnnoiseModel(RNNModel* model) : model_(model) {}
    ~RnnoiseModel() override { rnnoise_model_free(model_); }

    // A copy would free the same model twice.
    RnnoiseModel(const RnnoiseModel&) = delete;
    RnnoiseModel& operator=(const RnnoiseModel&) = delete;

    RNNModel* get() const { return model_; }

private:
    RNNModel* model_;
};

class RnnoiseSuppressor final : public NoiseSuppressor {
public:
    explicit RnnoiseSuppressor(DenoiseState* state) : state_(state) {}
    ~RnnoiseSuppressor() override { rnnoise_destroy(state_); }

    RnnoiseSuppressor(const RnnoiseSuppressor&) = delete;
    RnnoiseSuppressor& operator=(const RnnoiseSuppressor&) = delete;

    // Input and output are the same buffer, which is what makes the processing in place.
    float processFrame(float* frame) override { return rnnoise_process_frame(state_, frame, frame); }

private:
    DenoiseState* state_;
};

}  // namespace

bool NoiseModel::supported() {
    return true;
}

std::unique_ptr<NoiseModel> NoiseModel::load(std::FILE* file) {
    if (file == nullptr) {
        return nullptr;
    }
    RNNModel* model = rnnoise_model_from_file(file);
    if (model == nullptr) {
        return nullptr;
    }
    return std::make_unique<RnnoiseModel>(model);
}

std::unique_ptr<NoiseSuppressor> NoiseSuppressor::create(const NoiseModel* model) {
    // Callers pass frames of exactly 480 samples. A library built for another frame size would run
    // past them or leave a part unprocessed, so no state is made.
    if (static_cast<std::size_t>(rnnoise_get_frame_size()) != kFrameSamples) {
        return nullptr;
    }
    // The downcast relies on the model coming from NoiseModel::load, which creates RnnoiseModel
    // objects here. A null model makes rnnoise_create use its built-in one.
    RNNModel* rnnModel = model != nullptr ? static_cast<const RnnoiseModel*>(model)->get() : nullptr;
    DenoiseState* state = rnnoise_create(rnnModel);
    if (state == nullptr) {
        return nullptr;
    }
    return std::make_unique<RnnoiseSuppressor>(state);
}

}  // namespace AudioUtils

#endif  // ONDRIX_HAVE_RNNOISE
