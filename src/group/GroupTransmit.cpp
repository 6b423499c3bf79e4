// Group: the transmit path: beginning and ending a transmission, the
// captured-audio notifications, RTP state and extension cadence, encryption,
// the TX smoothing timer and the network send with impairments and rangers.
#include <chrono>
#include <cstring>
#include <thread>

#include "config/EnginePolicy.h"
#include "crypto/CryptoRandom.h"
#include "audio/PowerTracker.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/StringUtils.h"
#include "group/ArgumentLog.h"
#include "group/Group.h"
#include "group/GroupTag.h"
#include "group/IDatagramSocketConnection.h"
#include "group/IGroupEngine.h"
#include "group/IGroupNotifications.h"
#include "group/PCapper.h"
#include "group/RtpPacket.h"
#include "group/RtpTrafficLog.h"
#include "group/WireBytes.h"
#include "timeline/TimelineEvent.h"

using ConfigurationObjects::GroupTxDetail;

namespace {

// Bits a caller may not set itself: beginTxAdvanced strips them from the parameters. The code puts
// three of them back where they belong: start in the start extension, end in the trailers, the rx
// mute bit once a specializer and an alias are known to be present.
constexpr std::uint16_t kClearedTalkerFlags =
    Rtp::kFlagEnd | Rtp::kFlagTidInvalidated | Rtp::kFlagRxMuteSpecializer | Rtp::kFlagStart;
// Sent as five bytes, without the terminating zero that the array also holds.
constexpr char kRangerPayload[] = "275RR";
constexpr std::size_t kRangerLength = 5;
// The TX-begin notification: version, length, SSRC, payload type, then the
// start extension.
constexpr std::size_t kTxBeginHeaderLength = 10;

}  // namespace

// Callers add the priorities and the transaction id themselves; until then those fields keep their
// defaults.
GroupTxDetail Group::txDetail(std::int32_t status) const {
    GroupTxDetail detail;
    detail.id = id_;
    detail.status = status;
    return detail;
}

// The short form of a begin: it packs its arguments into the same JSON that beginTxAdvanced
// parses, so both ways in meet the same checks. The priority is cut to 8 bits and the flags to 16,
// so a priority of 256 arrives as 0 and is then replaced by the group's default.
bool Group::beginTx(std::int32_t priority, std::uint32_t flags) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    ConfigurationObjects::AdvancedTxParams params;
    params.flags = static_cast<std::uint16_t>(flags);
    params.priority = static_cast<std::uint8_t>(priority);
    params.alias = configuration_.alias;
    params.muted = engine_.policy().audio.muteTxOnTx;
    return beginTxAdvanced(params.serialize(-1).c_str(), false);
}

// Runs on "engineMainQ".
bool Group::beginTxAdvanced(const char* paramsJson, bool reBegin) {
    // A begin runs in three stages: checks that may refuse it, storing the new parameters and
    // extensions, then starting the audio source, timer and notifications. A rebegin changes the
    // parameters of the running transmission and stops after the second stage.
    checkOnEngineThread(__PRETTY_FUNCTION__);
    ArgumentLog::logArg("bool __cdecl Group::beginTxAdvanced(const char *,bool)", "AdvancedTxParams", paramsJson);
    IGroupNotifications& events = engine_.groupNotifications();
    GroupTxDetail detail = txDetail(0);
    // Each refusal goes through here, so the host gets one onGroupTxFailed for it. The detail is
    // captured by reference: whatever is filled in before the call, such as the remote priority or
    // the hang time left, is part of the report.
    auto fail = [&](std::int32_t status, const char* message, bool error) {
        detail.status = status;
        if (error) {
            LOGE(kGroupTag, "%s", message);
        } else {
            LOGW(kGroupTag, "%s", message);
        }
        const std::string text = detail.serializeWrapped(-1);
        events.onGroupTxFailed(id_.c_str(), text.c_str());
        return false;
    };

    if (!isAudioGroup()) {
        return fail(GroupTxDetail::kNotAudioGroup, "failed to begin tx - not an audio group", false);
    }
    if (reBegin && !transmitting_) {
        return fail(GroupTxDetail::kReBeginWithoutTx, "failed to rebegin tx - not already transmitting", false);
    }
    if (!reBegin && !transmitting_ && !bridgedGroups_.empty() &&
        configuration_.bridgeTargetOutputDetail.mode != ConfigurationObjects::bomMultistream) {
        return fail(GroupTxDetail::kBridgedNotMultistream,
                    "cannot transmit on a bridged group that is not in multistream mode", false);
    }
    // A second begin is no failure: the host is told of the transmission already running, with
    // that one's priority and transaction id, and the new parameters are not even parsed.
    if (!reBegin && transmitting_) {
        detail.status = GroupTxDetail::kAlreadyTransmitting;
        detail.localPriority = txParams_.priority;
        detail.txId = txParams_.txId;
        LOGW(kGroupTag, "already transmitting");
        const std::string text = detail.serializeWrapped(-1);
        events.onGroupTxStarted(id_.c_str(), text.c_str());
        return true;
    }

    ConfigurationObjects::AdvancedTxParams params;
    if (!params.deserialize(paramsJson)) {
        return fail(GroupTxDetail::kInvalidParameters, "failed to begin tx - invalid json data", false);
    }
    // Zero means that no priority was given. Done before the priority is compared with other
    // talkers or copied to the detail.
    if (params.priority == 0) {
        params.priority = configuration_.defaultAudioPriority.tx;
    }
    params.flags = static_cast<std::uint16_t>(params.flags & ~kClearedTalkerFlags);
    if (params.receiverRxMuteForAliasSpecializer) {
        if (params.aliasSpecializer == 0) {
            return fail(GroupTxDetail::kInvalidParameters,
                        "failed to begin tx - parameters require rx mute alias specializer but no specializer is "
                        "present",
                        false);
        }
        // The specializer travels inside the alias field, so without an alias there is nowhere to
        // put it.
        if (params.alias.empty()) {
            return fail(GroupTxDetail::kInvalidParameters,
                        "failed to begin tx - parameters require rx mute alias specializer but no alias is present",
                        false);
        }
    }
    // Alias and flag are prepared in locals: a begin refused further down must leave the members,
    // which a running transmission may be using, as they are.
    std::uint8_t xtnFlags = 0;
    std::uint8_t aliasField[Rtp::kAliasLength] = {};
    if (!params.alias.empty()) {
        xtnFlags |= Rtp::kXtnAlias;
        // The field has a fixed length: a short alias is padded with spaces, a long one is cut,
        // and no terminating zero is added.
        std::memset(aliasField, ' ', sizeof(aliasField));
        std::memcpy(aliasField, params.alias.data(), std::min(params.alias.size(), Rtp::kAliasLength));
        if (params.receiverRxMuteForAliasSpecializer) {
            params.flags |= Rtp::kFlagRxMuteSpecializer;
            // The alias is cut shorter here to make room for a zero byte and the specializer, high
            // byte first. Alias "ABC" with specializer 0x0102 gives 'A' 'B' 'C' 0 1 2 and then the
            // spaces. kSpecializedAliasLength must stay at least three below kAliasLength, or
            // these writes leave the field.
            const std::size_t kept = std::min(params.alias.size(), Rtp::kSpecializedAliasLength);
            aliasField[kept] = 0;
            aliasField[kept + 1] = static_cast<std::uint8_t>(params.aliasSpecializer >> 8);
            aliasField[kept + 2] = static_cast<std::uint8_t>(params.aliasSpecializer & 0xFF);
        }
    }

    const std::uint64_t now = Utils::monotonicMs();
    // A received transaction id is kept for stickyTidHangSecs only: with 10 seconds it is
    // forgotten from 10000 ms on. This happens even if the begin is refused afterwards.
    if (rxTransactionId_ != 0 &&
        now - rxTransactionIdMs_ >= static_cast<std::uint64_t>(configuration_.stickyTidHangSecs) * 1000) {
        rxTransactionId_ = 0;
        rxTransactionIdMs_ = 0;
    }
    // Filled in ahead of the checks below, so their refusals name the priority and transaction id
    // that were asked for.
    detail.localPriority = params.priority;
    detail.txId = params.txId;

    if (!reBegin) {
        if (othersWillBeActive(params.priority)) {
            return fail(GroupTxDetail::kOthersActive, "failed to begin tx - others are or soon will be active", false);
        }
        // A listen-only group sends nothing, whatever the source: it has no
        // microphone, and its codec was never checked at creation.
        if (!configuration_.txAudio.enabled) {
            return fail(GroupTxDetail::kAudioSourceUnavailable, "failed to begin tx - the group has no transmit audio",
                        true);
        }
        if (!params.audioUri.uri.empty()) {
            // The generation moves on before the new input exists, so that events left over from
            // an earlier file input are not taken for this one's.
            fileInputGeneration_.fetch_add(1, std::memory_order_relaxed);
            fileInput_ = engine_.createFileAudioInput(params.audioUri.uri, params.audioUri.repeatCount, this);
            if (fileInput_ == nullptr) {
                return fail(GroupTxDetail::kAudioSourceUnavailable, "failed to begin tx - cannot subscribe to audio uri",
                            true);
            }
        } else if (microphone_ == nullptr) {
            return fail(GroupTxDetail::kAudioSourceUnavailable, "failed to begin tx - cannot subscribe to microphone",
                        true);
        }
        // From here on a refusal has to release the file input first, since it may already have
        // been created above.
        if (!joined_ || !isConnected()) {
            releaseFileInput();
            return fail(!joined_ ? GroupTxDetail::kNotJoined : GroupTxDetail::kNotConnected,
                        "failed to begin tx - not joined/connected", true);
        }
        // Reached when no unfinished talker holds the channel, or when one that this begin may
        // talk over let it through. Only received audio of equal or higher priority matters here;
        // a begin of higher priority skips the block.
        if (lastRxAudioMs_ != 0 && highestRxPriority_ >= params.priority) {
            const bool fdx = configuration_.txAudio.fdx;
            const std::uint64_t sinceRx = now - lastRxAudioMs_;
            // With full duplex an equal priority may talk at the same time, so only a strictly
            // higher one refuses, and the hang time plays no part.
            if (fdx) {
                if (highestRxPriority_ > params.priority) {
                    releaseFileInput();
                    detail.remotePriority = highestRxPriority_;
                    return fail(GroupTxDetail::kPriorityTooLow,
                                "failed to begin tx - non-fdx and tx priority is too low compared to an existing "
                                "transmitter",
                                false);
                }
            } else if (sinceRx <= kNonFdxHangMs) {
                // Half duplex: the channel stays taken for kNonFdxHangMs after the last received
                // audio. A lower priority is refused as too low; an equal one is told how long to
                // wait, so 200 ms after that audio the report holds kNonFdxHangMs minus 200.
                releaseFileInput();
                if (params.priority < highestRxPriority_) {
                    detail.remotePriority = highestRxPriority_;
                    return fail(GroupTxDetail::kPriorityTooLow,
                                "failed to begin tx - non-fdx and tx priority is too low for now", false);
                }
                detail.nonFdxMsHangRemaining = static_cast<std::int32_t>(kNonFdxHangMs - sinceRx);
                return fail(GroupTxDetail::kOthersActive, "failed to begin tx - non-fdx and rx is in hang time",
                            false);
            }
        }
        // Negative settings count as no burst. The counts are set only once the checks have
        // passed, because endTx sends trailers whenever the trailing count is above zero.
        initialHeadersLeft_ = std::max(configuration_.txAudio.initialHeaderBurst, 0);
        trailingHeadersLeft_ = std::max(configuration_.txAudio.trailingHeaderBurst, 0);
    }

    // buildTxExtensions reads these three members, so they must be stored before it is called.
    txParams_ = params;
    xtnFlags_ = xtnFlags;
    std::memcpy(aliasField_, aliasField, sizeof(aliasField_));
    buildTxExtensions();
    // A rebegin ends here without a notification: RTP state, source, timer and timeline event
    // carry on, and the new flags, priority and alias go out with the next extension that is sent.
    if (reBegin) {
        return true;
    }

    renewRtpForBegin(now);
    txStartMs_ = now;
    // Cleared only after renewRtpForBegin has measured the idle time from it; endTx sets it again.
    lastTxEndMs_ = 0;
    txMuted_ = txParams_.muted;
    reportTxMuted();

    AudioInput* source = fileInput_ != nullptr ? fileInput_ : microphone_;
    // On failure the burst counts go back to zero, or a later endTx would send trailers for a
    // transmission that never started.
    if (!engine_.subscribeToAudioInput(source, *this)) {
        releaseFileInput();
        initialHeadersLeft_ = 0;
        trailingHeadersLeft_ = 0;
        txStartMs_ = 0;
        return fail(GroupTxDetail::kAudioSourceUnavailable, "failed to begin tx - cannot subscribe to microphone",
                    true);
    }
    // Set only once the source is subscribed; until then onAudioCapturePreEncode turns audio away.
    // txActive_ is separate so that the time limit can stop the audio before endTx clears
    // transmitting_.
    transmitting_ = true;
    transmittingWithoutFdx_ = !configuration_.txAudio.fdx;
    txActive_ = true;
    beginTxTimelineEvent();
    LOGD(kGroupTag, "beginning transmission with a header size of %zu bytes, seq=%u, ts=%u", extensionLength_,
         static_cast<unsigned>(own_.sequence), static_cast<unsigned>(own_.timestamp));

    detail.status = GroupTxDetail::kStarted;
    const std::string text = detail.serializeWrapped(-1);
    events.onGroupTxStarted(id_.c_str(), text.c_str());

    // A transmission with a nonzero priority uses the priority connection if there is one.
    // Changing connections resets the RTP state, which has to happen before the begin
    // notifications are sent, as they carry the SSRC.
    IDatagramSocketConnection* wanted =
        txParams_.priority != 0 && priorityConnection_ != nullptr ? priorityConnection_ : mainConnection_;
    if (wanted != sendingConnection_) {
        sendingConnection_ = wanted;
        resetTransmitterRtp(own_);
    }
    // The notifications carry the start extension, which is not built when header extensions are
    // turned off.
    if (!configuration_.txAudio.noHdrExt) {
        sendTxBeginNotifications();
    }
    // Counts this transmission as one user of the timer; endTx gives the count back only if a
    // transmission was running, which keeps the two balanced.
    startTxTimer();
    return true;
}

// A talker that has not announced its end (one still talking, or one whose
// start notifications came ahead of its audio) holds the channel, unless a
// talker of lower priority than the begin's (or of equal priority, with full
// duplex) is among them: the first such one, in SSRC order, lets the begin go
// on to the receive priority and hang-time checks. An ignored source holds
// nothing: it is never heard.
bool Group::othersWillBeActive(std::uint8_t priority) const {
    const bool fdx = configuration_.txAudio.fdx;
    bool unfinished = false;
    for (const auto& [ssrc, processor] : talkers_.active()) {
        if (processor->isTxEnded() || processor->isIgnored()) {
            continue;
        }
        unfinished = true;
        const std::uint8_t theirs = processor->priority();
        // A begin at priority 5 with talkers at 7 and 3 gets false because of the 3, and the 7 is
        // left to the receive priority check. With a single talker at 5 it gets false with full
        // duplex and true without.
        if (theirs < priority || (fdx && theirs == priority)) {
            return false;
        }
    }
    return unfinished;
}

// Called on each new begin too, so the host learns the mute state before it hears that the
// transmission has started.
void Group::reportTxMuted() {
    IGroupNotifications& events = engine_.groupNotifications();
    if (txMuted_) {
        events.onGroupTxMuted(id_.c_str(), nullptr);
    } else {
        events.onGroupTxUnmuted(id_.c_str(), nullptr);
    }
}

// Builds two versions of the header extension from txParams_, xtnFlags_ and aliasField_: the plain
// one for audio packets and trailers, and one with the start flag for the begin notifications. The
// caller sets xtnFlags_ afresh each time, since bits are only added here. A zero subchannel tag or
// transaction id means none and leaves its bit clear.
void Group::buildTxExtensions() {
    extensionLength_ = 0;
    startExtensionLength_ = 0;
    std::memset(extension_, 0, sizeof(extension_));
    std::memset(startExtension_, 0, sizeof(startExtension_));
    if (configuration_.txAudio.noHdrExt) {
        return;
    }
    std::uint8_t nodeId[Rtp::kNodeIdLength] = {};
    if (txParams_.includeNodeId) {
        xtnFlags_ |= Rtp::kXtnNodeId;
        std::memcpy(nodeId, engine_.nodeIdBytes(), sizeof(nodeId));
    }
    if (txParams_.subchannelTag != 0) {
        xtnFlags_ |= Rtp::kXtnSubchannelTag;
    }
    if (txParams_.txId != 0) {
        xtnFlags_ |= Rtp::kXtnTransactionId;
    }
    extensionLength_ = Rtp::writeHeaderExtension(txParams_.flags, txParams_.priority, xtnFlags_, extension_,
                                                 aliasField_, nodeId, txParams_.subchannelTag, txParams_.txId);
    startExtensionLength_ =
        Rtp::writeHeaderExtension(static_cast<std::uint16_t>(txParams_.flags | Rtp::kFlagStart), txParams_.priority,
                                  xtnFlags_, startExtension_, aliasField_, nodeId, txParams_.subchannelTag,
                                  txParams_.txId);
}

// Chooses how the RTP stream goes on at a new begin: a fresh state if the group asks for one on
// each transmission, after kRtpIdleResetMs of idling or when a reset is pending, otherwise the old
// stream moved along. It needs lastTxEndMs_ as the previous endTx left it.
void Group::renewRtpForBegin(std::uint64_t nowMs) {
    const auto& profile = configuration_.rtpProfile;
    const bool idleTooLong = lastTxEndMs_ != 0 && nowMs - lastTxEndMs_ >= kRtpIdleResetMs;
    if (configuration_.txAudio.resetRtpOnTx || idleTooLong) {
        LOGD(kGroupTag, "resetting rtp because of required reset on tx or after tx idle timeout");
        resetTransmitterRtp(own_);
    } else if (resetRtpPending_) {
        resetTransmitterRtp(own_);
    } else {
        own_.marker = 1;
        // The jump passes the range in which receivers may still take a packet for a late one:
        // after sequence 100 with a range of 5 the next is 106. The 16-bit value wraps round.
        own_.sequence =
            static_cast<std::uint16_t>(own_.sequence + static_cast<std::uint16_t>(profile.latePacketSequenceRange) + 1u);
        const std::uint32_t before = own_.timestamp;
        if (lastTxEndMs_ != 0) {
            // The timestamp advances by the silence: 2000 ms with a multiplier of 8 adds 16000.
            own_.timestamp += static_cast<std::uint32_t>((nowMs - lastTxEndMs_) * rtpTsMultiplier_);
            LOGD(kGroupTag, "%llums since last audio sample, rtpTs goes from %u to %u",
                 static_cast<unsigned long long>(nowMs - lastTxEndMs_), before, own_.timestamp);
        } else {
            // With no end time to measure from, the timestamp steps back by the late range plus
            // one: 100 ms with a multiplier of 8 makes 801. The arithmetic is unsigned and wraps
            // round.
            own_.timestamp -= static_cast<std::uint32_t>(profile.latePacketTimestampRangeMs) * rtpTsMultiplier_ + 1u;
        }
        // Zero is not used as a timestamp; the sums above can wrap round to it.
        if (own_.timestamp < 1) {
            own_.timestamp = 1;
        }
    }
    resetRtpPending_ = false;
}

void Group::sendTxBeginNotifications() {
    const std::int32_t count = configuration_.txAudio.startTxNotifications;
    LOGD(kGroupTag, "{%p} %s sending %d TX begin notifications", static_cast<void*>(this),
         Utils::escapedForLog(id_).c_str(), count);
    std::uint8_t payload[kTxBeginHeaderLength + Rtp::kHeaderExtensionBufferSize] = {};
    Wire::storeBe16(payload, 1);
    // The length counts what follows the first four bytes: 4 for the SSRC, 2 for the payload type
    // and the extension. A 20-byte extension gives 26 here and 30 bytes in all.
    Wire::storeBe16(payload + 2, static_cast<std::uint16_t>(startExtensionLength_ + 6));
    Wire::storeBe32(payload + 4, own_.ssrc);
    Wire::storeBe16(payload + 8, static_cast<std::uint16_t>(rtpPayloadType_));
    std::memcpy(payload + kTxBeginHeaderLength, startExtension_, startExtensionLength_);
    const std::size_t length = kTxBeginHeaderLength + startExtensionLength_;

    ConfigurationObjects::BlobInfo info;
    info.payloadType = static_cast<ConfigurationObjects::BlobPayloadType>(kTxStartBlobPayloadType);
    info.size = length;
    info.rtpHeader.pt = configuration_.blobRtpPayloadType;
    for (std::int32_t i = 0; i < count; ++i) {
        sendBlobInfo(payload, length, info, std::string(), true);
    }
}

// --- The capture side ---

void Group::onAudioCaptureProvidedInfo(std::uint16_t rtpPayloadType, std::uint16_t rtpTsMultiplier,
                                       std::uint16_t rtpFramingSize, std::uint16_t blockCount, double smoothingTxMs) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    // The first report wins: later ones are ignored while the flag is set, so the payload type,
    // multiplier and interval do not change under a running stream.
    if (captureInfoReceived_) {
        return;
    }
    captureInfoReceived_ = true;
    const auto& txAudio = configuration_.txAudio;
    // A custom payload type of -1 means none is configured, and the encoder's own is used.
    rtpPayloadType_ = txAudio.customRtpPayloadType != -1 ? txAudio.customRtpPayloadType : rtpPayloadType;
    rtpTsMultiplier_ = rtpTsMultiplier;
    rtpFramingSize_ = rtpFramingSize;
    blockCount_ = blockCount;
    smoothingTxMs_ = smoothingTxMs;
    const auto& audio = engine_.policy().audio;
    // The PCM samples in one smoothing interval: 16000 Hz, 20 ms and one channel make 320. A
    // fraction is cut off.
    pcmSamplesNeededForTransmission_ = static_cast<std::uint64_t>(
        static_cast<double>(audio.internalRate) * smoothingTxMs * audio.internalChannels / 1000.0);
    LOGD(kGroupTag,
         "onAudioCaptureProvidedInfo: rtpPayloadType=%d, rtpTsMultiplier=%d, rtpFramingSize=%d, blockCount=%d, "
         "smoothingTxMs=%f, pcmSamplesNeededForTransmission=%zu",
         rtpPayloadType_, rtpTsMultiplier_, rtpFramingSize_, blockCount_, smoothingTxMs_,
         static_cast<std::size_t>(pcmSamplesNeededForTransmission_));
}

// The gate ahead of the encoder: it returns true only for audio that is to be sent. The power
// tracker and the timeline event are fed behind the checks, so muted audio reaches neither of
// them.
bool Group::onAudioCapturePreEncode(const std::int16_t* pcm, std::uint64_t count, int /*vad*/) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (txMuted_ || !transmitting_ || !txActive_) {
        return false;
    }
    const std::int32_t policyLimit = engine_.policy().internals.maxTxSecs;
    const std::int32_t groupLimit = configuration_.txAudio.maxTxSecs;
    if (policyLimit > 0 || groupLimit > 0) {
        // The engine's policy wins whenever it is set, even if it is the longer one: policy 60 and
        // group 30 give 60 seconds, policy 0 and group 30 give 30.
        const std::int32_t limitSecs = policyLimit >= 1 ? policyLimit : groupLimit;
        if (Utils::monotonicMs() - txStartMs_ >= static_cast<std::uint64_t>(limitSecs) * 1000) {
            LOGW(kGroupTag, "onAudioCapturePreEncode: maximum allowed transmit time reached");
            // Cleared before the host is told and the end is requested, so further audio stops at
            // the first check and the limit is reported once.
            txActive_ = false;
            engine_.groupNotifications().onGroupMaxTxTimeExceeded(id_.c_str(), nullptr);
            engine_.endGroupTx(id_);
            return false;
        }
    }
    if (mainConnection_ == nullptr && leaves_.empty()) {
        LOGW(kGroupTag, "onAudioCapturePreEncode: no target to send to");
        return false;
    }
    if (outboundPower_ != nullptr && pcm != nullptr) {
        outboundPower_->track(pcm, count);
    }
    if (txEvent_.get() != nullptr && pcm != nullptr) {
        txEvent_->writeAudio(pcm, static_cast<std::size_t>(count));
    }
    return true;
}

// Wraps one encoded frame in an RTP packet. The packet belongs to this method until encryptPacket
// fails, which releases it, or queueOrSend takes it; the other ways out must release it here.
void Group::onAudioCaptureEncoded(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t pcmSamples,
                                  int /*vad*/) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    auto* packet = static_cast<RtpPacket*>(engine_.allocatePacket(IPooledPacket::kRtp));
    if (packet == nullptr) {
        LOGF(kGroupTag, "cannot allocate outbound rtp packet");
        return;
    }
    bool withExtension = false;
    if (xtnFlags_ != 0 && extensionLength_ > 0) {
        // A subchannel tag goes with each packet. Otherwise the extension is sent with the initial
        // burst and then once per interval: with an interval of 10, nine packets go without it and
        // the tenth has it. An interval of zero or less puts it on each packet.
        if ((xtnFlags_ & Rtp::kXtnSubchannelTag) != 0) {
            withExtension = true;
            // Zero makes the next packet carry the extension as well if a rebegin drops the tag.
            extensionCountdown_ = 0;
        } else if (initialHeadersLeft_ > 0) {
            --initialHeadersLeft_;
            withExtension = true;
            extensionCountdown_ = configuration_.txAudio.extensionSendInterval;
        } else if (--extensionCountdown_ <= 0) {
            withExtension = true;
            extensionCountdown_ = configuration_.txAudio.extensionSendInterval;
        }
    }
    const std::size_t extensionLength = withExtension ? extensionLength_ : 0;
    if (!packet->buildSkeleton(extensionLength, bytes, static_cast<std::size_t>(length)) ||
        !packet->buildHeader(static_cast<std::uint8_t>(rtpPayloadType_), own_.marker != 0, own_.ssrc, own_.sequence,
                             own_.timestamp, withExtension ? extension_ : nullptr, extensionLength,
                             Rtp::kTalkerProfile)) {
        LOGE(kGroupTag, "cannot build outbound rtp packet");
        packet->release();
        return;
    }
    if (!encryptPacket(packet)) {
        return;
    }
    if (!txMuted_ && txActive_) {
        // The packet already holds the current values, so the state moves on to the next packet's
        // here. The marker stays only on the first packet of a spurt.
        own_.sequence = static_cast<std::uint16_t>(own_.sequence + 1);
        own_.marker = 0;
        own_.timestamp += static_cast<std::uint32_t>(timestampIncrement(pcmSamples));
        queueOrSend(packet, true, true, true);
    } else {
        packet->release();
        own_.marker = 1;
        own_.sequence = 1;
        own_.timestamp = 1;
    }
}

std::uint64_t Group::timestampIncrement(std::uint64_t pcmSamples) const {
    // Here the samples are taken as timestamp units and rounded down to a multiple of 8, so 180
    // becomes 176.
    if (rtpTsMultiplier_ == 8 && !encoderCountsInternalSamples_) {
        return pcmSamples / 8 * 8;
    }
    const auto& audio = engine_.policy().audio;
    const std::uint64_t channels = static_cast<std::uint64_t>(std::max(audio.internalChannels, 1));
    // Brings the count down to 8 kHz mono and then up to the RTP clock: 640 samples of 16 kHz
    // stereo are 160 at 8 kHz, and a multiplier of 48 makes 960, which is 20 ms at 48 kHz. The
    // lower bounds of 1 prevent a division by zero.
    const std::uint64_t rateFactor = std::max<std::uint64_t>(static_cast<std::uint64_t>(audio.internalRate) / 8000, 1);
    // Multiplied before the division by 8 ms: a packet whose duration is not
    // whole ms (a 22.5 ms MELPe frame: 180 samples at 8 kHz) advances by all
    // of it.
    return pcmSamples / channels / rateFactor * rtpTsMultiplier_ / 8;
}

// On false the packet is already released and must not be touched again. Without an encryptor the
// packet stays as it is and the result is true.
bool Group::encryptPacket(IPooledPacket* packet) {
    if (encryptor_ == nullptr) {
        return true;
    }
    if (packet->transform(encryptor_.get(), cryptoScratch_)) {
        return true;
    }
    LOGE(kGroupTag, "encryption failure");
    ++health_.encryptionErrors;
    txTraffic_.errors++;
    packet->release();
    return false;
}

std::uint32_t Group::getEncoderId() {
    return static_cast<std::uint32_t>(configuration_.txAudio.internalEncoderId);
}

int Group::getFramingMs() {
    return configuration_.txAudio.framingMs;
}

int Group::getBlockCount() {
    return configuration_.txAudio.blockCount;
}

bool Group::getEncoderOption() {
    return configuration_.txAudio.dtx;
}

// --- Ending ---

// Runs on "engineMainQ".
bool Group::endTx(std::int32_t reason) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!isAudioGroup()) {
        return false;
    }
    // An end without a running transmission still cleans up and returns true, but only a real one
    // stops the timer and is reported to the host.
    const bool wasTransmitting = transmitting_;
    transmitting_ = false;
    transmittingWithoutFdx_ = false;
    txMuted_ = false;
    releaseFileInput();
    if (wasTransmitting && microphone_ != nullptr) {
        engine_.unsubscribeFromAudioInput(microphone_, *this);
    }
    // The order matters: the trailers join the queue behind audio still waiting, then the flush
    // sends everything in sequence. Flushed first, the trailers would be left in the queue when
    // the timer stops.
    sendTrailingHeaders();
    flushSmoothingQueue();

    // Copied out before txParams_ is reset just below, or the report would lose the priority and
    // transaction id.
    GroupTxDetail detail = txDetail(reason);
    detail.localPriority = txParams_.priority;
    detail.txId = txParams_.txId;
    txParams_ = ConfigurationObjects::AdvancedTxParams();
    if (wasTransmitting) {
        stopTxTimer();
        const std::string text = detail.serializeWrapped(-1);
        engine_.groupNotifications().onGroupTxEnded(id_.c_str(), text.c_str());
    }
    // Ended once its end is reported: the host hears the sent spurt's
    // timeline event end after the transmission's, whether that report
    // comes now (nothing of it to store) or once its file and row are
    // written.
    endTxTimelineEvent();
    txStartMs_ = 0;
    // The start of the idle time that renewRtpForBegin measures at the next begin.
    lastTxEndMs_ = Utils::monotonicMs();
    return true;
}

void Group::releaseFileInput() {
    if (fileInput_ == nullptr) {
        return;
    }
    // The stop below reports neStopped; this input's events are stale from here.
    fileInputGeneration_.fetch_add(1, std::memory_order_relaxed);
    // Unsubscribed while the input still exists, then released; the pointer is cleared so that a
    // second call does nothing.
    engine_.unsubscribeFromAudioInput(fileInput_, *this);
    engine_.releaseAudioInput(fileInput_);
    fileInput_ = nullptr;
}

void Group::sendTrailingHeaders() {
    if (trailingHeadersLeft_ <= 0) {
        return;
    }
    const std::int32_t count = trailingHeadersLeft_;
    // Cleared first, so that neither an early return nor another endTx sends the burst again.
    trailingHeadersLeft_ = 0;
    if (extensionLength_ >= 2) {
        // Sets the end bit straight in the finished extension, whose second byte is the low half
        // of the flags. It stays set until buildTxExtensions builds the next one.
        extension_[1] |= static_cast<std::uint8_t>(Rtp::kFlagEnd);
    }
    for (std::int32_t i = 0; i < count; ++i) {
        auto* packet = static_cast<RtpPacket*>(engine_.allocatePacket(IPooledPacket::kRtp));
        if (packet == nullptr) {
            LOGF(kGroupTag, "cannot allocate outbound rtp packet for TX trailer");
            return;
        }
        // A trailer has no audio: it is a header with its extension. The trailers share one
        // timestamp, while the sequence goes on from the last audio packet.
        if (!packet->buildSkeleton(extensionLength_, nullptr, 0) ||
            !packet->buildHeader(static_cast<std::uint8_t>(rtpPayloadType_), own_.marker != 0, own_.ssrc,
                                 own_.sequence, own_.timestamp, extension_, extensionLength_, Rtp::kTalkerProfile)) {
            packet->release();
            return;
        }
        if (!encryptPacket(packet)) {
            return;
        }
        queueOrSend(packet, true, true, false);
        own_.marker = 0;
        own_.sequence = static_cast<std::uint16_t>(own_.sequence + 1);
    }
}

void Group::flushSmoothingQueue() {
    const std::size_t count = smoothingQueue_.size();
    while (!smoothingQueue_.empty()) {
        IPooledPacket* packet = smoothingQueue_.front();
        smoothingQueue_.popFront();
        // Sent at once instead of one per tick, and without rangers. The packet leaves the queue
        // beforehand because sendToNetwork takes it over.
        sendToNetwork(packet, true, false);
    }
    LOGD(kGroupTag, "{%p} %s flushed %d packets to the network", static_cast<void*>(this),
         Utils::escapedForLog(id_).c_str(), static_cast<int>(count));
}

// --- Smoothing ---

void Group::queueOrSend(IPooledPacket* packet, bool audio, bool smoothable, bool rangersAllowed) {
    // A queued packet does not keep its rangersAllowed: the tick later sends it with rangers
    // allowed, the flush without.
    if (smoothingTxMs_ > 0 && smoothable && configuration_.txAudio.enableSmoothing) {
        smoothingQueue_.pushBack(std::move(packet));
        return;
    }
    sendToNetwork(packet, audio, rangersAllowed);
}

void Group::startTxTimer() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    ++txTimerUsers_;
    // Registered whenever a user finds it unregistered: a leave stops it
    // while users (bridge transmitters) may remain.
    const auto intervalNs = static_cast<std::uint64_t>(smoothingTxMs_ * 1000000.0);
    if (txTimerIntervalNs_ != 0 || intervalNs == 0) {
        return;
    }
    LOGD(kGroupTag, "{%p} %s starting tx timer at %f ms", static_cast<void*>(this), Utils::escapedForLog(id_).c_str(),
         smoothingTxMs_);
    // Kept both as the sign that the timer is registered and because unregistering needs the same
    // interval again.
    txTimerIntervalNs_ = intervalNs;
    engine_.registerCoreTimerNotification(&txSmoothingTimer_, intervalNs);
}

void Group::stopTxTimer() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    const std::int32_t before = txTimerUsers_;
    if (txTimerUsers_ > 0) {
        --txTimerUsers_;
    }
    // Only the last user stops the timer: with two users the first stop leaves it running and the
    // second ends it. A group that is leaving stops it whatever the count.
    if ((leaving_ || before <= 1) && txTimerIntervalNs_ != 0) {
        LOGD(kGroupTag, "{%p} %s stopping tx timer at %f ms", static_cast<void*>(this),
             Utils::escapedForLog(id_).c_str(), smoothingTxMs_);
        engine_.unregisterCoreTimerNotification(&txSmoothingTimer_, txTimerIntervalNs_);
        txTimerIntervalNs_ = 0;
    }
}

// Runs on "engineMainQ" (the core timers' fan-out).
void Group::onTxSmoothingTick() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    // One packet per tick spaces the packets an interval apart, however unevenly the encoder
    // delivers them. The bridge transmitters are served even when the queue is empty.
    if (!smoothingQueue_.empty()) {
        IPooledPacket* packet = smoothingQueue_.front();
        smoothingQueue_.popFront();
        sendToNetwork(packet, true, true);
    }
    serveBridgeTransmitters();
}

// --- The network send ---

void Group::sendToNetwork(IPooledPacket* packet, bool audio, bool rangersAllowed) {
    // The last step for each outgoing packet. It takes the packet over on every path: passed to
    // the connection, or released when dropped, copied for the leaves or left without a target.
    checkOnEngineThread(__PRETTY_FUNCTION__);
    const auto& impairment = configuration_.txImpairment;
    const std::int32_t loss = txImpairment_.effectiveLoss(impairment.lossPercentage, true);
    // The draw is from 1 to 100, so a loss of 30 drops the packet on 1 to 30 and a loss of 100
    // drops them all. Dropped packets are not counted as traffic.
    if (loss > 0 && loss >= static_cast<std::int32_t>(randomUint32() % 100) + 1) {
        LOGW(kGroupTag, "enforced tx loss impairment - dropping packet");
        packet->release();
        return;
    }
    const std::int32_t jitter = txImpairment_.effectiveJitter(impairment.jitterMs, true);
    if (jitter > 0) {
        // A jitter of 50 gives a delay of 0 to 49 ms. The sleep holds up the engine's own queue,
        // so packets are delayed but not reordered.
        const std::uint32_t delayMs = randomUint32() % static_cast<std::uint32_t>(jitter);
        if (delayMs != 0) {
            LOGW(kGroupTag, "enforced tx jitter impairment - delay for %ums", delayMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
    }
    if (rangersAllowed) {
        sendRangers();
    }

    txTraffic_.packets++;
    txTraffic_.bytes += packet->size();
    if (Rtp::trafficLogging()) {
        // Log and capture read the packet here, after encryption and before it is handed over
        // below.
        Rtp::logPacket(this, id_.c_str(), "TX", packet->data(), static_cast<std::size_t>(packet->size()));
    }
    if (txCapture_ != nullptr) {
        txCapture_->write(packet->data(), static_cast<std::size_t>(packet->size()));
    }

    if (sendingConnection_ != nullptr) {
        sendingConnection_->enqueuePacket(packet);
    } else if (!leaves_.empty()) {
        // The leaves share one reference-counted copy, so the pooled packet can go back at once.
        // This method drops its own reference after the loop.
        ReferencedBuffer* buffer = engine_.allocatePacketBuffer(packet->data(), static_cast<std::size_t>(packet->size()));
        packet->release();
        if (buffer != nullptr) {
            for (const LeafEntry& entry : leaves_) {
                if (entry.token == 0) {
                    LOGW(kGroupTag, "cannot send media, stream token = 0");
                    continue;
                }
                entry.link->sendStreamBlob(entry.token, buffer, audio);
            }
            buffer->release();
        }
    } else {
        packet->release();
    }
    // Rangers measure the silence from this moment, so it is set only after sendRangers has looked
    // at the old value.
    lastSendMs_ = Utils::monotonicMs();
}

void Group::sendRangers() {
    const auto& rangers = configuration_.rangerPackets;
    if (rangers.count <= 0 || rangers.hangTimerSecs <= 0) {
        return;
    }
    const std::uint64_t now = Utils::monotonicMs();
    // Rangers go out ahead of the first packet after a long enough silence: with a hang timer of
    // 60 from 60000 ms on.
    if (now - lastSendMs_ < static_cast<std::uint64_t>(rangers.hangTimerSecs) * 1000) {
        return;
    }
    LOGI(kGroupTag, "sending %d ranger packets", rangers.count);
    for (std::int32_t i = 0; i < rangers.count; ++i) {
        IPooledPacket* ranger = engine_.allocatePacket(IPooledPacket::kBlob);
        if (ranger == nullptr) {
            LOGF(kGroupTag, "cannot allocate ranger blob packet");
            return;
        }
        ranger->assign(reinterpret_cast<const std::uint8_t*>(kRangerPayload), kRangerLength);
        // Sent directly, past the smoothing queue, so that it precedes the packet that set it off.
        // Rangers must be disallowed here: lastSendMs_ is still old during the first one, and
        // allowing them would call this method again without end.
        sendToNetwork(ranger, true, false);
    }
}
