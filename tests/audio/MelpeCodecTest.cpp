// The MELPe codec classes at each rate the vocoder codes: packets of whole
// coded frames (22.5, 67.5 or 90 ms) counted by the block count, the samples
// they stand for at the internal format, the conversion to and from 8 kHz
// mono, payloads with partial frames or more frames than fit, and the rates
// without a class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>
#include <vector>

#include "audio/CodecTable.h"
#include "audio/CodecTestSupport.h"
#include "audio/MelpeCodec.h"

namespace {

using testsupport::Format;

constexpr std::uint64_t kFrameBytes = 7;  // at 2400 bit/s

// Coded frame of each rate: samples at 8 kHz and bytes.
struct Geometry {
    std::int32_t rate;
    std::uint64_t samples;
    std::uint64_t bytes;
};
constexpr Geometry kGeometry[] = {{2400, 180, 7}, {1200, 540, 11}, {600, 720, 7}};

Geometry geometryOf(std::int32_t rate) {
    for (const Geometry& g : kGeometry) {
        if (g.rate == rate) {
            return g;
        }
    }
    return {rate, 0, 0};
}

std::unique_ptr<MelpeEncoder> startedEncoder(Format format, std::uint16_t blockCount, std::int32_t rate = 2400) {
    auto encoder = std::make_unique<MelpeEncoder>(rate);
    testsupport::configureLikeFactory(*encoder, format);
    // What a microphone keys a block-counted encoder with.
    encoder->setFramingMs(0);
    encoder->setBlockCount(blockCount);
    EXPECT_TRUE(encoder->start());
    return encoder;
}

// A rate the vocoder does not code: both classes refuse to start at it.
void expectRefused(std::int32_t rate) {
    EXPECT_FALSE(Melpe::codesRate(rate));
    MelpeEncoder encoder(rate);
    testsupport::configureLikeFactory(encoder, {8000, 1});
    EXPECT_FALSE(encoder.start());
    MelpeDecoder decoder(rate);
    testsupport::configureLikeFactory(decoder, {8000, 1});
    EXPECT_FALSE(decoder.start());
}

std::unique_ptr<MelpeDecoder> startedDecoder(Format format, std::int32_t rate = 2400) {
    auto decoder = std::make_unique<MelpeDecoder>(rate);
    testsupport::configureLikeFactory(*decoder, format);
    EXPECT_TRUE(decoder->start());
    return decoder;
}

// Pitch period of a mono signal in samples (lags 20..400): the shortest lag
// whose normalised autocorrelation comes within 5 % of the best one, refined
// by a parabola through its neighbours.
double periodOf(const std::vector<std::int16_t>& mono) {
    constexpr std::size_t kLongest = 400;
    if (mono.size() < 2 * kLongest) {
        return 0.0;
    }
    const std::size_t n = mono.size() - kLongest - 1;
    std::vector<double> corr(kLongest + 2, 0.0);
    for (std::size_t lag = 19; lag <= kLongest + 1; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 0; i < n; ++i) {
            xy += static_cast<double>(mono[i]) * mono[i + lag];
            xx += static_cast<double>(mono[i]) * mono[i];
            yy += static_cast<double>(mono[i + lag]) * mono[i + lag];
        }
        corr[lag] = xy / std::sqrt(xx * yy + 1.0);
    }
    const double best = *std::max_element(corr.begin() + 20, corr.begin() + kLongest + 1);
    for (std::size_t lag = 20; lag <= kLongest; ++lag) {
        if (corr[lag] >= 0.95 * best && corr[lag] >= corr[lag - 1] && corr[lag] >= corr[lag + 1]) {
            const double a = corr[lag - 1], b = corr[lag], c = corr[lag + 1];
            const double d = a - 2 * b + c;
            return static_cast<double>(lag) + (d < 0 ? 0.5 * (a - c) / d : 0.0);
        }
    }
    return 0.0;
}

// Packet size, samples reported and framing by rate, block count and
// internal format: a packet needs block count x S samples at 8 kHz mono (180,
// 540 or 720 by rate), converted from the internal format, and holds B bytes
// per frame (7, 11 or 7). A rate the vocoder does not code yet only refuses
// to start.
TEST(MelpeCodec, PacketsHoldTheBlockCountsFramesAndReportTheirInternalSamples) {
    struct Case {
        std::int32_t rate;
        Format format;
        std::uint16_t blockCount;
        std::uint64_t inputSamples;  // per packet, at the internal format
        std::uint16_t framingMs;
        double packetMs;
    };
    const Case cases[] = {
        {2400, {8000, 1}, 1, 180, 22, 22.5},   {2400, {8000, 1}, 2, 360, 45, 45.0},
        {2400, {8000, 1}, 3, 540, 67, 67.5},   {2400, {16000, 2}, 1, 720, 22, 22.5},
        {2400, {16000, 1}, 4, 1440, 90, 90.0}, {2400, {48000, 1}, 2, 2160, 45, 45.0},
        {2400, {16000, 1}, 0, 360, 22, 22.5},  // a block count of 0 codes one frame
        {1200, {8000, 1}, 2, 1080, 135, 135.0}, {1200, {16000, 2}, 1, 2160, 67, 67.5},
        {1200, {48000, 1}, 3, 9720, 202, 202.5}, {1200, {16000, 1}, 0, 1080, 67, 67.5},
        {600, {8000, 1}, 1, 720, 90, 90.0},     {600, {16000, 2}, 2, 5760, 180, 180.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " bit/s, " << c.format.rate << " Hz x " << c.format.channels
                                        << ", block count " << c.blockCount);
        const Geometry frame = geometryOf(c.rate);
        auto encoder = startedEncoder(c.format, c.blockCount, c.rate);
        const std::uint64_t frames = std::max<std::uint16_t>(c.blockCount, 1);
        EXPECT_EQ(encoder->getBlockCount(), frames);
        EXPECT_EQ(encoder->getFramingMs(), c.framingMs);
        EXPECT_DOUBLE_EQ(encoder->getPacketMs(), c.packetMs);

        // Three packets' worth plus a little, appended one sample short of a
        // packet first.
        const std::vector<std::int16_t> input =
            testsupport::tone(c.format, 150, 6000, static_cast<std::size_t>(c.inputSamples * 3 + 64));
        std::uint8_t out[IEncoder::kMaxPacketBytes];
        std::uint64_t samples = 99;
        encoder->appendPcm(input.data(), c.inputSamples - 1, 0);
        EXPECT_EQ(encoder->encode(out, samples), 0u);
        EXPECT_EQ(samples, 0u);
        encoder->appendPcm(input.data() + c.inputSamples - 1, 2 * c.inputSamples + 1 + 10, 0);
        for (int packet = 0; packet < 3; ++packet) {
            EXPECT_EQ(encoder->encode(out, samples), frames * frame.bytes);
            EXPECT_EQ(samples, c.inputSamples);
        }
        EXPECT_EQ(encoder->encode(out, samples), 0u);
        EXPECT_EQ(encoder->pendingSamples(), 10u);
    }
}

// 16 kHz stereo in and out through 8 kHz mono at each rate: as many samples
// come out as went in, the channels alike, at about the tone's level; at
// 2400 bit/s, whose pitch is coded on a fine uniform scale, at the tone's
// pitch (the lower rates code it through codebooks).
TEST(MelpeCodec, ConvertsTheInternalFormatToAndFrom8kHzMono) {
    const Format format{16000, 2};
    // A sine of about 1.35 s: the vocoder keeps its pitch (the noise
    // pre-processor would start to take a steady tone for noise after a
    // second or two).
    const double hz = 160;
    for (const Geometry& frame : kGeometry) {
        SCOPED_TRACE(frame.rate);
        auto encoder = startedEncoder(format, 2, frame.rate);
        auto decoder = startedDecoder(format, frame.rate);
        const std::uint64_t packetFrames = 2 * frame.samples * 2;  // two coded frames at 16 kHz
        const std::uint64_t packetCount = 21600 / packetFrames;
        const std::vector<std::int16_t> input = testsupport::tone(format, hz, 6000, packetCount * packetFrames);
        const auto packets = testsupport::encodeAll(*encoder, input, 640);
        ASSERT_EQ(packets.size(), packetCount);
        for (const auto& packet : packets) {
            ASSERT_EQ(packet.size(), 2 * frame.bytes);
        }
        const std::vector<std::int16_t> output = testsupport::decodeAll(*decoder, packets);
        // The resampler may hold back a few samples of its filter.
        EXPECT_NEAR(static_cast<double>(output.size()), static_cast<double>(input.size()), 64.0);

        const std::vector<std::int16_t> left = testsupport::channelOf(output, 2, 0);
        const std::vector<std::int16_t> right = testsupport::channelOf(output, 2, 1);
        EXPECT_EQ(left, right);
        // After the vocoder has settled: the level within a factor of two,
        // the pitch within 3 %.
        ASSERT_GT(left.size(), 3200u);
        const std::vector<std::int16_t> settled(left.begin() + 3200, left.end());
        const double inputRms = testsupport::rms(testsupport::channelOf(input, 2, 0));
        EXPECT_GT(testsupport::rms(settled), inputRms / 2);
        EXPECT_LT(testsupport::rms(settled), inputRms * 2);
        if (frame.rate == 2400) {
            EXPECT_NEAR(periodOf(settled), 16000.0 / hz, 0.03 * 16000.0 / hz);
        }
    }
}

// A payload decodes its whole frames: trailing bytes short of a frame are
// ignored, and only the frames whose samples fit the capacity are written.
TEST(MelpeCodec, DecodersWriteOnlyWholeFramesThatFit) {
    struct Case {
        std::int32_t rate;
        Format format;
        std::uint64_t payloadBytes;
        std::uint64_t capacity;
        std::int32_t samples;
    };
    const Case cases[] = {
        {2400, {8000, 1}, 15, 40000, 360},    // two frames and one stray byte
        {2400, {8000, 1}, 6, 40000, 0},       // no whole frame
        {2400, {8000, 1}, 21, 400, 360},      // three frames, two fit
        {2400, {8000, 1}, 7, 179, 0},         // not even one fits
        {2400, {16000, 2}, 15, 40000, 1440},  // two frames converted
        {2400, {16000, 2}, 21, 1000, 720},    // one frame's conversion fits
        {1200, {8000, 1}, 25, 40000, 1080},   // two superframes and three stray bytes
        {1200, {8000, 1}, 10, 40000, 0},      // no whole superframe
        {1200, {8000, 1}, 33, 1100, 1080},    // three superframes, two fit
        {1200, {16000, 2}, 11, 40000, 2160},  // one superframe converted
        {600, {8000, 1}, 15, 40000, 1440},    // two frames and one stray byte
        {600, {8000, 1}, 21, 1500, 1440},     // three frames, two fit
    };
    std::vector<std::uint8_t> payload(33);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " bit/s, " << c.format.rate << " x " << c.format.channels
                                        << ", " << c.payloadBytes << " bytes into " << c.capacity);
        auto decoder = startedDecoder(c.format, c.rate);
        // A guard after the capacity shows any write beyond it.
        std::vector<std::int16_t> out(c.capacity + 64, 0x5A5A);
        const std::int32_t n = decoder->decode(payload.data(), c.payloadBytes, out.data(), c.capacity);
        EXPECT_NEAR(n, c.samples, c.format.rate == 8000 ? 0 : 16);
        EXPECT_EQ(decoder->getDecodeStatus(), IDecoder::kDecodeOk);
        for (std::size_t i = c.capacity; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0x5A5A) << "written past the capacity at " << i;
        }
    }
}

// Only the rates the vocoder codes get codec objects: 2400, 1200 and 600
// bit/s; other rates (one that reads as 2400 in 16 bits
// among them) are known names without a class, and the classes refuse to
// start at them.
TEST(MelpeCodec, OnlyCodedRatesHaveObjects) {
    const CodecTable::Setup setup{77, 16000, 1};
    for (const char* name : {"ctMelpe2400", "ctmelpe1200", "ctMelpe600"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(CodecTable::hasEncoderClass(name));
        EXPECT_NE(dynamic_cast<MelpeEncoder*>(CodecTable::createEncoder(name, false, setup).get()), nullptr);
        EXPECT_NE(dynamic_cast<MelpeDecoder*>(CodecTable::createDecoder(name, setup).get()), nullptr);
    }
    for (const char* name : {"ctMelpe", "ctMelpe4800", "ctMelpe67936"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(CodecTable::find(name), nullptr);
        EXPECT_FALSE(CodecTable::hasEncoderClass(name));
        EXPECT_EQ(CodecTable::createEncoder(name, false, setup), nullptr);
        EXPECT_EQ(CodecTable::createDecoder(name, setup), nullptr);
    }
    for (const std::int32_t rate : {0, 4800, 67936, -64336}) {
        SCOPED_TRACE(rate);
        expectRefused(rate);
    }
    // A block count whose packets would overflow the output area.
    MelpeEncoder encoder(2400);
    testsupport::configureLikeFactory(encoder, {8000, 1});
    encoder.setBlockCount(IEncoder::kMaxPacketBytes / kFrameBytes + 1);
    EXPECT_FALSE(encoder.start());
}

}  // namespace
