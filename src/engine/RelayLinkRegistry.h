// The engine's relay links, one per Veskapoint cluster, shared by every group
// whose cluster is the link's own. Each link carries two counts and a
// deadline:
//   - groups: groups created with the link (attachGroup / detachGroup); the
//     last one to go stops and deletes the link;
//   - users: groups joined through it now (acquire / release); the first
//     user starts the link, the last one leaves it idle for kIdleStopMs, after
//     which housekeeping stops it (it stays, and starts again on its next
//     use).
//
// Links come from the factory (by default the relay layer's own link) with
// the context the caller fills in; a link that cannot be made, or refuses the
// cluster, refuses the group.
//
// Threads: not locked; its owner calls it from one thread (the engine:
// "engineMainQ"). Times are monotonic milliseconds given by the caller. Log
// tag "Engine".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class IRelayLink;
struct RelayLinkContext;

namespace ConfigurationObjects {
class VeskapointCluster;
}

class RelayLinkRegistry {
public:
    using Factory = std::function<std::unique_ptr<IRelayLink>(const RelayLinkContext&)>;

    // How long a link without users keeps running.
    static constexpr std::uint64_t kIdleStopMs = 5000;

    RelayLinkRegistry();
    // Stops and deletes every link left.
    ~RelayLinkRegistry();
    RelayLinkRegistry(const RelayLinkRegistry&) = delete;
    RelayLinkRegistry& operator=(const RelayLinkRegistry&) = delete;

    // Where new links come from; an empty factory restores the relay layer's.
    void setFactory(Factory factory);

    // The link of `cluster` with one group more; else a new link made for
    // `context`, given the cluster, with one group. Null, with a line naming
    // `groupId`, when no link can be made or the new one refuses the cluster.
    IRelayLink* attachGroup(const ConfigurationObjects::VeskapointCluster& cluster, const RelayLinkContext& context,
                            const std::string& groupId);
    // One group fewer; the last stops and deletes the link. A link that is not
    // (or no longer) here is ignored.
    void detachGroup(IRelayLink* link);

    // One user more: the first clears the idle deadline and starts the link.
    void acquire(IRelayLink* link);
    // One user fewer: at none the link idles until nowMs + kIdleStopMs.
    void release(IRelayLink* link, std::uint64_t nowMs);

    // One housekeeping pass: a link in use (no idle deadline) does its own
    // housekeeping, and sends a round-trip request when `roundtripIntervalMs`
    // (> 0) has passed since the last pass that sent them; a link whose
    // deadline has come is stopped.
    void performHousekeeping(std::uint64_t nowMs, std::int32_t roundtripIntervalMs);

    // Tells every link, in the order they were made.
    void setNetworkConnected(bool connected);

    // Stops and deletes every link.
    void stopAll();

    std::size_t size() const { return links_.size(); }

private:
    struct Entry;
    Entry* find(const IRelayLink* link) const;

    Factory factory_;
    std::vector<std::unique_ptr<Entry>> links_;
    std::uint64_t lastRoundtripMs_ = 0;
};
