// G.711: the tables against python3's audioop over every input, the codec
// classes at 8 kHz mono and through resampling at 16 kHz stereo, and bounded
// decoding of long payloads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/CodecTestSupport.h"
#include "audio/G711Codec.h"
#include "audio/G711Tables.h"
#include "foundation/RecordingLogger.h"

// Test listings name the law (found by argument lookup, so outside the
// unnamed namespace).
void PrintTo(G711Law law, std::ostream* out) {
    *out << (law == G711Law::kAlaw ? "A-law" : "mu-law");
}

namespace {

using testsupport::Format;

// Checks G.711 coding from the bottom up: a few fixed values at compile time, then the tables over
// every sample and code against python3's audioop, then the encoder and decoder classes once per
// law. The codec objects are configured before start(), and the format decides whether they get a
// resampler: none at 8 kHz mono, one at 16 kHz stereo. Without one, output can be compared code by
// code with the tables. With one, the tests fall back on packet sizes, frequency and level.
static_assert(G711::linearToUlaw(0) == 0xFF);
static_assert(G711::ulawToLinear(0xFF) == 0);
// A-law has no code for zero: silence encodes as 0xD5, which decodes to 8, so a round trip does
// not give back exact silence.
static_assert(G711::linearToAlaw(0) == 0xD5);
static_assert(G711::alawToLinear(0xD5) == 8);

// audioop's answers: every 16-bit sample (little-endian, in unsigned order)
// through lin2alaw and lin2ulaw, and every code through alaw2lin and
// ulaw2lin. Written by Debian's python3 to a file, then read back.
struct AudioopReference {
    // Indexed by the sample's bit pattern, not its value: -32768 is at 0x8000 and -1 at 0xFFFF.
    std::vector<std::uint8_t> alawCodes;
    std::vector<std::uint8_t> ulawCodes;
    // Indexed by the code byte, 256 entries for each law.
    std::vector<std::int16_t> alawSamples;
    std::vector<std::int16_t> ulawSamples;
};

bool loadAudioopReference(AudioopReference& reference) {
    // The process id keeps test processes running at the same time from sharing one file.
    const std::string path = ::testing::TempDir() + "g711_audioop_" + std::to_string(getpid()) + ".bin";
    // The script sits in single quotes for the shell, so it may use only double quotes itself. It
    // writes four runs without separators, in the order in which they are cut apart below.
    const std::string command =
        "/usr/bin/python3 -W ignore -c '"
        "import audioop, struct, sys\n"
        "pcm = struct.pack(\"<65536H\", *range(65536))\n"
        "codes = bytes(range(256))\n"
        "with open(sys.argv[1], \"wb\") as f:\n"
        "    f.write(audioop.lin2alaw(pcm, 2))\n"
        "    f.write(audioop.lin2ulaw(pcm, 2))\n"
        "    f.write(audioop.alaw2lin(codes, 2))\n"
        "    f.write(audioop.ulaw2lin(codes, 2))\n"
        "' " +
        path + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Removed before the size check, so a wrong size leaves no file behind.
    std::remove(path.c_str());
    // Two runs of 65536 one-byte codes and two of 256 two-byte samples, 132096 bytes in all. The
    // fixed offsets below rely on this exact size.
    if (bytes.size() != 65536 * 2 + 256 * 2 * 2) {
        return false;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    reference.alawCodes.assign(data, data + 65536);
    reference.ulawCodes.assign(data + 65536, data + 2 * 65536);
    const auto readSamples = [](const std::uint8_t* at) {
        std::vector<std::int16_t> samples(256);
        for (std::size_t i = 0; i < 256; ++i) {
            // Low byte first: the bytes F8 FF give 0xFFF8, which is -8 as a signed sample.
            samples[i] = static_cast<std::int16_t>(at[2 * i] | (at[2 * i + 1] << 8));
        }
        return samples;
    };
    reference.alawSamples = readSamples(data + 2 * 65536);
    // The A-law samples take 256 * 2 = 512 bytes, so the mu-law ones start right after them.
    reference.ulawSamples = readSamples(data + 2 * 65536 + 512);
    return true;
}

TEST(G711Tables, AgreeWithAudioopOnEveryInput) {
    AudioopReference reference;
    // Without the reference the test fails instead of being skipped.
    ASSERT_TRUE(loadAudioopReference(reference)) << "/usr/bin/python3 with audioop is needed as the reference";
    for (std::uint32_t bits = 0; bits < 65536; ++bits) {
        // Turns the index back into the sample with that bit pattern, so 65535 becomes -1 and
        // matches the order of the reference.
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
        ASSERT_EQ(G711::encodeAlaw(sample), reference.alawCodes[bits]) << sample;
        ASSERT_EQ(G711::encodeUlaw(sample), reference.ulawCodes[bits]) << sample;
    }
    for (std::uint32_t code = 0; code < 256; ++code) {
        ASSERT_EQ(G711::kAlawDecode[code], reference.alawSamples[code]) << code;
        ASSERT_EQ(G711::kUlawDecode[code], reference.ulawSamples[code]) << code;
    }
}

TEST(G711Tables, EveryCodeDecodesAndReencodesToItself) {
    for (std::uint32_t code = 0; code < 256; ++code) {
        const auto c = static_cast<std::uint8_t>(code);
        // A-law needs no exception, because its smallest values are 8 and -8 and no two codes
        // share a decoded value.
        EXPECT_EQ(G711::encodeAlaw(G711::kAlawDecode[c]), c) << code;
        // 0x7F is mu-law's negative zero: it decodes to 0, which encodes as 0xFF.
        if (c != 0x7F) {
            EXPECT_EQ(G711::encodeUlaw(G711::kUlawDecode[c]), c) << code;
        }
    }
    EXPECT_EQ(G711::encodeUlaw(G711::kUlawDecode[0x7F]), 0xFF);
}

// The parameter is the law, so every TEST_P below runs once for A-law and once for mu-law.
class G711CodecTest : public ::testing::TestWithParam<G711Law> {};

TEST_P(G711CodecTest, EncodesOneCodeBytePerSampleAt8kMono) {
    G711Encoder encoder(GetParam());
    testsupport::configureLikeFactory(encoder, {8000, 1});
    ASSERT_TRUE(encoder.start());
    // No resampler at the codec's own format; the exact comparison with the input below depends on
    // that.
    EXPECT_EQ(encoder.resampler(), nullptr);
    EXPECT_EQ(encoder.getFramingMs(), 20);
    EXPECT_EQ(encoder.getBufferMs(), 20);
    EXPECT_EQ(encoder.getRtpTsMultiplier(), 8);

    // 200 samples are one 20 ms packet of 160 and 40 left over.
    const auto input = testsupport::tone({8000, 1}, 440.0, 20000.0, 200);
    encoder.appendPcm(input.data(), input.size(), 0);
    std::uint8_t out[IEncoder::kMaxPacketBytes];
    std::uint64_t samples = 0;
    ASSERT_EQ(encoder.encode(out, samples), 160u);
    EXPECT_EQ(samples, 160u);
    for (std::size_t i = 0; i < 160; ++i) {
        // The expected code is computed from the input sample itself, which also shows that the
        // packet starts with the first sample appended.
        const std::uint8_t expected =
            GetParam() == G711Law::kAlaw ? G711::linearToAlaw(input[i]) : G711::linearToUlaw(input[i]);
        ASSERT_EQ(out[i], expected) << i;
    }
    // The remaining 40 samples are too few for a packet: encode() returns 0 and keeps them pending
    // instead of padding them.
    EXPECT_EQ(encoder.encode(out, samples), 0u);
    EXPECT_EQ(encoder.pendingSamples(), 40u);
}

TEST_P(G711CodecTest, DecodesThroughTheTablesAt8kMono) {
    G711Decoder decoder(GetParam());
    testsupport::configureLikeFactory(decoder, {8000, 1});
    ASSERT_TRUE(decoder.start());
    EXPECT_EQ(decoder.resampler(), nullptr);
    // Holds each code once, in order, so the output must equal the whole decode table.
    std::uint8_t payload[256];
    for (int i = 0; i < 256; ++i) {
        payload[i] = static_cast<std::uint8_t>(i);
    }
    std::int16_t out[256];
    ASSERT_EQ(decoder.decode(payload, 256, out, 256), 256);
    const auto& table = GetParam() == G711Law::kAlaw ? G711::kAlawDecode : G711::kUlawDecode;
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(out[i], table[static_cast<std::size_t>(i)]) << i;
    }
}

TEST_P(G711CodecTest, ToneSurvivesARoundTripThroughResamplingAt16kStereo) {
    constexpr Format kFormat{16000, 2};
    G711Encoder encoder(GetParam());
    G711Decoder decoder(GetParam());
    testsupport::configureLikeFactory(encoder, kFormat);
    testsupport::configureLikeFactory(decoder, kFormat);
    ASSERT_TRUE(encoder.start());
    ASSERT_TRUE(decoder.start());
    ASSERT_NE(encoder.resampler(), nullptr);
    ASSERT_NE(decoder.resampler(), nullptr);

    // One second of stereo in steps of 640 samples, which is 20 ms (320 per channel). That makes
    // 50 packets at most.
    const auto input = testsupport::tone(kFormat, 1000.0, 10000.0, 16000);
    const auto packets = testsupport::encodeAll(encoder, input, 640);
    // A few packets may be dropped while the resampler fills its filter.
    ASSERT_GE(packets.size(), 45u);
    for (const auto& packet : packets) {
        // 20 ms at 8 kHz mono is 160 bytes, although 640 samples went in.
        ASSERT_EQ(packet.size(), 160u);
    }

    const auto output = testsupport::decodeAll(decoder, packets);
    ASSERT_GE(output.size(), 40u * 640u);
    // Left and right carry the same tone; skip the resamplers' start-up.
    const auto left = testsupport::channelOf(output, 2, 0);
    const auto right = testsupport::channelOf(output, 2, 1);
    // The packets carry a single channel, so both output channels come from the same samples and
    // must match exactly.
    EXPECT_EQ(left, right);
    // 2000 samples of one channel are 125 ms at 16 kHz.
    const std::vector<std::int16_t> steady(left.begin() + 2000, left.end());
    EXPECT_GT(testsupport::toneShare(steady, 16000, 1000), 0.95);
    // A control: a nearby frequency must hold almost nothing, or a high share at 1000 Hz would
    // prove little.
    EXPECT_LT(testsupport::toneShare(steady, 16000, 1100), 0.05);
    // A sine with peak 10000 has an rms of about 7071; the tolerance is 1000 either way.
    EXPECT_NEAR(testsupport::rms(steady), 10000.0 / std::sqrt(2.0), 10000.0 * 0.1);
}

TEST_P(G711CodecTest, DecoderNeverWritesPastTheCallersCapacity) {
    struct Case {
        Format format;
        std::uint64_t capacity;
        // The exact sample count, or -1 where only the upper bound is checked.
        std::int32_t expected;
    };
    // 8 kHz mono: one sample per byte. 16 kHz stereo: four output samples per
    // byte, so 101 samples of room take 25 bytes (100 samples) at most.
    const Case cases[] = {{{8000, 1}, 100, 100}, {{8000, 1}, 0, 0}, {{16000, 2}, 101, -1}, {{16000, 2}, 5600, -1}};
    // 1400 bytes decode to 5600 samples at 16 kHz stereo, so the last case has just enough room
    // for everything.
    const std::vector<std::uint8_t> payload(1400, 0x5A);
    for (const Case& c : cases) {
        // A new log for each case, so a warning from an earlier one cannot satisfy the check at
        // the end.
        testsupport::RecordingLogger log;
        G711Decoder decoder(GetParam());
        testsupport::configureLikeFactory(decoder, c.format);
        ASSERT_TRUE(decoder.start());
        // 64 guard samples with a known pattern follow the allowed room; a write past the capacity
        // would change them.
        std::vector<std::int16_t> out(c.capacity + 64, 0x4321);
        const std::int32_t n = decoder.decode(payload.data(), payload.size(), out.data(), c.capacity);
        ASSERT_GE(n, 0);
        EXPECT_LE(static_cast<std::uint64_t>(n), c.capacity);
        if (c.expected >= 0) {
            EXPECT_EQ(n, c.expected);
        }
        for (std::size_t i = c.capacity; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0x4321) << "written past the capacity at " << i;
        }
        // The warning is expected whenever the payload is cut. Comparing with 5600 also works for
        // 8 kHz mono, where 1400 samples are needed and the capacities are 100 and 0.
        EXPECT_EQ(log.mentions("more than the"), c.capacity < 5600) << c.capacity;
    }
}

TEST_P(G711CodecTest, EmptyOrMissingPayloadDecodesToNothing) {
    G711Decoder decoder(GetParam());
    testsupport::configureLikeFactory(decoder, {8000, 1});
    ASSERT_TRUE(decoder.start());
    std::int16_t out[8];
    // One real byte, so that the calls below can fail for a single reason each: zero length, no
    // payload, no output buffer.
    const std::uint8_t payload[1] = {0};
    EXPECT_EQ(decoder.decode(payload, 0, out, 8), 0);
    EXPECT_EQ(decoder.decode(nullptr, 10, out, 8), 0);
    EXPECT_EQ(decoder.decode(payload, 1, nullptr, 8), 0);
}

INSTANTIATE_TEST_SUITE_P(Laws, G711CodecTest, ::testing::Values(G711Law::kUlaw, G711Law::kAlaw),
                         [](const ::testing::TestParamInfo<G711Law>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // hyphenated names from PrintTo cannot be used here.
                             return info.param == G711Law::kAlaw ? std::string("Alaw") : std::string("Ulaw");
                         });

TEST(G711Encoder, LogTagsNameTheLaw) {
    testsupport::RecordingLogger log;
    {
        // The codecs live in an inner scope because the decoder's "destroyed" line is expected in
        // the log, so it must be gone before the lines are read.
        G711Encoder alaw(G711Law::kAlaw);
        G711Decoder ulaw(G711Law::kUlaw);
        testsupport::configureLikeFactory(alaw, {8000, 1});
        testsupport::configureLikeFactory(ulaw, {8000, 1});
        ASSERT_TRUE(alaw.start());
        ASSERT_TRUE(ulaw.start());
    }
    bool encoderCreated = false;
    bool decoderDestroyed = false;
    for (const auto& line : log.lines()) {
        // The flags gather over all lines, so other messages and their order do not matter; only
        // the end of each message is compared.
        encoderCreated |= line.tag == "G711alawEncoder" && line.message.ends_with("created encoder");
        decoderDestroyed |= line.tag == "G711ulawDecoder" && line.message.ends_with("destroyed decoder");
    }
    EXPECT_TRUE(encoderCreated);
    EXPECT_TRUE(decoderDestroyed);
}

}  // namespace
