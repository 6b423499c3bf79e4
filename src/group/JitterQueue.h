// JitterQueue: the decoded packets of one talker waiting to be played, oldest
// first, with the adaptive limits that decide when playout starts (the
// release threshold), how deep the queue may grow before it is trimmed, and
// the statistics those limits learn from (loss, jitter, underruns, the
// mixer's request sizes). It also remembers the highest sequence number
// received and the last one played, which place late, duplicate and
// reordered packets.
//
// A queue starts buffering; it is released (playout runs) once it holds the
// release threshold, when the talker ends in mode jmReleaseOnTxEnd, on an
// overflow or a trim, and returns to buffering when a pull finds it empty.
//
// Units: depths, limits and thresholds are samples of the engine's internal
// format (the owner's internalSamplesPerMs per ms); sequence numbers and
// timestamps are as on the wire, timestamps in the RTP clock of the talker's
// codec.
//
// Threads: owned by one InboundRtpProcessor and used only under its mutex:
// packets go in on "engineMainQ", the mixing thread pulls. The storage grows
// with the queue (a talker that never queued costs next to nothing) and is
// then reused: nothing allocates once it has reached its working size. A count
// of queued samples that no longer matches the packets logs an error line
// and resets the queue; network input never aborts the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "config/RtpProfile.h"

class IInboundRtpOwner;
class RtpPacket;

class JitterQueue {
public:
    // The longest sequence gap filled with concealment frames.
    static constexpr std::uint16_t kMaxConcealedGap = 10;

    // Buffering statistics and state.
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

    // A decoded packet on its way in.
    struct Arrival {
        RtpPacket* packet = nullptr;
        std::uint16_t sequence = 0;
        std::uint32_t timestamp = 0;
        bool marker = false;
        std::uint64_t nowMs = 0;
    };

    // Where place() put an arriving packet.
    enum class Order : std::uint8_t {
        // Before the last packet played: discarded.
        kLate,
        // A duplicate, or no place for it: discarded.
        kRefused,
        // Into an empty queue, after the newest packet, or between two.
        kFirst,
        kInOrder,
        kOutOfOrder,
    };

    // How pulled audio is delivered.
    struct Delivery {
        // Added into the destination with saturation instead of copied.
        bool mixInto = false;
        // Zeros (copy) or nothing (mix) instead of the talker's audio.
        bool muted = false;
        // Nothing written, and nothing counted as produced.
        bool silenced = false;
        // Each piece also goes to the owner (bridging).
        bool reportToOwner = false;
    };

    // `logTag` is borrowed and outlives the queue. The queue starts empty and
    // buffering, without diagnostic lines.
    JitterQueue(IInboundRtpOwner& owner, std::uint32_t ssrc, const char* logTag,
                const ConfigurationObjects::RtpProfile& profile);
    ~JitterQueue();

    JitterQueue(const JitterQueue&) = delete;
    JitterQueue& operator=(const JitterQueue&) = delete;

    // Detailed "#JB#" lines and "#JBSI#" summaries from here on.
    void setLogging(bool detailed, bool summaries);
    // RTP timestamp units per ms of the talker's codec (8 until told).
    void setRtpClock(std::uint16_t timestampUnitsPerMs);
    const ConfigurationObjects::RtpProfile& profile() const { return profile_; }

    // Drops every packet and the sequence history; back to buffering. The
    // statistics that limits learn from stay, but jitter and overflows.
    void reset();
    // A new talker on this SSRC (a revived zombie): request sizes,
    // underruns and overflows forgotten, buffering, nothing played yet.
    void restartForNewTalker();
    // The talker ended or restarted its transmission: the next packet is not
    // measured against the last one played.
    void forgetLastPlayed();
    // Starts playout; `label` names the cause in the detailed line.
    void release(const char* label, bool information);

    // --- Arrival ("engineMainQ") ---

    bool hasHighest() const { return hasHighest_; }
    std::uint16_t highestSequence() const { return highestSeq_; }
    std::uint32_t highestTimestamp() const { return highestTs_; }
    // When the highest packet arrived (0: none since the last reset).
    std::uint64_t highestArrivalMs() const { return highestArrivalMs_; }
    double jitterMs() const { return jitter_; }

    // Concealment frames standing in for the packets missing before the one
    // arriving, in sequence order; queued with it, or released when it is
    // not appended.
    void addConcealment(RtpPacket* packet);
    std::size_t concealmentFrames() const { return concealment_.size(); }
    std::uint64_t concealedSamples() const { return concealedSamples_; }
    void dropConcealment();

    // Whether a packet cannot continue what was played: the same sequence
    // number with another timestamp, the same timestamp with another
    // sequence number, or out of the late ranges of the last packet played.
    bool startsNewSpurt(std::uint16_t sequence, std::uint32_t timestamp) const;
    // The queue plays and holds twice jitterMaxMs or more: an arriving
    // packet that starts no new spurt would only feed the trim, so it is
    // refused before it costs a decode. (A buffering queue is never
    // overfull: it has not reached its release threshold.)
    bool isOverfull() const;
    // A packet refused for isOverfull: counted as discarded.
    void refuseOverfull(std::uint16_t sequence, std::uint32_t timestamp);
    // The arrival's jitter against the highest packet, and the limits that
    // follow.
    void noteArrival(std::uint64_t nowMs, std::uint32_t timestamp);
    // Finds the arriving packet's place. A late or refused packet is
    // counted, released with the concealment frames, and logged; a packet
    // out of order is already in the queue (with `queueing`) when this
    // returns.
    Order place(const Arrival& arrival, bool queueing);
    // Takes a placed packet: counted as received, the highest moved, the
    // concealment frames and the packet appended (kFirst, kInOrder) with
    // `queueing`, released without.
    void commit(const Arrival& arrival, Order order, bool queueing);
    // After a queued packet: a released queue is trimmed; a buffering one is
    // released (and trimmed) once it holds the release threshold.
    void releaseOrTrim();

    // --- Playout (mixing thread) ---

    // The mixer's request of `maxSamples`, counted for the limits.
    void countPoll(std::uint64_t maxSamples);
    // Fills `out` from the packet being played and then the oldest queued
    // packets, up to `maxSamples` (more than 0); stops while buffering or
    // when the queue runs dry. Returns the samples produced.
    std::uint64_t pull(std::int16_t* out, std::uint64_t maxSamples, const Delivery& delivery);
    // Nothing queued and nothing being played.
    bool isDrained() const { return entries_.empty() && playing_ == nullptr; }

    // --- State ---

    bool isReleased() const { return released_; }
    // Samples or packets are still waiting.
    bool holdsAudio() const { return samplesInQueue_ > 0 || !entries_.empty(); }
    std::uint64_t packetsReceived() const { return packetsReceived_; }
    // The depth the diagnostic lines name "opt" (max over jitterMaxFactor).
    std::uint64_t optSamples() const;
    Stats stats() const;

    // "#JB#" state line; levels 0 to 3 are fatal, error, warning,
    // information, others debug.
    void logState(const char* label, int level) const;
    // "#JBSI#" summary, when summaries are on.
    void logSummary(const char* label) const;
    // The two "#JB# settings" lines.
    void logSettings(const char* label) const;

private:
    struct Entry {
        RtpPacket* packet = nullptr;
        std::uint64_t arrivalMs = 0;
        std::uint16_t sequence = 0;
        std::uint32_t timestamp = 0;
        // A concealment frame standing in for a missing packet.
        bool concealed = false;
    };

    void releasePackets();
    void returnToBuffering();
    void recomputeLimits();
    std::uint64_t releaseThreshold() const;
    // A packet before the last one played: counted, released, logged.
    bool dropIfLate(const Arrival& arrival);
    // Puts a packet arriving out of order before the entry at `position`
    // (with `queueing`), or in place of the concealment frame of its number.
    // False when the queue was reset for a count mismatch.
    bool insertBefore(std::size_t position, const Arrival& arrival, bool queueing);
    // After each queued packet: an overflow beyond jitterMaxMs, a queue held
    // too long above the clip level, or one deeper than its working mark
    // loses samples from its front, at most jitterMaxTrimMs at a time.
    void trimIfNecessary();
    std::uint64_t clipTarget(std::uint64_t toTrim);
    std::uint64_t gradualTarget() const;
    void dropOldestSamples(std::uint64_t toTrim);
    // Takes the oldest packet for playout; false (and the queue reset) when
    // the sample count is smaller than the packet.
    bool takeOldest();
    void countPlayedOut(std::uint64_t requested, std::uint64_t consumed);
    // The count of queued samples disagrees with the packets.
    void resetAfterCountMismatch(const char* which);

    IInboundRtpOwner& owner_;
    const std::uint32_t ssrc_;
    const char* const tag_;
    const ConfigurationObjects::RtpProfile profile_;
    const std::uint32_t spm_;
    std::uint16_t tsPerMs_ = 8;
    bool detailed_ = false;
    bool summaries_ = false;

    // Oldest first. A contiguous array: inserts in the middle are rare
    // (reordering) and the storage is reused without allocating.
    std::vector<Entry> entries_;
    std::vector<RtpPacket*> concealment_;
    std::uint64_t concealedSamples_ = 0;
    RtpPacket* playing_ = nullptr;
    bool released_ = false;
    std::uint64_t samplesInQueue_ = 0;
    std::uint64_t min_ = 0;
    std::uint64_t max_ = 0;
    std::uint64_t clipStartMs_ = 0;

    bool hasHighest_ = false;
    std::uint16_t highestSeq_ = 0;
    std::uint32_t highestTs_ = 0;
    std::uint64_t highestArrivalMs_ = 0;
    bool hasLastExtracted_ = false;
    std::uint16_t lastExtractedSeq_ = 0;
    std::uint32_t lastExtractedTs_ = 0;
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
    std::uint64_t lastPollMs_ = 0;
    std::uint64_t pollCount_ = 0;
    std::uint64_t polledSamples_ = 0;
    std::uint64_t continuousPlayoutMs_ = 0;
    std::int64_t underrunCountdown_ = 0;

    // Shared by every queue: picks the recomputations that log "periodic".
    static std::atomic<std::uint32_t> recomputations_;
};
