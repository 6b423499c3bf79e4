#include "audio/Resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "audio/SampleMath.h"
#include "foundation/Logger.h"

namespace AudioUtils {

namespace {

constexpr const char* kTag = "AudioUtils";

// Room for this many times the expected output, so one call never stops
// short of the input it was given.
constexpr std::uint64_t kOutputHeadroom = 16;

// Longest input taken in one call (about 17 minutes of 16 kHz audio);
// libsamplerate counts samples in int.
constexpr std::uint64_t kMaxInputSamples = std::uint64_t{1} << 24;

bool validChannels(std::int32_t channels) {
    return channels == 1 || channels == 2;
}

}  // namespace

Resampler::Resampler(std::int32_t inRate, std::int32_t inChannels, std::int32_t outRate, std::int32_t outChannels)
    : inRate_(inRate), inChannels_(inChannels), outRate_(outRate), outChannels_(outChannels), ratio_(0.0) {
    if (inRate <= 0 || outRate <= 0 || !validChannels(inChannels) || !validChannels(outChannels)) {
        LOGE(kTag, "Resampler: unsupported conversion %d/%d -> %d/%d", inRate, inChannels, outRate, outChannels);
        throw std::invalid_argument("Resampler: unsupported format");
    }
    ratio_ = static_cast<double>(outRate) / static_cast<double>(inRate);
    if (inRate == outRate) {
        return;
    }
    if (src_is_valid_ratio(ratio_) == 0) {
        LOGE(kTag, "Resampler: ratio %d -> %d is out of range", inRate, outRate);
        throw std::invalid_argument("Resampler: ratio out of range");
    }
    int error = 0;
    converter_ = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
    if (converter_ == nullptr) {
        LOGE(kTag, "Resampler: src_new failed (%s)", src_strerror(error));
        throw std::runtime_error("Resampler: no converter");
    }
    src_set_ratio(converter_, ratio_);
}

Resampler::~Resampler() {
    if (converter_ != nullptr) {
        src_delete(converter_);
    }
}

std::uint64_t Resampler::process(const std::int16_t* in, std::uint64_t n, std::int16_t* out, std::uint64_t capacity) {
    if (in == nullptr || out == nullptr || n == 0) {
        return 0;
    }
    if (converter_ == nullptr) {
        return convertChannels(in, n, out, capacity);
    }
    return convertRate(in, n, out, capacity);
}

std::uint64_t Resampler::convertChannels(const std::int16_t* in, std::uint64_t n, std::int16_t* out,
                                         std::uint64_t capacity) {
    if (inChannels_ == 1 && outChannels_ == 2) {
        // Backwards, so that the conversion also works in place.
        const std::uint64_t frames = std::min(n, capacity / 2);
        for (std::uint64_t i = frames; i-- > 0;) {
            const std::int16_t s = in[i];
            out[2 * i] = s;
            out[2 * i + 1] = s;
        }
        return frames * 2;
    }
    if (inChannels_ == 2 && outChannels_ == 1) {
        const std::uint64_t frames = std::min(n / 2, capacity);
        for (std::uint64_t i = 0; i < frames; ++i) {
            out[i] = static_cast<std::int16_t>((static_cast<std::int32_t>(in[2 * i]) + in[2 * i + 1]) / 2);
        }
        return frames;
    }
    if (capacity < n) {
        return 0;
    }
    if (in != out) {
        std::copy(in, in + n, out);
    }
    return n;
}

std::uint64_t Resampler::convertRate(const std::int16_t* in, std::uint64_t n, std::int16_t* out,
                                     std::uint64_t capacity) {
    if (n > kMaxInputSamples) {
        return 0;
    }
    const std::uint64_t expected = msToSamples(outRate_, outChannels_, samplesToMs(inRate_, inChannels_, n));
    std::uint64_t frames = inChannels_ == 2 ? n / 2 : n;
    if (frames == 0) {
        return 0;
    }
    const auto exactOutput = static_cast<std::uint64_t>(std::ceil(static_cast<double>(frames) * ratio_));
    const std::uint64_t room = std::max(expected * kOutputHeadroom, exactOutput + kOutputHeadroom);
    try {
        input_.reserve(n);
        output_.reserve(room);
    } catch (const std::exception&) {
        return 0;
    }

    float* input = input_.data();
    src_short_to_float_array(in, input, static_cast<int>(n));
    if (inChannels_ == 2) {
        for (std::uint64_t i = 0; i < frames; ++i) {
            input[i] = (input[2 * i] + input[2 * i + 1]) * 0.5f;
        }
    }

    SRC_DATA data{};
    data.data_in = input;
    data.data_out = output_.data();
    data.input_frames = static_cast<long>(frames);
    data.output_frames = static_cast<long>(std::min<std::uint64_t>(output_.capacity(), LONG_MAX));
    data.end_of_input = 0;
    data.src_ratio = ratio_;
    const int error = src_process(converter_, &data);
    if (error != 0 || data.output_frames_gen <= 0) {
        return 0;
    }

    const std::uint64_t produced =
        std::min({static_cast<std::uint64_t>(data.output_frames_gen),
                  capacity / static_cast<std::uint64_t>(outChannels_), static_cast<std::uint64_t>(INT_MAX)});
    if (produced == 0) {
        return 0;
    }
    src_float_to_short_array(output_.data(), out, static_cast<int>(produced));
    if (outChannels_ == 2) {
        for (std::uint64_t i = produced; i-- > 0;) {
            const std::int16_t s = out[i];
            out[2 * i] = s;
            out[2 * i + 1] = s;
        }
    }
    return produced * static_cast<std::uint64_t>(outChannels_);
}

}  // namespace AudioUtils
