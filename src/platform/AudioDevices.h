// Sound hardware: listing the machine's PCM devices and streaming 16-bit
// interleaved PCM to or from one of them. What the engine relies on:
//
//   - enumerateAudioDevices lists the devices of one direction as records
//     the engine files in its audio device registry: nothing at all on a
//     machine without a sound card (never an error); otherwise first the
//     system's default device (hardware id "-1", the default flag set), then
//     each card device, whose hardware id is the name that opens it with
//     format conversion.
//   - pcmNameForHardwareId turns a hardware id into the device name to open.
//   - PcmStream opens a device at the format the engine asks for (the
//     platform converts to what the hardware takes), with a ring of
//     periodCount periods of periodFrames frames, and moves whole blocks: a
//     write waits for room, a read for data. A device without a clock of its
//     own (a discarding or file device) is paced at its nominal rate, so a
//     device thread never spins. interrupt() wakes a blocked call from any
//     thread.
//
// No logging: failures are reported through failedCall(), errorCode() and
// errorText(), which the caller logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct AudioDeviceInfo {
    // The text that selects the device (see pcmNameForHardwareId).
    std::string hardwareId;
    // A readable name: card and device.
    std::string name;
    bool isDefault = false;
};

// Appends the devices of one direction (`outputs`: playback, else capture).
void enumerateAudioDevices(bool outputs, std::vector<AudioDeviceInfo>& devices);

// "" and "-1": the system's default device; a decimal index: the listed
// card device of that index (in enumerateAudioDevices order, the default
// not counted; "" when there is none); any other text names a device itself
// (for example "null", or a card device's hardware id).
std::string pcmNameForHardwareId(const std::string& hardwareId, bool output);

class PcmStream {
public:
    enum class Direction { kPlayback, kCapture };
    enum class Result {
        kOk,
        // interrupt() was called; so are the calls after it until close.
        kInterrupted,
        // The device failed; failedCall() and errorText() tell how.
        kFailed,
    };

    PcmStream();
    // Closes the device.
    ~PcmStream();

    PcmStream(const PcmStream&) = delete;
    PcmStream& operator=(const PcmStream&) = delete;

    // Opens `name` for signed 16-bit little-endian interleaved samples at
    // `rate` Hz and `channels` channels, with periodCount periods of
    // periodFrames frames, and makes it ready (a capture device starts
    // capturing). False when the device cannot be opened at that format.
    bool open(const std::string& name, Direction direction, std::int32_t rate, std::int32_t channels,
              std::uint64_t periodFrames, std::uint32_t periodCount);

    // Playback: waits until the device has room for `frames` frames.
    Result waitForRoom(std::uint64_t frames);
    // Writes all `frames` frames, waiting for room as needed; recovers from
    // underruns.
    Result write(const std::int16_t* samples, std::uint64_t frames);
    // Reads exactly `frames` frames, waiting for data; recovers from
    // overruns.
    Result read(std::int16_t* samples, std::uint64_t frames);

    // Wakes a thread waiting in one of the calls above. Any thread.
    void interrupt();

    // Drops what is queued and closes the device. The owner, after every
    // thread using the stream has left it.
    void close();

    bool isOpen() const { return handle_ != nullptr; }

    // After a failure: the device call that failed (an ALSA function name),
    // its negative error number and its text.
    const char* failedCall() const { return failedCall_; }
    int errorCode() const { return errorCode_; }
    const std::string& errorText() const { return errorText_; }

private:
    Result fail(const char* call, int code);
    // The write or read loop, by the stream's direction.
    Result transfer(std::int16_t* samples, std::uint64_t frames);
    // Waits for the device or an interrupt, at most `timeoutMs`.
    Result waitForDevice(int timeoutMs);
    // Keeps a clockless device at its nominal rate.
    Result pace(std::uint64_t frames, bool blocked);
    bool sleepInterruptibly(std::int64_t ns);

    void* handle_ = nullptr;  // snd_pcm_t
    int wakeFd_ = -1;
    std::atomic<bool> interrupted_{false};
    Direction direction_ = Direction::kPlayback;
    std::int32_t rate_ = 0;
    std::int32_t channels_ = 0;
    std::uint64_t bufferFrames_ = 0;
    // Pacing: frames moved since the anchor time (monotonic ns).
    std::uint64_t anchorNs_ = 0;
    std::uint64_t framesSinceAnchor_ = 0;
    // A call had to wait for the device since the last pacing step.
    bool blockedSincePace_ = false;
    const char* failedCall_ = "";
    int errorCode_ = 0;
    std::string errorText_;
};

}  // namespace platform
