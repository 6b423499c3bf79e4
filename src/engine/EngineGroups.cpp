// Group and bridge management: creation and deletion of groups and bridges,
// the shared relay links, the bridged-peer computation, and the walks over
// every group that the engine's stop makes.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/GroupCreationDetail.h"
#include "crypto/CryptoModule.h"
#include "engine/AudioDeviceRegistry.h"
#include "engine/Engine.h"
#include "engine/EngineInternal.h"
#include "engine/EngineTag.h"
#include "engine/IBridgeNotifications.h"
#include "engine/RelayLinkRegistry.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"
#include "group/ArgumentLog.h"
#include "group/Bridge.h"
#include "group/Group.h"
#include "group/IRelayLink.h"
#include "group/RtpPayloadManager.h"
#include "group/UndirectedGraph.h"
#include "relay/RelayLinkFactory.h"

namespace {

// Both limits are inclusive and count the ids a bridge lists: 1 id is refused with -6, 2 and 128
// pass, 129 is refused with -7.
constexpr std::size_t kMinBridgeGroups = 2;
constexpr std::size_t kMaxBridgeGroups = 128;

// What a refusal code of Group::configure means (the group logged the
// details before).
const char* configureRefusal(std::int32_t code) {
    // These meanings hold only for the codes of Group::configure; doCreateBridge reports some of
    // the same numbers for other reasons, such as -8 for a group listed twice. doCreateGroup
    // starts its code at 0, so a refusal that leaves the code untouched reads as the mixing
    // encoder case.
    switch (code) {
        case -6:
            return "its media encryption cannot be set up";
        case -8:
            return "its speaker cannot be opened";
        case -11:
            return "its application transport has no id";
        case 0:
            return "its bridge mixing encoder cannot be made or started";
        default:
            return "the group refused its configuration";
    }
}

// Folds a copy byte by byte, so that "ops" and "Ops" give the same key. The lambda takes unsigned
// char because std::toupper is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

void Engine::createGroup(const char* groupJson) {
    ArgumentLog::logArg("void __cdecl Engine::createGroup(const char *)", "Group", groupJson);
    // The task owns a copy of the text, so the caller's buffer need not last until the queue runs
    // it. A null pointer becomes an empty string, which doCreateGroup refuses with -1; the outcome
    // reaches the host through groupSubscriber_.
    engineMainQ_->submit("createGroup",
                         [this, text = std::string(groupJson != nullptr ? groupJson : "")] { doCreateGroup(text); });
}

void Engine::deleteGroup(const char* id) {
    // The lookup is made inside the task, so that it sees the groups as they are when the deletion
    // runs, after the requests queued before it.
    engineMainQ_->submit("deleteGroup", [this, groupId = std::string(id != nullptr ? id : "")] {
        // The host's own request gets a warning; discovery may delete a
        // group that was never made, which only the debug line tells.
        if (getGroup(groupId) == nullptr) {
            LOGW(kEngineTag, "deleteGroup/group '%s' not found", Utils::escapedForLog(groupId).c_str());
            return;
        }
        doDeleteGroup(groupId);
    });
}

void Engine::createBridge(const char* bridgeJson) {
    ArgumentLog::logArg("void __cdecl Engine::createBridge(const char *)", "Bridge", bridgeJson);
    engineMainQ_->submit("createBridge",
                         [this, text = std::string(bridgeJson != nullptr ? bridgeJson : "")] { doCreateBridge(text); });
}

void Engine::deleteBridge(const char* id) {
    engineMainQ_->submit("deleteBridge",
                         [this, bridgeId = std::string(id != nullptr ? id : "")] { doDeleteBridge(bridgeId, true); });
}

void Engine::setRelayLinkFactory(RelayLinkFactory factory) {
    relayLinks_->setFactory(std::move(factory));
}

// Matches the exact id, letter case included, and gives null for an unknown one. The pointer
// carries no reference of its own: the engine's reference ends in doDeleteGroup, so use it within
// the current task or take a reference.
Group* Engine::getGroup(const std::string& id) const {
    ONDRIX_DCHECK_ON(engineMainQ_);
    const auto found = groupsById_.find(id);
    return found != groupsById_.end() ? found->second : nullptr;
}

std::size_t Engine::groupCount() const {
    ONDRIX_DCHECK_ON(engineMainQ_);
    return groupsById_.size();
}

std::size_t Engine::bridgeCount() const {
    ONDRIX_DCHECK_ON(engineMainQ_);
    return bridges_.size();
}

std::size_t Engine::relayLinkCount() const {
    ONDRIX_DCHECK_ON(engineMainQ_);
    return relayLinks_->size();
}

// Runs on "engineMainQ".
void Engine::doCreateGroup(const std::string& groupJson, GroupOrigin origin) {
    // The checks run before any Group exists, and the group enters the maps only once it is
    // configured and has its relay link. A refused group is therefore never found by getGroup or
    // by the bridge computation.
    ONDRIX_DCHECK_ON(engineMainQ_);
    const bool forAsset = origin == GroupOrigin::kDiscoveredAsset;
    ConfigurationObjects::GroupCreationDetail detail;
    // Stays empty until the text has been parsed, so the refusals for empty or unreadable text
    // call onGroupCreateFailed with an empty id.
    std::string reportId;
    Group* group = nullptr;
    // One line per refusal says why; the group's text itself is never in it
    // (it may hold secrets), only what the reason names.
    auto refuse = [&](std::int32_t status, const std::string& reason) {
        if (detail.id.empty()) {
            creationLine(origin, ILogger::kError, "createGroup/failed configuration: %s", reason.c_str());
        } else {
            creationLine(origin, ILogger::kError, "createGroup/failed configuration: %s (group '%s', status %d)",
                         reason.c_str(), Utils::escapedForLog(detail.id).c_str(), static_cast<int>(status));
        }
        if (forAsset) {
            discoveredAssetGroups_.erase(reportId);
        }
        detail.status = status;
        // Set only once the group has been made. The release gives back the one reference taken
        // right after construction, so nothing after a refusal may touch the group.
        if (group != nullptr) {
            group->release();
        }
        if (groupSubscriber_ != nullptr) {
            const std::string wrapped = detail.serializeWrapped(-1);
            groupSubscriber_->onGroupCreateFailed(reportId.c_str(), wrapped.c_str());
        }
    };

    if (groupJson.empty()) {
        return refuse(-1, "createGroup/empty configuration");
    }
    ConfigurationObjects::Group configuration;
    if (!configuration.deserialize(groupJson.c_str())) {
        return refuse(
            -5, "cannot deserialize group object (" + ConfigurationObjects::describeGroupTextFault(groupJson) + ")");
    }
    // The flag, not the value, decides: a profile the text states is kept even if it equals the
    // default, and the policy fills in only one left out.
    if (!configuration.rtpProfileSpecified) {
        configuration.rtpProfile = policy_.networking.rtpProfile;
    }
    detail.id = configuration.id;
    reportId = configuration.id;
    if (forAsset && discoveredAssetGroups_.count(configuration.id) == 0) {
        // Undiscovered, or taken by the host's group, meanwhile.
        creationLine(origin, ILogger::kDebug, "createGroup/group '%s' is no longer wanted for its discovered asset",
                     Utils::escapedForLog(configuration.id).c_str());
        // Leaves without refuse(), so the subscriber hears nothing of a creation that was simply
        // overtaken.
        return;
    }
    // A group gives its Veskapoints either as a plain list or as a cluster. attachRelayLink takes
    // the cluster whenever it has members, so with both given the plain list would be silently
    // dropped.
    if (!configuration.veskapoints.empty() && !configuration.veskapointCluster.veskapoints.empty()) {
        return refuse(-2, "cannot have veskapoints and veskapointCluster");
    }
    if (configuration.stickyTidHangSecs < 1) {
        configuration.stickyTidHangSecs = policy_.internals.stickyTidHangSecs;
    }
    // The erase comes first in the condition and so runs for every host creation that gets here,
    // even when no group has been made yet: an asset creation still queued for the id then finds
    // itself unwanted. If the asset's group does exist, deleting it lets the duplicate check below
    // pass.
    if (!forAsset && discoveredAssetGroups_.erase(configuration.id) != 0 && getGroup(configuration.id) != nullptr) {
        // Left and deleted, with its events, before the host's is made.
        LOGI(kEngineTag, "createGroup/group '%s' was made for a discovered asset: the host's group takes its place",
             Utils::escapedForLog(configuration.id).c_str());
        doDeleteGroup(configuration.id);
    }
    if (groupsById_.count(configuration.id) != 0) {
        if (forAsset) {
            creationLine(origin, ILogger::kWarning,
                         "createGroup/group '%s' is held already: none is made for the discovered asset",
                         Utils::escapedForLog(configuration.id).c_str());
            // The held group is not the asset's. Were the claim kept, a later host creation with
            // this id would delete that group at the takeover step above instead of being refused
            // with -3.
            discoveredAssetGroups_.erase(configuration.id);
            return;
        }
        return refuse(-3, "a group with this id exists");
    }
    if (configuration.type == ConfigurationObjects::gtAudio) {
        // Devices named by hardware id become the registry's device ids.
        auto& audio = configuration.audio;
        // A hardware id wins over any inputId in the text, since the lookup overwrites it. A
        // negative result means the registry does not know the device, and the group is refused
        // rather than made with another one.
        if (!audio.inputHardwareId.empty()) {
            audio.inputId = audioDevices_->findByHardwareId(audio.inputHardwareId, ConfigurationObjects::adInput);
            if (audio.inputId < 0) {
                return refuse(-12, "audio input device not found in registry");
            }
        }
        if (!audio.outputHardwareId.empty()) {
            audio.outputId = audioDevices_->findByHardwareId(audio.outputHardwareId, ConfigurationObjects::adOutput);
            if (audio.outputId < 0) {
                return refuse(-13, "audio output device not found in registry");
            }
        }
    }

    // Counted before configure, so a refused group uses up its number and the next group gets a
    // fresh one. The number is the key in groupsByNumber_.
    ++groupCounter_;
    group = new Group(*this, configuration.id, groupCounter_);
    // This is the engine's own reference. It ends in refuse() if creation fails, otherwise in
    // doDeleteGroup.
    group->addRef();
    if (forAsset) {
        // A LAN sender decides how many such groups are configured.
        group->setConfigureLines(&discoveryLines_);
    }
    if (configuration.interfaceName.empty()) {
        configuration.interfaceName = policy_.networking.defaultNic;
    }
    if (configuration.type == ConfigurationObjects::gtAudio) {
        auto& txAudio = configuration.txAudio;
        const int encoder = static_cast<int>(txAudio.encoder);
        const char* encoderName = txAudio.encoderName.c_str();
        // "encoder" chooses the codec; "encoderName" is read only when that
        // number names none (0, -1 for module codecs, or a number the table
        // lacks). So a name beside the default 21 goes unused: say so.
        const std::uint32_t encoderId = rtpPayloadManager_->resolveEncoderId(txAudio.encoder, txAudio.encoderName);
        // Warns only if the name would have led to another codec. When the name itself was
        // resolved, or names the same codec as the number, both ids are equal and no line is
        // written.
        if (!txAudio.encoderName.empty() && encoderId != 0 &&
            encoderId != rtpPayloadManager_->findEncoderIdByName(txAudio.encoderName)) {
            creationLine(origin, ILogger::kWarning,
                         "group '%s': \"encoderName\" '%s' is not used, since \"encoder\" %d names a codec (a "
                         "\"txAudio\" without \"encoder\" has 21); give \"encoder\": 0 to choose the codec by name",
                         Utils::escapedForLog(configuration.id).c_str(), Utils::escapedForLog(encoderName).c_str(),
                         encoder);
        }
        // Only a group that transmits needs a codec this platform supports. The branches inside
        // merely choose the line that fits what was given: nothing, a number alone, or a name; the
        // refusal is -9 for all three.
        if (txAudio.enabled && (encoderId == 0 || !rtpPayloadManager_->isSupportedEncoderId(encoderId))) {
            if (txAudio.encoder == 0 && txAudio.encoderName.empty()) {
                creationLine(origin, ILogger::kError,
                             "the group names no codec: an audio group that transmits needs \"txAudio\" ({} takes "
                             "its defaults), one that only listens \"txAudio\": {\"enabled\": false}");
            } else if (txAudio.encoderName.empty()) {
                creationLine(origin, ILogger::kError, "encoder %d is not supported on this platform", encoder);
            } else {
                creationLine(origin, ILogger::kError, "unsupported audio encoder %d/%s", encoder,
                             Utils::escapedForLog(encoderName).c_str());
            }
            return refuse(-9, "its transmit codec is not available");
        }
        // Also reached by groups that only listen. If such a group names a codec, it must be a
        // known one, though it need not be supported here; with encoder 0 and no name it passes,
        // and internalEncoderId stays as it was.
        if (txAudio.encoder != 0 || !txAudio.encoderName.empty()) {
            if (encoderId == 0) {
                creationLine(origin, ILogger::kError, "unsupported audio encoder %d/%s", encoder,
                             Utils::escapedForLog(encoderName).c_str());
                return refuse(-9, "its codec is not known");
            }
            txAudio.internalEncoderId = static_cast<std::int32_t>(encoderId);
        }
    }
    if (forAsset && configuration.type == ConfigurationObjects::gtAudio && configuration.audio.enabled &&
        policy_.audio.enabled) {
        // The devices a discovered group would open are looked up here,
        // without the lookup's own lines: a LAN sender decides how often
        // such a group is made.
        auto& audio = configuration.audio;
        // Without its speaker a discovered group is refused, with the same code and text as when
        // configure cannot open it. A negative id is not looked up.
        if (audio.outputId >= 0 && !audioDevices_->canResolve(audio.outputId, ConfigurationObjects::adOutput)) {
            return refuse(-8, configureRefusal(-8));
        }
        // A missing microphone costs less than a missing speaker: the input id is set to -1 and
        // the group is still made, so it can at least play what it receives.
        if (configuration.txAudio.enabled && configuration.txAudio.internalEncoderId != 0 && audio.inputId >= 0 &&
            !audioDevices_->canResolve(audio.inputId, ConfigurationObjects::adInput)) {
            creationLine(origin, ILogger::kWarning,
                         "createGroup/group '%s' for a discovered asset: no input device, made without a microphone",
                         Utils::escapedForLog(configuration.id).c_str());
            audio.inputId = -1;
        }
    }
    std::int32_t code = 0;
    if (!group->configure(configuration, code)) {
        return refuse(code, configureRefusal(code));
    }
    // Must stay the last step that can fail. refuse() releases the group but detaches no relay
    // link, so a refusal after a successful attach would leave the group counted in the registry.
    if ((!configuration.veskapoints.empty() || !configuration.veskapointCluster.veskapoints.empty()) &&
        !attachRelayLink(*group, configuration)) {
        return refuse(kRelayLinkUnavailable, "no relay link can be had for its Veskapoints");
    }

    // Both maps hold the same plain pointer under the engine's single reference, so an entry must
    // be added to and erased from both together.
    groupsById_[configuration.id] = group;
    groupsByNumber_[group->number()] = group;
    detail.status = 1;
    creationLine(origin, ILogger::kDebug, "createGroup/created group '%s'",
                 Utils::escapedForLog(configuration.id).c_str());
    if (groupSubscriber_ != nullptr) {
        const std::string wrapped = detail.serializeWrapped(-1);
        groupSubscriber_->onGroupCreated(reportId.c_str(), wrapped.c_str());
    }
    updatePresenceForGroup(configuration.id);
    // A bridge may list ids of groups that do not exist yet. Recomputing here gives the new group
    // its peers, and gives them the new group.
    updateBridgedGroups();
}

void Engine::creationLine(GroupOrigin origin, std::int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The format string itself serves as the kind, so lines with the same wording fall under one
    // limit whatever ids they carry. A sender that invents new ids does not get a fresh allowance
    // for each.
    if (origin == GroupOrigin::kDiscoveredAsset) {
        discoveryLines_.writeKindV(format, level, kEngineTag, format, args);
    } else {
        RateLimitedLog::writeAdmittedV(level, kEngineTag, 0, format, args);
    }
    va_end(args);
}

// Finds or makes the relay link of the group's cluster and gives it to the
// group. False, with its line, when no link can be had.
bool Engine::attachRelayLink(Group& group, ConfigurationObjects::Group& configuration) {
    // The defaults are filled into a local copy, so the group's own configuration keeps what its
    // text said. A plain list becomes a cluster here, with strategy and rollover from the policy.
    ConfigurationObjects::VeskapointCluster cluster;
    if (!configuration.veskapointCluster.veskapoints.empty()) {
        cluster = configuration.veskapointCluster;
    } else {
        cluster.connectionStrategy = policy_.internals.vpClusterStrategy;
        cluster.rolloverSecs = policy_.internals.vpClusterRolloverSecs;
        cluster.veskapoints = configuration.veskapoints;
    }
    // The cluster's timeouts are settled before the loop because members inherit them. Say the
    // cluster has 0 and the policy 5: the cluster gets 5, a member with 0 then gets 5 as well, and
    // a member with 8 keeps 8.
    if (cluster.connectionTimeoutSecs < 1) {
        cluster.connectionTimeoutSecs = policy_.internals.vpConnectionTimeoutSecs;
    }
    if (cluster.transactionTimeoutMs < 1) {
        cluster.transactionTimeoutMs = policy_.internals.vpTransactionTimeoutMs;
    }
    const char* groupId = configuration.id.c_str();
    for (auto& member : cluster.veskapoints) {
        const char* host = member.host.address.c_str();
        const int port = member.host.port;
        // Certificate and key are replaced as a pair even if only one is missing, since a key from
        // the policy would not fit a certificate from the group.
        if (member.certificate.empty() || member.certificateKey.empty()) {
            LOGD(kEngineTag, "assigning default certificate for %s veskapoint connection to '%s:%d'",
                 Utils::escapedForLog(groupId).c_str(), Utils::escapedForLog(host).c_str(), port);
            member.certificate = policy_.security.certificate.certificate;
            member.certificateKey = policy_.security.certificate.key;
        }
        if (member.caCertificates.empty()) {
            LOGD(kEngineTag, "assigning default CA certificates for %s veskapoint connection to '%s:%d'",
                 Utils::escapedForLog(groupId).c_str(), Utils::escapedForLog(host).c_str(), port);
            member.caCertificates = policy_.security.caCertificates;
        }
        if (member.connectionTimeoutSecs < 1) {
            LOGD(kEngineTag, "assigning cluster connectionTimeoutSecs of %d for %s veskapoint connection to '%s:%d'",
                 cluster.connectionTimeoutSecs, Utils::escapedForLog(groupId).c_str(),
                 Utils::escapedForLog(host).c_str(), port);
            member.connectionTimeoutSecs = cluster.connectionTimeoutSecs;
        }
        if (member.transactionTimeoutMs < 1) {
            LOGD(kEngineTag, "assigning cluster transactionTimeoutMs of %d for %s veskapoint connection to '%s:%d'",
                 cluster.transactionTimeoutMs, Utils::escapedForLog(groupId).c_str(),
                 Utils::escapedForLog(host).c_str(), port);
            member.transactionTimeoutMs = cluster.transactionTimeoutMs;
        }
    }

    IRelayLink* link = relayLinks_->attachGroup(cluster, relayLinkContext(), configuration.id);
    if (link == nullptr) {
        return false;
    }
    // The group uses the link but does not own it: doDeleteGroup reads the leaves back and returns
    // each one to the registry.
    group.addLeaf(link, missionId());
    return true;
}

RelayLinkContext Engine::relayLinkContext() {
    // Built anew for each attach, so it carries the policy and the FIPS state of that moment.
    RelayLinkContext context;
    context.sink = this;
    // The engine has no device identity apart from its node.
    context.deviceId = identity_.nodeId;
    context.nodeId = identity_.nodeId;
    context.ipResolutionPolicy = policy_.networking.addressResolutionPolicy;
    context.maxPooledBufferObjects = policy_.internals.tuning.maxPooledBufferObjects;
    context.maxActiveBufferObjects = policy_.internals.tuning.maxActiveBufferObjects;
    context.udpStreaming = policy_.networking.vpUdpStreaming;
    context.fipsMode = isFipsModeActive();
    return context;
}

// Runs on "engineMainQ".
void Engine::doDeleteGroup(const std::string& id) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    Group* group = getGroup(id);
    if (group == nullptr) {
        LOGD(kEngineTag, "deleteGroup/group '%s' not found", Utils::escapedForLog(id).c_str());
        return;
    }
    LOGD(kEngineTag, "deleteGroup/deleting group '%s'", Utils::escapedForLog(id).c_str());
    discoveredAssetGroups_.erase(id);
    // Leaving comes first, while the group still has its timeline, its relay links and its place
    // in the maps.
    group->leave(false);
    // The group's events end now, while the timeline manager exists (tasks
    // may keep the group itself a while longer).
    group->releaseTimeline();
    removeGroupTimeline(id);
    if (groupSubscriber_ != nullptr) {
        // The host hears of a leave only if it was told of the join. The flag is cleared before
        // the callback, so the same join is not reported as left twice; the disconnect below is
        // reported either way.
        if (group->joinReported) {
            group->joinReported = false;
            groupSubscriber_->onGroupLeft(id.c_str(), nullptr);
        }
        groupSubscriber_->onGroupDisconnected(id.c_str(), nullptr);
    }
    groupsByNumber_.erase(group->number());
    // Here id must not refer to the map's own key, which the erase destroys, as it is used further
    // down. The callers pass copies for this reason.
    groupsById_.erase(id);

    std::vector<IRelayLink*> links;
    group->getLeaves(links);
    for (IRelayLink* link : links) {
        relayLinks_->detachGroup(link);
    }

    // The deleted group has left the map by now, so the walk meets only the others. A presence
    // group drops the item only if the deleted group was tied to it.
    for (const auto& [presenceId, presenceGroup] : groupsById_) {
        if (presenceGroup->isPresenceGroup() && group->hasPresenceGroupAffinity(presenceId)) {
            presenceGroup->removePresenceGroupItem(id);
        }
    }
    // Bridged peers keep pointers to the group: they forget it before it
    // goes.
    if (!bridges_.empty()) {
        // Without bridges there is nothing to forget: deleting the last bridge already emptied
        // every peer list.
        updateBridgedGroups();
    }
    stopPcmPowerTrackingIfUnused();
    // Ends the engine's reference only; a task that holds its own keeps the object alive. From
    // here on only the id may be used, and onGroupDeleted means that the engine has let go of the
    // group, not that its memory is gone.
    group->release();
    if (groupSubscriber_ != nullptr) {
        groupSubscriber_->onGroupDeleted(id.c_str(), nullptr);
    }
}

// Runs on "engineMainQ".
void Engine::doCreateBridge(const std::string& bridgeJson) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    ConfigurationObjects::BridgeCreationDetail detail;
    ConfigurationObjects::Bridge configuration;
    auto refuse = [&](std::int32_t status, const char* line) {
        if (line != nullptr) {
            LOGE(kEngineTag, "%s", line);
        }
        detail.status = status;
        if (bridgeSubscriber_ != nullptr) {
            const std::string wrapped = detail.serializeWrapped(-1);
            bridgeSubscriber_->onBridgeCreateFailed(configuration.id.c_str(), wrapped.c_str());
        }
    };
    if (bridgeJson.empty()) {
        return refuse(-1, "createBridge/empty configuration");
    }
    if (!configuration.deserialize(bridgeJson.c_str())) {
        // Drops whatever a failed parse left behind, because refuse() passes configuration.id to
        // the subscriber.
        configuration.clear();
        return refuse(-5, nullptr);
    }
    if (bridges_.count(configuration.id) != 0) {
        return refuse(-3, "createBridge/duplicate bridge");
    }
    detail.id = configuration.id;
    const auto& groups = configuration.groups;
    if (groups.size() < kMinBridgeGroups) {
        return refuse(-6, "createBridge/insufficient groups");
    }
    if (groups.size() > kMaxBridgeGroups) {
        return refuse(-7, "createBridge/too many groups");
    }
    std::set<std::string> seen;
    for (const std::string& groupId : groups) {
        // The insert fails for an id already seen in any letter case. A repeated id would share
        // one vertex in the graph below and give an edge from that vertex to itself.
        if (!seen.insert(upperCase(groupId)).second) {
            return refuse(-8, "createBridge/duplicate group");
        }
    }

    // One vertex per group id (letter case ignored): the existing bridges'
    // ids first, then the new bridge's.
    std::map<std::string, std::size_t> vertices;
    auto vertexOf = [&](const std::string& groupId) {
        // The size is taken before the insertion, so new ids get 0, 1, 2 and so on without gaps,
        // and a known id keeps its number. The graph relies on this, as it is sized by the number
        // of ids.
        return vertices.try_emplace(upperCase(groupId), vertices.size()).first->second;
    };
    // Edges are collected first because the graph needs its vertex count at construction, which is
    // known only after all bridges have been numbered.
    std::vector<std::vector<std::size_t>> edges;
    auto addBridgeEdges = [&](const std::vector<std::string>& members) {
        std::vector<std::size_t> numbers;
        for (const std::string& member : members) {
            numbers.push_back(vertexOf(member));
        }
        edges.push_back(std::move(numbers));
    };
    for (const auto& [bridgeId, bridge] : bridges_) {
        addBridgeEdges(bridge->configuration().groups);
    }
    addBridgeEdges(groups);
    UndirectedGraph graph(vertices.size());
    for (const auto& members : edges) {
        // Joins the first member to each of the others, so n members give n - 1 edges and a bridge
        // alone forms no cycle. With bridges A-B and B-C in place the edges are 0-1 and 1-2; a new
        // bridge C-A adds 2-0, which closes the ring and is refused with -9.
        for (std::size_t i = 1; i < members.size(); ++i) {
            graph.addEdge(members[0], members[i]);
        }
    }
    if (graph.hasCycle()) {
        return refuse(-9, "createBridge/local loop detected");
    }

    auto* bridge = new Bridge();
    bridge->addRef();
    std::int32_t code = 0;
    if (!bridge->configure(configuration, code)) {
        bridge->release();
        return refuse(code, "createBridge/failed configuration");
    }
    bridges_[configuration.id] = bridge;
    detail.status = 1;
    LOGD(kEngineTag, "createBridge/created bridge '%s'", Utils::escapedForLog(configuration.id).c_str());
    if (bridgeSubscriber_ != nullptr) {
        const std::string wrapped = detail.serializeWrapped(-1);
        bridgeSubscriber_->onBridgeCreated(configuration.id.c_str(), wrapped.c_str());
    }
    updateBridgedGroups();
}

// Runs on "engineMainQ".
void Engine::doDeleteBridge(const std::string& id, bool report) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    const auto found = bridges_.find(id);
    if (found == bridges_.end()) {
        LOGD(kEngineTag, "deleteBridge/bridge '%s' not found", Utils::escapedForLog(id).c_str());
        return;
    }
    LOGD(kEngineTag, "deleteBridge/deleting bridge '%s'", Utils::escapedForLog(id).c_str());
    Bridge* bridge = found->second;
    // Erased before the recomputation, which reads bridges_, so the peers that only this bridge
    // connected lose each other. As with groups, id must not refer to the erased key.
    bridges_.erase(found);
    updateBridgedGroups();
    bridge->release();
    if (report && bridgeSubscriber_ != nullptr) {
        bridgeSubscriber_->onBridgeDeleted(id.c_str(), nullptr);
    }
}

// Runs on "engineMainQ": every group is bridged with every group a chain of
// bridges connects it to.
void Engine::updateBridgedGroups() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    // The lists are rebuilt from nothing each time, so no pointer to a group that has left the map
    // survives in them.
    for (const auto& [id, group] : groupsById_) {
        group->clearBridgedGroups();
    }
    if (bridges_.empty()) {
        return;
    }
    // The direct set holds the groups sharing a bridge with this one, reachable those found
    // through a chain, and frontier those found in the latest pass. Reachable never contains the
    // group itself or a direct peer.
    struct Working {
        std::set<Group*> direct;
        std::set<Group*> reachable;
        std::set<Group*> frontier;
        bool processed = false;
    };
    std::map<Group*, Working> working;
    for (const auto& [id, group] : groupsById_) {
        // Creates an empty record for every group, bridged or not. The lookups in the loops below
        // thus find existing records and add none during the walk.
        working[group];
    }
    for (const auto& [bridgeId, bridge] : bridges_) {
        const auto& members = bridge->configuration().groups;
        for (const std::string& a : members) {
            for (const std::string& b : members) {
                Group* first = getGroup(a);
                Group* second = getGroup(b);
                // Ids without a group are skipped until that group is created. Each pair comes up
                // twice, once in each order, which the sets absorb.
                if (first != nullptr && second != nullptr && first != second) {
                    working[first].direct.insert(second);
                    working[second].direct.insert(first);
                }
            }
        }
    }
    // Repeats until a pass finds nothing new, which must come since each set can only grow up to
    // the number of groups. For bridges A-B, B-C and C-D, A starts with B as direct peer, finds C
    // through B in the first pass, D through C in the second, and nothing in the third.
    for (bool changed = true; changed;) {
        changed = false;
        for (auto& [group, record] : working) {
            const std::set<Group*>& from = record.processed ? record.frontier : record.direct;
            // The finds are gathered apart because "from" may refer to the frontier itself, which
            // can be cleared and refilled only after it has been read.
            std::set<Group*> collected;
            for (Group* via : from) {
                if (via == group) {
                    continue;
                }
                for (Group* next : working[via].direct) {
                    if (record.reachable.count(next) == 0) {
                        collected.insert(next);
                    }
                }
            }
            record.frontier.clear();
            for (Group* next : collected) {
                if (next != group && record.direct.count(next) == 0 && record.reachable.count(next) == 0) {
                    record.reachable.insert(next);
                    record.frontier.insert(next);
                    changed = true;
                }
            }
            record.processed = true;
        }
    }
    // The two sets do not overlap, so each peer is added once.
    for (auto& [group, record] : working) {
        for (Group* peer : record.direct) {
            group->addBridgedGroup(peer);
        }
        for (Group* peer : record.reachable) {
            group->addBridgedGroup(peer);
        }
    }
}

void Engine::deleteAllBridges() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    // Takes the first entry anew each time, since every deletion erases one. The id is copied
    // because doDeleteBridge still needs it after the entry is gone.
    while (!bridges_.empty()) {
        const std::string id = bridges_.begin()->first;
        doDeleteBridge(id, true);
    }
}

void Engine::acquireUnicastLeaf(IRelayLink* link) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    relayLinks_->acquire(link);
}

void Engine::releaseUnicastLeaf(IRelayLink* link) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    relayLinks_->release(link, Utils::monotonicMs());
}

// Runs on "engineMainQ".
void Engine::leaveAllGroupsTask() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    std::vector<std::string> ids;
    for (const auto& [id, group] : groupsById_) {
        ids.push_back(id);
    }
    for (const std::string& id : ids) {
        leaveGroupStep(id);
    }
}

// Runs on "engineMainQ".
void Engine::deleteAllGroupsTask() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    // The ids are collected first because doDeleteGroup erases from groupsById_, which would
    // invalidate the iterator of a loop running over it.
    std::vector<std::string> ids;
    for (const auto& [id, group] : groupsById_) {
        ids.push_back(id);
    }
    for (const std::string& id : ids) {
        doDeleteGroup(id);
    }
    // Claims can remain for assets whose group was never made. Clearing them makes an asset
    // creation still in the queue return as no longer wanted.
    discoveredAssetGroups_.clear();
    groupLessAssets_.clear();
    groupLessAssetCount_ = 0;
}
