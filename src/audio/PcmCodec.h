// Raw PCM codec: the payload is a run of 16-bit little-endian signed samples
// at the engine's internal rate and channel count, one packet per framing
// period. The codec format is the internal format, so neither class
// resamples.
#pragma once

#include <cstdint>

#include "audio/IDecoder.h"
#include "audio/IEncoder.h"

class PcmEncoder : public IEncoder {
public:
    // 20 ms framing and buffer ms, RTP timestamp multiplier 8.
    PcmEncoder();
    ~PcmEncoder() override;

    std::int32_t getCodecSamplingRate() const override { return getInternalRate(); }
    std::int32_t getCodecChannels() const override { return getInternalChannels(); }

protected:
    // Reports the packet's input samples (internal format, the codec format
    // too); two bytes each.
    std::uint64_t encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& outSamples) override;
    // A framing whose packets exceed the caller's output area is refused.
    std::optional<std::uint64_t> largestPacketBytes() const override;
};

class PcmDecoder : public IDecoder {
public:
    PcmDecoder();
    ~PcmDecoder() override;

    std::int32_t getCodecSamplingRate() const override { return getInternalRate(); }
    std::int32_t getCodecChannels() const override { return getInternalChannels(); }

protected:
    // length / 2 samples; an odd last byte is ignored.
    std::int32_t decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                              std::uint64_t capacity) override;
};
