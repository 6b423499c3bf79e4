// AudioUtils::Vad over the fvad layer: speech from espeak-ng against silence,
// block counting, the hang time and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/AudioSamples.h"
#include "audio/Fvad.h"
#include "audio/Resampler.h"
#include "audio/Vad.h"

namespace {

using Samples = std::vector<std::int16_t>;

// A reference-counted detector released at the end of the test.
struct VadHolder {
    VadHolder() : vad(new AudioUtils::Vad) { vad->addRef(); }
    ~VadHolder() { vad->release(); }
    AudioUtils::Vad* operator->() const { return vad; }
    AudioUtils::Vad* vad;
};

class VadSpeechTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        speech16k_ = libaudiotest::speech(folder_, 16000);
        ASSERT_GT(speech16k_.size(), 16000u);
    }

    // Share of `blockSamples` blocks of `samples` the detector calls voice.
    static double voiceShare(AudioUtils::Vad& vad, const Samples& samples, std::size_t blockSamples) {
        std::size_t voice = 0;
        std::size_t blocks = 0;
        for (std::size_t at = 0; at + blockSamples <= samples.size(); at += blockSamples, ++blocks) {
            voice += vad.process(samples.data() + at, blockSamples) == AudioUtils::Vad::kVoice ? 1 : 0;
        }
        return blocks == 0 ? 0.0 : static_cast<double>(voice) / static_cast<double>(blocks);
    }

    testsupport::ScopedTempDir folder_;
    Samples speech16k_;
};

TEST_F(VadSpeechTest, SpeechIsVoiceAndSilenceIsNot) {
    VadHolder vad;
    ASSERT_TRUE(vad->configure(16000, 2));
    const Samples silence(16000, 0);
    EXPECT_EQ(voiceShare(*vad.vad, silence, 320), 0.0);
    EXPECT_GT(voiceShare(*vad.vad, speech16k_, 320), 0.5);
    EXPECT_TRUE(vad->isVoiceActive());
}

// 160 samples are no valid detector frame at 32 and 48 kHz; 10 ms blocks
// are used there, so speech is still found.
TEST_F(VadSpeechTest, HighRatesDetectSpeech) {
    for (const std::int32_t rate : {32000, 48000}) {
        AudioUtils::Resampler up(16000, 1, rate, 1);
        Samples converted(speech16k_.size() * static_cast<std::size_t>(rate / 16000) + 1024);
        converted.resize(up.process(speech16k_.data(), speech16k_.size(), converted.data(), converted.size()));
        VadHolder vad;
        ASSERT_TRUE(vad->configure(rate, 2));
        EXPECT_GT(voiceShare(*vad.vad, converted, static_cast<std::size_t>(rate / 50)), 0.5) << rate;
    }
}

// The result counts whole 160-sample blocks: voice only when voice blocks
// outnumber the others. A detector fed block by block classifies the same
// blocks as one fed the whole buffer, so it tells what each block is.
TEST_F(VadSpeechTest, VoiceBlocksMustOutnumberTheOthers) {
    bool sawTie = false;
    bool sawMajority = false;
    for (std::size_t at = 0; at + 640 <= speech16k_.size() && !(sawTie && sawMajority); at += 160) {
        VadHolder probe;
        ASSERT_TRUE(probe->configure(16000, 3));
        int voice = 0;
        for (std::size_t b = 0; b < 4; ++b) {
            voice += probe->process(speech16k_.data() + at + b * 160, 160) == AudioUtils::Vad::kVoice ? 1 : 0;
        }
        VadHolder vad;
        ASSERT_TRUE(vad->configure(16000, 3));
        const int result = vad->process(speech16k_.data() + at, 640);
        EXPECT_EQ(result, voice > 2 ? AudioUtils::Vad::kVoice : AudioUtils::Vad::kNoVoice) << "at " << at;
        sawTie = sawTie || voice == 2;
        sawMajority = sawMajority || voice > 2;
    }
    EXPECT_TRUE(sawTie);
    EXPECT_TRUE(sawMajority);

    VadHolder vad;
    ASSERT_TRUE(vad->configure(16000, 3));
    EXPECT_EQ(vad->process(speech16k_.data(), 159), AudioUtils::Vad::kNoVoice) << "no whole block";
    EXPECT_FALSE(vad->isVoiceActive());
}

TEST_F(VadSpeechTest, HangKeepsVoiceActiveThenExpires) {
    VadHolder vad;
    ASSERT_TRUE(vad->configure(16000, 2));
    EXPECT_EQ(vad->getHangMs(), AudioUtils::Vad::kDefaultHangMs);
    vad->setHangMs(200);
    EXPECT_FALSE(vad->isVoiceActive());
    const Samples silence(320, 0);

    std::size_t at = 0;
    while (vad->process(speech16k_.data() + at, 320) != AudioUtils::Vad::kVoice) {
        at += 320;
        ASSERT_LT(at + 320, speech16k_.size());
    }
    // The detector has a short hangover of its own before it calls silence
    // silence; the first no-voice answer starts the hang.
    int silentBlocks = 0;
    while (vad->process(silence.data(), silence.size()) != AudioUtils::Vad::kNoVoice) {
        ASSERT_LT(++silentBlocks, 100);
    }
    EXPECT_TRUE(vad->isVoiceActive()) << "hang running";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(vad->isVoiceActive());
    EXPECT_NE(vad->getChangedNs(), 0u);
}

TEST(VadTest, ConfigureRefusesUnsupportedValues) {
    VadHolder vad;
    EXPECT_TRUE(vad->configure(8000, 0));
    EXPECT_FALSE(vad->configure(44100, 1));
    EXPECT_FALSE(vad->configure(16000, 4));
    EXPECT_FALSE(vad->configure(16000, -1));
}

TEST(VadTest, FvadLayerChecksFramesAndSettings) {
    Fvad* fvad = fvad_new();
    ASSERT_NE(fvad, nullptr);
    const Samples frame(480, 0);
    EXPECT_EQ(fvad_process(fvad, frame.data(), 80), 0) << "10 ms at the default 8000 Hz";
    EXPECT_EQ(fvad_process(fvad, frame.data(), 100), -1);
    EXPECT_EQ(fvad_process(fvad, nullptr, 80), -1);
    EXPECT_EQ(fvad_set_sample_rate(fvad, 22050), -1);
    EXPECT_EQ(fvad_set_sample_rate(fvad, 48000), 0);
    EXPECT_EQ(fvad_process(fvad, frame.data(), 480), 0);
    EXPECT_EQ(fvad_process(fvad, frame.data(), 80), -1);
    EXPECT_EQ(fvad_set_mode(fvad, 4), -1);
    EXPECT_EQ(fvad_set_mode(fvad, 3), 0);
    fvad_reset(fvad);
    EXPECT_EQ(fvad_process(fvad, frame.data(), 80), 0) << "back to 8000 Hz";
    fvad_free(fvad);
    fvad_free(nullptr);
}

// A microphone's executor and a receive path may share one detector.
TEST(VadTest, ConcurrentUse) {
    VadHolder vad;
    ASSERT_TRUE(vad->configure(16000, 1));
    const Samples noise = libaudiotest::tone(16000, 1, 300.0, 8000.0, 1600);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            (void)vad->isVoiceActive();
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            vad->process(noise.data(), noise.size());
        }
    });
    for (int i = 0; i < 200; ++i) {
        vad->process(noise.data(), 320);
        vad->setHangMs(static_cast<std::uint64_t>(i));
    }
    writer.join();
    stop.store(true);
    reader.join();
}

}  // namespace
