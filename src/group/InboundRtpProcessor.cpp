#include "group/InboundRtpProcessor.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <string>

#include "audio/IDecoder.h"
#include "audio/SampleMath.h"
#include "foundation/Environment.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/Uuid.h"
#include "group/IInboundRtpOwner.h"
#include "group/RtpLayout.h"
#include "group/RtpPacket.h"
#include "group/WireBytes.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"

std::atomic<std::int64_t> InboundRtpProcessor::liveCount_{0};
std::atomic<std::uint32_t> InboundRtpProcessor::recomputations_{0};

namespace {

using ConfigurationObjects::RtpProfile;

constexpr std::size_t kConcealSamples = RtpPacket::kDecodeScratchSamples;
// Depth assumed before the mixer's requests are known (ms).
constexpr std::uint64_t kDefaultOptMs = 600;
// The least average poll interval the release threshold assumes (ms).
constexpr double kMinPollIntervalMs = 60;
constexpr std::uint16_t kMaxConcealedGap = 10;
constexpr std::uint32_t kMaxSpurtMarkers = 4;
constexpr std::uint64_t kPollStatsRestart = 1000;
constexpr std::uint64_t kPollIntervalLimitMs = 10000;
constexpr std::uint64_t kAgedQueueFactor = 5;
constexpr std::size_t kCsvNameLimit = 260;
// The system flag that asks for the "#JBSI#" queue summaries.
constexpr std::uint64_t kSummaryFlag = 0x1;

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

bool isBlankAlias(const std::uint8_t* alias) {
    for (std::size_t i = 0; i < Rtp::kAliasLength; ++i) {
        if (alias[i] != ' ' && alias[i] != 0) {
            return false;
        }
    }
    return true;
}

void padAlias(std::uint8_t* field, const char* text) {
    std::memset(field, ' ', Rtp::kAliasLength);
    if (text == nullptr) {
        return;
    }
    const std::size_t n = std::min(std::strlen(text), Rtp::kAliasLength);
    std::memcpy(field, text, n);
}

std::uint16_t sequenceOf(const RtpPacket* packet) { return Wire::loadBe16(packet->data() + 2); }
std::uint32_t timestampOf(const RtpPacket* packet) { return Wire::loadBe32(packet->data() + 4); }

// Scratch for concealment frames; every processor of a thread shares it.
std::int16_t* concealScratch() {
    thread_local std::unique_ptr<std::int16_t[]> scratch(new std::int16_t[kConcealSamples]);
    return scratch.get();
}

}  // namespace

InboundRtpProcessor::InboundRtpProcessor(IInboundRtpOwner& owner, std::uint32_t ssrc,
                                         const ConfigurationObjects::RtpProfile& profile)
    : owner_(owner), ssrc_(ssrc), profile_(profile), spm_(std::max<std::uint32_t>(1, owner.internalSamplesPerMs())) {
    liveCount_.fetch_add(1);
    std::snprintf(tag_, sizeof(tag_), "IRP:%p:%u", static_cast<void*>(this), ssrc);
    LOGD(tag_, "created inbound processor");
    std::memset(aliasOverride_, ' ', sizeof(aliasOverride_));
    std::memset(talker_.alias, ' ', sizeof(talker_.alias));
    std::memset(receivedAlias_, ' ', sizeof(receivedAlias_));
    underrunCountdown_ = profile_.jitterUnderrunReductionAger;
    queue_.reserve(64);
    concealment_.reserve(kMaxConcealedGap);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        resetQueueNoLock();
    }
    summaries_ = (owner_.systemFlags() & kSummaryFlag) != 0;
    plc_ = Utils::getEnvBool("ONDRIX_PLC", true);
    openCsv();
    detailed_ = Utils::getEnvBool("ONDRIX_JB_LOG_DETAILED", false);
    if (detailed_) {
        logSettings("start");
    }
}

InboundRtpProcessor::~InboundRtpProcessor() {
    liveCount_.fetch_sub(1);
    RefPtr<TimelineEvent> event;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        decoder_.reset();
        resetQueueNoLock();
        event = takeTimelineEvent();
    }
    if (event.get() != nullptr) {
        event->end();
    }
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
    csv_ = Utils::openFile(name, "w");
    if (csv_ == nullptr) {
        return;
    }
    LOGI(tag_, "logging rtp packets to csv file [%s]", name.c_str());
    std::fputs("wallclock,wallclock_delta,jitter,marker,seq,ts\n", csv_);
}

void InboundRtpProcessor::setAliasOverride(const char* alias) { padAlias(aliasOverride_, alias); }

void InboundRtpProcessor::setTimelineRecording(bool on) {
    RefPtr<TimelineEvent> event;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timelineRecording_ = on;
        if (!on) {
            event = takeTimelineEvent();
        }
    }
    if (event.get() != nullptr) {
        event->end();
    }
}

std::string InboundRtpProcessor::aliasText(const std::uint8_t* alias) {
    std::string text(reinterpret_cast<const char*>(alias), Rtp::kAliasLength);
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    return Utils::replaceInvalidUtf8(text);
}

std::string InboundRtpProcessor::nodeIdText(const std::uint8_t* nodeId) {
    static const std::uint8_t kNoNode[Rtp::kNodeIdLength] = {};
    std::string text;
    if (std::memcmp(nodeId, kNoNode, sizeof(kNoNode)) != 0 && !Utils::uuidToString(nodeId, text)) {
        text.clear();
    }
    return text;
}

RefPtr<TimelineEvent> InboundRtpProcessor::takeTimelineEvent() {
    RefPtr<TimelineEvent> event = std::move(timelineEvent_);
    timelineEvent_ = RefPtr<TimelineEvent>();
    return event;
}

void InboundRtpProcessor::recordTimeline(const Changes& changes, const std::int16_t* pcm, std::uint64_t count) {
    if (timelineEvent_.get() == nullptr) {
        // Audio the talker sends after announcing its end is no new spurt.
        if (txEnded_) {
            return;
        }
        TalkSpurtInfo info;
        info.direction = TimelineEvent::kDirectionReceived;
        info.alias = aliasText(talker_.alias);
        info.nodeId = nodeIdText(talker_.nodeId);
        info.rxTxFlags = talker_.flags;
        info.rxTxPriority = talker_.priority;
        info.txId = talker_.transactionId;
        timelineEvent_ = owner_.beginReceivedTalkSpurt(info);
        if (timelineEvent_.get() == nullptr) {
            return;
        }
    } else if (changes.flagsChanged || changes.priorityChanged || changes.aliasChanged || changes.nodeIdChanged) {
        TimelineEvent& event = *timelineEvent_;
        if (changes.flagsChanged) {
            event.rxTxFlags.setValue(talker_.flags);
        }
        if (changes.priorityChanged) {
            event.rxTxPriority.setValue(talker_.priority);
        }
        if (changes.aliasChanged) {
            event.setAlias(aliasText(talker_.alias));
        }
        if (changes.nodeIdChanged) {
            event.nodeId.setValue(nodeIdText(talker_.nodeId));
        }
        event.markDirty();
        if (Timeline* timeline = event.timeline()) {
            timeline->notifyEvent(Timeline::kUpdated, event.toJson(false).c_str());
        }
    }
    if (count > 0 && pcm != nullptr) {
        timelineEvent_->writeAudio(pcm, static_cast<std::size_t>(count));
    }
}

// --- Limits ---

void InboundRtpProcessor::recomputeLimits() {
    std::uint64_t opt = 0;
    if (pollCount_ > 0) {
        opt = (polledSamples_ / pollCount_) * (underruns_ + 1) * 2;
    } else if (profile_.jitterForceTrimAtMs > 0) {
        opt = static_cast<std::uint64_t>(profile_.jitterForceTrimAtMs) * spm_;
    } else {
        opt = kDefaultOptMs * spm_;
    }
    if (opt == 0) {
        opt = kDefaultOptMs * spm_;
    }
    const std::uint64_t maxMs = static_cast<std::uint64_t>(std::max(0, profile_.jitterMaxMs));
    const std::uint64_t cap = maxMs * spm_ * 2 / 3;
    const std::uint64_t lossTerm = packetsLost_ > 0 ? std::min<std::uint64_t>(40, 2 * packetsLost_) * spm_ : 0;
    const double jitterTerm = std::min(static_cast<double>(maxMs), 5 * jitter_) * spm_;
    std::uint64_t min = opt + lossTerm + static_cast<std::uint64_t>(jitterTerm);
    min = std::min(min, cap);
    min = std::max<std::uint64_t>(min, static_cast<std::uint64_t>(std::max(0, profile_.jitterMinMs)) * spm_);
    if (underruns_ > 1) {
        min = std::min(min * underruns_, cap);
    }
    min_ = min;
    max_ = min * static_cast<std::uint64_t>(std::max(0, profile_.jitterMaxFactor));
    if ((recomputations_.fetch_add(1) + 1) % 16 == 0 && detailed_) {
        logState("periodic", 4);
    }
}

std::uint64_t InboundRtpProcessor::releaseThreshold() const {
    double t = averagePollMs_ > kMinPollIntervalMs ? averagePollMs_ : kMinPollIntervalMs;
    t = std::min(t + jitter_, static_cast<double>(profile_.jitterMaxMs) * 2 / 3);
    t = std::max(static_cast<double>(profile_.jitterMinMs), t);
    return std::min<std::uint64_t>(min_, static_cast<std::uint64_t>(t * spm_));
}

// --- Queue state ---

void InboundRtpProcessor::releaseConcealment() {
    for (RtpPacket* packet : concealment_) {
        packet->release();
    }
    concealment_.clear();
}

void InboundRtpProcessor::resetQueueNoLock() {
    if (detailed_) {
        logSettings("restart");
    }
    if (playing_ != nullptr) {
        playing_->release();
        playing_ = nullptr;
    }
    for (Entry& entry : queue_) {
        entry.packet->release();
    }
    queue_.clear();
    samplesInQueue_ = 0;
    released_ = false;
    lateSeqRange_ = profile_.latePacketSequenceRange;
    lateTsRange_ = static_cast<std::int64_t>(profile_.latePacketTimestampRangeMs) * tsPerMs_;
    hasHighest_ = false;
    highestSeq_ = 0;
    highestTs_ = 0;
    highestArrivalMs_ = 0;
    hasLastExtracted_ = false;
    lastExtractedSeq_ = 0;
    lastExtractedTs_ = 0;
    jitter_ = 0;
    overflows_ = 0;
    consecutiveMarkers_ = 0;
    clipStartMs_ = 0;
    returnToBuffering();
}

void InboundRtpProcessor::returnToBuffering() {
    released_ = false;
    if (detailed_) {
        LOGE(tag_, "#JB# ------> return to buffering");
    }
    recomputeLimits();
}

void InboundRtpProcessor::releaseQueue(const char* label, bool information) {
    released_ = true;
    if (detailed_) {
        logState(label, information ? 3 : 4);
    }
}

bool InboundRtpProcessor::sampleCountsBroken(const char* which) {
    LOGE(tag_, "out-of-sync [%s] detected in jitter buffer - resetting", which);
    resetQueueNoLock();
    return true;
}

// --- Diagnostics ---

void InboundRtpProcessor::logState(const char* label, int level) const {
    const double lossPct =
        packetsReceived_ > 0 ? static_cast<double>(packetsLost_) * 100.0 / static_cast<double>(packetsReceived_) : 0;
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
                  static_cast<std::size_t>(max_ / std::max<std::uint64_t>(1, profile_.jitterMaxFactor)),             \
                  static_cast<std::size_t>(underruns_), static_cast<std::size_t>(overflows_),                        \
                  static_cast<unsigned long long>(packetsReceived_), static_cast<unsigned long long>(packetsLost_),   \
                  lossPct, static_cast<unsigned long long>(packetsDiscarded_), static_cast<std::size_t>(trimmed_),   \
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

void InboundRtpProcessor::logSummary(const char* label) const {
    if (!summaries_) {
        return;
    }
    LOGD(tag_, "#JBSI#: %-42s rlsd=%d, jit=%5.3f, siq=%zu, min=%zu, max=%zu, trimmed=%zu, over=%zu, under=%zu, opt=%zu",
         label, released_ ? 1 : 0, jitter_, static_cast<std::size_t>(samplesInQueue_), static_cast<std::size_t>(min_),
         static_cast<std::size_t>(max_), static_cast<std::size_t>(trimmed_), static_cast<std::size_t>(overflows_),
         static_cast<std::size_t>(underruns_),
         static_cast<std::size_t>(max_ / std::max<std::uint64_t>(1, profile_.jitterMaxFactor)));
}

void InboundRtpProcessor::logSettings(const char* label) const {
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

void InboundRtpProcessor::logStats() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!detailed_) {
        return;
    }
    const double lossPct =
        packetsReceived_ > 0 ? static_cast<double>(packetsLost_) * 100.0 / static_cast<double>(packetsReceived_) : 0;
    LOGD(tag_,
         "logStats: pktsRx=%llu, pktsLost=%llu (%.4f%%), pktsDiscarded=%llu, jit=%.4f, siq=%zu, min=%zu, max=%zu, "
         "trim=%zu, over=%zu, under=%zu, opt=%zu",
         static_cast<unsigned long long>(packetsReceived_), static_cast<unsigned long long>(packetsLost_), lossPct,
         static_cast<unsigned long long>(packetsDiscarded_), jitter_, static_cast<std::size_t>(samplesInQueue_),
         static_cast<std::size_t>(min_), static_cast<std::size_t>(max_), static_cast<std::size_t>(trimmed_),
         static_cast<std::size_t>(overflows_), static_cast<std::size_t>(underruns_),
         static_cast<std::size_t>(max_ / std::max<std::uint64_t>(1, profile_.jitterMaxFactor)));
}

// --- Talker information ---

void InboundRtpProcessor::applyExtension(const Rtp::ParsedHeaderExtension& extension, Changes& changes) {
    talker_.valid = true;
    if (extension.flags != talker_.flags) {
        talker_.flags = extension.flags;
        changes.flagsChanged = true;
        if ((extension.flags & Rtp::kFlagStart) != 0) {
            LOGD(tag_, "received notification of start of TX");
            txStartMs_ = owner_.nowMs();
        } else if ((extension.flags & Rtp::kFlagEnd) != 0) {
            LOGD(tag_, "received notification of end of TX");
            txEnded_ = true;
            endOfTxPending_ = true;
            changes.txEnded = true;
            hasLastExtracted_ = false;
            lastExtractedSeq_ = 0;
            lastExtractedTs_ = 0;
            txStartMs_ = 0;
            if (profile_.mode == ConfigurationObjects::jmReleaseOnTxEnd && !released_) {
                LOGD(tag_, "rtp profile caused jitter buffer to release based on end of TX");
                releaseQueue("release on end of TX", true);
            }
        } else if (txEnded_) {
            LOGD(tag_, "RX restarted after previous end");
            txEnded_ = false;
            changes.txEnded = false;
            endOfTxPending_ = false;
            changes.rxRestarted = true;
            hasLastExtracted_ = false;
            lastExtractedSeq_ = 0;
            lastExtractedTs_ = 0;
            // A new transmission: what the talker said of itself before is
            // forgotten and taken again from this extension below.
            const std::uint16_t flags = talker_.flags;
            talker_ = Talker{};
            talker_.flags = flags;
            std::memset(talker_.alias, ' ', sizeof(talker_.alias));
            std::memset(receivedAlias_, ' ', sizeof(receivedAlias_));
        }
    }
    if (extension.priority != talker_.priority) {
        talker_.priority = extension.priority;
        changes.priorityChanged = true;
    }
    if (std::memcmp(extension.alias, receivedAlias_, Rtp::kAliasLength) != 0 ||
        extension.specializerPresent != talker_.specializerPresent ||
        extension.aliasSpecializer != talker_.specializer) {
        std::memcpy(receivedAlias_, extension.alias, Rtp::kAliasLength);
        std::memcpy(talker_.alias, extension.alias, Rtp::kAliasLength);
        talker_.specializerPresent = extension.specializerPresent;
        talker_.specializer = extension.aliasSpecializer;
        manufacturedAliasType_ = 0;
        changes.aliasChanged = true;
    }
    if ((extension.xtnFlags & Rtp::kXtnNodeId) != 0 &&
        std::memcmp(extension.nodeId, talker_.nodeId, Rtp::kNodeIdLength) != 0) {
        std::memcpy(talker_.nodeId, extension.nodeId, Rtp::kNodeIdLength);
        changes.nodeIdChanged = true;
    }
    if (extension.transactionId != talker_.transactionId) {
        talker_.transactionId = extension.transactionId;
        changes.transactionIdChanged = true;
    }
}

void InboundRtpProcessor::manufactureAlias(Changes& changes) {
    if (isBlankAlias(talker_.alias)) {
        if (aliasMode_ == 0 && !isBlankAlias(aliasOverride_)) {
            std::memcpy(talker_.alias, aliasOverride_, Rtp::kAliasLength);
            manufacturedAliasType_ = 1;
            aliasUpdated_ = true;
        } else if (aliasMode_ == 1) {
            char text[Rtp::kAliasLength + 1];
            std::snprintf(text, sizeof(text), "SSRC%012X", ssrc_);
            std::memcpy(talker_.alias, text, Rtp::kAliasLength);
            manufacturedAliasType_ = 2;
            aliasUpdated_ = true;
        }
    }
    if (aliasUpdated_) {
        aliasUpdated_ = false;
        changes.aliasChanged = true;
    }
}

void InboundRtpProcessor::setRtcpAlias(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    char text[Rtp::kAliasLength + 1] = {};
    if (name != nullptr) {
        std::strncpy(text, name, Rtp::kAliasLength);
    }
    padAlias(talker_.alias, text);
    manufacturedAliasType_ = 0;
    aliasUpdated_ = true;
}

// --- Receiving ---

std::int32_t InboundRtpProcessor::process(const std::uint8_t* bytes, std::size_t length, Changes& changes) {
    RefPtr<TimelineEvent> ended;
    std::int32_t result = kHandled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result = processLocked(bytes, length, changes);
        // A talker that announced its end ends its event, after the packet's
        // own audio went in.
        if (txEnded_) {
            ended = takeTimelineEvent();
        }
    }
    if (ended.get() != nullptr) {
        ended->end();
    }
    return result;
}

std::int32_t InboundRtpProcessor::processLocked(const std::uint8_t* bytes, std::size_t length, Changes& changes) {
    const bool txEndedIn = changes.txEnded;
    changes = Changes{};
    changes.txEnded = txEndedIn;

    if (ignored_) {
        return kIgnored;
    }
    if (talker_.valid) {
        Rtp::ParsedHeaderExtension stored;
        stored.valid = true;
        stored.flags = talker_.flags;
        stored.priority = talker_.priority;
        std::memcpy(stored.alias, talker_.alias, Rtp::kAliasLength);
        std::memcpy(stored.nodeId, talker_.nodeId, Rtp::kNodeIdLength);
        stored.transactionId = talker_.transactionId;
        if (owner_.isSourceIgnored(stored)) {
            ignored_ = true;
            return kIgnored;
        }
    }

    Rtp::RtpLayout layout;
    if (!Rtp::parseRtpLayout(bytes, length, layout)) {
        return kNotLoaded;
    }
    changes.txEnded = txEnded_;
    std::uint16_t packetTag = 0;
    Rtp::ParsedHeaderExtension extension;
    if (layout.hasExtension && Rtp::readHeaderExtension(bytes, length, extension) == 1) {
        if (reportToGroup_) {
            owner_.onTalkerExtension(ssrc_, bytes + layout.extensionOffset, 4u * layout.extensionWords);
        }
        if (owner_.isSourceIgnored(extension)) {
            ignored_ = true;
            return kIgnored;
        }
        signalled_ = true;
        packetTag = extension.subchannelTag;
        applyExtension(extension, changes);
    }
    if (forcedPriority_ > 0 && forcedPriority_ != talker_.priority) {
        talker_.priority = forcedPriority_;
        changes.priorityChanged = true;
    }
    manufactureAlias(changes);

    if (packetTag != rxTag_) {
        return kTagMismatch;
    }
    if (layout.payloadLength == 0) {
        return kNoPayload;
    }

    const bool marker = layout.marker;
    const std::uint16_t seq = layout.sequence;
    const std::uint32_t ts = layout.timestamp;
    const std::uint8_t payloadType = owner_.translatePayloadType(layout.payloadType);
    const std::uint64_t now = owner_.nowMs();
    logSummary("process -");

    if (decoder_ != nullptr && decoderPayloadType_ != payloadType) {
        LOGW(tag_, "transmitter has switched codecs, compensating");
        decoder_.reset();
    }
    if (decoder_ == nullptr) {
        std::uint16_t tsPerMs = 8;
        decoder_ = owner_.createDecoder(payloadType, tsPerMs);
        if (decoder_ == nullptr) {
            return kNoDecoder;
        }
        if (!decoder_->start()) {
            decoder_->stop();
            decoder_.reset();
            return kDecoderStartFailed;
        }
        decoderPayloadType_ = payloadType;
        tsPerMs_ = tsPerMs > 0 ? tsPerMs : 8;
        resetQueueNoLock();
    }

    RtpPacket* packet = owner_.allocateRtpPacket();
    if (packet == nullptr) {
        return kNoPacket;
    }
    if (!packet->assignWire(bytes, length)) {
        packet->release();
        return kNotLoaded;
    }

    std::uint64_t concealedSamples = 0;
    if (queueing_ && plc_ && hasHighest_ && decoder_->hasPlc()) {
        const auto missing = static_cast<std::uint16_t>(seq - highestSeq_ - 1);
        if (missing >= 1 && missing <= kMaxConcealedGap) {
            const auto distance = static_cast<std::int16_t>(seq - highestSeq_);
            const std::uint32_t step = distance >= 1 ? (ts - highestTs_) / static_cast<std::uint32_t>(distance) : 0;
            concealedSamples = concealGap(highestSeq_, highestTs_, step, missing, payloadType);
            if (!concealment_.empty()) {
                LOGD(tag_, "#JB# plc_gap ssrc=0x%08X last_seq=%u current_seq=%u filled=%zu/%u samples=%zu", ssrc_,
                     highestSeq_, seq, concealment_.size(), missing, static_cast<std::size_t>(concealedSamples));
            }
        }
    }

    const std::int32_t decoded = packet->decodeAudio(decoder_.get());
    if (decoded <= 0 && decoder_->getDecodeStatus() != IDecoder::kDecodeResampledNothing) {
        releaseConcealment();
        packet->release();
        return kDecodeFailed;
    }

    bool newSpurt = false;
    if (marker) {
        ++consecutiveMarkers_;
        if (consecutiveMarkers_ <= kMaxSpurtMarkers) {
            LOGD(tag_, "new talk spurt based on marker bit");
            newSpurt = true;
        }
    } else {
        consecutiveMarkers_ = 0;
    }
    if (!newSpurt && hasLastExtracted_) {
        if (seq == lastExtractedSeq_ && ts != lastExtractedTs_) {
            LOGD(tag_, "new talk spurt based on same sequence but different timestamp");
            newSpurt = true;
        } else if (ts == lastExtractedTs_ && seq != lastExtractedSeq_) {
            LOGD(tag_, "new talk spurt based on same timestamp but different sequence");
            newSpurt = true;
        } else {
            const auto tsDiff = static_cast<std::int64_t>(static_cast<std::int32_t>(lastExtractedTs_ - ts));
            const auto seqDiff = static_cast<std::int64_t>(static_cast<std::int16_t>(lastExtractedSeq_ - seq));
            if (!(tsDiff < lateTsRange_ && seqDiff < lateSeqRange_)) {
                LOGD(tag_,
                     "new talk spurt based on range difference in timestamp and/or sequence number, "
                     "tsDiff=%lld/ts=%lld, l=%lld, seqDiff=%lld/l=%lld",
                     static_cast<long long>(tsDiff), static_cast<long long>(ts), static_cast<long long>(lateTsRange_),
                     static_cast<long long>(seqDiff), static_cast<long long>(lateSeqRange_));
                newSpurt = true;
            }
        }
    }
    if (newSpurt) {
        releaseConcealment();
        concealedSamples = 0;
        resetQueueNoLock();
    }

    if (hasHighest_ && highestArrivalMs_ != 0) {
        const double transit = static_cast<double>(static_cast<std::int64_t>(now - highestArrivalMs_));
        const double span = static_cast<double>(static_cast<std::int32_t>(ts - highestTs_)) / tsPerMs_;
        const double d = std::fabs(transit - span);
        jitter_ += (d - jitter_) / 16;
    } else {
        jitter_ = 0;
    }
    recomputeLimits();

    if (csv_ != nullptr) {
        std::fprintf(csv_, "%llu,%llu,%f,%d,%u,%u\n", static_cast<unsigned long long>(now),
                     static_cast<unsigned long long>(highestArrivalMs_ != 0 ? now - highestArrivalMs_ : 0), jitter_,
                     marker ? 1 : 0, seq, ts);
        std::fflush(csv_);
    }

    if (hasLastExtracted_ && static_cast<std::int32_t>(ts - lastExtractedTs_) < 0) {
        releaseConcealment();
        ++packetsDiscarded_;
        LOGW(tag_, "late packet (timestamp before already-extracted packet), discarding");
        packet->release();
        recomputeLimits();
        if (detailed_) {
            logState("late_packet_discarded", 2);
        }
        return kLate;
    }

    // Where the packet goes.
    const char* order = nullptr;
    if (hasLastExtracted_ && seq == lastExtractedSeq_) {
        // The packet already taken for playout (same timestamp, or a new
        // spurt would have begun above).
        LOGD(tag_, "duplicate packet %u, discarding", seq);
    } else if (queue_.empty()) {
        order = "first";
    } else if (static_cast<std::int16_t>(seq - queue_.back().sequence) > 0) {
        order = "in_order";
    } else {
        bool duplicate = false;
        std::size_t position = queue_.size();
        for (std::size_t i = 0; i < queue_.size(); ++i) {
            if (queue_[i].sequence == seq) {
                duplicate = !queue_[i].concealed;
                position = i;
                break;
            }
            if (static_cast<std::int16_t>(queue_[i].sequence - seq) > 0) {
                position = i;
                break;
            }
        }
        if (duplicate) {
            LOGD(tag_, "duplicate packet %u, discarding", seq);
        } else if (position == queue_.size()) {
            LOGD(tag_, "could not find an insertion point for this packet, discarding");
        } else {
            order = "out_of_order";
            releaseConcealment();
            concealedSamples = 0;
            if (queue_[position].sequence == seq) {
                // The real packet arrived after its concealment was queued: it
                // takes the concealment's place.
                Entry& entry = queue_[position];
                const std::uint64_t stale = entry.packet->unreadSamples();
                if (samplesInQueue_ < stale) {
                    packet->release();
                    sampleCountsBroken("2");
                    return kNotInserted;
                }
                samplesInQueue_ -= stale;
                entry.packet->release();
                entry = Entry{packet, now, seq, ts, false};
                if (packetsLost_ > 0) {
                    --packetsLost_;
                }
            } else if (queueing_) {
                queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(position), Entry{packet, now, seq, ts, false});
            }
        }
    }
    if (order == nullptr) {
        ++packetsDiscarded_;
        packet->release();
        releaseConcealment();
        if (detailed_) {
            LOGD(tag_, "#JB# pkt ssrc=0x%08X seq=%u ts=%u order=%s marker=%d siq=%zu", ssrc_, seq, ts, "no_insert",
                 marker ? 1 : 0, static_cast<std::size_t>(samplesInQueue_));
        }
        return kNotInserted;
    }
    // The packet is still alive here (queued, or released below).
    if (timelineRecording_) {
        recordTimeline(changes, packet->pcm(), decoded > 0 ? packet->unreadSamples() : 0);
    }

    ++packetsReceived_;
    owner_.onTalkerDecoded(ssrc_, packet->pcm(), static_cast<std::size_t>(packet->unreadSamples()));
    if (!hasHighest_ || static_cast<std::int16_t>(seq - highestSeq_) > 0) {
        hasHighest_ = true;
        highestSeq_ = seq;
        highestArrivalMs_ = now;
        highestTs_ = ts;
    }
    const bool appended = std::strcmp(order, "out_of_order") != 0;
    const std::uint64_t added = concealedSamples + packet->unreadSamples();
    if (appended) {
        if (queueing_) {
            for (RtpPacket* concealedPacket : concealment_) {
                queue_.push_back(Entry{concealedPacket, now, sequenceOf(concealedPacket), timestampOf(concealedPacket), true});
            }
            packetsLost_ += concealment_.size();
            concealment_.clear();
            queue_.push_back(Entry{packet, now, seq, ts, false});
        } else {
            releaseConcealment();
            packet->release();
        }
    } else if (!queueing_) {
        packet->release();
    }
    if (queueing_) {
        samplesInQueue_ += added;
    }
    changes.inserted = true;
    lastActivityMs_ = now;
    if (detailed_) {
        const bool warn = !appended;
        if (warn) {
            LOGW(tag_, "#JB# pkt ssrc=0x%08X seq=%u ts=%u order=%s marker=%d siq=%zu", ssrc_, seq, ts, order,
                 marker ? 1 : 0, static_cast<std::size_t>(samplesInQueue_));
        } else {
            LOGD(tag_, "#JB# pkt ssrc=0x%08X seq=%u ts=%u order=%s marker=%d siq=%zu", ssrc_, seq, ts, order,
                 marker ? 1 : 0, static_cast<std::size_t>(samplesInQueue_));
        }
        char label[48];
        std::snprintf(label, sizeof(label), "add %zu", static_cast<std::size_t>(added));
        logState(label, 4);
    }

    if (queueing_) {
        if (released_) {
            trimQueueIfNecessary();
        } else if (samplesInQueue_ >= releaseThreshold()) {
            releaseQueue("------> release_queue", true);
            logSummary("process - releasing queue (threshold met)");
            trimQueueIfNecessary();
        }
    }
    return kHandled;
}

std::uint64_t InboundRtpProcessor::concealGap(std::uint16_t highest, std::uint32_t highestTimestamp,
                                              std::uint32_t step, std::uint32_t missing, std::uint8_t payloadType) {
    std::int16_t* scratch = concealScratch();
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < missing; ++i) {
        const auto seq = static_cast<std::uint16_t>(highest + 1 + i);
        const std::uint64_t n = decoder_->conceal(scratch, kConcealSamples);
        if (n < 1) {
            LOGW(tag_, "PLC failed for missing seq %u (produced %d samples)", seq, static_cast<int>(n));
            break;
        }
        RtpPacket* packet = owner_.allocateRtpPacket();
        if (packet == nullptr) {
            LOGW(tag_, "cannot allocate RTP packet for PLC seq %u", seq);
            break;
        }
        const std::uint32_t ts = highestTimestamp + step * (i + 1);
        if (!packet->buildSkeleton(0, nullptr, 0) ||
            !packet->buildHeader(payloadType, false, ssrc_, seq, ts, nullptr, 0, 0)) {
            packet->release();
            LOGW(tag_, "cannot build PLC RTP header for seq %u", seq);
            break;
        }
        packet->setPcm(scratch, static_cast<std::size_t>(n));
        concealment_.push_back(packet);
        total += packet->unreadSamples();
        if (detailed_) {
            LOGD(tag_, "#JB# plc_fill ssrc=0x%08X seq=%u ts=%u samples=%d", ssrc_, seq, ts, static_cast<int>(n));
        }
    }
    return total;
}

void InboundRtpProcessor::trimQueueIfNecessary() {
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
        LOGW(tag_, "jitter buffer overflow detected - forcing trim & release (underruns=%zu loss=%.1f%%)",
             static_cast<std::size_t>(underruns_), lossPct);
        toTrim = samplesInQueue_ - cap;
    } else if (profile_.mode == ConfigurationObjects::jmReleaseOnTxEnd || perCall == 0 || underruns_ > 0) {
        return;
    }

    if (profile_.jitterMaxExceededClipPerc > 0) {
        const std::uint64_t clipLevel = max_ * static_cast<std::uint64_t>(profile_.jitterMaxExceededClipPerc + 100) / 100;
        if (samplesInQueue_ >= clipLevel) {
            const std::uint64_t now = owner_.nowMs();
            if (clipStartMs_ == 0) {
                clipStartMs_ = now;
            } else if (now - clipStartMs_ >= static_cast<std::uint64_t>(profile_.jitterMaxExceededClipHangMs)) {
                clipStartMs_ = 0;
                const std::uint64_t middle = (max_ - min_) / 2;
                toTrim = samplesInQueue_ + middle > max_ ? samplesInQueue_ - max_ + middle : 0;
                LOGW(tag_, "samples in queue of %zu significantly exceeds max of %zu, should clip %zu samples",
                     static_cast<std::size_t>(samplesInQueue_), static_cast<std::size_t>(max_),
                     static_cast<std::size_t>(toTrim));
            }
        } else {
            clipStartMs_ = 0;
        }
    }

    if (toTrim == 0 && samplesInQueue_ < cap) {
        const double fraction = static_cast<double>(profile_.jitterTrimPercentage) / 100.0;
        if (fraction > 0) {
            const std::uint64_t opt = max_ / std::max<std::uint64_t>(1, profile_.jitterMaxFactor);
            const bool low = profile_.mode == ConfigurationObjects::jmLowLatency;
            const std::uint64_t mark = low ? min_ : min_ + (max_ - min_) / 2;
            if (samplesInQueue_ > mark && samplesInQueue_ > opt) {
                toTrim = static_cast<std::uint64_t>(
                    fraction * static_cast<double>(low ? samplesInQueue_ - opt : mark));
            }
        }
    }
    if (perCall > 0) {
        toTrim = std::min(toTrim, perCall);
    }
    std::uint64_t done = 0;
    while (done < toTrim) {
        if (queue_.empty()) {
            sampleCountsBroken("1");
            return;
        }
        RtpPacket* oldest = queue_.front().packet;
        const std::uint64_t dropped = oldest->discardPcm(static_cast<std::size_t>(toTrim - done));
        if (samplesInQueue_ < dropped) {
            sampleCountsBroken("2");
            return;
        }
        samplesInQueue_ -= dropped;
        trimmed_ += dropped;
        done += dropped;
        if (oldest->unreadSamples() == 0) {
            oldest->release();
            queue_.erase(queue_.begin());
        }
    }
    if (done > 0) {
        if (detailed_) {
            char label[48];
            std::snprintf(label, sizeof(label), "trimmed %zu samples", static_cast<std::size_t>(done));
            logState(label, 4);
        }
        if (!released_) {
            releaseQueue("trimQueueIfNecessary - releasing queue after trimming samples", false);
            logSummary("trimQueueIfNecessary - releasing queue after trimming samples");
        }
    }
}

// --- Playout (mixing thread) ---

std::uint64_t InboundRtpProcessor::pollSourceAudio(std::int16_t* out, std::uint64_t maxSamples, bool mixInto) {
    std::uint64_t produced = 0;
    bool drained = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t now = owner_.nowMs();
        if (lastPollMs_ != 0 && now > lastPollMs_ && now - lastPollMs_ < kPollIntervalLimitMs) {
            const double interval = static_cast<double>(now - lastPollMs_);
            averagePollMs_ = averagePollMs_ == 0 ? interval : averagePollMs_ + (interval - averagePollMs_) / 8;
        }
        lastPollMs_ = now;
        if (++pollCount_ >= kPollStatsRestart) {
            pollCount_ = 1;
            polledSamples_ = 0;
        }
        polledSamples_ += maxSamples;
        if (maxSamples == 0 || out == nullptr) {
            LOGF(tag_, "maxSamples == 0");
            return 0;
        }

        std::uint64_t consumed = 0;
        const bool muted = muted_;
        const bool silenced = silenced_;
        while (consumed < maxSamples) {
            if (playing_ == nullptr || playing_->unreadSamples() == 0) {
                if (playing_ != nullptr) {
                    playing_->release();
                    playing_ = nullptr;
                }
                if (!released_) {
                    if (samplesInQueue_ < releaseThreshold()) {
                        if (detailed_) {
                            logState("buffering", 4);
                        }
                        logSummary("pollSourceAudio - queue is buffering");
                        break;
                    }
                    releaseQueue("------> release_queue", true);
                    logSummary("pollSourceAudio - releasing queue");
                    if (queue_.empty()) {
                        logSummary("pollSourceAudio - queue is but released, return to buffering");
                        returnToBuffering();
                        break;
                    }
                }
                if (queue_.empty()) {
                    ++underruns_;
                    underrunCountdown_ = profile_.jitterUnderrunReductionAger;
                    if (detailed_) {
                        logState("------> underrun_queue_dry", 1);
                    }
                    returnToBuffering();
                    logSummary("pollSourceAudio - queue has run dry, return to buffering");
                    break;
                }
                const Entry entry = queue_.front();
                queue_.erase(queue_.begin());
                const std::uint64_t samples = entry.packet->unreadSamples();
                if (samplesInQueue_ < samples) {
                    entry.packet->release();
                    LOGE(tag_, "pollSourceAudio - _samplesInQueue %zu is less than the packet we're extracting %zu!!!",
                         static_cast<std::size_t>(samplesInQueue_), static_cast<std::size_t>(samples));
                    resetQueueNoLock();
                    break;
                }
                samplesInQueue_ -= samples;
                playing_ = entry.packet;
                if (hasLastExtracted_) {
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
                continue;
            }
            const std::uint64_t n = std::min<std::uint64_t>(maxSamples - consumed, playing_->unreadSamples());
            const std::int16_t* piece = playing_->pcm();
            if (reportToGroup_) {
                owner_.onTalkerAudio(ssrc_, piece, static_cast<std::size_t>(n));
            }
            if (!silenced) {
                std::int16_t* target = out + consumed;
                if (!mixInto) {
                    if (muted) {
                        std::memset(target, 0, n * sizeof(std::int16_t));
                    } else {
                        std::memcpy(target, piece, n * sizeof(std::int16_t));
                    }
                } else if (!muted) {
                    AudioUtils::mixAdd(piece, target, n);
                }
                produced += n;
            }
            playing_->discardPcm(static_cast<std::size_t>(n));
            consumed += n;
            if (playing_->unreadSamples() == 0) {
                playing_->release();
                playing_ = nullptr;
            }
        }

        if (consumed == maxSamples) {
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
        } else {
            continuousPlayoutMs_ = 0;
        }
        if (endOfTxPending_ && queue_.empty() && playing_ == nullptr) {
            endOfTxPending_ = false;
            drained = true;
        }
    }
    if (drained) {
        owner_.onProcessorDrained(ssrc_);
    }
    return produced;
}

void InboundRtpProcessor::getMixTraits(bool& muted, int& leftPercent, int& rightPercent, int& gainPercent) {
    std::uint8_t alias[Rtp::kAliasLength];
    std::uint8_t nodeId[Rtp::kNodeIdLength];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::memcpy(alias, talker_.alias, sizeof(alias));
        std::memcpy(nodeId, talker_.nodeId, sizeof(nodeId));
    }
    if (!owner_.talkerTraits(ssrc_, alias, nodeId, muted, leftPercent, rightPercent, gainPercent)) {
        owner_.groupTraits(muted, leftPercent, rightPercent, gainPercent);
    }
}

// --- Life cycle ---

bool InboundRtpProcessor::isInactive(std::uint64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t limit = static_cast<std::uint64_t>(
        std::max(0, signalled_ ? profile_.signalledInboundProcessorInactivityMs : profile_.inboundProcessorInactivityMs));
    const std::uint64_t reference =
        (signalled_ && packetsReceived_ == 0 && txStartMs_ != 0) ? txStartMs_ : lastActivityMs_;
    const std::uint64_t idle = nowMs > reference ? nowMs - reference : 0;
    if (idle <= limit) {
        return false;
    }
    if ((samplesInQueue_ > 0 || !queue_.empty()) && announced_) {
        if (released_) {
            if (idle <= kAgedQueueFactor * limit) {
                return false;
            }
            LOGD(tag_, "queue has aged away, samples are still in queue, but the queue is too old - allowing removal");
            return true;
        }
        if (profile_.mode == ConfigurationObjects::jmReleaseOnTxEnd) {
            LOGD(tag_, "queue not released but no recent activity - forcing queue release");
            releaseQueue("inactivity release", true);
            return false;
        }
        return true;
    }
    return true;
}

void InboundRtpProcessor::resetTalkerState() {
    RefPtr<TimelineEvent> event;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        talker_ = Talker{};
        std::memset(talker_.alias, ' ', sizeof(talker_.alias));
        std::memset(receivedAlias_, ' ', sizeof(receivedAlias_));
        manufacturedAliasType_ = 0;
        txEnded_ = false;
        endOfTxPending_ = false;
        silenced_ = false;
        pollCount_ = 0;
        polledSamples_ = 0;
        underruns_ = 0;
        overflows_ = 0;
        released_ = false;
        hasLastExtracted_ = false;
        lastExtractedSeq_ = 0;
        lastExtractedTs_ = 0;
        event = takeTimelineEvent();
    }
    if (event.get() != nullptr) {
        event->end();
    }
}

void InboundRtpProcessor::onTransitionedToZombieState() {
    RefPtr<TimelineEvent> event;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        logSummary("onTransitionedToZombieState");
        event = takeTimelineEvent();
    }
    if (event.get() != nullptr) {
        event->end();
    }
}

InboundRtpProcessor::Stats InboundRtpProcessor::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Stats s;
    s.packetsReceived = packetsReceived_;
    s.packetsLost = packetsLost_;
    s.packetsDiscarded = packetsDiscarded_;
    s.samplesTrimmed = trimmed_;
    s.underruns = underruns_;
    s.overflows = overflows_;
    s.jitterMs = jitter_;
    s.samplesInQueue = samplesInQueue_;
    s.packetsInQueue = queue_.size();
    s.minSamples = min_;
    s.maxSamples = max_;
    s.releaseThreshold = releaseThreshold();
    s.released = released_;
    return s;
}
