#include "audio/SampleMath.h"

#include <algorithm>

namespace AudioUtils {

namespace {

// The scaled sample s x numerator / 100, saturated. Integer arithmetic gives
// the single-precision result exactly: the quotient's fraction is at least
// 0.01 away from a whole number, far above float rounding in the int16 range,
// and anything beyond that range saturates either way.
inline std::int16_t scaleSample(std::int16_t s, std::int64_t numerator) {
    const std::int64_t scaled = static_cast<std::int64_t>(s) * numerator / 100;
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(scaled, -32768, 32767));
}

void scaleAll(std::int16_t* samples, std::uint64_t n, std::int64_t numerator) {
    for (std::uint64_t i = 0; i < n; ++i) {
        samples[i] = scaleSample(samples[i], numerator);
    }
}

// A float count truncated to an unsigned one; 0 for NaN and negative values.
std::uint64_t toCount(float value) {
    if (!(value > 0.0f)) {
        return 0;
    }
    if (value >= 18446744073709551615.0f) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

void applyGain(std::int16_t* samples, std::uint64_t frames, int channels, int gainPercent) {
    if (samples == nullptr || gainPercent == 0 || channels <= 0) {
        return;
    }
    scaleAll(samples, frames * static_cast<std::uint64_t>(channels), static_cast<std::int64_t>(gainPercent) + 100);
}

void applyLevels(std::int16_t* samples, std::uint64_t frames, int channels, int leftPercent, int rightPercent) {
    if (samples == nullptr || channels <= 0) {
        return;
    }
    const std::uint64_t n = frames * static_cast<std::uint64_t>(channels);
    if (leftPercent == 0 && rightPercent == 0) {
        std::fill(samples, samples + n, std::int16_t{0});
        return;
    }
    if (leftPercent == 100 && rightPercent == 100) {
        return;
    }
    if (channels == 2) {
        for (std::uint64_t i = 0; i + 1 < n; i += 2) {
            samples[i] = scaleSample(samples[i], leftPercent);
            samples[i + 1] = scaleSample(samples[i + 1], rightPercent);
        }
        return;
    }
    const std::int64_t mean = (static_cast<std::int64_t>(leftPercent) + rightPercent) / 2;
    scaleAll(samples, n, mean);
}

void mixAdd(const std::int16_t* src, std::int16_t* dst, std::uint64_t n) {
    if (src == nullptr || dst == nullptr) {
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::int32_t sum = static_cast<std::int32_t>(src[i]) + dst[i];
        dst[i] = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
    }
}

std::uint64_t samplesToMs(std::int32_t rate, std::int32_t channels, std::uint64_t samples) {
    const float perSecond = static_cast<float>(rate) * static_cast<float>(channels);
    if (!(perSecond > 0.0f)) {
        return 0;
    }
    return toCount(static_cast<float>(samples) * 1000.0f / perSecond);
}

std::uint64_t msToSamples(std::int32_t rate, std::int32_t channels, std::uint64_t ms) {
    return toCount(static_cast<float>(rate) / 1000.0f * static_cast<float>(ms) * static_cast<float>(channels));
}

}  // namespace AudioUtils
