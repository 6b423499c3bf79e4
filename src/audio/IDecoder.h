// IDecoder: a codec's decoding side. Turns one RTP payload into PCM at the
// engine's internal format.
//
// Calling order: construct; the factory sets the payload type, the own format
// and the internal format; start; decode per packet, and conceal per missing
// packet when hasPlc is true; stop and delete. When the codec format differs
// from the internal one, start creates a resampler (codec to internal format)
// and every decode converts its output.
//
// start, stop, reset, decode and conceal belong to this class: they reset the
// decode status, check the arguments and convert what the codec decoded to
// the internal format in the caller's buffer. A codec supplies its steps:
//   decodePacket            decodes one payload at the codec format (every codec)
//   getCodecSamplingRate,   the codec format
//   getCodecChannels
//   startCodec, stopCodec   make and release the codec state
// and, where it has them, hasPlc with concealPacket, and resetCodec.
//
// A decoder writes at most the caller's capacity, whatever the payload: the
// part of a payload that would not fit is dropped with an error line. Such
// complaints about a payload go through a rate-limited log, the decoder's
// own or one its owner shares among its decoders.
//
// A decoder is owned by one talker's receive processor and used from one
// thread at a time.
#pragma once

#include <cstdint>

#include "audio/AudioEntity.h"
#include "foundation/RateLimitedLog.h"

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

    // The format decodePacket and concealPacket write.
    enum class OutputFormat {
        // The codec format, which this class converts to the internal one.
        kCodec,
        // Already the internal format: the codec converts its own output.
        kInternal,
    };

    // `logTag` must outlive the decoder (a literal).
    explicit IDecoder(const char* logTag, OutputFormat output = OutputFormat::kCodec);
    ~IDecoder() override;

    // Makes the codec state (startCodec), then needs no resampler when the
    // codec format equals the internal one, or creates one from the codec to
    // the internal format. Any failure (a format that is not positive, a
    // resampler that cannot be made) stops the decoder and returns false.
    bool start() final;
    // Releases the codec state (stopCodec).
    void stop() final;
    // Drops what the codec holds (resetCodec).
    void reset() final;

    // Decodes one payload into `out` (room for `capacity` samples) at the
    // internal format; returns the samples written (0 for a null payload or
    // `out`), never more than `capacity`. decodeStatus is 0 unless the codec
    // failed (1) or the conversion yielded nothing (2).
    std::int32_t decode(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out, std::uint64_t capacity);
    // Whether conceal synthesises audio for lost packets. False by default.
    virtual bool hasPlc() const;
    // Audio standing in for one lost packet, at most `capacity` samples at
    // the internal format; none without concealment.
    std::uint64_t conceal(std::int16_t* out, std::uint64_t capacity);

    virtual std::int32_t getCodecSamplingRate() const = 0;
    virtual std::int32_t getCodecChannels() const = 0;

    std::int32_t getDecodeStatus() const { return decodeStatus_; }

    // Where the complaints about payloads go from now on; it must outlive the
    // decoder and be used on the decoder's thread only. Null: the decoder's
    // own.
    void setPayloadLog(RateLimitedLog* log) { payloadLog_ = log != nullptr ? log : &ownPayloadLog_; }

    void setRtpPayloadType(std::uint16_t payloadType) { rtpPayloadType_ = payloadType; }
    std::uint16_t getRtpPayloadType() const { return rtpPayloadType_; }

protected:
    // Decodes `payload` (not null; `length` may be 0) into `out` (not null)
    // and returns the samples written at the output format, which the caller
    // converts in place: at most what decodeRoom allows for `capacity`. Sets
    // decodeStatus 1 when the codec fails.
    virtual std::int32_t decodePacket(const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                      std::uint64_t capacity) = 0;
    // The samples of one lost packet, written as decodePacket writes; 0 (by
    // default) for none.
    virtual std::uint64_t concealPacket(std::int16_t* out, std::uint64_t capacity);

    // Makes the codec state, with the codec's lines; false when it cannot be
    // made. None by default.
    virtual bool startCodec();
    // Releases the codec state, if any. Codecs call it from their destructor.
    virtual void stopCodec();
    // Drops what the codec holds between packets. Nothing by default.
    virtual void resetCodec();

    void setDecodeStatus(std::int32_t status) { decodeStatus_ = status; }
    const char* logTag() const { return logTag_; }
    // For lines about a payload, which a sender can provoke with every packet.
    RateLimitedLog& payloadLog() { return *payloadLog_; }

    // How many codec-format samples decodePacket may write to the caller's
    // `out` (room for `capacity` samples), where they are converted in place:
    // `wanted`, what the payload holds, or fewer so that the samples and
    // their conversion fit; when fewer, an error line names the payload's
    // `payloadBytes`.
    std::uint64_t decodeRoom(std::uint64_t capacity, std::uint64_t wanted, std::uint64_t payloadBytes);

private:
    // Converts the `n` codec samples at the start of `out` to the internal
    // format in place and returns the samples now in `out`; sets
    // decodeStatus 2 when the resampler yields nothing.
    std::int32_t convertOutput(std::int16_t* out, std::uint64_t n, std::uint64_t capacity);
    // The resampler part of start.
    bool prepareResampler();

    const char* logTag_;
    OutputFormat output_;
    std::uint16_t rtpPayloadType_ = 0;
    std::int32_t decodeStatus_ = kDecodeOk;
    RateLimitedLog ownPayloadLog_;
    RateLimitedLog* payloadLog_ = &ownPayloadLog_;
};
