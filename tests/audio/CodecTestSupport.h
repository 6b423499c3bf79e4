// Helpers for the codec tests: signals, codec set-up at a chosen internal
// format, and a frequency estimate for tone round trips.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <vector>

#include "audio/IDecoder.h"
#include "audio/IEncoder.h"

namespace testsupport {

// An audio format: rate in Hz and channel count.
struct Format {
    std::int32_t rate;
    std::int32_t channels;
};

// Configures a codec object as the codec factory does: own format and
// internal format both `format`.
inline void configureLikeFactory(AudioEntity& entity, Format format) {
    entity.setSamplingRate(format.rate);
    entity.setChannels(format.channels);
    entity.setInternalRate(format.rate);
    entity.setInternalChannels(format.channels);
}

// `frames` frames of a sine tone, the same on every channel.
inline std::vector<std::int16_t> tone(Format format, double hz, double amplitude, std::size_t frames) {
    std::vector<std::int16_t> samples(frames * static_cast<std::size_t>(format.channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / format.rate);
        for (std::int32_t c = 0; c < format.channels; ++c) {
            samples[i * static_cast<std::size_t>(format.channels) + static_cast<std::size_t>(c)] =
                static_cast<std::int16_t>(std::lround(v));
        }
    }
    return samples;
}

// Every `channels`-th sample starting at `channel`.
inline std::vector<std::int16_t> channelOf(const std::vector<std::int16_t>& samples, std::int32_t channels,
                                           std::int32_t channel) {
    std::vector<std::int16_t> out;
    for (std::size_t i = static_cast<std::size_t>(channel); i < samples.size();
         i += static_cast<std::size_t>(channels)) {
        out.push_back(samples[i]);
    }
    return out;
}

// Share of a mono signal's power that lies in the tone of `hz` (whole Hz):
// 1.0 for a pure tone of that frequency, near 0 for one elsewhere. Measured
// with the Goertzel filter over a whole number of the tone's periods.
inline double toneShare(const std::vector<std::int16_t>& mono, std::int32_t rate, std::int32_t hz) {
    const std::size_t period = static_cast<std::size_t>(rate / std::gcd(rate, hz));
    const std::size_t n = mono.size() / period * period;
    if (n == 0) {
        return 0.0;
    }
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
    double s1 = 0.0;
    double s2 = 0.0;
    double power = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = mono[i];
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
        power += x * x;
    }
    const double magnitudeSquared = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    const double count = static_cast<double>(n);
    const double tonePower = 2.0 * magnitudeSquared / (count * count);
    return power > 0.0 ? tonePower / (power / count) : 0.0;
}

// Root mean square of a signal.
inline double rms(const std::vector<std::int16_t>& samples) {
    if (samples.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::int16_t s : samples) {
        sum += static_cast<double>(s) * s;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Appends `input` one packet of `inputPerPacket` samples at a time and
// encodes until the encoder returns 0; returns every packet in order.
inline std::vector<std::vector<std::uint8_t>> encodeAll(IEncoder& encoder, const std::vector<std::int16_t>& input,
                                                        std::size_t inputPerPacket) {
    std::vector<std::vector<std::uint8_t>> packets;
    std::uint8_t out[IEncoder::kMaxPacketBytes];
    for (std::size_t at = 0; at < input.size(); at += inputPerPacket) {
        const std::size_t n = std::min(inputPerPacket, input.size() - at);
        encoder.appendPcm(input.data() + at, n, 0);
        std::uint64_t samples = 0;
        while (const std::uint64_t bytes = encoder.encode(out, samples)) {
            packets.emplace_back(out, out + bytes);
        }
    }
    return packets;
}

// Decodes every packet and concatenates the output.
inline std::vector<std::int16_t> decodeAll(IDecoder& decoder, const std::vector<std::vector<std::uint8_t>>& packets) {
    std::vector<std::int16_t> output;
    std::vector<std::int16_t> buffer(40000);
    for (const auto& packet : packets) {
        const std::int32_t n = decoder.decode(packet.data(), packet.size(), buffer.data(), buffer.size());
        output.insert(output.end(), buffer.begin(), buffer.begin() + n);
    }
    return output;
}

}  // namespace testsupport
