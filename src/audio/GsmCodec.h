// GSM 06.10 full-rate codec classes over libgsm: 8000 Hz mono, 160 samples
// coded into 33 bytes, framing / 20 frames per packet.
//
// The encoder holds its input when the resampler yields fewer codec samples
// than a packet needs (the same input is converted again on the next call),
// and reports the packet's codec samples. No concealment.
#pragma once

#include <cstdint>

#include "audio/CodecHandle.h"
#include "audio/IDecoder.h"
#include "audio/IEncoder.h"

struct gsm_state;

class GsmEncoder : public IEncoder {
public:
    static constexpr std::uint64_t kFrameSamples = 160;
    static constexpr std::uint64_t kFrameBytes = 33;

    // 20 ms framing and buffer ms, RTP timestamp multiplier 8.
    GsmEncoder();

    // Creates the codec state. False when it cannot be made, when the
    // packets of the framing exceed the caller's output area, or when the
    // resampler cannot be made.
    bool start() override;
    void stop() override;
    std::uint64_t encode(std::uint8_t* out, std::uint64_t& outSamples) override;
    // A positive multiple of 20; any other value becomes 20.
    void setFramingMs(std::uint16_t ms) override;
    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

private:
    CodecHandle<gsm_state> gsm_;
};

class GsmDecoder : public IDecoder {
public:
    GsmDecoder();

    bool start() override;
    void stop() override;
    // Decodes every whole 33-byte frame that fits the capacity; a frame the
    // library rejects ends the payload with decodeStatus 1, keeping the
    // frames decoded before it. Without codec state: decodeStatus 1.
    std::int32_t decode(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                        std::uint64_t capacity) override;
    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

private:
    CodecHandle<gsm_state> gsm_;
};
