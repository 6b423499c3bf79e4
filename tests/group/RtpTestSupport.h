// Helpers shared by the RTP wire tests: byte vectors and a decoder that
// records what it was given.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "audio/IDecoder.h"

namespace rtptest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A 12-byte fixed header: version 2 plus `byte0Flags` (P, X, CC), then the
// marker/payload type byte, sequence, timestamp and SSRC.
inline Bytes fixedHeader(std::uint8_t byte0Flags, std::uint8_t byte1, std::uint16_t seq, std::uint32_t ts,
                         std::uint32_t ssrc) {
    Bytes out{static_cast<std::uint8_t>(0x80 | byte0Flags), byte1};
    for (int shift = 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(seq >> shift));
    }
    for (std::uint32_t value : {ts, ssrc}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    return out;
}

// A decoder that copies the payload bytes it gets, one sample per byte, or
// reports a fixed result.
class RecordingDecoder : public IDecoder {
public:
    RecordingDecoder() : IDecoder("RecordingDecoder") {}

    std::int32_t decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                              std::uint64_t capacity) override {
        ++calls;
        received.assign(payload, payload + length);
        if (forcedResult != 0) {
            return forcedResult;
        }
        const std::uint64_t n = length < capacity ? length : capacity;
        for (std::uint64_t i = 0; i < n; ++i) {
            out[i] = static_cast<std::int16_t>(payload[i]);
        }
        return static_cast<std::int32_t>(n);
    }
    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

    int calls = 0;
    Bytes received;
    // When not 0, decode returns this without writing.
    std::int32_t forcedResult = 0;
};

}  // namespace rtptest
