// Group: the presence descriptor of this node in a presence group, its
// announcements, and the map of the nodes the group has heard of.
#include <algorithm>
#include <limits>

#include "crypto/CryptoRandom.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "group/Group.h"
#include "group/GroupTag.h"
#include "group/IGroupEngine.h"
#include "group/IGroupNotifications.h"
#include "group/IPooledPacket.h"

namespace {

// The own node never goes stale.
constexpr std::uint64_t kNeverStale = std::numeric_limits<std::uint64_t>::max();
// The longest a peer may ask to be kept without news (ms): ten years.
constexpr double kLongestStaleMs = 10.0 * 365 * 24 * 3600 * 1000;

}  // namespace

// Runs on "engineMainQ".
void Group::sendPresenceDescriptor() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!isPresenceGroup() || !isConnected() || configuration_.presence.listenOnly) {
        return;
    }
    // The method needs two clocks. The monotonic one schedules, so a change of the system time
    // cannot stall or hurry announcements; the wall clock below goes into the descriptor.
    const std::uint64_t now = Utils::monotonicMs();
    const auto intervalMs = static_cast<std::uint64_t>(std::max(configuration_.presence.intervalSecs, 0)) * 1000;
    // The gap grows by one second per full 50 known nodes, and up to 999 ms of random spread keeps
    // nodes from announcing in step. An interval of 30 s, 120 nodes and a draw of 400 give 30000 +
    // 2000 + 400 = 32400 ms.
    nextAnnounceMs_ = now + intervalMs + (nodes_.size() / 50) * 1000 + randomUint16() % 1000;
    lastAnnounceMs_ = now;

    presence_.ts = static_cast<std::uint32_t>(Utils::epochMs() / 1000);
    if (leaving_) {
        // A nextUpdate not above ts is what processPresenceDescriptor takes for a departure, so 0
        // makes the receiving peers drop this node at once.
        presence_.nextUpdate = 0;
    } else {
        const std::uint64_t ahead = nextAnnounceMs_ - now;
        // The promise must outlast the real gap. With ahead = 32400, w is 32400 + 16700 + 1000 =
        // 50100, and a further twentieth makes 52605 ms, so 52 s are promised. Even ahead = 0
        // yields 1575 ms, hence 1 s, which keeps nextUpdate above ts and the node from looking
        // departed.
        const std::uint64_t w = ahead + (ahead + 1000) / 2 + 1000;
        presence_.nextUpdate = presence_.ts + static_cast<std::uint32_t>((w + w / 20) / 1000);
    }
    // The request for an answer rides on one descriptor and is cleared here, so that later
    // announcements do not make every peer answer again.
    presence_.announceOnReceive = announceOnReceivePending_;
    announceOnReceivePending_ = false;
    presence_.self = false;
    const std::string text = presence_.serialize(-1);

    IPooledPacket* packet = engine_.allocatePacket(IPooledPacket::kBlob);
    if (packet == nullptr) {
        LOGF(kGroupTag, "cannot allocate outbound presence packet");
        return;
    }
    // The terminating NUL travels with the text.
    packet->assign(reinterpret_cast<const std::uint8_t*>(text.c_str()), text.size() + 1);
    if (!encryptPacket(packet)) {
        return;
    }
    LOGD(kGroupTag, "sending presence descriptor on '%s' of %zu bytes", Utils::escapedForLog(id_).c_str(),
         text.size() + 1);
    sendToNetwork(packet, false, false);
    // The local entry follows the send, so the application sees the same timestamps the peers get.
    announceOwnPresence();
}

void Group::announceOwnPresence() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    // The flag is set just for the local text and taken back at once, because presence_ is also
    // the source of what goes to the network.
    presence_.self = true;
    const std::string text = presence_.serialize(-1);
    presence_.self = false;
    // try_emplace leaves an existing entry alone and tells whether the node is new, which selects
    // the event below. The first call reports a discovery, later ones a rediscovery until
    // forgetNodes empties the map.
    auto [entry, added] = nodes_.try_emplace(presence_.identity.nodeId);
    entry->second.descriptor = text;
    entry->second.staleMs = kNeverStale;
    IGroupNotifications& events = engine_.groupNotifications();
    if (added) {
        events.onGroupNodeDiscovered(id_.c_str(), text.c_str(), nullptr);
    } else {
        events.onGroupNodeRediscovered(id_.c_str(), text.c_str(), nullptr);
    }
}

bool Group::updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor& descriptor, bool announce) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!isPresenceGroup()) {
        LOGE(kGroupTag, "failed to update presence descriptor - not a presence group");
        return false;
    }
    // Accepted as success but not stored, since a listen-only node has no descriptor to send.
    if (configuration_.presence.listenOnly) {
        return true;
    }
    // Field by field, because the node id, the group aliases and the timing fields belong to this
    // class and must survive the application's update.
    presence_.identity.userId = descriptor.identity.userId;
    presence_.identity.displayName = descriptor.identity.displayName;
    presence_.identity.avatar = descriptor.identity.avatar;
    presence_.comment = descriptor.comment;
    presence_.disposition = descriptor.disposition;
    presence_.location = descriptor.location;
    presence_.custom = descriptor.custom;
    presence_.connectivity = descriptor.connectivity;
    presence_.power = descriptor.power;
    // Without announce the new values wait in presence_ for the next descriptor that is sent.
    if (announce) {
        sendPresenceDescriptor();
    }
    return true;
}

void Group::updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem& item) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    auto& items = presence_.groupAliases;
    // groupId is the key: a known group is changed in place, so repeated updates do not pile up
    // entries.
    auto found = std::find_if(items.begin(), items.end(), [&](const auto& existing) {
        return existing.groupId == item.groupId;
    });
    if (found != items.end()) {
        found->alias = item.alias;
        found->status = item.status;
    } else {
        items.push_back(item);
    }
    // With reduceImmediacy the change waits for the announcement already scheduled; the local
    // entry is refreshed either way.
    if (!configuration_.presence.reduceImmediacy) {
        bringPresenceForward(Utils::monotonicMs());
    }
    announceOwnPresence();
}

void Group::removePresenceGroupItem(const std::string& groupId) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    auto& items = presence_.groupAliases;
    // An unknown groupId leaves the list as it is, yet the announcement is still brought forward.
    items.erase(std::remove_if(items.begin(), items.end(), [&](const auto& item) { return item.groupId == groupId; }),
                items.end());
    bringPresenceForward(Utils::monotonicMs());
    announceOwnPresence();
}

std::size_t Group::peerNodeCount() const {
    // The own entry exists only after announceOwnPresence has run. count is 0 or 1 and refers to
    // the same map, so the subtraction cannot go below zero.
    return nodes_.size() - nodes_.count(presence_.identity.nodeId);
}

// Runs on "engineMainQ". `bytes` are a received (decrypted) datagram.
bool Group::processPresenceDescriptor(const std::uint8_t* bytes, std::size_t length, std::uint64_t nowMs) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    std::string_view raw(reinterpret_cast<const char*>(bytes), length);
    // The sender transmits its terminating NUL with the text; it has to go before the text is
    // checked and parsed.
    while (!raw.empty() && raw.back() == '\0') {
        raw.remove_suffix(1);
    }
    ConfigurationObjects::PresenceDescriptor descriptor;
    if (!descriptor.deserialize(Utils::replaceInvalidUtf8(raw).c_str())) {
        return false;
    }
    // Whatever the sender claimed, the text stored and reported below must not pass for the own
    // node.
    descriptor.self = false;
    const std::string& nodeId = descriptor.identity.nodeId;
    if (nodeId.empty() || nodeId == presence_.identity.nodeId) {
        // The own node's entry is kept by announceOwnPresence; a descriptor
        // without a node id names nobody.
        LOGD(kGroupTag, "{%p} ignoring presence descriptor of node '%s'", static_cast<void*>(this),
             Utils::escapedForLog(nodeId).c_str());
        return true;
    }
    IGroupNotifications& events = engine_.groupNotifications();
    if (descriptor.nextUpdate > descriptor.ts) {
        // The lead is the difference of two stamps of the sender, so the clocks of both nodes need
        // not agree. A promise of 52 s keeps the node for 1.5 * 52 * 1000 = 78000 ms from now. The
        // test above also keeps the unsigned difference from wrapping.
        const double aheadMs = 1.5 * static_cast<double>(descriptor.nextUpdate - descriptor.ts) * 1000.0;
        const std::uint64_t staleMs = nowMs + static_cast<std::uint64_t>(std::min(aheadMs, kLongestStaleMs));
        // The cap refuses new nodes only; known ones are still refreshed when the map is full.
        if (!nodes_.contains(nodeId) && peerNodeCount() >= kMaxPresenceNodes) {
            nodeCapLog_.write(
                ILogger::kWarning, kGroupTag, "presence group '%s' records at most %zu nodes - ignoring new node '%s'",
                Utils::escapedForLog(id_).c_str(), kMaxPresenceNodes, Utils::escapedForLog(nodeId).c_str());
            return true;
        }
        const std::string text = descriptor.serialize(-1);
        auto [entry, added] = nodes_.try_emplace(nodeId);
        entry->second.staleMs = staleMs;
        entry->second.descriptor = text;
        if (added) {
            LOGD(kGroupTag, "new node: staleVal=%llu", static_cast<unsigned long long>(staleMs));
            events.onGroupNodeDiscovered(id_.c_str(), text.c_str(), nullptr);
        } else {
            LOGD(kGroupTag, "rediscovered node: staleVal=%llu", static_cast<unsigned long long>(staleMs));
            events.onGroupNodeRediscovered(id_.c_str(), text.c_str(), nullptr);
        }
    } else if (auto found = nodes_.find(nodeId); found != nodes_.end()) {
        LOGD(kGroupTag, "node indicated departure");
        // Reported before the erase, because the event's text is the last descriptor stored in the
        // entry.
        events.onGroupNodeUndiscovered(id_.c_str(), found->second.descriptor.c_str(), nullptr);
        nodes_.erase(found);
    }
    // Reached for departing nodes as well; those refused by the cap have returned already.
    if (descriptor.announceOnReceive) {
        if (nextAnnounceMs_ > nowMs) {
            bringPresenceForward(nowMs);
        } else {
            LOGD(kGroupTag, "node asked for us to announce ourselves, but we just sent one - ignoring");
        }
    }
    return true;
}

void Group::ageNodes(std::uint64_t nowMs) {
    IGroupNotifications& events = engine_.groupNotifications();
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        const PresenceNode& node = it->second;
        // The limit itself counts as stale: a node with staleMs 5000 goes when nowMs is 5000.
        if (node.staleMs != kNeverStale && node.staleMs <= nowMs) {
            LOGW(kGroupTag, "node '%s' has disappeared (diff=%lld)", Utils::escapedForLog(it->first).c_str(),
                 static_cast<long long>(node.staleMs) - static_cast<long long>(nowMs));
            events.onGroupNodeUndiscovered(id_.c_str(), node.descriptor.c_str(), nullptr);
            // erase returns the next valid iterator, so the loop must not advance in this branch.
            it = nodes_.erase(it);
        } else {
            ++it;
        }
    }
}

void Group::forgetNodes(bool report) {
    if (report) {
        IGroupNotifications& events = engine_.groupNotifications();
        // The own node's entry is reported like the others; without report the map is emptied
        // silently.
        for (const auto& [nodeId, node] : nodes_) {
            events.onGroupNodeUndiscovered(id_.c_str(), node.descriptor.c_str(), nullptr);
        }
    }
    nodes_.clear();
}
