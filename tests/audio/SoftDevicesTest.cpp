// The devices that need no sound hardware: the null speaker and the
// restarting wrapper on the 100 ms timer, and the host's own speaker and
// microphone with their device-control calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "audio/AbstractedSpeaker.h"
#include "audio/ApplicationMicrophone.h"
#include "audio/ApplicationSpeaker.h"
#include "audio/AudioDeviceTestSupport.h"
#include "audio/NullSpeaker.h"
#include "foundation/Clock.h"
#include "foundation/OndrixSemaphore.h"
#include "foundation/RecordingLogger.h"
#include "support/AudioSamples.h"

namespace {

using audiotest::FakeAudioEngine;
using audiotest::Held;
using audiotest::kPcmId;
using audiotest::RecordingTarget;
using audiotest::ScriptedSource;

// Drives audio devices by hand: a fake engine supplies the timer ticks, and a recording control
// function plays the host. Output tests attach a scripted source, tick the engine or read a
// buffer, then compare the samples that came out and how often the source was polled. Microphone
// tests go the other way, writing host samples in and checking what reaches a subscribed target.
// Sources and targets are locals, so each test detaches them before they go out of scope. The
// timer period below is in nanoseconds.
constexpr std::uint64_t k100Ms = 100000000;

// Gives a device two formats: the internal one from the engine's policy and its own from the
// arguments. When the two differ, the device has to convert, which the 8 kHz mono tests rely on.
template <typename Device>
void configure(Device& device, FakeAudioEngine& engine, std::int32_t rate = 16000, std::int32_t channels = 2) {
    device.setEngine(&engine);
    device.setInternalRate(engine.policy().audio.internalRate);
    device.setInternalChannels(engine.policy().audio.internalChannels);
    device.setSamplingRate(rate);
    device.setChannels(channels);
    device.setBufferMs(0);
    device.setBufferCount(0);
}

TEST(NullSpeaker, ConsumesOneTenthOfASecondOfItsSourcesPerTick) {
    for (const auto& [rate, channels] : std::vector<std::pair<int, int>>{{16000, 2}, {8000, 1}}) {
        FakeAudioEngine engine(rate, channels);
        Held<NullSpeaker> speaker(new NullSpeaker);
        configure(*speaker, engine, rate, channels);
        ScriptedSource source(std::vector<std::int16_t>(100000, 1));
        speaker->addSource(&source);
        EXPECT_TRUE(speaker->isStarted());
        EXPECT_EQ(engine.registrantCount(k100Ms), 1u);
        engine.tick(k100Ms, 3);
        EXPECT_EQ(source.polls.load(), 3);
        // A tenth of a second is counted over all channels: 16000 * 2 / 10 = 3200 samples, and
        // 8000 * 1 / 10 = 800.
        EXPECT_EQ(source.lastAsked.load(), static_cast<std::uint64_t>(rate * channels / 10));
        speaker->removeSource(&source);
        speaker->stopDevice();
        EXPECT_EQ(engine.registrantCount(k100Ms), 0u);
        // This tick comes after the timer registration is gone, so the poll count must stay at 3.
        engine.tick(k100Ms);
        EXPECT_EQ(source.polls.load(), 3);
        // One reference is left, so neither the timer registration nor the source handling kept
        // one of its own.
        EXPECT_EQ(speaker->getReferenceCount(), 1);
    }
}

// A device speaker that can be told to fault, and records its queue.
class FaultingSpeaker : public AudioOutput {
public:
    bool startDevice() override {
        starts.fetch_add(1);
        // Runs the base class's start as well, because the restart test expects a start to clear
        // the fault time.
        AudioOutput::start();
        return true;
    }
    void stopDevice() override { stops.fetch_add(1); }
    void onAudioPolled(std::uint64_t, std::uint64_t, std::uint64_t) override {}
    // Sets the fault time directly, on the same scale as Utils::monotonicMs(), so a test can make
    // a fault look as old as it needs without waiting.
    void faultAt(std::int64_t ms) { faultTimeMs_.store(ms); }

    // The counters are atomic so that a start or stop on another thread does not race with the
    // test's reads.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

class WrapperTest : public ::testing::Test {
protected:
    WrapperTest() : real_(new FaultingSpeaker), wrapper_(new AbstractedSpeaker) {
        configure(*real_, engine_);
        configure(*wrapper_, engine_);
        // In queued mode the wrapper's output stays in the real speaker's queue, where the tests
        // can measure it and read it back.
        real_->setQueuedMode(true);
        wrapper_->setWrappedSpeaker(real_.get());
    }
    // Stops the wrapper while the engine and the real speaker still exist; the members are
    // destroyed only after this body has run.
    ~WrapperTest() override { engine_.onMain([this] { wrapper_->stop(); }); }

    testsupport::RecordingLogger log_;
    // Declared before both speakers, and so destroyed after them, because they were given a plain
    // pointer to it.
    FakeAudioEngine engine_;
    Held<FaultingSpeaker> real_;
    Held<AbstractedSpeaker> wrapper_;
};

TEST_F(WrapperTest, MixesATenthOfASecondPerTickIntoTheRealSpeakersQueue) {
    EXPECT_TRUE(real_->isWrapped());
    ScriptedSource source(audiotest::ramp(10000));
    wrapper_->addSource(&source);
    EXPECT_TRUE(wrapper_->isStarted());
    // One tick's block is 16000 * 2 / 10 = 3200 samples, so the two ticks below queue 6400.
    EXPECT_EQ(wrapper_->getBlockSamples(), 3200u);
    EXPECT_GE(real_->starts.load(), 1);
    EXPECT_EQ(real_->getSourceCount(), 1u);  // the wrapper, keeping it from idling
    engine_.tick(k100Ms, 2);
    ASSERT_EQ(real_->getOutputQueueLength(), 6400u);
    std::vector<std::int16_t> out(6400);
    std::vector<std::int16_t> played(6400);
    // Reads the queue back in one call. Comparing with an unbroken ramp shows that no sample was
    // lost, repeated or reordered between the two blocks.
    real_->pollIntoV2(played.data(), played.size(), 0, 0);
    const auto expected = audiotest::ramp(6400);
    EXPECT_EQ(played, expected);
    wrapper_->removeSource(&source);
}

TEST_F(WrapperTest, RestartsTheRealSpeakerOnceItsFaultIsOlderThanHalfASecond) {
    ScriptedSource source(std::vector<std::int16_t>(100000, 5));
    wrapper_->addSource(&source);
    // Taken after addSource, which has already started the real speaker, so only later restarts
    // are counted.
    const int startsBefore = real_->starts.load();
    const auto now = static_cast<std::int64_t>(Utils::monotonicMs());
    // The fault is 400 ms old here. As long as less than 100 ms pass during the tick, its age
    // stays under the 500 ms limit and no restart may happen.
    real_->faultAt(now - 400);
    engine_.tick(k100Ms);
    if (static_cast<std::int64_t>(Utils::monotonicMs()) - now < 100) {  // else a loaded machine aged the fault
        EXPECT_EQ(real_->starts.load(), startsBefore);
        EXPECT_EQ(real_->getOutputQueueLength(), 0u);  // a faulted speaker gets no audio
    }

    // Counted afresh, because on a slow machine the previous tick may already have restarted the
    // speaker.
    const int startsBeforeOldFault = real_->starts.load();
    // At 600 ms the fault is past the limit, so the next tick has to restart the speaker exactly
    // once.
    real_->faultAt(now - 600);
    engine_.tick(k100Ms);
    EXPECT_EQ(real_->starts.load(), startsBeforeOldFault + 1);
    EXPECT_EQ(real_->getFaultTimeMs(), 0);  // the restart's start cleared it
    // The tick that restarts the speaker also queues its own block of 3200 samples.
    EXPECT_EQ(real_->getOutputQueueLength(), 3200u);
    EXPECT_TRUE(log_.mentions("faulted, restarting"));
    wrapper_->removeSource(&source);
}

TEST_F(WrapperTest, StoppingTheWrapperStopsTheRealSpeakerAndTheTimer) {
    ScriptedSource source;
    wrapper_->addSource(&source);
    wrapper_->removeSource(&source);
    engine_.onMain([this] { wrapper_->stop(); });
    EXPECT_FALSE(wrapper_->isStarted());
    // The wrapper had added itself as a source of the real speaker, and stopping has to take it
    // out again.
    EXPECT_EQ(real_->getSourceCount(), 0u);
    EXPECT_GE(real_->stops.load(), 1);
    EXPECT_EQ(engine_.registrantCount(k100Ms), 0u);
}

// The host side of application devices: every control call, in order.
struct HostCalls {
    // Guards the list of calls, which control() appends to on whichever thread the device calls it
    // from.
    static std::mutex mutex;
    static std::vector<std::vector<int>> calls;
    // What control() answers to operation 3, the start request. Zero accepts the start; the
    // refusal test uses 7 to make it fail.
    static int startResult;
    // A static function, since the device takes a plain function pointer with no object attached.
    // That is why the recorded state is static too.
    static std::int32_t control(std::uint16_t deviceId, std::uint16_t instanceId, std::int32_t operation,
                                std::int64_t /*reserved*/) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({deviceId, instanceId, operation});
        return operation == 3 ? startResult : 0;
    }
    static std::vector<std::vector<int>> take() {
        std::lock_guard<std::mutex> lock(mutex);
        // Empties the list while returning it, so each check sees only the calls made since the
        // previous take().
        return std::exchange(calls, {});
    }
};
std::mutex HostCalls::mutex;
std::vector<std::vector<int>> HostCalls::calls;
int HostCalls::startResult = 0;

class HostDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The static state outlives a test: a device deleted at the end of the previous one still
        // records its control call, which has to be dropped here.
        HostCalls::take();
        HostCalls::startResult = 0;
    }

    testsupport::RecordingLogger log_;
    FakeAudioEngine engine_;
};

TEST_F(HostDeviceTest, SpeakerMixesIntoTheHostsBuffer) {
    Held<ApplicationSpeaker> speaker(new ApplicationSpeaker);
    configure(*speaker, engine_);
    speaker->setDeviceId(4);
    speaker->setInstanceId(2);
    speaker->setDeviceCtlFunc(&HostCalls::control);
    ScriptedSource source(audiotest::ramp(1000));

    std::vector<std::int16_t> buffer(320, 1);
    EXPECT_EQ(speaker->readBuffer(buffer.data(), 320), 0);  // not started: no mix
    EXPECT_EQ(source.polls.load(), 0);

    speaker->addSource(&source);
    // Adding the first source starts the speaker, which reaches the host as one call with device
    // 4, instance 2 and operation 3.
    EXPECT_EQ(HostCalls::take(), (std::vector<std::vector<int>>{{4, 2, 3}}));
    EXPECT_EQ(speaker->readBuffer(buffer.data(), 320), 320);
    EXPECT_EQ(buffer, audiotest::ramp(320));
    speaker->removeSource(&source);
}

TEST_F(HostDeviceTest, ASpeakerAtAnotherFormatGetsTheMixConverted) {
    // Internal 16 kHz stereo, the host's device 8 kHz mono.
    Held<ApplicationSpeaker> speaker(new ApplicationSpeaker);
    configure(*speaker, engine_, 8000, 1);
    speaker->setDeviceCtlFunc(&HostCalls::control);
    ScriptedSource source(libaudiotest::tone(16000, 2, 1000.0, 8000.0, 16000));
    speaker->addSource(&source);

    // A second of 20 ms reads, each mixing 20 ms of the internal format.
    std::vector<std::int16_t> heard;
    std::vector<std::int16_t> buffer(160);
    for (int read = 0; read < 50; ++read) {
        // 160 samples at 8 kHz mono are 20 ms, so 50 reads make one second, or 8000 samples.
        ASSERT_EQ(speaker->readBuffer(buffer.data(), 160), 160);
        heard.insert(heard.end(), buffer.begin(), buffer.end());
    }
    // 20 ms of the internal format is 16000 * 2 / 50 = 640 samples. The upper bound leaves room
    // for one more stereo frame of converter input.
    EXPECT_GE(source.lastAsked.load(), 640u);
    EXPECT_LE(source.lastAsked.load(), 642u);
    // Drops the first 800 samples, 100 ms at 8 kHz, so that the start of the conversion does not
    // affect the measurements.
    const std::vector<std::int16_t> steady(heard.begin() + 800, heard.end());
    EXPECT_NEAR(libaudiotest::dominantFrequency(steady, 8000), 1000.0, 10.0);
    // A sine of amplitude 8000 has an RMS of 8000 / sqrt(2), about 5657. The allowed 0.5 dB is
    // roughly 6 percent either way.
    EXPECT_NEAR(libaudiotest::db(libaudiotest::rms(steady) / (8000.0 / std::sqrt(2.0))), 0.0, 0.5);
    speaker->removeSource(&source);
}

// The read mixes on the host's thread: a busy engine executor does not hold
// it, and once the device has stopped it returns nothing.
TEST_F(HostDeviceTest, ReadsMixWithoutTheEngineExecutorAndStopWithTheDevice) {
    Held<ApplicationSpeaker> speaker(new ApplicationSpeaker);
    configure(*speaker, engine_);
    speaker->setDeviceCtlFunc(&HostCalls::control);
    ScriptedSource source(audiotest::ramp(1000));
    speaker->addSource(&source);

    OndrixSemaphore release;
    // Occupies the executor until release is notified, so a read that needed the executor would
    // hang here.
    engine_.executor().submit("busy", [&] { release.wait(); });
    std::vector<std::int16_t> buffer(320, 1);
    EXPECT_EQ(speaker->readBuffer(buffer.data(), 320), 320);
    EXPECT_EQ(buffer, audiotest::ramp(320));
    speaker->stopDevice();
    EXPECT_EQ(speaker->readBuffer(buffer.data(), 320), 0);
    // One poll in total: the read after stopDevice() returned 0 without asking the source.
    EXPECT_EQ(source.polls.load(), 1);
    speaker->removeSource(&source);
    // Must come before drain(), which would otherwise wait for a task that cannot finish. The
    // drain in turn keeps release alive until that task is done with it.
    release.notify();
    engine_.drain();
}

TEST_F(HostDeviceTest, DeletionDestroysTheInstanceOnlyWithBothIds) {
    for (const auto& [deviceId, instanceId] : std::vector<std::pair<int, int>>{{3, 1}, {3, 0}, {0, 5}}) {
        {
            // The inner scope deletes the speaker before the calls are taken. It was never
            // started, so the calls recorded come from its deletion.
            Held<ApplicationSpeaker> speaker(new ApplicationSpeaker);
            speaker->setDeviceId(deviceId);
            speaker->setInstanceId(instanceId);
            speaker->setDeviceCtlFunc(&HostCalls::control);
        }
        std::vector<std::vector<int>> expected = {{deviceId, instanceId, 4}};
        // Ids 3 and 1 give operation 4 and then 2, while 3 and 0 or 0 and 5 give operation 4
        // alone.
        if (deviceId > 0 && instanceId > 0) {
            expected.push_back({deviceId, instanceId, 2});
        }
        EXPECT_EQ(HostCalls::take(), expected);
    }
}

TEST_F(HostDeviceTest, HostRefusingTheStartFailsIt) {
    Held<ApplicationMicrophone> microphone(new ApplicationMicrophone);
    configure(*microphone, engine_);
    // Starts as true, so the first check can pass only if start() ran and returned false.
    bool started = true;
    engine_.onMain([&] { started = microphone->start(); });
    EXPECT_FALSE(started);  // no control function
    microphone->setDeviceCtlFunc(&HostCalls::control);
    HostCalls::startResult = 7;
    engine_.onMain([&] { started = microphone->start(); });
    EXPECT_FALSE(started);
    HostCalls::startResult = 0;
    // The same microphone is tried again, so a refused start must not prevent a later one.
    engine_.onMain([&] { started = microphone->start(); });
    EXPECT_TRUE(started);
}

// A started 8 kHz mono host microphone with `target` subscribed.
void startHostMicrophone(FakeAudioEngine& engine, ApplicationMicrophone& microphone, RecordingTarget& target,
                         std::int32_t hostRate = 8000) {
    configure(microphone, engine, hostRate, 1);
    microphone.setDeviceCtlFunc(&HostCalls::control);
    engine.onMain([&] {
        // A failed ASSERT leaves only this lambda: the target is then not registered, but the
        // calling test carries on.
        ASSERT_TRUE(microphone.start());
        bool added = false;
        bool failed = false;
        microphone.registerNotificationTarget(&target, added, failed);
    });
}

TEST_F(HostDeviceTest, MicrophoneConvertsTheHostsFormatToTheInternalOne) {
    Held<ApplicationMicrophone> microphone(new ApplicationMicrophone);
    RecordingTarget target(kPcmId, 20);
    startHostMicrophone(engine_, *microphone, target);
    // A converter is needed because the host's 8 kHz mono differs from the internal 16 kHz stereo.
    ASSERT_NE(microphone->resampler(), nullptr);
    // One second of an 8 kHz mono tone in 20 ms pieces, and one large write.
    const auto tone = libaudiotest::tone(8000, 1, 440.0, 8000.0, 16000);
    for (std::size_t i = 0; i < 8000; i += 160) {
        engine_.onMain([&] { EXPECT_EQ(microphone->writeBuffer(tone.data() + i, 160), 160); });
    }
    // The second half of the tone goes in as one write, 50 times the size of those above.
    engine_.onMain([&] { EXPECT_EQ(microphone->writeBuffer(tone.data() + 8000, 8000), 8000); });
    // Lets work still queued on the engine finish before the target's samples are read.
    engine_.drain();
    // Two seconds at 16 kHz stereo: the converter holds nothing back.
    EXPECT_EQ(target.preEncoded.size(), 64000u);
    const auto left = libaudiotest::channel(target.preEncoded, 2, 0, 1000);
    EXPECT_NEAR(libaudiotest::dominantFrequency(left, 16000), 440.0, 5.0);
    // The input is mono, so both output channels must be identical.
    EXPECT_EQ(libaudiotest::channel(target.preEncoded, 2, 0), libaudiotest::channel(target.preEncoded, 2, 1));
    // The target is declared after the microphone and destroyed first, so it has to be
    // unsubscribed here.
    engine_.onMain([&] { microphone->clearNotificationTargets(); });
}

TEST_F(HostDeviceTest, MicrophoneWriteThatConvertsToNothingStillCountsItsSamples) {
    Held<ApplicationMicrophone> microphone(new ApplicationMicrophone);
    RecordingTarget target(kPcmId, 20);
    // At 48 kHz a single sample makes one output frame, the next one none.
    startHostMicrophone(engine_, *microphone, target, 48000);
    engine_.onMain([&] {
        const std::int16_t one = 5;
        // The return value counts host samples taken in, not frames produced, so both writes
        // return 1.
        EXPECT_EQ(microphone->writeBuffer(&one, 1), 1);
        EXPECT_EQ(microphone->writeBuffer(&one, 1), 1);
    });
    engine_.drain();
    // Going from 48 kHz to 16 kHz yields one frame for three samples. The second write yields none
    // and must not call the target with an empty block.
    EXPECT_EQ(target.preEncodeCalls, 1);
    engine_.onMain([&] { microphone->clearNotificationTargets(); });
}

}  // namespace
