// Group: the transmitters that re-send the audio a bridge brings in, one per
// bridged talker (multistream) or one mix of them all (mixed stream), served
// on the TX smoothing tick.
#include <algorithm>
#include <cstring>

#include "audio/SampleMath.h"
#include "config/EnginePolicy.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/StringUtils.h"
#include "group/Group.h"
#include "group/GroupTag.h"
#include "group/IGroupEngine.h"
#include "group/InboundRtpProcessor.h"
#include "group/RtpPacket.h"
#include "group/RtpPayloadManager.h"
#include "group/WireBytes.h"

using ConfigurationObjects::bomMixedStream;
using ConfigurationObjects::bomMultistream;
using ConfigurationObjects::bomRaw;

namespace {

// The rate and channel count of every transmitter ring and bridge encoder.
constexpr std::int32_t kBridgeRate = 8000;
constexpr std::int32_t kBridgeChannels = 1;
// Two bytes of flags and two zero bytes. RTP counts a header extension in 32-bit words, so four
// bytes is the smallest one that can carry the flags.
constexpr std::size_t kSyntheticExtensionLength = 4;
// Floor of the silence that ends a talker. The wait is three ticks or this, whichever is longer: a
// 60 ms tick gives 180, so 500 applies, while a 200 ms tick gives 600.
constexpr std::uint64_t kMinEndSilenceMs = 500;

// The flags are the first two bytes, big-endian. An extension too short to hold them reads as 0,
// so it neither starts nor ends a talker.
std::uint16_t talkerFlags(const ReferencedBuffer& extension) {
    const auto& bytes = extension.data();
    return bytes.length() >= 2 ? Wire::loadBe16(bytes.data()) : 0;
}

// Accepts null, so a caller can pass the front of an empty queue and get false.
bool carriesEndFlag(const ReferencedBuffer* frame) {
    return frame != nullptr && Rtp::isEndFlagSet(frame->data().data(), static_cast<std::size_t>(frame->data().length()));
}

}  // namespace

// Sets up and starts one bridge encoder. The first one that starts also fixes the tick length and
// the samples per tick for the whole group; later encoders are configured and started but leave
// those values alone, so all transmitters are served with the same amount. Returns false, with the
// group's timing untouched, when the encoder is null or does not start.
bool Group::initializeBridgeTxTiming(IEncoder* encoder) {
    if (encoder == nullptr) {
        return false;
    }
    const auto& txAudio = configuration_.txAudio;
    // A negative setting becomes 0 first, since the cast to 16 bits would turn it into a large
    // positive number.
    encoder->setFramingMs(static_cast<std::uint16_t>(std::max(txAudio.framingMs, 0)));
    encoder->setBlockCount(static_cast<std::uint16_t>(std::max(txAudio.blockCount, 0)));
    encoder->setSamplingRate(kBridgeRate);
    encoder->setChannels(kBridgeChannels);
    encoder->setInternalRate(kBridgeRate);
    encoder->setInternalChannels(kBridgeChannels);
    if (!encoder->start()) {
        return false;
    }
    // This comes after start(), so an encoder that failed never sets the group's timing and the
    // next one gets its chance.
    if (!bridgeTimingInitialized_) {
        bridgeTimingInitialized_ = true;
        const double packetMs = encoder->getPacketMs();
        // The encoder's own packet length wins, then the configured framing, then 60 ms. At 60 ms
        // a tick is 60 * 8000 / 1000 = 480 samples. The lower bound of 1 below keeps the count off
        // 0, which bridgeSamplesPerTick takes to mean not set yet.
        smoothingTxMs_ = packetMs > 0 ? packetMs : (txAudio.framingMs > 0 ? txAudio.framingMs : 60);
        bridgePcmSamplesNeededForTransmission_ =
            std::max<std::uint64_t>(static_cast<std::uint64_t>(smoothingTxMs_ * kBridgeRate / 1000.0), 1);
        // Once capture info has been received, the payload type, timestamp multiplier, framing and
        // block count already in place must stay. Otherwise this encoder supplies them, except
        // that a custom payload type other than -1 goes before the encoder's.
        if (!captureInfoReceived_) {
            rtpPayloadType_ =
                txAudio.customRtpPayloadType != -1 ? txAudio.customRtpPayloadType : encoder->getRtpPayloadType();
            rtpTsMultiplier_ = encoder->getRtpTsMultiplier();
            rtpFramingSize_ = encoder->getFramingMs();
            blockCount_ = encoder->getBlockCount();
        }
        LOGD(kGroupTag, "{%p} initializeBridgeTxTiming: smoothingTxMs=%f, bridgePcmSamplesNeededForTransmission=%zu",
             static_cast<void*>(this), smoothingTxMs_, static_cast<std::size_t>(bridgePcmSamplesNeededForTransmission_));
    }
    return true;
}

// Runs on "engineMainQ".
void Group::queueToTransmitter(std::uint32_t ssrc, ReferencedBuffer* extension, ReferencedBuffer* pcm) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    const std::int32_t mode = configuration_.bridgeTargetOutputDetail.mode;
    if (mode == bomRaw) {
        LOGE(kGroupTag, "queueToTransmitter '%s': not allowed if in bomRaw mode", Utils::escapedForLog(id_).c_str());
        return;
    }
    // Reception of a higher priority than the group's own default mutes the mix at its source:
    // nothing is queued. Equal priority still passes.
    if (mode == bomMixedStream && configuration_.defaultAudioPriority.tx < highestRxPriority_) {
        return;
    }
    // A mix has no single talker, so per-talker extensions are dropped outside multistream mode. A
    // call that brought only an extension then ends at the next check, before it can create a
    // transmitter.
    if (mode != bomMultistream) {
        extension = nullptr;
    }
    if (extension == nullptr && pcm == nullptr) {
        return;
    }
    const bool noHdrExt = configuration_.txAudio.noHdrExt;
    const std::uint64_t now = Utils::monotonicMs();

    auto found = multistreamTransmitters_.find(ssrc);
    // The first input from an ssrc creates its transmitter and calls startTxTimer once.
    // removeStaleTransmitters calls stopTxTimer once for each transmitter it erases, so the two
    // must stay paired.
    if (found == multistreamTransmitters_.end()) {
        auto created = std::make_unique<GroupTransmitter>();
        resetTransmitterRtp(*created);
        found = multistreamTransmitters_.emplace(ssrc, std::move(created)).first;
        startTxTimer();
    }
    GroupTransmitter& transmitter = *found->second;

    if (extension != nullptr) {
        const std::uint16_t flags = talkerFlags(*extension);
        // A start flag reopens the stream whatever state it was in, and is the one thing in this
        // method that clears endPending. Setting startQueued records that a real start is on hand,
        // so no synthetic one is made below. Start is handled before end, so an extension with
        // both flags leaves the end pending.
        if ((flags & Rtp::kFlagStart) != 0) {
            transmitter.ended = false;
            transmitter.endSeen = false;
            transmitter.endPending = false;
            transmitter.started = true;
            transmitter.startQueued = true;
        }
        if ((flags & Rtp::kFlagEnd) != 0) {
            transmitter.endSeen = true;
            transmitter.endPending = true;
        }
        // Dropped only now, because the flags must take effect even when the group sends no header
        // extensions.
        if (noHdrExt) {
            extension = nullptr;
        }
    }
    // After an end flag, late audio is discarded until a new start flag. An end concluded from
    // silence sets endSeen but not endPending, so there audio alone brings the stream back to
    // life.
    if (pcm != nullptr) {
        if (transmitter.endPending) {
            pcm = nullptr;
        } else {
            transmitter.endSeen = false;
            transmitter.ended = false;
        }
    }
    // The queue keeps its own reference, hence the addRef; the caller's reference is not touched.
    // The activity time is renewed even when nothing was queued, so late input after an end still
    // puts off the final flush.
    if (pcm == nullptr) {
        if (extension != nullptr) {
            extension->addRef();
            transmitter.frames.pushBack(std::move(extension));
        }
        transmitter.lastActivityMs = now;
        return;
    }

    // In multistream mode each talker has an encoder of its own, created with its first audio. In
    // mixed mode the one encoder belongs to mixingTransmitter_ and must exist already.
    if (mode == bomMultistream) {
        if (transmitter.encoder == nullptr) {
            transmitter.encoder = engine_.payloadManager().createEncoder(
                static_cast<std::uint32_t>(configuration_.txAudio.internalEncoderId), configuration_.txAudio.dtx);
            if (transmitter.encoder == nullptr) {
                LOGE(kGroupTag, "queueToTransmitter '%s': cannot create encoder", Utils::escapedForLog(id_).c_str());
                return;
            }
            if (!initializeBridgeTxTiming(transmitter.encoder.get())) {
                LOGE(kGroupTag, "queueToTransmitter '%s': cannot start bridge encoder",
                     Utils::escapedForLog(id_).c_str());
                // An encoder that did not start is dropped, so the next audio tries again instead
                // of finding a pointer that looks ready.
                transmitter.encoder.reset();
                return;
            }
        }
    } else if (mixingTransmitter_.encoder == nullptr) {
        LOGE(kGroupTag, "queueToTransmitter '%s': _bridgingMixingTransmissionEntry has no encoder - cannot proceed",
             Utils::escapedForLog(id_).c_str());
        return;
    }
    // Created with the first audio, so a transmitter that has only received extensions has no
    // ring. Both serve methods check for that.
    if (transmitter.ring == nullptr) {
        transmitter.ring = std::make_unique<SafeRingBuffer>();
        LOGD(kGroupTag, "queueToTransmitter '%s': creating pcm buffer for ssrc %u buff=%p",
             Utils::escapedForLog(id_).c_str(), ssrc, static_cast<void*>(transmitter.ring.get()));
    }
    if (mode == bomMultistream) {
        transmitter.started = true;
        // Audio that came without a start flag gets a synthetic start, at least one even if the
        // burst is set to 0. It is queued before the talker's own extension below, so the start
        // goes out first.
        if (!noHdrExt && !transmitter.startQueued) {
            transmitter.startQueued = true;
            queueSyntheticBridgedExtensions(transmitter, Rtp::kFlagStart,
                                            std::max(configuration_.txAudio.initialHeaderBurst, 1));
        }
    }
    const auto& bytes = pcm->data();
    // Bytes become 16-bit samples: 320 bytes are 160 samples, or 20 ms at 8000 Hz.
    writeTransmitterPcm(transmitter, reinterpret_cast<const std::int16_t*>(bytes.data()), bytes.length() / 2);
    transmitter.lastPcmMs = now;
    if (extension != nullptr) {
        extension->addRef();
        transmitter.frames.pushBack(std::move(extension));
    }
    transmitter.lastActivityMs = now;
}

// Queues count extensions holding only flags, in the layout talkerFlags reads. The queue takes
// over the reference that comes with the allocation, so there is no addRef here, unlike for a
// caller's extension. When an allocation fails, those already queued stay and the rest are
// skipped.
void Group::queueSyntheticBridgedExtensions(GroupTransmitter& transmitter, std::uint16_t flags, std::int32_t count) {
    if (configuration_.txAudio.noHdrExt) {
        return;
    }
    std::uint8_t bytes[kSyntheticExtensionLength] = {};
    Wire::storeBe16(bytes, flags);
    for (std::int32_t i = 0; i < count; ++i) {
        ReferencedBuffer* extension = engine_.allocatePacketBuffer(bytes, sizeof(bytes));
        if (extension == nullptr) {
            LOGW(kGroupTag, "{%p} %s failed to allocate synthetic bridged header extension", static_cast<void*>(this),
                 Utils::escapedForLog(id_).c_str());
            return;
        }
        transmitter.frames.pushBack(std::move(extension));
    }
}

// Before any encoder has set the tick size, it is worked out from the framing at 8 samples per
// millisecond: 20 ms gives 160, and an unset framing counts as 60 ms and gives 480.
std::uint64_t Group::bridgeSamplesPerTick() const {
    if (bridgePcmSamplesNeededForTransmission_ != 0) {
        return bridgePcmSamplesNeededForTransmission_;
    }
    const std::int32_t framingMs = configuration_.txAudio.framingMs > 0 ? configuration_.txAudio.framingMs : 60;
    return static_cast<std::uint64_t>(framingMs) * 8;
}

// Runs on every smoothing tick. Raw mode matches neither branch and sends nothing.
void Group::serveBridgeTransmitters() {
    if (multistreamTransmitters_.empty()) {
        return;
    }
    const std::int32_t mode = configuration_.bridgeTargetOutputDetail.mode;
    if (mode == bomMultistream) {
        serveMultistreamTransmitters(bridgeSamplesPerTick(), Utils::monotonicMs());
    } else if (mode == bomMixedStream) {
        serveMixedTransmitters(bridgeSamplesPerTick());
    }
}

// For each talker, takes one tick of audio from its ring, encodes it and sends every packet that
// results, with the front extension of its queue attached. Only a talker that gave no audio this
// tick is examined for its end.
void Group::serveMultistreamTransmitters(std::uint64_t samplesNeeded, std::uint64_t nowMs) {
    std::uint8_t encoded[IEncoder::kMaxPacketBytes];
    const bool noHdrExt = configuration_.txAudio.noHdrExt;
    for (auto& [ssrc, pointer] : multistreamTransmitters_) {
        GroupTransmitter& transmitter = *pointer;
        // An end flag still waiting in the queue counts as seen too. It matters for priming: a
        // talker that has finished will not fill its ring any further.
        bool endSeen = transmitter.endSeen;
        for (std::size_t i = 0; i < transmitter.frames.size() && !endSeen; ++i) {
            endSeen = carriesEndFlag(transmitter.frames.at(i));
        }
        bool took = false;
        std::uint64_t remaining = 0;
        if (transmitter.ring != nullptr) {
            // One lock covers the count, the read and the remaining count, so the decision and the
            // read see the same ring contents.
            std::lock_guard<SafeRingBuffer> lock(*transmitter.ring);
            SafeRingBuffer& ring = *transmitter.ring;
            // Playout starts with three ticks in hand, 1440 samples at 480 per tick, as a cushion
            // against uneven arrival. Once the end is known a single tick is enough, or a short
            // burst of talk would never leave the ring.
            if (!transmitter.primed &&
                (ring.count() >= 3 * samplesNeeded || (endSeen && ring.count() >= samplesNeeded))) {
                transmitter.primed = true;
            }
            if (transmitter.primed) {
                // Less than one tick left: the transmitter goes back to filling up to the
                // threshold rather than sending a partial tick.
                if (ring.count() < samplesNeeded) {
                    transmitter.primed = false;
                } else {
                    if (transmitter.work.capacity() < samplesNeeded) {
                        transmitter.work.allocate(samplesNeeded);
                    }
                    took = ring.read(transmitter.work.data(), samplesNeeded);
                    transmitter.lastSendMs = nowMs;
                }
            }
            remaining = ring.count();
        }
        if (took) {
            if (transmitter.encoder == nullptr) {
                LOGE(kGroupTag, "{%p} %s multistream transmitter has audio but no encoder", static_cast<void*>(this),
                     Utils::escapedForLog(id_).c_str());
                continue;
            }
            transmitter.encoder->appendPcm(transmitter.work.data(), samplesNeeded, 0);
            std::uint64_t samples = 0;
            // One tick may yield no packet, one or several, depending on the encoder's framing, so
            // it is drained until it returns 0.
            while (const std::uint64_t length = transmitter.encoder->encode(encoded, samples)) {
                ReferencedBuffer* frame = transmitter.frames.empty() ? nullptr : transmitter.frames.front();
                if (carriesEndFlag(frame) && !endSeen) {
                    frame = nullptr;
                }
                bool extensionUsed = false;
                sendTransmitterFrame(transmitter, frame, encoded, static_cast<std::size_t>(length), samples,
                                     extensionUsed);
                // The extension leaves the queue only when it was used; otherwise it stays in
                // front for the next packet. It is taken off before the release, so the queue
                // never holds a pointer it has given up.
                if (extensionUsed && frame != nullptr) {
                    transmitter.frames.popFront();
                    frame->release();
                }
            }
            continue;
        }
        if (transmitter.ended) {
            continue;
        }
        bool finish = false;
        const auto silenceMs =
            std::max<std::uint64_t>(kMinEndSilenceMs, static_cast<std::uint64_t>(3 * smoothingTxMs_));
        // The talker fell silent without an end flag, so the end is made up here. With less than a
        // tick in the ring it finishes at once. With 600 samples left and 480 needed, endSeen lets
        // the next tick prime and send 480, and the branch below finishes the last 120 later.
        if (transmitter.started && !endSeen && nowMs - transmitter.lastPcmMs >= silenceMs) {
            transmitter.endSeen = true;
            if (!noHdrExt) {
                queueSyntheticBridgedExtensions(transmitter, Rtp::kFlagEnd,
                                                std::max(configuration_.txAudio.trailingHeaderBurst, 1));
            }
            finish = remaining < samplesNeeded;
        } else if (endSeen && nowMs - transmitter.lastActivityMs >= static_cast<std::uint64_t>(smoothingTxMs_)) {
            finish = true;
        }
        if (finish) {
            flushTransmitter(transmitter);
            // Keeps later ticks from flushing again. A start flag or fresh audio clears it in
            // queueToTransmitter.
            transmitter.ended = true;
        }
    }
}

// Adds one tick from each primed ring into a single buffer, encodes it with the mixer's encoder
// and sends it as one RTP stream under the mixer's ssrc. A talker still filling its ring is left
// out of the mix without holding up the others.
void Group::serveMixedTransmitters(std::uint64_t samplesNeeded) {
    if (mixingTransmitter_.encoder == nullptr) {
        return;
    }
    GroupTransmitter& mixer = mixingTransmitter_;
    if (mixer.work.capacity() < samplesNeeded) {
        mixer.work.allocate(samplesNeeded);
    }
    bool mixed = false;
    for (auto& [ssrc, pointer] : multistreamTransmitters_) {
        GroupTransmitter& transmitter = *pointer;
        if (transmitter.ring == nullptr) {
            continue;
        }
        std::lock_guard<SafeRingBuffer> lock(*transmitter.ring);
        SafeRingBuffer& ring = *transmitter.ring;
        // A talker joins at three ticks and leaves below one, so a ring hovering around a single
        // tick does not drop in and out of the mix.
        if (!transmitter.primed && ring.count() >= 3 * samplesNeeded) {
            transmitter.primed = true;
            LOGD(kGroupTag, "releasing buffer %p", static_cast<void*>(&ring));
        }
        if (!transmitter.primed) {
            continue;
        }
        if (ring.count() < samplesNeeded) {
            transmitter.primed = false;
            LOGD(kGroupTag, "holding buffer %p", static_cast<void*>(&ring));
            continue;
        }
        if (transmitter.work.capacity() < samplesNeeded) {
            transmitter.work.allocate(samplesNeeded);
        }
        ring.read(transmitter.work.data(), samplesNeeded);
        // The first talker overwrites what the previous tick left in the mix buffer, which is why
        // it needs no clearing; the others are added on top.
        if (!mixed) {
            std::memcpy(mixer.work.data(), transmitter.work.data(), samplesNeeded * sizeof(std::int16_t));
            mixed = true;
        } else {
            AudioUtils::mixAdd(transmitter.work.data(), mixer.work.data(), samplesNeeded);
        }
    }
    // Without audio no packet is made, and the sequence number and timestamp stand still.
    if (!mixed) {
        return;
    }
    mixer.encoder->appendPcm(mixer.work.data(), samplesNeeded, 0);
    std::uint8_t encoded[IEncoder::kMaxPacketBytes];
    std::uint64_t samples = 0;
    while (const std::uint64_t length = mixer.encoder->encode(encoded, samples)) {
        auto* packet = static_cast<RtpPacket*>(engine_.allocatePacket(IPooledPacket::kRtp));
        if (packet == nullptr) {
            LOGE(kGroupTag, "{%p} %s failed to allocate RTP packet", static_cast<void*>(this),
                 Utils::escapedForLog(id_).c_str());
            continue;
        }
        bool withExtension = false;
        if (mixedExtensionLength_ > 0) {
            // The countdown is reloaded when an extension goes out and runs down to 0 on the
            // packets after it. An interval of 2 gives one packet with the extension, then two
            // without, so every third packet carries it.
            if (mixedExtensionCountdown_ <= 0) {
                withExtension = true;
                mixedExtensionCountdown_ = configuration_.txAudio.extensionSendInterval;
            } else {
                --mixedExtensionCountdown_;
            }
        }
        const std::size_t extensionLength = withExtension ? mixedExtensionLength_ : 0;
        // A packet that cannot be built is released and its audio skipped. The sequence number has
        // not moved yet, so the receiver sees no gap in the numbering.
        if (!packet->buildSkeleton(extensionLength, encoded, static_cast<std::size_t>(length)) ||
            !packet->buildHeader(static_cast<std::uint8_t>(rtpPayloadType_), mixer.marker != 0, mixer.ssrc,
                                 mixer.sequence, mixer.timestamp, withExtension ? mixedExtension_ : nullptr,
                                 extensionLength, Rtp::kTalkerProfile)) {
            packet->release();
            continue;
        }
        if (!encryptPacket(packet)) {
            continue;
        }
        // The stream state advances only once the packet is built and encrypted. The cast wraps
        // 65535 to 0 as RTP expects, and the marker applies to the first packet alone. For the
        // timestamp, 480 samples with a multiplier of 8 add 480, and with 48 they add 2880.
        mixer.sequence = static_cast<std::uint16_t>(mixer.sequence + 1);
        mixer.marker = 0;
        mixer.timestamp += static_cast<std::uint32_t>(samples * rtpTsMultiplier_ / 8);
        sendToNetwork(packet, true, true);
    }
}

// The 100 ms tick of a bridged group pulls the audio of its inbound talkers
// when no speaker does: a tenth of a second at the internal format. The
// processors hand what they play to the bridged groups (onTalkerAudio).
void Group::onBridgingTick() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    // Nothing to feed, a speaker that already does the pulling, or nobody talking: in each case
    // the tick has no work. Pulling next to a speaker would take the talkers' audio twice as fast.
    if (bridgedGroups_.empty() || speaker_ != nullptr || talkers_.empty()) {
        return;
    }
    const auto& audio = engine_.policy().audio;
    // A rate of 16000 with one channel gives 1600 samples for the 100 ms.
    const auto samples = static_cast<std::uint64_t>(std::max(1, audio.internalRate * audio.internalChannels / 10));
    if (bridgePullScratch_.capacity() < samples) {
        bridgePullScratch_.allocate(static_cast<std::size_t>(samples));
    }
    for (const auto& [ssrc, processor] : talkers_.active()) {
        // Each talker overwrites the same scratch buffer and nothing here reads it; the poll is
        // made for what the processors pass on.
        processor->pollSourceAudio(bridgePullScratch_.data(), samples, false);
    }
}

// Erases transmitters without recent input, applying a separate limit to those that have ended.
// Erasing during the walk relies on the iterator erase returns, and the log line has to come first
// because it still reads the entry.
void Group::removeStaleTransmitters(std::uint64_t nowMs) {
    for (auto it = multistreamTransmitters_.begin(); it != multistreamTransmitters_.end();) {
        const GroupTransmitter& transmitter = *it->second;
        const std::uint64_t limit = transmitter.ended ? kStaleEndedTransmitterMs : kStaleTransmitterMs;
        if (nowMs - transmitter.lastActivityMs >= limit) {
            LOGD(kGroupTag, "removeStaleTransmitter '%s': removing stale transmitter for ssrc %u",
                 Utils::escapedForLog(id_).c_str(), it->first);
            stopTxTimer();
            it = multistreamTransmitters_.erase(it);
        } else {
            ++it;
        }
    }
}
