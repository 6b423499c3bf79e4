// Independent decoders read our packets: ffmpeg's own GSM, AMR-NB and G.729
// decoders (raw .gsm, AMR storage format, raw G.729) and libopus directly.
// A 1 kHz tone encoded at a 16 kHz stereo internal format (so through the
// resampler) comes back at 1 kHz within 2 dB.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LibCodecTestSupport.h"

namespace {

using libaudiotest::configureLikeFactory;
using libaudiotest::db;
using libaudiotest::dominantFrequency;
using libaudiotest::encodeAll;
using libaudiotest::rms;
using libaudiotest::tone;
using Samples = std::vector<std::int16_t>;
using Packets = std::vector<std::vector<std::uint8_t>>;

constexpr double kAmplitude = 8000.0;

// Two seconds of the tone at 16 kHz stereo through `encoder` with 20 ms
// framing (or the framing given).
Packets encodeTone(IEncoder& encoder, std::uint16_t framingMs = 20) {
    configureLikeFactory(encoder, 16000, 2);
    encoder.setFramingMs(framingMs);
    EXPECT_TRUE(encoder.start());
    return encodeAll(encoder, tone(16000, 2, 1000.0, kAmplitude, 32000), 320);
}

// The decoded tone at `rate`: 1 kHz within 10 Hz and within 2 dB of what
// went in, past the first quarter second.
void expectTone(const Samples& decoded, std::int32_t rate, double seconds) {
    ASSERT_GT(decoded.size(), static_cast<std::size_t>(rate * seconds * 0.9));
    const Samples steady(decoded.begin() + rate / 4, decoded.end());
    EXPECT_NEAR(dominantFrequency(steady, rate), 1000.0, 10.0);
    EXPECT_NEAR(db(rms(steady) / (kAmplitude / std::sqrt(2.0))), 0.0, 2.0);
}

class CodecToolsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }
    libaudiotest::TempFolder folder_;
};

TEST_F(CodecToolsTest, FfmpegDecodesGsm) {
    GsmEncoder encoder;
    const Packets packets = encodeTone(encoder, 60);
    ASSERT_FALSE(packets.empty());
    for (const auto& packet : packets) {
        ASSERT_EQ(packet.size(), 99u);
    }
    expectTone(libaudiotest::ffmpegDecode(folder_, "gsm", libaudiotest::joined(packets)), 8000, 2.0);
}

TEST_F(CodecToolsTest, FfmpegDecodesAmrNb) {
    for (const std::int32_t mode : {0, 4, 7}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        AmrNbEncoder encoder(false, mode);
        const Packets packets = encodeTone(encoder);
        ASSERT_EQ(packets.size(), 100u) << "the converter must not cost a packet";
        // Storage format: the magic, then each packet without its
        // codec-mode-request byte.
        std::vector<std::uint8_t> file = {'#', '!', 'A', 'M', 'R', '\n'};
        const std::vector<std::uint8_t> frames = libaudiotest::joined(packets, 1);
        file.insert(file.end(), frames.begin(), frames.end());
        expectTone(libaudiotest::ffmpegDecode(folder_, "amr", file), 8000, 2.0);
    }
}

TEST_F(CodecToolsTest, FfmpegDecodesG729) {
    G729Encoder encoder;
    const Packets packets = encodeTone(encoder, 40);
    ASSERT_EQ(packets.size(), 50u) << "the converter must not cost a packet";
    expectTone(libaudiotest::ffmpegDecode(folder_, "g729", libaudiotest::joined(packets)), 8000, 2.0);
}

// Restricted low delay gives CELT-only packets (TOC configurations 16 to
// 31) of exactly the framing; libopus decodes them at 48 kHz.
TEST_F(CodecToolsTest, LibopusDecodesOpus) {
    for (const std::uint16_t framing : {20, 60, 120}) {
        SCOPED_TRACE(std::to_string(framing) + " ms");
        OpusCodecEncoder encoder(32000);
        const Packets packets = encodeTone(encoder, framing);
        ASSERT_EQ(packets.size(), 2000u / framing);
        int error = OPUS_OK;
        OpusDecoder* reference = opus_decoder_create(48000, 1, &error);
        ASSERT_EQ(error, OPUS_OK);
        Samples decoded;
        Samples buffer(5760);
        for (const auto& packet : packets) {
            EXPECT_GE(packet[0] >> 3, 16);
            EXPECT_EQ(opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), 48000),
                      framing * 48);
            const int n = opus_decode(reference, packet.data(), static_cast<opus_int32>(packet.size()), buffer.data(),
                                      static_cast<int>(buffer.size()), 0);
            ASSERT_EQ(n, framing * 48);
            decoded.insert(decoded.end(), buffer.begin(), buffer.begin() + n);
        }
        opus_decoder_destroy(reference);
        expectTone(decoded, 48000, 2.0);
    }
}

}  // namespace
