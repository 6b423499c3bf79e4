// Opus codec classes over libopus: mono at the engine's internal rate
// (which must be one Opus supports: 8000, 12000, 16000, 24000 or 48000 Hz),
// restricted-low-delay application, voice signal, one frame of the framing
// duration (20 to 120 ms) per packet, RTP timestamp multiplier 48.
//
// The encoder reports the packet's input samples (internal format). The
// decoder conceals a lost packet with the length of the last decoded one.
#pragma once

#include <cstdint>

#include "audio/CodecHandle.h"
#include "audio/IDecoder.h"
#include "audio/IEncoder.h"

struct OpusEncoder;
struct OpusDecoder;

class OpusCodecEncoder : public IEncoder {
public:
    static constexpr std::uint16_t kRtpTsMultiplier = 48;

    // `bitrate` in bit/s. No framing until setFramingMs; the frame duration
    // starts at 60 ms.
    explicit OpusCodecEncoder(std::int32_t bitrate);

    std::int32_t getCodecSamplingRate() const override { return getInternalRate(); }
    std::int32_t getCodecChannels() const override { return 1; }

    std::int32_t bitrate() const { return bitrate_; }
    // The library's frame-duration setting (5004 for 20 ms ... 5009 for 120)
    // for the framing; the 60 ms one while there is no framing.
    std::int32_t frameDurationCode() const;

protected:
    // Reports the packet's input samples (internal format). A library error
    // is logged; a negative one also drops the pending PCM.
    std::uint64_t encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& outSamples) override;
    // Creates the library encoder and applies the settings. False when the
    // encoder cannot be made (for instance at an internal rate Opus does not
    // support); a refused bitrate or frame duration is logged and the encoder
    // stays in use.
    bool startCodec() override;
    void stopCodec() override;
    // 20, 40, 60, 80, 100 or 120; any other value becomes the nearest of
    // them (the shorter of two equally near) with a warning naming both.
    std::uint16_t acceptFramingMs(std::uint16_t ms) const override;

private:
    std::int32_t bitrate_;
    CodecHandle<OpusEncoder> opus_;
};

class OpusCodecDecoder : public IDecoder {
public:
    OpusCodecDecoder();

    bool hasPlc() const override { return true; }
    std::int32_t getCodecSamplingRate() const override { return getInternalRate(); }
    std::int32_t getCodecChannels() const override { return 1; }

    // Codec samples of the last decoded packet.
    std::int32_t lastFrameSamples() const { return lastFrameSamples_; }

protected:
    // Decodes one packet (no forward error correction). A packet whose audio
    // does not fit the capacity is dropped with an error line.
    std::int32_t decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                              std::uint64_t capacity) override;
    // Synthesises as many samples as the last decoded packet held; 0 before
    // the first packet or when they do not fit the capacity.
    std::uint64_t concealPacket(std::int16_t* out, std::uint64_t capacity) override;
    bool startCodec() override;
    void stopCodec() override;

private:
    CodecHandle<OpusDecoder> opus_;
    std::int32_t lastFrameSamples_ = 0;
};
