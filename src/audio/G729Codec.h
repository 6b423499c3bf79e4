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

    // False when the encoder channel cannot be made, when the packets of the
    // framing exceed the caller's output area, or when the resampler cannot
    // be made.
    bool start() override;
    void stop() override;
    std::uint64_t encode(std::uint8_t* out, std::uint64_t& outSamples) override;
    // A positive multiple of 20; any other value becomes 20 with a warning.
    void setFramingMs(std::uint16_t ms) override;
    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

private:
    CodecHandle<bcg729EncoderChannelContextStruct_struct> channel_;
};

class G729Decoder : public IDecoder {
public:
    G729Decoder();

    bool start() override;
    void stop() override;
    // Decodes every whole 10-byte frame that fits the capacity; trailing
    // bytes are ignored and payloads under 10 bytes give 0 samples.
    std::int32_t decode(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                        std::uint64_t capacity) override;
    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

private:
    CodecHandle<bcg729DecoderChannelContextStruct_struct> channel_;
};
