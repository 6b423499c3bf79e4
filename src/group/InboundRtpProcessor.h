// InboundRtpProcessor: the receive side of one talker (one SSRC) of an audio
// group. It follows the talker's identity from the 1912 header extension,
// finds talk spurts and the start and end of the talker's transmission,
// decodes every packet on arrival, conceals short sequence gaps, keeps the
// decoded packets in an adaptive jitter buffer and plays them out when the
// speaker (or the bridge) pulls audio from it as an IAudioSource. While the
// group keeps a timeline, each talk spurt of the talker becomes a timeline
// event holding its decoded audio.
//
// Parts: the talker's identity is a TalkerState and the queue with its limits
// and statistics a JitterQueue, both guarded by this processor's mutex; the
// processor decodes, conceals gaps, finds talk spurts, records the timeline
// and tells the group what changed.
//
// Units: queue depths, limits and thresholds are samples of the engine's
// internal format (owner's internalSamplesPerMs per ms); timestamps, the
// late-timestamp range and the jitter's timestamp term are in the RTP clock
// of the talker's codec (its timestamp units per ms).
//
// Threads: process, the inactivity test, the resets, the RTCP alias and
// logStats run on "engineMainQ"; pollSourceAudio and getMixTraits on the
// mixing thread. One mutex serialises process, pollSourceAudio, the
// inactivity test, logStats and destruction. Lock order: a speaker's source
// list, then this mutex, never the reverse. The timeline's locks and its
// quota manager's are never taken under it: a talk spurt's timeline event is
// begun, updated, written to and ended (which may write its file) on
// "engineMainQ" once the mutex is released, and the timeline state belongs to
// "engineMainQ" alone. The drained notification, too, is made after the
// mutex is released, on the mixing thread.
//
// Network input never aborts: a queue whose sample count no longer matches
// its packets logs an error line and is reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/IAudioSource.h"
#include "config/RtpProfile.h"
#include "foundation/RefPtr.h"
#include "group/JitterQueue.h"
#include "group/RtpHeaderExtension.h"
#include "group/TalkerState.h"

class IDecoder;
class IInboundRtpOwner;
class RtpPacket;
class TimelineEvent;
namespace Rtp {
struct RtpLayout;
}

class InboundRtpProcessor final : public IAudioSource {
public:
    // Results of process.
    enum Result : std::int32_t {
        kHandled = 0,
        kTagMismatch = 4,
        kNoPayload = 5,
        kNoDecoder = 6,
        kDecodeFailed = 7,
        kNoPacket = 8,
        kNotLoaded = 9,
        kDecoderStartFailed = 10,
        kLate = 11,
        kNotInserted = 12,
        kIgnored = 16,
    };

    // What one packet changed. txEnded is read as the caller's view on entry
    // and written back.
    struct Changes {
        bool inserted = false;
        bool flagsChanged = false;
        bool priorityChanged = false;
        bool aliasChanged = false;
        bool nodeIdChanged = false;
        bool txEnded = false;
        bool rxRestarted = false;
        bool transactionIdChanged = false;
    };

    // Talker information of the 1912 extension as stored.
    using Talker = RtpTalker;
    // Buffering statistics and state, read under the lock.
    using Stats = JitterQueue::Stats;

    // Processors alive in the process (the engine's limit compares it).
    static std::int64_t liveCount() { return liveCount_.load(); }

    // How the group receives the talker: set at construction, and again
    // when a zombie is revived for it.
    struct Config {
        // The subchannel tag the talker's packets must carry (0: none).
        std::uint16_t rxTag = 0;
        // Queue decoded audio for playout (a speaker or a bridge pulls it);
        // off, each packet is decoded and let go.
        bool queueing = true;
        // Pass the talker's 1912 extensions to the owner (bridging).
        bool reportToGroup = false;
        // A priority that replaces the talker's own (0: the talker's).
        std::uint8_t forcedPriority = 0;
        // 0: the alias override stands in for a missing alias; 1: "SSRC" and
        // the SSRC in 12 upper-case hexadecimal digits.
        std::int32_t aliasMode = 0;
        // At most 16 characters, space padded; null or empty: none.
        const char* aliasOverride = nullptr;
        // The talker's name from RTCP (see setRtcpAlias); null: none.
        const char* rtcpAlias = nullptr;
        // Each talk spurt becomes a timeline event of the owner.
        bool timelineRecording = false;
    };

    // Reads ONDRIX_PLC, ONDRIX_JB_LOG_DETAILED and
    // ONDRIX_RTP_CSV_LOG_BASE_NAME (the CSV file is that name + "-<ssrc>"),
    // and the owner's system flags.
    InboundRtpProcessor(IInboundRtpOwner& owner, std::uint32_t ssrc, const ConfigurationObjects::RtpProfile& profile);
    InboundRtpProcessor(IInboundRtpOwner& owner, std::uint32_t ssrc, const ConfigurationObjects::RtpProfile& profile,
                        const Config& config);
    ~InboundRtpProcessor() override;

    InboundRtpProcessor(const InboundRtpProcessor&) = delete;
    InboundRtpProcessor& operator=(const InboundRtpProcessor&) = delete;

    // Applies `config` ("engineMainQ").
    void configure(const Config& config);
    // What may change while the talker is heard ("engineMainQ").
    void setRxTag(std::uint16_t tag) { rxTag_ = tag; }
    void setReportToGroup(bool on) { reportToGroup_ = on; }
    void setQueueingEnabled(bool on) { queueing_ = on; }
    // On: each talk spurt from here on becomes a timeline event of the owner
    // (beginReceivedTalkSpurt). Off: the current event ends and nothing more
    // is recorded.
    void setTimelineRecording(bool on);

    // A 16-character alias field as text: up to its first NUL, trailing
    // blanks removed, invalid UTF-8 replaced.
    static std::string aliasText(const std::uint8_t* alias) { return TalkerState::aliasText(alias); }
    // A node id as braced UUID text; empty when all zero.
    static std::string nodeIdText(const std::uint8_t* nodeId) { return TalkerState::nodeIdText(nodeId); }

    // One received RTP packet of this SSRC and its layout, which the layout
    // parser has read from it. Returns a Result; `changes` tells the group
    // what moved.
    std::int32_t process(const std::uint8_t* bytes, std::size_t length, const Rtp::RtpLayout& layout,
                         Changes& changes);
    // The same, parsing the layout itself: kNotLoaded when the bytes are not
    // an RTP packet.
    std::int32_t process(const std::uint8_t* bytes, std::size_t length, Changes& changes);

    // IAudioSource (mixing thread).
    void getMixTraits(bool& muted, int& leftPercent, int& rightPercent, int& gainPercent) override;
    std::uint64_t pollSourceAudio(std::int16_t* out, std::uint64_t maxSamples, bool mixInto) override;

    // True when the group may retire the processor at `nowMs`. May release a
    // queue in mode jmReleaseOnTxEnd.
    bool isInactive(std::uint64_t nowMs);
    // A zombie revived: talker state cleared, queue statistics restarted.
    void resetTalkerState();
    void onTransitionedToZombieState();
    // The talker's alias from an RTCP CNAME (at most 16 characters).
    void setRtcpAlias(const char* name);
    void logStats();

    std::uint32_t ssrc() const { return ssrc_; }
    const char* logTag() const { return tag_; }
    // Talker information ("engineMainQ").
    const Talker& talker() const { return talkerState_.talker(); }
    std::uint8_t priority() const { return talkerState_.talker().priority; }
    bool isTxEnded() const { return talkerState_.isTxEnded(); }
    bool isSignalled() const { return talkerState_.isSignalled(); }
    // The talker is one of the group's "ignoreSources": none of its packets
    // is heard ("engineMainQ").
    bool isIgnored() const { return ignored_; }
    std::int32_t manufacturedAliasType() const { return talkerState_.manufacturedAliasType(); }

    // Flags the group sets; read by the mixing thread.
    void setSilenced(bool on) { silenced_ = on; }
    bool isSilenced() const { return silenced_; }
    void setMuted(bool on) { muted_ = on; }
    bool isMuted() const { return muted_; }
    void setAnnounced(bool on) { announced_ = on; }
    bool isAnnounced() const { return announced_; }
    void setZombieExpiryMs(std::uint64_t ms) { zombieExpiryMs_ = ms; }
    std::uint64_t zombieExpiryMs() const { return zombieExpiryMs_; }

    // The group routed a packet of this SSRC here at `nowMs`, whatever
    // became of it ("engineMainQ"; kept across zombie and revival).
    void noteHeard(std::uint64_t nowMs) {
        ++heardCount_;
        lastHeardMs_ = nowMs;
    }
    std::uint64_t heardCount() const { return heardCount_; }
    std::uint64_t lastHeardMs() const { return lastHeardMs_; }
    // True while the talker is being heard, so the receive budget never
    // takes its processor ("engineMainQ", of a processor that is not a
    // zombie): its audio reached the mix (announced), it has been heard more
    // than once, and it either has audio queued or is in a transmission it
    // signalled (started and not ended). A talker heard once is not yet
    // playing: a packet is some 20 ms of audio, and a flood of one-packet
    // SSRCs must not pin the budget.
    bool isPlaying() const;

    Stats stats() const;

private:
    // process under the mutex: the steps below, in order; a step that
    // refuses the packet ends it with its Result.
    std::int32_t processLocked(const std::uint8_t* bytes, std::size_t length, const Rtp::RtpLayout& layout,
                               Changes& changes);
    // A talker ignored once stays ignored.
    bool isTalkerIgnored();
    // The packet's 1912 extension, if valid, updates the talker; `packetTag`
    // is its subchannel tag (0 without one). False when the owner ignores
    // the talker it names.
    bool takeTalkerInformation(const std::uint8_t* bytes, const Rtp::RtpLayout& layout, Changes& changes,
                               std::uint16_t& packetTag);
    // What the talker's start, end or restart means for playout.
    void followTransition(TalkerState::Transition transition, Changes& changes);
    // A decoder for `payloadType`, made (and the queue reset) when the talker
    // switches codecs or sends its first packet.
    std::int32_t ensureDecoder(std::uint8_t payloadType);
    // The wire bytes in a pooled packet, decoded later.
    std::int32_t loadPacket(const std::uint8_t* bytes, std::size_t length, RtpPacket*& packet);
    // Concealment frames for a gap of 1 to kMaxConcealedGap packets before
    // the arrival.
    void concealGapBefore(const JitterQueue::Arrival& arrival, std::uint8_t payloadType);
    void concealGap(std::uint16_t highest, std::uint32_t highestTimestamp, std::uint32_t step,
                    std::uint32_t missing, std::uint8_t payloadType);
    // The queue is overfull and the arrival starts no new spurt: refused
    // (and its marker counted) before it is loaded or decoded.
    bool refuseOverfull(const JitterQueue::Arrival& arrival);
    // The marker bit or the sequence and timestamp start a new talk spurt.
    bool startsTalkSpurt(const JitterQueue::Arrival& arrival);
    void writeCsv(const JitterQueue::Arrival& arrival);
    // Step of an inserted packet, under the mutex: its decoded audio copied
    // for recordTimeline.
    void keepForTimeline(const RtpPacket* packet, std::int32_t decoded);
    // After the mutex is released: the talk spurt's event begun or updated
    // with `changes`, and the kept audio written to it.
    void recordTimeline(const Changes& changes);
    void endTimelineEvent();
    void openCsv();

    IInboundRtpOwner& owner_;
    const std::uint32_t ssrc_;
    char tag_[64] = {};

    TalkerState talkerState_;
    JitterQueue queue_;

    // "engineMainQ" only, outside the mutex.
    bool timelineRecording_ = false;
    RefPtr<TimelineEvent> timelineEvent_;
    // The decoded audio of the packet just inserted, waiting for the mutex
    // to be released; its storage is reused from packet to packet.
    std::vector<std::int16_t> timelineAudio_;
    bool timelinePending_ = false;

    std::unique_ptr<IDecoder> decoder_;
    std::uint8_t decoderPayloadType_ = 0;

    bool queueing_ = true;
    std::atomic<bool> silenced_{false};
    std::atomic<bool> muted_{false};
    bool reportToGroup_ = false;
    bool plc_ = true;
    bool detailed_ = false;
    std::FILE* csv_ = nullptr;
    bool ignored_ = false;
    std::uint16_t rxTag_ = 0;
    // Marked packets in a row. Only a packet with a clear marker restarts
    // the count (a queue reset does not), so a sender that marks every packet
    // begins a few spurts and is then heard.
    std::uint32_t consecutiveMarkers_ = 0;
    // The talker announced its end and its queue has not yet drained.
    std::atomic<bool> endOfTxPending_{false};
    std::atomic<bool> announced_{false};

    std::uint64_t lastActivityMs_ = 0;
    // When the talker's start bit last arrived (0: none since its end).
    std::uint64_t txStartMs_ = 0;
    std::uint64_t zombieExpiryMs_ = 0;
    // "engineMainQ" only: see noteHeard.
    std::uint64_t heardCount_ = 0;
    std::uint64_t lastHeardMs_ = 0;

    mutable std::mutex mutex_;

    static std::atomic<std::int64_t> liveCount_;
};
