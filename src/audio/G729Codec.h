// G.729A codec classes over bcg729: 8000 Hz mono, 80-sample frames coded
// into 10 bytes (VAD off), framing / 10 frames per packet.
//
// The encoder drops a packet whose input does not resample to exactly one
// packet of codec samples, and reports the packet's codec samples. No
// concealment.
#pragma once

#include <cstdint>

#include "audio/CodecHandle.h"
#include "audio/IDecoder.h"
#include "audio/IEncoder.h"

struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

class G729Encoder : public IEncoder {
public:
    static constexpr std::uint64_t kFrameSamples = 80;
    static constexpr std::uint64_t kFrameBytes = 10;

    // 20 ms framing, RTP timestamp multiplier 8.
    G729Encoder();

    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

protected:
    // Sums the bytes the library reports per frame (10 with VAD off).
    std::uint64_t encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& outSamples) override;
    bool startCodec() override;
    void stopCodec() override;
    // A positive multiple of 20; any other value becomes 20 with a warning.
    std::uint16_t acceptFramingMs(std::uint16_t ms) const override;
    // 10 bytes per frame: a framing beyond the caller's output area is
    // refused at start.
    std::optional<std::uint64_t> largestPacketBytes() const override;

private:
    CodecHandle<bcg729EncoderChannelContextStruct_struct> channel_;
};

class G729Decoder : public IDecoder {
public:
    G729Decoder();

    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

protected:
    // Decodes every whole 10-byte frame that fits the capacity; trailing
    // bytes are ignored and payloads under 10 bytes give 0 samples.
    std::int32_t decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                              std::uint64_t capacity) override;
    bool startCodec() override;
    void stopCodec() override;

private:
    CodecHandle<bcg729DecoderChannelContextStruct_struct> channel_;
};
