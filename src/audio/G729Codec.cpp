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

G729Encoder::G729Encoder() : IEncoder(kEncoderTag), channel_(kEncoderTag, "encoder", this, closeBcg729EncoderChannel) {
    IEncoder::setFramingMs(kFramingStepMs);
    setRtpTsMultiplier(8);
}

void G729Encoder::setFramingMs(std::uint16_t ms) {
    if (ms == 0 || ms % kFramingStepMs != 0) {
        LOGW(kEncoderTag, "{%p} framingMs is not a multiple of 20 - defaulting to 20", this);
        ms = kFramingStepMs;
    }
    IEncoder::setFramingMs(ms);
}

bool G729Encoder::start() {
    stop();
    return channel_.adopt(initBcg729EncoderChannel(0)) && finishStart(getFramingMs() / kFrameMs * kFrameBytes);
}

void G729Encoder::stop() {
    channel_.reset();
}

std::uint64_t G729Encoder::encode(std::uint8_t* out, std::uint64_t& outSamples) {
    outSamples = 0;
    const std::uint64_t frames = getFramingMs() / kFrameMs;
    if (!channel_) {
        reset();  // not started: appended PCM is never coded
        return 0;
    }
    if (out == nullptr) {
        return 0;
    }
    std::uint64_t inputSamples = 0;
    const std::int16_t* samples = takePacket(frames * kFrameSamples, inputSamples);
    if (samples == nullptr) {
        return 0;
    }
    std::uint64_t bytes = 0;
    for (std::uint64_t f = 0; f < frames; ++f) {
        std::uint8_t frameBytes = 0;
        bcg729Encoder(channel_.get(), samples + f * kFrameSamples, out + bytes, &frameBytes);
        bytes += frameBytes;
    }
    consume(inputSamples);
    outSamples = frames * kFrameSamples;
    return bytes;
}

G729Decoder::G729Decoder() : IDecoder(kDecoderTag), channel_(kDecoderTag, "decoder", this, closeBcg729DecoderChannel) {}

bool G729Decoder::start() {
    stop();
    return channel_.adopt(initBcg729DecoderChannel()) && finishStart();
}

void G729Decoder::stop() {
    channel_.reset();
}

std::int32_t G729Decoder::decode(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                 std::uint64_t capacity) {
    setDecodeStatus(kDecodeOk);
    if (!channel_ || payload == nullptr || out == nullptr || length < G729Encoder::kFrameBytes) {
        return 0;
    }
    const std::uint64_t frames = length / G729Encoder::kFrameBytes;
    const std::uint64_t room = decodeRoom(capacity, frames * G729Encoder::kFrameSamples, length);
    const std::uint64_t fitting = room / G729Encoder::kFrameSamples;
    for (std::uint64_t f = 0; f < fitting; ++f) {
        bcg729Decoder(channel_.get(), payload + f * G729Encoder::kFrameBytes, G729Encoder::kFrameBytes, 0, 0, 0,
                      out + f * G729Encoder::kFrameSamples);
    }
    return finishDecode(out, fitting * G729Encoder::kFrameSamples, capacity);
}
