// Recording: one file recording of a microphone for the host. It subscribes
// itself to the microphone as a capture target, keeps the newest `maxMs`
// milliseconds (at most 60 s) in a fixed-size recording buffer at the
// engine's internal format, and writes them as an unsigned 16-bit PCM WAVE
// file (only "fmt " and "data") when it stops. A file name of exactly "null"
// records nothing and only reports power. While it runs, a microphone that
// tracks power gets one {"power": level} device event per captured block.
//
// The engine keeps it under the request id from beginFileRecording to
// endFileRecording (a recording whose start failed too). Threads: start,
// stop and destruction run on "engineMainQ"; captured blocks arrive there
// too (the capture pipeline's tasks); the buffer's own mutex covers the rest.
// Log tag "Recording".
#pragma once

#include <cstdint>
#include <string>

#include "audio/IAudioCapturedNotification.h"
#include "foundation/RefPtr.h"
#include "timeline/AudioRecordingBuffer.h"

class AudioInput;
class Engine;

class Recording : public IAudioCapturedNotification {
public:
    static constexpr std::uint64_t kMaxDurationMs = 60000;

    // Takes a reference on `microphone`.
    Recording(Engine& engine, AudioInput* microphone, std::string fileName, std::uint64_t maxMs);
    // Stops first (the file is written once, by whichever comes first).
    ~Recording() override;
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Refuses an empty file name ("no file name specified for recording"),
    // more than 60000 ms ("no more than 60 seconds of recording is
    // allowed") and a microphone that cannot be subscribed
    // ("subscribeToAudioInput failed"), each an error line and false.
    bool start();
    // Unsubscribes; unless "null", writes the file. Only the first stop
    // after a successful start does anything.
    void stop();

    AudioInput* microphone() const { return microphone_.get(); }

    // IAudioCapturedNotification: PCM at 20 ms framing; nothing is encoded.
    bool onAudioCapturePreEncode(const std::int16_t* samples, std::uint64_t count, int vad) override;
    void onAudioCaptureEncoded(const std::uint8_t*, std::uint64_t, std::uint64_t, int) override {}
    std::uint32_t getEncoderId() override;
    int getFramingMs() override { return 20; }
    int getBlockCount() override { return 0; }
    bool getEncoderOption() override { return false; }
    void onAudioCaptureProvidedInfo(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, double) override {}

private:
    Engine& engine_;
    RefPtr<AudioInput> microphone_;
    const std::string fileName_;
    const std::uint64_t maxMs_;
    const bool noFile_;
    RefPtr<AudioRecordingBuffer> buffer_;
    bool subscribed_ = false;
};
