/*
 * Encodes and decodes mono Opus packets at the internal sampling rate through libopus. Each class
 * keeps its library state in a handle that startCodec fills and stopCodec empties, and a start
 * first drops the state of an earlier run. On the encoder side, acceptFramingMs rounds a requested
 * framing to one the library has a code for, and startCodec passes that code on. On the decoder
 * side, decodePacket remembers the length of the last good packet, which concealPacket uses to
 * fill in for a lost one.
 */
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

// The framing taken when the library refuses the frame duration at start.
constexpr std::uint16_t kDefaultFramingMs = 60;

// The framings the encoder takes: multiples of 20 ms from 20 to 120 (the
// library's shorter 2.5, 5 and 10 ms frames are not offered).
constexpr std::uint16_t kFramingStepMs = 20;
constexpr std::uint16_t kShortestFramingMs = 20;
constexpr std::uint16_t kLongestFramingMs = 120;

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
    : IEncoder(kEncoderTag, PacketRule::kHoldShort),
      bitrate_(bitrate),
      opus_(kEncoderTag, "encoder", this, opus_encoder_destroy) {
    setRtpTsMultiplier(kRtpTsMultiplier);
}

std::uint16_t OpusCodecEncoder::acceptFramingMs(std::uint16_t ms) const {
    if (frameDurationCodeFor(ms) != 0) {
        return ms;
    }
    // The nearest supported framing; halfway between two, the shorter one
    // (less delay, and less audio lost with a packet).
    std::uint16_t chosen = kShortestFramingMs;
    // Values up to 20, including 0, keep the shortest framing, and values above 120 become 120. In
    // between, adding 9 before the division rounds halves down: 30 gives 39 / 20 = 1 step, so 20
    // ms, while 31 gives 40 / 20 = 2 steps, so 40 ms.
    if (ms >= kLongestFramingMs) {
        chosen = kLongestFramingMs;
    } else if (ms > kShortestFramingMs) {
        chosen = static_cast<std::uint16_t>((ms + kFramingStepMs / 2 - 1) / kFramingStepMs * kFramingStepMs);
    }
    LOGW(kEncoderTag, "framing rate of %ums is not supported by Opus - selected %ums", static_cast<unsigned>(ms),
         static_cast<unsigned>(chosen));
    return chosen;
}

// A framing without a code, such as 0, falls back to 60 ms, the same value startCodec sets as its
// default.
std::int32_t OpusCodecEncoder::frameDurationCode() const {
    const std::int32_t code = frameDurationCodeFor(getFramingMs());
    return code != 0 ? code : OPUS_FRAMESIZE_60_MS;
}

bool OpusCodecEncoder::startCodec() {
    stopCodec();
    int error = OPUS_OK;
    // libopus accepts only 8000, 12000, 16000, 24000 and 48000 Hz, so another internal rate fails
    // here and the start returns false.
    OpusEncoder* opus = opus_encoder_create(getInternalRate(), 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (opus == nullptr || error != OPUS_OK) {
        LOGE(kEncoderTag, "failed to create encoder err=%d, (%s)", error, opus_strerror(error));
        if (opus != nullptr) {
            opus_encoder_destroy(opus);
        }
        return false;
    }
    // The handle owns the encoder from here on, so the paths below need no destroy call of their
    // own.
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
        // With a fixed duration the encoder codes that much of the input it is given, so the
        // framing and the packet's sample count have to agree.
        if (opus_encoder_ctl(opus_.get(), OPUS_SET_EXPERT_FRAME_DURATION(frameDurationCode())) != OPUS_OK) {
            LOGE(kEncoderTag, "opus_encoder_ctl(OPUS_SET_EXPERT_FRAME_DURATION) failed - defaulting to 60ms");
            // The framing is changed first because frameDurationCode reads it; the retry then asks
            // for 60 ms, and the packet size follows the same value.
            setFramingMs(kDefaultFramingMs);
            opus_encoder_ctl(opus_.get(), OPUS_SET_EXPERT_FRAME_DURATION(frameDurationCode()));
        }
        // Only a hint that tunes the encoder's choices for speech, so a refusal is logged and the
        // start goes on.
        error = opus_encoder_ctl(opus_.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        if (error != OPUS_OK) {
            LOGW(kEncoderTag, "opus_encoder_ctl(OPUS_SET_SIGNAL) failed err=%d, (%s)", error, opus_strerror(error));
        }
        LOGD(kEncoderTag, "{%p} created encoder", this);
    }
    return true;
}

void OpusCodecEncoder::stopCodec() {
    opus_.reset();
}

std::uint64_t OpusCodecEncoder::encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& outSamples) {
    // Bounds the count before it is narrowed to int for the library.
    if (packet.codecSamples > static_cast<std::uint64_t>(kMaxFrameSamples)) {
        return 0;
    }
    // The frame size is the packet's mono codec samples; the frame duration
    // set at start decides how many of them are coded.
    const opus_int32 bytes =
        opus_encode(opus_.get(), packet.samples, static_cast<int>(packet.codecSamples), out, kMaxOpusPacketBytes);
    if (bytes > 0) {
        // Reported only on success; on the failing paths outSamples keeps the value the caller
        // gave it.
        outSamples = packet.inputSamples;
        return static_cast<std::uint64_t>(bytes);
    }
    // A negative result is a libopus error code, and the encoder is reset before the failure is
    // logged and 0 returned.
    if (bytes < 0) {
        reset();
    }
    LOGW(kEncoderTag, "encoder error %d", bytes);
    return 0;
}

OpusCodecDecoder::OpusCodecDecoder()
    : IDecoder(kDecoderTag), opus_(kDecoderTag, "decoder", this, opus_decoder_destroy) {}

bool OpusCodecDecoder::startCodec() {
    stopCodec();
    // Cleared so that a new stream cannot conceal with a frame length from the previous one.
    lastFrameSamples_ = 0;
    int error = OPUS_OK;
    OpusDecoder* opus = opus_decoder_create(getInternalRate(), 1, &error);
    if (opus != nullptr && error != OPUS_OK) {
        opus_decoder_destroy(opus);  // dropped quietly: counted as not created
        opus = nullptr;
    }
    return opus_.adopt(opus);
}

void OpusCodecDecoder::stopCodec() {
    lastFrameSamples_ = 0;
    opus_.reset();
}

std::int32_t OpusCodecDecoder::decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                            std::uint64_t capacity) {
    // The upper bound keeps the cast to opus_int32 below from overflowing. An empty payload is
    // refused because libopus would treat it as a lost packet and conceal instead of decoding.
    if (!opus_ || length == 0 || length > static_cast<std::uint64_t>(std::numeric_limits<opus_int32>::max())) {
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    const auto bytes = static_cast<opus_int32>(length);
    // Reads the packet's duration from its header without decoding, in samples at the decoder's
    // rate: a 20 ms packet at 16000 Hz gives 320. Zero or a negative error code marks a malformed
    // packet.
    const int wanted = opus_decoder_get_nb_samples(opus_.get(), payload, bytes);
    if (wanted <= 0 || wanted > kMaxFrameSamples) {
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    const std::uint64_t room = decodeRoom(capacity, static_cast<std::uint64_t>(wanted), length);
    if (room < static_cast<std::uint64_t>(wanted)) {
        return 0;  // a packet decodes whole or not at all
    }
    // The last argument, 0, asks for a normal decode and not for the forward error correction
    // data.
    const int decoded = opus_decode(opus_.get(), payload, bytes, out, wanted, 0);
    if (decoded <= 0) {
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    // Stored only after a successful decode, so a damaged packet does not change the length used
    // for concealment.
    lastFrameSamples_ = decoded;
    return decoded;
}

// Returns 0 until one packet has been decoded since the start, as there is no length to conceal
// before that. The remembered length is left as it is, so several losses in a row each yield a
// block of the same size.
std::uint64_t OpusCodecDecoder::concealPacket(std::int16_t* out, std::uint64_t capacity) {
    if (!opus_ || lastFrameSamples_ <= 0) {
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
    // A null payload asks libopus for loss concealment, and the frame size must then be exactly
    // the duration of the missing audio. The length of the last packet is the estimate used for
    // it.
    const int decoded = opus_decode(opus_.get(), nullptr, 0, out, lastFrameSamples_, 0);
    if (decoded <= 0) {
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    return static_cast<std::uint64_t>(decoded);
}
