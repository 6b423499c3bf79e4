// The engine's audio devices: the registry and its one counter, the host's
// own devices with their control calls and PCM exchange, sharing by use,
// the delayed microphone closing, the null speaker, and what happens
// without sound hardware.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "audio/AbstractedSpeaker.h"
#include "audio/ApplicationMicrophone.h"
#include "audio/ApplicationSpeaker.h"
#include "audio/AudioDeviceTestSupport.h"
#include "audio/AudioInput.h"
#include "audio/AudioOutput.h"
#include "audio/NullSpeaker.h"
#include "engine/AudioDeviceRegistry.h"
#include "engine/EngineFixture.h"
#include "foundation/TaskExecutor.h"
#include "group/RtpPayloadManager.h"

namespace {

using audiotest::RecordingTarget;
using audiotest::ScriptedSource;
using enginetest::waitFor;

// The host's side of its devices: every control call, and the instance ids
// it hands out.
struct Host {
    // Static because the engine is given control as a plain function, with no object to go with
    // it. The values therefore survive from one test to the next, and SetUp resets them.
    static std::mutex mutex;
    static std::vector<std::vector<int>> calls;
    static std::int32_t nextInstance;
    // Logs each call as device, instance and operation. Operation 1 asks for a new instance and is
    // answered with the next id, so its own entry still shows instance 0. Every other operation is
    // answered with 0.
    static std::int32_t control(std::uint16_t deviceId, std::uint16_t instanceId, std::int32_t operation,
                                std::int64_t /*reserved*/) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({deviceId, instanceId, operation});
        return operation == 1 ? nextInstance++ : 0;
    }
    // Empties the record as it returns it, so each check sees only the calls made since the
    // previous one.
    static std::vector<std::vector<int>> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(calls, {});
    }
    // Leaves the record as it is, so it can be polled until a call turns up.
    static bool saw(std::vector<int> call) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
};
std::mutex Host::mutex;
std::vector<std::vector<int>> Host::calls;
std::int32_t Host::nextInstance = 1;

// Keeps a copy of each reported device list. The mutex is needed because the test polls the lists
// while the engine may be adding one.
class RefreshListener : public IEngineNotifications {
public:
    void onEngineStarted(const char*) override {}
    void onEngineStopped(const char*) override {}
    void onEngineAudioDevicesRefreshed(const char* json) override {
        std::lock_guard<std::mutex> lock(mutex);
        lists.emplace_back(json);
    }
    void onEngineGroupByGroupPcmPowerLevels(const char*) override {}
    void onEngineAudioDeviceEvent(const char*) override {}
    std::mutex mutex;
    std::vector<std::string> lists;
};

// Describes a host device, with direction 1 for an input and 2 for an output. The device id is a
// dummy: the engine assigns its own and returns it from the registration.
std::string hostDevice(int rate, int channels, int direction, bool isDefault = false) {
    return nlohmann::json{{"deviceId", 777},       {"samplingRate", rate}, {"channels", channels},
                          {"direction", direction}, {"isDefault", isDefault}, {"name", "host device"}}
        .dump();
}

class EngineAudioDevicesTest : public enginetest::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // The result is discarded on purpose, as it may hold calls recorded by an earlier test.
        Host::take();
        Host::nextInstance = 1;
    }

    // Merges the patch into the base policy member by member. A patch that sets only
    // audio.hardwareEnabled replaces that value and leaves audio.enabled true.
    void startWithAudio(const nlohmann::json& patch = nlohmann::json::object()) {
        nlohmann::json audio = {{"audio", {{"enabled", true}, {"hardwareEnabled", false}}}};
        audio.merge_patch(patch);
        startEngine(audio);
    }

    // Runs the work on the engine's main executor and waits for it, so capturing locals by
    // reference is fine. An ASSERT inside the work leaves only that lambda, and the test itself
    // carries on.
    void onMain(const std::function<void()>& work) {
        ASSERT_TRUE(engine_->mainExecutor()->submitAndWait("test", [&work] { work(); }));
    }

    nlohmann::json devices() { return nlohmann::json::parse(engine_->getAudioDevicesJson())["list"]; }

    std::uint32_t pcmId() { return engine_->rtpPayloadManager()->findEncoderIdByType(5); }
};

// Ids follow the order of registration: 1 for the named input, 2 for the null speaker, then 3, 4
// and 5 for host devices. A refused registration uses up no number, and the id of a removed device
// is not given out again.
TEST_F(EngineAudioDevicesTest, OneCounterNumbersEveryKindOfDevice) {
    nlohmann::json named;
    named["namedAudioDevices"]["inputs"] = nlohmann::json::array(
        {nlohmann::json{{"name", "named mic"}, {"id", "hw-7"}, {"isDefault", true}}});
    startWithAudio(named);
    // The named input, then the null speaker.
    nlohmann::json list = devices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["deviceId"], 1);
    EXPECT_EQ(list[0]["hardwareId"], "hw-7");
    EXPECT_EQ(list[0]["direction"], 1);
    EXPECT_EQ(list[0]["samplingRate"], 16000);
    EXPECT_EQ(list[0]["channels"], 2);
    EXPECT_EQ(list[1]["deviceId"], 2);
    EXPECT_EQ(list[1]["name"], AudioDeviceRegistry::kNullSpeakerId);
    EXPECT_EQ(list[1]["hardwareId"], AudioDeviceRegistry::kNullSpeakerId);
    EXPECT_EQ(list[1]["isDefault"], false);

    struct Refusal {
        std::string json;
        const char* line;
    };
    const std::vector<Refusal> refusals = {
        {"not json", "cannot parse audio device descriptor JSON configuration"},
        {hostDevice(44100, 1, 1), "audio device descriptor has an invalid sampling rate"},
        {hostDevice(8000, 3, 1), "audio device descriptor has an invalid channel count"},
        {hostDevice(44100, 3, 1), "audio device descriptor has an invalid sampling rate"},
        {hostDevice(8000, 1, 3), "audio device descriptor has an invalid direction"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.json);
        // Two of the entries produce the sampling rate line, so the check looks at the increase
        // and not at the total.
        const std::size_t before = countLines(refusal.line);
        EXPECT_EQ(engine_->audioDeviceRegister(refusal.json.c_str(), &Host::control), -2);
        EXPECT_EQ(countLines(refusal.line), before + 1);
    }
    EXPECT_EQ(countLines("invalid channel count"), 1u);  // the rate is checked first
    // A valid descriptor without a control function is refused with the same code.
    EXPECT_EQ(engine_->audioDeviceRegister(hostDevice(8000, 1, 1).c_str(), nullptr), -2);

    EXPECT_EQ(engine_->audioDeviceRegister(hostDevice(8000, 1, 1).c_str(), &Host::control), 3);
    EXPECT_EQ(engine_->audioDeviceRegister(hostDevice(16000, 2, 2).c_str(), &Host::control), 4);
    list = devices();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[2]["isAdad"], true);
    EXPECT_EQ(list[2]["deviceId"], 3);  // the id in the text is not kept

    // Only host devices can be removed.
    EXPECT_EQ(engine_->audioDeviceUnregister(2), 0);
    // The return value is 0 here too, so only the log line and the unchanged list show that the
    // null speaker stayed.
    EXPECT_EQ(countLines("audioDeviceUnregister attempted to unregister a non-adad device 2"), 1u);
    EXPECT_EQ(engine_->audioDeviceUnregister(4), 0);
    // An unknown id is also answered with 0. Of the three calls only the one for device 4 removes
    // anything, which takes the list from 4 entries to 3.
    EXPECT_EQ(engine_->audioDeviceUnregister(999), 0);
    EXPECT_EQ(devices().size(), 3u);

    // A refresh keeps every id, marks host devices absent and reports the list.
    RefreshListener listener;
    engine_->setEngineNotificationSubscriber(&listener);
    ASSERT_TRUE(engine_->refreshAudioDevices());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(listener.mutex);
        return !listener.lists.empty();
    }));
    list = nlohmann::json::parse(listener.lists.front())["list"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["isPresent"], true);
    EXPECT_EQ(list[2]["deviceId"], 3);
    EXPECT_EQ(list[2]["isPresent"], false);
    // Gets 5 although 4 is free again, and although a refresh came in between.
    EXPECT_EQ(engine_->audioDeviceRegister(hostDevice(8000, 1, 2).c_str(), &Host::control), 5);
    engine_->setEngineNotificationSubscriber(nullptr);
    // The empty task comes back once the main executor has finished what was queued before it,
    // while the listener still exists.
    onMain([] {});
}

TEST_F(EngineAudioDevicesTest, HostMicrophoneIsSharedAndFedThroughWriteBuffer) {
    startWithAudio({{"internals", {{"delayedMicrophoneClosureSecs", 0}}}});
    const std::int32_t id = engine_->audioDeviceRegister(hostDevice(16000, 2, 1, true).c_str(), &Host::control);
    ASSERT_EQ(id, 2);
    // Starts at 5 so that instance ids cannot be confused with the device ids 1 and 2 in the
    // recorded calls.
    Host::nextInstance = 5;
    AudioInput* microphone = nullptr;
    AudioInput* again = nullptr;
    AudioInput* fallback = nullptr;
    onMain([&] {
        // An id of 0 selects the default input, here the host device registered as 2. The instance
        // stays filed under 0, and that is the device id the host sees in its control calls.
        microphone = engine_->createAudioInput(0);
        again = engine_->createAudioInput(0);
        fallback = engine_->createAudioInput(1);  // the null speaker is no input
    });
    ASSERT_NE(microphone, nullptr);
    EXPECT_EQ(again, microphone);
    EXPECT_NE(fallback, nullptr);
    EXPECT_EQ(countLines("passed to createAudioInput is not an input device, trying default"), 1u);
    // Both requests for id 0 share one instance and count as two uses. The fallback was asked for
    // under id 1 and is not part of this count.
    EXPECT_EQ(microphone->getUseCount(), 2);
    EXPECT_NE(dynamic_cast<ApplicationMicrophone*>(microphone), nullptr);
    EXPECT_EQ(microphone->getInstanceId(), 5);
    // Three requests lead to only two create calls, because the second request for id 0 reused the
    // first instance.
    EXPECT_EQ(Host::take(), (std::vector<std::vector<int>>{{0, 0, 1}, {1, 0, 1}}));

    // A target subscribes: the host is told to start its instance.
    RecordingTarget target(pcmId(), 20);
    bool subscribed = false;
    onMain([&] { subscribed = engine_->subscribeToAudioInput(microphone, &target); });
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(Host::take(), (std::vector<std::vector<int>>{{0, 5, 3}}));

    // At 16000 Hz and 2 channels, 20 ms make 640 samples, so 1280 samples fill exactly two frames.
    const auto block = audiotest::ramp(1280);
    // The host has to write with the ids from its control calls, 0 and 5, and not with the
    // registered id 2.
    EXPECT_EQ(engine_->audioDeviceWriteBuffer(0, 5, block.data(), 1280), 0);
    ASSERT_TRUE(waitFor([&] {
        bool done = false;
        onMain([&] { done = target.frames.size() == 2; });
        return done;
    }));
    onMain([&] { EXPECT_EQ(target.pcmOfFrames(), block); });

    // With the policy's delay at 0 the last target's leaving stops it.
    onMain([&] { engine_->unsubscribeFromAudioInput(microphone, &target); });
    // Stopping depends on the subscriptions and not on the use count, which is still 2 here.
    EXPECT_EQ(countLines("unsubscribeFromAudioInput closing microphone"), 1u);
    EXPECT_EQ(Host::take(), (std::vector<std::vector<int>>{{0, 5, 4}}));

    // The fallback is an instance of its own, filed under the id asked for.
    // Its last use: stop (4), then deletion tells the host to stop and, with
    // both ids above 0, to destroy (2).
    EXPECT_EQ(fallback->getDeviceId(), 1);
    onMain([&] { engine_->releaseAudioInput(fallback); });
    EXPECT_EQ(Host::take(), (std::vector<std::vector<int>>{{1, 6, 4}, {1, 6, 4}, {1, 6, 2}}));
    onMain([&] { engine_->releaseAudioInput(microphone); });
    // One use remains, so the host hears nothing about this release.
    EXPECT_TRUE(Host::take().empty());
    onMain([&] { engine_->releaseAudioInput(microphone); });
    // Again one stop for the last use and one from the deletion. No destroy call follows, since
    // this instance is filed under device id 0.
    EXPECT_EQ(Host::take(), (std::vector<std::vector<int>>{{0, 5, 4}, {0, 5, 4}}));
}

TEST_F(EngineAudioDevicesTest, TheMicrophoneClosesOnlyAfterTheDelay) {
    startWithAudio({{"internals", {{"delayedMicrophoneClosureSecs", 1}}}});
    const std::int32_t id = engine_->audioDeviceRegister(hostDevice(16000, 2, 1, true).c_str(), &Host::control);
    AudioInput* microphone = nullptr;
    RecordingTarget target(pcmId(), 20);
    onMain([&] {
        // Opened by its own id this time, so the control calls carry that id. The instance is 1
        // because SetUp reset the counter.
        microphone = engine_->createAudioInput(id);
        ASSERT_TRUE(engine_->subscribeToAudioInput(microphone, &target));
        engine_->unsubscribeFromAudioInput(microphone, &target);
    });
    EXPECT_EQ(countLines("unsubscribeFromAudioInput delaying microphone closure of"), 1u);
    // Subscribing again takes it off the list: no stop comes.
    onMain([&] { ASSERT_TRUE(engine_->subscribeToAudioInput(microphone, &target)); });
    // Longer than the delay of one second, so a closure that was still pending would have reached
    // the host by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_FALSE(Host::saw({id, 1, 4}));
    onMain([&] { engine_->unsubscribeFromAudioInput(microphone, &target); });
    // No new subscription comes this time, so the delayed stop has to arrive.
    EXPECT_TRUE(waitFor([&] { return Host::saw({id, 1, 4}); }));
    EXPECT_EQ(countLines("checkOnDelayedAudioInputs stopping"), 1u);
    onMain([&] { engine_->releaseAudioInput(microphone); });
}

TEST_F(EngineAudioDevicesTest, HostSpeakerMixesIntoTheHostsBuffer) {
    startWithAudio();
    const std::int32_t id = engine_->audioDeviceRegister(hostDevice(16000, 2, 2).c_str(), &Host::control);
    std::vector<std::int16_t> buffer(320);
    // Registration alone creates no instance, so there is nothing to read from yet and the call
    // returns -5.
    EXPECT_EQ(engine_->audioDeviceReadBuffer(static_cast<std::uint16_t>(id), 1, buffer.data(), 320), -5);
    AudioOutput* speaker = nullptr;
    ScriptedSource source(audiotest::ramp(1000));
    onMain([&] {
        speaker = engine_->createAudioOutput(id);
        ASSERT_NE(speaker, nullptr);
        speaker->addSource(&source);
    });
    EXPECT_NE(dynamic_cast<ApplicationSpeaker*>(speaker), nullptr);
    // Returns the number of samples delivered. With a single source the mix equals that source, so
    // the buffer can be compared with the ramp directly.
    EXPECT_EQ(engine_->audioDeviceReadBuffer(static_cast<std::uint16_t>(id), 1, buffer.data(), 320), 320);
    EXPECT_EQ(buffer, audiotest::ramp(320));

    // The playout does not queue behind the engine's work: with
    // "engineMainQ" held by a task (as a flood of received packets would
    // hold it) the next read still mixes and returns.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> busyEnded{false};
    ASSERT_TRUE(engine_->mainExecutor()->submit("busy", [released, &busyEnded] {
        // Only a bail-out, should the read wait for this task after all.
        released.wait_for(testsupport::kHangLimit);
        busyEnded = true;
    }));
    EXPECT_EQ(engine_->audioDeviceReadBuffer(static_cast<std::uint16_t>(id), 1, buffer.data(), 320), 320);
    // Shows that the read returned while the main executor was still held, and not after the
    // bail-out.
    EXPECT_FALSE(busyEnded.load());
    const std::vector<std::int16_t> ramp = audiotest::ramp(640);
    // The second read continues at sample 320 of the source, so nothing was lost or repeated
    // between the two reads.
    EXPECT_EQ(buffer, std::vector<std::int16_t>(ramp.begin() + 320, ramp.end()));
    // Has to come before onMain, which waits for a task queued behind the blocked one.
    release.set_value();
    onMain([&] {
        // The source is a local of this test, so it is detached before the speaker is released.
        speaker->removeSource(&source);
        engine_->releaseAudioOutput(speaker);
    });
    // The last use is gone and the instance with it, so the read is refused as it was at the
    // start.
    EXPECT_EQ(engine_->audioDeviceReadBuffer(static_cast<std::uint16_t>(id), 1, buffer.data(), 320), -5);
}

TEST_F(EngineAudioDevicesTest, NullSpeakerConsumesItsSourcesOnTheEngineTimer) {
    startWithAudio();
    AudioOutput* speaker = nullptr;
    ScriptedSource source(std::vector<std::int16_t>(1000, 1), true);
    onMain([&] {
        // The null speaker is the first device registered in this setup and so has id 1.
        speaker = engine_->createAudioOutput(1);
        ASSERT_NE(speaker, nullptr);
        speaker->addSource(&source);
    });
    // The engine hands out a wrapper, so the null speaker has to be looked up inside it.
    auto* wrapper = dynamic_cast<AbstractedSpeaker*>(speaker);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_NE(dynamic_cast<NullSpeaker*>(wrapper->getWrappedSpeaker()), nullptr);
    // No host reads from this speaker, so the polls have to come from the engine itself.
    EXPECT_TRUE(waitFor([&] { return source.polls.load() >= 5; }));
    EXPECT_EQ(source.lastAsked.load(), 3200u);
    onMain([&] {
        speaker->removeSource(&source);
        engine_->releaseAudioOutput(speaker);
    });
    // Releasing the last use must also remove the timer that drove the speaker.
    EXPECT_EQ(engine_->coreTimerCount(), 0u);
}

TEST_F(EngineAudioDevicesTest, WithoutSoundHardwareEveryFailureIsClean) {
    // No card: nothing listed, so no default microphone.
    startWithAudio({{"audio", {{"hardwareEnabled", true}}}});
    AudioInput* microphone = nullptr;
    onMain([&] { microphone = engine_->createAudioInput(0); });
    EXPECT_EQ(microphone, nullptr);
    EXPECT_EQ(countLines("createAudioInput could not find a device id of 0 in the registry"), 1u);
    // The second half needs a different policy, so it starts with a new engine.
    destroyEngine();

    // A device the policy names that does not exist: the open fails, the
    // subscription is rolled back.
    const nlohmann::json missing = {{"hardwareId", "ondrix-no-such-device"}, {"isDefault", true}};
    nlohmann::json policy;
    policy["audio"]["hardwareEnabled"] = true;
    policy["audio"]["registry"]["inputs"] = nlohmann::json::array({missing});
    policy["audio"]["registry"]["outputs"] = nlohmann::json::array({missing});
    startWithAudio(policy);
    RecordingTarget target(pcmId(), 20);
    AudioOutput* speaker = nullptr;
    ScriptedSource source;
    onMain([&] {
        // Creating the input succeeds because the policy lists the device. That it does not exist
        // only comes out when a subscription tries to start it.
        microphone = engine_->createAudioInput(0);
        ASSERT_NE(microphone, nullptr);
        EXPECT_FALSE(engine_->subscribeToAudioInput(microphone, &target));
        speaker = engine_->createAudioOutput(0);
        ASSERT_NE(speaker, nullptr);
        speaker->addSource(&source);
    });
    EXPECT_EQ(countLines("subscribeToAudioInput: failed to start input, subscription rolled back"), 1u);
    // Expects at least one failed open each for the microphone and the speaker. Further attempts
    // are allowed.
    EXPECT_GE(countLines("snd_pcm_open failed"), 2u);
    onMain([&] {
        speaker->removeSource(&source);
        engine_->releaseAudioOutput(speaker);
        // Objects whose device never opened are still counted as in use and have to be released
        // like any others.
        engine_->releaseAudioInput(microphone);
    });
}

TEST_F(EngineAudioDevicesTest, StoppingTheEngineStopsEveryDevice) {
    startWithAudio();
    const std::int32_t id = engine_->audioDeviceRegister(hostDevice(16000, 2, 1, true).c_str(), &Host::control);
    // Stays subscribed to the end, and neither device is released by the test, so the engine has
    // to close both on its own.
    RecordingTarget target(pcmId(), 20);
    onMain([&] {
        AudioInput* microphone = engine_->createAudioInput(id);
        ASSERT_TRUE(engine_->subscribeToAudioInput(microphone, &target));
        AudioOutput* speaker = engine_->createAudioOutput(1);
        ASSERT_NE(speaker, nullptr);
    });
    engine_->stop();
    // Stopping the engine stops the host's instance even though a target is still subscribed.
    EXPECT_TRUE(Host::saw({id, 1, 4}));
    EXPECT_EQ(countLines("shutting down speaker device 1"), 1u);
    EXPECT_EQ(countLines("shutting down microphone device 2"), 1u);
    engine_->performCleanup();
    // Logged because the test never released its speaker.
    EXPECT_EQ(countLines("speakers are still active during deinitialize"), 1u);
    EXPECT_TRUE(Host::saw({id, 1, 2}));
    // Destroys the engine while the target it may still refer to exists. Left to the fixture, that
    // would happen after this local is gone.
    engine_.reset();
}

}  // namespace
