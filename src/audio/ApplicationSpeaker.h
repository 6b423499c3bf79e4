// ApplicationSpeaker: a speaker whose playout the host performs. The engine
// tells the host through its device-control function when to start (3),
// stop (4) and destroy (2) the instance; the host pulls mixed audio with
// readBuffer, which mixes the speaker's sources on the host's thread. The host's
// samples are at the device's format: a device whose rate or channels differ
// from the internal format gets the mix converted, the converter's start-up
// delay filled with silence.
//
// Threads: readBuffer runs on the host's playout thread (one at a time) and
// mixes there, under the speaker's source-list lock: it never waits for
// "engineMainQ", so a burst of received packets queued there cannot stall
// the playout. A read that a stop overtakes returns 0. The converter and its
// buffers belong to that thread.
// startDevice, stopDevice and the destructor call the control function on
// the calling thread. The running flag is atomic. Log tag
// "ApplicationSpeaker".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/AudioDeviceControlFunction.h"
#include "audio/AudioOutput.h"

namespace AudioUtils {
class Resampler;
}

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
    // Later reads return 0; tells the host (4).
    void stopDevice() override;
    void onAudioPolled(std::uint64_t samples, std::uint64_t cookieA, std::uint64_t cookieB) override;

    // Mixes `count` samples at the device's format into `destination` and
    // returns how many are ready; 0 when not running or faulted, and 0 when
    // stopped meanwhile. The host's thread.
    std::int32_t readBuffer(std::int16_t* destination, std::int32_t count);

private:
    // One mix of `count` internal-format samples into `destination`; the
    // samples mixed, 0 when stopped meanwhile.
    std::int32_t mixNow(std::int16_t* destination, std::uint64_t count);
    // readBuffer for a device format other than the internal one.
    std::int32_t readConverted(std::int16_t* destination, std::int32_t count);

    AudioDeviceControlFunction deviceCtl_ = nullptr;
    std::atomic<bool> deviceRunning_{false};
    // The host's playout thread only.
    std::unique_ptr<AudioUtils::Resampler> converter_;
    std::vector<std::int16_t> mixed_;
    std::vector<std::int16_t> converted_;
    std::vector<std::int16_t> pending_;  // converted, not yet delivered
};
