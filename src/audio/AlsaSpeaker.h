// AlsaSpeaker: a speaker on the machine's sound hardware (an ALSA PCM
// device), fed by a ring of buffers that its writer thread refills from the
// speaker's mix. The engine wraps it in an AbstractedSpeaker, which puts it
// in queued mode and restarts it after a fault.
//
// The device opens at the engine's internal format (ALSA's plug layer
// converts) with getBufferCount() buffers of getBufferMs() each, all primed
// with silence, so the latency ("lag") is count x ms. The writer thread
// waits for room for one buffer, asks pollIntoV2 to fill the next buffer of
// the ring, waits for onAudioPolled and writes it. A device error ends the
// thread with faultTimeMs set; the device stays open until restarted.
//
// The hardware id selects the device (platform/AudioDevices.h): "" and "-1"
// the default device, a card device's id, or any ALSA device name ("null"
// discards, "file:FILE=...,FORMAT=raw" writes a file).
//
// Threads: startDevice and stopDevice on the thread that starts and stops
// the speaker; the writer thread ("alsaSpeaker", time-critical) only moves
// audio. stopDevice wakes the writer wherever it waits and joins it. Log tag
// "AlsaSpeaker".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "audio/AudioOutput.h"
#include "foundation/OndrixSemaphore.h"

namespace platform {
class PcmStream;
}

class AlsaSpeaker : public AudioOutput {
public:
    AlsaSpeaker();
    // Stops the device when it is open.
    ~AlsaSpeaker() override;

    // Opens the device and starts the writer; true when already open. A
    // failure releases everything, sets faultTimeMs and returns false.
    bool startDevice() override;
    // Ends the writer and closes the device; nothing when not open.
    void stopDevice() override;
    // A requested buffer is ready: wakes the writer.
    void onAudioPolled(std::uint64_t samples, std::uint64_t cookieA, std::uint64_t cookieB) override;

    bool isOpened() const { return opened_.load(std::memory_order_acquire); }
    // Samples per device buffer, for the current open.
    std::uint64_t getDeviceBufferSamples() const { return deviceBufferSamples_; }

private:
    void writerMain();
    bool shouldEnd() const;
    void logDeviceFailure(const char* when);
    void closeDevice();

    std::atomic<bool> opened_{false};
    std::unique_ptr<platform::PcmStream> pcm_;
    std::vector<std::int16_t> pcmArea_;
    std::thread writer_;
    // A mix into the ring is under way; cleared by onAudioPolled.
    std::atomic<bool> pollOutstanding_{false};
    OndrixSemaphore pollDone_;
};
