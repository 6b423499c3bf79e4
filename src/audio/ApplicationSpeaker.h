// ApplicationSpeaker: a speaker whose playout the host performs. The engine
// tells the host through its device-control function when to start (3),
// stop (4) and destroy (2) the instance; the host pulls mixed audio with
// readBuffer, which waits for the mix of the speaker's sources.
//
// Threads: readBuffer runs on the host's thread and blocks until its mix
// task on "engineMainQ" has completed (run, or discarded with silence); a
// stop cancels queued mixes so it returns promptly, with 0. startDevice,
// stopDevice and the destructor call the control function on the calling
// thread. The running flag is atomic. Log tag "ApplicationSpeaker".
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/AudioDeviceControlFunction.h"
#include "audio/AudioOutput.h"
#include "foundation/OndrixSemaphore.h"

class ApplicationSpeaker : public AudioOutput {
public:
    ApplicationSpeaker();
    // Tells the host to stop (4) and, with a device id and an instance id
    // above 0, to destroy (2) the instance.
    ~ApplicationSpeaker() override;

    void setDeviceCtlFunc(AudioDeviceControlFunction function);

    // Without a control function: false. Otherwise starts and asks the host
    // (3); true when it answers 0.
    bool startDevice() override;
    // Wakes a waiting readBuffer, then tells the host (4).
    void stopDevice() override;
    void onAudioPolled(std::uint64_t samples, std::uint64_t cookieA, std::uint64_t cookieB) override;

    // Mixes `count` samples into `destination` and returns how many are
    // ready; 0 at once when not running or faulted, and 0 when stopped
    // meanwhile. The host's thread.
    std::int32_t readBuffer(std::int16_t* destination, std::int32_t count);

private:
    AudioDeviceControlFunction deviceCtl_ = nullptr;
    std::atomic<std::uint64_t> delivered_{0};
    // Set by onAudioPolled: the request of the current readBuffer completed.
    std::atomic<bool> pollDone_{false};
    OndrixSemaphore pollSemaphore_;
    std::atomic<bool> deviceRunning_{false};
};
