// ApplicationMicrophone: a microphone whose capture the host performs. The
// engine tells the host through its device-control function when to start
// (3), stop (4) and destroy (2) the instance; the host pushes captured PCM
// in through the engine, which hands it to writeBuffer.
//
// Threads: start, stop and writeBuffer on "engineMainQ"; the destructor on
// the thread of the last release. Log tag "ApplicationMicrophone".
#pragma once

#include <cstdint>

#include "audio/AudioDeviceControlFunction.h"
#include "audio/AudioInput.h"

class ApplicationMicrophone : public AudioInput {
public:
    ApplicationMicrophone();
    // Tells the host to stop (4) and, with a device id and an instance id
    // above 0, to destroy (2) the instance.
    ~ApplicationMicrophone() override;

    void setDeviceCtlFunc(AudioDeviceControlFunction function);

    // False without a control function; otherwise the base start and the
    // host's answer to 3 (0 is started).
    bool start() override;
    // The base stop, then tells the host (4).
    void stop() override;

    // Hands the host's samples (in the device's own format) to the capture
    // pipeline, converted to the internal format when the two differ.
    // Returns `count`.
    std::int32_t writeBuffer(const std::int16_t* samples, std::int32_t count);

private:
    AudioDeviceControlFunction deviceCtl_ = nullptr;
};
