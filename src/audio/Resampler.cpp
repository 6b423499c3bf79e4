/*
 * Converts blocks of 16-bit audio along one of two paths, chosen once in the constructor. At equal
 * rates no converter exists and samples are only copied, duplicated or averaged. At different
 * rates a block is turned into mono floats, run through the speexdsp converter, then rounded,
 * clipped and spread over the output channels. The converter carries filter state from one call to
 * the next, so the blocks of a stream must pass through the same object in order.
 */
#include "audio/Resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "foundation/Logger.h"

namespace AudioUtils {

namespace {

constexpr const char* kTag = "AudioUtils";

// Widest ratio either way; beyond it the filter tables grow without use.
constexpr double kMaxRatio = 256.0;

// Longest input taken in one call (about 17 minutes of 16 kHz audio); the
// converter counts frames in 32 bits.
constexpr std::uint64_t kMaxInputSamples = std::uint64_t{1} << 24;

bool validChannels(std::int32_t channels) {
    return channels == 1 || channels == 2;
}

// The converter works on int16-scale floats; results are rounded to the
// nearest sample and clipped.
std::int16_t toSample(float value) {
    // Clamping comes before rounding, so the narrowing cast cannot wrap: 40000.0 becomes 32767.
    return static_cast<std::int16_t>(std::lrint(std::clamp(value, -32768.0f, 32767.0f)));
}

}  // namespace

Resampler::Resampler(std::int32_t inRate, std::int32_t inChannels, std::int32_t outRate, std::int32_t outChannels)
    : inRate_(inRate), inChannels_(inChannels), outRate_(outRate), outChannels_(outChannels), ratio_(0.0) {
    // Runs before the ratio is computed, which divides by the input rate.
    if (inRate <= 0 || outRate <= 0 || !validChannels(inChannels) || !validChannels(outChannels)) {
        LOGE(kTag, "Resampler: unsupported conversion %d/%d -> %d/%d", inRate, inChannels, outRate, outChannels);
        throw std::invalid_argument("Resampler: unsupported format");
    }
    ratio_ = static_cast<double>(outRate) / static_cast<double>(inRate);
    // The converter stays null here, and that null is what later selects the channel-only path and
    // a delay of zero.
    if (inRate == outRate) {
        return;
    }
    if (ratio_ > kMaxRatio || ratio_ < 1.0 / kMaxRatio) {
        LOGE(kTag, "Resampler: ratio %d -> %d is out of range", inRate, outRate);
        throw std::invalid_argument("Resampler: ratio out of range");
    }
    int error = RESAMPLER_ERR_SUCCESS;
    // One channel is enough because stereo input is averaged before it reaches the converter.
    converter_ = speex_resampler_init(1, static_cast<spx_uint32_t>(inRate), static_cast<spx_uint32_t>(outRate),
                                      kQuality, &error);
    if (converter_ == nullptr) {
        LOGE(kTag, "Resampler: cannot make a converter %d -> %d (%s)", inRate, outRate,
             speex_resampler_strerror(error));
        throw std::runtime_error("Resampler: no converter");
    }
}

Resampler::~Resampler() {
    if (converter_ != nullptr) {
        speex_resampler_destroy(converter_);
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

double Resampler::delayMs() const {
    if (converter_ == nullptr) {
        return 0.0;
    }
    // The library reports latency in input frames, hence the division by the input rate: 64 frames
    // at 8000 Hz are 8 ms.
    return speex_resampler_get_input_latency(converter_) * 1000.0 / inRate_;
}

std::uint64_t Resampler::convertChannels(const std::int16_t* in, std::uint64_t n, std::int16_t* out,
                                         std::uint64_t capacity) {
    if (inChannels_ == 1 && outChannels_ == 2) {
        // Backwards, so that the conversion also works in place.
        const std::uint64_t frames = std::min(n, capacity / 2);
        // Frame 3 writes slots 6 and 7 while the inputs still to be read are 0 to 2, so nothing
        // unread is overwritten.
        for (std::uint64_t i = frames; i-- > 0;) {
            const std::int16_t s = in[i];
            out[2 * i] = s;
            out[2 * i + 1] = s;
        }
        return frames * 2;
    }
    if (inChannels_ == 2 && outChannels_ == 1) {
        // An unpaired last sample is ignored: 5 samples make 2 frames. Going forwards works in
        // place, since the write index never passes the read index.
        const std::uint64_t frames = std::min(n / 2, capacity);
        for (std::uint64_t i = 0; i < frames; ++i) {
            // The sum is taken in 32 bits because two int16 values can exceed 16. Division
            // truncates toward zero: -3 and 0 give -1.
            out[i] = static_cast<std::int16_t>((static_cast<std::int32_t>(in[2 * i]) + in[2 * i + 1]) / 2);
        }
        return frames;
    }
    // Equal formats are all or nothing, unlike the two branches above, which write as many frames
    // as fit.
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
    // The limit counts samples before stereo is halved, and keeps the frame count well inside the
    // converter's 32-bit range.
    if (n > kMaxInputSamples) {
        return 0;
    }
    const std::uint64_t frames = inChannels_ == 2 ? n / 2 : n;
    if (frames == 0) {
        return 0;
    }
    // All of the output this input makes, plus a frame for the phase the
    // converter carries between calls.
    std::uint64_t room = static_cast<std::uint64_t>(std::ceil(static_cast<double>(frames) * ratio_)) + 2;
    // For 160 frames at ratio 2 the room asked for is 322. A failed allocation returns before the
    // converter is fed, so its filter state is unchanged.
    try {
        input_.allocate(frames);
        output_.allocate(room);
    } catch (const std::exception&) {
        return 0;
    }
    room = output_.capacity();

    // The input is copied first, so `in` and `out` may overlap.
    float* input = input_.data();
    if (inChannels_ == 2) {
        for (std::uint64_t i = 0; i < frames; ++i) {
            // The mean keeps its half here (3 and 4 give 3.5), because rounding happens only once,
            // after the conversion.
            input[i] = (static_cast<float>(in[2 * i]) + static_cast<float>(in[2 * i + 1])) * 0.5f;
        }
    } else {
        for (std::uint64_t i = 0; i < frames; ++i) {
            input[i] = static_cast<float>(in[i]);
        }
    }

    spx_uint32_t inFrames = static_cast<spx_uint32_t>(frames);
    spx_uint32_t outFrames = static_cast<spx_uint32_t>(std::min<std::uint64_t>(room, UINT32_MAX));
    // Both counts are in-out: they go in as available input and room, and come back as frames
    // consumed and frames produced.
    const int error = speex_resampler_process_float(converter_, 0, input, &inFrames, output_.data(), &outFrames);
    if (error != RESAMPLER_ERR_SUCCESS || outFrames == 0) {
        return 0;
    }

    // Counts whole frames that fit: a stereo capacity of 5 allows 2. The converter has already
    // consumed the input, so the frames cut here cannot be fetched again.
    const std::uint64_t produced =
        std::min<std::uint64_t>(outFrames, capacity / static_cast<std::uint64_t>(outChannels_));
    if (produced == 0) {
        return 0;
    }
    const float* output = output_.data();
    if (outChannels_ == 2) {
        for (std::uint64_t i = 0; i < produced; ++i) {
            const std::int16_t s = toSample(output[i]);
            out[2 * i] = s;
            out[2 * i + 1] = s;
        }
    } else {
        for (std::uint64_t i = 0; i < produced; ++i) {
            out[i] = toSample(output[i]);
        }
    }
    return produced * static_cast<std::uint64_t>(outChannels_);
}

}  // namespace AudioUtils
