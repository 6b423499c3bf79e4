/*
 * Runs libgsm behind the engine's encoder and decoder interfaces, one library call per 20 ms
 * frame. Both classes hold a libgsm state that startCodec creates and stopCodec releases. That
 * state depends on the earlier frames, so a restart begins with no history.
 */
#include "audio/GsmCodec.h"

#include <gsm.h>

namespace {

constexpr const char* kEncoderTag = "GsmEncoder";
constexpr const char* kDecoderTag = "GsmDecoder";
constexpr std::uint16_t kFrameMs = 20;

}  // namespace

GsmEncoder::GsmEncoder()
    : IEncoder(kEncoderTag, PacketRule::kHoldShort), gsm_(kEncoderTag, "encoder", this, gsm_destroy) {
    setFramingMs(kFrameMs);
}

std::uint16_t GsmEncoder::acceptFramingMs(std::uint16_t ms) const {
    // Replaces an unusable framing with 20 ms without logging it: 0 and 30 both become 20, and 60
    // is kept.
    return ms != 0 && ms % kFrameMs == 0 ? ms : kFrameMs;
}

std::optional<std::uint64_t> GsmEncoder::largestPacketBytes() const {
    return getFramingMs() / kFrameMs * kFrameBytes;
}

bool GsmEncoder::startCodec() {
    // Releases the old state first, so starting again begins with a fresh one.
    stopCodec();
    return gsm_.adopt(gsm_create());
}

void GsmEncoder::stopCodec() {
    gsm_.reset();
}

std::uint64_t GsmEncoder::encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& /*outSamples*/) {
    // A packet of 320 samples holds two frames, and each is written at a fixed offset because
    // libgsm frames have a constant size.
    const std::uint64_t frames = packet.codecSamples / kFrameSamples;
    for (std::uint64_t f = 0; f < frames; ++f) {
        gsm_encode(gsm_.get(), packet.samples + f * kFrameSamples, out + f * kFrameBytes);
    }
    return frames * kFrameBytes;
}

GsmDecoder::GsmDecoder() : IDecoder(kDecoderTag), gsm_(kDecoderTag, "decoder", this, gsm_destroy) {}

bool GsmDecoder::startCodec() {
    stopCodec();
    return gsm_.adopt(gsm_create());
}

void GsmDecoder::stopCodec() {
    gsm_.reset();
}

std::int32_t GsmDecoder::decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                      std::uint64_t capacity) {
    // Without a state the call reports failure through the status, since a return of 0 samples
    // alone would not tell it from an empty payload.
    if (!gsm_) {
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    const std::uint64_t frames = length / GsmEncoder::kFrameBytes;
    const std::uint64_t room = decodeRoom(capacity, frames * GsmEncoder::kFrameSamples, length);
    const std::uint64_t fitting = room / GsmEncoder::kFrameSamples;
    std::uint64_t decoded = 0;
    for (; decoded < fitting; ++decoded) {
        // libgsm takes a non-const pointer but only reads the frame.
        auto* frame = const_cast<gsm_byte*>(payload + decoded * GsmEncoder::kFrameBytes);
        // Stops at the first frame libgsm rejects but keeps those before it: if the second of
        // three fails, one frame of samples is returned together with the failed status.
        if (gsm_decode(gsm_.get(), frame, out + decoded * GsmEncoder::kFrameSamples) != 0) {
            setDecodeStatus(kDecodeFailed);
            break;
        }
    }
    return static_cast<std::int32_t>(decoded * GsmEncoder::kFrameSamples);
}
