// AudioUtils::Resampler: converts interleaved int16 audio between sample
// rates and between mono and stereo, with speexdsp's windowed-sinc converter
// at quality 7.
//
// Rate conversion always runs on one channel: stereo input is averaged to
// mono first and mono output is duplicated to stereo afterwards. The
// converter keeps its filter state between calls, so output lags input by
// its delay (delayMs: 8 ms for 8 <-> 16 kHz, 4 ms for 16 <-> 48 kHz). Each
// call converts all of its input: at rates whose ratio divides a block (a
// 20 ms block between 8, 16 and 48 kHz) every call yields exactly ratio x n
// samples; at other ratios the count per call varies by one.
//
// Not synchronised: one thread at a time (the owner's executor) uses it.
#pragma once

#include <cstdint>

#include "foundation/SmartBuffer.h"

struct SpeexResamplerState_;

namespace AudioUtils {

class Resampler {
public:
    // Quality of the windowed-sinc filter (speexdsp's scale, 0 to 10).
    static constexpr int kQuality = 7;

    // Throws std::invalid_argument unless both rates are positive, their
    // ratio is within 1/256 to 256 and both channel counts are 1 or 2, and
    // std::runtime_error when the converter cannot be made.
    Resampler(std::int32_t inRate, std::int32_t inChannels, std::int32_t outRate, std::int32_t outChannels);
    virtual ~Resampler();

    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Converts `n` interleaved input samples and writes at most `capacity`
    // samples (whole frames) to `out`; returns the samples written, 0 on any
    // failure. Output beyond `capacity` is lost, not kept for the next call.
    // `in` and `out` may be the same buffer.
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
    // How far the output lags the input, in ms (0 at equal rates).
    double delayMs() const;

private:
    std::uint64_t convertChannels(const std::int16_t* in, std::uint64_t n, std::int16_t* out, std::uint64_t capacity);
    std::uint64_t convertRate(const std::int16_t* in, std::uint64_t n, std::int16_t* out, std::uint64_t capacity);

    std::int32_t inRate_;
    std::int32_t inChannels_;
    std::int32_t outRate_;
    std::int32_t outChannels_;
    double ratio_;
    SpeexResamplerState_* converter_ = nullptr;  // only when the rates differ
    SmartBuffer<float> input_;
    SmartBuffer<float> output_;
};

}  // namespace AudioUtils
