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
// Stopping a link takes the link's own time: it writes what it was handed
// last (the unregistrations of the groups that left) and closes, within its
// own bound, whatever its relay does. So the registry never stops or deletes
// a link on its caller's thread: each link has a thread of its own
// ("leafStop") that runs its stops, a start asked for while a stop is still
// under way, and its deletion, in the order asked. The thread lives only
// while it has such work: it ends once it has run the last job handed to
// it, and the next job starts a new one, so links that were stopped hold no
// thread. A link being deleted is owned here until its deletion is done;
// later calls reap it.
//
// Only stopAll, the final tear-down, waits for them: for every link at once,
// so the wait is the slowest link's stop whatever their number. Each link
// bounds its own stop: at most Leaf::kStopUnregistrationWaitMs (500 ms) for
// its last unregistrations to be written, then the end of its connection and
// threads, which waits on no relay (measured on the Release build, with 1
// and with 16 relays that read nothing and held every link's writes back:
// ondrixShutdown in 505 to 523 ms). After kStopAllWaitMs stopAll writes a
// line naming how many are still stopping and goes on waiting for them: a
// link's threads post events to the engine and run the library's code, so
// none may outlive the tear-down (the engine goes next, and a host may
// unload the library once its shutdown returned).
//
// Threads: not locked; its owner calls it from one thread (the engine:
// "engineMainQ"). Times are monotonic milliseconds given by the caller. Log
// tag "Engine".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
    // How long stopAll waits, all links together, for the stops and
    // deletions under way before it logs those still going (and waits on
    // for them).
    static constexpr std::uint32_t kStopAllWaitMs = 1500;

    RelayLinkRegistry();
    // stopAll.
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
    // One group fewer; the last hands the link to its own thread, which stops
    // and deletes it. A link that is not (or no longer) here is ignored.
    void detachGroup(IRelayLink* link);

    // One user more: the first clears the idle deadline and starts the link
    // (on the link's own thread when a stop is still under way there, after
    // it).
    void acquire(IRelayLink* link);
    // One user fewer: at none the link idles until nowMs + kIdleStopMs.
    void release(IRelayLink* link, std::uint64_t nowMs);

    // One housekeeping pass: a link in use (no idle deadline) does its own
    // housekeeping, and sends a round-trip request when `roundtripIntervalMs`
    // (> 0) has passed since the last pass that sent them; a link whose
    // deadline has come is handed to its own thread to stop. Links whose
    // deletion is done are reaped.
    void performHousekeeping(std::uint64_t nowMs, std::int32_t roundtripIntervalMs);

    // Tells every link, in the order they were made.
    void setNetworkConnected(bool connected);

    // Stops and deletes every link, all at once on their own threads, and
    // waits until they, and those deleted earlier, are gone and their
    // threads have ended: as long as the slowest link's own bounded stop,
    // with a line once kStopAllWaitMs has passed.
    void stopAll();

    // Links here (being deleted ones not counted).
    std::size_t size() const { return links_.size(); }
    // Links handed over for deletion whose deletion has not been reaped.
    std::size_t deletingCount() const { return deleting_.size(); }

private:
    class LinkThread;
    struct Entry;
    Entry* find(const IRelayLink* link) const;
    // Queues a stop of the entry's link on its thread.
    void stopOnLinkThread(Entry& entry);
    // Takes the entry out of links_ and queues its link's stop and deletion.
    void deleteOnLinkThread(std::vector<std::unique_ptr<Entry>>::iterator at);
    // Joins and forgets the entries whose deletion is done, and joins the
    // links' threads that have ended.
    void reapThreads();

    Factory factory_;
    std::vector<std::unique_ptr<Entry>> links_;
    std::vector<std::unique_ptr<Entry>> deleting_;
    std::uint64_t lastRoundtripMs_ = 0;
    // Told by the links' threads when a deletion is done.
    std::mutex doneMutex_;
    std::condition_variable doneSignal_;
};
