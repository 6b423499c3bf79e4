// IEncoder: a codec's encoding side. Takes PCM at the engine's internal format
// (appendPcm) and produces one RTP payload per encode call.
//
// Calling order: construct; the factory sets the payload type, the own format
// (setSamplingRate, setChannels) and the internal format; then setFramingMs,
// setBlockCount, start; per captured block appendPcm followed by encode until
// it returns 0; finally stop and delete.
//
// Framing, with the own format (descriptor) and integer arithmetic:
//   input samples per packet = (samplingRate / 100) x channels x (framingMs / 10)
//   codec samples per packet = (framingMs / 10) x (codec rate / 100) x codec channels
// When the codec format differs from the internal one, start creates a
// resampler (internal to codec format) and each packet's input is converted
// before it is coded.
//
// An encoder is owned by one user and used from one thread at a time (the
// engine's main executor).
#pragma once

#include <cstdint>

#include "audio/AudioEntity.h"
#include "foundation/SmartBuffer.h"

class IEncoder : public AudioEntity {
public:
    // Size of the output area every caller of encode supplies; no encoder
    // writes more.
    static constexpr std::uint64_t kMaxPacketBytes = 4096;

    // `logTag` must outlive the encoder (a literal).
    explicit IEncoder(const char* logTag);
    ~IEncoder() override;

    // Succeeds at once when a resampler exists, without one when the codec
    // format equals the internal one, else creates one from the internal to
    // the codec format. False when a format is not positive or the resampler
    // cannot be made.
    bool start() override;
    // Nothing by default.
    void stop() override;
    // Drops the pending PCM.
    void reset() override;

    // Appends to the pending PCM. A null `samples` with a count reserves room,
    // with 0 frees the buffer. `vad` (0, 2 voice, 3 no voice) is for encoders
    // that use it.
    virtual void appendPcm(const std::int16_t* samples, std::uint64_t count, int vad);

    // Encodes one packet from the pending PCM into `out` (kMaxPacketBytes of
    // room) and returns its bytes; `outSamples` receives the samples the
    // packet stands for (each codec says whether codec or internal samples).
    // 0 when there is not enough PCM or nothing was produced.
    virtual std::uint64_t encode(std::uint8_t* out, std::uint64_t& outSamples) = 0;

    // Packet duration in ms; by default also the buffer ms. Codecs restrict
    // the values they accept.
    virtual void setFramingMs(std::uint16_t ms);
    virtual std::uint16_t getFramingMs() const;
    // Codec frames per packet, for codecs that count frames.
    virtual void setBlockCount(std::uint16_t count);
    virtual std::uint16_t getBlockCount() const;
    // RTP timestamp units per ms of audio.
    virtual void setRtpTsMultiplier(std::uint16_t multiplier);
    virtual std::uint16_t getRtpTsMultiplier() const;

    // Drops the first min(n, pending) samples of the pending PCM.
    virtual void consume(std::uint64_t n);

    virtual std::int32_t getCodecSamplingRate() const = 0;
    virtual std::int32_t getCodecChannels() const = 0;
    // framingMs as a real number.
    virtual double getPacketMs() const;

    void setRtpPayloadType(std::uint16_t payloadType) { rtpPayloadType_ = payloadType; }
    std::uint16_t getRtpPayloadType() const { return rtpPayloadType_; }

    // Samples appended and not yet encoded.
    std::uint64_t pendingSamples() const { return pending_.length(); }

protected:
    std::uint64_t inputSamplesPerPacket() const;
    std::uint64_t codecSamplesPerPacket() const;

    const std::int16_t* pendingData() const { return pending_.data(); }
    SmartBuffer<std::int16_t>& pending() { return pending_; }
    const char* logTag() const { return logTag_; }

    // For codecs that drop a packet whose input does not convert to exactly
    // one packet of codec samples. When a packet's input is pending, returns
    // the packet's codec samples (converted when there is a resampler) and
    // sets `inputSamples` to the input they came from, which the caller
    // consumes once it has coded them. Returns null, consuming nothing, while
    // less is pending; returns null after consuming the input (with a debug
    // line) when the conversion yields another count or the packet would
    // exceed `maxCodecSamples`; returns null and empties the pending PCM when
    // the framing makes no packets.
    const std::int16_t* takePacket(std::uint64_t maxCodecSamples, std::uint64_t& inputSamples);

    // For codecs that hold a packet's input until it converts to a whole
    // packet. When a packet's input is pending, returns the packet's codec
    // samples (converted when there is a resampler) and sets `inputSamples`
    // to the input they came from, which stays pending for the caller to
    // consume once it has coded them. Returns null while less is pending,
    // when the framing makes no packets, or when the resampler yields fewer
    // codec samples than a packet holds (the same input is converted again
    // on the next call).
    const std::int16_t* holdPacket(std::uint64_t& inputSamples);

    // For start overrides, once the codec state exists: runs IEncoder::start
    // and, when it fails, stop (dropping that state); returns its result.
    bool finishStart();
    // The same for codecs of fixed packet size, first checking that one
    // packet of `packetBytes` fits the output area (packetFitsOutput).
    bool finishStart(std::uint64_t packetBytes);

    // True when one packet of `packetBytes` fits the caller's output area
    // and is not empty; otherwise logs an error naming the framing.
    bool packetFitsOutput(std::uint64_t packetBytes) const;

private:
    const char* logTag_;
    std::uint16_t rtpPayloadType_ = 0;
    std::uint16_t framingMs_ = 0;
    std::uint16_t blockCount_ = 0;
    SmartBuffer<std::int16_t> pending_;
    std::uint16_t rtpTsMultiplier_ = 8;
};
