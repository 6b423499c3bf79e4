// Sample arithmetic shared by the audio objects: saturation, gain and channel
// levels, saturating mixing, and conversions between sample counts and
// durations.
//
// Samples are signed 16-bit, stereo interleaved left then right. Levels are
// percentages (100 = unchanged); a gain is a percentage added to 100
// (0 = unchanged, -100 = silence). Every scaled or mixed result saturates:
// it is limited to -32768..32767 and truncated toward zero.
#pragma once

#include <cstdint>

namespace AudioUtils {

// Limits `value` to the int16 range and truncates it toward zero.
inline std::int16_t saturate(float value) {
    if (!(value > -32768.0f)) {  // also catches NaN
        return value != value ? 0 : -32768;
    }
    if (value > 32767.0f) {
        return 32767;
    }
    return static_cast<std::int16_t>(value);
}

// Multiplies each of frames x channels samples by (100 + gainPercent) / 100.
// Nothing when gainPercent is 0 or samples is null.
void applyGain(std::int16_t* samples, std::uint64_t frames, int channels, int gainPercent);

// Scales the channels of frames x channels samples. 0/0 silences, 100/100
// leaves them as they are; stereo scales left by leftPercent and right by
// rightPercent; any other channel count scales every sample by the integer
// mean of the two.
void applyLevels(std::int16_t* samples, std::uint64_t frames, int channels, int leftPercent, int rightPercent);

// dst[i] = saturate(src[i] + dst[i]) for i < n.
void mixAdd(const std::int16_t* src, std::int16_t* dst, std::uint64_t n);

// samples x 1000 / (rate x channels) in single precision, truncated; 0 for a
// format without samples.
std::uint64_t samplesToMs(std::int32_t rate, std::int32_t channels, std::uint64_t samples);

// rate / 1000 x ms x channels in single precision, truncated (so 16000 Hz
// stereo for 20 ms is 640 and 44100 Hz mono for 10 ms is 441); 0 for a
// negative format.
std::uint64_t msToSamples(std::int32_t rate, std::int32_t channels, std::uint64_t ms);

}  // namespace AudioUtils
