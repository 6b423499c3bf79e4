// The ALSA speaker and microphone without sound hardware: ALSA's "null"
// device, a "file" device that writes what is played, and a file device
// that captures from a file (defined in a private ALSA configuration).
// Enumeration on a machine without a sound card lists nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/AbstractedSpeaker.h"
#include "audio/AlsaMicrophone.h"
#include "audio/AlsaSpeaker.h"
#include "audio/AudioDeviceTestSupport.h"
#include "foundation/OndrixSemaphore.h"
#include "foundation/RecordingLogger.h"
#include "platform/AudioDevices.h"
#include "support/AudioSamples.h"
#include "support/ProcessThreads.h"
#include "support/ScopedTempDir.h"

namespace {

using audiotest::FakeAudioEngine;
using audiotest::Held;
using audiotest::kPcmId;
using audiotest::RecordingTarget;

// ALSA reads the user's configuration (~/.asoundrc) once, at its first use in
// the process: HOME points at a folder of this program's own before any test
// runs. Its device "ondrixcapture" captures the samples of capture.raw there.
class AlsaHome {
public:
    // The folder member is constructed before this body runs, although it is declared below. The
    // temporary stream closes at the end of its statement, so the configuration is complete on
    // disk before HOME points to it. What is played to the device is discarded, and capture.raw
    // only has to exist once a test opens the device.
    AlsaHome() {
        std::ofstream(folder.file(".asoundrc")) << "pcm.ondrixcapture {\n"
                                                   "  type file\n"
                                                   "  slave.pcm null\n"
                                                   "  file \"/dev/null\"\n"
                                                   "  infile \""
                                                << folder.file("capture.raw")
                                                << "\"\n"
                                                   "  format raw\n"
                                                   "}\n";
        setenv("HOME", folder.path().c_str(), 1);
    }
    testsupport::ScopedTempDir folder;
};
// A namespace-scope object, so its constructor runs during static initialisation, ahead of the
// tests. The microphone test also uses its folder to place capture.raw.
AlsaHome alsaHome;

// Counts the threads of this process with exactly this name. The tests use it to see a device's
// worker thread appear and end. Linux keeps at most 15 characters of a thread name, and
// "alsaMicrophone" has 14.
std::size_t threadsNamed(const char* name) {
    return testsupport::threadNames().count(name);
}

// A template because the speaker, its wrapper and the microphone all take these setters. The
// internal format equals the device format, 16000 Hz stereo, so samples need no conversion and can
// be compared bit for bit.
template <typename Device>
void configure(Device& device, FakeAudioEngine& engine, const std::string& hardwareId) {
    device.setEngine(&engine);
    device.setInternalRate(16000);
    device.setInternalChannels(2);
    device.setSamplingRate(16000);
    device.setChannels(2);
    // Zero leaves the choice to the device. The playback test sees it settle on 3 buffers of 50
    // ms.
    device.setBufferMs(0);
    device.setBufferCount(0);
    device.setHardwareId(hardwareId.c_str());
}

TEST(AlsaEnumeration, AMachineWithoutSoundCardListsNothing) {
    if (std::ifstream("/proc/asound/cards").good()) {
        GTEST_SKIP() << "this machine has sound cards";
    }
    std::vector<platform::AudioDeviceInfo> devices;
    platform::enumerateAudioDevices(true, devices);
    // Both directions add to the same list, so one check for emptiness covers the two calls.
    platform::enumerateAudioDevices(false, devices);
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(platform::pcmNameForHardwareId("0", true), "");
}

// An empty id and "-1" both select the default device, while an ALSA device name passes through
// unchanged.
TEST(AlsaEnumeration, HardwareIdsNameDevices) {
    EXPECT_EQ(platform::pcmNameForHardwareId("", true), "default");
    EXPECT_EQ(platform::pcmNameForHardwareId("-1", false), "default");
    EXPECT_EQ(platform::pcmNameForHardwareId("null", true), "null");
    EXPECT_EQ(platform::pcmNameForHardwareId("plughw:CARD=PCH,DEV=0", true), "plughw:CARD=PCH,DEV=0");
}

// Members are destroyed in reverse order, so the logger outlives the engine, and a test's own
// speaker goes before either.
class AlsaSpeakerTest : public ::testing::Test {
protected:
    testsupport::RecordingLogger log_;
    FakeAudioEngine engine_;
    testsupport::ScopedTempDir folder_;
};

TEST_F(AlsaSpeakerTest, PlaysTheQueueBitExactAtTheDevicesPace) {
    const std::string played = folder_.file("played.raw");
    Held<AlsaSpeaker> speaker(new AlsaSpeaker);
    configure(*speaker, engine_, "file:FILE=" + played + ",FORMAT=raw");
    speaker->setQueuedMode(true);
    ASSERT_TRUE(speaker->startDevice());
    // 50 ms at 16000 Hz in stereo is 800 frames, or 1600 samples. Three such buffers give the lag
    // of 150 ms.
    EXPECT_EQ(speaker->getDeviceBufferSamples(), 1600u);
    EXPECT_TRUE(log_.mentions("opening: count=3, ms=50, lag=150"));
    const auto started = std::chrono::steady_clock::now();
    const auto ramp = audiotest::ramp(6400);  // 200 ms
    speaker->appendToOutputQueue(ramp.data(), ramp.size());
    // The ramp played whole. (Until the test thread appends it, a slow
    // machine may have the device play more silence than the primed buffers.)
    const auto holdsRamp = [&ramp](const std::vector<std::int16_t>& samples) {
        // The search wants the ramp in one unbroken run, so a gap or a repeated buffer in the
        // middle fails it.
        return std::search(samples.begin(), samples.end(), ramp.begin(), ramp.end()) != samples.end();
    };
    EXPECT_TRUE(testsupport::waitFor([&] { return holdsRamp(libaudiotest::readSamples(played)); }));
    speaker->stopDevice();
    // Taken after the stop, so the measured time covers everything the device wrote.
    const auto playedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_FALSE(speaker->isOpened());
    // Polled, because the writer thread may still be finishing when stopDevice returns.
    EXPECT_TRUE(testsupport::waitFor([] { return threadsNamed("alsaSpeaker") == 0; }));

    const auto samples = libaudiotest::readSamples(played);
    // Whole buffers: a multiple of a buffer, played at about real time (32
    // samples a ms; far less than the writer could spin out).
    EXPECT_EQ(samples.size() % 1600, 0u);
    // At least the three primed buffers of silence and the four buffers of the ramp: 4800 + 6400 =
    // 11200 samples. The upper bound below allows six times real time, for example 67200 samples
    // for 350 ms.
    EXPECT_GE(samples.size(), 6400u + 3 * 1600u);
    EXPECT_LT(samples.size(), 6 * 32 * static_cast<std::size_t>(playedMs.count()));
    const auto found = std::search(samples.begin(), samples.end(), ramp.begin(), ramp.end());
    ASSERT_NE(found, samples.end());
    // Around the ramp the device may have played nothing but silence.
    EXPECT_TRUE(std::all_of(samples.begin(), found, [](std::int16_t s) { return s == 0; }));
    EXPECT_TRUE(std::all_of(found + static_cast<std::ptrdiff_t>(ramp.size()), samples.end(),
                            [](std::int16_t s) { return s == 0; }));
}

TEST_F(AlsaSpeakerTest, AMissingDeviceFailsCleanlyAndIsMarkedFaulted) {
    Held<AlsaSpeaker> speaker(new AlsaSpeaker);
    configure(*speaker, engine_, "ondrix-no-such-device");
    EXPECT_FALSE(speaker->startDevice());
    EXPECT_FALSE(speaker->isOpened());
    EXPECT_NE(speaker->getFaultTimeMs(), 0);
    EXPECT_EQ(threadsNamed("alsaSpeaker"), 0u);
    EXPECT_TRUE(log_.has(ILogger::kError, "AlsaSpeaker", "snd_pcm_open failed"));
    EXPECT_TRUE(log_.mentions("using specified hardware id 'ondrix-no-such-device'"));
    // Stopping after a failed start has to be harmless.
    speaker->stopDevice();  // nothing to do
}

// The speaker is not in queued mode here, so its writer asks the engine for a mix. The job "busy"
// blocks the executor until the semaphore is notified, which leaves that request unanswered while
// the speaker is stopped.
TEST_F(AlsaSpeakerTest, StoppingWhileTheWriterWaitsForAMixEndsTheWriter) {
    Held<AlsaSpeaker> speaker(new AlsaSpeaker);
    configure(*speaker, engine_, "null");
    OndrixSemaphore release;
    engine_.executor().submit("busy", [&] { release.wait(); });
    ASSERT_TRUE(speaker->startDevice());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer's poll is queued behind "busy"
    speaker->stopDevice();
    // Checked before the release, so the writer has to end without its mix ever arriving.
    EXPECT_TRUE(testsupport::waitFor([] { return threadsNamed("alsaSpeaker") == 0; }));
    release.notify();
    // Lets the late request run out while the semaphore and the speaker still exist. A count of 1
    // afterwards shows that neither the writer nor the request kept a reference.
    engine_.drain();
    EXPECT_EQ(speaker->getReferenceCount(), 1);
}

TEST_F(AlsaSpeakerTest, TheWrapperFeedsTheDeviceFromItsSources) {
    const std::string played = folder_.file("wrapped.raw");
    Held<AlsaSpeaker> device(new AlsaSpeaker);
    configure(*device, engine_, "file:FILE=" + played + ",FORMAT=raw");
    device->setQueuedMode(true);
    Held<AbstractedSpeaker> wrapper(new AbstractedSpeaker);
    configure(*wrapper, engine_, "");
    wrapper->setWrappedSpeaker(device.get());
    const auto tone = libaudiotest::tone(16000, 2, 1000.0, 10000.0, 8000);
    audiotest::ScriptedSource source(tone);
    // Adding the first source is what opens the wrapped device; the test never starts it directly.
    wrapper->addSource(&source);
    EXPECT_TRUE(device->isOpened());
    for (int i = 0; i < 5; ++i) {
        engine_.tick(AbstractedSpeaker::kTickNs);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The device plays what it was given at its own pace.
    const auto toneIn = [](const std::vector<std::int16_t>& samples, const std::vector<std::int16_t>& tone) {
        // Looks for the first 3200 samples of the tone, which is 100 ms in stereo. The result
        // points into the caller's vector, so that vector has to be a named object that outlives
        // it.
        return std::search(samples.begin(), samples.end(), tone.begin(), tone.begin() + 3200);
    };
    EXPECT_TRUE(testsupport::waitFor([&] {
        const auto samples = libaudiotest::readSamples(played);
        return toneIn(samples, tone) != samples.end();
    }));
    // The source is a local registered by address, so it is taken out before the wrapper stops and
    // the test returns.
    wrapper->removeSource(&source);
    engine_.onMain([&] { wrapper->stop(); });
    EXPECT_FALSE(device->isOpened());
    const auto samples = libaudiotest::readSamples(played);
    const auto found = toneIn(samples, tone);
    ASSERT_NE(found, samples.end());
    // From where the tone was found to the end of the file, one channel is enough to confirm its
    // pitch within 5 Hz.
    const auto left = libaudiotest::channel(std::vector<std::int16_t>(found, samples.end()), 2, 0);
    EXPECT_NEAR(libaudiotest::dominantFrequency(left, 16000), 1000.0, 5.0);
}

TEST(AlsaMicrophone, CapturesTheDevicesSamplesIntoThePipeline) {
    // 250 ms of a stereo ramp in the file the capture device reads.
    const auto recorded = audiotest::ramp(8000);
    // The temporary stream closes at the end of the statement, so the samples are on disk before
    // the device opens the file. Each sample takes two bytes.
    std::ofstream(alsaHome.folder.file("capture.raw"), std::ios::binary)
        .write(reinterpret_cast<const char*>(recorded.data()), static_cast<std::streamsize>(recorded.size() * 2));
    testsupport::RecordingLogger log;
    FakeAudioEngine engine;
    Held<AlsaMicrophone> microphone(new AlsaMicrophone);
    configure(*microphone, engine, "ondrixcapture");
    RecordingTarget target(kPcmId, 20);
    // Start and registration share one job on the main executor, because the comparison below
    // begins at the first recorded sample and the target must not miss a buffer. A failed ASSERT
    // in here leaves only the lambda, not the test.
    engine.onMain([&] {
        ASSERT_TRUE(microphone->start());
        bool added = false;
        bool failed = false;
        microphone->registerNotificationTarget(&target, added, failed);
    });
    EXPECT_TRUE(testsupport::waitFor([] { return threadsNamed("alsaMicrophone") == 1; }));
    // A whole buffer captured.
    EXPECT_TRUE(testsupport::waitFor([&] {
        std::size_t captured = 0;
        // The count is read in a main job too, rather than from the test thread while capture is
        // still running.
        engine.onMain([&] { captured = target.preEncoded.size(); });
        return captured >= 1600;
    }));
    // The order matters: stop the device, wait for its thread to end, then drain the jobs already
    // queued. After that the test thread can read the target directly.
    engine.onMain([&] { microphone->stop(); });
    EXPECT_TRUE(testsupport::waitFor([] { return threadsNamed("alsaMicrophone") == 0; }));
    engine.drain();
    ASSERT_GE(target.preEncoded.size(), 1600u);
    EXPECT_EQ(target.preEncoded.size() % 1600, 0u);  // whole 50 ms buffers
    // Capture may stop before the 250 ms recording ends or run past it, so only the shared length
    // is compared.
    const std::size_t compared = std::min(target.preEncoded.size(), recorded.size());
    EXPECT_TRUE(std::equal(recorded.begin(), recorded.begin() + static_cast<std::ptrdiff_t>(compared),
                           target.preEncoded.begin()));
    // A 20 ms stereo frame holds 640 samples, so one 1600-sample buffer gives two frames and
    // leaves 320 waiting. Only the part covered by complete frames is compared.
    EXPECT_EQ(target.pcmOfFrames(),
              std::vector<std::int16_t>(target.preEncoded.begin(),
                                        target.preEncoded.begin() + static_cast<std::ptrdiff_t>(
                                                                        target.frames.size() * 640)));
    // The target is declared after the microphone and is destroyed first, so its registration must
    // be gone by then.
    engine.onMain([&] { microphone->clearNotificationTargets(); });
}

TEST(AlsaMicrophone, AMissingDeviceFailsTheStart) {
    testsupport::RecordingLogger log;
    FakeAudioEngine engine;
    Held<AlsaMicrophone> microphone(new AlsaMicrophone);
    configure(*microphone, engine, "ondrix-no-such-device");
    // Starts as true so that a false afterwards can only have come from start().
    bool started = true;
    engine.onMain([&] { started = microphone->start(); });
    EXPECT_FALSE(started);
    EXPECT_FALSE(microphone->isOpened());
    EXPECT_TRUE(log.has(ILogger::kError, "AlsaMicrophone", "snd_pcm_open failed"));
}

}  // namespace
