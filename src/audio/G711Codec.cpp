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

G711Encoder::G711Encoder(G711Law law) : IEncoder(encoderTag(law)), law_(law) {
    setFramingMs(20);
    setRtpTsMultiplier(8);
}

G711Encoder::~G711Encoder() {
    LOGD(logTag(), "{%p} destroyed encoder", this);
}

bool G711Encoder::start() {
    LOGD(logTag(), "{%p} created encoder", this);
    return packetFitsOutput(codecSamplesPerPacket()) && IEncoder::start();
}

std::uint64_t G711Encoder::encode(std::uint8_t* out, std::uint64_t& outSamples) {
    outSamples = 0;
    std::uint64_t inputSamples = 0;
    const std::int16_t* samples = takePacket(kMaxPacketBytes, inputSamples);
    if (samples == nullptr) {
        return 0;
    }
    const std::uint64_t c = codecSamplesPerPacket();
    if (law_ == G711Law::kAlaw) {
        for (std::uint64_t i = 0; i < c; ++i) {
            out[i] = G711::encodeAlaw(samples[i]);
        }
    } else {
        for (std::uint64_t i = 0; i < c; ++i) {
            out[i] = G711::encodeUlaw(samples[i]);
        }
    }
    consume(inputSamples);
    outSamples = c;
    return c;
}

G711Decoder::G711Decoder(G711Law law) : IDecoder(decoderTag(law)), law_(law) {}

G711Decoder::~G711Decoder() {
    LOGD(logTag(), "{%p} destroyed decoder", this);
}

bool G711Decoder::start() {
    LOGD(logTag(), "{%p} created decoder", this);
    return IDecoder::start();
}

std::int32_t G711Decoder::decode(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                 std::uint64_t capacity) {
    setDecodeStatus(kDecodeOk);
    if (payload == nullptr || out == nullptr || length == 0) {
        return 0;
    }
    const std::uint64_t n = decodeRoom(capacity, length, length);
    const auto& table = law_ == G711Law::kAlaw ? G711::kAlawDecode : G711::kUlawDecode;
    for (std::uint64_t i = 0; i < n; ++i) {
        out[i] = table[payload[i]];
    }
    return finishDecode(out, n, capacity);
}
