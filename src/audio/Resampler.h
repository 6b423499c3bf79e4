// AudioUtils::Resampler: converts interleaved int16 audio between sample
// rates and between mono and stereo, with libsamplerate's best sinc
// converter.
//
// Rate conversion always runs on one channel: stereo input is averaged to
// mono first and mono output is duplicated to stereo afterwards. The
// converter keeps its filter state between calls, so output lags input by
// its delay and the count per call varies by a few samples.
//
// Not synchronised: one thread at a time (the owner's executor) uses it.
#pragma once

#include <cstdint>

#include "foundation/SmartBuffer.h"

struct SRC_STATE_tag;

namespace AudioUtils {

class Resampler {
public:
    // Throws std::invalid_argument unless both rates are positive and both
    // channel counts are 1 or 2, and std::runtime_error when the converter
    // cannot be made.
    Resampler(std::int32_t inRate, std::int32_t inChannels, std::int32_t outRate, std::int32_t outChannels);
    virtual ~Resampler();

    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Converts `n` interleaved input samples and writes at most `capacity`
    // samples (whole frames) to `out`; returns the samples written, 0 on any
    // failure. `in` and `out` may be the same buffer.
    //
    // At equal rates: mono to stereo writes each sample twice; stereo to mono
    // writes the truncated mean of each pair; equal formats copy the input
    // and need capacity >= n.
    std::uint64_t process(const std::int16_t* in, std::uint64_t n, std::int16_t* out, std::uint64_t capacity);

    std::int32_t inRate() const { return inRate_; }
    std::int32_t inChannels() const { return inChannels_; }
    std::int32_t outRate() const { return outRate_; }
    std::int32_t outChannels() const { return outChannels_; }
    // outRate / inRate.
    double ratio() const { return ratio_; }

private:
    std::uint64_t convertChannels(const std::int16_t* in, std::uint64_t n, std::int16_t* out, std::uint64_t capacity);
    std::uint64_t convertRate(const std::int16_t* in, std::uint64_t n, std::int16_t* out, std::uint64_t capacity);

    std::int32_t inRate_;
    std::int32_t inChannels_;
    std::int32_t outRate_;
    std::int32_t outChannels_;
    double ratio_;
    SRC_STATE_tag* converter_ = nullptr;  // only when the rates differ
    SmartBuffer<float> input_;
    SmartBuffer<float> output_;
};

}  // namespace AudioUtils
