#include "audio/GsmCodec.h"

#include <gsm.h>

namespace {

constexpr const char* kEncoderTag = "GsmEncoder";
constexpr const char* kDecoderTag = "GsmDecoder";
constexpr std::uint16_t kFrameMs = 20;

}  // namespace

GsmEncoder::GsmEncoder() : IEncoder(kEncoderTag), gsm_(kEncoderTag, "encoder", this, gsm_destroy) {
    IEncoder::setFramingMs(kFrameMs);
    setRtpTsMultiplier(8);
}

void GsmEncoder::setFramingMs(std::uint16_t ms) {
    IEncoder::setFramingMs(ms != 0 && ms % kFrameMs == 0 ? ms : kFrameMs);
}

bool GsmEncoder::start() {
    stop();
    return gsm_.adopt(gsm_create()) && finishStart(getFramingMs() / kFrameMs * kFrameBytes);
}

void GsmEncoder::stop() {
    gsm_.reset();
}

std::uint64_t GsmEncoder::encode(std::uint8_t* out, std::uint64_t& outSamples) {
    outSamples = 0;
    if (!gsm_) {
        reset();  // not started: appended PCM is never coded
        return 0;
    }
    if (out == nullptr) {
        return 0;
    }
    std::uint64_t inputSamples = 0;
    const std::int16_t* samples = holdPacket(inputSamples);
    if (samples == nullptr) {
        return 0;
    }
    const std::uint64_t frames = getFramingMs() / kFrameMs;
    for (std::uint64_t f = 0; f < frames; ++f) {
        // libgsm takes a non-const pointer but only reads the samples.
        gsm_encode(gsm_.get(), const_cast<gsm_signal*>(samples + f * kFrameSamples), out + f * kFrameBytes);
    }
    consume(inputSamples);
    outSamples = frames * kFrameSamples;
    return frames * kFrameBytes;
}

GsmDecoder::GsmDecoder() : IDecoder(kDecoderTag), gsm_(kDecoderTag, "decoder", this, gsm_destroy) {}

bool GsmDecoder::start() {
    stop();
    return gsm_.adopt(gsm_create()) && finishStart();
}

void GsmDecoder::stop() {
    gsm_.reset();
}

std::int32_t GsmDecoder::decode(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                std::uint64_t capacity) {
    setDecodeStatus(kDecodeOk);
    if (!gsm_) {
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    if (payload == nullptr || out == nullptr) {
        return 0;
    }
    const std::uint64_t frames = length / GsmEncoder::kFrameBytes;
    const std::uint64_t room = decodeRoom(capacity, frames * GsmEncoder::kFrameSamples, length);
    const std::uint64_t fitting = room / GsmEncoder::kFrameSamples;
    std::uint64_t decoded = 0;
    for (; decoded < fitting; ++decoded) {
        // libgsm takes a non-const pointer but only reads the frame.
        auto* frame = const_cast<gsm_byte*>(payload + decoded * GsmEncoder::kFrameBytes);
        if (gsm_decode(gsm_.get(), frame, out + decoded * GsmEncoder::kFrameSamples) != 0) {
            setDecodeStatus(kDecodeFailed);
            break;
        }
    }
    return finishDecode(out, decoded * GsmEncoder::kFrameSamples, capacity);
}
