#include "audio/OpusCodec.h"

#include <opus/opus.h>

#include <limits>

#include "foundation/Logger.h"

namespace {

constexpr const char* kEncoderTag = "OpusCodecEncoder";
constexpr const char* kDecoderTag = "OpusCodecDecoder";

// Largest packet the encoder is asked for; within the caller's out.
constexpr opus_int32 kMaxOpusPacketBytes = 2048;

// Most samples a decoded packet may hold (120 ms at 48 kHz is 5760).
constexpr int kMaxFrameSamples = 40000;

// The library's frame-duration code for a framing, 0 when it has none.
std::int32_t frameDurationCodeFor(std::uint16_t ms) {
    switch (ms) {
        case 20:
            return OPUS_FRAMESIZE_20_MS;
        case 40:
            return OPUS_FRAMESIZE_40_MS;
        case 60:
            return OPUS_FRAMESIZE_60_MS;
        case 80:
            return OPUS_FRAMESIZE_80_MS;
        case 100:
            return OPUS_FRAMESIZE_100_MS;
        case 120:
            return OPUS_FRAMESIZE_120_MS;
        default:
            return 0;
    }
}

}  // namespace

OpusCodecEncoder::OpusCodecEncoder(std::int32_t bitrate)
    : IEncoder(kEncoderTag),
      bitrate_(bitrate),
      frameDurationCode_(OPUS_FRAMESIZE_60_MS),
      opus_(kEncoderTag, "encoder", this, opus_encoder_destroy) {
    setRtpTsMultiplier(48);
}

void OpusCodecEncoder::useSixtyMs() {
    IEncoder::setFramingMs(60);
    frameDurationCode_ = OPUS_FRAMESIZE_60_MS;
}

void OpusCodecEncoder::setFramingMs(std::uint16_t ms) {
    const std::int32_t code = frameDurationCodeFor(ms);
    if (code == 0) {
        LOGW(kEncoderTag, "framing rate of %ums is not supported by Opus - selected 60ms", static_cast<unsigned>(ms));
        useSixtyMs();
        return;
    }
    IEncoder::setFramingMs(ms);
    frameDurationCode_ = code;
}

bool OpusCodecEncoder::start() {
    stop();
    int error = OPUS_OK;
    OpusEncoder* opus = opus_encoder_create(getInternalRate(), 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (opus == nullptr || error != OPUS_OK) {
        LOGE(kEncoderTag, "failed to create encoder err=%d, (%s)", error, opus_strerror(error));
        if (opus != nullptr) {
            opus_encoder_destroy(opus);
        }
        return false;
    }
    opus_.adoptUnannounced(opus);
    error = opus_encoder_ctl(opus_.get(), OPUS_SET_APPLICATION(OPUS_APPLICATION_RESTRICTED_LOWDELAY));
    if (error != OPUS_OK) {
        LOGF(kEncoderTag, "OPUS_SET_APPLICATION failed, err=%d, (%s)", error, opus_strerror(error));
    }
    error = opus_encoder_ctl(opus_.get(), OPUS_SET_BITRATE(bitrate_));
    if (error != OPUS_OK) {
        LOGE(kEncoderTag, "failed to create encoder - OPUS_SET_BITRATE failed err=%d, (%s)", error,
             opus_strerror(error));
    } else {
        if (opus_encoder_ctl(opus_.get(), OPUS_SET_EXPERT_FRAME_DURATION(frameDurationCode_)) != OPUS_OK) {
            LOGE(kEncoderTag, "opus_encoder_ctl(OPUS_SET_EXPERT_FRAME_DURATION) failed - defaulting to 60ms");
            useSixtyMs();
            opus_encoder_ctl(opus_.get(), OPUS_SET_EXPERT_FRAME_DURATION(frameDurationCode_));
        }
        error = opus_encoder_ctl(opus_.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        if (error != OPUS_OK) {
            LOGW(kEncoderTag, "opus_encoder_ctl(OPUS_SET_SIGNAL) failed err=%d, (%s)", error, opus_strerror(error));
        }
        LOGD(kEncoderTag, "{%p} created encoder", this);
    }
    return finishStart();
}

void OpusCodecEncoder::stop() {
    opus_.reset();
}

std::uint64_t OpusCodecEncoder::encode(std::uint8_t* out, std::uint64_t& outSamples) {
    outSamples = 0;
    if (!opus_) {
        reset();  // not started: appended PCM is never coded
        return 0;
    }
    const std::uint64_t c = codecSamplesPerPacket();
    if (out == nullptr || c > static_cast<std::uint64_t>(kMaxFrameSamples)) {
        return 0;
    }
    std::uint64_t n = 0;
    const std::int16_t* samples = holdPacket(n);
    if (samples == nullptr) {
        return 0;
    }
    // The frame size is the packet's mono codec samples; the frame duration
    // set at start decides how many of them are coded.
    const opus_int32 bytes = opus_encode(opus_.get(), samples, static_cast<int>(c), out, kMaxOpusPacketBytes);
    if (bytes > 0) {
        consume(n);
        outSamples = n;
        return static_cast<std::uint64_t>(bytes);
    }
    if (bytes < 0) {
        reset();
    }
    LOGW(kEncoderTag, "encoder error %d", bytes);
    return 0;
}

OpusCodecDecoder::OpusCodecDecoder()
    : IDecoder(kDecoderTag), opus_(kDecoderTag, "decoder", this, opus_decoder_destroy) {}

bool OpusCodecDecoder::start() {
    stop();
    lastFrameSamples_ = 0;
    int error = OPUS_OK;
    OpusDecoder* opus = opus_decoder_create(getInternalRate(), 1, &error);
    if (opus != nullptr && error != OPUS_OK) {
        opus_decoder_destroy(opus);  // dropped quietly: counted as not created
        opus = nullptr;
    }
    return opus_.adopt(opus) && finishStart();
}

void OpusCodecDecoder::stop() {
    lastFrameSamples_ = 0;
    opus_.reset();
}

std::int32_t OpusCodecDecoder::decode(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                      std::uint64_t capacity) {
    setDecodeStatus(kDecodeOk);
    if (!opus_ || payload == nullptr || out == nullptr || length == 0 ||
        length > static_cast<std::uint64_t>(std::numeric_limits<opus_int32>::max())) {
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    const auto bytes = static_cast<opus_int32>(length);
    const int wanted = opus_decoder_get_nb_samples(opus_.get(), payload, bytes);
    if (wanted <= 0 || wanted > kMaxFrameSamples) {
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    const std::uint64_t room = decodeRoom(capacity, static_cast<std::uint64_t>(wanted), length);
    if (room < static_cast<std::uint64_t>(wanted)) {
        return 0;  // a packet decodes whole or not at all
    }
    const int decoded = opus_decode(opus_.get(), payload, bytes, out, wanted, 0);
    if (decoded <= 0) {
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    lastFrameSamples_ = decoded;
    return finishDecode(out, static_cast<std::uint64_t>(decoded), capacity);
}

std::uint64_t OpusCodecDecoder::conceal(std::int16_t* out, std::uint64_t capacity) {
    setDecodeStatus(kDecodeOk);
    if (!opus_ || lastFrameSamples_ <= 0 || out == nullptr) {
        return 0;
    }
    if (capacity < static_cast<std::uint64_t>(lastFrameSamples_)) {
        LOGW(kDecoderTag, "PLC frame size %d exceeds output capacity %zu", lastFrameSamples_,
             static_cast<std::size_t>(capacity));
        return 0;
    }
    const std::uint64_t room = decodeRoom(capacity, static_cast<std::uint64_t>(lastFrameSamples_), 0);
    if (room < static_cast<std::uint64_t>(lastFrameSamples_)) {
        return 0;
    }
    const int decoded = opus_decode(opus_.get(), nullptr, 0, out, lastFrameSamples_, 0);
    if (decoded <= 0) {
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    const std::int32_t written = finishDecode(out, static_cast<std::uint64_t>(decoded), capacity);
    return written > 0 ? static_cast<std::uint64_t>(written) : 0;
}
