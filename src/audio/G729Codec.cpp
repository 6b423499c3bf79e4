/*
 * Runs the bcg729 library behind the engine's encoder and decoder interfaces. Each class owns one
 * library channel from startCodec to stopCodec and cuts its packets into 10 ms frames, one library
 * call per frame. The channel carries state between frames, so they have to be passed in order.
 */
#include "audio/G729Codec.h"

// bcg729's headers declare C functions without C linkage for C++.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include "foundation/Logger.h"

namespace {

constexpr const char* kEncoderTag = "G729Encoder";
constexpr const char* kDecoderTag = "G729Decoder";
constexpr std::uint16_t kFramingStepMs = 20;
constexpr std::uint16_t kFrameMs = 10;

}  // namespace

G729Encoder::G729Encoder()
    : IEncoder(kEncoderTag, PacketRule::kDropMismatched),
      channel_(kEncoderTag, "encoder", this, closeBcg729EncoderChannel) {
    setFramingMs(kFramingStepMs);
}

std::uint16_t G729Encoder::acceptFramingMs(std::uint16_t ms) const {
    // Zero needs its own test because 0 % 20 is 0. A value of 30 becomes 20, while 40 is kept.
    if (ms == 0 || ms % kFramingStepMs != 0) {
        LOGW(kEncoderTag, "{%p} framingMs is not a multiple of 20 - defaulting to 20", static_cast<const void*>(this));
        return kFramingStepMs;
    }
    return ms;
}

std::optional<std::uint64_t> G729Encoder::largestPacketBytes() const {
    // For 40 ms this is 40 / 10 = 4 frames, so 40 bytes.
    return getFramingMs() / kFrameMs * kFrameBytes;
}

bool G729Encoder::startCodec() {
    stopCodec();
    // The argument 0 turns the library's voice activity detection off, so the frames keep their
    // full 10 bytes.
    return channel_.adopt(initBcg729EncoderChannel(0));
}

void G729Encoder::stopCodec() {
    channel_.reset();
}

std::uint64_t G729Encoder::encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& /*outSamples*/) {
    const std::uint64_t frames = packet.codecSamples / kFrameSamples;
    std::uint64_t bytes = 0;
    for (std::uint64_t f = 0; f < frames; ++f) {
        std::uint8_t frameBytes = 0;
        // Output is placed by the running byte total, not by frame number, so the packet stays
        // contiguous whatever size the library reports.
        bcg729Encoder(channel_.get(), packet.samples + f * kFrameSamples, out + bytes, &frameBytes);
        bytes += frameBytes;
    }
    return bytes;
}

G729Decoder::G729Decoder() : IDecoder(kDecoderTag), channel_(kDecoderTag, "decoder", this, closeBcg729DecoderChannel) {}

bool G729Decoder::startCodec() {
    stopCodec();
    return channel_.adopt(initBcg729DecoderChannel());
}

void G729Decoder::stopCodec() {
    channel_.reset();
}

std::int32_t G729Decoder::decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                       std::uint64_t capacity) {
    if (!channel_ || length < G729Encoder::kFrameBytes) {
        return 0;
    }
    const std::uint64_t frames = length / G729Encoder::kFrameBytes;
    const std::uint64_t room = decodeRoom(capacity, frames * G729Encoder::kFrameSamples, length);
    // Rounds down to whole frames because the library writes 80 samples per call: room for 100
    // samples allows one frame, not a partial second one.
    const std::uint64_t fitting = room / G729Encoder::kFrameSamples;
    for (std::uint64_t f = 0; f < fitting; ++f) {
        // The three zeros say that the frame is not erased, is not a silence descriptor and is not
        // an RFC 3389 payload.
        bcg729Decoder(channel_.get(), payload + f * G729Encoder::kFrameBytes, G729Encoder::kFrameBytes, 0, 0, 0,
                      out + f * G729Encoder::kFrameSamples);
    }
    return static_cast<std::int32_t>(fitting * G729Encoder::kFrameSamples);
}
