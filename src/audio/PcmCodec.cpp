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

PcmEncoder::PcmEncoder() : IEncoder(kEncoderTag) {
    setFramingMs(20);
    setRtpTsMultiplier(8);
    LOGD(kEncoderTag, "{%p} created pcm encoder", this);
}

PcmEncoder::~PcmEncoder() {
    LOGD(kEncoderTag, "{%p} destroyed encoder", this);
}

bool PcmEncoder::start() {
    return packetFitsOutput(codecSamplesPerPacket() * sizeof(std::int16_t)) && IEncoder::start();
}

std::uint64_t PcmEncoder::encode(std::uint8_t* out, std::uint64_t& outSamples) {
    outSamples = 0;
    std::uint64_t inputSamples = 0;
    const std::int16_t* samples = takePacket(kMaxPacketBytes / sizeof(std::int16_t), inputSamples);
    if (samples == nullptr) {
        return 0;
    }
    const std::uint64_t n = codecSamplesPerPacket();
    writeLittleEndian(samples, n, out);
    consume(inputSamples);
    outSamples = n;
    return n * sizeof(std::int16_t);
}

PcmDecoder::PcmDecoder() : IDecoder(kDecoderTag) {
    LOGD(kDecoderTag, "{%p} created pcm decoder", this);
}

PcmDecoder::~PcmDecoder() {
    LOGD(kDecoderTag, "{%p} destroyed decoder", this);
}

std::int32_t PcmDecoder::decode(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                std::uint64_t capacity) {
    setDecodeStatus(kDecodeOk);
    if (payload == nullptr || out == nullptr) {
        return 0;
    }
    const std::uint64_t n = decodeRoom(capacity, length / sizeof(std::int16_t), length);
    if (n > 0) {
        readLittleEndian(payload, n, out);
    }
    return finishDecode(out, n, capacity);
}
