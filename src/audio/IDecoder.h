// IDecoder: a codec's decoding side. Turns one RTP payload into PCM at the
// engine's internal format.
//
// Calling order: construct; the factory sets the payload type, the own format
// and the internal format; start; decode per packet, and conceal per missing
// packet when hasPlc is true; stop and delete. When the codec format differs
// from the internal one, start creates a resampler (codec to internal format)
// and every decode converts its output.
//
// A decoder writes at most the caller's capacity, whatever the payload: the
// part of a payload that would not fit is dropped with an error line.
//
// A decoder is owned by one talker's receive processor and used from one
// thread at a time.
#pragma once

#include <cstdint>

#include "audio/AudioEntity.h"

class IDecoder : public AudioEntity {
public:
    // decodeStatus values, set by every decode and conceal call.
    enum DecodeStatus : std::int32_t {
        kDecodeOk = 0,
        // The codec could not decode the payload or has no codec state.
        kDecodeFailed = 1,
        // The resampler produced no samples.
        kDecodeResampledNothing = 2,
    };

    // `logTag` must outlive the decoder (a literal).
    explicit IDecoder(const char* logTag);
    ~IDecoder() override;

    // Succeeds without a resampler when the codec format equals the internal
    // one, else creates one from the codec to the internal format. False when
    // a format is not positive or the resampler cannot be made.
    bool start() override;
    // Nothing by default.
    void stop() override;

    // Decodes one payload into `out` (room for `capacity` samples) at the
    // internal format; returns the samples written, never negative.
    virtual std::int32_t decode(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                std::uint64_t capacity) = 0;
    // Whether conceal synthesises audio for lost packets. False by default.
    virtual bool hasPlc() const;
    // Audio standing in for one lost packet; by default none (0).
    virtual std::uint64_t conceal(std::int16_t* out, std::uint64_t capacity);

    virtual std::int32_t getCodecSamplingRate() const = 0;
    virtual std::int32_t getCodecChannels() const = 0;

    std::int32_t getDecodeStatus() const { return decodeStatus_; }

    void setRtpPayloadType(std::uint16_t payloadType) { rtpPayloadType_ = payloadType; }
    std::uint16_t getRtpPayloadType() const { return rtpPayloadType_; }

protected:
    void setDecodeStatus(std::int32_t status) { decodeStatus_ = status; }
    const char* logTag() const { return logTag_; }

    // For start overrides, once the codec state exists: runs IDecoder::start
    // and, when it fails, stop (dropping that state); returns its result.
    bool finishStart();

    // How many codec-format samples a decode call may write to the caller's
    // `out` (room for `capacity` samples), where finishDecode converts them
    // in place: `wanted`, what the payload holds, or fewer so that the
    // samples and their conversion fit; when fewer, an error line names the
    // payload's `payloadBytes`.
    std::uint64_t decodeRoom(std::uint64_t capacity, std::uint64_t wanted, std::uint64_t payloadBytes);

    // Converts the `n` codec samples at the start of `out` to the internal
    // format in place and returns the samples now in `out`; sets
    // decodeStatus 2 when the resampler yields nothing.
    std::int32_t finishDecode(std::int16_t* out, std::uint64_t n, std::uint64_t capacity);

private:
    const char* logTag_;
    std::uint16_t rtpPayloadType_ = 0;
    std::int32_t decodeStatus_ = kDecodeOk;
};
