// IInboundRtpOwner: what an InboundRtpProcessor uses of the audio group that
// owns it. The Group implements it; tests implement it to drive a processor
// alone.
//
// Threads: everything is called on "engineMainQ" (from process, the
// inactivity test and the resets) except where an operation says "mixing
// thread": those come from pollSourceAudio and getMixTraits on the thread
// that mixes the speaker or the bridge, with the processor's lock held.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/RefPtr.h"
#include "group/RtpHeaderExtension.h"

class IDecoder;
class RateLimitedLog;
class RtpPacket;
class TimelineEvent;
struct TalkSpurtInfo;

class IInboundRtpOwner {
public:
    virtual ~IInboundRtpOwner() = default;

    // Monotonic milliseconds. Any thread.
    virtual std::uint64_t nowMs() const = 0;
    // Samples of the engine's internal format per millisecond (rate x
    // channels / 1000). Any thread.
    virtual std::uint32_t internalSamplesPerMs() const = 0;
    // The engine's system flags (ONDRIX_SYS_FLAGS_0); bit 0 asks for the
    // "#JBSI#" queue summaries. Read once, at construction.
    virtual std::uint64_t systemFlags() const = 0;

    // A received payload type as the group decodes it.
    virtual std::uint8_t translatePayloadType(std::uint8_t payloadType) const = 0;
    // Whether the group ignores the talker that `info` describes.
    virtual bool isSourceIgnored(const Rtp::ParsedHeaderExtension& info) const = 0;
    // A configured, not yet started decoder for `payloadType` and the RTP
    // timestamp units per ms of its codec's clock; null when there is none.
    virtual std::unique_ptr<IDecoder> createDecoder(std::uint8_t payloadType, std::uint16_t& rtpTsPerMs) = 0;
    // A pooled packet for the queue, or null when the pool refuses.
    virtual RtpPacket* allocateRtpPacket() = 0;
    // The decoded audio of each accepted packet (internal format), with the
    // processor's lock held: the owner only looks at it.
    virtual void onTalkerDecoded(std::uint32_t ssrc, const std::int16_t* samples, std::size_t count) = 0;

    // Bridging: the talker's header extension data as received, and
    // (mixing thread) each piece of audio it plays.
    virtual void onTalkerExtension(std::uint32_t ssrc, const std::uint8_t* data, std::size_t length) = 0;
    virtual void onTalkerAudio(std::uint32_t ssrc, const std::int16_t* samples, std::size_t count) = 0;

    // Mixing thread: the rules' traits for this talker (alias, node id,
    // SSRC); false when no rule names it.
    virtual bool talkerTraits(std::uint32_t ssrc, const std::uint8_t* alias, const std::uint8_t* nodeId,
                              bool& muted, int& leftPercent, int& rightPercent, int& gainPercent) const = 0;
    // Mixing thread: the group's receive traits when no rule applies.
    virtual void groupTraits(bool& muted, int& leftPercent, int& rightPercent, int& gainPercent) const = 0;
    // Mixing thread, after the lock is released: the talker's queue has
    // played out after its end of transmission. The owner posts the news.
    virtual void onProcessorDrained(std::uint32_t ssrc) = 0;

    // Lines a talker provokes at will, limited per owner and kind (not per
    // talker, so a thousand SSRCs get one line): the queue overflowing, the
    // talker switching codecs, a gap that could not be concealed (a talker
    // leaves gaps at will, and a flood empties the packet pool). With the
    // processor's lock held.
    enum class TalkerLine : std::uint8_t { kQueueOverflow, kCodecSwitch, kConcealment };
    virtual RateLimitedLog& talkerLineLog(TalkerLine line) = 0;

    // The timeline event of a talk spurt received from `talker` (direction
    // and talker details filled in; the owner adds the recording settings),
    // reported as started, with a reference for the caller, who ends it.
    // Null when the owner keeps no timeline. Called, like every use of the
    // event, without the processor's lock.
    virtual RefPtr<TimelineEvent> beginReceivedTalkSpurt(const TalkSpurtInfo& talker) = 0;
};
