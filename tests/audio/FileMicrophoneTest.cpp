// The file microphone: loading once, block pacing on the 10 ms timer,
// passes and repeats, its events, WAVE files as RIFF writers lay them out
// (judged by python3's wave module), and what it does with files it cannot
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
#include "crypto/TestPki.h"
#include "foundation/RecordingLogger.h"
#include "support/AudioSamples.h"
#include "support/ProcessThreads.h"
#include "support/ScopedTempDir.h"
#include "timeline/WaveTestSupport.h"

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
    FileMicrophoneTest() : microphone_(newMicrophone(events_)) {}
    ~FileMicrophoneTest() override { stop(*microphone_); }

    // A microphone at the internal format 16 kHz stereo, reporting to
    // `events`.
    FileMicrophone* newMicrophone(EventLog& events) {
        auto* microphone = new FileMicrophone;
        microphone->setEngine(&engine_);
        microphone->setInternalRate(16000);
        microphone->setInternalChannels(2);
        microphone->setSamplingRate(16000);
        microphone->setChannels(2);
        microphone->setBufferMs(0);
        microphone->setBufferCount(0);
        microphone->setEntityNotification(&events);
        return microphone;
    }

    void stop(FileMicrophone& microphone) {
        engine_.onMain([&] {
            microphone.stop();
            microphone.clearNotificationTargets();
        });
    }

    // Starts playing `path` with `target` subscribed; true once the file is
    // loaded and the microphone is on the timer.
    bool play(const std::string& path, std::int32_t repeats, RecordingTarget& target) {
        return play(*microphone_, events_, path, repeats, target);
    }
    bool play(FileMicrophone& microphone, EventLog& events, const std::string& path, std::int32_t repeats,
              RecordingTarget& target) {
        microphone.setFilePath(path);
        microphone.setRepeatCount(repeats);
        bool started = false;
        engine_.onMain([&] {
            started = microphone.start();
            bool added = false;
            bool failed = false;
            microphone.registerNotificationTarget(&target, added, failed);
        });
        // The started event may come before the timer registration: only
        // another event (a failed start) ends the wait early.
        const auto failedToStart = [&] {
            const std::vector<int> seen = events.events();
            return std::any_of(seen.begin(), seen.end(),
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

// A shell command's success, for making files with sox and python3.
void makeFile(const std::string& command) {
    const libaudiotest::CommandResult result = libaudiotest::runCommand(command + " 2>&1");
    ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.output;
}

// A WAVE_FORMAT_EXTENSIBLE file of 16-bit PCM: python3's wave module writes
// the plain file, and its 16-byte format becomes the 40-byte extensible one
// naming the PCM sub-format.
void writeExtensibleWave(const std::string& path, int rate, int channels, const std::vector<std::int16_t>& samples) {
    writeWave(path + ".plain", rate, channels, samples);
    makeFile("python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); f=d[20:36]; "
             "f=struct.pack('<H',0xFFFE)+f[2:]+struct.pack('<HHI',22,16,3)+struct.pack('<H',1)+"
             "bytes.fromhex('000000001000800000aa00389b71'); d=d[12:20].replace(struct.pack('<I',16),"
             "struct.pack('<I',40))+f+d[36:]; open(sys.argv[2],'wb').write(b'RIFF'+struct.pack('<I',len(d)+4)+"
             "b'WAVE'+d)\" " + path + ".plain " + path);
}

TEST_F(FileMicrophoneTest, AnExtensibleWaveFileOf16BitPcmPlaysBitExact) {
    const auto file = audiotest::ramp(1920 * 4);
    const std::string path = folder_.file("extensible.wav");
    writeExtensibleWave(path, 16000, 2, file);
    const auto described = libaudiotest::runCommand("soxi -t " + path + " 2>&1");
    ASSERT_EQ(described.output, "wav\n") << "sox reads what the test made";
    RecordingTarget target(kPcmId, 20);
    ASSERT_TRUE(play(path, 0, target));
    engine_.tick(k10Ms, 6 * 5);
    engine_.drain();
    EXPECT_EQ(target.pcmOfFrames(), file);
}

// RIFF follows a body of odd size with a pad byte its size does not count,
// and a writer may leave out the last one: each such file plays what
// python3's wave module reads from it, signed or not. A file whose writer
// left out a pad before its "data", which python3 and sox refuse, plays
// what it was built from.
TEST_F(FileMicrophoneTest, WaveFilesWithChunksOfOddSizePlayWhatPythonReads) {
    ASSERT_TRUE(cryptotest::TestPki::get().ok());
    const cryptotest::TestPki& pki = cryptotest::TestPki::get();
    const std::string signing = "--cert " + wavetest::shellQuote(pki.path("client.pem")) + " --key " +
                                wavetest::shellQuote(pki.path("client.key"));
    const auto file = audiotest::ramp(1920 * 2);
    std::vector<wavetest::OddChunkWave> waves = wavetest::oddChunkWaves();
    waves.push_back(wavetest::padLeftOutWaves().front());
    for (const wavetest::OddChunkWave& wave : waves) {
        SCOPED_TRACE(wave.name);
        const std::string path = wavetest::buildOddChunkWave(folder_.path(), wave, file, signing);
        EventLog events;
        Held<FileMicrophone> microphone(newMicrophone(events));
        RecordingTarget target(kPcmId, 20);
        ASSERT_TRUE(play(*microphone, events, path, 0, target));
        engine_.tick(k10Ms, 6 * 3);
        engine_.drain();
        EXPECT_EQ(target.pcmOfFrames(), file);
        if (&wave != &waves.back()) {
            EXPECT_EQ(wavetest::sampleBytes(target.pcmOfFrames()), wavetest::referenceFrames(path));
        }
        EXPECT_EQ(events.events(), (std::vector<int>{IAudioEntityNotification::neStarted,
                                                     IAudioEntityNotification::nePlaybackCompleted}));
        stop(*microphone);
    }
}

// A file fails the start, with its reason in the log, when it cannot be
// read as what it is: a RIFF file that is not a WAVE file of 16-bit PCM, or
// a file that is neither RIFF nor named as headerless PCM. None is ever
// played as samples.
TEST_F(FileMicrophoneTest, FilesThatCannotBePlayedFailTheStart) {
    const auto ramp = audiotest::ramp(1920 * 4);
    const std::string source = folder_.file("source.wav");
    writeWave(source, 16000, 2, ramp);
    struct Case {
        const char* file;
        std::string make;  // shell command making the file; empty: made before, or missing
        std::vector<std::string> lines;
    };
    const auto sox = [&](const std::string& options, const std::string& file) {
        return "sox " + source + " " + options + " " + folder_.file(file);
    };
    const std::string notWave = "neither a RIFF/WAVE file nor headerless 16-bit PCM named .raw or .pcm";
    const std::string unplayable = "is a RIFF file but not a WAVE file of 16-bit PCM that can be played";
    const std::vector<Case> cases = {
        {"missing.raw", "", {"cannot open file '"}},
        {"missing.wav", "", {"cannot open file '"}},
        {"empty.raw", "true > " + folder_.file("empty.raw"), {"ftell() failed or returned 0 for file '"}},
        {"deep.wav", sox("-b 24", "deep.wav"), {"is not 16-bit PCM (extensible format, sub-format 1, 2 channels, 24 bits)", unplayable}},
        {"mulaw.wav", sox("-e u-law", "mulaw.wav"), {"is not 16-bit PCM (format 7, 2 channels, 8 bits)", unplayable}},
        {"float.wav", sox("-e floating-point -b 32", "float.wav"), {"is not 16-bit PCM (format 3, 2 channels, 32 bits)", unplayable}},
        {"cut.wav", "head -c 100 " + source + " > " + folder_.file("cut.wav"), {"has mismatched sizing", unplayable}},
        {"song.mp3", sox("-t raw", "song.mp3"), {notWave}},
        {"notes.txt", "seq 1 20000 > " + folder_.file("notes.txt"), {notWave}},
        {"text.wav", "seq 1 20000 > " + folder_.file("text.wav"), {notWave}},
        {"speech", sox("-t raw", "speech"), {notWave}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = folder_.file(c.file);
        if (!c.make.empty()) {
            makeFile(c.make);
        }
        EventLog events;
        Held<FileMicrophone> microphone(newMicrophone(events));
        microphone->setFilePath(path);
        engine_.onMain([&] { EXPECT_TRUE(microphone->start()); });
        ASSERT_TRUE(testsupport::waitFor([&] { return !events.events().empty(); }));
        EXPECT_EQ(events.events(), std::vector<int>{IAudioEntityNotification::neStartFailed});
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(log_.mentions(line)) << line;
        }
        EXPECT_TRUE(log_.mentions("'" + path + "'"));
        EXPECT_EQ(engine_.registrantCount(k10Ms), 0u);
        engine_.onMain([&] { microphone->stop(); });
    }
}

}  // namespace
