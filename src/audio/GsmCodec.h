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

    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

protected:
    std::uint64_t encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& outSamples) override;
    bool startCodec() override;
    void stopCodec() override;
    // A positive multiple of 20; any other value becomes 20.
    std::uint16_t acceptFramingMs(std::uint16_t ms) const override;
    // 33 bytes per frame: a framing beyond the caller's output area is
    // refused at start.
    std::optional<std::uint64_t> largestPacketBytes() const override;

private:
    CodecHandle<gsm_state> gsm_;
};

class GsmDecoder : public IDecoder {
public:
    GsmDecoder();

    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

protected:
    // Decodes every whole 33-byte frame that fits the capacity; a frame the
    // library rejects ends the payload with decodeStatus 1, keeping the
    // frames decoded before it. Without codec state: decodeStatus 1.
    std::int32_t decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                              std::uint64_t capacity) override;
    bool startCodec() override;
    void stopCodec() override;

private:
    CodecHandle<gsm_state> gsm_;
};
