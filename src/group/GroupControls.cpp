// Group: receive and transmit mutes, the receive tag and volume, application
// RTP payload types, talker rules, PCM power tracking, reports and bridged
// peers.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "audio/AudioOutput.h"
#include "audio/PowerTracker.h"
#include "config/EnginePolicy.h"
#include "config/JsonText.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/Uuid.h"
#include "group/Group.h"
#include "group/GroupTag.h"
#include "group/IGroupEngine.h"
#include "group/IGroupNotifications.h"
#include "group/InboundRtpProcessor.h"

namespace {

// Values a PCM power tracker averages.
constexpr std::uint64_t kPowerWindow = 500;
// The bridging tick.
constexpr std::uint64_t kBridgingIntervalNs = 100000000;

// Cuts or pads to exactly 16 characters: "Bob" becomes "Bob" and 13 spaces. Aliases that agree in
// their first 16 characters share one key, and a lookup has to build its key the same way to find
// the rule.
std::string aliasKey(const std::string& alias) {
    std::string key = alias.substr(0, 16);
    key.resize(16, ' ');
    return key;
}

}  // namespace

bool Group::muteRx() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!isAudioGroup()) {
        LOGW(kGroupTag, "failed to mute rx - not an audio group");
        return false;
    }
    // The mute is held twice, in the configuration and in the flag for the mix. unmuteRx clears
    // both, so a change to one has to go with the other.
    configuration_.audio.outputMuted = true;
    rxMutedForMix_ = true;
    engine_.updatePresenceForGroup(id_);
    engine_.groupNotifications().onGroupRxMuted(id_.c_str(), nullptr);
    return true;
}

bool Group::unmuteRx() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!isAudioGroup()) {
        LOGW(kGroupTag, "failed to unmute rx - not an audio group");
        return false;
    }
    configuration_.audio.outputMuted = false;
    rxMutedForMix_ = false;
    engine_.updatePresenceForGroup(id_);
    engine_.groupNotifications().onGroupRxUnmuted(id_.c_str(), nullptr);
    return true;
}

bool Group::muteTx() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!isAudioGroup()) {
        LOGW(kGroupTag, "failed to mute tx - not an audio group");
        return false;
    }
    // The transmit mute lives in this one flag and, unlike the receive mute, is not written to the
    // configuration. There is no test for a change: muting a muted group raises the event again.
    txMuted_ = true;
    engine_.updatePresenceForGroup(id_);
    engine_.groupNotifications().onGroupTxMuted(id_.c_str(), nullptr);
    return true;
}

bool Group::unmuteTx() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!isAudioGroup()) {
        LOGW(kGroupTag, "failed to unmute tx - not an audio group");
        return false;
    }
    txMuted_ = false;
    engine_.updatePresenceForGroup(id_);
    engine_.groupNotifications().onGroupTxUnmuted(id_.c_str(), nullptr);
    return true;
}

bool Group::setRxTag(std::uint16_t tag) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!isAudioGroup()) {
        LOGW(kGroupTag, "failed to set rx tag - not an audio group");
        return false;
    }
    rxTag_ = tag;
    // Storing the tag does not reach processors that already run, so it is handed to them here.
    for (const auto& [ssrc, processor] : talkers_.active()) {
        processor->setRxTag(tag);
    }
    return true;
}

bool Group::setRxVolume(std::int32_t left, std::int32_t right) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!isAudioGroup()) {
        LOGW(kGroupTag, "failed to set rx volume - not an audio group");
        return false;
    }
    // Both pairs get the same numbers, and the event reports them exactly as they were given.
    configuration_.audio.outputLevelLeft = left;
    configuration_.audio.outputLevelRight = right;
    rxLeftForMix_ = left;
    rxRightForMix_ = right;
    engine_.groupNotifications().onGroupRxVolumeChanged(id_.c_str(), left, right, nullptr);
    return true;
}

bool Group::registerPayloadId(std::uint16_t payloadType) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!isAudioGroup()) {
        LOGW(kGroupTag, "failed to register payload id - not an audio group");
        return false;
    }
    // deliverRtpPayload looks in this set: a packet whose payload type is missing here is not
    // handed to the host as application RTP.
    rtpPayloadIds_.insert(payloadType);
    return true;
}

bool Group::unregisterPayloadId(std::uint16_t payloadType) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!isAudioGroup()) {
        LOGW(kGroupTag, "failed to unregister payload id - not an audio group");
        return false;
    }
    // Erasing a type that was not registered changes nothing, and the call still returns true.
    rtpPayloadIds_.erase(payloadType);
    return true;
}

// Replaces the whole rule set: a rule from an earlier call that is not in this text is gone. The
// result is true on every path, also for text that is not JSON, so it says nothing about how many
// rules were read.
bool Group::setRules(const char* rulesJson) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    auto snapshot = std::make_shared<RulesSnapshot>();
    // Despite the trailing underscores these are locals, references into the new snapshot. They
    // are filled without the lock because the snapshot is not shared until it is installed.
    auto& rulesByAlias_ = snapshot->byAlias;
    auto& rulesByNodeId_ = snapshot->byNodeId;
    auto& rulesBySsrc_ = snapshot->bySsrc;
    // Whatever was read is installed, also when reading stops early.
    struct Install {
        Group& group;
        // Refers to the local snapshot, which is still alive in the destructor: install is
        // declared after it and is therefore destroyed first.
        std::shared_ptr<RulesSnapshot>& rules;
        // Runs on every way out of setRules. The lock covers just the pointer swap, not the
        // parsing, and a finished snapshot replaces the old one as a whole, so no half-filled maps
        // are seen under the lock.
        ~Install() {
            std::lock_guard<std::mutex> lock(group.rulesMutex_);
            group.rules_ = rules;
        }
    } install{*this, snapshot};
    // A null text is treated as empty. Parsing reports failure as a discarded value instead of
    // throwing, so the empty maps get installed by the early return below.
    const std::string_view text(rulesJson != nullptr ? rulesJson : "");
    const nlohmann::json rules = nlohmann::json::parse(text, nullptr, false);
    // An empty text clears the rules as "{}" does.
    if (rules.is_discarded() && !text.empty()) {
        LOGW(kGroupTag,
             "setGroupRules on group '%s': the rules are not JSON (%zu bytes, %s) - the group has no rules now",
             Utils::escapedForLog(id_).c_str(), text.size(),
             ConfigurationObjects::describeJsonParseFailure(text).c_str());
    }
    // The tests must stay in this order: reading a missing key with [] on a constant JSON object
    // is undefined, so contains comes first.
    if (!rules.is_object() || !rules.contains("rxAudio") || !rules["rxAudio"].is_array()) {
        return true;
    }
    try {
        for (const auto& element : rules["rxAudio"]) {
            if (!element.is_object()) {
                continue;
            }
            AudioTraits traits;
            // The default applies when the key is absent: {"alias":"Bob","leftPerc":50} gives
            // 50/100/0 and not muted. A key of the wrong type, such as "leftPerc":"80", throws and
            // ends the loop, so the elements after it are not read either.
            traits.left = element.value("leftPerc", 100);
            traits.right = element.value("rightPerc", 100);
            traits.gain = element.value("gainPerc", 0);
            traits.muted = element.value("muted", false);
            const std::string alias = element.value("alias", std::string());
            const std::string nodeId = element.value("nodeId", std::string());
            const std::uint32_t ssrc = element.value("ssrc", 0u);
            // One element fills one map, with alias before nodeId before ssrc. With both an alias
            // and an ssrc, the ssrc is ignored. An ssrc of 0 counts as not given.
            if (!alias.empty()) {
                LOGD(kGroupTag, "set audio traits %d/%d/%d/%d for alias '%s'", traits.left, traits.right, traits.gain,
                     traits.muted ? 1 : 0, Utils::escapedForLog(alias).c_str());
                rulesByAlias_[aliasKey(alias)] = traits;
            } else if (!nodeId.empty()) {
                std::uint8_t bytes[Utils::kUuidSize];
                if (!Utils::uuidFromString(nodeId.c_str(), bytes)) {
                    // A malformed nodeId drops the element, even if it also has an ssrc.
                    continue;
                }
                LOGD(kGroupTag, "set audio traits %d/%d/%d/%d for nodeId '%s'", traits.left, traits.right, traits.gain,
                     traits.muted ? 1 : 0, Utils::escapedForLog(nodeId).c_str());
                // The key is the binary id, built with an explicit length because its bytes may
                // include zeros that would end a C string early.
                rulesByNodeId_[std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes))] = traits;
            } else if (ssrc != 0) {
                LOGD(kGroupTag, "set audio traits %d/%d/%d/%d for ssrc %u", traits.left, traits.right, traits.gain,
                     traits.muted ? 1 : 0, ssrc);
                rulesBySsrc_[ssrc] = traits;
            }
        }
    } catch (const nlohmann::json::exception&) {
        // Rules read before the element of the wrong kind stay.
    }
    return true;
}

bool Group::setInboundPcmPowerTracking(bool on) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!on) {
        // Switching off discards the averaged values, so a later switch-on starts afresh.
        // Switching on twice keeps the running tracker and its values.
        inboundPower_.reset();
    } else if (inboundPower_ == nullptr) {
        inboundPower_ = std::make_unique<PowerTracker>(kPowerWindow);
    }
    return true;
}

bool Group::setOutboundPcmPowerTracking(bool on) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!on) {
        outboundPower_.reset();
    } else if (outboundPower_ == nullptr) {
        outboundPower_ = std::make_unique<PowerTracker>(kPowerWindow);
    }
    return true;
}

bool Group::tracksPcmPower() const {
    return inboundPower_ != nullptr || outboundPower_ != nullptr;
}

double Group::getInboundPcmPowerLevel() const {
    // While inbound tracking is off there is no tracker to ask, and the level reads as 0.0.
    return inboundPower_ != nullptr ? inboundPower_->level() : 0.0;
}

double Group::getOutboundPcmPowerLevel() const {
    return outboundPower_ != nullptr ? outboundPower_->level() : 0.0;
}

void Group::requestHealthReport() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    const std::string text = healthReportText();
    // The text is a local string, so its pointer is valid just until this call returns.
    engine_.groupNotifications().onGroupHealthReport(id_.c_str(), text.c_str(), nullptr);
}

void Group::countHostNotificationsDropped(std::uint64_t count) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    health_.hostNotificationsDropped += count;
}

ConfigurationObjects::TrafficCounter Group::txTraffic() const {
    ConfigurationObjects::TrafficCounter traffic = txTraffic_;
    // Send failures are counted in a separate atomic and added to a copy. With 2 errors and 3
    // failures each call gives 5, as txTraffic_ itself stays at 2. Relaxed order is enough for a
    // plain count.
    traffic.errors += static_cast<decltype(traffic.errors)>(txSendFailures_.load(std::memory_order_relaxed));
    return traffic;
}

void Group::requestStatsReport() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    ConfigurationObjects::GroupStats stats;
    stats.id = id_;
    stats.rxTraffic = rxTraffic_;
    stats.txTraffic = txTraffic();
    const std::string text = stats.serializeWrapped(-1);
    engine_.groupNotifications().onGroupStatsReport(id_.c_str(), text.c_str(), nullptr);
}

void Group::notifyInboundRtpProcessorDrained(std::uint32_t ssrc) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (engine_.policy().internals.enableLazySpeakerClosure) {
        LOGD(kGroupTag, "ignoring notifyInboundRtpProcessorDrained for ssrc %u due to enableLazySpeakerClosure", ssrc);
        return;
    }
    // Looked up by ssrc because the processor may be gone by now; then there is nothing to clean
    // up.
    if (InboundRtpProcessor* processor = talkers_.find(ssrc)) {
        cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(processor);
    }
}

// Runs on "engineMainQ".
void Group::addBridgedGroup(Group* peer) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    // The peer is recorded for any kind of group, while the steps below are for audio groups. The
    // list holds plain pointers and does not own the peers.
    bridgedGroups_.push_back(peer);
    if (!isAudioGroup()) {
        return;
    }
    // Talkers heard before the bridge now feed it too.
    for (const auto& [ssrc, processor] : talkers_.active()) {
        processor->setReportToGroup(true);
        processor->setQueueingEnabled(true);
    }
    // A running transmission survives the bridging in multistream mode alone; in the other modes
    // it is ended with its own reason.
    if (transmitting_ && configuration_.bridgeTargetOutputDetail.mode != ConfigurationObjects::bomMultistream) {
        endTx(ConfigurationObjects::GroupTxDetail::kGroupBecameBridged);
    }
    // The flag keeps it to one registration however many peers are added. clearBridgedGroups must
    // pass the same timer and interval to undo it.
    if (!bridgingTimerRegistered_) {
        bridgingTimerRegistered_ = true;
        engine_.registerCoreTimerNotification(&bridgingTimer_, kBridgingIntervalNs);
    }
}

// Runs on "engineMainQ".
void Group::clearBridgedGroups() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    bridgedGroups_.clear();
    if (isAudioGroup() && bridgingTimerRegistered_) {
        bridgingTimerRegistered_ = false;
        engine_.unregisterCoreTimerNotification(&bridgingTimer_, kBridgingIntervalNs);
    }
    forgetTalkers();
    reportTalkersIfChanged();
    lastRxAudioMs_ = 0;
    highestRxPriority_ = 0;
    // The flag makes sure that the end of reception is announced just when one was under way, and
    // a second call stays silent.
    if (receiving_) {
        receiving_ = false;
        engine_.groupNotifications().onGroupRxEnded(id_.c_str(), nullptr);
    }
}
