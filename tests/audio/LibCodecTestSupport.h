// The library-backed codec classes as a table, for tests that run every
// codec the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/AudioSamples.h"
#include "audio/AmrNbCodec.h"
#include "audio/G729Codec.h"
#include "audio/GsmCodec.h"
#include "audio/OpusCodec.h"
#include "audio/SpeexNbCodec.h"

namespace libaudiotest {

struct CodecKind {
    std::string name;
    std::function<std::unique_ptr<IEncoder>()> makeEncoder;
    std::function<std::unique_ptr<IDecoder>()> makeDecoder;
};

// Test listings name the codec rather than dump the object's bytes.
inline void PrintTo(const CodecKind& kind, std::ostream* out) {
    *out << kind.name;
}

// One entry per codec class, with settings a codec table would give.
inline std::vector<CodecKind> libraryCodecs() {
    return {
        {"Gsm", [] { return std::make_unique<GsmEncoder>(); }, [] { return std::make_unique<GsmDecoder>(); }},
        {"Opus24000", [] { return std::make_unique<OpusCodecEncoder>(24000); },
         [] { return std::make_unique<OpusCodecDecoder>(); }},
        {"AmrNb12200", [] { return std::make_unique<AmrNbEncoder>(false, 7); },
         [] { return std::make_unique<AmrNbDecoder>(); }},
        {"AmrNb4750", [] { return std::make_unique<AmrNbEncoder>(false, 0); },
         [] { return std::make_unique<AmrNbDecoder>(); }},
        {"SpxNb15000", [] { return std::make_unique<SpeexNbEncoder>(false, false, 15000); },
         [] { return std::make_unique<SpeexNbDecoder>(); }},
        {"G729a", [] { return std::make_unique<G729Encoder>(); }, [] { return std::make_unique<G729Decoder>(); }},
    };
}

// Configures a codec object as the codec factory does: own format and
// internal format both (rate, channels).
inline void configureLikeFactory(AudioEntity& entity, std::int32_t rate, std::int32_t channels) {
    entity.setSamplingRate(rate);
    entity.setChannels(channels);
    entity.setInternalRate(rate);
    entity.setInternalChannels(channels);
}

// Appends `input` in 10 ms blocks and encodes until the encoder returns 0;
// returns every packet in order.
inline std::vector<std::vector<std::uint8_t>> encodeAll(IEncoder& encoder, const std::vector<std::int16_t>& input,
                                                        std::size_t block) {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::uint8_t> out(IEncoder::kMaxPacketBytes);
    for (std::size_t at = 0; at < input.size(); at += block) {
        encoder.appendPcm(input.data() + at, std::min(block, input.size() - at), 0);
        std::uint64_t samples = 0;
        while (const std::uint64_t bytes = encoder.encode(out.data(), samples)) {
            packets.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(bytes));
        }
    }
    return packets;
}

// Decodes every packet and concatenates the output.
inline std::vector<std::int16_t> decodeAll(IDecoder& decoder, const std::vector<std::vector<std::uint8_t>>& packets) {
    std::vector<std::int16_t> output;
    std::vector<std::int16_t> buffer(40000);
    for (const auto& packet : packets) {
        const std::int32_t n = decoder.decode(packet.data(), packet.size(), buffer.data(), buffer.size());
        output.insert(output.end(), buffer.begin(), buffer.begin() + n);
    }
    return output;
}

// Concatenation of packets, each with its first `skip` bytes left out.
inline std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& packets, std::size_t skip = 0) {
    std::vector<std::uint8_t> all;
    for (const auto& packet : packets) {
        all.insert(all.end(), packet.begin() + static_cast<std::ptrdiff_t>(skip), packet.end());
    }
    return all;
}

}  // namespace libaudiotest
