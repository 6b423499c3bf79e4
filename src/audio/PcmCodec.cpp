/*
 * Moves 16-bit samples between memory and a little-endian byte payload. The encoder writes the
 * packet's samples straight into the caller's output area, and the decoder turns payload bytes
 * back into samples. Both go through a pair of helpers that copy whole blocks on a little-endian
 * machine and assemble each sample byte by byte elsewhere, so the payload is the same on either.
 */
#include "audio/PcmCodec.h"

#include <bit>
#include <cstring>

#include "foundation/Logger.h"

namespace {

constexpr const char* kEncoderTag = "PcmEncoder";
constexpr const char* kDecoderTag = "PcmDecoder";

void writeLittleEndian(const std::int16_t* samples, std::uint64_t n, std::uint8_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, samples, n * sizeof(std::int16_t));
    } else {
        for (std::uint64_t i = 0; i < n; ++i) {
            // Unsigned bits keep the shift free of sign extension: -2 becomes 0xFFFE and is
            // written as FE, then FF.
            const auto bits = static_cast<std::uint16_t>(samples[i]);
            out[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
            out[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
        }
    }
}

void readLittleEndian(const std::uint8_t* bytes, std::uint64_t n, std::int16_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, bytes, n * sizeof(std::int16_t));
    } else {
        for (std::uint64_t i = 0; i < n; ++i) {
            out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
    }
}

}  // namespace

PcmEncoder::PcmEncoder() : IEncoder(kEncoderTag, PacketRule::kDropMismatched) {
    setFramingMs(20);
    LOGD(kEncoderTag, "{%p} created pcm encoder", this);
}

PcmEncoder::~PcmEncoder() {
    LOGD(kEncoderTag, "{%p} destroyed encoder", this);
}

std::optional<std::uint64_t> PcmEncoder::largestPacketBytes() const {
    return codecSamplesPerPacket() * sizeof(std::int16_t);
}

// Leaves the sample count parameter untouched and returns bytes: 320 samples give 640.
std::uint64_t PcmEncoder::encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& /*outSamples*/) {
    writeLittleEndian(packet.samples, packet.codecSamples, out);
    return packet.codecSamples * sizeof(std::int16_t);
}

PcmDecoder::PcmDecoder() : IDecoder(kDecoderTag) {
    LOGD(kDecoderTag, "{%p} created pcm decoder", this);
}

PcmDecoder::~PcmDecoder() {
    LOGD(kDecoderTag, "{%p} destroyed decoder", this);
}

std::int32_t PcmDecoder::decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                      std::uint64_t capacity) {
    // The integer division leaves out an odd last byte: a 5-byte payload asks for 2 samples.
    const std::uint64_t n = decodeRoom(capacity, length / sizeof(std::int16_t), length);
    readLittleEndian(payload, n, out);
    return static_cast<std::int32_t>(n);
}
