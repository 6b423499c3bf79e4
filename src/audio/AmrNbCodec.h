// AMR-NB codec classes over opencore-amrnb: 8000 Hz mono, one 20 ms frame
// per packet in the storage format of RFC 4867 (a frame header byte, then
// the frame's bytes), preceded by a codec-mode-request byte 0xF0.
//
// The encoder codes the mode it was made with (0 = 4.75 kbit/s ...
// 7 = 12.2 kbit/s), with DTX when asked; it drops a packet whose input does
// not resample to exactly 160 samples. No concealment.
#pragma once

#include <cstdint>

#include "audio/CodecHandle.h"
#include "audio/IDecoder.h"
#include "audio/IEncoder.h"

class AmrNbEncoder : public IEncoder {
public:
    static constexpr std::uint64_t kFrameSamples = 160;
    // The codec-mode-request byte that starts every packet: no request.
    static constexpr std::uint8_t kNoModeRequest = 0xF0;

    // `dtx`: discontinuous transmission; `mode`: 0 to 7. 20 ms framing,
    // RTP timestamp multiplier 8.
    AmrNbEncoder(bool dtx, std::int32_t mode);

    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

    bool dtx() const { return dtx_; }
    std::int32_t mode() const { return mode_; }

protected:
    // The mode request byte, then the library's frame; reports 160 samples.
    std::uint64_t encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& outSamples) override;
    // False, with an error line, when the mode is not 0 to 7.
    bool startCodec() override;
    void stopCodec() override;
    // Always 20 ms, whatever is asked.
    std::uint16_t acceptFramingMs(std::uint16_t ms) const override;

private:
    bool dtx_;
    std::int32_t mode_;
    CodecHandle<void> amr_;
};

class AmrNbDecoder : public IDecoder {
public:
    AmrNbDecoder();

    std::int32_t getCodecSamplingRate() const override { return 8000; }
    std::int32_t getCodecChannels() const override { return 1; }

protected:
    // Decodes one frame, skipping a leading 0xF0. A payload shorter than
    // its frame header announces, or one with no room for 160 samples, gives
    // 0 samples (decodeStatus 1 for the former) with an error line.
    std::int32_t decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                              std::uint64_t capacity) override;
    bool startCodec() override;
    void stopCodec() override;

private:
    CodecHandle<void> amr_;
};
