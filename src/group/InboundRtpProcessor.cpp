/*
 * Turns the received packets of one SSRC into queued audio and hands that audio to a puller. Under
 * the mutex a packet passes the ignore, layout, tag and payload tests, then gets a decoder,
 * concealment for a gap before it, decoding and a place in the queue; a step that refuses it ends
 * the path with a Result. Timeline work waits until the mutex is released, using audio copied
 * while it was held. Playout pulls from the same queue on another thread, and endOfTxPending_
 * joins the two sides: the talker's end raises it, and the poll that finds the queue drained
 * clears it and tells the owner.
 */
#include "group/InboundRtpProcessor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "audio/IDecoder.h"
#include "foundation/Environment.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLog.h"
#include "group/IInboundRtpOwner.h"
#include "group/RtpLayout.h"
#include "group/RtpPacket.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"

std::atomic<std::int64_t> InboundRtpProcessor::liveCount_{0};

namespace {

constexpr std::size_t kConcealSamples = RtpPacket::kDecodeScratchSamples;
// In an unbroken run of marked packets, numbers 1 to 4 each start a spurt; from the 5th on,
// sequence and timestamp alone decide.
constexpr std::uint32_t kMaxSpurtMarkers = 4;
constexpr std::uint64_t kAgedQueueFactor = 5;
// Cuts the base name only: the dash and the SSRC are appended after the cut, so the full name can
// be up to 11 characters longer.
constexpr std::size_t kCsvNameLimit = 260;
// The system flag that asks for the "#JBSI#" queue summaries.
constexpr std::uint64_t kSummaryFlag = 0x1;

// Scratch for concealment frames; every processor of a thread shares it.
std::int16_t* concealScratch() {
    // Allocated on a thread's first use and freed when that thread ends. The contents last until
    // the next concealment on the same thread.
    thread_local std::unique_ptr<std::int16_t[]> scratch(new std::int16_t[kConcealSamples]);
    return scratch.get();
}

}  // namespace

InboundRtpProcessor::InboundRtpProcessor(IInboundRtpOwner& owner, std::uint32_t ssrc,
                                         const ConfigurationObjects::RtpProfile& profile)
    : owner_(owner), ssrc_(ssrc), talkerState_(ssrc, tag_), queue_(owner, ssrc, tag_, profile) {
    liveCount_.fetch_add(1);
    // talkerState_ and queue_ were handed tag_ while it was still an empty string. The text is
    // written into the same array, so the address they were given stays right.
    std::snprintf(tag_, sizeof(tag_), "IRP:%p:%u", static_cast<void*>(this), ssrc);
    LOGD(tag_, "created inbound processor");
    plc_ = Utils::getEnvBool("ONDRIX_PLC", true);
    openCsv();
    detailed_ = Utils::getEnvBool("ONDRIX_JB_LOG_DETAILED", false);
    // Must precede logSettings, so that the queue has its logging mode before it is asked to log.
    queue_.setLogging(detailed_, (owner_.systemFlags() & kSummaryFlag) != 0);
    if (detailed_) {
        queue_.logSettings("start");
    }
}

InboundRtpProcessor::InboundRtpProcessor(IInboundRtpOwner& owner, std::uint32_t ssrc,
                                         const ConfigurationObjects::RtpProfile& profile, const Config& config)
    : InboundRtpProcessor(owner, ssrc, profile) {
    // The delegated constructor has completed here, so an exception from configure would run the
    // destructor and close the CSV file.
    configure(config);
}

InboundRtpProcessor::~InboundRtpProcessor() {
    liveCount_.fetch_sub(1);
    {
        // Waits for a process or poll call that still holds the mutex. It cannot hold off a call
        // that starts later; the caller must have ended those before destruction.
        std::lock_guard<std::mutex> lock(mutex_);
        decoder_.reset();
        queue_.reset();
    }
    endTimelineEvent();
    if (csv_ != nullptr) {
        std::fclose(csv_);
    }
    LOGD(tag_, "deleted inbound processor");
}

void InboundRtpProcessor::openCsv() {
    const std::string base = Utils::getEnvString("ONDRIX_RTP_CSV_LOG_BASE_NAME", "");
    if (base.empty()) {
        return;
    }
    // One file per talker: a shared name would be truncated by each new one.
    std::string name = base.substr(0, kCsvNameLimit) + "-" + std::to_string(ssrc_);
    // Mode "w" empties an existing file, so a second processor for the same SSRC and base name
    // starts the log afresh. A failed open leaves csv_ null, which turns writeCsv into a no-op
    // without affecting audio.
    csv_ = Utils::openFile(name, "w");
    if (csv_ == nullptr) {
        return;
    }
    LOGI(tag_, "logging rtp packets to csv file [%s]", name.c_str());
    // The column order must match the fprintf in writeCsv.
    std::fputs("wallclock,wallclock_delta,jitter,marker,seq,ts\n", csv_);
}

void InboundRtpProcessor::configure(const Config& config) {
    rxTag_ = config.rxTag;
    queueing_ = config.queueing;
    reportToGroup_ = config.reportToGroup;
    talkerState_.setForcedPriority(config.forcedPriority);
    talkerState_.setAliasMode(config.aliasMode);
    if (config.aliasOverride != nullptr && config.aliasOverride[0] != '\0') {
        talkerState_.setAliasOverride(config.aliasOverride);
    }
    if (config.rtcpAlias != nullptr) {
        // Takes the mutex, which is not recursive, so configure must not be called with it held.
        setRtcpAlias(config.rtcpAlias);
    }
    setTimelineRecording(config.timelineRecording);
}

void InboundRtpProcessor::setTimelineRecording(bool on) {
    timelineRecording_ = on;
    if (!on) {
        endTimelineEvent();
    }
}

void InboundRtpProcessor::endTimelineEvent() {
    // The member is emptied before end() runs and the local reference keeps the event alive
    // meanwhile. A repeated call finds null and does nothing, which lets several paths end the
    // same spurt.
    RefPtr<TimelineEvent> event = std::move(timelineEvent_);
    timelineEvent_ = RefPtr<TimelineEvent>();
    if (event.get() != nullptr) {
        event->end();
    }
}

void InboundRtpProcessor::keepForTimeline(const RtpPacket* packet, std::int32_t decoded) {
    const std::int16_t* pcm = packet->pcm();
    // A packet whose resampler gave nothing yet arrives here with decoded <= 0. The count is then
    // 0 and assign empties the buffer, so audio of the previous packet is not written twice.
    const std::uint64_t count = decoded > 0 && pcm != nullptr ? packet->unreadSamples() : 0;
    timelineAudio_.assign(pcm, pcm + count);
    // Set even when no samples were kept, so recordTimeline can still begin the event or update
    // its fields.
    timelinePending_ = true;
}

void InboundRtpProcessor::recordTimeline(const Changes& changes) {
    const Talker& talker = talkerState_.talker();
    if (timelineEvent_.get() == nullptr) {
        // Audio the talker sends after announcing its end is no new spurt.
        if (talkerState_.isTxEnded()) {
            return;
        }
        TalkSpurtInfo info;
        info.direction = TimelineEvent::kDirectionReceived;
        info.alias = aliasText(talker.alias);
        info.nodeId = nodeIdText(talker.nodeId);
        info.rxTxFlags = talker.flags;
        info.rxTxPriority = talker.priority;
        info.txId = talker.transactionId;
        // The owner may return no event. This packet's audio is then left out, and the next
        // inserted packet asks again.
        timelineEvent_ = owner_.beginReceivedTalkSpurt(info);
        if (timelineEvent_.get() == nullptr) {
            return;
        }
    } else if (changes.flagsChanged || changes.priorityChanged || changes.aliasChanged || changes.nodeIdChanged) {
        // Reached only for an event that already existed; a new one got the current values through
        // TalkSpurtInfo.
        TimelineEvent& event = *timelineEvent_;
        if (changes.flagsChanged) {
            event.rxTxFlags.setValue(talker.flags);
        }
        if (changes.priorityChanged) {
            event.rxTxPriority.setValue(talker.priority);
        }
        if (changes.aliasChanged) {
            event.setAlias(aliasText(talker.alias));
        }
        if (changes.nodeIdChanged) {
            event.nodeId.setValue(nodeIdText(talker.nodeId));
        }
        // Comes after all field updates, so one notification carries every change of this packet.
        event.markDirty();
        if (Timeline* timeline = event.timeline()) {
            timeline->notifyEvent(Timeline::kUpdated, event.toJson(false).c_str());
        }
    }
    if (!timelineAudio_.empty()) {
        timelineEvent_->writeAudio(timelineAudio_.data(), timelineAudio_.size());
    }
}

void InboundRtpProcessor::logStats() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!detailed_) {
        return;
    }
    const Stats s = queue_.stats();
    // The loss is relative to packets received, not to packets expected: 5 lost with 95 received
    // gives 5.2632%, not 5%. With nothing received it is 0 instead of a division by zero.
    const double lossPct =
        s.packetsReceived > 0 ? static_cast<double>(s.packetsLost) * 100.0 / static_cast<double>(s.packetsReceived) : 0;
    LOGD(tag_,
         "logStats: pktsRx=%llu, pktsLost=%llu (%.4f%%), pktsDiscarded=%llu, jit=%.4f, siq=%zu, min=%zu, max=%zu, "
         "trim=%zu, over=%zu, under=%zu, opt=%zu",
         static_cast<unsigned long long>(s.packetsReceived), static_cast<unsigned long long>(s.packetsLost), lossPct,
         static_cast<unsigned long long>(s.packetsDiscarded), s.jitterMs, static_cast<std::size_t>(s.samplesInQueue),
         static_cast<std::size_t>(s.minSamples), static_cast<std::size_t>(s.maxSamples),
         static_cast<std::size_t>(s.samplesTrimmed), static_cast<std::size_t>(s.overflows),
         static_cast<std::size_t>(s.underruns), static_cast<std::size_t>(queue_.optSamples()));
}

void InboundRtpProcessor::setRtcpAlias(const char* name) {
    // getMixTraits reads the talker state on the mixing thread under this mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    talkerState_.setRtcpAlias(name);
}

// --- Receiving ---

std::int32_t InboundRtpProcessor::process(const std::uint8_t* bytes, std::size_t length, Changes& changes) {
    Rtp::RtpLayout layout;
    if (!Rtp::parseRtpLayout(bytes, length, layout)) {
        // Describes no packet: refused as not loaded.
        layout = Rtp::RtpLayout{};
    }
    // Unparsable bytes take the common path too, so changes is reset as usual and an ignored
    // talker still yields kIgnored rather than kNotLoaded.
    return process(bytes, length, layout, changes);
}

std::int32_t InboundRtpProcessor::process(const std::uint8_t* bytes, std::size_t length, const Rtp::RtpLayout& layout,
                                          Changes& changes) {
    std::int32_t result = kHandled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result = processLocked(bytes, length, layout, changes);
    }
    // The timeline takes its own locks and asks its quota manager for memory:
    // the mixing thread never waits for them.
    if (timelinePending_) {
        // Only a packet that got as far as keepForTimeline sets this, so a refused packet does not
        // write the previous packet's audio again.
        timelinePending_ = false;
        recordTimeline(changes);
    }
    // A talker that announced its end ends its event, after the packet's own
    // audio went in.
    if (talkerState_.isTxEnded()) {
        // Runs for refused packets as well: an end announced in a packet without payload still
        // closes the event.
        endTimelineEvent();
    }
    return result;
}

std::int32_t InboundRtpProcessor::processLocked(const std::uint8_t* bytes, std::size_t length,
                                                const Rtp::RtpLayout& layout, Changes& changes) {
    // The caller's txEnded survives the clearing, so the early returns below hand it back
    // unchanged.
    const bool txEndedIn = changes.txEnded;
    changes = Changes{};
    changes.txEnded = txEndedIn;
    if (isTalkerIgnored()) {
        return kIgnored;
    }
    // The three parts must cover the datagram exactly. A 12-byte header, 160 bytes of payload and
    // no padding need a length of 172; 171 or 173 is refused.
    if (layout.headerLength < Rtp::kFixedHeaderLength ||
        layout.headerLength + layout.payloadLength + layout.paddingLength != length) {
        return kNotLoaded;
    }
    // Starts from the state before this packet; followTransition then changes it only on an end or
    // a restart.
    changes.txEnded = talkerState_.isTxEnded();
    std::uint16_t packetTag = 0;
    if (!takeTalkerInformation(bytes, layout, changes, packetTag)) {
        return kIgnored;
    }
    // Tested after the talker information was taken, so a packet with another tag still updates
    // the talker although its audio is dropped. A packet without a valid extension has tag 0 and
    // passes only if rxTag_ is 0.
    if (packetTag != rxTag_) {
        return kTagMismatch;
    }
    // Comes after the talker update, so a packet that carries nothing but an extension can still
    // start or end a transmission.
    if (layout.payloadLength == 0) {
        return kNoPayload;
    }

    JitterQueue::Arrival arrival;
    arrival.marker = layout.marker;
    arrival.sequence = layout.sequence;
    arrival.timestamp = layout.timestamp;
    const std::uint8_t payloadType = owner_.translatePayloadType(layout.payloadType);
    // One clock reading serves the arrival statistics, the CSV line and lastActivityMs_, which
    // therefore agree for this packet.
    arrival.nowMs = owner_.nowMs();
    queue_.logSummary("process -");

    std::int32_t result = ensureDecoder(payloadType);
    if (result != kHandled) {
        return result;
    }
    // Asked after ensureDecoder, because a new decoder resets the queue and the test must see the
    // queue as it is then.
    if (refuseOverfull(arrival)) {
        return kNotInserted;
    }
    result = loadPacket(bytes, length, arrival.packet);
    if (result != kHandled) {
        return result;
    }
    RtpPacket* packet = arrival.packet;
    // Must precede decodeAudio: the decoder extrapolates from what it decoded last, and decoding
    // this packet first would move it past the gap.
    concealGapBefore(arrival, payloadType);
    const std::int32_t decoded = packet->decodeAudio(decoder_.get(), layout);
    // No samples is a failure only if the decoder does not report that resampling yielded nothing;
    // in that case the packet goes on to the queue. On failure the concealment frames made for the
    // gap before it are dropped as well.
    if (decoded <= 0 && decoder_->getDecodeStatus() != IDecoder::kDecodeResampledNothing) {
        queue_.dropConcealment();
        packet->release();
        return kDecodeFailed;
    }
    // The reset comes before noteArrival and place, so the first packet of a spurt is recorded and
    // ordered in the restarted queue rather than cleared with the old one.
    if (startsTalkSpurt(arrival)) {
        queue_.reset();
    }
    queue_.noteArrival(arrival.nowMs, arrival.timestamp);
    // Written before place, so packets found late or refused there appear in the log too.
    writeCsv(arrival);

    const JitterQueue::Order order = queue_.place(arrival, queueing_);
    if (order == JitterQueue::Order::kLate) {
        return kLate;
    }
    if (order == JitterQueue::Order::kRefused) {
        return kNotInserted;
    }
    // The packet is still alive here (queued, or released by commit).
    if (timelineRecording_) {
        keepForTimeline(packet, decoded);
    }
    // Must come before commit, which may release the packet. The mutex is held here, so the owner
    // must not call back into a method that locks it, such as stats.
    owner_.onTalkerDecoded(ssrc_, packet->pcm(), static_cast<std::size_t>(packet->unreadSamples()));
    queue_.commit(arrival, order, queueing_);
    changes.inserted = true;
    // Only inserted packets count as activity; late, mistagged or undecodable ones do not put off
    // retirement in isInactive.
    lastActivityMs_ = arrival.nowMs;
    if (queueing_) {
        queue_.releaseOrTrim();
    }
    return kHandled;
}

bool InboundRtpProcessor::isTalkerIgnored() {
    if (ignored_) {
        return true;
    }
    // Asked again for each packet once the identity is known, so a source that becomes ignored is
    // caught even by a packet without an extension.
    if (talkerState_.talker().valid && owner_.isSourceIgnored(talkerState_.asExtension())) {
        ignored_ = true;
    }
    return ignored_;
}

bool InboundRtpProcessor::takeTalkerInformation(const std::uint8_t* bytes, const Rtp::RtpLayout& layout,
                                                Changes& changes, std::uint16_t& packetTag) {
    TalkerState::Update update;
    Rtp::ParsedHeaderExtension extension;
    if (Rtp::readHeaderExtension(bytes, layout, extension) == 1) {
        if (reportToGroup_) {
            // The owner gets the raw extension before the ignore test. Its length is counted in
            // 32-bit words: 5 words are 20 bytes.
            owner_.onTalkerExtension(ssrc_, bytes + layout.extensionOffset, 4u * layout.extensionWords);
        }
        if (owner_.isSourceIgnored(extension)) {
            ignored_ = true;
            return false;
        }
        packetTag = extension.subchannelTag;
        talkerState_.apply(extension, update);
        followTransition(update.transition, changes);
    }
    // Also runs for a packet without an extension, on an update that apply has not touched, so the
    // change flags below are set on both paths.
    talkerState_.settle(update);
    changes.flagsChanged = update.flagsChanged;
    changes.priorityChanged = update.priorityChanged;
    changes.aliasChanged = update.aliasChanged;
    changes.nodeIdChanged = update.nodeIdChanged;
    changes.transactionIdChanged = update.transactionIdChanged;
    return true;
}

void InboundRtpProcessor::followTransition(TalkerState::Transition transition, Changes& changes) {
    switch (transition) {
        case TalkerState::Transition::kStarted:
            // Gives isInactive a reference time while the talker has signalled a start but no
            // packet has been counted yet.
            txStartMs_ = owner_.nowMs();
            break;
        case TalkerState::Transition::kEnded:
            // Raised even if little or nothing is queued; the next poll that finds the queue
            // drained makes the notification.
            endOfTxPending_ = true;
            changes.txEnded = true;
            queue_.forgetLastPlayed();
            txStartMs_ = 0;
            // In this mode the end of the transmission is what lets held audio out, so a queue not
            // yet released is released now.
            if (queue_.profile().mode == ConfigurationObjects::jmReleaseOnTxEnd && !queue_.isReleased()) {
                LOGD(tag_, "rtp profile caused jitter buffer to release based on end of TX");
                queue_.release("release on end of TX", true);
            }
            break;
        case TalkerState::Transition::kRestarted:
            changes.txEnded = false;
            // Cancels a drained notification still waiting, since the talker is sending again.
            endOfTxPending_ = false;
            changes.rxRestarted = true;
            queue_.forgetLastPlayed();
            break;
        case TalkerState::Transition::kNone:
            break;
    }
}

std::int32_t InboundRtpProcessor::ensureDecoder(std::uint8_t payloadType) {
    if (decoder_ != nullptr && decoderPayloadType_ != payloadType) {
        owner_.talkerLineLog(IInboundRtpOwner::TalkerLine::kCodecSwitch)
            .write(ILogger::kWarning, tag_, "transmitter has switched codecs, compensating");
        // With the old decoder gone, the code below builds one for the new payload type as if this
        // were the first packet.
        decoder_.reset();
    }
    if (decoder_ != nullptr) {
        return kHandled;
    }
    // The value passed in is 8 timestamp units per ms, an 8000 Hz clock on which 20 ms span 160
    // units.
    std::uint16_t tsPerMs = 8;
    decoder_ = owner_.createDecoder(payloadType, tsPerMs);
    if (decoder_ == nullptr) {
        return kNoDecoder;
    }
    if (!decoder_->start()) {
        // A decoder that failed to start is not kept, so a non-null decoder_ has always been
        // started and the next packet tries again.
        decoder_->stop();
        decoder_.reset();
        return kDecoderStartFailed;
    }
    decoderPayloadType_ = payloadType;
    queue_.setRtpClock(tsPerMs);
    queue_.reset();
    return kHandled;
}

std::int32_t InboundRtpProcessor::loadPacket(const std::uint8_t* bytes, std::size_t length, RtpPacket*& packet) {
    packet = owner_.allocateRtpPacket();
    if (packet == nullptr) {
        return kNoPacket;
    }
    if (!packet->assignWire(bytes, length)) {
        packet->release();
        // The caller gets null with any failure and so has nothing to release.
        packet = nullptr;
        return kNotLoaded;
    }
    return kHandled;
}

void InboundRtpProcessor::concealGapBefore(const JitterQueue::Arrival& arrival, std::uint8_t payloadType) {
    if (!queueing_ || !plc_ || !queue_.hasHighest() || !decoder_->hasPlc()) {
        return;
    }
    const std::uint16_t highest = queue_.highestSequence();
    const std::uint32_t highestTs = queue_.highestTimestamp();
    // The 16-bit cast handles the wrap: highest 65534 and arrival 1 give 2 missing packets, 65535
    // and 0. The next packet in order gives 0, and a duplicate gives 65535, which the upper bound
    // is there to reject.
    const auto missing = static_cast<std::uint16_t>(arrival.sequence - highest - 1);
    if (missing < 1 || missing > JitterQueue::kMaxConcealedGap) {
        return;
    }
    // The signed distance keeps the division below away from zero and from backward steps. With
    // highest timestamp 1000, arrival 1480 and distance 3, the step is 160, and concealGap stamps
    // the two missing frames 1160 and 1320.
    const auto distance = static_cast<std::int16_t>(arrival.sequence - highest);
    const std::uint32_t step =
        distance >= 1 ? (arrival.timestamp - highestTs) / static_cast<std::uint32_t>(distance) : 0;
    concealGap(highest, highestTs, step, missing, payloadType);
    if (queue_.concealmentFrames() > 0) {
        LOGD(tag_, "#JB# plc_gap ssrc=0x%08X last_seq=%u current_seq=%u filled=%zu/%u samples=%zu", ssrc_, highest,
             arrival.sequence, queue_.concealmentFrames(), missing,
             static_cast<std::size_t>(queue_.concealedSamples()));
    }
}

void InboundRtpProcessor::concealGap(std::uint16_t highest, std::uint32_t highestTimestamp, std::uint32_t step,
                                     std::uint32_t missing, std::uint8_t payloadType) {
    std::int16_t* scratch = concealScratch();
    for (std::uint32_t i = 0; i < missing; ++i) {
        const auto seq = static_cast<std::uint16_t>(highest + 1 + i);
        const std::uint64_t n = decoder_->conceal(scratch, kConcealSamples);
        if (n < 1) {
            owner_.talkerLineLog(IInboundRtpOwner::TalkerLine::kConcealment)
                .write(ILogger::kWarning, tag_, "PLC failed for missing seq %u (produced %d samples)", seq,
                       static_cast<int>(n));
            // Any failure ends the loop instead of skipping one frame, so the frames made so far
            // follow the highest sequence without holes. They stay queued as concealment.
            break;
        }
        RtpPacket* packet = owner_.allocateRtpPacket();
        if (packet == nullptr) {
            owner_.talkerLineLog(IInboundRtpOwner::TalkerLine::kConcealment)
                .write(ILogger::kWarning, tag_, "cannot allocate RTP packet for PLC seq %u", seq);
            break;
        }
        const std::uint32_t ts = highestTimestamp + step * (i + 1);
        if (!packet->buildSkeleton(0, nullptr, 0) ||
            !packet->buildHeader(payloadType, false, ssrc_, seq, ts, nullptr, 0, 0)) {
            // Until addConcealment takes the packet it belongs to this loop, which must give it
            // back before leaving.
            packet->release();
            owner_.talkerLineLog(IInboundRtpOwner::TalkerLine::kConcealment)
                .write(ILogger::kWarning, tag_, "cannot build PLC RTP header for seq %u", seq);
            break;
        }
        packet->setPcm(scratch, static_cast<std::size_t>(n));
        queue_.addConcealment(packet);
        if (detailed_) {
            LOGD(tag_, "#JB# plc_fill ssrc=0x%08X seq=%u ts=%u samples=%d", ssrc_, seq, ts, static_cast<int>(n));
        }
    }
}

// The marker test uses "<" because this packet's marker is not counted yet: a count of 3 becomes 4
// in startsTalkSpurt, which still accepts it. The two limits must change together.
bool InboundRtpProcessor::refuseOverfull(const JitterQueue::Arrival& arrival) {
    if (!queueing_ || !queue_.isOverfull()) {
        return false;
    }
    // A packet that starts a new spurt resets the queue and is kept.
    if ((arrival.marker && consecutiveMarkers_ < kMaxSpurtMarkers) ||
        queue_.startsNewSpurt(arrival.sequence, arrival.timestamp)) {
        return false;
    }
    // A refused packet never reaches startsTalkSpurt, so its marker is counted here. A packet that
    // is let through must not be, or it would count twice.
    consecutiveMarkers_ = arrival.marker ? consecutiveMarkers_ + 1 : 0;
    queue_.refuseOverfull(arrival.sequence, arrival.timestamp);
    return true;
}

// Changes the marker count, so it must be called once per packet.
bool InboundRtpProcessor::startsTalkSpurt(const JitterQueue::Arrival& arrival) {
    if (arrival.marker) {
        ++consecutiveMarkers_;
        if (consecutiveMarkers_ <= kMaxSpurtMarkers) {
            LOGD(tag_, "new talk spurt based on marker bit");
            return true;
        }
    } else {
        consecutiveMarkers_ = 0;
    }
    return queue_.startsNewSpurt(arrival.sequence, arrival.timestamp);
}

void InboundRtpProcessor::writeCsv(const JitterQueue::Arrival& arrival) {
    if (csv_ == nullptr) {
        return;
    }
    const std::uint64_t now = arrival.nowMs;
    const std::uint64_t highestArrival = queue_.highestArrivalMs();
    // The delta is 0 as long as no highest arrival is known, instead of the whole clock value.
    std::fprintf(csv_, "%llu,%llu,%f,%d,%u,%u\n", static_cast<unsigned long long>(now),
                 static_cast<unsigned long long>(highestArrival != 0 ? now - highestArrival : 0), queue_.jitterMs(),
                 arrival.marker ? 1 : 0, arrival.sequence, arrival.timestamp);
    // Flushed per packet, so the lines written so far survive a sudden end of the process.
    std::fflush(csv_);
}

// --- Playout (mixing thread) ---

std::uint64_t InboundRtpProcessor::pollSourceAudio(std::int16_t* out, std::uint64_t maxSamples, bool mixInto) {
    std::uint64_t produced = 0;
    bool drained = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the arguments are checked, so a poll that asks for nothing is included.
        queue_.countPoll(maxSamples);
        if (maxSamples == 0 || out == nullptr) {
            LOGF(tag_, "maxSamples == 0");
            return 0;
        }
        JitterQueue::Delivery delivery;
        delivery.mixInto = mixInto;
        delivery.muted = muted_;
        delivery.silenced = silenced_;
        delivery.reportToOwner = reportToGroup_;
        produced = queue_.pull(out, maxSamples, delivery);
        // Tested after the pull, so the poll that takes the last samples reports the drain itself.
        // Clearing the flag under the mutex gives one notification for each raised flag.
        if (endOfTxPending_ && queue_.isDrained()) {
            endOfTxPending_ = false;
            drained = true;
        }
    }
    if (drained) {
        // Called without the mutex, so the owner may call methods of this processor that lock it.
        owner_.onProcessorDrained(ssrc_);
    }
    return produced;
}

void InboundRtpProcessor::getMixTraits(bool& muted, int& leftPercent, int& rightPercent, int& gainPercent) {
    std::uint8_t alias[Rtp::kAliasLength];
    std::uint8_t nodeId[Rtp::kNodeIdLength];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Alias and node id are copied under one lock, so they belong to the same state; the owner
        // is then asked without holding up process.
        std::memcpy(alias, talkerState_.talker().alias, sizeof(alias));
        std::memcpy(nodeId, talkerState_.talker().nodeId, sizeof(nodeId));
    }
    // Settings for this talker come first; the group's apply when the owner has none for it.
    if (!owner_.talkerTraits(ssrc_, alias, nodeId, muted, leftPercent, rightPercent, gainPercent)) {
        owner_.groupTraits(muted, leftPercent, rightPercent, gainPercent);
    }
}

// --- Life cycle ---

bool InboundRtpProcessor::isInactive(std::uint64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const ConfigurationObjects::RtpProfile& profile = queue_.profile();
    const bool signalled = talkerState_.isSignalled();
    // A negative setting becomes 0. Cast to unsigned as it is, it would turn into a huge limit and
    // the processor would never be idle.
    const std::uint64_t limit = static_cast<std::uint64_t>(
        std::max(0, signalled ? profile.signalledInboundProcessorInactivityMs : profile.inboundProcessorInactivityMs));
    const std::uint64_t reference =
        (signalled && queue_.packetsReceived() == 0 && txStartMs_ != 0) ? txStartMs_ : lastActivityMs_;
    // A reference later than nowMs counts as no idle time, where the unsigned subtraction would
    // wrap to a huge one.
    const std::uint64_t idle = nowMs > reference ? nowMs - reference : 0;
    if (idle <= limit) {
        return false;
    }
    // Queued audio delays retirement only for an announced processor; otherwise idleness alone is
    // enough.
    if (queue_.holdsAudio() && announced_) {
        if (queue_.isReleased()) {
            // A released queue gets five times the limit to play out: with a limit of 1000 ms it
            // is kept at 5000 ms idle and may go at 5001.
            if (idle <= kAgedQueueFactor * limit) {
                return false;
            }
            LOGD(tag_, "queue has aged away, samples are still in queue, but the queue is too old - allowing removal");
            return true;
        }
        if (profile.mode == ConfigurationObjects::jmReleaseOnTxEnd) {
            LOGD(tag_, "queue not released but no recent activity - forcing queue release");
            // The first inactive call releases the held audio and keeps the processor, so the
            // audio can still be played. Later calls find the queue released and apply the longer
            // limit above.
            queue_.release("inactivity release", true);
            return false;
        }
        return true;
    }
    return true;
}

void InboundRtpProcessor::resetTalkerState() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        talkerState_.reset();
        // Keeps an end from the previous use from causing a drained notification in the new one.
        // ignored_, muted_ and announced_ are left as they are.
        endOfTxPending_ = false;
        silenced_ = false;
        queue_.restartForNewTalker();
    }
    endTimelineEvent();
}

void InboundRtpProcessor::onTransitionedToZombieState() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.logSummary("onTransitionedToZombieState");
    }
    // Left until the mutex is free, because ending the event may write its file.
    endTimelineEvent();
}

bool InboundRtpProcessor::isPlaying() const {
    if (!announced_ || heardCount_ < 2) {
        return false;
    }
    // The talker state has no other writer than "engineMainQ".
    if (talkerState_.isSignalled() && !talkerState_.isTxEnded()) {
        return true;
    }
    // The signalled case above is answered without the mutex; only the look into the queue needs
    // it, as the mixing thread takes audio from there.
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.holdsAudio();
}

InboundRtpProcessor::Stats InboundRtpProcessor::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.stats();
}
