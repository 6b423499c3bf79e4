// The file microphone: loading once, block pacing on the 10 ms timer,
// passes and repeats, its events, and what it does with files it cannot
// play.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "audio/AudioDeviceTestSupport.h"
#include "audio/FileMicrophone.h"
#include "audio/IAudioEntityNotification.h"
#include "foundation/RecordingLogger.h"
#include "support/AudioSamples.h"
#include "support/ProcessThreads.h"
#include "support/ScopedTempDir.h"

namespace {

using audiotest::FakeAudioEngine;
using audiotest::Held;
using audiotest::kPcmId;
using audiotest::RecordingTarget;

constexpr std::uint64_t k10Ms = FileMicrophone::kTickNs;

class EventLog : public IAudioEntityNotification {
public:
    void onAudioEntityNotification(AudioEntity* /*entity*/, Event event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<int> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<int> events_;
};

void writeRaw(const std::string& path, const std::vector<std::int16_t>& samples) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

class FileMicrophoneTest : public ::testing::Test {
protected:
    FileMicrophoneTest() : microphone_(new FileMicrophone) {
        microphone_->setEngine(&engine_);
        microphone_->setInternalRate(16000);
        microphone_->setInternalChannels(2);
        microphone_->setSamplingRate(16000);
        microphone_->setChannels(2);
        microphone_->setBufferMs(0);
        microphone_->setBufferCount(0);
        microphone_->setEntityNotification(&events_);
    }
    ~FileMicrophoneTest() override {
        engine_.onMain([this] {
            microphone_->stop();
            microphone_->clearNotificationTargets();
        });
    }

    // Starts playing `path` with `target` subscribed; true once the file is
    // loaded and the microphone is on the timer.
    bool play(const std::string& path, std::int32_t repeats, RecordingTarget& target) {
        microphone_->setFilePath(path);
        microphone_->setRepeatCount(repeats);
        bool started = false;
        engine_.onMain([&] {
            started = microphone_->start();
            bool added = false;
            bool failed = false;
            microphone_->registerNotificationTarget(&target, added, failed);
        });
        // The started event may come before the timer registration: only
        // another event (a failed start) ends the wait early.
        const auto failedToStart = [&] {
            const std::vector<int> events = events_.events();
            return std::any_of(events.begin(), events.end(),
                               [](int event) { return event != IAudioEntityNotification::neStarted; });
        };
        return started &&
               testsupport::waitFor([&] { return engine_.registrantCount(k10Ms) == 1 || failedToStart(); }) &&
               engine_.registrantCount(k10Ms) == 1;
    }

    testsupport::RecordingLogger log_;
    FakeAudioEngine engine_;
    EventLog events_;
    Held<FileMicrophone> microphone_;
    testsupport::ScopedTempDir folder_;
};

TEST_F(FileMicrophoneTest, PlaysWholeBlocksEverySixTicksForEachPass) {
    // 10.5 blocks of 1920 samples (60 ms at 16 kHz stereo).
    const auto file = audiotest::ramp(1920 * 10 + 960);
    const std::string path = folder_.file("speech.raw");
    writeRaw(path, file);
    RecordingTarget target(kPcmId, 20);
    ASSERT_TRUE(play(path, 2, target));
    EXPECT_EQ(microphone_->getBlockSamples(), 1920u);
    EXPECT_EQ(events_.events(), std::vector<int>{IAudioEntityNotification::neStarted});

    engine_.tick(k10Ms, 5);
    engine_.drain();
    EXPECT_EQ(target.preEncodeCalls, 0);
    engine_.tick(k10Ms);
    engine_.drain();
    EXPECT_EQ(target.preEncodeCalls, 1);

    engine_.tick(k10Ms, 6 * 31);
    engine_.drain();
    EXPECT_EQ(target.preEncodeCalls, 30);  // three passes of ten blocks, the half block never
    const std::vector<std::int16_t> pass(file.begin(), file.begin() + 19200);
    std::vector<std::int16_t> expected;
    for (int i = 0; i < 3; ++i) {
        expected.insert(expected.end(), pass.begin(), pass.end());
    }
    EXPECT_EQ(target.pcmOfFrames(), expected);
    EXPECT_EQ(events_.events(), (std::vector<int>{IAudioEntityNotification::neStarted,
                                                  IAudioEntityNotification::nePlaybackCompleted}));
    EXPECT_FALSE(microphone_->isRunning());
    EXPECT_TRUE(log_.mentions("restarting looped streaming on '" + path + "', 0 repeats left"));
    EXPECT_TRUE(log_.mentions("end of file on '" + path + "'"));
}

TEST_F(FileMicrophoneTest, EndlessPlayKeepsRestarting) {
    const std::string path = folder_.file("loop.raw");
    writeRaw(path, audiotest::ramp(1920 * 2));
    RecordingTarget target(kPcmId, 20);
    ASSERT_TRUE(play(path, -1, target));
    EXPECT_TRUE(microphone_->isEndless());
    engine_.tick(k10Ms, 6 * 25);
    engine_.drain();
    EXPECT_EQ(target.preEncodeCalls, 25);
    EXPECT_TRUE(microphone_->isRunning());
    EXPECT_TRUE(log_.mentions("restarting infinite streaming"));
    engine_.onMain([this] { microphone_->stop(); });
    EXPECT_EQ(events_.events(),
              (std::vector<int>{IAudioEntityNotification::neStarted, IAudioEntityNotification::neStopped}));
    EXPECT_EQ(engine_.registrantCount(k10Ms), 0u);
    EXPECT_TRUE(testsupport::waitFor([] { return testsupport::threadNames().count("fileMicrophone") == 0; }));
}

TEST_F(FileMicrophoneTest, AFileShorterThanABlockEndsEvenWhenEndless) {
    const std::string path = folder_.file("short.raw");
    writeRaw(path, audiotest::ramp(1000));
    RecordingTarget target(kPcmId, 20);
    ASSERT_TRUE(play(path, -1, target));
    engine_.tick(k10Ms, 12);
    engine_.drain();
    EXPECT_EQ(target.preEncodeCalls, 0);
    EXPECT_EQ(events_.events(), (std::vector<int>{IAudioEntityNotification::neStarted,
                                                  IAudioEntityNotification::nePlaybackCompleted}));
}

// A WAVE file written by python3's wave module.
void writeWave(const std::string& path, int rate, int channels, const std::vector<std::int16_t>& samples) {
    const std::string raw = path + ".raw";
    writeRaw(raw, samples);
    const libaudiotest::CommandResult result = libaudiotest::runCommand(
        "python3 -c \"import wave,sys; w=wave.open(sys.argv[1],'wb'); w.setnchannels(" + std::to_string(channels) +
        "); w.setsampwidth(2); w.setframerate(" + std::to_string(rate) +
        "); w.writeframes(open(sys.argv[2],'rb').read()); w.close()\" " + path + " " + raw);
    ASSERT_EQ(result.exitCode, 0) << result.output;
}

TEST_F(FileMicrophoneTest, AWaveFileAtTheInternalFormatPlaysBitExact) {
    const auto file = audiotest::ramp(1920 * 4);
    const std::string path = folder_.file("speech.wav");
    writeWave(path, 16000, 2, file);
    RecordingTarget target(kPcmId, 20);
    ASSERT_TRUE(play(path, 0, target));
    engine_.tick(k10Ms, 6 * 5);
    engine_.drain();
    EXPECT_EQ(target.pcmOfFrames(), file);
    EXPECT_FALSE(log_.mentions("performance hit"));
}

TEST_F(FileMicrophoneTest, AMonoWaveFileIsConvertedOnceWithOneWarning) {
    const auto tone = libaudiotest::tone(16000, 1, 500.0, 9000.0, 16000);  // 1 s mono
    const std::string path = folder_.file("mono.wav");
    writeWave(path, 16000, 1, tone);
    RecordingTarget target(kPcmId, 20);
    ASSERT_TRUE(play(path, 1, target));
    engine_.tick(k10Ms, 6 * 40);
    engine_.drain();
    std::size_t warnings = 0;
    for (const auto& line : log_.lines()) {
        warnings += line.message ==
                            "CachedAudioResource has incurred a performance hit by resampling source audio file"
                        ? 1
                        : 0;
    }
    EXPECT_EQ(warnings, 1u);
    // Two passes of about a second of stereo.
    EXPECT_GE(target.preEncoded.size(), 2u * 16 * 1920);
    EXPECT_EQ(libaudiotest::channel(target.preEncoded, 2, 0), libaudiotest::channel(target.preEncoded, 2, 1));
    EXPECT_NEAR(libaudiotest::dominantFrequency(libaudiotest::channel(target.preEncoded, 2, 0, 100), 16000), 500.0,
                5.0);
}

// Starts a microphone of its own on `path` and returns its events once the
// first has come; it is off the timer by then when the start failed.
std::vector<int> eventsOfAStart(FakeAudioEngine& engine, const std::string& path) {
    Held<FileMicrophone> microphone(new FileMicrophone);
    EventLog events;
    microphone->setEngine(&engine);
    microphone->setInternalRate(16000);
    microphone->setInternalChannels(2);
    microphone->setSamplingRate(16000);
    microphone->setChannels(2);
    microphone->setEntityNotification(&events);
    microphone->setFilePath(path);
    engine.onMain([&] { EXPECT_TRUE(microphone->start()); });
    EXPECT_TRUE(testsupport::waitFor([&] { return !events.events().empty(); }));
    EXPECT_EQ(engine.registrantCount(k10Ms), 0u);
    engine.onMain([&] { microphone->stop(); });
    const std::vector<int> seen = events.events();
    return std::vector<int>(seen.begin(), seen.begin() + std::min<std::size_t>(seen.size(), 1));
}

TEST_F(FileMicrophoneTest, FilesThatCannotBePlayedFailTheStart) {
    struct Case {
        const char* name;
        std::vector<std::int16_t> contents;
        bool create;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"missing", {}, false, "cannot open file '"},
        {"empty", {}, true, "ftell() failed or returned 0 for file '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder_.file(std::string(c.name) + ".raw");
        if (c.create) {
            writeRaw(path, c.contents);
        }
        EXPECT_EQ(eventsOfAStart(engine_, path), std::vector<int>{IAudioEntityNotification::neStartFailed});
        EXPECT_TRUE(log_.mentions(c.line + path + "'"));
    }
}

// WAVE files that are not 16-bit PCM in one or two channels, as sox and
// python3's wave module write them: each fails the start with its reason.
// Their bytes are never played as headerless samples, which would be noise.
TEST_F(FileMicrophoneTest, WaveFilesOfOtherSampleFormatsFailTheStart) {
    struct Case {
        const char* name;
        const char* command;  // writes the file $1
        const char* reason;   // in the reader's line
    };
    const std::vector<Case> cases = {
        {"float", "sox -n -r 16000 -c 1 -e floating-point -b 32 \"$1\" synth 0.5 sine 1000",
         "invalid 'fmt' chunk size"},
        {"24-bit", "sox -n -r 16000 -c 1 -b 24 \"$1\" synth 0.5 sine 1000", "invalid 'fmt' chunk size"},
        {"8-bit", "sox -n -r 8000 -c 1 -b 8 \"$1\" synth 0.5 sine 1000",
         "is not 16-bit PCM (format 1, 1 channels, 8 bits)"},
        {"6 channels", "sox -n -r 16000 -c 6 -b 16 \"$1\" synth 0.5 sine 1000", "invalid 'fmt' chunk size"},
        {"3 channels",
         "python3 -c \"import wave,sys; w=wave.open(sys.argv[1],'wb'); w.setnchannels(3); w.setsampwidth(2); "
         "w.setframerate(16000); w.writeframes(bytes(6 * 8000)); w.close()\" \"$1\"",
         "unsupported format for '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder_.file(std::string(c.name) + ".wav");
        const libaudiotest::CommandResult made =
            libaudiotest::runCommand("set -- '" + path + "'; " + c.command);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        EXPECT_EQ(eventsOfAStart(engine_, path), std::vector<int>{IAudioEntityNotification::neStartFailed});
        EXPECT_TRUE(log_.mentions(c.reason)) << c.reason;
        const bool refusedByReader = std::string(c.reason).rfind("unsupported", 0) != 0;
        EXPECT_EQ(log_.mentions("cannot play '" + path + "': not a RIFF/WAVE file of 16-bit PCM samples"),
                  refusedByReader);
    }
}

}  // namespace
