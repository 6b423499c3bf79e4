// The encoder/decoder framework through the raw PCM codec: framing
// arithmetic, pending PCM, the packet-size limit, bounded decoding and round
// trips at the internal formats the engine uses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/CodecTestSupport.h"
#include "audio/PcmCodec.h"
#include "foundation/RecordingLogger.h"

namespace {

using testsupport::Format;

// Feeds known 16-bit samples through a raw PCM encoder and decoder and compares bytes, counts and
// leftovers exactly. Apart from the consume and conceal tests, a codec is first configured for a
// format, then given any framing of its own, then started. Appended samples collect in the encoder
// until encode finds a whole packet, takes it and leaves the rest pending. The decoder turns byte
// pairs back into samples up to the caller's capacity. The last test joins both halves and expects
// the input back unchanged.
constexpr Format kMono8k{8000, 1};
constexpr Format kStereo16k{16000, 2};

// Since 97 is odd, the values repeat only after 65536 samples, so in shorter inputs a dropped,
// doubled or swapped sample shows up in a comparison. It starts at -32768, -32671 and wraps
// between index 675 (32707) and 676 (-32732), covering both signs.
std::vector<std::int16_t> ramp(std::size_t n) {
    std::vector<std::int16_t> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        samples[i] = static_cast<std::int16_t>(static_cast<int>(i * 97 % 65536) - 32768);
    }
    return samples;
}

TEST(PcmEncoder, WaitsForOnePacketThenEmitsLittleEndianSamples) {
    PcmEncoder encoder;
    testsupport::configureLikeFactory(encoder, kStereo16k);
    ASSERT_TRUE(encoder.start());
    EXPECT_EQ(encoder.resampler(), nullptr);
    EXPECT_EQ(encoder.getFramingMs(), 20);
    EXPECT_EQ(encoder.getBufferMs(), 20);
    EXPECT_EQ(encoder.getRtpTsMultiplier(), 8);
    EXPECT_DOUBLE_EQ(encoder.getPacketMs(), 20.0);

    const std::vector<std::int16_t> input = ramp(1000);
    std::uint8_t out[IEncoder::kMaxPacketBytes];
    // Preset to a value no packet has, so the later check for 0 proves that encode writes the
    // count even when it returns nothing.
    std::uint64_t samples = 99;

    // A 20 ms packet at 16 kHz stereo is 16000 x 2 x 0.02 = 640 samples counted over both
    // channels, so 639 is one short.
    encoder.appendPcm(input.data(), 639, 0);
    EXPECT_EQ(encoder.encode(out, samples), 0u);
    EXPECT_EQ(samples, 0u);

    // The total is now 1000 samples: one packet takes 640 (1280 bytes) and 360 stay pending, too
    // few for a second.
    encoder.appendPcm(input.data() + 639, 361, 0);
    ASSERT_EQ(encoder.encode(out, samples), 1280u);
    EXPECT_EQ(samples, 640u);
    for (std::size_t i = 0; i < 640; ++i) {
        // The unsigned copy keeps the shift from carrying the sign along: -32768 becomes 0x8000,
        // sent as 0x00 then 0x80.
        const auto bits = static_cast<std::uint16_t>(input[i]);
        ASSERT_EQ(out[2 * i], bits & 0xFF) << i;
        ASSERT_EQ(out[2 * i + 1], bits >> 8) << i;
    }
    EXPECT_EQ(encoder.encode(out, samples), 0u);
    EXPECT_EQ(encoder.pendingSamples(), 360u);
}

TEST(PcmEncoder, ResetDiscardsPendingSamples) {
    PcmEncoder encoder;
    testsupport::configureLikeFactory(encoder, kMono8k);
    ASSERT_TRUE(encoder.start());
    // 400 samples would fill two 160-sample packets, so an empty encode afterwards can only come
    // from the reset.
    const std::vector<std::int16_t> input = ramp(400);
    encoder.appendPcm(input.data(), input.size(), 0);
    encoder.reset();
    std::uint8_t out[IEncoder::kMaxPacketBytes];
    std::uint64_t samples = 0;
    EXPECT_EQ(encoder.encode(out, samples), 0u);
    EXPECT_EQ(encoder.pendingSamples(), 0u);
}

TEST(PcmEncoder, ConsumeDropsAtMostWhatIsPending) {
    PcmEncoder encoder;
    const std::vector<std::int16_t> input = ramp(10);
    encoder.appendPcm(input.data(), 10, 0);
    encoder.consume(4);
    EXPECT_EQ(encoder.pendingSamples(), 6u);
    // Asking for more than the 6 samples left empties the store instead of running the count below
    // zero.
    encoder.consume(100);
    EXPECT_EQ(encoder.pendingSamples(), 0u);
}

TEST(PcmEncoder, FramingSetsTheBufferMsAndThePacketSize) {
    PcmEncoder encoder;
    testsupport::configureLikeFactory(encoder, kMono8k);
    // Set between configuring and starting: start works with the framing in force at that moment.
    // 60 ms at 8 kHz mono is 480 samples, or 960 bytes.
    encoder.setFramingMs(60);
    EXPECT_EQ(encoder.getBufferMs(), 60);
    ASSERT_TRUE(encoder.start());
    const std::vector<std::int16_t> input = ramp(480);
    encoder.appendPcm(input.data(), input.size(), 0);
    std::uint8_t out[IEncoder::kMaxPacketBytes];
    std::uint64_t samples = 0;
    EXPECT_EQ(encoder.encode(out, samples), 960u);
    EXPECT_EQ(samples, 480u);
}

TEST(PcmEncoder, FramingWhosePacketsExceedTheOutputAreaIsRefused) {
    // The logger has to exist before start is called, or the refusal's message would not be
    // recorded.
    testsupport::RecordingLogger log;
    PcmEncoder encoder;
    testsupport::configureLikeFactory(encoder, kStereo16k);
    encoder.setFramingMs(80);  // 2560 samples, 5120 bytes
    EXPECT_FALSE(encoder.start());
    EXPECT_TRUE(log.mentions("more than the 4096-byte output area"));

    const std::vector<std::int16_t> input = ramp(2560);
    encoder.appendPcm(input.data(), input.size(), 0);
    // Larger than the refused 5120-byte packet, so a packet written by mistake would land inside
    // the vector and change the 0xEE at its front.
    std::vector<std::uint8_t> out(8192, 0xEE);
    std::uint64_t samples = 0;
    EXPECT_EQ(encoder.encode(out.data(), samples), 0u);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(encoder.pendingSamples(), 0u);
}

TEST(PcmEncoder, FramingBelowTenMsMakesNoPacketsAndKeepsNoInput) {
    testsupport::RecordingLogger log;
    PcmEncoder encoder;
    testsupport::configureLikeFactory(encoder, kMono8k);
    encoder.setFramingMs(5);
    EXPECT_FALSE(encoder.start());
    EXPECT_TRUE(log.mentions("framing of 5 ms makes no packets"));

    const std::vector<std::int16_t> input = ramp(400);
    std::uint8_t out[IEncoder::kMaxPacketBytes];
    // Ten rounds of 400 samples would pile up to 4000 if an encoder that never makes a packet kept
    // its input.
    for (int block = 0; block < 10; ++block) {
        encoder.appendPcm(input.data(), input.size(), 0);
        std::uint64_t samples = 0;
        EXPECT_EQ(encoder.encode(out, samples), 0u);
    }
    EXPECT_EQ(encoder.pendingSamples(), 0u);
}

TEST(PcmDecoder, OddLastByteIsNotCountedNorWritten) {
    PcmDecoder decoder;
    testsupport::configureLikeFactory(decoder, kMono8k);
    ASSERT_TRUE(decoder.start());
    EXPECT_EQ(decoder.resampler(), nullptr);
    EXPECT_FALSE(decoder.hasPlc());

    const std::uint8_t payload[] = {0x01, 0x02, 0xFF, 0x7F, 0x55};
    // There is room for a third sample, so the untouched 0x1234 shows that the stray 0x55 is left
    // out because it is half a sample, not because space ran out.
    std::int16_t out[3] = {0, 0, 0x1234};
    EXPECT_EQ(decoder.decode(payload, sizeof(payload), out, 3), 2);
    EXPECT_EQ(decoder.getDecodeStatus(), IDecoder::kDecodeOk);
    EXPECT_EQ(out[0], 0x0201);
    EXPECT_EQ(out[1], 32767);
    EXPECT_EQ(out[2], 0x1234);
}

TEST(PcmDecoder, LongPayloadIsCutAtTheCallersCapacity) {
    testsupport::RecordingLogger log;
    PcmDecoder decoder;
    testsupport::configureLikeFactory(decoder, kStereo16k);
    ASSERT_TRUE(decoder.start());

    const std::vector<std::uint8_t> payload(1400, 0x11);
    // The vector is 20 entries longer than the capacity passed in, so entry 100 reveals a write
    // past the limit.
    std::vector<std::int16_t> out(120, 0x2222);
    EXPECT_EQ(decoder.decode(payload.data(), payload.size(), out.data(), 100), 100);
    EXPECT_EQ(out[99], 0x1111);
    EXPECT_EQ(out[100], 0x2222);
    EXPECT_TRUE(log.mentions("payload of 1400 bytes holds 700 samples, more than the 100 that fit"));
}

TEST(PcmDecoder, ConcealWritesNothing) {
    // Never started: concealment has to answer 0 and keep the status at OK even then.
    PcmDecoder decoder;
    std::int16_t out[4] = {};
    EXPECT_EQ(decoder.conceal(out, 4), 0u);
    EXPECT_EQ(decoder.getDecodeStatus(), IDecoder::kDecodeOk);
}

TEST(PcmCodec, RoundTripIsExactAtTheInternalFormats) {
    for (const Format format : {kMono8k, kStereo16k}) {
        PcmEncoder encoder;
        PcmDecoder decoder;
        testsupport::configureLikeFactory(encoder, format);
        testsupport::configureLikeFactory(decoder, format);
        ASSERT_TRUE(encoder.start());
        ASSERT_TRUE(decoder.start());

        // One second of audio, 8000 or 32000 samples, which is exactly 50 packets of 20 ms with no
        // remainder for the comparison to miss.
        const std::vector<std::int16_t> input = ramp(static_cast<std::size_t>(format.rate * format.channels));
        const auto packets = testsupport::encodeAll(encoder, input, 333);
        ASSERT_EQ(packets.size(), 50u) << format.rate;
        EXPECT_EQ(testsupport::decodeAll(decoder, packets), input) << format.rate;
    }
}

}  // namespace
