// The library-backed codec classes (GSM, Opus, AMR-NB, Speex NB, G.729A):
// round trips at several internal formats, framing rules, packet layouts,
// start failures and Opus concealment.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LibCodecTestSupport.h"
#include "foundation/RecordingLogger.h"

namespace {

using libaudiotest::channel;
using libaudiotest::CodecKind;
using libaudiotest::configureLikeFactory;
using libaudiotest::db;
using libaudiotest::decodeAll;
using libaudiotest::dominantFrequency;
using libaudiotest::encodeAll;
using libaudiotest::rms;
using libaudiotest::tone;
using Samples = std::vector<std::int16_t>;
using Packets = std::vector<std::vector<std::uint8_t>>;

struct Format {
    std::int32_t rate;
    std::int32_t channels;
};

// gtest finds this overload through the namespace of Format, so it has to stay beside the type.
void PrintTo(const Format& f, std::ostream* out) {
    *out << f.rate << "x" << f.channels;
}

// The codec is held by value because libraryCodecs() returns a temporary table; a reference into
// it would dangle once the cases are built.
struct RoundTripCase {
    CodecKind codec;
    Format format;
    std::uint16_t framingMs;
};

void PrintTo(const RoundTripCase& c, std::ostream* out) {
    *out << c.codec.name << ' ' << c.format.rate << "x" << c.format.channels << ' ' << c.framingMs << " ms";
}

// Builds names such as Gsm_16000x2_20ms. Codec, format and framing together keep them unique,
// which gtest requires.
std::string caseName(const ::testing::TestParamInfo<RoundTripCase>& info) {
    return info.param.codec.name + "_" + std::to_string(info.param.format.rate) + "x" +
           std::to_string(info.param.format.channels) + "_" + std::to_string(info.param.framingMs) + "ms";
}

// Gives four cases per codec: three formats at 20 ms and one at 60 ms. With six codecs in the
// table that makes 24. An encoder that does not take 60 ms falls back to a framing of its own, and
// the test still holds.
std::vector<RoundTripCase> roundTripCases() {
    std::vector<RoundTripCase> cases;
    for (const CodecKind& codec : libaudiotest::libraryCodecs()) {
        for (const Format format : {Format{8000, 1}, Format{16000, 2}, Format{48000, 1}}) {
            cases.push_back({codec, format, 20});
        }
        cases.push_back({codec, Format{16000, 1}, 60});
    }
    return cases;
}

class LibCodecRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Two seconds of a 1 kHz tone, encoded and decoded at the internal format,
// come back as a 1 kHz tone on every channel, within 3 dB, about as long as
// they went in.
TEST_P(LibCodecRoundTripTest, ToneComesBack) {
    const RoundTripCase& c = GetParam();
    auto encoder = c.codec.makeEncoder();
    auto decoder = c.codec.makeDecoder();
    configureLikeFactory(*encoder, c.format.rate, c.format.channels);
    configureLikeFactory(*decoder, c.format.rate, c.format.channels);
    encoder->setFramingMs(c.framingMs);
    ASSERT_TRUE(encoder->start());
    ASSERT_TRUE(decoder->start());

    // Counts sampling instants, not interleaved samples: two seconds at 16000 Hz is 32000 whatever
    // the number of channels.
    const std::size_t frames = static_cast<std::size_t>(c.format.rate) * 2;
    const Samples input = tone(c.format.rate, c.format.channels, 1000.0, 8000.0, frames);
    // The block is 10 ms of interleaved samples, for example 16000 / 100 * 2 = 320, so a 20 ms
    // packet needs more than one append.
    const Packets packets =
        encodeAll(*encoder, input, static_cast<std::size_t>(c.format.rate / 100 * c.format.channels));
    ASSERT_FALSE(packets.empty());
    const Samples output = decodeAll(*decoder, packets);
    EXPECT_EQ(decoder->getDecodeStatus(), IDecoder::kDecodeOk);

    // The output is interleaved, so its size is divided by the channel count before it is compared
    // with frames.
    const double outFrames = static_cast<double>(output.size()) / c.format.channels;
    // Input that does not fill a last packet is never encoded, so some loss is normal: at 60 ms,
    // two seconds hold 33 whole packets, or 1980 ms. The upper bound catches output that was
    // duplicated or stretched.
    EXPECT_GT(outFrames, frames * 0.85);
    EXPECT_LE(outFrames, frames * 1.01);
    // Leaves out a quarter second, 4000 samples at 16000 Hz, so that codec delay and start-up do
    // not distort the measured frequency and level.
    const std::size_t skip = static_cast<std::size_t>(c.format.rate / 4);
    for (std::int32_t ch = 0; ch < c.format.channels; ++ch) {
        const Samples mono = channel(output, c.format.channels, ch, skip);
        EXPECT_NEAR(dominantFrequency(mono, c.format.rate), 1000.0, 15.0) << "channel " << ch;
        // A sine's RMS is its amplitude divided by the square root of 2, so the reference level is
        // about 5657.
        EXPECT_NEAR(db(rms(mono) / (8000.0 / std::sqrt(2.0))), 0.0, 3.0) << "channel " << ch;
    }
    encoder->stop();
    decoder->stop();
}

INSTANTIATE_TEST_SUITE_P(Codecs, LibCodecRoundTripTest, ::testing::ValuesIn(roundTripCases()), caseName);

// Packet sizes, reported samples and accepted framings per codec, at
// 8000 Hz mono (no resampler).
struct FramingCase {
    std::string codec;
    // askedMs goes to setFramingMs; framingMs is what the encoder must then report, which differs
    // when the request is not supported.
    std::uint16_t askedMs;
    std::uint16_t framingMs;
    std::size_t packetBytes;  // 0: not fixed
    // At 8000 Hz mono this is also the exact input for one packet, 8 samples per ms, and the test
    // uses it as the length of its tone.
    std::uint64_t reportedSamples;
};

TEST(LibCodecTest, FramingPacketsAndReportedSamples) {
    // GSM at 60 ms is three 33-byte frames, 99 bytes. An AMR packet is a mode request byte, a
    // header byte and the speech bits rounded up to bytes: 4750 bit/s gives 95 bits in 20 ms, so
    // 12 + 2 = 14. A request such as GSM's 50 ms, no multiple of 20, falls back to 20.
    const FramingCase cases[] = {
        {"Gsm", 60, 60, 99, 480},        {"Gsm", 50, 20, 33, 160},       {"Gsm", 0, 20, 33, 160},
        {"AmrNb12200", 60, 20, 33, 160}, {"AmrNb4750", 20, 20, 14, 160}, {"G729a", 20, 20, 20, 160},
        {"G729a", 30, 20, 20, 160},      {"G729a", 60, 60, 60, 480},     {"SpxNb15000", 40, 40, 0, 320},
        {"SpxNb15000", 30, 20, 0, 160},  {"Opus24000", 55, 60, 0, 480},  {"Opus24000", 20, 20, 0, 160},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.codec + " asked " + std::to_string(c.askedMs) + " ms");
        std::unique_ptr<IEncoder> encoder;
        for (const CodecKind& kind : libaudiotest::libraryCodecs()) {
            if (kind.name == c.codec) {
                encoder = kind.makeEncoder();
            }
        }
        // A case whose name is missing from the codec table leaves the pointer null; stopping here
        // keeps the lines below from dereferencing it.
        ASSERT_NE(encoder, nullptr);
        configureLikeFactory(*encoder, 8000, 1);
        encoder->setFramingMs(c.askedMs);
        EXPECT_EQ(encoder->getFramingMs(), c.framingMs);
        EXPECT_EQ(encoder->getBufferMs(), c.framingMs);
        EXPECT_DOUBLE_EQ(encoder->getPacketMs(), c.framingMs);
        ASSERT_TRUE(encoder->start());

        const Samples input = tone(8000, 1, 1000.0, 8000.0, c.reportedSamples);
        std::vector<std::uint8_t> out(IEncoder::kMaxPacketBytes);
        std::uint64_t samples = 0;
        // Holding back the last sample pins the boundary: for a 20 ms packet, 159 samples must
        // give nothing and the 160th must complete it.
        encoder->appendPcm(input.data(), input.size() - 1, 0);
        EXPECT_EQ(encoder->encode(out.data(), samples), 0u) << "one sample short";
        encoder->appendPcm(input.data() + input.size() - 1, 1, 0);
        const std::uint64_t bytes = encoder->encode(out.data(), samples);
        ASSERT_GT(bytes, 0u);
        if (c.packetBytes != 0) {
            EXPECT_EQ(bytes, c.packetBytes);
        }
        // Speex has its own packet limit, which is lower than the general one.
        EXPECT_LE(bytes, c.codec == "SpxNb15000" ? SpeexNbEncoder::kMaxPacketBytes : IEncoder::kMaxPacketBytes);
        EXPECT_EQ(samples, c.reportedSamples);
        EXPECT_EQ(encoder->encode(out.data(), samples), 0u) << "input used up";
        EXPECT_EQ(encoder->pendingSamples(), 0u);
    }
}

TEST(LibCodecTest, TimestampMultipliers) {
    for (const CodecKind& kind : libaudiotest::libraryCodecs()) {
        // rfind with position 0 matches only at the start of the name, so it serves as a prefix
        // test. The multiplier is RTP clock ticks per millisecond: Opus always uses a 48 kHz
        // clock, the other codecs here use 8 kHz.
        EXPECT_EQ(kind.makeEncoder()->getRtpTsMultiplier(), kind.name.rfind("Opus", 0) == 0 ? 48 : 8) << kind.name;
        // Demands that codecs other than Opus report no concealment. For Opus the first operand is
        // false, so no decoder is built.
        EXPECT_FALSE(kind.name.rfind("Opus", 0) != 0 && kind.makeDecoder()->hasPlc()) << kind.name;
    }
}

// Opus takes 20 to 120 ms in steps of 20; another framing becomes the
// nearest of them (the shorter when halfway), with a warning naming both.
TEST(LibCodecTest, OpusTakesTheNearestSupportedFraming) {
    struct Case {
        std::uint16_t askedMs;
        std::uint16_t chosenMs;
        std::int32_t code;
    };
    // The halfway values 30, 50, 70 and 90 go down, to 20, 40, 60 and 80, while 31 already goes up
    // to 40. Requests beyond either end are clamped: 0 becomes 20, and 65535, the largest value
    // the type holds, becomes 120.
    const Case cases[] = {
        {0, 20, OPUS_FRAMESIZE_20_MS},      {10, 20, OPUS_FRAMESIZE_20_MS},    {25, 20, OPUS_FRAMESIZE_20_MS},
        {30, 20, OPUS_FRAMESIZE_20_MS},     {31, 40, OPUS_FRAMESIZE_40_MS},    {50, 40, OPUS_FRAMESIZE_40_MS},
        {59, 60, OPUS_FRAMESIZE_60_MS},     {70, 60, OPUS_FRAMESIZE_60_MS},    {90, 80, OPUS_FRAMESIZE_80_MS},
        {101, 100, OPUS_FRAMESIZE_100_MS},  {119, 120, OPUS_FRAMESIZE_120_MS}, {121, 120, OPUS_FRAMESIZE_120_MS},
        {65535, 120, OPUS_FRAMESIZE_120_MS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.askedMs);
        // A new logger per case keeps a warning from an earlier case from satisfying the check.
        testsupport::RecordingLogger log;
        OpusCodecEncoder opus(16000);
        configureLikeFactory(opus, 48000, 1);
        opus.setFramingMs(c.askedMs);
        EXPECT_EQ(opus.getFramingMs(), c.chosenMs);
        EXPECT_EQ(opus.getBufferMs(), c.chosenMs);
        EXPECT_EQ(opus.frameDurationCode(), c.code);
        const std::string line = "framing rate of " + std::to_string(c.askedMs) +
                                 "ms is not supported by Opus - selected " + std::to_string(c.chosenMs) + "ms";
        EXPECT_TRUE(log.has(ILogger::kWarning, "OpusCodecEncoder", line)) << line;
        ASSERT_TRUE(opus.start());
        EXPECT_EQ(opus.getFramingMs(), c.chosenMs) << "the library takes the chosen frame duration";
    }
    // The supported values must come back unchanged and without a warning. The encoder is neither
    // configured nor started, since the framing is settled in setFramingMs.
    for (const std::uint16_t ms : {20, 40, 60, 80, 100, 120}) {
        testsupport::RecordingLogger log;
        OpusCodecEncoder opus(16000);
        opus.setFramingMs(ms);
        EXPECT_EQ(opus.getFramingMs(), ms);
        EXPECT_FALSE(log.mentions("framing rate")) << ms;
    }
}

TEST(LibCodecTest, WarningsForRefusedFramings) {
    testsupport::RecordingLogger log;
    G729Encoder g729;
    g729.setFramingMs(50);
    EXPECT_TRUE(log.mentions("framingMs is not a multiple of 20 - defaulting to 20"));
}

// A codec that cannot start says so, and encodes nothing afterwards.
TEST(LibCodecTest, FailedStartsAreReported) {
    testsupport::RecordingLogger log;
    OpusCodecEncoder opus(16000);
    // Opus accepts 8000, 12000, 16000, 24000 and 48000 Hz, so creating the library's encoder
    // fails.
    configureLikeFactory(opus, 44100, 1);  // no Opus rate
    opus.setFramingMs(20);
    EXPECT_FALSE(opus.start());
    EXPECT_TRUE(log.mentions("failed to create encoder err="));
    OpusCodecDecoder opusDecoder;
    configureLikeFactory(opusDecoder, 44100, 1);
    EXPECT_FALSE(opusDecoder.start());

    // AMR-NB speech modes run from 0 to 7, so 8 is the first value past them.
    AmrNbEncoder amr(false, 8);
    configureLikeFactory(amr, 8000, 1);
    EXPECT_FALSE(amr.start());

    GsmEncoder gsm;
    configureLikeFactory(gsm, 8000, 1);
    gsm.setFramingMs(2500);  // 125 frames: more than the caller's 4096 bytes
    EXPECT_FALSE(gsm.start());

    // Kept by its microphone, a codec that did not start takes PCM without
    // holding on to it.
    for (IEncoder* encoder : std::initializer_list<IEncoder*>{&opus, &amr, &gsm}) {
        const Samples input(40000, 1000);
        std::vector<std::uint8_t> out(IEncoder::kMaxPacketBytes);
        // Repeating the block shows that nothing builds up: an encoder that kept its input would
        // report 40000 pending samples after the first round and more after each later one.
        for (int block = 0; block < 3; ++block) {
            encoder->appendPcm(input.data(), input.size(), 0);
            std::uint64_t samples = 0;
            EXPECT_EQ(encoder->encode(out.data(), samples), 0u);
            EXPECT_EQ(encoder->pendingSamples(), 0u);
        }
    }
}

TEST(LibCodecTest, AmrPacketsStartWithNoModeRequestAndDecodeEitherWay) {
    AmrNbEncoder encoder(false, 5);
    configureLikeFactory(encoder, 8000, 1);
    ASSERT_TRUE(encoder.start());
    const Packets packets = encodeAll(encoder, tone(8000, 1, 1000.0, 8000.0, 1600), 160);
    ASSERT_EQ(packets.size(), 10u);
    // Two decoders are needed because decoding depends on earlier packets. Both see the same
    // frames in the same order, so their outputs must match sample for sample.
    AmrNbDecoder withByte;
    AmrNbDecoder withoutByte;
    configureLikeFactory(withByte, 8000, 1);
    configureLikeFactory(withoutByte, 8000, 1);
    ASSERT_TRUE(withByte.start());
    ASSERT_TRUE(withoutByte.start());
    Samples a(160);
    Samples b(160);
    for (const auto& packet : packets) {
        // One mode request byte, then 21 bytes: a header byte and mode 5's 159 speech bits, which
        // take 20 bytes.
        ASSERT_EQ(packet.size(), 1u + 21u);
        EXPECT_EQ(packet[0], 0xF0);
        // The frame type sits in bits 3 to 6 of the header byte, for example (0x2C >> 3) & 0x0F =
        // 5, and must equal the mode given to the encoder.
        EXPECT_EQ((packet[1] >> 3) & 0x0F, 5);
        ASSERT_EQ(withByte.decode(packet.data(), packet.size(), a.data(), a.size()), 160);
        // Skipping the first byte gives a payload that starts at the header; the decoder has to
        // tell the two layouts apart by itself.
        ASSERT_EQ(withoutByte.decode(packet.data() + 1, packet.size() - 1, b.data(), b.size()), 160);
        EXPECT_EQ(a, b);
    }
}

TEST(LibCodecTest, G729DecodesWholeFramesOnly) {
    G729Encoder encoder;
    G729Decoder decoder;
    configureLikeFactory(encoder, 8000, 1);
    configureLikeFactory(decoder, 8000, 1);
    ASSERT_TRUE(encoder.start());
    ASSERT_TRUE(decoder.start());
    Packets packets = encodeAll(encoder, tone(8000, 1, 1000.0, 8000.0, 480), 160);
    ASSERT_EQ(packets.size(), 3u);
    std::vector<std::uint8_t> payload = libaudiotest::joined(packets);
    // Three packets of 20 bytes are cut to 25: two whole 10-byte frames and half of a third. The
    // two frames give 2 * 80 = 160 samples and the rest is ignored. The 9 bytes decoded afterwards
    // hold no whole frame and give 0.
    payload.resize(25);
    Samples out(1000);
    EXPECT_EQ(decoder.decode(payload.data(), payload.size(), out.data(), out.size()), 160);
    EXPECT_EQ(decoder.decode(payload.data(), 9, out.data(), out.size()), 0);
}

TEST(LibCodecTest, SpeexPacksFramesIntoOnePacket) {
    SpeexNbEncoder encoder(false, false, 8000);
    SpeexNbDecoder decoder;
    configureLikeFactory(encoder, 8000, 1);
    configureLikeFactory(decoder, 8000, 1);
    encoder.setFramingMs(40);
    ASSERT_TRUE(encoder.start());
    ASSERT_TRUE(decoder.start());
    // 40 ms is 320 samples, two Speex frames of 160. They must share one packet, and a single
    // decode call must return both.
    const Packets packets = encodeAll(encoder, tone(8000, 1, 1000.0, 8000.0, 320), 320);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_LE(packets[0].size(), 512u);
    Samples out(1000);
    EXPECT_EQ(decoder.decode(packets[0].data(), packets[0].size(), out.data(), out.size()), 320);
}

// A Speex packet holds at most 512 bytes. A framing whose packets would be
// longer at the encoder's bitrate is refused at start, rather than cutting
// every packet while its timestamps still count the whole framing; the
// longest framing that fits carries all of its audio.
TEST(LibCodecTest, SpeexRefusesFramingsWhosePacketsExceedItsLimit) {
    struct Case {
        std::int32_t bitrate;
        std::uint16_t longestMs;
    };
    // Size is bitrate times duration. At 24600 bit/s, 160 ms takes 492 bytes and 180 ms takes 554;
    // at 8000 bit/s, 500 ms takes 500 and 520 ms takes 520; at 2150 bit/s, 1900 ms takes 511 and
    // 1920 ms takes 516. The shorter framing of each pair fits in 512 bytes and the longer does
    // not.
    for (const Case c : {Case{24600, 160}, Case{8000, 500}, Case{2150, 1900}}) {
        SCOPED_TRACE(std::to_string(c.bitrate) + " bit/s");
        testsupport::RecordingLogger log;
        SpeexNbEncoder tooLong(false, false, c.bitrate);
        configureLikeFactory(tooLong, 8000, 1);
        // One 20 ms Speex frame more than the longest framing that fits. The sum is an int, hence
        // the cast.
        tooLong.setFramingMs(static_cast<std::uint16_t>(c.longestMs + 20));
        EXPECT_FALSE(tooLong.start());
        EXPECT_TRUE(log.mentions("more than the 512 bytes a packet may hold"));

        SpeexNbEncoder encoder(false, false, c.bitrate);
        SpeexNbDecoder decoder;
        configureLikeFactory(encoder, 8000, 1);
        configureLikeFactory(decoder, 8000, 1);
        encoder.setFramingMs(c.longestMs);
        ASSERT_TRUE(encoder.start());
        ASSERT_TRUE(decoder.start());
        // 8 samples per ms at 8000 Hz: the longest case, 1900 ms, gives 15200 samples, well inside
        // the 40000 of the output buffer.
        const std::size_t samples = std::size_t{c.longestMs} * 8;
        const Packets packets = encodeAll(encoder, tone(8000, 1, 1000.0, 8000.0, samples), samples);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_LE(packets[0].size(), 512u);
        Samples out(40000);
        EXPECT_EQ(decoder.decode(packets[0].data(), packets[0].size(), out.data(), out.size()),
                  static_cast<std::int32_t>(samples));
    }
}

TEST(LibCodecTest, ResetDropsPendingInput) {
    for (const CodecKind& kind : libaudiotest::libraryCodecs()) {
        auto encoder = kind.makeEncoder();
        configureLikeFactory(*encoder, 8000, 1);
        encoder->setFramingMs(20);
        ASSERT_TRUE(encoder->start()) << kind.name;
        // 160 samples are exactly one 20 ms packet, so without the reset the encode below would
        // have enough input to return one.
        const Samples input(160, 500);
        encoder->appendPcm(input.data(), input.size(), 0);
        encoder->reset();
        std::vector<std::uint8_t> out(IEncoder::kMaxPacketBytes);
        std::uint64_t samples = 0;
        EXPECT_EQ(encoder->encode(out.data(), samples), 0u) << kind.name;
    }
}

class OpusConcealmentTest : public ::testing::TestWithParam<Format> {};

TEST_P(OpusConcealmentTest, ConcealsWithTheLastPacketsLength) {
    const Format format = GetParam();
    testsupport::RecordingLogger log;
    OpusCodecEncoder encoder(24000);
    OpusCodecDecoder decoder;
    configureLikeFactory(encoder, format.rate, format.channels);
    configureLikeFactory(decoder, format.rate, format.channels);
    encoder.setFramingMs(40);
    ASSERT_TRUE(encoder.start());
    ASSERT_TRUE(decoder.start());
    ASSERT_TRUE(decoder.hasPlc());
    Samples out(40000);
    EXPECT_EQ(decoder.conceal(out.data(), out.size()), 0u) << "nothing decoded yet";

    // One 40 ms packet over all channels: 16000 / 25 = 640 samples in mono, 48000 / 25 * 2 = 3840
    // in stereo.
    const std::size_t packetSamples = static_cast<std::size_t>(format.rate / 25 * format.channels);
    // A tone of rate / 5 frames lasts 200 ms, which makes five packets of 40 ms.
    const Packets packets = encodeAll(
        encoder, tone(format.rate, format.channels, 1000.0, 8000.0, static_cast<std::size_t>(format.rate / 5)),
        packetSamples);
    ASSERT_EQ(packets.size(), 5u);
    // A single decoded packet is enough to give concealment a length to follow.
    ASSERT_EQ(decoder.decode(packets[0].data(), packets[0].size(), out.data(), out.size()),
              static_cast<std::int32_t>(packetSamples));
    // The stored length is per channel, while decode and conceal return the count over all
    // channels: 1920 against 3840 at 48000 Hz stereo.
    EXPECT_EQ(decoder.lastFrameSamples(), format.rate / 25);
    EXPECT_EQ(decoder.conceal(out.data(), out.size()), packetSamples);
    EXPECT_EQ(decoder.getDecodeStatus(), IDecoder::kDecodeOk);
    // Concealment has to carry the tone on rather than return silence; 100 is far below the tone's
    // RMS of about 5657.
    EXPECT_GT(rms(Samples(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(packetSamples))), 100.0);

    // One sample less than the frame length per channel, 639 at 16000 Hz, is too little room:
    // conceal must return 0 and log it rather than write part of a frame.
    EXPECT_EQ(decoder.conceal(out.data(), static_cast<std::uint64_t>(format.rate / 25 - 1)), 0u);
    EXPECT_TRUE(log.mentions("PLC frame size"));
    decoder.stop();
    EXPECT_EQ(decoder.conceal(out.data(), out.size()), 0u) << "stopped";
}

INSTANTIATE_TEST_SUITE_P(Formats, OpusConcealmentTest, ::testing::Values(Format{16000, 1}, Format{48000, 2}),
                         [](const ::testing::TestParamInfo<Format>& info) {
                             return std::to_string(info.param.rate) + "x" + std::to_string(info.param.channels);
                         });

}  // namespace
