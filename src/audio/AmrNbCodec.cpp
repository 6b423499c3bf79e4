/*
 * Wraps the opencore-amrnb encoder and decoder for the IEncoder and IDecoder base classes.
 * startCodec creates the library state and hands it to amr_, encodePacket or decodePacket then use
 * it one 20 ms frame at a time, and stopCodec releases it. Both startCodec methods call stopCodec
 * first, so a restart begins with fresh state.
 */
#include "audio/AmrNbCodec.h"

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <array>

#include "foundation/Logger.h"

namespace {

constexpr const char* kEncoderTag = "AmrNbEncoder";
constexpr const char* kDecoderTag = "AmrNbDecoder";
constexpr std::uint16_t kFrameMs = 20;

// Bytes of a storage-format frame, header byte included, by frame type
// (the header's bits 3 to 6): modes 0 to 7, SID, then types without speech
// data.
constexpr std::array<std::uint8_t, 16> kFrameBytes = {13, 14, 16, 18, 20, 21, 27, 32, 6, 1, 1, 1, 1, 1, 1, 1};

}  // namespace

AmrNbEncoder::AmrNbEncoder(bool dtx, std::int32_t mode)
    : IEncoder(kEncoderTag, PacketRule::kDropMismatched),
      dtx_(dtx),
      mode_(mode),
      amr_(kEncoderTag, "encoder", this, Encoder_Interface_exit) {
    setFramingMs(kFrameMs);
}

std::uint16_t AmrNbEncoder::acceptFramingMs(std::uint16_t /*ms*/) const {
    return kFrameMs;
}

bool AmrNbEncoder::startCodec() {
    stopCodec();
    // Checked before any library state is created; it also keeps the cast to Mode in encodePacket
    // within the speech modes.
    if (mode_ < MR475 || mode_ > MR122) {
        LOGE(kEncoderTag, "{%p} mode %d is not an AMR-NB speech mode", this, mode_);
        return false;
    }
    return amr_.adopt(Encoder_Interface_init(dtx_ ? 1 : 0));
}

void AmrNbEncoder::stopCodec() {
    amr_.reset();
}

// Mode 7 gives a 32-byte frame, so the packet is 33 bytes. When the library yields nothing the
// result is 0, although out[0] is already written.
std::uint64_t AmrNbEncoder::encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& /*outSamples*/) {
    out[0] = kNoModeRequest;
    const int bytes = Encoder_Interface_Encode(amr_.get(), static_cast<Mode>(mode_), packet.samples, out + 1, 0);
    return bytes > 0 ? 1 + static_cast<std::uint64_t>(bytes) : 0;
}

AmrNbDecoder::AmrNbDecoder() : IDecoder(kDecoderTag), amr_(kDecoderTag, "decoder", this, Decoder_Interface_exit) {}

bool AmrNbDecoder::startCodec() {
    stopCodec();
    return amr_.adopt(Decoder_Interface_init());
}

void AmrNbDecoder::stopCodec() {
    amr_.reset();
}

std::int32_t AmrNbDecoder::decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                        std::uint64_t capacity) {
    if (!amr_) {
        return 0;
    }
    if (length > 0 && payload[0] == AmrNbEncoder::kNoModeRequest) {
        ++payload;
        --length;
    }
    // The library call takes no length, so this test is what keeps it from reading past the
    // payload. Header 0x3C gives (0x3C >> 3) & 0x0F = 7, which needs 32 bytes. Testing for zero
    // first covers a payload that held only the 0xF0 byte.
    if (length == 0 || length < kFrameBytes[(payload[0] >> 3) & 0x0F]) {
        payloadLog().write(ILogger::kError, kDecoderTag, "{%p} payload of %zu bytes is shorter than its frame",
                           static_cast<void*>(this), static_cast<std::size_t>(length));
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    // The library writes a full 160 samples per call, so less room means no decoding at all.
    const std::uint64_t room = decodeRoom(capacity, AmrNbEncoder::kFrameSamples, length);
    if (room < AmrNbEncoder::kFrameSamples) {
        return 0;
    }
    Decoder_Interface_Decode(amr_.get(), payload, out, 0);
    return static_cast<std::int32_t>(AmrNbEncoder::kFrameSamples);
}
