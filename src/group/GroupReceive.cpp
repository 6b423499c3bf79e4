// Group: the packet entry on the transport's thread, the dispatch of a
// received datagram on "engineMainQ" by group type and content (raw payloads,
// presence descriptors, blobs, application RTP, RTCP names, RFC 4733 events,
// talker audio), the talkers' receive processors with their share of the
// engine's receive budget, their revival, expiry and priority rules, and the
// result accounting with its health report.
#include <chrono>
#include <cstring>
#include <thread>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "audio/AudioOutput.h"
#include "audio/IDecoder.h"
#include "audio/PowerTracker.h"
#include "config/EnginePolicy.h"
#include "config/GroupTalkers.h"
#include "config/TransmissionRecords.h"
#include "crypto/CryptoRandom.h"
#include "crypto/Transformer.h"
#include "foundation/CountedPlace.h"
#include "foundation/Logger.h"
#include "foundation/RefPtr.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/StringUtils.h"
#include "foundation/Uuid.h"
#include "group/Group.h"
#include "group/GroupTag.h"
#include "group/IGroupEngine.h"
#include "group/IGroupNotifications.h"
#include "group/InboundRtpProcessor.h"
#include "group/PCapper.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtcpCompound.h"
#include "group/RtpLayout.h"
#include "group/RtpPacket.h"
#include "group/RtpPayloadManager.h"
#include "group/RtpTrafficLog.h"
#include "group/WireBytes.h"

namespace {

constexpr char kRangerPayload[] = "275RR";
// Without the terminating NUL, so it is one less than the size of the array.
constexpr std::size_t kRangerLength = 5;
// A payload type and SSRC/timestamp pair some gateways send for signalling.
constexpr std::uint8_t kCiscoCasPayloadType = 123;
constexpr std::uint32_t kTxStartVersion = 1;
// A TX-start notification: 10 fixed bytes, then 1912 extension data of at
// most 46 bytes.
constexpr std::size_t kTxStartFixedLength = 10;
constexpr std::size_t kTxStartMaxLength = 56;
// 12 bytes of RTP header and 4 of extension header, then at most 46 bytes of data rounded up to
// whole 32-bit words, which is 48.
constexpr std::size_t kSyntheticCapacity = 16 + 48;

// The subchannel tag of a packet: its talker extension's, 0 without one.
std::uint16_t packetSubchannelTag(const std::uint8_t* bytes, const Rtp::RtpLayout& layout) {
    Rtp::ParsedHeaderExtension extension;
    return Rtp::readHeaderExtension(bytes, layout, extension) == 1 ? extension.subchannelTag : 0;
}

// Result codes of the packet task besides the processor's.
enum RxResult : std::int32_t {
    // These values share one number space with the processor's results: processAudioPacket returns
    // either kind and accountResult switches over both, so a new value must not collide with a
    // processor code.
    kRxHandled = 0,
    kRxNotRtp = 1,
    kRxIgnored = 2,
    kRxDecryptFailed = 3,
    kRxPresenceFailed = 13,
    kRxGeneral1 = 14,
    kRxGeneral2 = 15,
    kRxNoProcessor = 17,
};

}  // namespace

// The transport's reader thread (or a relay link's thread).
void Group::onPacketReceived(std::uint64_t context, RefPtr<ReferencedBuffer> buffer) {
    if (!buffer || dropAllIncoming_) {
        return;
    }
    {
        // Several readers (main, RTCP, priority translation, relay streams)
        // share the impairment look-up and the capture file.
        std::lock_guard<std::mutex> lock(rxEntryMutex_);
        const auto& impairment = configuration_.rxImpairment;
        const std::int32_t loss = rxImpairment_.effectiveLoss(impairment.lossPercentage, false);
        // The draw is 1 to 100, so a loss of 5 drops the draws 1 to 5 and a loss of 100 drops
        // everything.
        if (loss > 0 && loss >= static_cast<std::int32_t>(randomUint32() % 100) + 1) {
            LOGW(kGroupTag, "enforced rx loss impairment - dropping packet");
            return;
        }
        const std::int32_t jitter = rxImpairment_.effectiveJitter(impairment.jitterMs, false);
        if (jitter > 0) {
            // The upper bound is excluded: a jitter of 20 gives delays of 0 to 19 ms.
            const std::uint32_t delayMs = randomUint32() % static_cast<std::uint32_t>(jitter);
            if (delayMs != 0) {
                LOGW(kGroupTag, "enforced rx jitter impairment - delay for %ums", delayMs);
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            }
        }
        // Written after the impairment and before decryption, so the capture lacks the packets
        // dropped above and holds the others as they came from the transport.
        if (rxCapture_ != nullptr) {
            rxCapture_->write(buffer->data().data(), static_cast<std::size_t>(buffer->data().length()));
        }
    }
    const auto& bytes = buffer->data();
    if (bytes.length() == 0) {
        LOGW(kGroupTag, "{%p} no data in inbound packet", static_cast<void*>(this));
        return;
    }
    if (bytes.length() == kRangerLength && std::memcmp(bytes.data(), kRangerPayload, kRangerLength) == 0) {
        LOGD(kGroupTag, "{%p} not processing inbound ranger packet", static_cast<void*>(this));
        return;
    }
    // Taking the place first and looking at the earlier count keeps the limit exact when several
    // readers arrive together. With a limit of N, the callers that saw 0 to N - 1 go on; the
    // others give their place back.
    if (rxBacklog_.fetch_add(1) >= kMaxRxBacklog) {
        rxBacklog_.fetch_sub(1);
        rxBacklogDrops_.fetch_add(1);
        // Taken again because several readers may reach this log at once; the drop counter above
        // is atomic and needs no lock.
        std::lock_guard<std::mutex> lock(rxEntryMutex_);
        backlogDropLog_.write(ILogger::kWarning, kGroupTag,
                              "{%p} %u received datagrams wait for processing - dropping the newest",
                              static_cast<void*>(this), static_cast<unsigned>(kMaxRxBacklog));
        return;
    }
    // Both given back when the task has run or has been discarded: the
    // buffer's reference rides with the task.
    CountedPlace place = CountedPlace::adopt(rxBacklog_);
    postTask("onPacketReceived", [this, context, hold = std::move(buffer), place = std::move(place)] {
        processInboundPacket(context, hold.get());
    });
}

// Runs on "engineMainQ".
void Group::processInboundPacket(std::uint64_t sourceKind, ReferencedBuffer* buffer) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    const std::uint8_t* bytes = buffer->data().data();
    std::size_t length = static_cast<std::size_t>(buffer->data().length());
    // Counted before all checks and with the length on the wire, so packets ignored or refused
    // below are part of the traffic figures.
    rxTraffic_.packets++;
    rxTraffic_.bytes += length;
    const std::uint64_t now = nowMs();

    // Tested here and not on the reader's thread, since a task may have waited in the queue while
    // the group left or lost its connection.
    if (!joined_ || leaving_ || !isConnected()) {
        LOGD(kGroupTag, "{%p} packet received but we're not processing it", static_cast<void*>(this));
        return;
    }
    std::int32_t result = kRxHandled;
    bool forward = false;
    if (decryptor_ != nullptr) {
        // bytes points into this member from here on, so nothing called below may reuse rxScratch_
        // before the packet is done with.
        rxScratch_.allocate(length + Crypto::Transformer::kEncryptOverhead);
        const std::uint64_t opened = decryptor_->process(bytes, length, 0, rxScratch_.data());
        // A result of 0 is the failure sign. length still holds the encrypted size, which is what
        // the error line prints.
        if (opened == 0) {
            accountResult(kRxDecryptFailed, length, now);
            return;
        }
        bytes = rxScratch_.data();
        length = static_cast<std::size_t>(opened);
    }
    // After decryption, so the log shows the plain packet.
    if (Rtp::trafficLogging()) {
        Rtp::logPacket(this, id_.c_str(), "RX", bytes, length);
    }

    switch (configuration_.type) {
        case ConfigurationObjects::gtRaw:
            if (packetEventsEnabled()) {
                engine_.groupNotifications().onGroupRawReceived(id_.c_str(), bytes, length, nullptr);
            }
            forward = true;
            break;
        case ConfigurationObjects::gtPresence:
            // A bridged presence group acts as a relay: its packets go to the peers and are not
            // entered into its own node map.
            if (!bridgedGroups_.empty()) {
                // The order matters: the text is tried as a descriptor only when the blob handler
                // did not take the packet, so blobs do not count as failed presence data.
                forward = true;
            } else if (!processAsBlob(bytes, length, nullptr) && !processPresenceDescriptor(bytes, length, now)) {
                result = kRxPresenceFailed;
            }
            break;
        case ConfigurationObjects::gtAudio:
            result = processAudioPacket(sourceKind, bytes, length, now, forward);
            break;
        default:
            LOGF(kGroupTag, "received a packet but don't know what type of group this is");
            result = kRxIgnored;
            break;
    }
    // Talker audio leaves forward false and reaches the peers through onTalkerAudio and
    // onTalkerExtension instead, so it is not sent twice.
    if (result == kRxHandled && forward) {
        for (Group* peer : bridgedGroups_) {
            if (peer->configuration().bridgeTargetOutputDetail.mode != 3) {
                peer->sendRaw(bytes, length, nullptr, true);
            }
        }
    }
    accountResult(result, length, now);
}

// Runs on "engineMainQ". `bytes` and `length` may be replaced by the packet
// a TX-start notification stands for (held in rxSynthetic_).
std::int32_t Group::processAudioPacket(std::uint64_t sourceKind, const std::uint8_t*& bytes, std::size_t& length,
                                       std::uint64_t now, bool& forward) {
    Rtp::RtpLayout layout;
    if (!Rtp::parseRtpLayout(bytes, length, layout)) {
        return kRxNotRtp;
    }
    // All three conditions must hold; the same payload type with a real SSRC or timestamp is
    // treated as ordinary traffic.
    if (layout.payloadType == kCiscoCasPayloadType && layout.ssrc == 0 && layout.timestamp == 0) {
        LOGD(kGroupTag, "{%p} discarding what seems to be Cisco CAS", static_cast<void*>(this));
        return kRxIgnored;
    }
    // Without this test the node would become a talker in its own group whenever the network hands
    // its packets back.
    if (layout.ssrc == own_.ssrc && !configuration_.allowLoopback) {
        return kRxIgnored;
    }
    if (isTxStartNotification(bytes, layout)) {
        // {u16 version, u16, u32 SSRC, u16 audio payload type, 1912 data}:
        // the talker's first packet, without audio, made from it.
        const std::uint8_t* payload = bytes + layout.headerLength;
        const std::size_t payloadLength = layout.payloadLength;
        // isTxStartNotification vouches for 4 bytes only, so the fixed part is checked here before
        // it is read. The upper bound keeps the extension within the buffer below; a length of
        // exactly 10 carries no extension data and is refused too.
        if (payloadLength <= kTxStartFixedLength || payloadLength > kTxStartMaxLength) {
            return kRxIgnored;
        }
        const std::uint32_t ssrc = Wire::loadBe32(payload + 4);
        const auto payloadType = static_cast<std::uint8_t>(Wire::loadBe16(payload + 8) & Rtp::kPayloadTypeMask);
        const std::uint8_t* extension = payload + kTxStartFixedLength;
        const std::size_t extensionLength = payloadLength - kTxStartFixedLength;
        std::uint8_t synthetic[kSyntheticCapacity];
        // The extension is padded to whole words: 13 bytes of data take 4 words, so the packet is
        // 16 + 16 = 32 bytes long.
        const std::size_t header = 16 + (extensionLength + 3) / 4 * 4;
        // The zeroes also serve as sequence number, timestamp and the padding behind the extension
        // data, none of which is written below.
        std::memset(synthetic, 0, header);
        synthetic[0] = Rtp::kVersion2 | Rtp::kExtensionBit;
        synthetic[1] = static_cast<std::uint8_t>(Rtp::kMarkerBit | payloadType);
        Wire::storeBe32(synthetic + 8, ssrc);
        Wire::storeBe16(synthetic + 12, Rtp::kTalkerProfile);
        // The length field counts 32-bit words and leaves out the 4 bytes of the extension's own
        // header.
        Wire::storeBe16(synthetic + 14, static_cast<std::uint16_t>((extensionLength + 3) / 4));
        std::memcpy(synthetic + 16, extension, extensionLength);
        // Moved into a member because the caller goes on using bytes and length after the local
        // array is gone.
        rxSynthetic_.assign(synthetic, synthetic + header);
        bytes = rxSynthetic_.data();
        length = rxSynthetic_.size();
        // layout still describes the notification; the steps below need the SSRC, payload type and
        // offsets of the packet made from it.
        if (!Rtp::parseRtpLayout(bytes, length, layout)) {
            return kRxIgnored;
        }
    }
    // This kind of source carries names, not audio, so it must branch off before the payload
    // handlers. A malformed packet is logged by processRtcp and does not count as an error.
    if (sourceKind == ckRtcpPresence) {
        processRtcp(bytes, length, now);
        return kRxHandled;
    }
    // The blob handler is asked only when the payload was not delivered directly. Either one
    // taking the packet makes it eligible for the bridged peers.
    if (deliverRtpPayload(bytes, layout) || processAsBlob(bytes, length, &layout)) {
        forward = true;
        return kRxHandled;
    }
    // Placed behind payloads and blobs, which such a group still delivers; telephone events and
    // talkers are what it leaves out.
    if (configuration_.ignoreAudioTraffic) {
        return kRxHandled;
    }
    // A configured 0 turns the events off. A payload shorter than one 4-byte event is not an event
    // and goes on as talker audio.
    if (configuration_.rfc4733RtpPayloadId != 0 && configuration_.rfc4733RtpPayloadId == layout.payloadType &&
        layout.payloadLength >= 4) {
        deliverRfc4733(bytes, layout);
        forward = true;
        return kRxHandled;
    }
    return processTalkerAudio(sourceKind, bytes, length, layout, now);
}

void Group::processRtcp(const std::uint8_t* bytes, std::size_t length, std::uint64_t now) {
    Rtp::RtcpSourceName name;
    if (!Rtp::readRtcpSourceName(bytes, length, name)) {
        LOGD(kGroupTag, "{%p} failed to process rtcp packet", static_cast<void*>(this));
        return;
    }
    // A well-formed packet may come without a name; then an earlier name stays and its age is not
    // refreshed.
    if (!name.found) {
        return;
    }
    // The name is text from the network: at most 16 bytes, made valid UTF-8.
    std::string cname(reinterpret_cast<const char*>(name.cname), std::min<std::size_t>(name.cnameLength, 16));
    // Replacing invalid bytes may lengthen the text, so it is cut to 16 bytes once more.
    cname = Utils::replaceInvalidUtf8(cname).substr(0, 16);
    auto [it, added] = rtcpNames_.try_emplace(name.ssrc);
    // Refreshed even when the name is unchanged, because expireRtcpNames measures the age from
    // this value.
    it->second.lastReportMs = now;
    if (!added && std::strncmp(it->second.cname, cname.c_str(), 16) == 0) {
        return;
    }
    // Cleared first, or a shorter name would keep the tail of the one before: "Bob" over "Alice"
    // would read "Bobce".
    std::memset(it->second.cname, 0, sizeof(it->second.cname));
    std::memcpy(it->second.cname, cname.data(), std::min<std::size_t>(cname.size(), 16));
    LOGD(kGroupTag, "{%p} rtcp caused cname to change to [%s] for ssrc %u", static_cast<void*>(this),
         Utils::escapedForLog(it->second.cname).c_str(), name.ssrc);
    // A talker already present takes the name now; one that starts later gets it through
    // talkerConfig.
    if (InboundRtpProcessor* processor = talkers_.find(name.ssrc)) {
        processor->setRtcpAlias(it->second.cname);
    }
}

void Group::deliverRfc4733(const std::uint8_t* bytes, const Rtp::RtpLayout& layout) {
    const std::uint8_t* payload = bytes + layout.headerLength;
    // One packet may hold several events of 4 bytes each. Left-over bytes are dropped: a payload
    // of 10 bytes gives 2 events.
    const std::size_t count = layout.payloadLength / 4;
    nlohmann::json events = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* unit = payload + 4 * i;
        ConfigurationObjects::Rfc4733Event event;
        event.id = unit[0];
        // The second byte packs the end flag, a reserved bit and six bits of volume. The unit 05
        // 8A 03 20 reads as event 5, ended, reserved 0, volume 10, duration 800.
        event.end = (unit[1] & 0x80) != 0;
        event.reserved = (unit[1] & 0x40) != 0 ? 1 : 0;
        event.volume = unit[1] & 0x3F;
        event.duration = Wire::loadBe16(unit + 2);
        LOGD(kGroupTag,
             "RFC4733: ssrc=%u, ts=%u, eventId:%u ('%c'), endOfEventFlag:%u, reserved:%u, volume:%u, duration=%u\n",
             layout.ssrc, layout.timestamp, unit[0], dtmfEventCharacter(unit[0]), event.end ? 1u : 0u,
             static_cast<unsigned>(event.reserved), static_cast<unsigned>(event.volume),
             static_cast<unsigned>(event.duration));
        nlohmann::json element;
        ConfigurationObjects::to_json(element, event);
        events.push_back(std::move(element));
    }
    const std::string text = events.dump();
    ConfigurationObjects::BlobInfo info;
    // The size of the JSON text handed over, not of the RTP payload it was made from; the header
    // fields below are those of the packet received.
    info.size = text.size();
    info.payloadType = static_cast<ConfigurationObjects::BlobPayloadType>(kRfc4733BlobPayloadType);
    info.rtpHeader.pt = layout.payloadType;
    info.rtpHeader.marker = layout.marker;
    info.rtpHeader.seq = layout.sequence;
    info.rtpHeader.ssrc = layout.ssrc;
    info.rtpHeader.ts = layout.timestamp;
    const std::string infoText = info.serialize(-1);
    engine_.groupNotifications().onGroupBlobReceived(id_.c_str(), infoText.c_str(),
                                                     reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                                     nullptr);
}

// Runs on "engineMainQ".
std::int32_t Group::processTalkerAudio(std::uint64_t sourceKind, const std::uint8_t* bytes, std::size_t length,
                                       const Rtp::RtpLayout& layout, std::uint64_t now) {
    InboundRtpProcessor* processor = talkers_.find(layout.ssrc);
    const bool created = processor == nullptr;
    // A talker on another subchannel is nothing to this group: no processor
    // (so no list, priority, timeline event or line), however long it talks.
    // Every packet of a tagged transmission, its start notifications too,
    // carries the tag; a packet without a talker extension is untagged.
    if (created && packetSubchannelTag(bytes, layout) != rxTag_) {
        // A known talker skips this test; for it process() can return the same code, which is
        // handled below.
        return InboundRtpProcessor::kTagMismatch;
    }
    // Translated before the look-up, so that the configured external numbers are judged by what
    // they stand for here.
    const std::uint8_t payloadType = translatePayloadType(layout.payloadType);
    // accountResult receives a result code only, so the payload type its message names is left
    // here for it.
    rxPayloadTypeForLog_ = payloadType;
    // Checked before a processor is made, so a talker nobody can decode costs no slot of the
    // receive budget.
    if (!engine_.payloadManager().isKnownPayloadType(payloadType)) {
        return InboundRtpProcessor::kNoDecoder;
    }
    if (created) {
        processor = addInboundProcessor(layout.ssrc, talkerConfig(sourceKind, layout.ssrc));
        if (processor == nullptr) {
            return kRxNoProcessor;
        }
        // The timer runs only while there are talkers to watch: a new processor starts it and
        // checkForExpiredInbounds stops it after the last one.
        if (!expiryTimerRunning_) {
            const auto interval = std::max<std::int32_t>(1, engine_.policy().internals.rtpExpirationCheckIntervalMs);
            // Kept in a member because stopExpiryTimer passes the same interval when it
            // unregisters.
            expiryIntervalNs_ = static_cast<std::uint64_t>(interval) * 1000000u;
            expiryTimerRunning_ = true;
            engine_.registerCoreTimerNotification(&expiryTimer_, expiryIntervalNs_);
        }
    }

    // Noted before process() and whatever its result, so rejected packets count as a sign of life
    // too.
    processor->noteHeard(now);
    const bool endedBefore = processor->isTxEnded();
    InboundRtpProcessor::Changes changes;
    // process() starts from the state before the packet, so a talker that had ended stays ended
    // unless process() says otherwise. endedBefore then tells a fresh end from a repeated one.
    changes.txEnded = endedBefore;
    const std::int32_t result = processor->process(bytes, length, layout, changes);
    // The packet is not for this group's ears, so none of the state below may change.
    if (result == InboundRtpProcessor::kTagMismatch || result == InboundRtpProcessor::kIgnored) {
        return result;
    }
    if (result == InboundRtpProcessor::kHandled || result == InboundRtpProcessor::kNoPayload) {
        // Only audio that was really queued moves the time of the last reception; packets without
        // payload do not.
        if (changes.inserted) {
            lastRxAudioMs_ = now;
        }
        if (changes.priorityChanged) {
            highestRxPriority_ = std::max(highestRxPriority_, processor->priority());
            setInboundsSilenceBasedOnPriority();
        }
        // Forgets the transaction first; if the talker still carries an id other than 0, the next
        // test records it again with the current time.
        if ((processor->talker().flags & Rtp::kFlagTidInvalidated) != 0) {
            rxTransactionId_ = 0;
            rxTransactionIdMs_ = 0;
        }
        // The time is set only when the id changes, so it marks the start of the transaction and
        // not its latest packet.
        if (processor->talker().transactionId != rxTransactionId_) {
            rxTransactionId_ = processor->talker().transactionId;
            rxTransactionIdMs_ = now;
        }
        // The first queued audio, not the first packet, makes a talker audible. The announced flag
        // keeps it from being added to the speaker a second time.
        if (changes.inserted && !processor->isAnnounced()) {
            const bool first = !receiving_ || talkers_.activeCount() == 1;
            receiving_ = true;
            // Only the sole active talker starts reception for the application. When a second one
            // joins, the active count is 2 and no further start event is sent.
            if (first && talkers_.activeCount() == 1) {
                engine_.groupNotifications().onGroupRxStarted(id_.c_str(), nullptr);
            }
            processor->setAnnounced(true);
            if (speaker_ != nullptr) {
                speaker_->addSource(processor);
            }
        }
        // Packets of a transmission that has ended must neither list the talker as new, nor mute
        // it, nor abort the node's own transmission.
        if (!changes.txEnded) {
            const bool changed = changes.flagsChanged || changes.priorityChanged || changes.aliasChanged ||
                                 changes.nodeIdChanged || changes.transactionIdChanged || changes.rxRestarted ||
                                 created;
            if (changed) {
                const auto& talker = processor->talker();
                // This step can set the mute but does not lift it; retireInbound does that, so a
                // talker that comes back is judged afresh.
                if (!processor->isMuted() && (talker.flags & Rtp::kFlagRxMuteSpecializer) != 0) {
                    if (!talker.specializerPresent || talker.specializer == 0) {
                        specializerMuteLog_.write(ILogger::kWarning, kGroupTag,
                                                  "received indication of specializer-based RX mute but no "
                                                  "specializer is present or indicated");
                    } else if (std::find(configuration_.specializerAffinities.begin(),
                                         configuration_.specializerAffinities.end(),
                                         talker.specializer) != configuration_.specializerAffinities.end()) {
                        specializerMutedLog_.write(ILogger::kInfo, kGroupTag,
                                                   "received specializer of %u which requires local rx mute",
                                                   talker.specializer);
                        processor->setMuted(true);
                    }
                }
                markTalkersChanged();
                // A talker announced earlier skips the branch above, so its return to an idle
                // group needs its own start event.
                if (changes.rxRestarted && !receiving_) {
                    receiving_ = true;
                    engine_.groupNotifications().onGroupRxStarted(id_.c_str(), nullptr);
                }
            }
            // Judged on each such packet and not only on a change of priority, since the node may
            // have begun to transmit in the middle of the other talk.
            if (transmitting_) {
                usurpIfOutranked(*processor, layout);
            }
            return result;
        }
    }
    // Reached with error results too: the end of a transmission counts even if the packet that
    // carries it could not be used.
    if (changes.txEnded) {
        // Only the change to ended alters the list. The idle check below runs for every repeated
        // end packet.
        if (!endedBefore) {
            markTalkersChanged();
        }
        reportRxEndedWhenIdle();
    }
    return result;
}

void Group::usurpIfOutranked(const InboundRtpProcessor& processor, const Rtp::RtpLayout& layout) {
    const std::uint8_t theirs = processor.priority();
    const auto mine = static_cast<std::uint8_t>(txParams_.priority);
    bool abort = false;
    bool tie = false;
    // Without full duplex one side has to yield even at equal priority; with it, only a strictly
    // higher priority ends the own transmission.
    if (!configuration_.txAudio.fdx) {
        if (theirs > mine) {
            LOGW(kGroupTag, "non-fdx; other talker has higher priority of %u (mine is %u), aborting transmission",
                 theirs, mine);
            abort = true;
        } else if (theirs == mine) {
            // The SSRC fills the upper 32 bits and so decides before the sequence number. With 7
            // against an own SSRC of 5 this node yields, while the other node compares 5 with 7
            // and goes on. Different SSRCs thus settle the tie alike at both ends; full equality
            // makes this node yield.
            const std::uint64_t other = (static_cast<std::uint64_t>(layout.ssrc) << 32) + layout.sequence;
            const std::uint64_t own = (static_cast<std::uint64_t>(own_.ssrc) << 32) + own_.sequence;
            if (other < own) {
                LOGD(kGroupTag,
                     "non-fdx; other talker with lower algorithmic priority of %llu (mine is %llu) continues to "
                     "transmit",
                     static_cast<unsigned long long>(other), static_cast<unsigned long long>(own));
            } else {
                LOGD(kGroupTag,
                     "non-fdx; other talker has higher algorithmic priority of %llu (mine is %llu), aborting "
                     "transmission",
                     static_cast<unsigned long long>(other), static_cast<unsigned long long>(own));
                abort = true;
                tie = true;
                lostTie_ = true;
            }
        }
    } else if (theirs > mine) {
        LOGD(kGroupTag, "fdx; other talker has higher priority of %u (mine is %u), aborting transmission", theirs,
             mine);
        abort = true;
    }
    if (!abort) {
        return;
    }
    ConfigurationObjects::GroupTxDetail detail = txDetail(ConfigurationObjects::GroupTxDetail::kPriorityTooLow);
    // A tie is reported with 0 on both sides, as neither priority was the higher one.
    detail.localPriority = tie ? 0 : mine;
    detail.remotePriority = tie ? 0 : theirs;
    const std::string text = detail.serializeWrapped(-1);
    // Sent before endTx, so the application learns the reason ahead of the end itself.
    engine_.groupNotifications().onGroupTxUsurpedByPriority(id_.c_str(), text.c_str());
    endTx(2);
}

// Runs on "engineMainQ": counts and reports the end of one packet's task.
void Group::accountResult(std::int32_t result, std::size_t length, std::uint64_t now) {
    std::uint64_t* counter = nullptr;
    const char* line = nullptr;
    // Each case picks a counter and a format string together. Every format must fit one of the two
    // argument lists used at the end of the method.
    switch (result) {
        case kRxNotRtp:
            counter = &health_.notRtpErrors;
            line = "{%p} not RTP";
            break;
        case kRxDecryptFailed:
            counter = &health_.decryptionErrors;
            line = "{%p} failed to decrypt inbound packet of %zu bytes";
            break;
        case InboundRtpProcessor::kNoDecoder:
            counter = &health_.unsupportDecoderErrors;
            line = "{%p} cannot locate decoder for payload type %u";
            break;
        case InboundRtpProcessor::kDecodeFailed:
            counter = &health_.decoderFailures;
            line = "{%p} cannot decode payload";
            break;
        case InboundRtpProcessor::kNoPacket:
            counter = &health_.inboundRtpPacketAllocationFailures;
            line = "{%p} cannot allocate RTP packet";
            break;
        case InboundRtpProcessor::kNotLoaded:
            counter = &health_.inboundRtpPacketLoadFailures;
            line = "{%p} cannot load RTP packet";
            break;
        case InboundRtpProcessor::kDecoderStartFailed:
            counter = &health_.decoderStartFailures;
            line = "{%p} cannot start decoder";
            break;
        case InboundRtpProcessor::kLate:
            counter = &health_.latePacketsDiscarded;
            line = "{%p} late packet discarded";
            break;
        case InboundRtpProcessor::kNotInserted:
            counter = &health_.jitterBufferInsertionFailures;
            line = "{%p} jitter buffer insertion failure";
            break;
        case kRxPresenceFailed:
            counter = &health_.presenceDeserializationFailures;
            line = "{%p} failed to deserialize presence data";
            break;
        case kRxGeneral1:
        case kRxGeneral2:
            counter = &health_.generalErrors;
            line = "{%p} general error";
            break;
        case kRxNoProcessor:
            counter = &health_.inboundRtpProcessorAllocationFailures;
            line = "{%p} cannot allocate RTP processor";
            break;
        // Handled, ignored and wrongly tagged packets and those without payload are no errors and
        // leave the health data untouched.
        default:
            return;
    }
    // A test by number: a new processor code counts as a traffic error if its value lies between
    // these two, so the order of the processor's codes matters.
    if (result >= InboundRtpProcessor::kNoDecoder && result <= InboundRtpProcessor::kNotInserted) {
        ++rxTraffic_.errors;
    }
    ++*counter;
    // This is the engine's monotonic time in milliseconds, not a date.
    health_.lastErrorTs = now;
    // The line and the health report go out together, at most once per
    // interval whatever the kind of error; the counters take every one.
    std::uint64_t suppressed = 0;
    if (!errorReportLog_.admit(suppressed)) {
        return;
    }
    // This line prints a payload type as %u, the others at most a length as %zu, so the argument
    // must be chosen along with the format. Formats without a second placeholder ignore the
    // length.
    if (result == InboundRtpProcessor::kNoDecoder) {
        RateLimitedLog::writeAdmitted(ILogger::kError, kGroupTag, suppressed, line, static_cast<void*>(this),
                                      static_cast<unsigned>(rxPayloadTypeForLog_));
    } else {
        RateLimitedLog::writeAdmitted(ILogger::kError, kGroupTag, suppressed, line, static_cast<void*>(this), length);
    }
    const std::string report = healthReportText();
    engine_.groupNotifications().onGroupHealthReport(id_.c_str(), report.c_str(), nullptr);
}

std::string Group::healthReportText() {
    health_.id = id_;
    // The drops are counted on the readers' threads in an atomic and enter the report only here,
    // so health_ itself is not touched by those threads.
    health_.inboundPacketsDroppedBacklog = rxBacklogDrops_.load();
    return health_.serializeWrapped(-1);
}

bool Group::isTxStartNotification(const std::uint8_t* bytes, const Rtp::RtpLayout& layout) const {
    // The RTP field has seven bits, so the configured value is cut to the same width before
    // comparing.
    if (layout.payloadType != (configuration_.blobRtpPayloadType & Rtp::kPayloadTypeMask)) {
        return false;
    }
    Rtp::ParsedBlobExtension blob;
    // The reader answers 2 for a blob extension, as it answers 1 for a talker extension.
    if (Rtp::readBlobExtension(bytes, layout, blob) != 2 || blob.payloadType != kTxStartBlobPayloadType) {
        return false;
    }
    // Only the version is settled here, and 4 bytes suffice to read it; processAudioPacket checks
    // the full length. A packet with another version is handled like any other blob.
    return layout.payloadLength >= 4 && Wire::loadBe16(bytes + layout.headerLength) == kTxStartVersion;
}

// --- Receive processors ---

InboundRtpProcessor::Config Group::talkerConfig(std::uint64_t sourceKind, std::uint32_t ssrc) const {
    InboundRtpProcessor::Config config;
    config.rxTag = rxTag_;
    // Audio needs queueing only if somebody takes it: the speaker, or the peers of a bridge.
    config.queueing = speaker_ != nullptr || !bridgedGroups_.empty();
    config.reportToGroup = !bridgedGroups_.empty();
    // Packets from the priority translation stream take the priority configured for that stream;
    // the others fall back to the group's default.
    if (sourceKind == ckPriorityTranslation) {
        config.forcedPriority = static_cast<std::uint8_t>(configuration_.priorityTranslation.priority);
    } else {
        config.forcedPriority = static_cast<std::uint8_t>(configuration_.defaultAudioPriority.rx);
    }
    config.aliasMode = configuration_.inboundAliasGenerationPolicy;
    config.timelineRecording = timeline_.get() != nullptr;
    if (!configuration_.anonymousAlias.empty()) {
        config.aliasOverride = configuration_.anonymousAlias.c_str();
    }
    const auto name = rtcpNames_.find(ssrc);
    if (name != rtcpNames_.end()) {
        // A borrowed pointer into the map entry, null when no name is known. The configuration
        // must therefore be used before rtcpNames_ changes, as processTalkerAudio does by passing
        // it straight on.
        config.rtcpAlias = name->second.cname;
    }
    return config;
}

InboundRtpProcessor* Group::addInboundProcessor(std::uint32_t ssrc, const InboundRtpProcessor::Config& config) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    // A revived zombie keeps the slot it holds.
    InboundRtpProcessor* processor = talkers_.revive(ssrc, config);
    // Only a new talker asks the budget; the revived one already has its place.
    if (processor == nullptr) {
        const std::uint32_t limit = engine_.policy().internals.tuning.effectiveMaxActiveRtpProcessors();
        // The grant may cost a member of the budget one of its processors, and this group can be
        // that member. Pointers to other talkers must not be kept across the request.
        const ReceiveBudget::Decision decision = receiveBudget().request(*this, limit);
        if (!decision.granted) {
            engine_.countRtpProcessorAllocation(false);
            processorRefusalLog_.write(ILogger::kWarning, kGroupTag,
                                       "{%p} no inbound processor for ssrc %u: %lld alive, the ceiling is %u",
                                       static_cast<void*>(this), ssrc, static_cast<long long>(decision.held), limit);
            return nullptr;
        }
        if (decision.yielded != nullptr) {
            processorEvictionLog_.write(
                ILogger::kInfo, kGroupTag,
                "{%p} receive processors at the ceiling of %u: ssrc %u took the slot of a quiet talker%s (share %zu)",
                static_cast<void*>(this), limit, ssrc,
                decision.yielded == static_cast<ReceiveBudget::Member*>(this) ? "" : " of another group",
                decision.share);
        }
        engine_.countRtpProcessorAllocation(true);
        // Written into the group's own configuration, so it overrides the configured mode for this
        // and all later processors.
        configuration_.rtpProfile.mode = ConfigurationObjects::jmReleaseOnTxEnd;
        LOGD(kGroupTag, "forced RTP profile mode to jmReleaseOnTxEnd for %u", ssrc);
        processor = talkers_.add(ssrc, configuration_.rtpProfile, config);
    }
    if (config.rtcpAlias != nullptr) {
        LOGD(kGroupTag, "added inbound processor %p for ssrc %u with rtcp cname '%s'", static_cast<void*>(processor),
             ssrc, Utils::escapedForLog(config.rtcpAlias).c_str());
    } else {
        LOGD(kGroupTag, "added inbound processor %p for ssrc %u", static_cast<void*>(processor), ssrc);
    }
    return processor;
}

void Group::forgetTalkers() {
    for (const auto& [ssrc, processor] : talkers_.active()) {
        // The speaker has to let go of each source before clear() destroys it.
        if (speaker_ != nullptr) {
            speaker_->removeSource(processor.get());
        }
        processor->setAnnounced(false);
    }
    talkers_.clear();
}

ReceiveBudget& Group::receiveBudget() {
    // Looked up once and then kept. Groups share the engine's budget when it has one; otherwise
    // this group gets a budget of its own, held by ownBudget_.
    if (budget_ == nullptr) {
        budget_ = engine_.receiveBudget();
        if (budget_ == nullptr) {
            ownBudget_ = std::make_unique<ReceiveBudget>();
            budget_ = ownBudget_.get();
        }
    }
    // Separate from the look-up, because withdrawFromReceiveBudget leaves budget_ in place and a
    // later request has to enrol again.
    if (!enrolled_) {
        budget_->enrol(*this);
        enrolled_ = true;
    }
    return *budget_;
}

void Group::withdrawFromReceiveBudget() {
    if (enrolled_) {
        budget_->withdraw(*this);
        enrolled_ = false;
    }
}

bool Group::yieldReceiveProcessor() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    // A zombie goes first, since its talker is already gone from the active list. Only then is an
    // active talker sacrificed, and one that is playing is not taken: then the answer is false and
    // no slot is freed.
    std::uint32_t zombie = 0;
    if (talkers_.removeQuietestZombie(zombie)) {
        LOGD(kGroupTag, "{%p} deleted zombie inbound processor for %u for a new talker", static_cast<void*>(this),
             zombie);
        return true;
    }
    InboundRtpProcessor* victim = talkers_.quietestNotPlaying();
    if (victim == nullptr) {
        return false;
    }
    LOGD(kGroupTag, "{%p} deleted quiet inbound processor for %u for a new talker", static_cast<void*>(this),
         victim->ssrc());
    // Out of the active list but still owned here, so the speaker can be given a valid pointer and
    // the victim's state can still be read.
    std::unique_ptr<InboundRtpProcessor> evicted = talkers_.remove(victim);
    if (speaker_ != nullptr) {
        speaker_->removeSource(victim);
    }
    // The talker it was may have kept others silenced or been listed.
    const bool ruled = !victim->isSilenced() && victim->priority() != 0;
    evicted.reset();
    if (ruled) {
        setInboundsSilenceBasedOnPriority();
    }
    markTalkersChanged();
    // With other talkers left the group is still receiving, so the end needs checking only for an
    // empty list.
    if (talkers_.empty()) {
        reportRxEndedWhenIdle();
    }
    return true;
}

void Group::cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* processor) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    // Retired first: the three steps after it look at the remaining talkers and would otherwise
    // still count this one.
    retireInbound(processor);
    reportRxEndedWhenIdle();
    reportTalkersIfChanged();
    setInboundsSilenceBasedOnPriority();
}

void Group::retireInbound(InboundRtpProcessor* processor) {
    LOGD(kGroupTag, "cleanupInboundRtpProcessorAndStopSpeakerIfNecessary for %u {%p} audio=%p", processor->ssrc(),
         static_cast<void*>(this), static_cast<void*>(speaker_));
    std::unique_ptr<InboundRtpProcessor> retired = talkers_.remove(processor);
    // The processor was not in the active list any more, so there is nothing to bury.
    if (retired == nullptr) {
        return;
    }
    if (speaker_ != nullptr) {
        speaker_->removeSource(retired.get());
    }
    // Clearing both marks prepares a possible revival: processTalkerAudio then announces the
    // talker, adds it to the speaker and judges its mute again.
    retired->setAnnounced(false);
    retired->setMuted(false);
    // A negative lifetime counts as 0, which makes the zombie due at once.
    const auto lifetimeMs = static_cast<std::uint64_t>(std::max(0, configuration_.rtpProfile.zombieLifetimeMs));
    talkers_.bury(std::move(retired), nowMs() + lifetimeMs);
}

void Group::removeZombieInbounds(std::uint64_t now, std::size_t limit) {
    const std::size_t zombies = talkers_.zombieCount();
    // The result is the number of expired zombies still waiting, not of those removed, which is
    // why the count is taken beforehand. The limit bounds the work of one pass, and a line is
    // written only when something had to wait.
    const std::size_t left = talkers_.removeExpiredZombies(now, limit);
    if (left != 0) {
        LOGI(kGroupTag, "{%p} %s removed %zu expired zombie inbound processors, %zu wait for the next pass",
             static_cast<void*>(this), Utils::escapedForLog(configuration_.name).c_str(),
             zombies - talkers_.zombieCount(), left);
    }
}

void Group::expireRtcpNames(std::uint64_t now) {
    const auto timeoutMs = static_cast<std::uint64_t>(std::max(0, configuration_.rtpProfile.rtcpPresenceTimeoutMs));
    for (auto it = rtcpNames_.begin(); it != rtcpNames_.end();) {
        // The first test keeps the unsigned difference from wrapping to a huge age if a report is
        // newer than now.
        if (now < it->second.lastReportMs || now - it->second.lastReportMs < timeoutMs) {
            ++it;
            continue;
        }
        LOGD(kGroupTag, "{%p} rtcp cname [%s] for ssrc %u expired", static_cast<void*>(this),
             Utils::escapedForLog(it->second.cname).c_str(), it->first);
        // A blank name: the talker's own alias, or a manufactured one, is
        // reported with its next packet.
        if (InboundRtpProcessor* processor = talkers_.find(it->first)) {
            processor->setRtcpAlias("");
        }
        it = rtcpNames_.erase(it);
    }
}

void Group::setInboundsSilenceBasedOnPriority() {
    std::uint8_t highest = 0;
    for (const auto& [ssrc, processor] : talkers_.active()) {
        // The highest priority must be known before anyone is judged, hence two passes. With
        // priorities 3, 7 and 7 the first talker is silenced and both others are heard; with equal
        // priorities nobody is silenced.
        highest = std::max(highest, processor->priority());
    }
    std::size_t silenced = 0;
    for (const auto& [ssrc, processor] : talkers_.active()) {
        const bool below = processor->priority() < highest;
        // Set for every talker, so this also lifts the silence once a higher one has left the
        // list.
        processor->setSilenced(below);
        silenced += below ? 1 : 0;
    }
    LOGD(kGroupTag, "{%p} %s setInboundsSilenceBasedOnPriority processed %zu inbounds, %zu silenced, %zu unsilenced",
         static_cast<void*>(this), Utils::escapedForLog(configuration_.name).c_str(), talkers_.activeCount(), silenced,
         talkers_.activeCount() - silenced);
}

void Group::markTalkersChanged() {
    talkersChanged_ = true;
    // Several changes before the queued task runs are gathered into one report.
    if (talkersReportQueued_) {
        return;
    }
    talkersReportQueued_ = postTask("reportTalkers", [this] {
        talkersReportQueued_ = false;
        // A direct call of reportTalkersIfChanged may have reported the change in the meantime.
        if (talkersChanged_) {
            reportTalkersIfChanged();
        }
    });
    // Nothing was queued, so the change is reported on the spot and not lost.
    if (!talkersReportQueued_) {
        reportTalkersIfChanged();
    }
}

void Group::reportTalkersIfChanged() {
    // Cleared before the list is built, as this report covers all changes made up to now.
    talkersChanged_ = false;
    ConfigurationObjects::GroupTalkers talkers;
    for (const auto& [ssrc, processor] : talkers_.active()) {
        // An ended talker stays active until it is retired but is no longer shown as speaking.
        if (processor->isTxEnded()) {
            continue;
        }
        const auto& talker = processor->talker();
        ConfigurationObjects::TalkerInformation info;
        info.alias = InboundRtpProcessor::aliasText(talker.alias);
        info.nodeId = InboundRtpProcessor::nodeIdText(talker.nodeId);
        info.rxFlags = talker.flags;
        info.txPriority = talker.priority;
        info.txId = talker.transactionId;
        info.aliasSpecializer = talker.specializer;
        info.rxMuted = processor->isMuted();
        info.ssrc = ssrc;
        const std::int32_t type = processor->manufacturedAliasType();
        // Values outside 0 to 2 have no enumerator to cast to; the talker is still listed, with
        // the field's initial value.
        if (type >= 0 && type <= 2) {
            info.manufacturedAliasType = static_cast<ConfigurationObjects::ManufacturedAliasType>(type);
        } else {
            LOGE(kGroupTag, "INTERNAL ERROR: unknown manufactured alias type %d", type);
        }
        talkers.list.push_back(std::move(info));
    }
    if (talkers.list.empty()) {
        // An empty lastTalkersText_ stands for nobody reported, so the event with a null list is
        // sent once and not on each check.
        if (!lastTalkersText_.empty()) {
            lastTalkersText_.clear();
            engine_.groupNotifications().onGroupRxSpeakersChanged(id_.c_str(), nullptr, nullptr);
        }
        return;
    }
    std::string text = talkers.serialize(-1);
    // Comparing the finished text means that a change the application could not see raises no
    // event.
    if (text != lastTalkersText_) {
        lastTalkersText_ = std::move(text);
        engine_.groupNotifications().onGroupRxSpeakersChanged(id_.c_str(), lastTalkersText_.c_str(), nullptr);
    }
}

// The core timer's thread.
void Group::onExpiryTick() {
    // The timer's thread only posts; the talkers may be touched on the engine's queue alone.
    postTask("checkForExpiredInbounds", [this] { checkForExpiredInbounds(); });
}

void Group::stopExpiryTimer() {
    if (expiryTimerRunning_) {
        expiryTimerRunning_ = false;
        engine_.unregisterCoreTimerNotification(&expiryTimer_, expiryIntervalNs_);
    }
}

// Runs on "engineMainQ".
void Group::checkForExpiredInbounds() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    const std::uint64_t now = nowMs();
    std::vector<InboundRtpProcessor*> inactive;
    // At most one round of statistics in two seconds, however short the timer's interval is.
    const bool logStats = engine_.policy().networking.logRtpJitterBufferStats && now - lastStatsLogMs_ >= 2000;
    for (const auto& [ssrc, processor] : talkers_.active()) {
        if (processor->isInactive(now)) {
            // Collected first, because retireInbound takes processors out of the very list this
            // loop walks.
            inactive.push_back(processor.get());
        } else if (logStats) {
            processor->logStats();
        }
    }
    if (logStats) {
        lastStatsLogMs_ = now;
    }
    if (!inactive.empty()) {
        LOGD(kGroupTag, "{%p} %s cleanup starting", static_cast<void*>(this),
             Utils::escapedForLog(configuration_.name).c_str());
        // The limit bounds the time one task holds the queue. Those left over stay in the active
        // list and are found again at the next tick.
        const std::size_t batch = std::min(inactive.size(), kInboundBatchLimit);
        for (std::size_t i = 0; i < batch; ++i) {
            retireInbound(inactive[i]);
        }
        // Once per batch: each of these walks every processor.
        reportRxEndedWhenIdle();
        reportTalkersIfChanged();
        setInboundsSilenceBasedOnPriority();
        if (batch < inactive.size()) {
            LOGI(kGroupTag, "{%p} %s retired %zu inactive inbound processors, %zu wait for the next check",
                 static_cast<void*>(this), Utils::escapedForLog(configuration_.name).c_str(), batch,
                 inactive.size() - batch);
        }
        LOGD(kGroupTag, "{%p} %s cleanup ended", static_cast<void*>(this),
             Utils::escapedForLog(configuration_.name).c_str());
    }
    if (talkers_.empty()) {
        stopExpiryTimer();
    }
}

// --- IInboundRtpOwner ---

std::uint64_t Group::nowMs() const { return engine_.monotonicMs(); }

std::uint32_t Group::internalSamplesPerMs() const {
    const auto& audio = engine_.policy().audio;
    // Samples of all channels together: 48000 Hz with 2 channels gives 96. The lower bound of 1
    // guards against a result of 0 for tiny rates.
    return static_cast<std::uint32_t>(std::max(1, audio.internalRate * audio.internalChannels / 1000));
}

std::uint64_t Group::systemFlags() const { return engine_.systemFlags(); }

std::uint8_t Group::translatePayloadType(std::uint8_t payloadType) const {
    for (const auto& translation : configuration_.inboundRtpPayloadTypeTranslations) {
        // The first matching entry wins and types without an entry pass unchanged. The result is
        // cut to the seven bits an RTP type has.
        if (translation.external == payloadType) {
            return static_cast<std::uint8_t>(translation.ondrix & Rtp::kPayloadTypeMask);
        }
    }
    return payloadType;
}

bool Group::isSourceIgnored(const Rtp::ParsedHeaderExtension& info) const {
    static const std::uint8_t kZero[Rtp::kNodeIdLength] = {};
    for (const auto& source : configuration_.ignoreSources) {
        // An entry with a node id is matched by that alone; its alias is looked at only when the
        // node id is all zero. An entry with neither matches nobody.
        if (std::memcmp(source.nodeIdBytes.data(), kZero, sizeof(kZero)) != 0) {
            if (std::memcmp(source.nodeIdBytes.data(), info.nodeId, Rtp::kNodeIdLength) == 0) {
                return true;
            }
        } else if (std::memcmp(source.aliasBytes.data(), kZero, sizeof(kZero)) != 0 &&
                   std::memcmp(source.aliasBytes.data(), info.alias, Rtp::kAliasLength) == 0) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<IDecoder> Group::createDecoder(std::uint8_t payloadType, std::uint16_t& rtpTsPerMs) {
    RtpPayloadManager& payloads = engine_.payloadManager();
    const std::uint16_t multiplier = payloads.rtpTsMultiplierForPayloadType(payloadType);
    // A codec without a multiplier of its own gets 8 timestamp units per millisecond, the usual
    // 8000 Hz clock.
    rtpTsPerMs = multiplier != 0 ? multiplier : 8;
    std::unique_ptr<IDecoder> decoder = payloads.createDecoderForPayloadType(payloadType);
    if (decoder != nullptr) {
        // One talker or a thousand: the group's decoders share one limit.
        decoder->setPayloadLog(&decoderPayloadLog_);
    }
    return decoder;
}

RateLimitedLog& Group::talkerLineLog(TalkerLine line) {
    switch (line) {
        case TalkerLine::kQueueOverflow:
            return queueOverflowLog_;
        case TalkerLine::kCodecSwitch:
            return codecSwitchLog_;
        // Leaves the switch for the return below, which also gives the method a result for every
        // path.
        case TalkerLine::kConcealment:
            break;
    }
    return concealmentLog_;
}

RtpPacket* Group::allocateRtpPacket() {
    // The cast relies on the kind asked for; a null from an exhausted pool stays null and must be
    // checked by the caller.
    return static_cast<RtpPacket*>(engine_.allocatePacket(IPooledPacket::kRtp));
}

// "engineMainQ" (from process): what the talkers say feeds the inbound
// power tracker.
void Group::onTalkerDecoded(std::uint32_t /*ssrc*/, const std::int16_t* samples, std::size_t count) {
    // The tracker is optional, and an empty piece has nothing to measure.
    if (inboundPower_ != nullptr && samples != nullptr && count > 0) {
        inboundPower_->track(samples, count);
    }
}

void Group::onTalkerExtension(std::uint32_t ssrc, const std::uint8_t* data, std::size_t length) {
    ReferencedBuffer* extension = engine_.allocatePacketBuffer(data, length);
    if (extension == nullptr) {
        return;
    }
    for (Group* peer : bridgedGroups_) {
        peer->queueToTransmitter(ssrc, extension, nullptr);
    }
    // Gives up this method's own reference after all peers have been handed the buffer.
    extension->release();
}

// The bridging tick on "engineMainQ" when the group has no speaker; the
// speaker's mixing thread otherwise, whose pieces reach the peers through a
// task.
void Group::onTalkerAudio(std::uint32_t ssrc, const std::int16_t* samples, std::size_t count) {
    ReferencedBuffer* pcm = engine_.allocateAudioBuffer(samples, count);
    if (pcm == nullptr) {
        return;
    }
    // The piece is released inside, since the work may run later than this call. Each path must
    // release it exactly once.
    auto forward = [this, ssrc, pcm] {
        for (Group* peer : bridgedGroups_) {
            peer->queueToTransmitter(ssrc, nullptr, pcm);
        }
        pcm->release();
    };
    // Without a speaker this already runs on the engine's queue and the peers can be served
    // directly. Otherwise bridgedGroups_ has to be read there and not on the mixing thread.
    if (speaker_ == nullptr) {
        forward();
    } else if (!postTask("bridgeTalkerAudio", std::move(forward))) {
        // The refused task will not run its own release, so it is done here.
        pcm->release();
    }
}

bool Group::talkerTraits(std::uint32_t ssrc, const std::uint8_t* alias, const std::uint8_t* nodeId, bool& muted,
                         int& leftPercent, int& rightPercent, int& gainPercent) const {
    std::shared_ptr<const RulesSnapshot> rules;
    {
        std::lock_guard<std::mutex> lock(rulesMutex_);
        // Copying the shared pointer keeps the snapshot alive during the look-ups, even if the
        // rules are replaced meanwhile, and limits the lock to the copy.
        rules = rules_;
    }
    if (rules == nullptr) {
        return false;
    }
    const AudioTraits* found = nullptr;
    // The keys are byte strings of fixed length, so the full width is compared, zero bytes
    // included. Alias goes before node id and node id before SSRC; the first hit decides alone,
    // without merging the others.
    const auto byAlias = rules->byAlias.find(std::string(reinterpret_cast<const char*>(alias), Rtp::kAliasLength));
    if (byAlias != rules->byAlias.end()) {
        found = &byAlias->second;
    } else if (const auto byNode =
                   rules->byNodeId.find(std::string(reinterpret_cast<const char*>(nodeId), Rtp::kNodeIdLength));
               byNode != rules->byNodeId.end()) {
        found = &byNode->second;
    } else if (const auto bySsrc = rules->bySsrc.find(ssrc); bySsrc != rules->bySsrc.end()) {
        found = &bySsrc->second;
    }
    if (found == nullptr) {
        // The output arguments stay untouched, so the caller must not read them after false.
        return false;
    }
    // The group's own mute conditions win over a rule.
    muted = rxMutedForMix_ || transmittingWithoutFdx_ || found->muted;
    leftPercent = found->left;
    rightPercent = found->right;
    gainPercent = found->gain;
    return true;
}

void Group::groupTraits(bool& muted, int& leftPercent, int& rightPercent, int& gainPercent) const {
    // The same two group conditions as in talkerTraits, so a talker without a rule is muted under
    // the same circumstances as one with a rule.
    muted = rxMutedForMix_ || transmittingWithoutFdx_;
    leftPercent = rxLeftForMix_;
    rightPercent = rxRightForMix_;
    gainPercent = rxGainForMix_;
}

// The mixing thread.
void Group::onProcessorDrained(std::uint32_t ssrc) {
    // The task carries the SSRC and not a pointer, because the processor may have been removed by
    // the time the queue gets to it.
    postTask("onNotifyGroupInboundRtpProcessorDrained", [this, ssrc] { notifyInboundRtpProcessorDrained(ssrc); });
}
