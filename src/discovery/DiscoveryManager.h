// DiscoveryManager: finds groups, assets and services on the local network,
// reports every change to its IDiscoveryListener (the Engine), and
// advertises the engine's own groups over SAP/SDP.
//
// Four tables, each ordered by key and each with its expiry times
// (monotonic ms): the assets (Koravel talk groups, Cistech gateways,
// Trellisware radios; key: the asset's group id), the discovered groups
// (SAP/SDP adverts of other nodes), the services (Koravel devices heard over
// SSDP) and the adverts of the engine's own groups. Assets, discovered
// groups and services hold at most kMaxTableEntries each, so a flood of new
// ids costs bounded memory.
//
// Each entry that a LAN datagram makes belongs to a holder, and each table
// shares its room fairly among its holders (Discovery::FairShares): a holder
// uses room nobody else needs (a device's own document keeps every talk
// group it may give), and at a full table a new entry takes the place of the
// oldest entry of the holder with the most, so a sender with fewer entries
// is not kept out by one with more, however many addresses an attacker
// uses. What gives way is reported as it would be on disappearing (a
// service's assets with it), with a rate-limited line that counts it. The
// holders: a discovered group's is the address of the SAP advert that made
// it, a Cistech channel's its gateway's address, a talk group's the address
// whose NOTIFY recorded its device (a device the host reports, or a
// Trellisware radio, stands for itself), a service's the address whose
// NOTIFY recorded it (one the host reports stands for itself). A device
// whose talk groups did not fit or gave way is interrogated again at its
// next NOTIFY once some would be filed. Interrogations wait for their
// slots in turns shared among the same holders (ServiceInterrogations), and
// while some wait, a device's first ask is given up once it has run its
// short limit, so addresses whose document fetches never answer delay
// another's device by their first asks at most (1,023 addresses: about
// 32 s); a device that leaves the table has its waiting interrogation
// forgotten and what a running one brings dropped.
//
// A service heard over SSDP belongs to the address whose NOTIFY recorded it,
// and only NOTIFYs from
// that address refresh, replace (a higher configuration version) or drop
// the entry. A NOTIFY from another address naming the id is ignored until
// the entry's own validity (its max-age) has run out; from then on the id
// is free, and the first address to announce it records it (the old
// entry's assets go first, as ageing would take them). A service the host
// reports belongs to no address, and no NOTIFY touches it. Both refusals
// are rate-limited warnings.
//
// Every line a datagram, its repeat, a fetch it sets off or a fetched
// document can provoke is written at most once per RateLimitedLog interval
// per kind, with the number held back (lines_).
//
// Life cycle, driven by the engine on "engineMainQ":
//   construct, wire (setExecutor, setDatagramFactory, setListener,
//   setMulticastRejoinSecs, setNodeId, setToolName)
//   configure (any number of times) -> start -> stop -> start ...
//   the last release (after stop).
// start makes one datagram connection per enabled protocol through the
// factory; stop destroys them, which joins their reader threads, stops and
// joins the HTTP(S) fetches of interrogations in flight (their documents are
// dropped), then reports every asset and every discovered group as
// undiscovered, in key order, assets first. Housekeeping and advertise
// requests work in every state; adverts are sent only while the SAP
// connection exists.
//
// Threads: the IPacketReceiver calls come from the connections' reader
// threads; each takes a reference on the manager and posts a task to the
// executor, where every datagram is read. An interrogation's fetches
// complete on their own "urlRetriever" threads, which hand the documents to
// the listener's forward events (ServiceInterrogations); the engine brings
// them back to processKoravelQuery and processTrelliswareQuery, which read
// (parse) the documents on the document executor ("slowIo") and record
// their assets in tasks of at most kAssetBatchSize on the executor, so no
// task there grows with a document. Every other
// call is made on the executor's thread ("engineMainQ"), except setNodeId
// and setToolName (any thread). tableMutex_ guards the tables and the node and tool texts; the
// listener is called with it held, so a listener copies and posts and never
// calls back into the manager. Datagram tasks that run after stop drop
// their datagram.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/DiscoveryConfiguration.h"
#include "config/OndrixDiscoveredGroup.h"
#include "config/PlatformDiscoveredService.h"
#include "config/TalkgroupAsset.h"
#include "discovery/FairShares.h"
#include "discovery/ReportedService.h"
#include "discovery/ServiceInterrogations.h"
#include "foundation/BufferPool.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/ReferenceCountedObject.h"
#include "group/IPacketReceiver.h"

class IDatagramFactory;
class IDatagramSocketConnection;
class IDiscoveryListener;
class TaskExecutor;

class DiscoveryManager final : public ReferenceCountedObject, public IPacketReceiver {
public:
    // Receiver contexts of the connections.
    static constexpr std::uint64_t kSsdpContext = 1;
    static constexpr std::uint64_t kSapContext = 2;
    static constexpr std::uint64_t kCistechContext = 3;
    // An expiry time that never comes.
    static constexpr std::uint64_t kNeverExpires = ~std::uint64_t{0};
    // Most entries of the asset, discovered-group and service tables each.
    static constexpr std::size_t kMaxTableEntries = 1024;
    // Most received datagrams held (queued for reading) at once; beyond,
    // datagrams are dropped at the socket.
    static constexpr std::uint64_t kMaxBuffersInFlight = 256;
    // Most assets of a fetched document recorded by one executor task.
    static constexpr std::size_t kAssetBatchSize = 32;
    // The shortest advertising interval (ms) a configuration can ask for.
    static constexpr std::uint64_t kMinAdvertisingIntervalMs = 2;
    // A device recorded from NOTIFYs whose interrogation failed is asked
    // again at a NOTIFY once this long has passed since, the wait doubling
    // with each failure in a row up to the last.
    static constexpr std::uint64_t kFirstRetryAfterFailureMs = 10000;
    static constexpr std::uint64_t kLastRetryAfterFailureMs = 600000;
    // The wait after `failures` (at least 1) in a row.
    static std::uint64_t retryDelayAfterFailuresMs(std::uint32_t failures);
    // The monotonic clock (ms); tests stand in their own.
    using Clock = std::function<std::uint64_t()>;

    DiscoveryManager();
    // Runs stop when the owner did not.
    ~DiscoveryManager() override;

    // Wiring; none of them is owned, and all must outlive the manager's
    // started time (the owner stops it first). Before start.
    void setExecutor(TaskExecutor* executor) { executor_ = executor; }
    // Where fetched documents are read; without one, on the executor.
    void setDocumentExecutor(TaskExecutor* executor) { documentExecutor_ = executor; }
    void setDatagramFactory(IDatagramFactory* factory) { factory_ = factory; }
    void setListener(IDiscoveryListener* listener) { listener_ = listener; }
    void setMulticastRejoinSecs(std::int32_t seconds) { multicastRejoinSecs_ = seconds; }
    void setClock(Clock clock) { clock_ = std::move(clock); }
    // The interval of the rate-limited lines (0: all are written), for tests
    // that follow the readers by their lines. Before start.
    void setLineIntervalMs(std::uint64_t intervalMs) { lines_.setIntervalMs(intervalMs); }
    // Called with the id of each service whose interrogation is asked for
    // (whether it then starts, waits or is dropped), on the executor, for
    // tests that follow the interrogations without their rate-limited
    // lines. Before start.
    void setInterrogationHook(std::function<void(const std::string& serviceId)> hook) {
        interrogationHook_ = std::move(hook);
    }
    // For tests, before start (ServiceInterrogations): the short limit of a
    // device's first ask while others wait (0: none), the fetches' time
    // limit (0: the default) and the number of interrogations that run at
    // once.
    void setFirstAskLimitMs(std::uint32_t limitMs) { interrogations_->setFirstAskLimitMs(limitMs); }
    void setFetchTimeLimitMs(std::uint32_t limitMs) { interrogations_->setTimeLimitMs(limitMs); }
    void setInterrogationSlots(std::size_t slots) { interrogations_->setSlots(slots); }
    // The "a=ondrixnode:" and "a=tool:" texts of SAP adverts. Any thread.
    void setNodeId(const std::string& nodeId);
    void setToolName(const std::string& toolName);

    // Copies `configuration`, then checks it (one error line for the first
    // fault, false); the copy stays either way. A null configuration is a
    // warning and false. Also reads the SAP shared-text setting.
    bool configure(const ConfigurationObjects::DiscoveryConfiguration* configuration);
    // True when running afterwards (also when it already was); a connection
    // that does not start stops everything again and gives false.
    bool start();
    // Destroys the connections (joining their readers), reports and empties
    // the tables. True.
    bool stop();
    bool isStarted() const { return started_; }

    // Ages the tables out (reporting what disappears) and sends the SAP
    // adverts that are due.
    void performHouseKeeping();

    // The engine's own groups. An id already advertised keeps its first
    // values.
    void advertiseGroup(const std::string& id, std::int32_t type, const std::string& rxAddress, std::int32_t rxPort,
                        const std::string& txAddress, std::int32_t txPort);
    void unadvertiseGroup(const std::string& id);

    // Services the host reports (also the Koravel devices heard over SSDP);
    // nothing while not started. A Koravel or Trellisware service is
    // interrogated over HTTP(S) at every report; its documents come back
    // through the listener's forward events. A Koravel service reported with
    // a higher configurationVersion than before first loses the assets it
    // hosts; undiscovering it removes them.
    void platformServiceDiscovered(const std::string& serviceId, const std::string& json);
    void platformServiceRediscovered(const std::string& serviceId, const std::string& json);
    void platformServiceUndiscovered(const std::string& serviceId);

    // Fetched documents, handed back through the engine: read on the
    // document executor, their assets then recorded in batches on the
    // executor (Koravel talk groups hosted by the document's device id,
    // Trellisware channels by no service), never to expire. Dropped while
    // not started, and batches that arrive after a stop (or a stop and a
    // start) are dropped too.
    // `serviceId` names the service interrogated for them: its origin is
    // what the assets count against.
    void processKoravelQuery(std::string document, const std::string& serviceId);
    void processTrelliswareQuery(std::string configuration, std::string voiceGateway, const std::string& serviceId);

    // For the protocol readers. recordAssets files each asset under its
    // group's id (new: discovered; known: rediscovered, and every refresh is
    // reported), with `expiryMs` and, for a new entry, `serviceId` as its
    // hosting service. A new asset is held by `sender` (the address whose
    // datagram announced it) or, without one, by the hosting service's
    // origin (the address that recorded it, or the service itself when the
    // host reported it); at a full table it takes an entry's place or is
    // dropped (see the top of this file), and a hosting service recorded
    // from NOTIFYs is interrogated again at its next one once there is room.
    // recordService files a service recorded by NOTIFYs
    // from `sender` (a numeric address; empty for one the host reports) and
    // tells whether it was new (false also when it was not filed: the table
    // is full and nothing gave way). A known id keeps the sender that
    // recorded it.
    // removeAssetsOfService reports and removes every asset of the service
    // (ids compared without regard to case); the caller holds no lock.
    void recordAssets(const std::vector<ConfigurationObjects::TalkgroupAsset>& assets, std::uint64_t expiryMs,
                      const std::string& serviceId, const std::string& sender = std::string());
    bool recordService(const ConfigurationObjects::PlatformDiscoveredService& service, std::uint64_t expiryMs,
                       const std::string& sender);
    void removeAssetsOfService(const std::string& serviceId);

    // Table sizes, for reports and tests.
    std::size_t assetCount() const;
    // The keys of the asset table, in order.
    std::vector<std::string> assetIds() const;
    std::size_t discoveredGroupCount() const;
    std::size_t serviceCount() const;
    std::size_t advertCount() const;
    // Interrogations whose last fetch has not completed, and those waiting
    // for a slot.
    std::size_t interrogationsInFlight() const;
    std::size_t interrogationsWaiting() const;

    // The expiry `ms` after `nowMs`, clamped (never wraps; a negative `ms`
    // is now). `seconds` x 1000 likewise, computed in 64 bits.
    static std::uint64_t expiryAfterMs(std::uint64_t nowMs, std::int64_t ms);
    static std::uint64_t expiryAfterSeconds(std::uint64_t nowMs, std::int64_t seconds);

    // IPacketReceiver (reader threads).
    void onPacketReceiverConnected(std::uint64_t context) override;
    void onPacketReceiverConnectFailed(std::uint64_t context) override;
    void onPacketReceiverDisconnected(std::uint64_t context) override;
    void onPacketReceived(std::uint64_t context, RefPtr<ReferencedBuffer> buffer) override;
    ReferencedBuffer* allocateBuffer(std::uint64_t context, const void* data, std::size_t length) override;

private:
    struct AssetRecord {
        std::uint64_t expiryMs = 0;
        ConfigurationObjects::TalkgroupAsset asset;
        std::string json;
        std::string serviceId;
        // Its holder in assetShares_.
        std::string origin;
    };
    struct DiscoveredGroupRecord {
        std::uint64_t expiryMs = 0;
        ConfigurationObjects::OndrixDiscoveredGroup group;
        std::string json;
        // The address whose advert made it: its holder in groupShares_.
        std::string sender;
    };
    struct AdvertRecord {
        std::uint64_t sapIntervalMs = 0;
        std::uint64_t nextSapMs = 0;
        std::uint64_t ssdpIntervalMs = 0;
        std::uint64_t nextSsdpMs = 0;
        std::int32_t type = 0;
        std::string rxAddress;
        std::int32_t rxPort = 0;
        std::string txAddress;
        std::int32_t txPort = 0;
    };
    struct ServiceRecord {
        std::uint64_t expiryMs = 0;
        ConfigurationObjects::PlatformDiscoveredService service;
        // The address whose NOTIFY recorded it; empty when the host reported it.
        std::string sender;
        // Its interrogation was dropped (no room among the waiting ones);
        // the next refreshing NOTIFY from its sender asks again.
        bool interrogationDropped = false;
        // Its interrogations that failed in a row, and when a refreshing
        // NOTIFY asks again.
        std::uint32_t failures = 0;
        std::uint64_t retryAtMs = 0;
        // Talk groups of its document were dropped at a full table, or gave
        // way to others; the next refreshing NOTIFY from its sender
        // interrogates it again when one would be filed.
        bool assetsDropped = false;
    };
    using ServiceTable = std::map<std::string, ServiceRecord>;
    // One connection to make at start.
    struct ConnectionPlan;

    std::uint64_t now() const;
    // n/2 + a random share of n/2 (n at least kMinAdvertisingIntervalMs).
    std::uint64_t randomizedAdvertisingInterval(std::uint64_t intervalMs);
    bool startConnection(const ConnectionPlan& plan);
    void destroyConnection(IDatagramSocketConnection*& connection);
    void postConnectionEvent(const char* taskName, const char* text, bool warning);

    // The readers, on the executor's thread (the "onPacketReceived" task).
    void dispatchDatagram(std::uint64_t context, ReferencedBuffer& buffer);
    // A SAP/SDP advert: its groups are recorded for the sending address.
    bool processSapPacket(ReferencedBuffer& buffer);
    // A Koravel NOTIFY: a new device is entered in the service table and
    // interrogated; a known one at the same or a lower configuration version
    // only has its expiry moved (and, unless an interrogation of it waits or
    // runs, is interrogated when its last one was dropped, or failed and
    // its wait after the failures has passed); a higher version first loses
    // its assets and entry, then is entered and interrogated as new. All of
    // that only for the address that recorded the device (see the top of
    // this file).
    bool processSsdpPacket(ReferencedBuffer& buffer);
    // Asks for the interrogation of a device recorded from NOTIFYs, noting
    // in its entry whether it was dropped. Without tableMutex_.
    void interrogateSsdpDevice(const ConfigurationObjects::PlatformDiscoveredService& service);
    // A Cistech channel announcement: a new channel becomes an asset
    // (discovered) that expires after the Cistech age time-out; a known one
    // keeps its record, has its expiry moved and is reported rediscovered.
    bool processCistechPacket(ReferencedBuffer& buffer);
    // Runs `read` on the document executor (on this thread without one).
    void readDocument(const char* taskName, std::function<void()> read);
    // Any thread: posts the assets of a document read during run `run` to
    // the executor, kAssetBatchSize per task.
    // With `recordedService`, batches that find the interrogated service
    // gone from the table are dropped.
    void postAssetBatches(std::vector<ConfigurationObjects::TalkgroupAsset> assets, const std::string& serviceId,
                          const std::string& interrogated, std::uint64_t run, bool recordedService);
    // recordAssets for the assets that `origin` (empty: nothing) is to
    // count against; `droppedOf` is the service noted when some are dropped.
    void recordAssetsOf(const std::vector<ConfigurationObjects::TalkgroupAsset>& assets, std::uint64_t expiryMs,
                        const std::string& serviceId, const std::string& origin, const std::string& droppedOf);
    // Asks for the interrogation of a Koravel or Trellisware service for
    // `holder` (what its turn and its room among the waiting ones count
    // against); dropped when a Koravel service could not be entered.
    // `firstAsk`: a device recorded from NOTIFYs that has not failed (its
    // fetch given up at the short limit while others wait). Without
    // tableMutex_.
    ServiceInterrogations::Request interrogateService(const std::string& serviceId, Discovery::ServiceKind kind,
                                                      const ConfigurationObjects::PlatformDiscoveredService& service,
                                                      const std::string& holder, bool firstAsk = false);
    // An interrogation ended (a retriever's thread): posts the note of its
    // failure or success to the device's entry, and the start of the
    // waiting ones a free slot lets run.
    void onInterrogationEnded(const std::string& serviceId, ServiceInterrogations::Ending ending);

    // Holding tableMutex_.
    void recordDiscoveredGroupsLocked(const std::vector<ConfigurationObjects::OndrixDiscoveredGroup>& groups,
                                      const std::string& sender);
    void removeAssetsOfServiceLocked(const std::string& serviceId);
    // Erases the entry and its share.
    void eraseServiceLocked(ServiceTable::iterator entry);
    // The entry of `serviceId` (any letter case); null when none.
    const ServiceRecord* findServiceLocked(const std::string& serviceId) const;
    // What holds the assets of the service `serviceId`.
    std::string assetOriginLocked(const std::string& serviceId) const;
    // What holds a service recorded from `sender` (empty: the host's).
    static std::string serviceHolder(const std::string& serviceId, const std::string& sender);
    // Whether a new asset of `origin` would be filed now.
    bool roomForAssetLocked(const std::string& origin) const;
    // Notes that talk groups of the service were dropped.
    void noteAssetsDroppedLocked(const std::string& serviceId);
    // Room for a new entry of `holder` (named `key`, for the line) in each
    // table: true when there is room, or when the oldest entry of the
    // holder with the most gave way (reported as it is on disappearing,
    // with a line that counts it); false when the entry is to be dropped.
    bool makeRoomForAssetLocked(const std::string& key, const std::string& holder);
    bool makeRoomForServiceLocked(const std::string& key, const std::string& holder);
    bool makeRoomForGroupLocked(const std::string& key, const std::string& holder);
    void ageServicesLocked(std::uint64_t nowMs);
    void ageAssetsLocked(std::uint64_t nowMs);
    void ageDiscoveredGroupsLocked(std::uint64_t nowMs);
    void collectDueAdvertsLocked(std::uint64_t nowMs, std::vector<std::string>& lines);
    void sendSapAdverts(const std::vector<std::string>& lines);

    TaskExecutor* executor_ = nullptr;
    TaskExecutor* documentExecutor_ = nullptr;
    IDatagramFactory* factory_ = nullptr;
    IDiscoveryListener* listener_ = nullptr;
    Clock clock_;
    BufferPool bufferPool_;
    std::int32_t multicastRejoinSecs_ = 10;

    // Executor thread.
    ConfigurationObjects::DiscoveryConfiguration configuration_;
    std::string sapSharedText_;
    std::atomic<bool> started_{false};
    // Counts the starts, so what a document read before a stop brings is
    // told from a later run's.
    std::uint64_t runNumber_ = 0;
    IDatagramSocketConnection* ssdp_ = nullptr;
    IDatagramSocketConnection* sap_ = nullptr;
    IDatagramSocketConnection* cistech_ = nullptr;
    IDatagramSocketConnection* koravelMulticast_ = nullptr;
    IDatagramSocketConnection* koravelBroadcast_ = nullptr;

    mutable std::mutex tableMutex_;
    std::string nodeId_;
    std::string toolName_;
    std::map<std::string, AssetRecord> assets_;
    std::map<std::string, DiscoveredGroupRecord> discoveredGroups_;
    ServiceTable services_;
    // Who holds the entries of services_, assets_ and discoveredGroups_.
    Discovery::FairShares serviceShares_{kMaxTableEntries};
    Discovery::FairShares assetShares_{kMaxTableEntries};
    Discovery::FairShares groupShares_{kMaxTableEntries};
    // Entries that gave way to others' since the manager was made, per table.
    std::uint64_t servicesGivenWay_ = 0;
    std::uint64_t assetsGivenWay_ = 0;
    std::uint64_t groupsGivenWay_ = 0;
    std::map<std::string, AdvertRecord> adverts_;
    // The lines that datagrams and documents provoke, each kind at most once
    // per interval of the manager's clock. Any thread.
    RateLimitedLines lines_;

    // The fetches in flight; stop joins them.
    std::unique_ptr<ServiceInterrogations> interrogations_;
    std::function<void(const std::string&)> interrogationHook_;
};
