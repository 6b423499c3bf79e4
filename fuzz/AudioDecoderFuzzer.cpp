// Every decoder the engine makes for received RTP payloads, fed a run of
// payloads (with lost packets concealed in between) at a fixed output
// capacity from 0 to 40000 samples.
//
// Decoders come from the payload manager loaded with the built-in RTP map, as
// the engine makes them for a talker: the payload type picks the decoder, so
// a codec added to the map is fuzzed with no change here.
//
// Input:
//   0     RTP payload type (one the map does not know ends the run)
//   1     internal format: index into kFormats
//   2     output capacity: index into kCapacities
//   3...  payloads, each a 16-bit big-endian header and then its bytes (fewer
//         at the end of the input); header bit 15: conceal one lost packet
//         first; bits 0-14: the payload's length.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "audio/G711Tables.h"
#include "audio/IDecoder.h"
#include "config/EnginePolicyNetworking.h"
#include "group/RtpPayloadManager.h"

namespace {

struct Format {
    std::int32_t rate;
    std::int32_t channels;
};

// The internal formats the engine runs at.
constexpr Format kFormats[] = {{8000, 1}, {8000, 2}, {16000, 1}, {16000, 2}};
constexpr std::uint64_t kCapacities[] = {0, 1, 7, 80, 159, 160, 320, 640, 960, 1920, 5760, 40000};

constexpr std::uint16_t kConcealFirst = 0x8000;
constexpr std::uint16_t kLengthMask = 0x7FFF;

struct Packet {
    bool concealFirst = false;
    std::vector<std::uint8_t> payload;
};

// What one decoder produced for the run: per call, the samples written.
using Output = std::vector<std::vector<std::int16_t>>;

// The codec name the manager uses for `payloadType`: the last definition
// that carries it, as its payload-type map holds.
std::string codecName(const RtpPayloadManager& manager, std::uint16_t payloadType) {
    std::string name;
    for (const auto& [id, definition] : manager.definitions()) {
        if (static_cast<std::uint16_t>(definition.rtpPayloadType) == payloadType) {
            name = definition.name;
        }
    }
    return name;
}

// Payloads with a known bit-exact decoding at a format that needs no
// resampling: raw PCM and G.711.
void checkExactDecoding(const std::string& name, const Format& format, const std::vector<std::uint8_t>& payload,
                        const std::vector<std::int16_t>& samples, std::uint64_t capacity) {
    if (name == "ctPcm") {
        FUZZ_CHECK(samples.size() == std::min<std::uint64_t>(payload.size() / 2, capacity), "PCM sample count");
        for (std::size_t i = 0; i < samples.size(); ++i) {
            FUZZ_CHECK(samples[i] == static_cast<std::int16_t>(payload[2 * i] | (payload[2 * i + 1] << 8)),
                       "PCM samples are little-endian");
        }
        return;
    }
    const bool alaw = name == "ctG711alaw";
    if ((!alaw && name != "ctG711ulaw") || format.rate != 8000 || format.channels != 1) {
        return;
    }
    FUZZ_CHECK(samples.size() == std::min<std::uint64_t>(payload.size(), capacity), "G.711 sample count");
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::uint8_t code = payload[i];
        FUZZ_CHECK(samples[i] == (alaw ? G711::kAlawDecode[code] : G711::kUlawDecode[code]), "G.711 expansion");
        // Each code is its sample's encoding, but mu-law's negative zero.
        const std::uint8_t again = alaw ? G711::encodeAlaw(samples[i]) : G711::encodeUlaw(samples[i]);
        FUZZ_CHECK(again == code || (!alaw && code == 0x7F && again == 0xFF), "G.711 code round trips");
    }
}

Output decodeRun(IDecoder& decoder, const std::string& name, const Format& format, std::uint64_t capacity,
                 const std::vector<Packet>& packets) {
    Output output;
    for (const Packet& packet : packets) {
        if (packet.concealFirst && decoder.hasPlc()) {
            // Exactly sized: ASan reports any write past the capacity.
            auto out = std::make_unique<std::int16_t[]>(capacity);
            const std::uint64_t n = decoder.conceal(out.get(), capacity);
            FUZZ_CHECK(n <= capacity, "concealment within capacity");
            FUZZ_CHECK(decoder.getDecodeStatus() >= 0 && decoder.getDecodeStatus() <= 2, "decode status");
            output.emplace_back(out.get(), out.get() + n);
        }
        auto out = std::make_unique<std::int16_t[]>(capacity);
        const std::int32_t n = decoder.decode(packet.payload.data(), packet.payload.size(), out.get(), capacity);
        FUZZ_CHECK(n >= 0 && static_cast<std::uint64_t>(n) <= capacity, "output within capacity");
        FUZZ_CHECK(decoder.getDecodeStatus() >= 0 && decoder.getDecodeStatus() <= 2, "decode status");
        output.emplace_back(out.get(), out.get() + n);
        checkExactDecoding(name, format, packet.payload, output.back(), capacity);
    }
    return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    const std::uint16_t payloadType = input.byte();
    const std::uint8_t formatIndex = input.byte();
    const std::uint8_t capacityIndex = input.byte();
    if (formatIndex >= std::size(kFormats) || capacityIndex >= std::size(kCapacities)) {
        return 0;
    }
    const Format format = kFormats[formatIndex];
    const std::uint64_t capacity = kCapacities[capacityIndex];
    std::vector<Packet> packets;
    while (input.remaining() > 0) {
        const std::uint16_t header = input.u16();
        packets.push_back({(header & kConcealFirst) != 0, input.bytes(header & kLengthMask)});
    }

    static const std::vector<ConfigurationObjects::RtpMapEntry> map = ConfigurationObjects::builtInRtpMap();
    RtpPayloadManager manager(format.rate, format.channels);
    manager.loadCodecDefinitions(map);
    const std::string name = codecName(manager, payloadType);
    // Two decoders over the same run: a decoder whose output depends on
    // anything but its input (memory it never wrote) gives itself away.
    Output outputs[2];
    for (Output& output : outputs) {
        std::unique_ptr<IDecoder> decoder = manager.createDecoderForPayloadType(payloadType);
        if (decoder == nullptr || !decoder->start()) {
            return 0;
        }
        output = decodeRun(*decoder, name, format, capacity, packets);
        decoder->stop();
    }
    FUZZ_CHECK(outputs[0] == outputs[1], "decoding is repeatable");
    return 0;
}
