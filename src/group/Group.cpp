// Group: construction, configuration, media encryption, the datagram
// connections, device reconfiguration and the small operations the engine
// calls.
#include "group/Group.h"

#include <cstdarg>
#include <cstring>
#include <utility>

#include "audio/AudioOutput.h"
#include "audio/IEncoder.h"
#include "audio/PowerTracker.h"
#include "config/EnginePolicy.h"
#include "config/GroupConnectionDetail.h"
#include "crypto/CryptoRandom.h"
#include "crypto/KeyDerivation.h"
#include "crypto/Transformer.h"
#include "foundation/Encoding.h"
#include "foundation/Environment.h"
#include "foundation/Logger.h"
#include "foundation/SocketAddress.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"
#include "foundation/ThreadOwnership.h"
#include "foundation/UniqueFunction.h"
#include "foundation/Uuid.h"
#include "group/GroupTag.h"
#include "group/IDatagramSocketConnection.h"
#include "group/IGroupEngine.h"
#include "group/IPooledPacket.h"
#include "group/InboundRtpProcessor.h"
#include "group/PCapper.h"
#include "group/RtpPayloadManager.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"

using ConfigurationObjects::GroupType;

namespace {

// The largest-block key material: 8192 bytes plus four derived key bytes.
constexpr std::size_t kKeyMaterialBase = 8192;

// A 16-byte alias field: spaces, then the first 16 characters of `alias`.
void fillAliasField(std::uint8_t* field, const std::string& alias) {
    // The padding comes first and the copy overwrites its start: "ALPHA" gives five letters and
    // eleven spaces. A full 16-character alias has no terminator, so the field must not be read as
    // a C string.
    std::memset(field, ' ', Rtp::kAliasLength);
    std::memcpy(field, alias.data(), std::min(alias.size(), Rtp::kAliasLength));
}

// Only the first prefix.size() characters are compared, so "CTPCM16" starts with "ctPcm". A text
// shorter than the prefix is ruled out first.
bool startsWithIgnoreCase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && Utils::equalsIgnoreCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

}  // namespace

// The impairments take their name from id_, not from `id`, which has been moved from by then. id_
// is declared ahead of them and so is already built. The timers are only bound to their tick
// methods here, not started.
Group::Group(IGroupEngine& engine, std::string id, std::uint64_t number)
    : engine_(engine),
      executor_(engine.mainExecutor()),
      id_(std::move(id)),
      number_(number),
      dropAllIncoming_(Utils::getEnvBool("ONDRIX_GROUP_DROP_ALL_INCOMING", false)),
      txSmoothingTimer_(*this, &Group::onTxSmoothingTick),
      bridgingTimer_(*this, &Group::onBridgingTick),
      errorReportLog_([this] { return nowMs(); }),
      specializerMuteLog_([this] { return nowMs(); }),
      specializerMutedLog_([this] { return nowMs(); }),
      decoderPayloadLog_([this] { return nowMs(); }),
      processorRefusalLog_([this] { return nowMs(); }),
      processorEvictionLog_([this] { return nowMs(); }),
      queueOverflowLog_([this] { return nowMs(); }),
      codecSwitchLog_([this] { return nowMs(); }),
      concealmentLog_([this] { return nowMs(); }),
      backlogDropLog_([this] { return nowMs(); }),
      nodeCapLog_([this] { return nowMs(); }),
      expiryTimer_(*this, &Group::onExpiryTick),
      rxImpairment_("group:" + id_),
      txImpairment_("group:" + id_) {}

// Runs once the last reference is gone. Talkers, transports and queued packets go before the
// devices and the timeline.
Group::~Group() {
    // Left groups have withdrawn already (on "engineMainQ").
    withdrawFromReceiveBudget();
    // Must precede releaseDevices: the speaker polls the processors, and speaker_ is needed to
    // take them off it before they are deleted.
    forgetTalkers();
    releaseTransports();
    while (!smoothingQueue_.empty()) {
        IPooledPacket* packet = smoothingQueue_.front();
        smoothingQueue_.popFront();
        // The queue holds raw pointers and owns the packets in it, so each is given back by hand;
        // emptying the queue alone would not do that.
        packet->release();
    }
    releaseDevices();
    releaseTimeline();
    encryptor_.reset();
    decryptor_.reset();
    leaves_.clear();
    rxCapture_.reset();
    txCapture_.reset();
    inboundPower_.reset();
    outboundPower_.reset();
    multistreamTransmitters_.clear();
}

void Group::checkOnEngineThread(const char* function) const {
    if (ONDRIX_DCHECK_IS_ON) {
        threadownership::checkOnExecutor(executor_, function);
    }
}

bool Group::submitTask(const char* name, UniqueFunction<void()> task) {
    // Kept out of the header because postTask is a template there, where TaskExecutor is only
    // forward-declared.
    return executor_->submit(name, std::move(task));
}

// Runs on "engineMainQ".
bool Group::configure(const ConfigurationObjects::Group& configuration, std::int32_t& code) {
    // Works in order: copy the configuration, refuse what cannot work, set up crypto, then encoder
    // and devices, and last the settings that cannot fail. A refusal returns at once and leaves
    // what was made so far to the destructor.
    checkOnEngineThread(__PRETTY_FUNCTION__);
    code = 0;
    if (dropAllIncoming_) {
        LOGW(kGroupTag,
             "------------->_dropAllIncomingPackets has been set to true, all incoming packets will be dropped");
    }

    const auto& identity = engine_.identity();
    presence_.identity.nodeId = identity.nodeId;
    presence_.identity.userId = identity.userId;
    presence_.identity.displayName = identity.displayName;
    presence_.identity.avatar = identity.avatar;
    // Copied before anything else is derived, because the steps below read configuration_ and not
    // the argument. Later corrections, such as the framing, change this copy only.
    configuration_ = configuration;
    // The mixing thread may not read configuration_, which belongs to "engineMainQ", so the four
    // output values are mirrored into atomics. Code that changes them later has to update both
    // places.
    rxMutedForMix_ = configuration_.audio.outputMuted;
    rxLeftForMix_ = configuration_.audio.outputLevelLeft;
    rxRightForMix_ = configuration_.audio.outputLevelRight;
    rxGainForMix_ = configuration_.audio.outputGain;
    resetTransmitterRtp(own_);

    // An empty id is refused only while the application transport is enabled; otherwise
    // createDatagramConnections ignores the id altogether.
    if (configuration_.appTransport.enabled && configuration_.appTransport.id.empty()) {
        configureLine(ILogger::kError, "configure: app transport id '%s' is not valid",
                      configuration_.appTransport.id.c_str());
        code = -11;
        return false;
    }
    if (!setUpEncryption()) {
        code = -6;
        return false;
    }
    auto& txAudio = configuration_.txAudio;
    // Without header extensions there is nothing to put in a burst, so both burst counts are
    // zeroed for the code that counts them down.
    if (txAudio.noHdrExt) {
        txAudio.initialHeaderBurst = 0;
        txAudio.trailingHeaderBurst = 0;
    }

    if (isAudioGroup()) {
        resetTransmitterRtp(mixingTransmitter_);
        // The extension depends only on the configuration and the engine's identity, so it is
        // built once here rather than for each packet.
        if (configuration_.bridgeTargetOutputDetail.mode == ConfigurationObjects::bomMixedStream) {
            prepareMixedStreamExtension();
        }
        // The framing is corrected before any encoder is made with it, so the
        // bridge encoder and the microphone's agree.
        if (txAudio.enabled && txAudio.internalEncoderId != 0 &&
            (txAudio.framingMs < 10 || txAudio.framingMs % 10 != 0)) {
            // For example 0, 5 and 25 ms all become 10 ms, while 20 and 60 ms stay as they are.
            configureLine(ILogger::kWarning, "{%p} framing of %d ms is not a positive multiple of 10 ms - using 10 ms",
                          this, static_cast<int>(txAudio.framingMs));
            txAudio.framingMs = 10;
        }
        // This encoder serves bridged audio and is made for every audio group, even one whose own
        // transmission or audio is disabled. The group is refused without it.
        mixingTransmitter_.encoder = engine_.payloadManager().createEncoder(
            static_cast<std::uint32_t>(txAudio.internalEncoderId), txAudio.dtx);
        if (mixingTransmitter_.encoder == nullptr) {
            configureLine(ILogger::kError, "queueToTransmitter: cannot create encoder");
            return false;
        }
        if (const auto* definition = engine_.payloadManager().definition(
                static_cast<std::uint32_t>(txAudio.internalEncoderId));
            definition != nullptr) {
            // Matched by name prefix, ignoring letter case. When the payload manager has no
            // definition for the encoder, the flag keeps its value, which is false at first.
            encoderCountsInternalSamples_ = startsWithIgnoreCase(definition->name, "ctPcm") ||
                                            startsWithIgnoreCase(definition->name, "ctMelpe");
        }
        if (!initializeBridgeTxTiming(mixingTransmitter_.encoder.get())) {
            configureLine(ILogger::kError, "configure: cannot start bridge mixing encoder");
            return false;
        }
        const auto& audio = configuration_.audio;
        // Devices need both the group's and the engine policy's consent. Without it microphone_
        // and speaker_ stay null and the group is still configured.
        if (audio.enabled && engine_.policy().audio.enabled) {
            if (txAudio.enabled && txAudio.internalEncoderId != 0 && audio.inputId >= 0) {
                microphone_ = engine_.createAudioInput(audio.inputId);
                if (microphone_ == nullptr) {
                    configureLine(ILogger::kError, "configure: cannot create an input instance for device %d",
                                  audio.inputId);
                    // Not a refusal: the method goes on and can return true with -7 in `code`. If
                    // the speaker then fails too, -8 replaces it.
                    code = -7;
                }
            }
            if (audio.outputId >= 0) {
                speaker_ = engine_.createAudioOutput(audio.outputId);
                if (speaker_ == nullptr) {
                    configureLine(ILogger::kError, "configure: cannot create an output instance for device %d",
                                  audio.outputId);
                    code = -8;
                    // A microphone made above is not given back here; releaseDevices does that
                    // when the group is destroyed.
                    return false;
                }
            }
        }
    }

    // Every refusal lies above this point, so a refused group never acquires a timeline.
    acquireTimeline();

    // The policy overrides the group's wish. Only failoverEnabled_ is cleared; configuration_
    // still shows what was asked for.
    failoverEnabled_ = configuration_.enableMulticastFailover;
    if (failoverEnabled_ && engine_.policy().networking.preventMulticastFailover) {
        configureLine(ILogger::kWarning,
                      "configure: multicast failover disabled due to engine policy preventMulticastFailover setting");
        failoverEnabled_ = false;
    }

    // The text forms are turned into bytes once, when the group is configured. Zeros mean that no
    // value was given or, for a node id, that it did not parse.
    for (auto& source : configuration_.ignoreSources) {
        source.nodeIdBytes.fill(0);
        source.aliasBytes.fill(0);
        if (!source.nodeId.empty() && !Utils::uuidFromString(source.nodeId.c_str(), source.nodeIdBytes.data())) {
            // Clears again whatever a failed parse may have written, so that half an id is never
            // kept.
            source.nodeIdBytes.fill(0);
        }
        if (!source.alias.empty()) {
            fillAliasField(source.aliasBytes.data(), source.alias);
        }
    }
    return true;
}

// The format string doubles as the kind, so each call's literal is limited on its own, while
// repeats with other arguments share one limit. Pass string literals, not text built at run time.
void Group::configureLine(std::int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (configureLines_ != nullptr) {
        configureLines_->writeKindV(format, level, kGroupTag, format, args);
    } else {
        RateLimitedLog::writeAdmittedV(level, kGroupTag, 0, format, args);
    }
    va_end(args);
}

// Gives a transmitter a new stream identity. Needs configuration_ to be set, since the offsets
// come from its RTP profile.
void Group::resetTransmitterRtp(GroupTransmitter& transmitter) {
    const auto& profile = configuration_.rtpProfile;
    transmitter.ssrc = randomUint32();
    // The sum wraps modulo 2^32, as RTP timestamps do. With a range of 2000 ms and a multiplier of
    // 8, the random start is moved on by 16001.
    transmitter.timestamp = randomUint32() +
                            static_cast<std::uint32_t>(profile.latePacketTimestampRangeMs) * rtpTsMultiplier_ + 1u;
    // The cast wraps the sum to 16 bits: a random 65000 with a range of 1000 gives 66001, which
    // becomes 465.
    transmitter.sequence =
        static_cast<std::uint16_t>(randomUint16() + static_cast<std::uint16_t>(profile.latePacketSequenceRange) + 1u);
    // In RTP audio the marker bit conventionally tells the receiver that a talk spurt begins.
    transmitter.marker = 1;
}

// Gathers the optional fields and their presence flags in locals, then writes them in one go.
// `flags` starts from the configured value and may gain a bit below.
void Group::prepareMixedStreamExtension() {
    const auto& params = configuration_.bridgeTargetOutputDetail.mixedStreamTxParams;
    std::uint16_t flags = params.flags;
    std::uint8_t xtnFlags = 0;
    std::uint8_t nodeId[Rtp::kNodeIdLength] = {};
    std::uint8_t alias[Rtp::kAliasLength] = {};
    if (params.includeNodeId) {
        xtnFlags |= Rtp::kXtnNodeId;
        Utils::uuidFromString(engine_.identity().nodeId.c_str(), nodeId);
    }
    if (params.txId != 0) {
        xtnFlags |= Rtp::kXtnTransactionId;
    }
    if (params.aliasSpecializer != 0) {
        xtnFlags |= Rtp::kXtnAlias;
    }
    if (!params.alias.empty()) {
        xtnFlags |= Rtp::kXtnAlias;
        fillAliasField(alias, params.alias);
        if (params.receiverRxMuteForAliasSpecializer) {
            flags |= Rtp::kFlagRxMuteSpecializer;
            // The alias is cut so that three bytes fit behind it: a zero, then the specializer,
            // high byte first. For alias "AB" and specializer 300 (0x012C), bytes 2 to 4 become 0,
            // 1 and 44, and the padding spaces follow. kSpecializedAliasLength must stay at least
            // 3 below kAliasLength, or the last write leaves the field.
            const std::size_t kept = std::min(params.alias.size(), Rtp::kSpecializedAliasLength);
            alias[kept] = 0;
            alias[kept + 1] = static_cast<std::uint8_t>(params.aliasSpecializer >> 8);
            alias[kept + 2] = static_cast<std::uint8_t>(params.aliasSpecializer & 0xFF);
        }
    }
    // Zeroed first so that nothing of an earlier, longer extension remains behind the new length.
    std::memset(mixedExtension_, 0, sizeof(mixedExtension_));
    mixedExtensionLength_ =
        Rtp::writeHeaderExtension(flags, params.priority, xtnFlags, mixedExtension_, alias, nodeId, 0, params.txId);
}

// Turns the hex password into a key and the key into a matched encryptor and decryptor. The old
// ones are dropped first, so each failure leaves the group with neither and never with a mix of
// old and new.
bool Group::setUpEncryption() {
    encryptor_.reset();
    decryptor_.reset();
    keyMaterial_.clear();
    const std::string& password = configuration_.cryptoPassword;
    // No password means an unencrypted group, which counts as success with both transformers null.
    if (password.empty()) {
        return true;
    }
    // Two hex digits make one byte: 64 digits need 32 bytes, and the buffer has 33.
    std::vector<std::uint8_t> passwordBytes(password.size() / 2 + 1);
    const std::size_t passwordLength =
        isValidHexPassword(password.c_str())
            ? Utils::hexToBytes(password.c_str(), passwordBytes.data(), passwordBytes.size())
            : 0;
    // Zero covers both a password that is not valid hex and a conversion that yields nothing.
    // Either refuses the group instead of letting it run unencrypted.
    if (passwordLength == 0) {
        configureLine(ILogger::kError, "{%p} crypto password invalid", static_cast<void*>(this));
        return false;
    }
    std::uint8_t key[kDerivedKeyLength];
    if (deriveKey(passwordBytes.data(), passwordLength, key) != kDerivedKeyLength) {
        configureLine(ILogger::kError, "{%p} PBKDF2 algorithm failed", static_cast<void*>(this));
        return false;
    }
    LOGD(kGroupTag, "{%p} crypto set", static_cast<void*>(this));

    // The transformer takes the key length in bits, hence the factor 8.
    encryptor_ = newEncryptor(Crypto::Transformer::kAes256Cbc, key, kDerivedKeyLength * 8);
    // An object can exist and still be unusable. It has to be reset then, because hasEncryptor()
    // only tests for null.
    if (encryptor_ == nullptr || encryptor_->direction() == Crypto::Transformer::kUnusable) {
        configureLine(ILogger::kError, "{%p} newEncryptor failed", static_cast<void*>(this));
        encryptor_.reset();
        return false;
    }
    decryptor_ = newDecryptor(Crypto::Transformer::kAes256Cbc, key, kDerivedKeyLength * 8);
    if (decryptor_ == nullptr || decryptor_->direction() == Crypto::Transformer::kUnusable) {
        configureLine(ILogger::kError, "{%p} newDecryptor failed", static_cast<void*>(this));
        // The encryptor was fine but goes as well: a group has both directions or none.
        encryptor_.reset();
        decryptor_.reset();
        return false;
    }
    if (configuration_.lbCrypto) {
        // The length depends on key bytes 0, 1, 2 and 4. With 10, 20, 30 and 40 it is 8292; the
        // possible range is 8192 to 9212. Picking other bytes would change the length for the same
        // key.
        const std::size_t length = kKeyMaterialBase + key[0] + key[1] + key[2] + key[4];
        const auto& certificate = engine_.policy().security.certificate;
        // The order matters: the material is generated first, then given to both transformers, and
        // the first failure skips the rest. Both must get the same pool for one to undo the
        // other's work.
        if (!generateKeyMaterial(key, kDerivedKeyLength, length, keyMaterial_, certificate.certificate.c_str(),
                                 certificate.key.c_str()) ||
            !encryptor_->setIvPool(keyMaterial_.data(), keyMaterial_.size()) ||
            !decryptor_->setIvPool(keyMaterial_.data(), keyMaterial_.size())) {
            configureLine(ILogger::kError, "{%p} createRandomBytesFromPassphrase failed", static_cast<void*>(this));
            encryptor_.reset();
            decryptor_.reset();
            keyMaterial_.clear();
            return false;
        }
    }
    return true;
}

// Runs on "engineMainQ".
void Group::createDatagramConnections() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    const auto& appTransport = configuration_.appTransport;
    // Returns before any connection is made, so mainConnection_ and sendingConnection_ stay null
    // if they were.
    if (appTransport.enabled && Utils::equalsIgnoreCase(appTransport.id, "blackhole")) {
        return;
    }
    // A failover while connections remain replaces them.
    releaseTransports();
    const std::string name = "GRP:" + id_;
    const std::string appId = appTransport.enabled ? appTransport.id : std::string();
    // The last argument comes back as `context` in the receiver callbacks and tells the three
    // connections apart.
    mainConnection_ = engine_.createDatagramSocketConnection(appId.c_str(), name.c_str(),
                                                             IDatagramSocketConnection::kPooledPackets, this, ckMain);
    if (mainConnection_ == nullptr) {
        LOGF(kGroupTag, "cannot create direct datagram socket connection for '%s'",
             Utils::escapedForLog(appId).c_str());
        return;
    }
    const std::int32_t rejoinSecs = engine_.policy().networking.multicastRejoinSecs;
    // All settings are made before start(), so the connection comes up with its final addresses
    // and options.
    mainConnection_->setMulticastRejoinSecs(rejoinSecs);
    mainConnection_->setNicName(configuration_.interfaceName);
    mainConnection_->setRxAddress(configuration_.rx.address);
    mainConnection_->setRxPort(configuration_.rx.port);
    mainConnection_->setTxAddress(configuration_.tx.address);
    mainConnection_->setTxPort(configuration_.tx.port);
    mainConnection_->setTxPriority(configuration_.txOptions.priority);
    mainConnection_->setTxTtl(configuration_.txOptions.ttl);
    // An alias, not a second connection: only mainConnection_ is handed back to the engine for
    // destruction.
    sendingConnection_ = mainConnection_;
    mainConnection_->start();

    // The application transport carries the main connection only; the two extra ones below are
    // used with plain sockets.
    if (appTransport.enabled) {
        return;
    }
    auto isLiteral = [](const std::string& address) {
        return Utils::isIpv4Address(address) || Utils::isIpv6Address(address);
    };
    // An empty address or a host name is no literal, so the connection is simply left out. It gets
    // no TX address because it is set up for receiving only.
    if (isLiteral(configuration_.rtcpPresenceRx.address)) {
        rtcpConnection_ = engine_.createDatagramSocketConnection(
            "", name.c_str(), IDatagramSocketConnection::kPooledPackets, this, ckRtcpPresence);
        if (rtcpConnection_ != nullptr) {
            rtcpConnection_->setMulticastRejoinSecs(rejoinSecs);
            rtcpConnection_->setNicName(configuration_.interfaceName);
            rtcpConnection_->setRxAddress(configuration_.rtcpPresenceRx.address);
            rtcpConnection_->setRxPort(configuration_.rtcpPresenceRx.port);
            rtcpConnection_->start();
        }
    }
    const auto& translation = configuration_.priorityTranslation;
    if (isLiteral(translation.rx.address)) {
        priorityConnection_ = engine_.createDatagramSocketConnection(
            "", name.c_str(), IDatagramSocketConnection::kPooledPackets, this, ckPriorityTranslation);
        // Both extra connections are optional: if one cannot be made, its pointer stays null and
        // the group works on with the main one.
        if (priorityConnection_ != nullptr) {
            priorityConnection_->setMulticastRejoinSecs(rejoinSecs);
            priorityConnection_->setNicName(configuration_.interfaceName);
            priorityConnection_->setRxAddress(translation.rx.address);
            priorityConnection_->setRxPort(translation.rx.port);
            priorityConnection_->setTxAddress(translation.tx.address);
            priorityConnection_->setTxPort(translation.tx.port);
            priorityConnection_->start();
        }
    }
}

void Group::releaseTransports() {
    // Iterates over the addresses of the members, not their values, so that each member itself can
    // be nulled. That makes a repeated call harmless, as when the destructor follows an earlier
    // release.
    for (IDatagramSocketConnection** connection : {&mainConnection_, &rtcpConnection_, &priorityConnection_}) {
        if (*connection != nullptr) {
            engine_.destroyDatagramSocketConnection(*connection);
            *connection = nullptr;
        }
    }
    // Would otherwise still point at the main connection just given up.
    sendingConnection_ = nullptr;
}

// Runs on "engineMainQ".
bool Group::reconfigure(const ConfigurationObjects::Group& configuration, std::int32_t& code) {
    // Works in two phases: both new devices are obtained first, and only then are the current ones
    // replaced. A failure in the first phase leaves the group with the devices it had.
    checkOnEngineThread(__PRETTY_FUNCTION__);
    // Taken from the configuration in force, not from the argument: this call cannot enable audio.
    const bool audioAllowed = configuration_.audio.enabled && engine_.policy().audio.enabled;
    AudioInput* newInput = nullptr;
    AudioOutput* newOutput = nullptr;
    // Gives back whatever was already obtained, for instance the new microphone when the speaker
    // cannot be made, then sets the code.
    auto fail = [&](std::int32_t failure) {
        if (newInput != nullptr) {
            engine_.releaseAudioInput(newInput);
        }
        if (newOutput != nullptr) {
            engine_.releaseAudioOutput(newOutput);
        }
        code = failure;
        return false;
    };
    auto checkAudio = [&]() -> std::int32_t {
        if (!isAudioGroup()) {
            LOGE(kGroupTag, "reconfigure: cannot change audio device for a non-audio group");
            return -9;
        }
        if (!audioAllowed) {
            LOGE(kGroupTag, "reconfigure: cannot change audio device due to audio enablement");
            return -8;
        }
        return 0;
    };

    // A negative id, or disabled TX audio in the argument, means that the current microphone is
    // kept.
    const std::int32_t inputId = configuration.audio.inputId;
    if (configuration.txAudio.enabled && inputId >= 0) {
        if (const std::int32_t refused = checkAudio(); refused != 0) {
            return fail(refused);
        }
        // While transmitting, the group is subscribed to the current microphone, so it cannot be
        // exchanged.
        if (transmitting_) {
            LOGE(kGroupTag, "reconfigure: cannot change input device while transmitting");
            return fail(-7);
        }
        newInput = engine_.createAudioInput(inputId);
        if (newInput == nullptr) {
            LOGE(kGroupTag, "reconfigure: cannot create an input instance for device %d", inputId);
            return fail(-4);
        }
    }
    const std::int32_t outputId = configuration.audio.outputId;
    if (outputId >= 0) {
        if (const std::int32_t refused = checkAudio(); refused != 0) {
            return fail(refused);
        }
        newOutput = engine_.createAudioOutput(outputId);
        if (newOutput == nullptr) {
            LOGE(kGroupTag, "reconfigure: cannot create an output instance for device %d", outputId);
            return fail(-5);
        }
    }
    if (newInput != nullptr) {
        if (microphone_ != nullptr) {
            // Unlike releaseDevices this needs no unsubscribe, since a transmitting group was
            // turned away above.
            engine_.releaseAudioInput(microphone_);
        }
        microphone_ = newInput;
        configuration_.audio.inputId = inputId;
    }
    if (newOutput != nullptr) {
        // The talkers being heard move to the new speaker: the old one may
        // live on for other users and must not poll a processor after it
        // is retired. With a speaker, their audio is queued from now on.
        for (const auto& [ssrc, processor] : talkers_.active()) {
            if (speaker_ != nullptr) {
                speaker_->removeSource(processor.get());
            }
            processor->setQueueingEnabled(true);
            // A processor not yet announced is no source of the new speaker at this point, though
            // its queueing is already on.
            if (processor->isAnnounced()) {
                newOutput->addSource(processor.get());
            }
        }
        if (speaker_ != nullptr) {
            // Only after the loop, which still needs the old speaker to remove the sources from
            // it.
            engine_.releaseAudioOutput(speaker_);
        }
        speaker_ = newOutput;
        configuration_.audio.outputId = outputId;
    }
    // Success is 1 here, not 0 as in configure, even when both ids were negative and nothing
    // changed.
    code = 1;
    return true;
}

void Group::releaseDevices() {
    releaseFileInput();
    if (microphone_ != nullptr) {
        // The subscription exists only during a transmission and must end before the device is
        // given back, or captured audio could still be delivered to this group.
        if (transmitting_) {
            engine_.unsubscribeFromAudioInput(microphone_, *this);
        }
        engine_.releaseAudioInput(microphone_);
        microphone_ = nullptr;
    }
    if (speaker_ != nullptr) {
        engine_.releaseAudioOutput(speaker_);
        speaker_ = nullptr;
    }
}

void Group::addLeaf(IRelayLink* link, const std::string& streamKey) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    // Duplicates are not checked: a link added twice is listed twice by getLeaves.
    leaves_.push_back(LeafEntry{link, streamKey, 0});
}

void Group::getLeaves(std::vector<IRelayLink*>& out) const {
    out.clear();
    for (const LeafEntry& entry : leaves_) {
        out.push_back(entry.link);
    }
}

bool Group::hasPresenceGroupAffinity(const std::string& groupId) const {
    const auto& affinities = configuration_.presenceGroupAffinities;
    if (affinities.empty()) {
        return true;
    }
    for (const std::string& affinity : affinities) {
        // Whole names are compared: an affinity "ops" matches "OPS" but not "ops1".
        if (Utils::equalsIgnoreCase(affinity, groupId)) {
            return true;
        }
    }
    return false;
}

char Group::dtmfEventCharacter(std::uint32_t eventCode) {
    if (eventCode <= 9) {
        return static_cast<char>('0' + eventCode);
    }
    if (eventCode == 10) {
        return '*';
    }
    if (eventCode == 11) {
        return '#';
    }
    if (eventCode <= 15) {
        // Only 12 to 15 get this far, so 13 gives 'A' + 1 = 'B', and 16 falls through to '?'.
        return static_cast<char>('A' + (eventCode - 12));
    }
    return '?';
}

ConfigurationObjects::GroupConnectionDetail Group::connectionDetail(std::int32_t type) const {
    ConfigurationObjects::GroupConnectionDetail detail;
    detail.id = id_;
    detail.connectionType = static_cast<ConfigurationObjects::GroupConnectionType>(type);
    // Peer and failover mark are filled in for the direct type only; other types carry just the id
    // and the type.
    if (type == ConfigurationObjects::gctDirect) {
        detail.peer = mainConnection_ != nullptr ? mainConnection_->describe() : std::string();
        // A direct connection in a group set to relay mode is there because the relay failed over
        // to it.
        detail.asFailover = connectionMode_ == cmRelay;
    }
    return detail;
}
