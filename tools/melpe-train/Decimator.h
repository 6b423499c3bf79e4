// Decimator: brings speech to the codec's 8000 Hz with a fixed integer
// filter of its own, so that the training features never depend on an
// outside resampler whose output may change between versions.
//
// Only the rates of the corpus are taken: 8000 Hz (unchanged) and 16000 Hz
// (low-pass and every second sample). Integer arithmetic throughout: the
// same samples give the same bytes on any machine. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

class Decimator {
public:
    // `in` at `rate` Hz as 8000 Hz samples; nothing for another rate.
    static std::optional<std::vector<int16_t>> to8k(const std::vector<int16_t>& in, uint32_t rate);

    // 16000 Hz to 8000 Hz: output sample i is the filter centred on input
    // sample 2i (zeros beyond the ends), so the two stay aligned.
    static std::vector<int16_t> halve(const std::vector<int16_t>& in);
};
