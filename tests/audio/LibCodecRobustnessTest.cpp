// Decoders given malformed, short and over-long payloads write at most the
// caller's capacity and read nothing past the payload (checked by ASan on
// exactly sized heap buffers); encoders never exceed the caller's 4096-byte
// area.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "LibCodecTestSupport.h"

namespace {

using libaudiotest::CodecKind;
using libaudiotest::configureLikeFactory;
using Bytes = std::vector<std::uint8_t>;

// The name goes into the failure trace, so a failed check tells which input caused it.
struct Payload {
    std::string name;
    Bytes bytes;
};

// A fixed seed gives the same bytes on every run, so a failure can be reproduced. The cast keeps
// the low 8 bits of each 32-bit value.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

// A valid packet of `codec`, 20 ms at 8000 Hz mono.
Bytes validPacket(const CodecKind& codec) {
    // 20 ms at 8000 Hz is 160 samples, so the 320-sample tone holds two packets' worth and the
    // last one produced is returned. The start check is an EXPECT because ASSERT cannot be used in
    // a function that returns a value; an encoder that yields nothing gives an empty payload.
    auto encoder = codec.makeEncoder();
    configureLikeFactory(*encoder, 8000, 1);
    encoder->setFramingMs(20);
    EXPECT_TRUE(encoder->start());
    const auto packets = libaudiotest::encodeAll(*encoder, libaudiotest::tone(8000, 1, 800.0, 6000.0, 320), 160);
    return packets.empty() ? Bytes{} : packets.back();
}

std::vector<Payload> payloadsFor(const CodecKind& codec) {
    // Several lengths sit on or beside frame sizes: 10 bytes is one G.729 frame, 9 falls short of
    // it, 25 is two and a half, and 33 is one GSM frame. In the AMR entries bits 3 to 6 of the
    // header hold the frame type: 0x3C gives 7, whose speech data needs 31 bytes where 4 follow,
    // and 0x44 gives 8, comfort noise with no data behind it.
    std::vector<Payload> payloads = {
        {"empty", {}},
        {"one zero", {0x00}},
        {"mode request only", {0xF0}},
        {"one 0xFF", {0xFF}},
        {"AMR 12.2 header, 5 bytes", {0xF0, 0x3C, 1, 2, 3, 4}},
        {"AMR SID header only", {0x44}},
        {"9 bytes", randomBytes(9, 1)},
        {"10 bytes", randomBytes(10, 2)},
        {"25 bytes", randomBytes(25, 3)},
        {"32 bytes", randomBytes(32, 4)},
        {"33 bytes 0xD0", Bytes(33, 0xD0)},
        {"66 bytes", randomBytes(66, 5)},
        {"1400 random", randomBytes(1400, 6)},
        {"1400 zeros", Bytes(1400, 0)},
        {"1400 0xFF", Bytes(1400, 0xFF)},
        {"1400 0xD0", Bytes(1400, 0xD0)},
    };
    const Bytes valid = validPacket(codec);
    payloads.push_back({"valid", valid});
    // An empty packet has no end() - 1, and a one-byte packet cut short would repeat the "empty"
    // entry.
    if (valid.size() > 1) {
        payloads.push_back({"valid less one byte", Bytes(valid.begin(), valid.end() - 1)});
    }
    return payloads;
}

struct RobustnessFormat {
    std::int32_t rate;
    std::int32_t channels;
};

class DecoderRobustnessTest : public ::testing::TestWithParam<CodecKind> {};

TEST_P(DecoderRobustnessTest, MalformedPayloadsStayInBounds) {
    const CodecKind& codec = GetParam();
    for (const RobustnessFormat format : {RobustnessFormat{8000, 1}, RobustnessFormat{16000, 2}}) {
        for (const Payload& payload : payloadsFor(codec)) {
            // Capacities count 16-bit samples over both channels: 160 is exactly 20 ms at 8000 Hz
            // mono, 100 is less than that, 7 cannot be split evenly between two channels, and 0
            // leaves no room.
            for (const std::uint64_t capacity : {40000u, 320u, 160u, 100u, 7u, 0u}) {
                SCOPED_TRACE(codec.name + " " + std::to_string(format.rate) + "x" + std::to_string(format.channels) +
                             ", " + payload.name + ", capacity " + std::to_string(capacity));
                // A new decoder for each combination keeps state left by one payload from
                // affecting the next.
                auto decoder = codec.makeDecoder();
                configureLikeFactory(*decoder, format.rate, format.channels);
                ASSERT_TRUE(decoder->start());
                // Exactly sized heap copies: ASan reports any access past them.
                auto bytes = std::make_unique<std::uint8_t[]>(payload.bytes.size() + (payload.bytes.empty() ? 1 : 0));
                std::copy(payload.bytes.begin(), payload.bytes.end(), bytes.get());
                // Capacity 0 still allocates one sample, while decode is told 0.
                auto out = std::make_unique<std::int16_t[]>(std::max<std::uint64_t>(capacity, 1));
                // The second round gives the same payload to a decoder that already carries state
                // from the first.
                for (int round = 0; round < 2; ++round) {
                    const std::int32_t n = decoder->decode(bytes.get(), payload.bytes.size(), out.get(), capacity);
                    EXPECT_GE(n, 0);
                    // The cast turns a negative count into a huge one, so an error code fails here
                    // as well.
                    EXPECT_LE(static_cast<std::uint64_t>(n), capacity);
                    EXPECT_GE(decoder->getDecodeStatus(), 0);
                    EXPECT_LE(decoder->getDecodeStatus(), 2);
                    // Concealment runs after a decode in both rounds, so it also meets whatever
                    // state a malformed payload left behind.
                    if (decoder->hasPlc()) {
                        EXPECT_LE(decoder->conceal(out.get(), capacity), capacity);
                    }
                }
            }
        }
    }
}

// Without start there is no codec state: nothing is decoded.
TEST_P(DecoderRobustnessTest, NotStartedDecodesNothing) {
    auto decoder = GetParam().makeDecoder();
    configureLikeFactory(*decoder, 8000, 1);
    const Bytes payload = randomBytes(200, 9);
    std::vector<std::int16_t> out(4000);
    EXPECT_EQ(decoder->decode(payload.data(), payload.size(), out.data(), out.size()), 0);
}

// gtest needs unique test names of letters, digits and underscores, so a codec's name in the table
// must keep to that.
INSTANTIATE_TEST_SUITE_P(Codecs, DecoderRobustnessTest, ::testing::ValuesIn(libaudiotest::libraryCodecs()),
                         [](const auto& info) { return info.param.name; });

// The longest framings each encoder accepts write into an exactly sized
// 4096-byte heap area.
TEST(EncoderRobustnessTest, LongFramingsFitTheOutputArea) {
    struct Case {
        std::string codec;
        std::uint16_t framingMs;
        bool starts;
    };
    // The limits follow from frame sizes. GSM: 2480 ms is 124 frames of 33 bytes, 4092 in all,
    // while 2500 ms makes 4125. G.729: 10 bytes per 10 ms, so 4080 ms fits and 4100 ms does not.
    // Speex at 15000 bit/s: 260 ms is 488 bytes and 280 ms is 525, against its own limit of 512.
    const Case cases[] = {
        {"Gsm", 2480, true},       {"Gsm", 2500, false},       {"G729a", 4080, true},    {"G729a", 4100, false},
        {"SpxNb15000", 260, true}, {"SpxNb15000", 280, false}, {"Opus24000", 120, true}, {"AmrNb12200", 60, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec + " " + std::to_string(c.framingMs) + " ms");
        for (const CodecKind& kind : libaudiotest::libraryCodecs()) {
            if (kind.name != c.codec) {
                continue;
            }
            auto encoder = kind.makeEncoder();
            configureLikeFactory(*encoder, 16000, 2);
            encoder->setFramingMs(c.framingMs);
            // A refused framing does not end the case: the calls below must then produce no bytes.
            ASSERT_EQ(encoder->start(), c.starts);
            // Three packets of input.
            const auto input = libaudiotest::tone(16000, 2, 700.0, 9000.0, 3 * 16 * std::size_t{c.framingMs});
            encoder->appendPcm(input.data(), input.size(), 0);
            auto out = std::make_unique<std::uint8_t[]>(IEncoder::kMaxPacketBytes);
            std::uint64_t produced = 0;
            for (int call = 0; call < 3; ++call) {
                std::uint64_t samples = 0;
                const std::uint64_t bytes = encoder->encode(out.get(), samples);
                EXPECT_LE(bytes, IEncoder::kMaxPacketBytes);
                produced += bytes;
            }
            EXPECT_EQ(produced > 0, c.starts);
        }
    }
}

}  // namespace
