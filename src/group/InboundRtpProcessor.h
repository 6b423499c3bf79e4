// InboundRtpProcessor: the receive side of one talker (one SSRC) of an audio
// group. It follows the talker's identity from the 1912 header extension,
// finds talk spurts and the start and end of the talker's transmission,
// decodes every packet on arrival, conceals short sequence gaps, keeps the
// decoded packets in an adaptive jitter buffer and plays them out when the
// speaker (or the bridge) pulls audio from it as an IAudioSource. While the
// group keeps a timeline, each talk spurt of the talker becomes a timeline
// event holding its decoded audio.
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
// list, then this mutex, never the reverse; the timeline's locks may be taken
// under it. The drained notification is made, and a timeline event is ended
// (which may write its file), after the mutex is released.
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
#include "group/RtpHeaderExtension.h"

class IDecoder;
class IInboundRtpOwner;
class RtpPacket;
class TimelineEvent;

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
    struct Talker {
        bool valid = false;
        std::uint16_t flags = 0;
        std::uint8_t priority = 0;
        std::uint8_t alias[Rtp::kAliasLength] = {};
        std::uint8_t nodeId[Rtp::kNodeIdLength] = {};
        std::uint32_t transactionId = 0;
        bool specializerPresent = false;
        std::uint16_t specializer = 0;
    };

    // Buffering statistics and state, read under the lock.
    struct Stats {
        std::uint64_t packetsReceived = 0;
        std::uint64_t packetsLost = 0;
        std::uint64_t packetsDiscarded = 0;
        std::uint64_t samplesTrimmed = 0;
        std::uint64_t underruns = 0;
        std::uint64_t overflows = 0;
        double jitterMs = 0;
        std::uint64_t samplesInQueue = 0;
        std::uint64_t packetsInQueue = 0;
        std::uint64_t minSamples = 0;
        std::uint64_t maxSamples = 0;
        std::uint64_t releaseThreshold = 0;
        bool released = false;
    };

    // Processors alive in the process (the engine's limit compares it).
    static std::int64_t liveCount() { return liveCount_.load(); }

    // Reads ONDRIX_PLC, ONDRIX_JB_LOG_DETAILED and
    // ONDRIX_RTP_CSV_LOG_BASE_NAME (the CSV file is that name + "-<ssrc>"),
    // and the owner's system flags.
    InboundRtpProcessor(IInboundRtpOwner& owner, std::uint32_t ssrc, const ConfigurationObjects::RtpProfile& profile);
    ~InboundRtpProcessor() override;

    InboundRtpProcessor(const InboundRtpProcessor&) = delete;
    InboundRtpProcessor& operator=(const InboundRtpProcessor&) = delete;

    // Set by the group right after construction ("engineMainQ").
    void setRxTag(std::uint16_t tag) { rxTag_ = tag; }
    void setQueueingEnabled(bool on) { queueing_ = on; }
    void setReportToGroup(bool on) { reportToGroup_ = on; }
    void setForcedPriority(std::uint8_t priority) { forcedPriority_ = priority; }
    // 0: the alias override stands in for a missing alias; 1: "SSRC" and the
    // SSRC in 12 upper-case hexadecimal digits.
    void setAliasMode(std::int32_t mode) { aliasMode_ = mode; }
    // 16 characters, space padded.
    void setAliasOverride(const char* alias);
    // On: each talk spurt from here on becomes a timeline event of the owner
    // (beginReceivedTalkSpurt). Off: the current event ends and nothing more
    // is recorded.
    void setTimelineRecording(bool on);

    // A 16-character alias field as text: up to its first NUL, trailing
    // blanks removed, invalid UTF-8 replaced.
    static std::string aliasText(const std::uint8_t* alias);
    // A node id as braced UUID text; empty when all zero.
    static std::string nodeIdText(const std::uint8_t* nodeId);

    // One received RTP packet of this SSRC (the layout parser has accepted
    // it). Returns a Result; `changes` tells the group what moved.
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
    const Talker& talker() const { return talker_; }
    std::uint8_t priority() const { return talker_.priority; }
    bool isTxEnded() const { return txEnded_; }
    bool isSignalled() const { return signalled_; }
    std::int32_t manufacturedAliasType() const { return manufacturedAliasType_; }

    // Flags the group sets; read by the mixing thread.
    void setSilenced(bool on) { silenced_ = on; }
    bool isSilenced() const { return silenced_; }
    void setMuted(bool on) { muted_ = on; }
    bool isMuted() const { return muted_; }
    void setAnnounced(bool on) { announced_ = on; }
    bool isAnnounced() const { return announced_; }
    void setZombieExpiryMs(std::uint64_t ms) { zombieExpiryMs_ = ms; }
    std::uint64_t zombieExpiryMs() const { return zombieExpiryMs_; }

    Stats stats() const;

private:
    std::int32_t processLocked(const std::uint8_t* bytes, std::size_t length, Changes& changes);
    // Step of an inserted packet: the talk spurt's event begun or updated,
    // and `count` decoded samples written to it.
    void recordTimeline(const Changes& changes, const std::int16_t* pcm, std::uint64_t count);
    // Hands the current event to the caller, who ends it once the mutex is
    // released.
    RefPtr<TimelineEvent> takeTimelineEvent();

    struct Entry {
        RtpPacket* packet = nullptr;
        std::uint64_t arrivalMs = 0;
        std::uint16_t sequence = 0;
        std::uint32_t timestamp = 0;
        // A concealment frame standing in for a missing packet.
        bool concealed = false;
    };

    void resetQueueNoLock();
    void returnToBuffering();
    void releaseQueue(const char* label, bool information);
    void recomputeLimits();
    std::uint64_t releaseThreshold() const;
    void trimQueueIfNecessary();
    std::uint64_t concealGap(std::uint16_t highest, std::uint32_t highestTimestamp, std::uint32_t step,
                             std::uint32_t missing, std::uint8_t payloadType);
    void releaseConcealment();
    void applyExtension(const Rtp::ParsedHeaderExtension& extension, Changes& changes);
    void manufactureAlias(Changes& changes);
    bool sampleCountsBroken(const char* which);
    void logState(const char* label, int level) const;
    // The "#JBSI#" queue summary, when the system flags ask for it.
    void logSummary(const char* label) const;
    void logSettings(const char* label) const;
    void openCsv();

    IInboundRtpOwner& owner_;
    const std::uint32_t ssrc_;
    char tag_[64] = {};
    ConfigurationObjects::RtpProfile profile_;
    const std::uint32_t spm_;

    bool timelineRecording_ = false;
    RefPtr<TimelineEvent> timelineEvent_;

    std::unique_ptr<IDecoder> decoder_;
    std::uint8_t decoderPayloadType_ = 0;
    bool hasDecoder_ = false;
    std::uint16_t tsPerMs_ = 8;

    bool queueing_ = true;
    std::uint8_t forcedPriority_ = 0;
    std::atomic<bool> silenced_{false};
    std::atomic<bool> muted_{false};
    bool reportToGroup_ = false;
    std::int32_t aliasMode_ = 0;
    std::uint8_t aliasOverride_[Rtp::kAliasLength] = {};
    bool plc_ = true;
    bool detailed_ = false;
    bool summaries_ = false;
    std::FILE* csv_ = nullptr;
    bool ignored_ = false;

    Talker talker_;
    // The alias field as the talker last sent it (talker_.alias may hold a
    // manufactured one).
    std::uint8_t receivedAlias_[Rtp::kAliasLength] = {};
    std::uint16_t rxTag_ = 0;
    std::int32_t manufacturedAliasType_ = 0;
    bool aliasUpdated_ = false;
    bool signalled_ = false;
    bool txEnded_ = false;
    // The talker announced its end and its queue has not yet drained.
    std::atomic<bool> endOfTxPending_{false};
    std::atomic<bool> announced_{false};

    std::uint64_t lastActivityMs_ = 0;
    std::uint64_t txStartMs_ = 0;
    std::uint64_t zombieExpiryMs_ = 0;
    std::uint64_t highestArrivalMs_ = 0;
    std::uint64_t lastPollMs_ = 0;
    std::uint64_t clipStartMs_ = 0;

    // Oldest first. A contiguous array: inserts in the middle are rare
    // (reordering) and the storage is reused without allocating.
    std::vector<Entry> queue_;
    std::vector<RtpPacket*> concealment_;
    RtpPacket* playing_ = nullptr;
    bool released_ = false;
    std::uint64_t samplesInQueue_ = 0;
    std::uint64_t min_ = 0;
    std::uint64_t max_ = 0;

    bool hasHighest_ = false;
    std::uint16_t highestSeq_ = 0;
    std::uint32_t highestTs_ = 0;
    bool hasLastExtracted_ = false;
    std::uint16_t lastExtractedSeq_ = 0;
    std::uint32_t lastExtractedTs_ = 0;
    // Marked packets in a row. Only a packet with a clear marker restarts
    // the count (a queue reset does not), so a sender that marks every packet
    // begins a few spurts and is then heard.
    std::uint32_t consecutiveMarkers_ = 0;
    std::int64_t lateSeqRange_ = 0;
    std::int64_t lateTsRange_ = 0;

    std::uint64_t packetsReceived_ = 0;
    std::uint64_t packetsLost_ = 0;
    std::uint64_t packetsDiscarded_ = 0;
    std::uint64_t trimmed_ = 0;
    std::uint64_t underruns_ = 0;
    std::uint64_t overflows_ = 0;
    double jitter_ = 0;
    double averagePollMs_ = 0;
    std::uint64_t pollCount_ = 0;
    std::uint64_t polledSamples_ = 0;
    std::uint64_t continuousPlayoutMs_ = 0;
    std::int64_t underrunCountdown_ = 0;

    mutable std::mutex mutex_;

    static std::atomic<std::int64_t> liveCount_;
    static std::atomic<std::uint32_t> recomputations_;
};
