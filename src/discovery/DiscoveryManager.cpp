/*
 * Keeps tables of services, assets, discovered groups and the groups advertised from here, and
 * tells a listener as assets and groups come and go. Datagrams arrive in onPacketReceived and are
 * handled on the executor by dispatchDatagram; a Koravel device is entered as a service, then
 * interrogated, and its document returns through processKoravelQuery to be recorded in batches.
 * tableMutex_ guards the tables and is not recursive: methods ending in Locked expect it held, the
 * others take it themselves. Call configure, then start; performHouseKeeping must run regularly to
 * age entries and send adverts; stop empties the tables.
 */
#include "discovery/DiscoveryManager.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "crypto/CryptoRandom.h"
#include "discovery/CistechAnnouncement.h"
#include "discovery/DatagramSender.h"
#include "discovery/IDiscoveryListener.h"
#include "discovery/KoravelTalkGroups.h"
#include "discovery/SapAdvert.h"
#include "discovery/ServiceInterrogations.h"
#include "discovery/SsdpNotify.h"
#include "discovery/TrelliswareConfiguration.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "foundation/RefPtr.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"
#include "group/IDatagramFactory.h"
#include "group/IDatagramSocketConnection.h"
#include "group/IPooledPacket.h"

namespace {

constexpr const char* kTag = "DiscoveryManager";
constexpr const char* kKoravelMulticastAddress = "239.255.255.250";
constexpr const char* kBroadcastAddress = "255.255.255.255";
constexpr std::int32_t kSsdpPort = 1900;
constexpr const char* kTrelliswareServiceType = "_cheetahs._tcp";

// Logs each record of `table` whose expiry has come, reports it through
// `report` and erases it; in key order. A sender can make entries that
// expire at any rate: the lines are of the kind `what` (a literal).
template <typename Table, typename Report>
void expireLocked(Table& table, std::uint64_t nowMs, const char* what, RateLimitedLines& lines, Report report) {
    // The walk continues from the iterator erase returns, so entries can go while looping.
    // `report` must not remove anything from `table` itself, as that could invalidate the walk.
    for (auto it = table.begin(); it != table.end();) {
        // An expiry equal to nowMs has already come. expiryAfterMs relies on this: a validity of
        // zero or less gives nowMs, and the entry goes at the next pass.
        if (it->second.expiryMs > nowMs) {
            ++it;
            continue;
        }
        // The unsigned difference wraps and the cast makes it negative: expiry 1000 at time 1250
        // logs diff=-250, meaning 250 ms overdue.
        lines.writeKind(what, ILogger::kWarning, kTag, "%s '%s' has disappeared (diff=%lld)", what,
                        Utils::escapedForLog(it->first).c_str(), static_cast<long long>(it->second.expiryMs - nowMs));
        // Called before the erase because both arguments refer into the entry.
        report(it->first, it->second);
        it = table.erase(it);
    }
}

}  // namespace

// What startConnection needs to open one socket. start() fills it by position, so the field order
// must match the initialisers there. An empty txAddress leaves the connection without a transmit
// address, and `slot` is the member that receives the connection.
struct DiscoveryManager::ConnectionPlan {
    const char* name;
    std::uint64_t context;
    bool rejoin;
    std::string nicName;
    std::string txAddress;
    std::int32_t txPort;
    std::string rxAddress;
    std::int32_t rxPort;
    const char* failure;
    IDatagramSocketConnection** slot;
};

// lines_ has to be constructed before interrogations_, which is handed it. The callbacks capture
// `this` without holding a reference.
DiscoveryManager::DiscoveryManager()
    : lines_([this] { return now(); }), interrogations_(std::make_unique<ServiceInterrogations>(this, lines_)) {
    bufferPool_.setMaxActive(kMaxBuffersInFlight);
    interrogations_->setEndedCallback(
        [this](const std::string& serviceId, ServiceInterrogations::Ending ending) {
            onInterrogationEnded(serviceId, ending);
        });
}

DiscoveryManager::~DiscoveryManager() {
    stop();
}

// An installed clock_ replaces the monotonic clock for expiries, advert times and the rate
// limiting of lines_ alike, so they share one time base.
std::uint64_t DiscoveryManager::now() const {
    return clock_ ? clock_() : Utils::monotonicMs();
}

// Turns a validity into an absolute expiry that never equals kNeverExpires, the value reserved for
// entries that must not age.
std::uint64_t DiscoveryManager::expiryAfterMs(std::uint64_t nowMs, std::int64_t ms) {
    if (ms <= 0) {
        return nowMs;
    }
    const auto add = static_cast<std::uint64_t>(ms);
    // Compares with the distance left instead of adding first, so the sum cannot wrap. With 100 ms
    // left to kNeverExpires, a validity of 99 is added as it is, while 100 or more gives
    // kNeverExpires - 1.
    return add >= kNeverExpires - nowMs ? kNeverExpires - 1 : nowMs + add;
}

std::uint64_t DiscoveryManager::expiryAfterSeconds(std::uint64_t nowMs, std::int64_t seconds) {
    // The largest number of seconds whose milliseconds still fit 64 signed bits, 9223372036854775;
    // anything above is clamped instead of multiplied, which would overflow.
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
    return expiryAfterMs(nowMs, seconds > kMaxSeconds ? std::numeric_limits<std::int64_t>::max() : seconds * 1000);
}

// Spreads adverts in time, so that nodes with the same interval do not stay in step. Intervals
// below kMinAdvertisingIntervalMs are raised to it first.
std::uint64_t DiscoveryManager::randomizedAdvertisingInterval(std::uint64_t intervalMs) {
    const std::uint64_t n = intervalMs < kMinAdvertisingIntervalMs ? kMinAdvertisingIntervalMs : intervalMs;
    const std::uint64_t half = n / 2;
    // Gives half the interval up to just under the whole: n = 10000 results in 5000 to 9999 ms.
    const std::uint64_t result = half + randomUint64() % half;
    // Also for each advert of ours that another node's advert delays.
    lines_.write(ILogger::kDebug, kTag, "randomizedAdvertisingInterval %llu results in %llu",
                 static_cast<unsigned long long>(n), static_cast<unsigned long long>(result));
    return result;
}

// Takes the lock because sendSapAdverts copies the node id and the tool name under it.
void DiscoveryManager::setNodeId(const std::string& nodeId) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    nodeId_ = nodeId;
}

void DiscoveryManager::setToolName(const std::string& toolName) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    toolName_ = toolName;
}

bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration* configuration) {
    if (configuration == nullptr) {
        LOGW(kTag, "no configuration provided");
        return false;
    }
    // Copied before the checks, so the new configuration is in place even when the result is
    // false.
    configuration_ = *configuration;
    sapSharedText_ = Discovery::sapSharedTextSetting();
    const auto& c = configuration_;
    // The first fault found wins and is the only one logged. Settings of a disabled source are not
    // checked.
    const char* fault = nullptr;
    if (c.koravel.enabled && c.koravel.security.certificate.empty()) {
        fault = "no X.509 certificate provided for koravel";
    } else if (c.koravel.enabled && c.koravel.security.key.empty()) {
        fault = "no X.509 private key provided for koravel";
    } else if (c.ssdp.enabled && c.ssdp.interfaceName.empty()) {
        fault = "no interfaceName provided for ssdp";
    } else if (c.sap.enabled && c.sap.interfaceName.empty()) {
        fault = "no interfaceName provided for sap";
    } else if (c.cistech.enabled && c.cistech.interfaceName.empty()) {
        fault = "no interfaceName provided for cistech";
    } else if (c.trellisware.enabled && c.trellisware.security.certificate.empty()) {
        fault = "no X.509 certificate provided for trellisware";
    }
    if (fault != nullptr) {
        LOGE(kTag, "%s", fault);
        return false;
    }
    return true;
}

// Creates, configures and starts one connection. On false the caller is expected to call stop(),
// which cleans up whatever was opened so far.
bool DiscoveryManager::startConnection(const ConnectionPlan& plan) {
    IDatagramSocketConnection* connection =
        factory_ != nullptr ? factory_->createDatagramSocketConnection(
                                  nullptr, plan.name, IDatagramSocketConnection::kPooledPackets, this, plan.context)
                            : nullptr;
    if (connection == nullptr) {
        LOGE(kTag, "%s", plan.failure);
        return false;
    }
    *plan.slot = connection;
    // The slot is already filled at this point, before start() can fail, so that stop() finds and
    // destroys a connection that was created but did not start.
    if (plan.rejoin) {
        connection->setMulticastRejoinSecs(multicastRejoinSecs_);
    }
    connection->setNicName(plan.nicName);
    if (!plan.txAddress.empty()) {
        connection->setTxAddress(plan.txAddress);
        connection->setTxPort(plan.txPort);
    }
    connection->setRxAddress(plan.rxAddress);
    connection->setRxPort(plan.rxPort);
    if (!connection->start()) {
        LOGE(kTag, "%s", plan.failure);
        return false;
    }
    return true;
}

// Opens a socket for each enabled source, all or nothing: if one fails, stop() takes down those
// already open and started_ is false again, so a later call can retry. A call while running
// returns true and changes nothing.
bool DiscoveryManager::start() {
    if (started_) {
        return true;
    }
    // Set before any socket opens, because dispatchDatagram drops what it gets while started_ is
    // false and datagrams can arrive as soon as a connection runs.
    started_ = true;
    // Marks documents read from now on. One parsed in an earlier run carries the old number, and
    // postAssetBatches drops its assets even if discovery has been restarted meanwhile.
    ++runNumber_;
    const auto& c = configuration_;
    // Koravel's two connections and the SSDP one share kSsdpContext, so their datagrams all end in
    // processSsdpPacket. Only the broadcast connection goes without multicast rejoin.
    std::vector<ConnectionPlan> plans;
    if (c.koravel.enabled) {
        LOGI(kTag, "discovering via koravel");
        plans.push_back({"KoravelMC", kSsdpContext, true, c.koravel.interfaceName, "", 0, kKoravelMulticastAddress,
                         kSsdpPort, "failed to start udp socket connection for koravel multicast", &koravelMulticast_});
        plans.push_back({"KoravelBC", kSsdpContext, false, c.koravel.interfaceName, "", 0, kBroadcastAddress, kSsdpPort,
                         "failed to start udp socket connection for koravel broadcast", &koravelBroadcast_});
    } else {
        LOGI(kTag, "koravel discovery has been disabled");
    }
    if (c.ssdp.enabled) {
        LOGI(kTag, "discovering on ssdp");
        plans.push_back({"SSDP", kSsdpContext, true, c.ssdp.interfaceName, "", 0, c.ssdp.address.address,
                         c.ssdp.address.port, "failed to start udp socket connection for ssdp", &ssdp_});
    } else {
        LOGI(kTag, "ssdp discovery has been disabled");
    }
    if (c.sap.enabled) {
        LOGI(kTag, "discovering on sap");
        plans.push_back({"SAP/SDP", kSapContext, true, c.sap.interfaceName, c.sap.address.address, c.sap.address.port,
                         c.sap.address.address, c.sap.address.port, "failed to start udp socket connection for sap",
                         &sap_});
    } else {
        LOGI(kTag, "sap discovery has been disabled");
    }
    if (c.cistech.enabled) {
        LOGI(kTag, "discovering for cistech gv1");
        plans.push_back({"CISTECH", kCistechContext, true, c.cistech.interfaceName, "", 0, c.cistech.address.address,
                         c.cistech.address.port, "failed to start udp socket connection for cistech", &cistech_});
    } else {
        LOGI(kTag, "cistech gv1 discovery has been disabled");
    }
    for (const ConnectionPlan& plan : plans) {
        if (!startConnection(plan)) {
            stop();
            return false;
        }
    }
    if (c.trellisware.enabled) {
        // Radios are found by the host's own service discovery, which
        // reports them with ondrixPlatformServiceDiscovered.
        LOGI(kTag, "discovering for trellisware (services of type %s reported by the host)", kTrelliswareServiceType);
    } else {
        LOGI(kTag, "trellisware discovery has been disabled");
    }
    return true;
}

// Takes the slot by reference and nulls it, so a second call does nothing. A connection goes back
// to the factory while there is one, otherwise it is deleted here.
void DiscoveryManager::destroyConnection(IDatagramSocketConnection*& connection) {
    if (connection != nullptr) {
        connection->stop();
        if (factory_ != nullptr) {
            factory_->destroyDatagramSocketConnection(connection);
        } else {
            delete connection;
        }
        connection = nullptr;
    }
}

// Also serves as the clean-up for a failed start and for the destructor, so it must work with some
// slots null and the tables empty.
bool DiscoveryManager::stop() {
    // Cleared first, so that queued tasks which test it give up while the connections are being
    // torn down.
    started_ = false;
    // Destroying a connection joins its reader, so no datagram arrives after
    // this; tasks already posted find the manager stopped and drop theirs.
    for (IDatagramSocketConnection** slot : {&koravelMulticast_, &koravelBroadcast_, &ssdp_, &sap_, &cistech_}) {
        destroyConnection(*slot);
    }
    // Joined before the tables go, so no document of this run is forwarded
    // once stop has returned.
    interrogations_->stopAll();
    std::lock_guard<std::mutex> lock(tableMutex_);
    // The listener is told of each asset and group before the tables are cleared, so from its side
    // every discovery is matched. Services and adverts go without a call.
    for (const auto& [id, record] : assets_) {
        if (listener_ != nullptr) {
            listener_->onAssetUndiscovered(record.asset.group.id.c_str(), record.json.c_str());
        }
    }
    assets_.clear();
    adverts_.clear();
    for (const auto& [id, record] : discoveredGroups_) {
        if (listener_ != nullptr) {
            listener_->onGroupUndiscovered(id.c_str(), record.json.c_str());
        }
    }
    discoveredGroups_.clear();
    services_.clear();
    serviceShares_.clear();
    // The share counters mirror the tables and must be emptied with them; a leftover key could
    // later be picked as a victim that its table no longer holds.
    assetShares_.clear();
    groupShares_.clear();
    return true;
}

// The periodic pass: collects ended interrogations, starts waiting ones, ages the tables and sends
// the adverts that are due. Expiry takes effect here, so an entry can outlive its time by up to
// one interval between passes.
void DiscoveryManager::performHouseKeeping() {
    const std::uint64_t nowMs = now();
    std::vector<std::string> lines;
    interrogations_->deleteFinished();
    // Waiting interrogations start only while discovery runs; finished ones are cleaned up in
    // either case.
    if (started_) {
        interrogations_->startWaiting(configuration_, listener_);
    }
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        // Services come first. Talk groups from a Koravel document are recorded with
        // kNeverExpires, so they leave with their service and not through ageAssetsLocked.
        ageServicesLocked(nowMs);
        ageAssetsLocked(nowMs);
        ageDiscoveredGroupsLocked(nowMs);
        collectDueAdvertsLocked(nowMs, lines);
    }
    // Sent only after the lock is released, because sendSapAdverts takes tableMutex_ itself.
    if (!lines.empty()) {
        sendSapAdverts(lines);
    }
}

// Removes the service's assets, its share and its interrogation. eraseServiceLocked is not used
// here because expireLocked erases the table entry itself.
void DiscoveryManager::ageServicesLocked(std::uint64_t nowMs) {
    expireLocked(services_, nowMs, "service", lines_, [this](const std::string& id, const ServiceRecord&) {
        removeAssetsOfServiceLocked(id);
        serviceShares_.erase(id);
        interrogations_->abandon(id);
    });
}

void DiscoveryManager::ageAssetsLocked(std::uint64_t nowMs) {
    expireLocked(assets_, nowMs, "asset", lines_, [this](const std::string& id, const AssetRecord& record) {
        // Each removal from assets_ needs this counterpart, or the holder would go on being
        // charged for an asset that is gone.
        assetShares_.erase(id);
        if (listener_ != nullptr) {
            listener_->onAssetUndiscovered(record.asset.group.id.c_str(), record.json.c_str());
        }
    });
}

void DiscoveryManager::ageDiscoveredGroupsLocked(std::uint64_t nowMs) {
    expireLocked(discoveredGroups_, nowMs, "group", lines_,
                 [this](const std::string& id, const DiscoveredGroupRecord& record) {
                     groupShares_.erase(id);
                     if (listener_ != nullptr) {
                         listener_->onGroupUndiscovered(id.c_str(), record.json.c_str());
                     }
                 });
}

void DiscoveryManager::collectDueAdvertsLocked(std::uint64_t nowMs, std::vector<std::string>& lines) {
    for (auto& [id, advert] : adverts_) {
        if (advert.sapIntervalMs != 0 && nowMs >= advert.nextSapMs) {
            // Counted from now and not from the time that was missed, so a late housekeeping pass
            // sends one advert instead of catching up with several.
            advert.nextSapMs = nowMs + randomizedAdvertisingInterval(advert.sapIntervalMs);
            lines.push_back(Discovery::formatSapGroupLine(
                {id, advert.type, advert.rxAddress, advert.rxPort, advert.txAddress, advert.txPort}));
        }
        if (advert.ssdpIntervalMs != 0 && nowMs >= advert.nextSsdpMs) {
            advert.nextSsdpMs = nowMs + randomizedAdvertisingInterval(advert.ssdpIntervalMs);
            LOGD(kTag, "advertising group %s on ssdp", Utils::escapedForLog(id).c_str());
        }
    }
}

// Packs the lines into datagrams and queues them on the SAP connection. Must be called without
// tableMutex_, which it takes for a moment.
void DiscoveryManager::sendSapAdverts(const std::vector<std::string>& lines) {
    // There is no connection when SAP is disabled or discovery is stopped; the lines are then
    // dropped.
    if (sap_ == nullptr) {
        return;
    }
    // Copied under the lock so that the datagrams can be built and queued without holding it.
    std::string nodeId;
    std::string toolName;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        nodeId = nodeId_;
        toolName = toolName_;
    }
    for (const Discovery::SapDatagram& datagram :
         Discovery::buildSapAdverts(lines, nodeId, toolName, sapSharedText_, configuration_.sap.address.address)) {
        if (!datagram.digested) {
            LOGE(kTag, "could not setup digester for sap/sdp advert");
        }
        IPooledPacket* packet = factory_ != nullptr ? factory_->allocatePacket(IPooledPacket::kBlob) : nullptr;
        // Gives up the remaining datagrams too. The next advert times were already moved when the
        // lines were collected, so these groups wait for their next turn.
        if (packet == nullptr) {
            LOGE(kTag, "could not allocate a packet for sap/sdp advert");
            return;
        }
        packet->assign(datagram.bytes.data(), datagram.bytes.size());
        sap_->enqueuePacket(packet);
        LOGD(kTag, "sending sap/sdp advert \n%s", Utils::escapedForLog(datagram.sdpText, 1024).c_str());
    }
}

// Enters a group for periodic advertising. The intervals are taken from the configuration as it is
// now, and stop() clears the entries, so a group has to be advertised again after a restart.
void DiscoveryManager::advertiseGroup(const std::string& id, std::int32_t type, const std::string& rxAddress,
                                      std::int32_t rxPort, const std::string& txAddress, std::int32_t txPort) {
    LOGD(kTag, "{%p} advertiseGroup %s", static_cast<void*>(this), Utils::escapedForLog(id).c_str());
    std::lock_guard<std::mutex> lock(tableMutex_);
    // A group already entered keeps its first addresses and timing; to change them, unadvertise it
    // first.
    if (adverts_.count(id) != 0) {
        return;
    }
    LOGD(kTag, "{%p} advertiseGroup adding %s", static_cast<void*>(this), Utils::escapedForLog(id).c_str());
    AdvertRecord advert;
    advert.type = type;
    advert.rxAddress = rxAddress;
    advert.rxPort = rxPort;
    advert.txAddress = txAddress;
    advert.txPort = txPort;
    const std::uint64_t nowMs = now();
    const auto& ssdp = configuration_.ssdp;
    if (ssdp.enabled && ssdp.advertising.enabled && ssdp.advertising.intervalMs > 0) {
        advert.ssdpIntervalMs = static_cast<std::uint64_t>(ssdp.advertising.intervalMs);
        advert.nextSsdpMs = nowMs + randomizedAdvertisingInterval(advert.ssdpIntervalMs);
    }
    const auto& sap = configuration_.sap;
    // A record whose SAP interval is 0 is skipped by collectDueAdvertsLocked. The first advert
    // waits a randomised interval as well, so groups added together do not all go out in one pass.
    if (sap.enabled && sap.advertising.enabled && sap.advertising.intervalMs > 0) {
        advert.sapIntervalMs = static_cast<std::uint64_t>(sap.advertising.intervalMs);
        advert.nextSapMs = nowMs + randomizedAdvertisingInterval(advert.sapIntervalMs);
    }
    adverts_.emplace(id, std::move(advert));
}

void DiscoveryManager::unadvertiseGroup(const std::string& id) {
    LOGD(kTag, "{%p} unadvertiseGroup %s", static_cast<void*>(this), Utils::escapedForLog(id).c_str());
    std::lock_guard<std::mutex> lock(tableMutex_);
    if (adverts_.erase(id) != 0) {
        LOGD(kTag, "{%p} unadvertiseGroup removed %s", static_cast<void*>(this), Utils::escapedForLog(id).c_str());
    }
}

// The host's first report and its repeats are handled alike; this adds only a log line of its own.
void DiscoveryManager::platformServiceDiscovered(const std::string& serviceId, const std::string& json) {
    if (!started_) {
        return;
    }
    LOGD(kTag, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this),
         Utils::escapedForLog(serviceId).c_str(), Utils::jsonForLog(json).c_str());
    platformServiceRediscovered(serviceId, json);
}

void DiscoveryManager::platformServiceRediscovered(const std::string& serviceId, const std::string& json) {
    if (!started_) {
        return;
    }
    LOGD(kTag, "{%p} platformServiceRediscovered %s, %s", static_cast<void*>(this),
         Utils::escapedForLog(serviceId).c_str(), Utils::jsonForLog(json).c_str());
    ConfigurationObjects::PlatformDiscoveredService service;
    // No kind means the report is not usable as a service, and nothing is recorded or asked.
    const std::optional<Discovery::ServiceKind> kind = Discovery::readReportedService(json, service, this);
    if (kind) {
        // The host's report has no sending address, so the service is its own holder, "service
        // <id>".
        interrogateService(serviceId, *kind, service, serviceHolder(serviceId, std::string()));
    }
}

// Asks a device for its document. Koravel devices are first matched with the service table; other
// kinds go straight to the request and get no entry. The table lock must not be held, since the
// steps here take it one at a time.
ServiceInterrogations::Request DiscoveryManager::interrogateService(
    const std::string& serviceId, Discovery::ServiceKind kind,
    const ConfigurationObjects::PlatformDiscoveredService& service, const std::string& holder, bool firstAsk) {
    if (kind == Discovery::ServiceKind::kKoravel) {
        // The service table keeps the last version of each device: a newer
        // configuration replaces the talk groups of the older one.
        bool known = false;
        // Only a higher version counts as newer. An equal or lower one leaves the entry and its
        // assets alone, but the device is still asked.
        bool newer = false;
        {
            std::lock_guard<std::mutex> lock(tableMutex_);
            auto it = services_.find(serviceId);
            known = it != services_.end();
            if (known && it->second.service.configurationVersion < service.configurationVersion) {
                it->second.service.configurationVersion = service.configurationVersion;
                newer = true;
            }
        }
        if (!known) {
            // A reported service stays until the host undiscovers it, and
            // belongs to no sending address.
            ConfigurationObjects::PlatformDiscoveredService entry = service;
            entry.id = serviceId;
            if (!recordService(entry, kNeverExpires, std::string())) {
                // Not entered (the table full): its document would have
                // nothing to count against.
                return {};
            }
        } else if (newer) {
            LOGD(kTag, "{%p} service %s has configuration version %u", static_cast<void*>(this),
                 Utils::escapedForLog(serviceId).c_str(), service.configurationVersion);
            // Done after the locked block has ended, because this call locks tableMutex_ again.
            removeAssetsOfService(serviceId);
        }
    }
    if (interrogationHook_) {
        interrogationHook_(serviceId);
    }
    return interrogations_->request(serviceId, holder, kind, service, configuration_, listener_, firstAsk);
}

// Moves the outcome of an interrogation to the executor, where the failure count of its service is
// kept and the freed place is given to a waiting one.
void DiscoveryManager::onInterrogationEnded(const std::string& serviceId, ServiceInterrogations::Ending ending) {
    if (executor_ == nullptr) {
        return;
    }
    // A refused task (the engine is stopping) leaves the waiting ones to
    // the next housekeeping pass.
    executor_->submit("interrogationEnded", [self = RefPtr<DiscoveryManager>(this), serviceId, ending] {
        if (!self->started_) {
            return;
        }
        // An abandoned interrogation says nothing about the device, so it neither clears nor
        // raises the failure count.
        if (ending != ServiceInterrogations::Ending::kAbandoned) {
            std::lock_guard<std::mutex> lock(self->tableMutex_);
            const auto entry = self->services_.find(serviceId);
            // The retry time is read only when a NOTIFY refreshes an entry, so it is kept only for
            // entries with a sending address and not for those the host reported.
            if (entry != self->services_.end() && !entry->second.sender.empty()) {
                ServiceRecord& record = entry->second;
                if (ending == ServiceInterrogations::Ending::kSucceeded) {
                    record.failures = 0;
                } else {
                    ++record.failures;
                    // The device is not asked at this time by itself: the first NOTIFY from it at
                    // or after retryAtMs triggers the retry.
                    record.retryAtMs = expiryAfterMs(self->now(), static_cast<std::int64_t>(
                                                                      retryDelayAfterFailuresMs(record.failures)));
                }
            }
        }
        // Retrievers are joined a few at a time, not by the hundred at the
        // next housekeeping pass.
        self->interrogations_->deleteFinished();
        self->interrogations_->startWaiting(self->configuration_, self->listener_);
    });
}

// Doubles the wait with each failure in a row: one failure gives kFirstRetryAfterFailureMs, two
// give twice that, three give four times, up to kLastRetryAfterFailureMs. The loop ends once the
// limit is reached, so a large count can neither overflow the delay nor cost time.
std::uint64_t DiscoveryManager::retryDelayAfterFailuresMs(std::uint32_t failures) {
    std::uint64_t delay = kFirstRetryAfterFailureMs;
    for (std::uint32_t n = 1; n < failures && delay < kLastRetryAfterFailureMs; ++n) {
        delay *= 2;
    }
    return delay < kLastRetryAfterFailureMs ? delay : kLastRetryAfterFailureMs;
}

// The host's notice that a service has gone. Unlike ageing it does not look at the expiry, since
// host-reported entries have none that comes.
void DiscoveryManager::platformServiceUndiscovered(const std::string& serviceId) {
    if (!started_) {
        return;
    }
    LOGD(kTag, "{%p} platformServiceUndiscovered %s", static_cast<void*>(this),
         Utils::escapedForLog(serviceId).c_str());
    std::lock_guard<std::mutex> lock(tableMutex_);
    removeAssetsOfServiceLocked(serviceId);
    const auto it = services_.find(serviceId);
    if (it != services_.end()) {
        // Also abandons an interrogation still under way, so that its document is not awaited any
        // longer.
        eraseServiceLocked(it);
    }
}

// Takes a Koravel document, parses it on the document executor and has its assets recorded in
// batches. `serviceId` is the service that was asked, which can differ from the device id the
// document names.
void DiscoveryManager::processKoravelQuery(std::string document, const std::string& serviceId) {
    if (!started_) {
        LOGD(kTag, "{%p} koravel document dropped: discovery is stopped", static_cast<void*>(this));
        return;
    }
    // The run number is captured here, when the document arrives, so that a stop during the
    // parsing is noticed later. The closure holds a reference, which keeps the manager alive until
    // it has run.
    readDocument("readKoravelDocument", [self = RefPtr<DiscoveryManager>(this), document = std::move(document),
                                         interrogated = serviceId, run = runNumber_] {
        std::vector<ConfigurationObjects::TalkgroupAsset> assets;
        if (!Discovery::parseKoravelTalkGroups(assets, document, &self->lines_)) {
            self->lines_.write(ILogger::kError, kTag, "failed to parse koravel configuration");
            return;
        }
        // Every talk group of a document has the device's id as
        // its node id, and the device hosts them.
        const std::string hosting = assets.empty() ? std::string() : assets.front().id;
        self->postAssetBatches(std::move(assets), hosting, interrogated, run, true);
    });
}

void DiscoveryManager::processTrelliswareQuery(std::string configuration, std::string voiceGateway,
                                               const std::string& serviceId) {
    if (!started_) {
        LOGD(kTag, "{%p} trellisware documents dropped: discovery is stopped", static_cast<void*>(this));
        return;
    }
    readDocument("readTrelliswareDocuments",
                 [self = RefPtr<DiscoveryManager>(this), configuration = std::move(configuration),
                  voiceGateway = std::move(voiceGateway), interrogated = serviceId, run = runNumber_] {
                     std::vector<ConfigurationObjects::TalkgroupAsset> assets;
                     if (!Discovery::parseTrelliswareAssets(assets, configuration, voiceGateway, &self->lines_)) {
                         self->lines_.write(ILogger::kError, kTag, "failed to parse trellisware configuration");
                         return;
                     }
                     // No hosting service is given, and recordedService is false: Trellisware
                     // services have no entry in the service table, so the check for a vanished
                     // service would drop every document.
                     self->postAssetBatches(std::move(assets), std::string(), interrogated, run, false);
                 });
}

// Without a document executor the parsing runs at once on the calling thread.
void DiscoveryManager::readDocument(const char* taskName, std::function<void()> read) {
    if (documentExecutor_ == nullptr) {
        read();
        return;
    }
    // A refused task (the engine is stopping) drops the document.
    documentExecutor_->submit(taskName, [read = std::move(read)] { read(); });
}

// Splits a document's assets into tasks of at most kAssetBatchSize, so the lock is released and
// other tasks get a turn between batches. `serviceId` becomes the assets' hosting service, while
// `interrogated` decides whose share they use.
void DiscoveryManager::postAssetBatches(std::vector<ConfigurationObjects::TalkgroupAsset> assets,
                                        const std::string& serviceId, const std::string& interrogated,
                                        std::uint64_t run, bool recordedService) {
    if (executor_ == nullptr) {
        return;
    }
    // With a batch size of 100, 250 assets would give the ranges 0 to 100, 100 to 200 and 200 to
    // 250, the end not included.
    for (std::size_t first = 0; first < assets.size(); first += kAssetBatchSize) {
        const std::size_t end = std::min(assets.size(), first + kAssetBatchSize);
        std::vector<ConfigurationObjects::TalkgroupAsset> batch(std::make_move_iterator(assets.begin() + first),
                                                                std::make_move_iterator(assets.begin() + end));
        executor_->submit("recordDocumentAssets", [self = RefPtr<DiscoveryManager>(this), batch = std::move(batch),
                                                   serviceId, interrogated, run, recordedService] {
            // The run number is needed besides started_: after a stop and a new start, started_ is
            // true again though the document belongs to the earlier run.
            if (!self->started_ || self->runNumber_ != run) {
                self->lines_.write(ILogger::kDebug, kTag, "{%p} %zu document assets dropped: discovery stopped since",
                                   static_cast<void*>(self.get()), batch.size());
                return;
            }
            // They count against the interrogated service's
            // origin, whatever device the document names.
            const std::string& of = interrogated.empty() ? serviceId : interrogated;
            std::string origin;
            {
                std::lock_guard<std::mutex> lock(self->tableMutex_);
                // Tested for each batch, since the service may leave between two of them. Later
                // batches would otherwise bring back assets already removed with it.
                if (recordedService && !interrogated.empty() && self->findServiceLocked(interrogated) == nullptr) {
                    // It left the table (aged out, undiscovered, or gave
                    // way) since it was asked: its address no longer
                    // holds anything here.
                    self->lines_.write(ILogger::kDebug, kTag,
                                       "{%p} %zu document assets of '%s' dropped: the service has gone since",
                                       static_cast<void*>(self.get()), batch.size(),
                                       Utils::escapedForLog(interrogated).c_str());
                    return;
                }
                origin = self->assetOriginLocked(of);
            }
            // Outside the block above, because recordAssetsOf locks the same mutex.
            self->recordAssetsOf(batch, kNeverExpires, serviceId, origin, of);
        });
    }
}

// Records assets for a known sender or, when `sender` is empty, for the origin found through the
// service. The lookup's lock ends before recordAssetsOf takes its own.
void DiscoveryManager::recordAssets(const std::vector<ConfigurationObjects::TalkgroupAsset>& assets,
                                    std::uint64_t expiryMs, const std::string& serviceId, const std::string& sender) {
    std::string origin = sender;
    if (origin.empty()) {
        std::lock_guard<std::mutex> lock(tableMutex_);
        origin = assetOriginLocked(serviceId);
    }
    recordAssetsOf(assets, expiryMs, serviceId, origin, serviceId);
}

// Enters or updates each asset under its group id and tells the listener which of the two it was.
// An asset that finds no room is skipped and the rest are still tried; `droppedOf` names the
// service to mark in that case.
void DiscoveryManager::recordAssetsOf(const std::vector<ConfigurationObjects::TalkgroupAsset>& assets,
                                      std::uint64_t expiryMs, const std::string& serviceId, const std::string& origin,
                                      const std::string& droppedOf) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    bool dropped = false;
    for (const ConfigurationObjects::TalkgroupAsset& asset : assets) {
        const std::string& key = asset.group.id;
        auto it = assets_.find(key);
        const bool isNew = it == assets_.end();
        if (isNew) {
            if (!makeRoomForAssetLocked(key, origin)) {
                dropped = true;
                continue;
            }
            it = assets_.emplace(key, AssetRecord{}).first;
            // Host and origin are set only on creation. Someone else announcing the same id later
            // changes the values and the expiry, but the asset still counts against whoever
            // entered it first.
            it->second.serviceId = serviceId;
            it->second.origin = origin;
            // Must use the same key and origin as the record, since makeRoomForAssetLocked picks
            // its victims from these shares and looks them up in assets_.
            assetShares_.add(key, origin);
        }
        AssetRecord& record = it->second;
        record.asset.id = asset.id;
        record.asset.group = asset.group;
        record.json = record.asset.group.serialize(-1);
        record.expiryMs = expiryMs;
        lines_.write(ILogger::kDebug, kTag, "{%p} %s asset [%s]", static_cast<void*>(this),
                     isNew ? "discovered" : "rediscovered", Utils::escapedForLog(key).c_str());
        // Called with tableMutex_ held, so a listener must not call back into a method here that
        // takes it.
        if (listener_ != nullptr) {
            (listener_->*(isNew ? &IDiscoveryListener::onAssetDiscovered : &IDiscoveryListener::onAssetRediscovered))(
                key.c_str(), record.json.c_str());
        }
    }
    // Marked once for the whole call. The service's next NOTIFY that finds room then leads to a
    // new interrogation.
    if (dropped) {
        noteAssetsDroppedLocked(droppedOf);
    }
}

// Tries the exact id, then scans the whole table without regard to case. Null when neither finds
// an entry; the pointer is good only while the lock is held and the entry stays.
const DiscoveryManager::ServiceRecord* DiscoveryManager::findServiceLocked(const std::string& serviceId) const {
    auto it = services_.find(serviceId);
    if (it == services_.end()) {
        // A document names its device in a letter case of its own.
        it = std::find_if(services_.begin(), services_.end(),
                          [&serviceId](const auto& entry) { return Utils::equalsIgnoreCase(entry.first, serviceId); });
    }
    return it != services_.end() ? &it->second : nullptr;
}

// Names whom an asset counts against. A service recorded from the network gives its sender's
// address, so all devices behind one address share a single allowance; one without an address, or
// not in the table, gives "service <id>". An empty id gives an empty origin.
std::string DiscoveryManager::assetOriginLocked(const std::string& serviceId) const {
    if (serviceId.empty()) {
        return std::string();
    }
    const ServiceRecord* record = findServiceLocked(serviceId);
    if (record != nullptr && !record->sender.empty()) {
        return record->sender;
    }
    return "service " + serviceId;
}

// Must build the same text as assetOriginLocked, so that a service and its assets are charged to
// one name.
std::string DiscoveryManager::serviceHolder(const std::string& serviceId, const std::string& sender) {
    return sender.empty() ? "service " + serviceId : sender;
}

// Asks without evicting anything; processSsdpPacket uses it to decide whether asking a device
// again is worthwhile.
bool DiscoveryManager::roomForAssetLocked(const std::string& origin) const {
    return assetShares_.admits(origin);
}

// Sets the flag that a later refresh reads. If no id matches exactly, every entry that matches
// apart from case is marked, because a document may spell its device's id differently.
void DiscoveryManager::noteAssetsDroppedLocked(const std::string& serviceId) {
    if (serviceId.empty()) {
        return;
    }
    const auto exact = services_.find(serviceId);
    if (exact != services_.end()) {
        exact->second.assetsDropped = true;
        return;
    }
    for (auto& [id, record] : services_) {
        if (Utils::equalsIgnoreCase(id, serviceId)) {
            record.assetsDropped = true;
        }
    }
}

// Makes sure one more asset fits. In a full table an asset of another holder gives way if
// assetShares_ names one; otherwise the new asset is refused. This keeps one busy sender from
// filling the table for all.
bool DiscoveryManager::makeRoomForAssetLocked(const std::string& key, const std::string& holder) {
    if (assets_.size() < kMaxTableEntries) {
        return true;
    }
    const std::string* victim = assetShares_.victimFor(holder);
    if (victim == nullptr) {
        lines_.write(ILogger::kWarning, kTag,
                     "asset table full (%zu) - asset '%s' of %s dropped: it holds %zu, the most any holds %zu",
                     assets_.size(), Utils::escapedForLog(key).c_str(), Utils::escapedForLog(holder).c_str(),
                     assetShares_.heldBy(holder), assetShares_.mostHeld());
        return false;
    }
    // Used without a test for end(), which holds only as long as assetShares_ and assets_ contain
    // the same keys.
    const auto gone = assets_.find(*victim);
    ++assetsGivenWay_;
    lines_.write(ILogger::kWarning, kTag,
                 "asset table full - asset '%s' of %s (holding %zu) gave way to asset '%s' of %s (%llu assets given "
                 "way so far)",
                 Utils::escapedForLog(gone->first).c_str(), Utils::escapedForLog(gone->second.origin).c_str(),
                 assetShares_.heldBy(gone->second.origin), Utils::escapedForLog(key).c_str(),
                 Utils::escapedForLog(holder).c_str(), static_cast<unsigned long long>(assetsGivenWay_));
    if (listener_ != nullptr) {
        listener_->onAssetUndiscovered(gone->second.asset.group.id.c_str(), gone->second.json.c_str());
    }
    // Its device is interrogated again once there is room for it.
    noteAssetsDroppedLocked(gone->second.serviceId);
    // The share goes first: gone->first is part of the entry that the next line destroys.
    assetShares_.erase(gone->first);
    assets_.erase(gone);
    return true;
}

// The same scheme for services, except that a service giving way takes its assets with it.
bool DiscoveryManager::makeRoomForServiceLocked(const std::string& key, const std::string& holder) {
    if (services_.size() < kMaxTableEntries) {
        return true;
    }
    const std::string* victim = serviceShares_.victimFor(holder);
    if (victim == nullptr) {
        lines_.write(ILogger::kWarning, kTag,
                     "service table full (%zu) - service '%s' of %s dropped: it holds %zu, the most any holds %zu",
                     services_.size(), Utils::escapedForLog(key).c_str(), Utils::escapedForLog(holder).c_str(),
                     serviceShares_.heldBy(holder), serviceShares_.mostHeld());
        return false;
    }
    const auto gone = services_.find(*victim);
    ++servicesGivenWay_;
    const std::string goneHolder = serviceHolder(gone->first, gone->second.sender);
    lines_.write(ILogger::kWarning, kTag,
                 "service table full - service '%s' of %s (holding %zu) gave way to service '%s' of %s (%llu "
                 "services given way so far)",
                 Utils::escapedForLog(gone->first).c_str(), Utils::escapedForLog(goneHolder).c_str(),
                 serviceShares_.heldBy(goneHolder), Utils::escapedForLog(key).c_str(),
                 Utils::escapedForLog(holder).c_str(), static_cast<unsigned long long>(servicesGivenWay_));
    // Its assets go with it, as on its disappearing.
    removeAssetsOfServiceLocked(gone->first);
    eraseServiceLocked(gone);
    return true;
}

// The same scheme for discovered groups, which count against the address that first advertised
// them. An empty holder stands for adverts whose sender could not be read.
bool DiscoveryManager::makeRoomForGroupLocked(const std::string& key, const std::string& holder) {
    if (discoveredGroups_.size() < kMaxTableEntries) {
        return true;
    }
    const std::string* victim = groupShares_.victimFor(holder);
    if (victim == nullptr) {
        lines_.write(
            ILogger::kWarning, kTag,
            "discovered-group table full (%zu) - group '%s' of %s dropped: it holds %zu, the most any holds %zu",
            discoveredGroups_.size(), Utils::escapedForLog(key).c_str(), Utils::escapedForLog(holder).c_str(),
            groupShares_.heldBy(holder), groupShares_.mostHeld());
        return false;
    }
    const auto gone = discoveredGroups_.find(*victim);
    ++groupsGivenWay_;
    lines_.write(ILogger::kWarning, kTag,
                 "discovered-group table full - group '%s' of %s (holding %zu) gave way to group '%s' of %s (%llu "
                 "groups given way so far)",
                 Utils::escapedForLog(gone->first).c_str(), Utils::escapedForLog(gone->second.sender).c_str(),
                 groupShares_.heldBy(gone->second.sender), Utils::escapedForLog(key).c_str(),
                 Utils::escapedForLog(holder).c_str(), static_cast<unsigned long long>(groupsGivenWay_));
    if (listener_ != nullptr) {
        listener_->onGroupUndiscovered(gone->first.c_str(), gone->second.json.c_str());
    }
    // Again the share before the entry, as the key belongs to the entry.
    groupShares_.erase(gone->first);
    discoveredGroups_.erase(gone);
    return true;
}

// Returns true only for a new entry, and callers interrogate on that. False means either that the
// service was already there and has been updated, or that the table had no room for it.
bool DiscoveryManager::recordService(const ConfigurationObjects::PlatformDiscoveredService& service,
                                     std::uint64_t expiryMs, const std::string& sender) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = services_.find(service.id);
    if (it != services_.end()) {
        // The sender is left as first recorded, because the service's share is kept under that
        // holder.
        it->second.service = service;
        it->second.expiryMs = expiryMs;
        return false;
    }
    const std::string holder = serviceHolder(service.id, sender);
    // Checked before the entry is made, so that a refused service leaves neither table nor shares
    // changed.
    if (!makeRoomForServiceLocked(service.id, holder)) {
        return false;
    }
    services_.emplace(service.id, ServiceRecord{expiryMs, service, sender});
    serviceShares_.add(service.id, holder);
    return true;
}

// The one place that takes a service out together with its share and its interrogation. It does
// not remove assets; callers do that first. The iterator is invalid afterwards.
void DiscoveryManager::eraseServiceLocked(ServiceTable::iterator entry) {
    serviceShares_.erase(entry->first);
    // What an interrogation of the entry still brings has nothing to count
    // against.
    interrogations_->abandon(entry->first);
    services_.erase(entry);
}

void DiscoveryManager::removeAssetsOfService(const std::string& serviceId) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    removeAssetsOfServiceLocked(serviceId);
}

// Removes the assets hosted by a service, comparing ids without regard to case since the host id
// comes from the document.
void DiscoveryManager::removeAssetsOfServiceLocked(const std::string& serviceId) {
    // Assets without a host, such as Cistech channels, carry an empty id; without this test an
    // empty argument would match them all.
    if (serviceId.empty()) {
        return;
    }
    for (auto it = assets_.begin(); it != assets_.end();) {
        if (!Utils::equalsIgnoreCase(it->second.serviceId, serviceId)) {
            ++it;
            continue;
        }
        // A device's new document version takes all its assets away: one
        // line for them, not one per asset, however often it changes.
        lines_.write(ILogger::kWarning, kTag, "asset '%s' has removed due to it's hosting service being removed",
                     Utils::escapedForLog(it->first).c_str());
        if (listener_ != nullptr) {
            listener_->onAssetUndiscovered(it->second.asset.group.id.c_str(), it->second.json.c_str());
        }
        assetShares_.erase(it->first);
        it = assets_.erase(it);
    }
}

std::size_t DiscoveryManager::assetCount() const {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return assets_.size();
}

// A snapshot in key order; entries may come and go as soon as the lock is released.
std::vector<std::string> DiscoveryManager::assetIds() const {
    std::lock_guard<std::mutex> lock(tableMutex_);
    std::vector<std::string> ids;
    ids.reserve(assets_.size());
    for (const auto& [id, record] : assets_) {
        ids.push_back(id);
    }
    return ids;
}

std::size_t DiscoveryManager::discoveredGroupCount() const {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return discoveredGroups_.size();
}

std::size_t DiscoveryManager::serviceCount() const {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return services_.size();
}

std::size_t DiscoveryManager::advertCount() const {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return adverts_.size();
}

// Answered by interrogations_ itself, so the table lock is not taken.
std::size_t DiscoveryManager::interrogationsInFlight() const {
    return interrogations_->inFlight();
}

std::size_t DiscoveryManager::interrogationsWaiting() const {
    return interrogations_->waiting();
}

// --- Datagrams ---

void DiscoveryManager::postConnectionEvent(const char* taskName, const char* text, bool warning) {
    // Holds the manager for the queued task. `text` is captured as a bare pointer and must outlive
    // that task; the callers pass literals.
    RefPtr<DiscoveryManager> self(this);
    if (executor_ == nullptr) {
        return;
    }
    executor_->submit(taskName, [self = std::move(self), text, warning] {
        if (warning) {
            LOGW(kTag, "{%p} %s", static_cast<void*>(self.get()), text);
        } else {
            LOGD(kTag, "{%p} %s", static_cast<void*>(self.get()), text);
        }
    });
}

// The three connection events are only logged; they change no state, and the context is ignored.
void DiscoveryManager::onPacketReceiverConnected(std::uint64_t) {
    postConnectionEvent("onPacketReceiverConnected", "packet receiver is connected", false);
}

void DiscoveryManager::onPacketReceiverConnectFailed(std::uint64_t) {
    postConnectionEvent("onPacketReceiverConnectFailed", "packet receiver connection failed", true);
}

void DiscoveryManager::onPacketReceiverDisconnected(std::uint64_t) {
    postConnectionEvent("onPacketReceiverDisconnected", "packet receiver disconnected", false);
}

// Hands a datagram over from the connection to the executor, so that parsing and the table work do
// not hold up its reader. Null and empty buffers stop here, which lets the handlers assume there
// is data.
void DiscoveryManager::onPacketReceived(std::uint64_t context, RefPtr<ReferencedBuffer> buffer) {
    if (!buffer || buffer->data().data() == nullptr || buffer->data().length() == 0) {
        lines_.write(ILogger::kWarning, kTag, "{%p} no data in inbound packet", static_cast<void*>(this));
        return;
    }
    if (executor_ == nullptr) {
        return;
    }
    // A task that is refused or discarded releases both references with its
    // closure.
    executor_->submit("onPacketReceived", [self = RefPtr<DiscoveryManager>(this), held = std::move(buffer), context] {
        self->dispatchDatagram(context, *held);
    });
}

// Copies into buffers of the pool that the constructor limits to kMaxBuffersInFlight. A buffer
// stays in use until the task that holds it has run or been discarded.
ReferencedBuffer* DiscoveryManager::allocateBuffer(std::uint64_t, const void* data, std::size_t length) {
    return bufferPool_.allocate(data, length);
}

void DiscoveryManager::dispatchDatagram(std::uint64_t context, ReferencedBuffer& buffer) {
    // Tested again on the executor, since stop() may have run while the task was queued.
    if (!started_) {
        return;
    }
    switch (context) {
        case kSsdpContext:
            processSsdpPacket(buffer);
            break;
        case kSapContext:
            processSapPacket(buffer);
            break;
        case kCistechContext:
            processCistechPacket(buffer);
            break;
        default:
            LOGE(kTag, "{%p} packet receiver received a packet for an unknown context", static_cast<void*>(this));
            break;
    }
}

// Handles one NOTIFY: refreshes a known device, replaces it when its version changed, or enters a
// new one, and interrogates it where needed. Decisions are made under the lock, interrogations
// after it. The result is true in all cases, also for a datagram that was ignored.
bool DiscoveryManager::processSsdpPacket(ReferencedBuffer& buffer) {
    const std::optional<Discovery::KoravelNotify> notify =
        Discovery::readSsdpNotify({buffer.data().data(), buffer.data().length()},
                                  {buffer.peerAddress().data(), buffer.peerAddress().length()}, this, &lines_);
    if (!notify) {
        return true;
    }
    const ConfigurationObjects::PlatformDiscoveredService& service = notify->service;
    const std::uint64_t nowMs = now();
    const std::uint64_t expiryMs = expiryAfterMs(nowMs, static_cast<std::int64_t>(notify->validityMs));
    // A refreshed device whose interrogation was dropped at the cap, as
    // recorded; interrogated once the table is unlocked.
    std::optional<ConfigurationObjects::PlatformDiscoveredService> retry;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        auto known = services_.find(service.id);
        // While an entry is valid, only the address that made it may refresh or change it. Entries
        // from the host have an empty sender and kNeverExpires, so this check keeps them too.
        if (known != services_.end() && known->second.sender != notify->sender) {
            if (known->second.expiryMs > nowMs) {
                lines_.write(ILogger::kWarning, kTag,
                             "{%p} ssdp notify of %s from %s ignored: the device was recorded from %s",
                             static_cast<void*>(this), Utils::escapedForLog(service.id).c_str(), notify->sender.c_str(),
                             known->second.sender.empty() ? "the host" : known->second.sender.c_str());
                return true;
            }
            // Its validity ran out before housekeeping came to it: it goes
            // now as ageing would take it, and the id is this sender's.
            lines_.write(ILogger::kWarning, kTag, "service '%s' has disappeared (diff=%lld)",
                         Utils::escapedForLog(known->first).c_str(),
                         static_cast<long long>(known->second.expiryMs - nowMs));
            removeAssetsOfServiceLocked(known->first);
            eraseServiceLocked(known);
            // The entry is gone, so what follows must treat the device as new; the old iterator
            // may not be used again.
            known = services_.end();
        }
        switch (Discovery::koravelServiceChange(known != services_.end() ? &known->second.service : nullptr,
                                                service.configurationVersion)) {
            case Discovery::KoravelServiceChange::kRefresh: {
                ServiceRecord& record = known->second;
                record.expiryMs = expiryMs;
                // Room is only asked for when assets of this device were dropped before.
                const bool room = record.assetsDropped && roomForAssetLocked(assetOriginLocked(record.service.id));
                const bool retryDue = record.failures != 0 && nowMs >= record.retryAtMs;
                // A plain refresh ends here. Another interrogation needs one of three reasons: the
                // last was dropped, dropped assets would now fit, or the wait after a failure is
                // over. Even then none is started while one is pending.
                if ((!record.interrogationDropped && !room && !retryDue) ||
                    interrogations_->pending(record.service.id)) {
                    return true;
                }
                // Set again if this document's talk groups do not fit either.
                record.assetsDropped = false;
                // A copy, because the entry may change or vanish once the lock is released.
                retry = record.service;
                break;
            }
            case Discovery::KoravelServiceChange::kNewVersion:
                // The device's configuration changed: what it hosted goes now,
                // the new document brings its talk groups back.
                removeAssetsOfServiceLocked(service.id);
                eraseServiceLocked(known);
                break;
            case Discovery::KoravelServiceChange::kNew:
                break;
        }
    }
    if (retry) {
        if (started_) {
            interrogateSsdpDevice(*retry);
        }
        return true;
    }
    // Entries taken in the place of others' come as often as datagrams.
    lines_.write(ILogger::kDebug, kTag, "{%p} ssdp koravel device %s, cv=%ld, location=%s, validAgeSecs=%ld",
                 static_cast<void*>(this), Utils::escapedForLog(service.id).c_str(),
                 static_cast<long>(service.configurationVersion), Utils::escapedForLog(service.uri).c_str(),
                 static_cast<long>(notify->validitySecs));
    // Only a newly made entry is interrogated. A service refused by a full table would have
    // nothing for its assets to count against, and one entered by someone else in the meantime is
    // left to them.
    if (!recordService(service, expiryMs, notify->sender) || !started_) {
        return true;
    }
    interrogateSsdpDevice(service);
    return true;
}

// Interrogates a device that is already in the table and notes there whether the request was
// dropped. Must be called without the lock, which interrogateService takes as well.
void DiscoveryManager::interrogateSsdpDevice(const ConfigurationObjects::PlatformDiscoveredService& service) {
    lines_.write(ILogger::kDebug, kTag, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this),
                 Utils::escapedForLog(service.id).c_str(), Utils::jsonForLog(service.serialize(-1)).c_str());
    std::string sender;
    bool firstAsk = false;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        const auto entry = services_.find(service.id);
        // The entry may have gone between the caller's unlock and this lock; the device is then
        // not asked.
        if (entry == services_.end()) {
            return;
        }
        sender = entry->second.sender;
        // A device that failed is given the whole time limit even while
        // others wait: a slow one answers then.
        firstAsk = entry->second.failures == 0;
    }
    const ServiceInterrogations::Request request = interrogateService(
        service.id, Discovery::ServiceKind::kKoravel, service, serviceHolder(service.id, sender), firstAsk);
    std::lock_guard<std::mutex> lock(tableMutex_);
    // Looked up afresh, because the lock was released during the request and an older iterator
    // might no longer be valid.
    const auto entry = services_.find(service.id);
    if (entry != services_.end()) {
        entry->second.interrogationDropped = request.outcome == ServiceInterrogations::Request::kDropped;
    }
    // A waiting one that gave way is asked for again at its device's next
    // NOTIFY.
    const auto gone = services_.find(request.gaveWay);
    if (!request.gaveWay.empty() && gone != services_.end()) {
        gone->second.interrogationDropped = true;
    }
}

// Handles one channel announcement. A known channel only gets a new expiry and a rediscovery call;
// a new one is built and recorded.
bool DiscoveryManager::processCistechPacket(ReferencedBuffer& buffer) {
    const std::optional<Discovery::CistechChannel> channel =
        Discovery::readCistechPacket({buffer.data().data(), buffer.data().length()},
                                     {buffer.peerAddress().data(), buffer.peerAddress().length()}, this, &lines_);
    if (!channel) {
        return true;
    }
    // An age timeout of zero or less makes the channel expire at the next housekeeping pass.
    const std::uint64_t expiryMs = expiryAfterMs(now(), configuration_.cistech.ageTimeoutMs);
    {
        // A channel already known keeps its record as first built; only its
        // expiry moves.
        std::lock_guard<std::mutex> lock(tableMutex_);
        const auto known = assets_.find(channel->id);
        if (known != assets_.end()) {
            known->second.expiryMs = expiryMs;
            lines_.write(ILogger::kDebug, kTag, "{%p} rediscovered asset [%s]", static_cast<void*>(this),
                         Utils::escapedForLog(channel->id).c_str());
            if (listener_ != nullptr) {
                listener_->onAssetRediscovered(known->second.asset.group.id.c_str(), known->second.json.c_str());
            }
            return true;
        }
    }
    // The lock above has ended by now, as recordAssets needs it. The empty service id keeps the
    // channel apart from any service's removal, and the sender is what it counts against.
    recordAssets({Discovery::makeCistechAsset(*channel)}, expiryMs, std::string(), channel->sender);
    return true;
}

// Reads one SAP datagram, logs what was odd about it and records its groups. False is returned
// only when the header was refused; a refusal for another reason still gives true.
bool DiscoveryManager::processSapPacket(ReferencedBuffer& buffer) {
    const Discovery::SapReading reading =
        Discovery::readSapAdvert(buffer.data().data(), buffer.data().length(), sapSharedText_);
    if (reading.digestUnavailable) {
        lines_.write(ILogger::kError, kTag, "could not setup digester for sap/sdp advert");
    }
    // Notes are logged whatever the result, so an accepted advert can produce warnings too.
    for (const Discovery::SapNote& note : reading.notes) {
        lines_.writeKind(note.kind, ILogger::kWarning, kTag, "{%p} %s [%s]", static_cast<void*>(this), note.kind,
                         Utils::escapedForLog(note.line).c_str());
    }
    if (reading.result == Discovery::SapReading::kRefused) {
        lines_.writeKind(reading.refusal, ILogger::kWarning, kTag, "{%p} %s", static_cast<void*>(this),
                         reading.refusal);
        return !reading.headerRefused;
    }
    if (reading.result == Discovery::SapReading::kAccepted && !reading.groups.empty()) {
        // A UDP connection keeps every datagram's sender; one without (a
        // transport that has none to give) counts against nobody.
        Discovery::DatagramSender sender;
        // The result is not needed: on failure the sender's text stays empty, and the groups are
        // recorded under that empty holder.
        Discovery::readDatagramSender({buffer.peerAddress().data(), buffer.peerAddress().length()}, sender);
        std::lock_guard<std::mutex> lock(tableMutex_);
        recordDiscoveredGroupsLocked(reading.groups, sender.text);
    }
    return true;
}

// Enters or updates each advertised group and reports it. One that finds no room is skipped
// without stopping the others.
void DiscoveryManager::recordDiscoveredGroupsLocked(
    const std::vector<ConfigurationObjects::OndrixDiscoveredGroup>& groups, const std::string& sender) {
    const std::uint64_t nowMs = now();
    for (const ConfigurationObjects::OndrixDiscoveredGroup& group : groups) {
        auto it = discoveredGroups_.find(group.id);
        const bool isNew = it == discoveredGroups_.end();
        if (isNew) {
            if (!makeRoomForGroupLocked(group.id, sender)) {
                continue;
            }
            // The group is held by the address that made it; a later
            // advert of another node changes its values only (the last
            // speaker wins).
            it = discoveredGroups_.emplace(group.id, DiscoveredGroupRecord{}).first;
            it->second.sender = sender;
            groupShares_.add(group.id, sender);
        }
        DiscoveredGroupRecord& record = it->second;
        record.group = group;
        record.json = group.serialize(-1);
        // Every advert renews the expiry, whichever node sent it.
        record.expiryMs = expiryAfterMs(nowMs, configuration_.sap.ageTimeoutMs);
        lines_.write(ILogger::kDebug, kTag, "{%p} %s group [%s]", static_cast<void*>(this),
                     isNew ? "discovered" : "rediscovered", Utils::escapedForLog(group.id).c_str());
        if (listener_ != nullptr) {
            (listener_->*(isNew ? &IDiscoveryListener::onGroupDiscovered : &IDiscoveryListener::onGroupRediscovered))(
                group.id.c_str(), record.json.c_str());
        }
        // With alwaysAdvertise set, our own adverts keep their schedule whatever others send.
        if (configuration_.sap.advertising.alwaysAdvertise) {
            continue;
        }
        auto own = adverts_.find(group.id);
        if (own != adverts_.end() && own->second.sapIntervalMs != 0) {
            lines_.write(ILogger::kDebug, kTag,
                         "{%p} advertised group %s is advertised by another - optimizing our own advertisement",
                         static_cast<void*>(this), Utils::escapedForLog(group.id).c_str());
            // Pushes our next advert back by a fresh randomised interval. As long as another node
            // advertises the group often enough, ours keeps being delayed; once it falls silent,
            // ours goes out when that time is reached.
            own->second.nextSapMs = nowMs + randomizedAdvertisingInterval(own->second.sapIntervalMs);
        }
    }
}
