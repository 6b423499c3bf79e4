/*
 * Holds the RTP packets of one stream in sequence order and hands their samples to a polling
 * reader once enough are queued. An arrival goes through noteArrival(), then place(), which finds
 * its position, then commit(), which updates the counts, and releaseOrTrim(), which opens the
 * queue or shortens it. On the other side pull() drains one packet at a time, and takeOldest()
 * supplies the next or sends the queue back to buffering. Both sides meet in entries_,
 * samplesInQueue_ and released_. Measured jitter, losses, underruns and poll sizes feed
 * recomputeLimits(), whose min_ and max_ steer release and trimming.
 */
#include "group/JitterQueue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/SampleMath.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLog.h"
#include "group/IInboundRtpOwner.h"
#include "group/RtpPacket.h"
#include "group/WireBytes.h"

// Shared by all queues, so the periodic state log in recomputeLimits() goes to whichever queue
// makes each sixteenth call.
std::atomic<std::uint32_t> JitterQueue::recomputations_{0};

namespace {

// Depth assumed before the mixer's requests are known (ms).
constexpr std::uint64_t kDefaultOptMs = 600;
// The least average poll interval the release threshold assumes (ms).
constexpr double kMinPollIntervalMs = 60;
// Once this many polls are counted the average request size starts over, so it follows a reader
// that changes its request size.
constexpr std::uint64_t kPollStatsRestart = 1000;
// A gap of this length or longer between two polls is left out of the average interval, since one
// long pause would distort it.
constexpr std::uint64_t kPollIntervalLimitMs = 10000;
// Beyond this many times jitterMaxMs the queue takes no more packets: the
// trim, at most jitterMaxTrimMs per packet, has fallen behind the arrivals.
constexpr std::uint64_t kOverfullFactor = 2;

const char* modeName(std::int32_t mode) {
    switch (mode) {
        case ConfigurationObjects::jmStandard:
            return "jmStandard";
        case ConfigurationObjects::jmLowLatency:
            return "jmLowLatency";
        case ConfigurationObjects::jmReleaseOnTxEnd:
            return "jmReleaseOnTxEnd";
        default:
            return "?";
    }
}

// Both kLate and kRefused end in the default text, as neither puts the packet in the queue.
const char* orderName(JitterQueue::Order order) {
    switch (order) {
        case JitterQueue::Order::kFirst:
            return "first";
        case JitterQueue::Order::kInOrder:
            return "in_order";
        case JitterQueue::Order::kOutOfOrder:
            return "out_of_order";
        default:
            return "no_insert";
    }
}

// The RTP header carries the sequence number in bytes 2 and 3 and the timestamp in bytes 4 to 7,
// both big-endian.
std::uint16_t sequenceOf(const RtpPacket* packet) { return Wire::loadBe16(packet->data() + 2); }
std::uint32_t timestampOf(const RtpPacket* packet) { return Wire::loadBe32(packet->data() + 4); }

}  // namespace

// spm_ is kept at one or more because countPlayedOut() and logState() divide by it.
JitterQueue::JitterQueue(IInboundRtpOwner& owner, std::uint32_t ssrc, const char* logTag,
                         const ConfigurationObjects::RtpProfile& profile)
    : owner_(owner),
      ssrc_(ssrc),
      tag_(logTag),
      profile_(profile),
      spm_(std::max<std::uint32_t>(1, owner.internalSamplesPerMs())) {
    // Set here because reset() leaves the underrun count and its countdown alone.
    underrunCountdown_ = profile_.jitterUnderrunReductionAger;
    reset();
}

JitterQueue::~JitterQueue() {
    dropConcealment();
    releasePackets();
}

void JitterQueue::setLogging(bool detailed, bool summaries) {
    detailed_ = detailed;
    summaries_ = summaries;
}

// A rate of zero falls back to 8 units per ms. The late timestamp range is derived from the rate
// in reset(), while noteArrival() reads the rate directly.
void JitterQueue::setRtpClock(std::uint16_t timestampUnitsPerMs) {
    tsPerMs_ = timestampUnitsPerMs > 0 ? timestampUnitsPerMs : 8;
}

// --- State ---

void JitterQueue::releasePackets() {
    // The packet being played has already left entries_, so it needs its own release.
    if (playing_ != nullptr) {
        playing_->release();
        playing_ = nullptr;
    }
    for (Entry& entry : entries_) {
        entry.packet->release();
    }
    entries_.clear();
    samplesInQueue_ = 0;
}

// Empties the queue and forgets the stream position, but keeps the received, lost, discarded and
// trimmed totals, the underruns and the poll statistics. returnToBuffering() comes last because it
// recomputes the limits from jitter_, which has to be cleared by then.
void JitterQueue::reset() {
    if (detailed_) {
        logSettings("restart");
    }
    dropConcealment();
    releasePackets();
    released_ = false;
    lateSeqRange_ = profile_.latePacketSequenceRange;
    // Converted to RTP timestamp units for startsNewSpurt(): 500 ms at 8 units per ms gives 4000.
    lateTsRange_ = static_cast<std::int64_t>(profile_.latePacketTimestampRangeMs) * tsPerMs_;
    hasHighest_ = false;
    highestSeq_ = 0;
    highestTs_ = 0;
    highestArrivalMs_ = 0;
    forgetLastPlayed();
    jitter_ = 0;
    overflows_ = 0;
    clipStartMs_ = 0;
    returnToBuffering();
}

// Keeps the queued packets and the jitter estimate, but closes the release gate and drops the
// playout position, so the next talker's numbers are not judged against the previous one's. min_
// and max_ follow at the next recomputeLimits().
void JitterQueue::restartForNewTalker() {
    pollCount_ = 0;
    polledSamples_ = 0;
    underruns_ = 0;
    overflows_ = 0;
    released_ = false;
    forgetLastPlayed();
}

// With hasLastExtracted_ false, the checks for late packets, new spurts, duplicates of the played
// packet and gaps at playout are all skipped until takeOldest() sets a new position.
void JitterQueue::forgetLastPlayed() {
    hasLastExtracted_ = false;
    lastExtractedSeq_ = 0;
    lastExtractedTs_ = 0;
}

// Queued packets stay; playout just waits for releaseThreshold() again. A caller that counts an
// underrun must do so first, so that the recomputed limits include it.
void JitterQueue::returnToBuffering() {
    released_ = false;
    if (detailed_) {
        LOGE(tag_, "#JB# ------> return to buffering");
    }
    recomputeLimits();
}

// The flag picks the log level: 3 is info, 4 is debug.
void JitterQueue::release(const char* label, bool information) {
    released_ = true;
    if (detailed_) {
        logState(label, information ? 3 : 4);
    }
}

// samplesInQueue_ is a running total kept beside entries_, and a disagreement cannot be repaired
// in place. The reset releases every packet held, so callers must return at once and not touch an
// entry they were working on.
void JitterQueue::resetAfterCountMismatch(const char* which) {
    LOGE(tag_, "out-of-sync [%s] detected in jitter buffer - resetting", which);
    reset();
}

// --- Limits ---

void JitterQueue::recomputeLimits() {
    // Base depth is twice the average request, doubled again by the first underrun. With 160
    // samples per poll it is 320 without underruns and 640 after one. Before any poll the
    // profile's value or the default stands in.
    std::uint64_t opt = 0;
    if (pollCount_ > 0) {
        opt = (polledSamples_ / pollCount_) * (underruns_ + 1) * 2;
    } else if (profile_.jitterForceTrimAtMs > 0) {
        opt = static_cast<std::uint64_t>(profile_.jitterForceTrimAtMs) * spm_;
    } else {
        opt = kDefaultOptMs * spm_;
    }
    // Polls that asked for no samples, or an average rounded down to zero, would otherwise leave
    // no base depth.
    if (opt == 0) {
        opt = kDefaultOptMs * spm_;
    }
    const std::uint64_t maxMs = static_cast<std::uint64_t>(std::max(0, profile_.jitterMaxMs));
    // Two thirds of the maximum, leaving room above min_ before the forced trim at jitterMaxMs.
    // 900 ms at 16 samples per ms gives 9600 samples.
    const std::uint64_t cap = maxMs * spm_ * 2 / 3;
    // Each lost packet adds 2 ms of depth, up to 40 ms, which is reached at 20 losses.
    const std::uint64_t lossTerm = packetsLost_ > 0 ? std::min<std::uint64_t>(40, 2 * packetsLost_) * spm_ : 0;
    const double jitterTerm = std::min(static_cast<double>(maxMs), 5 * jitter_) * spm_;
    std::uint64_t min = opt + lossTerm + static_cast<std::uint64_t>(jitterTerm);
    min = std::min(min, cap);
    // The floor is applied after the cap, so a jitterMinMs above two thirds of jitterMaxMs wins
    // here.
    min = std::max<std::uint64_t>(min, static_cast<std::uint64_t>(std::max(0, profile_.jitterMinMs)) * spm_);
    // From the second underrun on, the depth is also multiplied by the underrun count, then held
    // to the cap again.
    if (underruns_ > 1) {
        min = std::min(min * underruns_, cap);
    }
    min_ = min;
    max_ = min * static_cast<std::uint64_t>(std::max(0, profile_.jitterMaxFactor));
    // fetch_add returns the value before the addition, so adding one gives this call its own
    // number even when several queues count at once.
    if ((recomputations_.fetch_add(1) + 1) % 16 == 0 && detailed_) {
        logState("periodic", 4);
    }
}

// Works in milliseconds and converts at the end. An average poll of 20 ms is raised to 60, and
// jitter of 15 makes it 75 ms, or 1200 samples at 16 per ms, provided two thirds of jitterMaxMs is
// no lower and jitterMinMs no higher. The result does not exceed min_.
std::uint64_t JitterQueue::releaseThreshold() const {
    double t = averagePollMs_ > kMinPollIntervalMs ? averagePollMs_ : kMinPollIntervalMs;
    t = std::min(t + jitter_, static_cast<double>(profile_.jitterMaxMs) * 2 / 3);
    t = std::max(static_cast<double>(profile_.jitterMinMs), t);
    return std::min<std::uint64_t>(min_, static_cast<std::uint64_t>(t * spm_));
}

// Undoes the multiplication that made max_, so for a positive factor this equals min_. The divisor
// is at least one to allow for a factor of zero.
std::uint64_t JitterQueue::optSamples() const {
    return max_ / std::max<std::uint64_t>(1, profile_.jitterMaxFactor);
}

// --- Arrival ---

void JitterQueue::addConcealment(RtpPacket* packet) {
    // The queue takes over the packet, but it waits outside entries_ until the next real arrival
    // settles its fate: commit() queues it ahead of that packet, or dropConcealment() releases it.
    // Its samples are not yet part of samplesInQueue_.
    concealment_.push_back(packet);
    concealedSamples_ += packet->unreadSamples();
}

void JitterQueue::dropConcealment() {
    for (RtpPacket* packet : concealment_) {
        packet->release();
    }
    concealment_.clear();
    concealedSamples_ = 0;
}

// Tells whether an arrival belongs to a new stretch of speech rather than continuing what was
// played last. Has to be asked before place(), which would discard such a packet as late or
// duplicate.
bool JitterQueue::startsNewSpurt(std::uint16_t seq, std::uint32_t ts) const {
    if (!hasLastExtracted_) {
        return false;
    }
    if (seq == lastExtractedSeq_ && ts != lastExtractedTs_) {
        LOGD(tag_, "new talk spurt based on same sequence but different timestamp");
        return true;
    }
    if (ts == lastExtractedTs_ && seq != lastExtractedSeq_) {
        LOGD(tag_, "new talk spurt based on same timestamp but different sequence");
        return true;
    }
    // Last played minus arriving, so a positive value means the arrival lies behind; a normal step
    // forward is negative and stays within positive ranges. The signed casts carry it over
    // wraparound: last 2 and arriving 65534 give 4, not a huge jump.
    const auto tsDiff = static_cast<std::int64_t>(static_cast<std::int32_t>(lastExtractedTs_ - ts));
    const auto seqDiff = static_cast<std::int64_t>(static_cast<std::int16_t>(lastExtractedSeq_ - seq));
    if (tsDiff < lateTsRange_ && seqDiff < lateSeqRange_) {
        return false;
    }
    LOGD(tag_,
         "new talk spurt based on range difference in timestamp and/or sequence number, "
         "tsDiff=%lld/ts=%lld, l=%lld, seqDiff=%lld/l=%lld",
         static_cast<long long>(tsDiff), static_cast<long long>(ts), static_cast<long long>(lateTsRange_),
         static_cast<long long>(seqDiff), static_cast<long long>(lateSeqRange_));
    return true;
}

// Must run before commit() moves the highest packet forward, or an in-order arrival would be
// compared with itself. The estimate is the RTP interarrival jitter with a gain of 1/16: a packet
// 50 ms after the last one, with a timestamp 160 units on at 8 per ms, is 30 ms off and lifts the
// jitter from 0 to 1.875.
void JitterQueue::noteArrival(std::uint64_t now, std::uint32_t ts) {
    if (hasHighest_ && highestArrivalMs_ != 0) {
        const double transit = static_cast<double>(static_cast<std::int64_t>(now - highestArrivalMs_));
        // The signed difference lets a reordered packet have a negative span instead of one of
        // billions of units.
        const double span = static_cast<double>(static_cast<std::int32_t>(ts - highestTs_)) / tsPerMs_;
        const double d = std::fabs(transit - span);
        jitter_ += (d - jitter_) / 16;
    } else {
        jitter_ = 0;
    }
    recomputeLimits();
}

// Applies after release, when trimming is at work, and is switched off by a maximum of zero. With
// a cap of 16000 samples it refuses from 32000 on.
bool JitterQueue::isOverfull() const {
    const std::uint64_t cap = static_cast<std::uint64_t>(std::max(0, profile_.jitterMaxMs)) * spm_;
    return released_ && cap > 0 && samplesInQueue_ >= kOverfullFactor * cap;
}

// Takes header values and no packet, so there is nothing to release here.
void JitterQueue::refuseOverfull(std::uint16_t sequence, std::uint32_t timestamp) {
    ++packetsDiscarded_;
    if (detailed_) {
        LOGD(tag_, "#JB# pkt ssrc=0x%08X seq=%u ts=%u order=%s marker=%d siq=%zu", ssrc_, sequence, timestamp,
             orderName(Order::kRefused), 0, static_cast<std::size_t>(samplesInQueue_));
    }
}

// The signed timestamp difference handles wraparound, and an equal timestamp passes. When this
// returns true the packet and any waiting concealment have been released and must not be used
// again.
bool JitterQueue::dropIfLate(const Arrival& arrival) {
    if (!hasLastExtracted_ || static_cast<std::int32_t>(arrival.timestamp - lastExtractedTs_) >= 0) {
        return false;
    }
    dropConcealment();
    ++packetsDiscarded_;
    LOGW(tag_, "late packet (timestamp before already-extracted packet), discarding");
    arrival.packet->release();
    recomputeLimits();
    if (detailed_) {
        logState("late_packet_discarded", 2);
    }
    return true;
}

// Settles where an arrival belongs. For kFirst and kInOrder nothing is stored yet, as commit()
// appends the packet; for kOutOfOrder insertBefore() has already dealt with the entries. After
// kLate or kRefused the packet is released, so commit() must not follow.
JitterQueue::Order JitterQueue::place(const Arrival& arrival, bool queueing) {
    if (dropIfLate(arrival)) {
        return Order::kLate;
    }
    const std::uint16_t seq = arrival.sequence;
    Order order = Order::kRefused;
    if (hasLastExtracted_ && seq == lastExtractedSeq_) {
        // The packet already taken for playout (same timestamp, or a new
        // spurt would have begun before).
        LOGD(tag_, "duplicate packet %u, discarding", seq);
    } else if (entries_.empty()) {
        order = Order::kFirst;
    } else if (static_cast<std::int16_t>(seq - entries_.back().sequence) > 0) {
        // Comparing with the newest entry is enough for the usual case. The signed 16-bit
        // difference treats 2 as following 65535.
        order = Order::kInOrder;
    } else {
        std::size_t position = entries_.size();
        // Finds the first entry with the same or a later number, which keeps entries_ sorted when
        // the arrival goes in before it.
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].sequence == seq || static_cast<std::int16_t>(entries_[i].sequence - seq) > 0) {
                position = i;
                break;
            }
        }
        // A real entry with this number makes the arrival a duplicate, while a concealed one may
        // be replaced in insertBefore().
        if (position < entries_.size() && entries_[position].sequence == seq && !entries_[position].concealed) {
            LOGD(tag_, "duplicate packet %u, discarding", seq);
        } else if (position == entries_.size()) {
            // Reached when no entry counts as equal or later, for example against a single entry
            // exactly 32768 away, where the difference is negative in both directions.
            LOGD(tag_, "could not find an insertion point for this packet, discarding");
        } else if (!insertBefore(position, arrival, queueing)) {
            // insertBefore() has already released the packet and reset the queue; falling through
            // to the block below would release it twice.
            return Order::kRefused;
        } else {
            order = Order::kOutOfOrder;
        }
    }
    if (order == Order::kRefused) {
        ++packetsDiscarded_;
        arrival.packet->release();
        dropConcealment();
        if (detailed_) {
            LOGD(tag_, "#JB# pkt ssrc=0x%08X seq=%u ts=%u order=%s marker=%d siq=%zu", ssrc_, seq, arrival.timestamp,
                 orderName(order), arrival.marker ? 1 : 0, static_cast<std::size_t>(samplesInQueue_));
        }
    }
    return order;
}

bool JitterQueue::insertBefore(std::size_t position, const Arrival& arrival, bool queueing) {
    // Waiting concealment belongs in front of a packet appended at the end, and this one goes
    // further forward. Dropping it also zeroes concealedSamples_, so commit() adds just this
    // packet's samples.
    dropConcealment();
    const Entry arrived{arrival.packet, arrival.nowMs, arrival.sequence, arrival.timestamp, false};
    if (entries_[position].sequence != arrival.sequence) {
        if (queueing) {
            entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), arrived);
        }
        return true;
    }
    // The real packet arrived after its concealment was queued: it takes the
    // concealment's place.
    Entry& entry = entries_[position];
    // Read now rather than remembered from arrival, since trimming may have removed part of the
    // concealment since then.
    const std::uint64_t stale = entry.packet->unreadSamples();
    if (samplesInQueue_ < stale) {
        arrival.packet->release();
        resetAfterCountMismatch("2");
        return false;
    }
    // Takes out the concealment's samples; commit() adds those of the real packet afterwards.
    samplesInQueue_ -= stale;
    entry.packet->release();
    entry = arrived;
    // commit() counted the concealed packet as lost when queueing it, and its arrival takes that
    // back.
    if (packetsLost_ > 0) {
        --packetsLost_;
    }
    return true;
}

// Finishes what place() accepted and takes over the packet: it is either held in entries_ or
// released here. samplesInQueue_ grows here for appended and inserted packets alike.
void JitterQueue::commit(const Arrival& arrival, Order order, bool queueing) {
    RtpPacket* packet = arrival.packet;
    const std::uint16_t seq = arrival.sequence;
    const std::uint32_t ts = arrival.timestamp;
    const std::uint64_t now = arrival.nowMs;
    ++packetsReceived_;
    // Moves forward only, with wraparound, so a reordered packet does not become the reference for
    // the next jitter measurement.
    if (!hasHighest_ || static_cast<std::int16_t>(seq - highestSeq_) > 0) {
        hasHighest_ = true;
        highestSeq_ = seq;
        highestArrivalMs_ = now;
        highestTs_ = ts;
    }
    const bool appended = order != Order::kOutOfOrder;
    // Must be read before the concealment total is cleared and before the packet may be released
    // below.
    const std::uint64_t added = concealedSamples_ + packet->unreadSamples();
    if (appended) {
        if (queueing) {
            // Concealment goes in ahead of the packet that revealed the gap, marked so that a late
            // original can still replace it.
            for (RtpPacket* concealed : concealment_) {
                entries_.push_back(Entry{concealed, now, sequenceOf(concealed), timestampOf(concealed), true});
            }
            // Counted here because takeOldest() sees no gap in the sequence where concealment
            // fills it.
            packetsLost_ += concealment_.size();
            // entries_ owns these packets now, so the list is cleared without releasing them.
            concealment_.clear();
            concealedSamples_ = 0;
            entries_.push_back(Entry{packet, now, seq, ts, false});
        } else {
            dropConcealment();
            packet->release();
        }
    } else if (!queueing) {
        packet->release();
    }
    if (queueing) {
        samplesInQueue_ += added;
    }
    if (detailed_) {
        if (!appended) {
            LOGW(tag_, "#JB# pkt ssrc=0x%08X seq=%u ts=%u order=%s marker=%d siq=%zu", ssrc_, seq, ts,
                 orderName(order), arrival.marker ? 1 : 0, static_cast<std::size_t>(samplesInQueue_));
        } else {
            LOGD(tag_, "#JB# pkt ssrc=0x%08X seq=%u ts=%u order=%s marker=%d siq=%zu", ssrc_, seq, ts,
                 orderName(order), arrival.marker ? 1 : 0, static_cast<std::size_t>(samplesInQueue_));
        }
        char label[48];
        std::snprintf(label, sizeof(label), "add %zu", static_cast<std::size_t>(added));
        logState(label, 4);
    }
}

// While buffering, nothing is trimmed. The packet that meets the threshold opens the queue and is
// followed by a trim in the same call, since a burst may already have passed the limits.
void JitterQueue::releaseOrTrim() {
    if (released_) {
        trimIfNecessary();
    } else if (samplesInQueue_ >= releaseThreshold()) {
        release("------> release_queue", true);
        logSummary("process - releasing queue (threshold met)");
        trimIfNecessary();
    }
}

// Two kinds of trimming share this path. At the jitterMaxMs cap the queue is released and the
// excess is marked for removal regardless of mode; below it, clipping and gradual trimming apply
// under the conditions that follow.
void JitterQueue::trimIfNecessary() {
    const std::uint64_t cap = static_cast<std::uint64_t>(std::max(0, profile_.jitterMaxMs)) * spm_;
    const std::uint64_t perCall =
        profile_.jitterMaxTrimMs > 0 ? static_cast<std::uint64_t>(profile_.jitterMaxTrimMs) * spm_ : 0;
    std::uint64_t toTrim = 0;
    if (samplesInQueue_ >= cap) {
        released_ = true;
        ++overflows_;
        const double lossPct = packetsReceived_ > 0 ? static_cast<double>(packetsLost_) * 100.0 /
                                                          static_cast<double>(packetsReceived_)
                                                    : 0;
        if (detailed_) {
            logState("overflow_force_trim", 3);
        }
        owner_.talkerLineLog(IInboundRtpOwner::TalkerLine::kQueueOverflow)
            .write(ILogger::kWarning, tag_,
                   "jitter buffer overflow detected - forcing trim & release (underruns=%zu loss=%.1f%%)",
                   static_cast<std::size_t>(underruns_), lossPct);
        toTrim = samplesInQueue_ - cap;
    } else if (profile_.mode == ConfigurationObjects::jmReleaseOnTxEnd || perCall == 0 || underruns_ > 0) {
        // With an underrun on record the depth is left alone below the cap, until countPlayedOut()
        // or restartForNewTalker() brings the count to zero.
        return;
    }
    toTrim = clipTarget(toTrim);
    // The gradual trim is the mildest step, used when neither the cap nor the clip asked for
    // anything.
    if (toTrim == 0 && samplesInQueue_ < cap) {
        toTrim = gradualTarget();
    }
    if (perCall > 0) {
        // Spreads a large cut over several calls: with 160 samples allowed, an excess of 1000
        // loses 160 now and the rest stays for later calls.
        toTrim = std::min(toTrim, perCall);
    }
    dropOldestSamples(toTrim);
}

// Asks for a larger cut when the queue has stayed at or above the clip level for the whole hang
// time. clipStartMs_ of zero means the timer is not running, and one measurement below the level
// stops it. Otherwise the caller's amount is returned unchanged.
std::uint64_t JitterQueue::clipTarget(std::uint64_t toTrim) {
    if (profile_.jitterMaxExceededClipPerc <= 0) {
        return toTrim;
    }
    // For a max_ of 3200 and a setting of 25 the level is 4000 samples.
    const std::uint64_t clipLevel = max_ * static_cast<std::uint64_t>(profile_.jitterMaxExceededClipPerc + 100) / 100;
    if (samplesInQueue_ < clipLevel) {
        clipStartMs_ = 0;
        return toTrim;
    }
    const std::uint64_t now = owner_.nowMs();
    if (clipStartMs_ == 0) {
        clipStartMs_ = now;
    } else if (now - clipStartMs_ >= static_cast<std::uint64_t>(profile_.jitterMaxExceededClipHangMs)) {
        clipStartMs_ = 0;
        // Aims for the midpoint between min_ and max_. With 1600, 3200 and 4200 queued, middle is
        // 800 and the cut 1800, which leaves 2400. The comparison on the next line keeps the
        // unsigned subtraction from wrapping.
        const std::uint64_t middle = (max_ - min_) / 2;
        toTrim = samplesInQueue_ + middle > max_ ? samplesInQueue_ - max_ + middle : 0;
        LOGW(tag_, "samples in queue of %zu significantly exceeds max of %zu, should clip %zu samples",
             static_cast<std::size_t>(samplesInQueue_), static_cast<std::size_t>(max_),
             static_cast<std::size_t>(toTrim));
    }
    return toTrim;
}

// Low latency mode trims a share of the excess over optSamples(), the others a share of the
// midpoint mark. With min_ 1600, max_ 3200, 2500 queued and 10 percent, that is 90 samples against
// 240. Nothing is cut at or below the mark.
std::uint64_t JitterQueue::gradualTarget() const {
    const double fraction = static_cast<double>(profile_.jitterTrimPercentage) / 100.0;
    if (fraction <= 0) {
        return 0;
    }
    const std::uint64_t opt = optSamples();
    const bool low = profile_.mode == ConfigurationObjects::jmLowLatency;
    const std::uint64_t mark = low ? min_ : min_ + (max_ - min_) / 2;
    if (samplesInQueue_ <= mark || samplesInQueue_ <= opt) {
        return 0;
    }
    return static_cast<std::uint64_t>(fraction * static_cast<double>(low ? samplesInQueue_ - opt : mark));
}

void JitterQueue::dropOldestSamples(std::uint64_t toTrim) {
    std::uint64_t done = 0;
    // A packet may yield less than asked for, so the loop goes on to the next. Cutting 400 samples
    // from packets of 160 takes 160, 160 and 80, and the third packet stays at the front with the
    // remainder.
    while (done < toTrim) {
        // The amount was worked out from samplesInQueue_, so running out of packets first is
        // treated as a count mismatch.
        if (entries_.empty()) {
            resetAfterCountMismatch("1");
            return;
        }
        RtpPacket* oldest = entries_.front().packet;
        const std::uint64_t dropped = oldest->discardPcm(static_cast<std::size_t>(toTrim - done));
        if (samplesInQueue_ < dropped) {
            resetAfterCountMismatch("2");
            return;
        }
        samplesInQueue_ -= dropped;
        trimmed_ += dropped;
        done += dropped;
        if (oldest->unreadSamples() == 0) {
            oldest->release();
            entries_.erase(entries_.begin());
        }
    }
    if (done == 0) {
        return;
    }
    if (detailed_) {
        char label[48];
        std::snprintf(label, sizeof(label), "trimmed %zu samples", static_cast<std::size_t>(done));
        logState(label, 4);
    }
    if (!released_) {
        release("trimQueueIfNecessary - releasing queue after trimming samples", false);
        logSummary("trimQueueIfNecessary - releasing queue after trimming samples");
    }
}

// --- Playout ---

void JitterQueue::countPoll(std::uint64_t maxSamples) {
    const std::uint64_t now = owner_.nowMs();
    // A lastPollMs_ of zero means no poll yet, and a clock that stood still or went back gives no
    // usable interval.
    if (lastPollMs_ != 0 && now > lastPollMs_ && now - lastPollMs_ < kPollIntervalLimitMs) {
        const double interval = static_cast<double>(now - lastPollMs_);
        // The first interval is taken as it is, later ones with a weight of 1/8: an average of 20
        // ms followed by a 28 ms interval becomes 21.
        averagePollMs_ = averagePollMs_ == 0 ? interval : averagePollMs_ + (interval - averagePollMs_) / 8;
    }
    lastPollMs_ = now;
    if (++pollCount_ >= kPollStatsRestart) {
        // This poll becomes the first of the new count, so recomputeLimits() does not meet a count
        // of zero after the restart.
        pollCount_ = 1;
        polledSamples_ = 0;
    }
    polledSamples_ += maxSamples;
}

// Moves the front packet into playing_, which pull() must have released and cleared before,
// because it is overwritten here. False means there is nothing to play for now: the queue is
// buffering, has run dry or was reset.
bool JitterQueue::takeOldest() {
    if (!released_) {
        if (samplesInQueue_ < releaseThreshold()) {
            if (detailed_) {
                logState("buffering", 4);
            }
            logSummary("pollSourceAudio - queue is buffering");
            return false;
        }
        release("------> release_queue", true);
        logSummary("pollSourceAudio - releasing queue");
        // A release threshold of zero lets an empty queue through the gate. That closes it again
        // without counting an underrun.
        if (entries_.empty()) {
            logSummary("pollSourceAudio - queue is but released, return to buffering");
            returnToBuffering();
            return false;
        }
    }
    if (entries_.empty()) {
        // Raised before returnToBuffering(), so the new limits already ask for more depth. The
        // countdown starts afresh as well, so a new underrun delays forgiving the older ones.
        ++underruns_;
        underrunCountdown_ = profile_.jitterUnderrunReductionAger;
        if (detailed_) {
            logState("------> underrun_queue_dry", 1);
        }
        returnToBuffering();
        logSummary("pollSourceAudio - queue has run dry, return to buffering");
        return false;
    }
    // Copied, because the erase below would invalidate a reference.
    const Entry entry = entries_.front();
    entries_.erase(entries_.begin());
    const std::uint64_t samples = entry.packet->unreadSamples();
    if (samplesInQueue_ < samples) {
        // The packet is in neither entries_ nor playing_ at this point, so reset() would not
        // release it.
        entry.packet->release();
        LOGE(tag_, "pollSourceAudio - _samplesInQueue %zu is less than the packet we're extracting %zu!!!",
             static_cast<std::size_t>(samplesInQueue_), static_cast<std::size_t>(samples));
        reset();
        return false;
    }
    // The whole packet leaves the count at once, although pull() may play it over several calls.
    // Trimming therefore does not touch the packet being played.
    samplesInQueue_ -= samples;
    playing_ = entry.packet;
    if (hasLastExtracted_) {
        // A last number of 10 followed by 13 gives 3, so two packets are missing. Wraparound is
        // covered by the signed cast.
        const auto d = static_cast<std::int16_t>(entry.sequence - lastExtractedSeq_);
        if (d > 1) {
            packetsLost_ += static_cast<std::uint64_t>(d - 1);
            if (detailed_) {
                LOGW(tag_, "#JB# missing_packets ssrc=0x%08X last_seq=%u current_seq=%u missing=%u", ssrc_,
                     lastExtractedSeq_, entry.sequence, static_cast<unsigned>(d - 1));
            }
        }
    }
    hasLastExtracted_ = true;
    lastExtractedSeq_ = entry.sequence;
    lastExtractedTs_ = entry.timestamp;
    return true;
}

// Plays up to maxSamples across packet borders and stops early when takeOldest() has nothing; the
// rest of out is then left unwritten. consumed drives the loop and the playout statistics, while
// the returned count leaves out silenced samples, which use up the queue without writing to out.
std::uint64_t JitterQueue::pull(std::int16_t* out, std::uint64_t maxSamples, const Delivery& delivery) {
    std::uint64_t produced = 0;
    std::uint64_t consumed = 0;
    while (consumed < maxSamples) {
        if (playing_ == nullptr || playing_->unreadSamples() == 0) {
            if (playing_ != nullptr) {
                playing_->release();
                playing_ = nullptr;
            }
            if (!takeOldest()) {
                break;
            }
            // Goes back to the test above, since the packet just taken may hold no unread samples.
            continue;
        }
        const std::uint64_t n = std::min<std::uint64_t>(maxSamples - consumed, playing_->unreadSamples());
        const std::int16_t* piece = playing_->pcm();
        // The owner receives the audio as queued, even when this delivery is muted or silenced.
        if (delivery.reportToOwner) {
            owner_.onTalkerAudio(ssrc_, piece, static_cast<std::size_t>(n));
        }
        if (!delivery.silenced) {
            std::int16_t* target = out + consumed;
            if (!delivery.mixInto) {
                // Muted audio still counts as produced. When copying, it must overwrite out with
                // zeros; when mixing, leaving the target alone has the same effect.
                if (delivery.muted) {
                    std::memset(target, 0, n * sizeof(std::int16_t));
                } else {
                    std::memcpy(target, piece, n * sizeof(std::int16_t));
                }
            } else if (!delivery.muted) {
                AudioUtils::mixAdd(piece, target, n);
            }
            produced += n;
        }
        // Comes after the last use of piece, which points into this packet's unread samples.
        playing_->discardPcm(static_cast<std::size_t>(n));
        consumed += n;
        if (playing_->unreadSamples() == 0) {
            playing_->release();
            playing_ = nullptr;
        }
    }
    countPlayedOut(maxSamples, consumed);
    return produced;
}

// Forgives underruns after steady playout. One short poll restarts the run. Past the threshold
// each full poll lowers the countdown, so an ager of 3 removes one underrun every third poll, and
// the depth shrinks at the next recomputeLimits().
void JitterQueue::countPlayedOut(std::uint64_t requested, std::uint64_t consumed) {
    if (consumed != requested) {
        continuousPlayoutMs_ = 0;
        return;
    }
    continuousPlayoutMs_ += consumed / spm_;
    if (continuousPlayoutMs_ >= static_cast<std::uint64_t>(std::max(0, profile_.jitterUnderrunReductionThresholdMs)) &&
        underruns_ > 0) {
        if (underrunCountdown_ > 0) {
            --underrunCountdown_;
        }
        if (underrunCountdown_ <= 0) {
            --underruns_;
            underrunCountdown_ = profile_.jitterUnderrunReductionAger;
        }
    }
}

// The sample and packet counts describe entries_ alone and leave out the packet being played. The
// release threshold is worked out at the time of the call.
JitterQueue::Stats JitterQueue::stats() const {
    Stats s;
    s.packetsReceived = packetsReceived_;
    s.packetsLost = packetsLost_;
    s.packetsDiscarded = packetsDiscarded_;
    s.samplesTrimmed = trimmed_;
    s.underruns = underruns_;
    s.overflows = overflows_;
    s.jitterMs = jitter_;
    s.samplesInQueue = samplesInQueue_;
    s.packetsInQueue = entries_.size();
    s.minSamples = min_;
    s.maxSamples = max_;
    s.releaseThreshold = releaseThreshold();
    s.released = released_;
    return s;
}

// --- Diagnostics ---

void JitterQueue::logState(const char* label, int level) const {
    // Losses are set against packets received, not expected: 5 lost and 100 received give 5
    // percent. Before the first packet the result is zero.
    const double lossPct =
        packetsReceived_ > 0 ? static_cast<double>(packetsLost_) * 100.0 / static_cast<double>(packetsReceived_) : 0;
// A macro rather than a function because the logging call needs its method as a bare token, which
// each case of the switch supplies. Levels run from 0 for fatal to 4 for debug.
#define ONDRIX_JB_STATE(method)                                                                                      \
    ONDRIX_LOG_AT(level == 0   ? ILogger::kFatal                                                                     \
                  : level == 1 ? ILogger::kError                                                                     \
                  : level == 2 ? ILogger::kWarning                                                                   \
                  : level == 3 ? ILogger::kInfo                                                                      \
                               : ILogger::kDebug,                                                                    \
                  method, tag_,                                                                                      \
                  "#JB# %s jit=%.3f ms siq=%zu bufMs=%.1f min=%zu max=%zu rel=%zu opt=%zu under=%zu over=%zu "       \
                  "pktsRx=%llu pktsLost=%llu (%.2f%%) discarded=%llu trimmed=%zu released=%d",                       \
                  label, jitter_, static_cast<std::size_t>(samplesInQueue_),                                        \
                  static_cast<double>(samplesInQueue_) / spm_, static_cast<std::size_t>(min_),                       \
                  static_cast<std::size_t>(max_), static_cast<std::size_t>(releaseThreshold()),                      \
                  static_cast<std::size_t>(optSamples()), static_cast<std::size_t>(underruns_),                      \
                  static_cast<std::size_t>(overflows_), static_cast<unsigned long long>(packetsReceived_),          \
                  static_cast<unsigned long long>(packetsLost_), lossPct,                                           \
                  static_cast<unsigned long long>(packetsDiscarded_), static_cast<std::size_t>(trimmed_),           \
                  released_ ? 1 : 0)
    switch (level) {
        case 0:
            ONDRIX_JB_STATE(f);
            break;
        case 1:
            ONDRIX_JB_STATE(e);
            break;
        case 2:
            ONDRIX_JB_STATE(w);
            break;
        case 3:
            ONDRIX_JB_STATE(i);
            break;
        default:
            ONDRIX_JB_STATE(d);
            break;
    }
#undef ONDRIX_JB_STATE
}

// Has its own switch, so summaries can be on while the detailed state log is off. The padded label
// keeps the columns aligned.
void JitterQueue::logSummary(const char* label) const {
    if (!summaries_) {
        return;
    }
    LOGD(tag_, "#JBSI#: %-42s rlsd=%d, jit=%5.3f, siq=%zu, min=%zu, max=%zu, trimmed=%zu, over=%zu, under=%zu, opt=%zu",
         label, released_ ? 1 : 0, jitter_, static_cast<std::size_t>(samplesInQueue_), static_cast<std::size_t>(min_),
         static_cast<std::size_t>(max_), static_cast<std::size_t>(trimmed_), static_cast<std::size_t>(overflows_),
         static_cast<std::size_t>(underruns_), static_cast<std::size_t>(optSamples()));
}

// Prints the profile as configured; recomputeLimits() treats negative limits as zero, which does
// not show here.
void JitterQueue::logSettings(const char* label) const {
    LOGD(tag_,
         "#JB# settings %s ssrc=0x%08X mode=%s jitterMinMs=%d jitterMaxMs=%d jitterMaxFactor=%d jitterTrimPct=%d "
         "jitterMaxTrimMs=%d",
         label, ssrc_, modeName(profile_.mode), profile_.jitterMinMs, profile_.jitterMaxMs, profile_.jitterMaxFactor,
         profile_.jitterTrimPercentage, profile_.jitterMaxTrimMs);
    LOGD(tag_,
         "#JB# settings %s lateSeqRange=%d lateTsRangeMs=%d underrunThreshMs=%d underrunAger=%d forceTrimAtMs=%d "
         "maxExceededClipPct=%d maxExceededClipHangMs=%d inactivityMs=%d signalledInactivityMs=%d "
         "zombieLifetimeMs=%d",
         label, profile_.latePacketSequenceRange, profile_.latePacketTimestampRangeMs,
         profile_.jitterUnderrunReductionThresholdMs, profile_.jitterUnderrunReductionAger,
         profile_.jitterForceTrimAtMs, profile_.jitterMaxExceededClipPerc, profile_.jitterMaxExceededClipHangMs,
         profile_.inboundProcessorInactivityMs, profile_.signalledInboundProcessorInactivityMs,
         profile_.zombieLifetimeMs);
}
