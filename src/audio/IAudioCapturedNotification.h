// IAudioCapturedNotification: a capture target of a microphone (AudioInput):
// a transmitting group or a file recording.
//
// A target names the encoder it wants (codec id, framing, block count,
// option); the microphone shares one encoder among the targets that want the
// same (codec id, framing, block count). When it subscribes, a target learns
// its encoder's packet parameters once (onAudioCaptureProvidedInfo); then,
// for every captured block, it is offered the conditioned PCM
// (onAudioCapturePreEncode) and receives the encoder's packets
// (onAudioCaptureEncoded).
//
// Every call comes from the engine's main executor ("engineMainQ"); the
// pointers are valid only during the call. A target must not subscribe to or
// unsubscribe from a microphone inside these calls (post a task instead).
#pragma once

#include <cstdint>

class IAudioCapturedNotification {
public:
    virtual ~IAudioCapturedNotification() = default;

    // The block at the internal format after noise suppression, voice
    // detection and gain control; `vad` is 0 (no detector), 2 (voice) or 3
    // (no voice). True when the target wants the block encoded: when no
    // target of a microphone answers true, nothing is encoded or dumped.
    virtual bool onAudioCapturePreEncode(const std::int16_t* samples, std::uint64_t count, int vad) = 0;

    // One encoded packet of `bytes` bytes standing for `samples` samples
    // (each codec says whether codec or internal samples).
    virtual void onAudioCaptureEncoded(const std::uint8_t* frame, std::uint64_t bytes, std::uint64_t samples,
                                       int vad) = 0;

    // The encoder the target wants: codec id (0 is invalid), framing in ms,
    // frames per packet (above 0: the framing is ignored) and the codec
    // option (DTX where the codec has it). Asked once, when subscribing.
    virtual std::uint32_t getEncoderId() = 0;
    virtual int getFramingMs() = 0;
    virtual int getBlockCount() = 0;
    virtual bool getEncoderOption() = 0;

    // The subscribed encoder's parameters, once per subscription.
    virtual void onAudioCaptureProvidedInfo(std::uint16_t payloadType, std::uint16_t rtpTsMultiplier,
                                            std::uint16_t framingMs, std::uint16_t blockCount,
                                            double packetMs) = 0;
};
