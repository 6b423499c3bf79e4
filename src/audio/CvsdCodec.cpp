/*
 * Turns each 16-bit sample into one bit and back by tracking the signal with an estimate that
 * moves up or down by an adaptive step. In CvsdState, encode() picks a bit by comparing input and
 * estimate, decode() reads it from the payload, and both then pass it to integrate(). The codec
 * classes around it keep one CvsdState across packets, so packets must be handed over in stream
 * order.
 */
#include "audio/CvsdCodec.h"

#include <algorithm>

#include "foundation/Logger.h"

namespace {

constexpr const char* kEncoderTag = "CVSDEncoder";
constexpr const char* kDecoderTag = "CVSDDecoder";

constexpr std::uint64_t bytesForBits(std::uint64_t bits) {
    return (bits + 7) / 8;
}

}  // namespace

void CvsdState::integrate(std::int32_t bit) {
    // The old step moves the estimate; the adapted one counts from the next bit. From the initial
    // state, three 1 bits take the integrator to 2000, 3920 and 5801.6, and leave the step at
    // 1960, 1960 and then 2077.6, as the third equal bit reaches kRunLength.
    integrator_ = integrator_ * kLeak + (bit != 0 ? step_ : -step_);
    if (bit == lastBit_) {
        ++run_;
        if (run_ >= kRunLength) {
            step_ = std::min(kMaxStep, step_ * kStepGrowth);
        }
    } else {
        run_ = 1;
        lastBit_ = bit;
        step_ = std::max(kMinStep, step_ * kStepDecay);
    }
}

std::uint64_t CvsdState::encode(const std::int16_t* samples, std::uint64_t n, std::uint8_t* out) {
    std::uint64_t written = 0;
    std::uint32_t current = 0;
    std::uint32_t bitsInByte = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto x = static_cast<float>(samples[i]);
        const float y = x - previousInput_ + kInputFilter * previousInput_;
        previousInput_ = x;
        const std::int32_t bit = y >= integrator_ ? 1 : 0;
        current = (current << 1) | static_cast<std::uint32_t>(bit);
        if (++bitsInByte == 8) {
            out[written++] = static_cast<std::uint8_t>(current);
            current = 0;
            bitsInByte = 0;
        }
        integrate(bit);
    }
    if (bitsInByte > 0) {
        // Moves the leftover bits to the top, where decode() reads first: the three bits 101 are
        // stored as 10100000.
        out[written++] = static_cast<std::uint8_t>(current << (8 - bitsInByte));
    }
    return written;
}

void CvsdState::decode(const std::uint8_t* bytes, std::uint64_t bits, std::int16_t* out) {
    for (std::uint64_t i = 0; i < bits; ++i) {
        const std::int32_t bit = (bytes[i / 8] >> (7 - i % 8)) & 1;
        integrate(bit);
        // Only the output is limited. Clamping integrator_ itself would make it drift from the
        // encoder's, which is not limited either.
        out[i] = static_cast<std::int16_t>(std::clamp(integrator_, -32768.0f, 32767.0f));
    }
}

CVSDEncoder::CVSDEncoder() : IEncoder(kEncoderTag, PacketRule::kDropMismatched) {
    setFramingMs(20);
}

CVSDEncoder::~CVSDEncoder() {
    LOGD(kEncoderTag, "{%p} destroyed encoder", this);
}

bool CVSDEncoder::startCodec() {
    LOGD(kEncoderTag, "{%p} created encoder", this);
    return true;
}

std::optional<std::uint64_t> CVSDEncoder::largestPacketBytes() const {
    return bytesForBits(codecSamplesPerPacket());
}

std::uint64_t CVSDEncoder::encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& /*outSamples*/) {
    const std::uint64_t bytes = state_.encode(packet.samples, packet.codecSamples, out);
    LOGD(kEncoderTag, "produced %zu bytes", static_cast<std::size_t>(bytes));
    return bytes;
}

CVSDDecoder::CVSDDecoder() : IDecoder(kDecoderTag) {}

CVSDDecoder::~CVSDDecoder() {
    LOGD(kDecoderTag, "{%p} destroyed decoder", this);
}

bool CVSDDecoder::startCodec() {
    LOGD(kDecoderTag, "{%p} created decoder", this);
    return true;
}

std::int32_t CVSDDecoder::decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                       std::uint64_t capacity) {
    if (length == 0) {
        return 0;
    }
    // Saturates where eight samples per byte would wrap round, so a huge length cannot turn into a
    // small count.
    const std::uint64_t wanted = length > UINT64_MAX / 8 ? UINT64_MAX : length * 8;
    const std::uint64_t n = decodeRoom(capacity, wanted, length);
    state_.decode(payload, n, out);
    return static_cast<std::int32_t>(n);
}
