// G.711 codec classes: A-law and mu-law at 8000 Hz mono, one code byte per
// sample (160 bytes per 20 ms), through the tables of G711Tables.h.
//
// The encoder drops a packet whose input does not resample to exactly one
// packet of codec samples; start refuses a framing whose packets exceed the
// caller's output area. Neither class has codec state or concealment.
#pragma once

#include <cstdint>

#include "audio/IDecoder.h"
#include "audio/IEncoder.h"

enum class G711Law : std::int32_t {
    kUlaw = 0,
    kAlaw = 1,
};

class G711Encoder : public IEncoder {
public:
    // 20 ms framing and buffer ms, RTP timestamp multiplier 8.
    explicit G711Encoder(G711Law law);
    ~G711Encoder() override;

    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

    G711Law law() const { return law_; }

protected:
    // One code byte per codec sample.
    std::uint64_t encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& outSamples) override;
    // Logs "{%p} created encoder" (there is no codec state).
    bool startCodec() override;
    std::optional<std::uint64_t> largestPacketBytes() const override;

private:
    G711Law law_;
};

class G711Decoder : public IDecoder {
public:
    explicit G711Decoder(G711Law law);
    ~G711Decoder() override;

    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

    G711Law law() const { return law_; }

protected:
    std::int32_t decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                              std::uint64_t capacity) override;
    // Logs "{%p} created decoder" (there is no codec state).
    bool startCodec() override;

private:
    G711Law law_;
};
