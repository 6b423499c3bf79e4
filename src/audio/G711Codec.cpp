/*
 * Encodes and decodes G.711 by table lookup, one byte for one sample, with the law fixed at
 * construction. The base classes deliver whole packets or payloads, and the overrides here only
 * translate them, so nothing carries over from one packet to the next.
 */
#include "audio/G711Codec.h"

#include "audio/G711Tables.h"
#include "foundation/Logger.h"

namespace {

const char* encoderTag(G711Law law) {
    return law == G711Law::kAlaw ? "G711alawEncoder" : "G711ulawEncoder";
}

const char* decoderTag(G711Law law) {
    return law == G711Law::kAlaw ? "G711alawDecoder" : "G711ulawDecoder";
}

}  // namespace

// The tag is chosen from the parameter, not from law_, because the base class is constructed
// before that member has a value.
G711Encoder::G711Encoder(G711Law law) : IEncoder(encoderTag(law), PacketRule::kDropMismatched), law_(law) {
    setFramingMs(20);
}

G711Encoder::~G711Encoder() {
    LOGD(logTag(), "{%p} destroyed encoder", this);
}

bool G711Encoder::startCodec() {
    LOGD(logTag(), "{%p} created encoder", this);
    return true;
}

std::optional<std::uint64_t> G711Encoder::largestPacketBytes() const {
    // One byte per sample: 20 ms at 8000 Hz is 160 samples, so 160 bytes.
    return codecSamplesPerPacket();
}

std::uint64_t G711Encoder::encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& /*outSamples*/) {
    // Locals: the byte stores below could alias the packet's fields.
    const std::int16_t* samples = packet.samples;
    const std::uint64_t n = packet.codecSamples;
    // The law is tested once per packet, outside the loops.
    if (law_ == G711Law::kAlaw) {
        for (std::uint64_t i = 0; i < n; ++i) {
            out[i] = G711::encodeAlaw(samples[i]);
        }
    } else {
        for (std::uint64_t i = 0; i < n; ++i) {
            out[i] = G711::encodeUlaw(samples[i]);
        }
    }
    return n;
}

G711Decoder::G711Decoder(G711Law law) : IDecoder(decoderTag(law)), law_(law) {}

G711Decoder::~G711Decoder() {
    LOGD(logTag(), "{%p} destroyed decoder", this);
}

bool G711Decoder::startCodec() {
    LOGD(logTag(), "{%p} created decoder", this);
    return true;
}

std::int32_t G711Decoder::decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                       std::uint64_t capacity) {
    if (length == 0) {
        return 0;
    }
    const std::uint64_t n = decodeRoom(capacity, length, length);
    // Both tables have the same type, so the reference binds to the chosen one without copying it.
    const auto& table = law_ == G711Law::kAlaw ? G711::kAlawDecode : G711::kUlawDecode;
    for (std::uint64_t i = 0; i < n; ++i) {
        // Needs no range check: a payload byte is at most 255 and the tables have 256 entries.
        out[i] = table[payload[i]];
    }
    return static_cast<std::int32_t>(n);
}
