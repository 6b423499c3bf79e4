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

    // Refuses a framing whose packets exceed the caller's output area.
    bool start() override;
    // Reports and returns the packet's input samples (internal format).
    std::uint64_t encode(std::uint8_t* out, std::uint64_t& outSamples) override;
    std::int32_t getCodecSamplingRate() const override { return getInternalRate(); }
    std::int32_t getCodecChannels() const override { return getInternalChannels(); }
};

class PcmDecoder : public IDecoder {
public:
    PcmDecoder();
    ~PcmDecoder() override;

    // length / 2 samples; an odd last byte is ignored.
    std::int32_t decode(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                        std::uint64_t capacity) override;
    std::int32_t getCodecSamplingRate() const override { return getInternalRate(); }
    std::int32_t getCodecChannels() const override { return getInternalChannels(); }
};
