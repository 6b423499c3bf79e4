// AlsaMicrophone: a microphone on the machine's sound hardware (an ALSA PCM
// capture device) with a ring of buffers; its reader thread hands every
// filled buffer to the capture pipeline (notifyTargets).
//
// The device opens at the engine's internal format (ALSA's plug layer
// converts) with getBufferCount() buffers of getBufferMs() each; the hardware
// id selects it as for AlsaSpeaker ("null" captures silence).
//
// Threads: start and stop on "engineMainQ"; the reader thread
// ("alsaMicrophone", time-critical) only reads and hands over. stop wakes the
// reader wherever it waits and joins it. Log tag "AlsaMicrophone".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "audio/AudioInput.h"

namespace platform {
class PcmStream;
}

class AlsaMicrophone : public AudioInput {
public:
    AlsaMicrophone();
    // Closes the device when it is open.
    ~AlsaMicrophone() override;

    // Starts the pipeline, opens the device and starts the reader; true when
    // already open. A failure logs, stops and returns false.
    bool start() override;
    // Ends the reader, closes the device and stops the pipeline.
    void stop() override;

    bool isOpened() const { return opened_.load(std::memory_order_acquire); }

private:
    void readerMain();
    void closeDevice();

    std::atomic<bool> opened_{false};
    std::unique_ptr<platform::PcmStream> pcm_;
    std::vector<std::int16_t> pcmArea_;
    std::uint64_t bufferSamples_ = 0;
    std::uint64_t bufferCount_ = 0;
    std::thread reader_;
};
