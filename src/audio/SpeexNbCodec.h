// Speex narrowband codec classes over libspeex: 8000 Hz mono, 160-sample
// frames, framing / 20 frames bit-packed into one packet of at most 512
// bytes. The encoder refuses, at start, a framing whose packets would be
// longer at its bitrate (with a variable bitrate: at the largest frame).
//
// The encoder holds its input unless the resampler yields exactly one
// packet of codec samples, and reports the packet's codec samples. The
// decoder enhances perceptually. No concealment.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/CodecHandle.h"
#include "audio/IDecoder.h"
#include "audio/IEncoder.h"

struct SpeexBits;

class SpeexNbEncoder : public IEncoder {
public:
    static constexpr std::uint64_t kFrameSamples = 160;
    // Most bytes one packet may take.
    static constexpr std::uint64_t kMaxPacketBytes = 512;

    // `dtx`: discontinuous transmission; `vbr`: variable bitrate; `bitrate`
    // in bit/s. 20 ms framing, RTP timestamp multiplier 8.
    SpeexNbEncoder(bool dtx, bool vbr, std::int32_t bitrate);
    ~SpeexNbEncoder() override;

    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

    bool dtx() const { return dtx_; }
    bool vbr() const { return vbr_; }
    std::int32_t bitrate() const { return bitrate_; }

protected:
    // Packs the packet's frames into one bit stream of at most
    // kMaxPacketBytes.
    std::uint64_t encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& outSamples) override;
    // Creates the bits record and the encoder and applies the settings.
    // False, with an error line, when a packet of the framing would exceed
    // kMaxPacketBytes.
    bool startCodec() override;
    void stopCodec() override;
    // A positive multiple of 20; any other value becomes 20.
    std::uint16_t acceptFramingMs(std::uint16_t ms) const override;

private:
    bool dtx_;
    bool vbr_;
    std::int32_t bitrate_;
    std::unique_ptr<SpeexBits> bits_;
    CodecHandle<void> speex_;
    bool truncationReported_ = false;
};

class SpeexNbDecoder : public IDecoder {
public:
    SpeexNbDecoder();
    ~SpeexNbDecoder() override;

    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

protected:
    // Decodes frames while bits remain, the library accepts them and their
    // samples fit the capacity.
    std::int32_t decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                              std::uint64_t capacity) override;
    bool startCodec() override;
    void stopCodec() override;

private:
    std::unique_ptr<SpeexBits> bits_;
    CodecHandle<void> speex_;
};
