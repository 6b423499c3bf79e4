// MELPe codec classes over the vocoder of codecs/melpe: 8000 Hz mono, a
// packet is a run of whole coded frames back to back.
//
// A packet is sized by a count of coded frames (the block count), not by a
// framing in milliseconds, since a coded frame lasts 22.5 ms at 2400 bit/s
// (67.5 ms at 1200, 90 ms at 600). At rate R a coded frame is S samples in
// B bytes (melpe_frame_samples, melpe_frame_bytes): 180 samples in 7 bytes at
// 2400 bit/s, 540 in 11 at 1200, 720 in 7 at 600. The encoder's start derives
// the framing in whole ms from the block count (22 for one 2400 bit/s frame,
// 135 for two 1200 bit/s frames); getPacketMs gives the real duration.
//
// The encoder holds its input while the resampler yields fewer codec samples
// than a packet needs, and reports the packet's samples at the internal
// format. The decoder decodes the whole coded frames of a payload that fit
// the caller's capacity; trailing bytes short of a frame are ignored. No
// concealment.
//
// Both classes start only at a rate the vocoder codes (codesRate), so they
// never hand it a rate it refuses. Each object owns its
// state block (the vocoder's history): one encoder must see one continuous
// stream. Used from one thread at a time.
#pragma once

#include <cstdint>

#include "audio/CodecHandle.h"
#include "audio/IDecoder.h"
#include "audio/IEncoder.h"

struct melpe_encoder_state;
struct melpe_decoder_state;

namespace Melpe {

// Whether the codec classes code `rate` (bit/s): exactly 2400, 1200 or 600.
bool codesRate(std::int32_t rate);

}  // namespace Melpe

class MelpeEncoder : public IEncoder {
public:
    // Framing 0 until start, block count 1, RTP timestamp multiplier 8.
    explicit MelpeEncoder(std::int32_t rate);
    ~MelpeEncoder() override;

    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }
    // The coded frame's duration x the block count (22.5 for one 2400 bit/s
    // frame).
    double getPacketMs() const override;

    std::int32_t rate() const { return rate_; }

protected:
    // Codes the packet's frames one after another; reports the packet's
    // input samples.
    std::uint64_t encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& outSamples) override;
    // Makes the state block (refused for a rate not coded); a block count of
    // 0 becomes 1, and the framing becomes the packet's duration in whole ms.
    bool startCodec() override;
    void stopCodec() override;
    // block count x B: a block count beyond the output area is refused at
    // start.
    std::optional<std::uint64_t> largestPacketBytes() const override;
    // block count x S x channels x rate / 8000 at the own format, and
    // block count x S at the codec format.
    std::uint64_t inputSamplesPerPacket() const override;
    std::uint64_t codecSamplesPerPacket() const override;

private:
    std::int32_t rate_;
    CodecHandle<melpe_encoder_state> state_;
};

class MelpeDecoder : public IDecoder {
public:
    explicit MelpeDecoder(std::int32_t rate);
    ~MelpeDecoder() override;

    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

    std::int32_t rate() const { return rate_; }

protected:
    // Decodes the payload's whole coded frames that fit the capacity.
    // Without a state block: decodeStatus 1.
    std::int32_t decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                              std::uint64_t capacity) override;
    // Makes the state block; refused for a rate not coded.
    bool startCodec() override;
    void stopCodec() override;

private:
    std::int32_t rate_;
    CodecHandle<melpe_decoder_state> state_;
};
