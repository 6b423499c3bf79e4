#include "Decimator.h"

namespace {

// 127-tap Kaiser-windowed sinc (beta 8, cut-off 3700 Hz at 16 kHz), rounded
// to Q15; the centre tap takes the rounding so that the taps sum to 32768.
// Flat to 3.3 kHz, -6 dB at 3.7 kHz, below -58 dB from 4 kHz on.
constexpr int kTaps = 127;
constexpr int kCentre = kTaps / 2;
constexpr int16_t kLowpass[kTaps] = {
    0, 1, 1, -1, -1, 1, 3, -1, -5, 0, 7, 1, -10, -5, 12, 10, -14, -17, 14, 26, -11, -37, 5, 48, 6, -59, -24, 68, 47,
    -72, -77, 68, 112, -54, -150, 27, 188, 16, -222, -77, 246, 155, -255, -251, 240, 362, -195, -485, 109, 616, 27,
    -749, -229, 876, 524, -993, -966, 1091, 1694, -1166, -3234, 1213, 10348, 15164, 10348, 1213, -3234, -1166, 1694,
    1091, -966, -993, 524, 876, -229, -749, 27, 616, 109, -485, -195, 362, 240, -251, -255, 155, 246, -77, -222, 16,
    188, 27, -150, -54, 112, 68, -77, -72, 47, 68, -24, -59, 6, 48, 5, -37, -11, 26, 14, -17, -14, 10, 12, -5, -10,
    1, 7, 0, -5, -1, 3, 1, -1, -1, 1, 1, 0
};

}  // namespace

std::vector<int16_t> Decimator::halve(const std::vector<int16_t>& in) {
    std::vector<int16_t> out(in.size() / 2);
    const int64_t n = static_cast<int64_t>(in.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const int64_t centre = 2 * static_cast<int64_t>(i);
        int64_t acc = 0;
        for (int k = 0; k < kTaps; ++k) {
            const int64_t at = centre + kCentre - k;
            if (at >= 0 && at < n) {
                acc += static_cast<int64_t>(kLowpass[k]) * in[static_cast<size_t>(at)];
            }
        }
        // Rounded half away from zero, then clamped.
        const int64_t magnitude = ((acc < 0 ? -acc : acc) + (int64_t{1} << 14)) >> 15;
        const int64_t y = acc < 0 ? -magnitude : magnitude;
        out[i] = static_cast<int16_t>(y > 32767 ? 32767 : (y < -32768 ? -32768 : y));
    }
    return out;
}

std::optional<std::vector<int16_t>> Decimator::to8k(const std::vector<int16_t>& in, uint32_t rate) {
    if (rate == 8000) {
        return in;
    }
    if (rate == 16000) {
        return halve(in);
    }
    return std::nullopt;
}
