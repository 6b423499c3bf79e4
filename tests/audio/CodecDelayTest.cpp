// How long each codec makes a talker wait, at the engine's default internal
// format (16 kHz stereo) and the microphone's 10 ms blocks: speech goes
// through the encoder and the decoder, as the transmit and receive paths
// drive them, and two delays are found:
//   - the content delay: how far the decoded speech lags the input, by
//     cross-correlation (codec look-ahead, resampler filters);
//   - the start delay: when the decoded audio first reaches the receive
//     queue's 60 ms release floor, counting packets as they are made after
//     each block (packets held or dropped at the start push it back).
// Their sum, less PCM's, is what the codec adds to mouth-to-ear delay; it
// must not exceed the codec's own algorithmic delay plus the two 8 kHz
// conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "LibCodecTestSupport.h"
#include "audio/CvsdCodec.h"
#include "audio/G711Codec.h"
#include "audio/PcmCodec.h"
#include "audio/Resampler.h"

namespace {

using Samples = std::vector<std::int16_t>;

constexpr std::int32_t kRate = 16000;
constexpr std::int32_t kChannels = 2;
constexpr std::size_t kFramesPerMs = kRate / 1000;
constexpr std::size_t kBlock = 10 * kFramesPerMs * kChannels;
constexpr double kReleaseFloorMs = 60.0;

struct DelayCase {
    std::string name;
    std::function<std::unique_ptr<IEncoder>()> makeEncoder;
    std::function<std::unique_ptr<IDecoder>()> makeDecoder;
    // The codec's own delay beyond its framing (look-ahead and decoder
    // delay), in ms.
    double algorithmicMs;
    // Whether the codec runs at 8 kHz, behind a conversion each way.
    bool narrowband;
};

void PrintTo(const DelayCase& c, std::ostream* out) {
    *out << c.name;
}

struct Delays {
    double contentMs = 0;
    double startMs = 0;
    double totalMs() const { return contentMs + startMs; }
};

// The lag of `output` behind `input` (mono, kRate) in ms, where their
// normalised cross-correlation peaks, within -20 to 60 ms, over half a
// second of speech.
double contentDelayMs(const Samples& input, const Samples& output) {
    const std::size_t from = 300 * kFramesPerMs;
    const std::size_t span = 500 * kFramesPerMs;
    double best = -2.0;
    long bestLag = 0;
    for (long lag = -20 * static_cast<long>(kFramesPerMs); lag <= 60 * static_cast<long>(kFramesPerMs); ++lag) {
        double xy = 0;
        double yy = 0;
        for (std::size_t i = from; i < from + span; ++i) {
            const double y = output[static_cast<std::size_t>(static_cast<long>(i) + lag)];
            xy += input[i] * y;
            yy += y * y;
        }
        const double score = yy > 0 ? xy / std::sqrt(yy) : -1.0;
        if (score > best) {
            best = score;
            bestLag = lag;
        }
    }
    return static_cast<double>(bestLag) / static_cast<double>(kFramesPerMs);
}

Delays measure(const DelayCase& c, const Samples& speech) {
    auto encoder = c.makeEncoder();
    auto decoder = c.makeDecoder();
    libaudiotest::configureLikeFactory(*encoder, kRate, kChannels);
    libaudiotest::configureLikeFactory(*decoder, kRate, kChannels);
    encoder->setFramingMs(20);
    EXPECT_TRUE(encoder->start());
    EXPECT_TRUE(decoder->start());

    Samples stereo;
    for (const std::int16_t s : speech) {
        stereo.insert(stereo.end(), 2, s);
    }
    Delays delays;
    Samples decoded;
    std::vector<std::uint8_t> packet(IEncoder::kMaxPacketBytes);
    Samples pcm(40000);
    for (std::size_t at = 0; at + kBlock <= stereo.size(); at += kBlock) {
        encoder->appendPcm(stereo.data() + at, kBlock, 0);
        std::uint64_t samples = 0;
        while (const std::uint64_t bytes = encoder->encode(packet.data(), samples)) {
            const std::int32_t n = decoder->decode(packet.data(), bytes, pcm.data(), pcm.size());
            decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + std::max(n, 0));
        }
        const double queuedMs = static_cast<double>(decoded.size() / kChannels) / kFramesPerMs;
        if (delays.startMs == 0 && queuedMs >= kReleaseFloorMs) {
            delays.startMs = static_cast<double>((at + kBlock) / kChannels) / kFramesPerMs;
        }
    }
    encoder->stop();
    decoder->stop();
    Samples left;
    for (std::size_t i = 0; i < decoded.size(); i += kChannels) {
        left.push_back(decoded[i]);
    }
    left.resize(speech.size(), 0);
    delays.contentMs = contentDelayMs(speech, left);
    return delays;
}

class CodecDelayTest : public ::testing::TestWithParam<DelayCase> {
protected:
    static void SetUpTestSuite() {
        libaudiotest::TempFolder folder;
        const Samples voice = libaudiotest::speech(folder, kRate);
        // 100 ms of silence, then the sentence twice.
        speech_ = new Samples(100 * kFramesPerMs, 0);
        for (int i = 0; i < 2; ++i) {
            speech_->insert(speech_->end(), voice.begin(), voice.end());
        }
        pcm_ = measure({"Pcm", [] { return std::make_unique<PcmEncoder>(); },
                        [] { return std::make_unique<PcmDecoder>(); }, 0.0, false},
                       *speech_);
    }
    static void TearDownTestSuite() {
        delete speech_;
        speech_ = nullptr;
    }
    static Samples* speech_;
    static Delays pcm_;
};

Samples* CodecDelayTest::speech_ = nullptr;
Delays CodecDelayTest::pcm_;

TEST_P(CodecDelayTest, AddsOnlyItsOwnDelayAndTheConversions) {
    const DelayCase& c = GetParam();
    ASSERT_GT(speech_->size(), 2000 * kFramesPerMs);
    const Delays& pcm = pcm_;
    const Delays codec = measure(c, *speech_);
    const double conversionsMs = c.narrowband ? 2 * AudioUtils::Resampler(kRate, 1, 8000, 1).delayMs() : 0.0;
    const double extraMs = codec.totalMs() - pcm.totalMs();
    std::cout << "[ delay ] " << c.name << " content " << codec.contentMs << " ms, start " << codec.startMs
              << " ms, over PCM " << extraMs << " ms (own " << c.algorithmicMs << " + conversions " << conversionsMs
              << ")\n";
    EXPECT_EQ(pcm.totalMs(), kReleaseFloorMs);
    EXPECT_NEAR(extraMs, c.algorithmicMs + conversionsMs, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, CodecDelayTest,
    ::testing::Values(
        DelayCase{"G711", [] { return std::make_unique<G711Encoder>(G711Law::kUlaw); },
                  [] { return std::make_unique<G711Decoder>(G711Law::kUlaw); }, 0.0, true},
        DelayCase{"Cvsd", [] { return std::make_unique<CVSDEncoder>(); },
                  [] { return std::make_unique<CVSDDecoder>(); }, 0.0, true},
        DelayCase{"Gsm", [] { return std::make_unique<GsmEncoder>(); }, [] { return std::make_unique<GsmDecoder>(); },
                  0.0, true},
        DelayCase{"G729a", [] { return std::make_unique<G729Encoder>(); },
                  [] { return std::make_unique<G729Decoder>(); }, 5.0, true},
        DelayCase{"AmrNb12200", [] { return std::make_unique<AmrNbEncoder>(false, 7); },
                  [] { return std::make_unique<AmrNbDecoder>(); }, 5.0, true},
        DelayCase{"SpxNb11000", [] { return std::make_unique<SpeexNbEncoder>(false, false, 11000); },
                  [] { return std::make_unique<SpeexNbDecoder>(); }, 10.0, true},
        DelayCase{"Opus16000", [] { return std::make_unique<OpusCodecEncoder>(16000); },
                  [] { return std::make_unique<OpusCodecDecoder>(); }, 2.5, false}),
    [](const ::testing::TestParamInfo<DelayCase>& info) { return info.param.name; });

}  // namespace
