// IEncoder: a codec's encoding side. Takes PCM at the engine's internal format
// (appendPcm) and produces one RTP payload per encode call.
//
// Calling order: construct; the factory sets the payload type, the own format
// (setSamplingRate, setChannels) and the internal format; then setFramingMs,
// setBlockCount, start; per captured block appendPcm followed by encode until
// it returns 0; finally stop and delete.
//
// start, stop, reset and encode belong to this class: they check the
// encoder's state and arguments, keep the pending PCM, convert each packet's
// input to the codec format and consume it. A codec supplies its steps:
//   encodePacket            codes one packet's samples (every codec)
//   getCodecSamplingRate,   the codec format
//   getCodecChannels
//   startCodec, stopCodec   make and release the codec state
//   acceptFramingMs         the framing the codec takes for the one asked for
//   largestPacketBytes      the packet size start checks against the output area
// and, where a codec differs from the framing arithmetic below, the packet
// geometry (inputSamplesPerPacket, codecSamplesPerPacket) and getPacketMs.
// A codec that keeps its own PCM (PacketRule::kCodecFramed) also takes
// appendPcm and resetCodec.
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
#include <optional>

#include "audio/AudioEntity.h"
#include "foundation/SmartBuffer.h"

class IEncoder : public AudioEntity {
public:
    // Size of the output area every caller of encode supplies; no encoder
    // writes more.
    static constexpr std::uint64_t kMaxPacketBytes = 4096;
    // RTP timestamp units per ms of an 8 kHz clock, every codec's unless it
    // sets another.
    static constexpr std::uint16_t kDefaultRtpTsMultiplier = 8;

    // Where a codec's packets come from.
    enum class PacketRule {
        // From the pending PCM; a packet whose input does not convert to
        // exactly one packet of codec samples is dropped (its input consumed,
        // "abandoned %zu samples due to resampling" at debug level).
        kDropMismatched,
        // From the pending PCM; while the input converts to fewer codec
        // samples than a packet holds, it stays pending and is converted again
        // on the next call. A packet the codec codes into nothing stays
        // pending as well.
        kHoldShort,
        // The codec keeps its own PCM (its appendPcm takes it) and frames its
        // own packets at the internal format: encode asks it for the next one.
        kCodecFramed,
    };

    // `logTag` must outlive the encoder (a literal).
    IEncoder(const char* logTag, PacketRule rule);
    ~IEncoder() override;

    // Makes the codec state (startCodec), checks that the framing's packets
    // fit the output area (largestPacketBytes), then keeps an existing
    // resampler, needs none when the codec format equals the internal one, or
    // creates one from the internal to the codec format. Any failure (a
    // format that is not positive, a resampler that cannot be made) stops the
    // encoder and returns false, with an error line.
    bool start() final;
    // Releases the codec state (stopCodec). encode codes nothing until the
    // next successful start.
    void stop() final;
    // Drops the pending PCM, and what the codec holds (resetCodec).
    void reset() final;

    // Appends to the pending PCM. A null `samples` with a count reserves room,
    // with 0 frees the buffer. `vad` (0, 2 voice, 3 no voice) is for encoders
    // that use it.
    virtual void appendPcm(const std::int16_t* samples, std::uint64_t count, int vad);

    // Encodes one packet from the pending PCM into `out` (kMaxPacketBytes of
    // room) and returns its bytes; `outSamples` receives the samples the
    // packet stands for (each codec says whether codec or internal samples),
    // 0 with a 0 result. 0 when there is not enough PCM or nothing was
    // produced; also while the encoder is not started, and then the pending
    // PCM is dropped (a codec without state never holds input).
    std::uint64_t encode(std::uint8_t* out, std::uint64_t& outSamples);

    // Packet duration in ms: the framing the codec accepts for `ms`
    // (acceptFramingMs); also sets the buffer ms.
    void setFramingMs(std::uint16_t ms);
    std::uint16_t getFramingMs() const { return framingMs_; }
    // Codec frames per packet, for codecs that count frames.
    void setBlockCount(std::uint16_t count) { blockCount_ = count; }
    std::uint16_t getBlockCount() const { return blockCount_; }
    // RTP timestamp units per ms of audio.
    void setRtpTsMultiplier(std::uint16_t multiplier) { rtpTsMultiplier_ = multiplier; }
    std::uint16_t getRtpTsMultiplier() const { return rtpTsMultiplier_; }

    // Drops the first min(n, pending) samples of the pending PCM.
    void consume(std::uint64_t n);

    virtual std::int32_t getCodecSamplingRate() const = 0;
    virtual std::int32_t getCodecChannels() const = 0;
    // framingMs as a real number.
    virtual double getPacketMs() const;

    void setRtpPayloadType(std::uint16_t payloadType) { rtpPayloadType_ = payloadType; }
    std::uint16_t getRtpPayloadType() const { return rtpPayloadType_; }

    // Samples appended and not yet encoded.
    std::uint64_t pendingSamples() const { return pending_.length(); }

protected:
    // One packet for encodePacket: `codecSamples` samples at the codec
    // format, converted from `inputSamples` of pending input. A codec may
    // overwrite the samples as it codes them (they are the pending PCM or the
    // resample buffer, consumed after the call), except when it returns 0
    // under kHoldShort. Empty for a codec that frames its own packets.
    struct Packet {
        std::int16_t* samples = nullptr;
        std::uint64_t codecSamples = 0;
        std::uint64_t inputSamples = 0;
    };

    // Codes `packet` into `out` (kMaxPacketBytes of room) and returns the
    // bytes written. `outSamples` arrives set to the packet's codec samples;
    // a codec that reports another count sets it. After the call the packet's
    // input is consumed (except as kHoldShort says).
    virtual std::uint64_t encodePacket(const Packet& packet, std::uint8_t* out, std::uint64_t& outSamples) = 0;

    // Makes the codec state, with the codec's lines; false when it cannot be
    // made. None by default.
    virtual bool startCodec();
    // Releases the codec state, if any. Codecs call it from their destructor.
    virtual void stopCodec();
    // Drops what the codec holds besides the pending PCM. Nothing by default.
    virtual void resetCodec();
    // The framing the codec takes when `ms` is asked for; `ms` by default.
    virtual std::uint16_t acceptFramingMs(std::uint16_t ms) const;
    // The bytes of the largest packet the current framing makes, which start
    // (and each encode) checks against kMaxPacketBytes; 0 when the framing
    // makes no packets. None by default: the codec bounds its packets itself.
    virtual std::optional<std::uint64_t> largestPacketBytes() const;
    // The framing arithmetic above by default.
    virtual std::uint64_t inputSamplesPerPacket() const;
    virtual std::uint64_t codecSamplesPerPacket() const;

    const char* logTag() const { return logTag_; }

private:
    // The next packet from the pending PCM, by the packet rule; false when
    // there is none to code now.
    bool takePacket(Packet& packet);
    // The resampler part of start.
    bool prepareResampler();
    // The packet-size part of start: true when the framing's packets fit.
    bool packetsFitOutput() const;

    const char* logTag_;
    PacketRule rule_;
    bool started_ = false;
    std::uint16_t rtpPayloadType_ = 0;
    std::uint16_t framingMs_ = 0;
    std::uint16_t blockCount_ = 0;
    SmartBuffer<std::int16_t> pending_;
    std::uint16_t rtpTsMultiplier_ = kDefaultRtpTsMultiplier;
};
