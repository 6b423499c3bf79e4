#include "audio/GsmCodec.h"

#include <gsm.h>

#include "audio/Resampler.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kEncoderTag = "GsmEncoder";
constexpr const char* kDecoderTag = "GsmDecoder";
constexpr std::uint16_t kFrameMs = 20;

}  // namespace

GsmEncoder::GsmEncoder() : IEncoder(kEncoderTag) {
    IEncoder::setFramingMs(kFrameMs);
    setRtpTsMultiplier(8);
}

GsmEncoder::~GsmEncoder() {
    GsmEncoder::stop();
}

void GsmEncoder::setFramingMs(std::uint16_t ms) {
    IEncoder::setFramingMs(ms != 0 && ms % kFrameMs == 0 ? ms : kFrameMs);
}

bool GsmEncoder::start() {
    stop();
    gsm_ = gsm_create();
    if (gsm_ == nullptr) {
        LOGE(kEncoderTag, "failed to create encoder");
        return false;
    }
    LOGD(kEncoderTag, "{%p} created encoder", this);
    const std::uint64_t frames = getFramingMs() / kFrameMs;
    if (!packetFitsOutput(frames * kFrameBytes) || !IEncoder::start()) {
        stop();
        return false;
    }
    return true;
}

void GsmEncoder::stop() {
    if (gsm_ != nullptr) {
        gsm_destroy(gsm_);
        gsm_ = nullptr;
        LOGD(kEncoderTag, "{%p} destroyed encoder", this);
    }
}

std::uint64_t GsmEncoder::encode(std::uint8_t* out, std::uint64_t& outSamples) {
    outSamples = 0;
    const std::uint64_t n = inputSamplesPerPacket();
    const std::uint64_t c = codecSamplesPerPacket();
    const std::uint64_t frames = getFramingMs() / kFrameMs;
    if (gsm_ == nullptr) {
        reset();  // not started: appended PCM is never coded
        return 0;
    }
    if (out == nullptr || n == 0 || pendingSamples() < n) {
        return 0;
    }
    const std::int16_t* samples = pendingData();
    if (resampler() != nullptr) {
        if (resampleBufferSamples() < c) {
            setResampleBufferSamples(c);
        }
        if (resampler()->process(pendingData(), n, resampleBuffer(), c) < c) {
            return 0;  // held: converted again with the next call
        }
        samples = resampleBuffer();
    }
    for (std::uint64_t f = 0; f < frames; ++f) {
        // libgsm takes a non-const pointer but only reads the samples.
        gsm_encode(gsm_, const_cast<gsm_signal*>(samples + f * kFrameSamples), out + f * kFrameBytes);
    }
    consume(n);
    outSamples = frames * kFrameSamples;
    return frames * kFrameBytes;
}

GsmDecoder::GsmDecoder() : IDecoder(kDecoderTag) {}

GsmDecoder::~GsmDecoder() {
    GsmDecoder::stop();
}

bool GsmDecoder::start() {
    stop();
    gsm_ = gsm_create();
    if (gsm_ == nullptr) {
        LOGE(kDecoderTag, "failed to create decoder");
        return false;
    }
    LOGD(kDecoderTag, "{%p} created decoder", this);
    if (!IDecoder::start()) {
        stop();
        return false;
    }
    return true;
}

void GsmDecoder::stop() {
    if (gsm_ != nullptr) {
        gsm_destroy(gsm_);
        gsm_ = nullptr;
        LOGD(kDecoderTag, "{%p} destroyed decoder", this);
    }
}

std::int32_t GsmDecoder::decode(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                std::uint64_t capacity) {
    setDecodeStatus(kDecodeOk);
    if (gsm_ == nullptr) {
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
        if (gsm_decode(gsm_, frame, out + decoded * GsmEncoder::kFrameSamples) != 0) {
            setDecodeStatus(kDecodeFailed);
            break;
        }
    }
    return finishDecode(out, decoded * GsmEncoder::kFrameSamples, capacity);
}
