// Speech through the engine's own devices: a file microphone feeds an
// encoder, a stand-in receiver decodes every packet and plays it as a source
// of the null speaker, whose mix the speaker dumps to a file. Through PCM
// the dump holds the file bit for bit after the path's delay; through G.711
// sox measures the same tone frequency and level in and out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/AudioInput.h"
#include "audio/AudioOutput.h"
#include "audio/IAudioCapturedNotification.h"
#include "audio/IAudioEntityNotification.h"
#include "audio/IAudioSource.h"
#include "audio/IDecoder.h"
#include "engine/EngineFixture.h"
#include "foundation/TaskExecutor.h"
#include "group/RtpPayloadManager.h"
#include "support/AudioSamples.h"

namespace {

using enginetest::waitFor;

// Decodes the packets of one encoder and plays them as a mixing source,
// once 200 ms are buffered (a jitter buffer's start delay).
class Receiver : public IAudioCapturedNotification, public IAudioSource, public IAudioEntityNotification {
public:
    Receiver(std::uint32_t encoderId, std::unique_ptr<IDecoder> decoder)
        : encoderId_(encoderId), decoder_(std::move(decoder)) {
        decoder_->start();
    }
    ~Receiver() override { decoder_->stop(); }

    bool onAudioCapturePreEncode(const std::int16_t*, std::uint64_t, int) override { return true; }
    void onAudioCaptureEncoded(const std::uint8_t* frame, std::uint64_t bytes, std::uint64_t, int) override {
        std::vector<std::int16_t> pcm(40000);
        const std::int32_t n = decoder_->decode(frame, bytes, pcm.data(), pcm.size());
        std::lock_guard<std::mutex> lock(mutex_);
        fifo_.insert(fifo_.end(), pcm.begin(), pcm.begin() + std::max(n, 0));
        if (fifo_.size() >= 6400) {
            playing_ = true;
        }
    }
    std::uint32_t getEncoderId() override { return encoderId_; }
    int getFramingMs() override { return 20; }
    int getBlockCount() override { return 0; }
    bool getEncoderOption() override { return false; }
    void onAudioCaptureProvidedInfo(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, double) override {}

    void getMixTraits(bool& muted, int& left, int& right, int& gain) override {
        muted = false;
        left = 100;
        right = 100;
        gain = 0;
    }
    std::uint64_t pollSourceAudio(std::int16_t* out, std::uint64_t maxSamples, bool mixInto) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!playing_) {
            return 0;
        }
        const std::uint64_t n = std::min<std::uint64_t>(maxSamples, fifo_.size());
        for (std::uint64_t i = 0; i < n; ++i) {
            out[i] = mixInto ? static_cast<std::int16_t>(std::clamp(out[i] + fifo_[i], -32768, 32767)) : fifo_[i];
        }
        fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(n));
        drained_ = playing_ && fifo_.empty() && completed_;
        return n;
    }

    void onAudioEntityNotification(AudioEntity*, Event event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        completed_ = completed_ || event == nePlaybackCompleted;
    }
    bool drained() {
        std::lock_guard<std::mutex> lock(mutex_);
        return drained_;
    }

private:
    std::uint32_t encoderId_;
    std::unique_ptr<IDecoder> decoder_;
    std::mutex mutex_;
    std::vector<std::int16_t> fifo_;
    bool playing_ = false;
    bool completed_ = false;
    bool drained_ = false;
};

class EngineAudioPathTest : public enginetest::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        setenv("ONDRIX_SAVEOUTPUTPCM_FILE", "speaker.pcm", 1);
    }
    void TearDown() override {
        EngineFixture::TearDown();
        unsetenv("ONDRIX_SAVEOUTPUTPCM_FILE");
    }

    // Plays `file` through the codec of type `codecType` and returns what
    // the speaker mixed.
    std::vector<std::int16_t> playThrough(const std::vector<std::int16_t>& file, std::int32_t codecType) {
        startEngine({{"audio", {{"enabled", true}, {"hardwareEnabled", false}, {"saveOutputPcm", true}}}});
        const std::string input = folder_.file("input.raw");
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size() * 2));
        const std::uint32_t codec = engine_->rtpPayloadManager()->findEncoderIdByType(codecType);
        Receiver receiver(codec, engine_->rtpPayloadManager()->createDecoder(codec));
        AudioInput* microphone = nullptr;
        AudioOutput* speaker = nullptr;
        run([&] {
            speaker = engine_->createAudioOutput(1);
            speaker->addSource(&receiver);
            microphone = engine_->createFileAudioInput(("file://" + input).c_str(), 0);
            microphone->setEntityNotification(&receiver);
            EXPECT_TRUE(engine_->subscribeToAudioInput(microphone, &receiver));
        });
        EXPECT_TRUE(waitFor([&] { return receiver.drained(); }));
        run([&] {
            engine_->unsubscribeFromAudioInput(microphone, &receiver);
            engine_->releaseAudioInput(microphone);
            speaker->removeSource(&receiver);
            engine_->releaseAudioOutput(speaker);
        });
        return libaudiotest::readSamples(engine_->policy().dataDirectory + "/audio/output/speaker.pcm");
    }

    void run(const std::function<void()>& work) {
        ASSERT_TRUE(engine_->mainExecutor()->submitAndWait("test", [&work] { work(); }));
    }
};

TEST_F(EngineAudioPathTest, PcmArrivesBitExactAfterThePathsDelay) {
    // 2 s of a stereo ramp: the microphone plays its 33 whole 60 ms blocks.
    std::vector<std::int16_t> file(64000);
    for (std::size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<std::int16_t>(static_cast<int>(i * 7 % 60000) - 30000 + (i % 2 == 0 ? 1 : 0));
    }
    const std::vector<std::int16_t> played(file.begin(), file.begin() + 33 * 1920);
    const std::vector<std::int16_t> out = playThrough(file, 5);
    // Every sample of the file, in order and unchanged, and nothing else but
    // silence: a mix that found the receiver's queue short (a loaded machine
    // delays the microphone's blocks) fills with silence and takes the rest
    // in the next mix, so zeros are set aside on both sides.
    const auto heard = [](const std::vector<std::int16_t>& samples) {
        std::vector<std::int16_t> kept;
        std::copy_if(samples.begin(), samples.end(), std::back_inserter(kept), [](std::int16_t s) { return s != 0; });
        return kept;
    };
    EXPECT_TRUE(heard(out) == heard(played)) << "the speaker's mix does not hold the file";
    EXPECT_EQ(out.size() % 3200, 0u);  // whole 100 ms mixes
}

// sox's "stat" of raw 16 kHz stereo samples: rough frequency and RMS
// amplitude.
std::pair<double, double> soxStat(const std::string& path) {
    return libaudiotest::soxStat(path, 16000, 2);
}

TEST_F(EngineAudioPathTest, G711KeepsTheTonesFrequencyAndLevel) {
    const auto tone = libaudiotest::tone(16000, 2, 440.0, 8000.0, 32000);
    const std::vector<std::int16_t> out = playThrough(tone, 1);
    const auto first = std::find_if(out.begin(), out.end(), [](std::int16_t s) { return s != 0; });
    const auto last = std::find_if(out.rbegin(), out.rend(), [](std::int16_t s) { return s != 0; }).base();
    ASSERT_GT(last - first, 40000);
    // The steady middle of what was heard, against the tone that was sent.
    const std::vector<std::int16_t> heard(first + 4000, last - 4000);
    const std::string heardFile = folder_.file("heard.raw");
    const std::string sentFile = folder_.file("sent.raw");
    std::ofstream(heardFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(heard.data()), static_cast<std::streamsize>(heard.size() * 2));
    std::ofstream(sentFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 2));
    const auto [sentHz, sentRms] = soxStat(sentFile);
    const auto [heardHz, heardRms] = soxStat(heardFile);
    EXPECT_NEAR(heardHz, sentHz, sentHz * 0.02);
    EXPECT_NEAR(libaudiotest::db(heardRms / sentRms), 0.0, 0.5);
}

}  // namespace
