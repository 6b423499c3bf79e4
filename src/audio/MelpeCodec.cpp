#include "audio/MelpeCodec.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "codecs/melpe/melpe.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kEncoderTag = "MelpeEncoder";
constexpr const char* kDecoderTag = "MelpeDecoder";
// The vocoder's own format.
constexpr std::uint64_t kCodecRate = 8000;
// The noise pre-processor and the postfilter run (0: not switched off).
constexpr int kPreprocessorOn = 0;
constexpr int kPostfilterOn = 0;

// A state block of the size the vocoder asks for, initialised; null when it
// cannot be allocated. malloc's alignment covers the blocks' int64 fields.
template <typename State>
State* newBlock(void (*size)(int*), void (*init)(State*)) {
    int bytes = 0;
    size(&bytes);
    auto* block = static_cast<State*>(std::malloc(static_cast<std::size_t>(bytes)));
    if (block != nullptr) {
        init(block);
    }
    return block;
}

template <typename State>
void freeBlock(State* block) {
    std::free(block);
}

bool refuseUncodedRate(const char* tag, const void* codec, std::int32_t rate) {
    if (Melpe::codesRate(rate)) {
        return false;
    }
    LOGE(tag, "{%p} MELPe at %d bit/s is not coded on this build", codec, static_cast<int>(rate));
    return true;
}

}  // namespace

namespace Melpe {

bool codesRate(std::int32_t rate) {
    // Only the exact rates: the vocoder reads a rate as 16 bits.
    return rate == 2400 || rate == 1200 || rate == 600;
}

}  // namespace Melpe

// --- Encoder ---

MelpeEncoder::MelpeEncoder(std::int32_t rate)
    : IEncoder(kEncoderTag, PacketRule::kHoldShort), rate_(rate), state_(kEncoderTag, "encoder", this, freeBlock) {
    setFramingMs(0);
    setBlockCount(1);
}

MelpeEncoder::~MelpeEncoder() {
    stopCodec();
}

bool MelpeEncoder::startCodec() {
    stopCodec();
    if (refuseUncodedRate(kEncoderTag, this, rate_) ||
        !state_.adopt(newBlock(melpe_encoder_size, melpe_encoder_init))) {
        return false;
    }
    if (getBlockCount() == 0) {
        setBlockCount(1);
    }
    // Whole ms, for users that count in them; a block count too large for
    // the output area is refused by start after this.
    const double ms = getBlockCount() * melpe_frame_ms(rate_);
    setFramingMs(
        static_cast<std::uint16_t>(std::min(ms, static_cast<double>(std::numeric_limits<std::uint16_t>::max()))));
    return true;
}

void MelpeEncoder::stopCodec() {
    state_.reset();
}

double MelpeEncoder::getPacketMs() const {
    return getBlockCount() * melpe_frame_ms(rate_);
}

std::optional<std::uint64_t> MelpeEncoder::largestPacketBytes() const {
    return std::uint64_t{getBlockCount()} * static_cast<std::uint64_t>(melpe_frame_bytes(rate_));
}

std::uint64_t MelpeEncoder::inputSamplesPerPacket() const {
    const std::int64_t rate = getSamplingRate();
    const std::int64_t channels = getChannels();
    if (rate <= 0 || channels <= 0) {
        return 0;
    }
    return codecSamplesPerPacket() * static_cast<std::uint64_t>(channels) * static_cast<std::uint64_t>(rate) /
           kCodecRate;
}

std::uint64_t MelpeEncoder::codecSamplesPerPacket() const {
    return std::uint64_t{getBlockCount()} * static_cast<std::uint64_t>(melpe_frame_samples(rate_));
}

std::uint64_t MelpeEncoder::encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& outSamples) {
    if (!state_) {
        return 0;
    }
    // The pre-processor may rewrite the samples: they are the packet's own,
    // consumed after this call. Start bounded the packet to the output area.
    const int bytes = melpe_encode_frames(state_.get(), packet.samples, static_cast<int>(packet.codecSamples),
                                          kPreprocessorOn, rate_, out, static_cast<int>(IEncoder::kMaxPacketBytes));
    if (bytes <= 0) {
        return 0;
    }
    outSamples = packet.inputSamples;
    return static_cast<std::uint64_t>(bytes);
}

// --- Decoder ---

MelpeDecoder::MelpeDecoder(std::int32_t rate)
    : IDecoder(kDecoderTag), rate_(rate), state_(kDecoderTag, "decoder", this, freeBlock) {}

MelpeDecoder::~MelpeDecoder() {
    stopCodec();
}

bool MelpeDecoder::startCodec() {
    stopCodec();
    return !refuseUncodedRate(kDecoderTag, this, rate_) &&
           state_.adopt(newBlock(melpe_decoder_size, melpe_decoder_init));
}

void MelpeDecoder::stopCodec() {
    state_.reset();
}

std::int32_t MelpeDecoder::decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                        std::uint64_t capacity) {
    if (!state_) {
        setDecodeStatus(kDecodeFailed);
        return 0;
    }
    const auto frameSamples = static_cast<std::uint64_t>(melpe_frame_samples(rate_));
    const auto frameBytes = static_cast<std::uint64_t>(melpe_frame_bytes(rate_));
    const std::uint64_t frames = frameBytes > 0 ? length / frameBytes : 0;
    if (frames == 0) {
        return 0;
    }
    const std::uint64_t fitting = decodeRoom(capacity, frames * frameSamples, length) / frameSamples;
    return melpe_decode_frames(state_.get(), payload, static_cast<int>(fitting * frameBytes), kPostfilterOn, rate_, out,
                               static_cast<int>(fitting * frameSamples));
}
