// The engine's side of discovery: the discovery manager made at
// initialisation and set up at every start from the policy, its
// housekeeping, the adverts of joined groups, the services the host
// reports, and the relay of what discovery finds (IDiscoveryListener).
#include "discovery/DiscoveryManager.h"
#include "engine/Engine.h"
#include "engine/EngineTag.h"
#include "engine/EngineVersion.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"

namespace {

// Discovery ages its tables and sends its due adverts at most this often.
constexpr std::uint64_t kDiscoveryHousekeepingMs = 10000;

// A std::string built from a null pointer is undefined behaviour, so null becomes the empty string
// here. The tasks below can then capture whatever the host or the manager passed.
std::string textOf(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

// Only wires the manager up; configuring and starting it is left to setupDiscovery. An earlier
// manager is stopped before its reference is replaced, so it does not go on calling this engine
// beside the new one.
void Engine::createDiscoveryManager() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (discoveryManager_) {
        discoveryManager_->stop();
    }
    discoveryManager_ = RefPtr<DiscoveryManager>(new DiscoveryManager);
    discoveryManager_->setExecutor(engineMainQ_.get());
    discoveryManager_->setDocumentExecutor(slowIo_.get());
    // The engine gives itself for both roles, so what the manager finds comes back through the
    // onAsset and onGroup methods further down.
    discoveryManager_->setDatagramFactory(this);
    discoveryManager_->setListener(this);
    discoveryManager_->setMulticastRejoinSecs(policy_.networking.multicastRejoinSecs);
    discoveryManager_->setNodeId(identity_.nodeId);
    discoveryManager_->setToolName(std::string("Ondrix Engine ") + kEngineVersion);
    // Zero makes the first housekeeping due as soon as the clock passed in reads 10000 or more: at
    // nowMs 25000 the difference is 25000 and it runs on the first check, at 4000 it waits.
    lastDiscoveryHousekeepingMs_ = 0;
}

// Afterwards discoveryManager_ is null. Tasks that were queued before still run, which is why each
// of them tests the pointer again instead of relying on a test made when it was posted.
void Engine::releaseDiscoveryManager() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (discoveryManager_) {
        discoveryManager_->stop();
        discoveryManager_.reset();
    }
}

void Engine::setupDiscovery() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (!discoveryManager_) {
        return;
    }
    // A copy, because the defaults filled in below must not end up in policy_. Each start then
    // derives them afresh, and a changed default interface or certificate takes effect at the next
    // one.
    ConfigurationObjects::DiscoveryConfiguration discovery = policy_.discovery;
    if (!discovery.koravel.enabled && !discovery.ssdp.enabled && !discovery.sap.enabled && !discovery.cistech.enabled &&
        !discovery.trellisware.enabled) {
        LOGI(kEngineTag, "discovery has been disabled");
        return;
    }
    const std::string& defaultNic = policy_.networking.defaultNic;
    // Only an empty name is filled in. With a default of "eth0", an empty ssdp name becomes "eth0"
    // while a sap name of "wlan0" stays. The pointers lead into the local copy, not into the
    // policy.
    for (std::string* nic : {&discovery.koravel.interfaceName, &discovery.ssdp.interfaceName,
                             &discovery.sap.interfaceName, &discovery.cistech.interfaceName}) {
        if (nic->empty()) {
            *nic = defaultNic;
        }
    }
    auto& koravel = discovery.koravel.security;
    // Certificate and key are replaced as a pair even if just one is missing: a configured
    // certificate with an empty key gives way to the engine's certificate too, since a key from
    // another source would not match it.
    if (discovery.koravel.enabled && (koravel.certificate.empty() || koravel.key.empty())) {
        koravel.certificate = policy_.security.certificate.certificate;
        koravel.key = policy_.security.certificate.key;
        LOGI(kEngineTag, "assigned engine default certificate and key for koravel discovery");
    }
    discoveryManager_->setMulticastRejoinSecs(policy_.networking.multicastRejoinSecs);
    // The pointer is to a local that ends with this method. The manager is started only if it
    // accepts the configuration.
    if (discoveryManager_->configure(&discovery)) {
        discoveryManager_->start();
    }
}

// Keeps the manager, so that setupDiscovery can configure and start the same one again;
// releaseDiscoveryManager also gives it up.
void Engine::stopDiscovery() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (discoveryManager_) {
        discoveryManager_->stop();
    }
}

void Engine::discoveryHousekeepingIfDue(std::uint64_t nowMs) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    // With the last run at 20000, a call at 29999 gives 9999 and does nothing, one at 30000 runs.
    // The subtraction is unsigned, so a nowMs below the last one wraps to a huge value and counts
    // as due.
    if (discoveryManager_ && nowMs - lastDiscoveryHousekeepingMs_ >= kDiscoveryHousekeepingMs) {
        // Taken from the clock and not advanced by the interval, so a late call is followed by a
        // full interval and not by a burst of runs to catch up.
        lastDiscoveryHousekeepingMs_ = nowMs;
        discoveryManager_->performHouseKeeping();
    }
}

void Engine::advertiseGroup(const std::string& id, std::int32_t type, const std::string& rxAddress, std::int32_t rxPort,
                            const std::string& txAddress, std::int32_t txPort) {
    LOGD(kEngineTag, "{%p} advertiseGroup %s", static_cast<void*>(this), Utils::escapedForLog(id).c_str());
    engineMainQ_->submit("advertiseGroup", [this, id, type, rxAddress, rxPort, txAddress, txPort] {
        // The group is looked up when the task runs: one deleted between the call and the task is
        // not advertised.
        if (discoveryManager_ && getGroup(id) != nullptr) {
            discoveryManager_->advertiseGroup(id, type, rxAddress, rxPort, txAddress, txPort);
        }
    });
}

void Engine::unadvertiseGroup(const std::string& id) {
    LOGD(kEngineTag, "{%p} unadvertiseGroup %s", static_cast<void*>(this), Utils::escapedForLog(id).c_str());
    // No group lookup here, unlike advertiseGroup: the advert must be withdrawn even when the
    // group is already gone.
    engineMainQ_->submit("unadvertiseGroup", [this, id] {
        if (discoveryManager_) {
            discoveryManager_->unadvertiseGroup(id);
        }
    });
}

// Both texts are copied before the method returns, as the caller's pointers need not outlive the
// call. The same holds for the two methods that follow.
void Engine::platformServiceDiscovered(const char* serviceId, const char* json) {
    engineMainQ_->submit("platformServiceDiscovered", [this, id = textOf(serviceId), text = textOf(json)] {
        if (discoveryManager_) {
            discoveryManager_->platformServiceDiscovered(id, text);
        }
    });
}

void Engine::platformServiceRediscovered(const char* serviceId, const char* json) {
    engineMainQ_->submit("platformServiceRediscovered", [this, id = textOf(serviceId), text = textOf(json)] {
        if (discoveryManager_) {
            discoveryManager_->platformServiceRediscovered(id, text);
        }
    });
}

void Engine::platformServiceUndiscovered(const char* serviceId) {
    engineMainQ_->submit("platformServiceUndiscovered", [this, id = textOf(serviceId)] {
        if (discoveryManager_) {
            discoveryManager_->platformServiceUndiscovered(id);
        }
    });
}

// --- IDiscoveryListener ---

void Engine::onAssetDiscovered(const char* id, const char* json) {
    // An asset takes the path of the group event of the same name, which posts it to
    // "engineMainQ". The null extra arrives at the subscriber as an empty string.
    onGroupAssetDiscovered(id, json, nullptr);
}

void Engine::onAssetRediscovered(const char* id, const char* json) {
    onGroupAssetRediscovered(id, json, nullptr);
}

void Engine::onAssetUndiscovered(const char* id, const char* json) {
    onGroupAssetUndiscovered(id, json, nullptr);
}

// One line for each entry the discovered-group table takes or loses (the
// table is capped per sender), and the repeats' once per interval.
void Engine::onGroupDiscovered(const char* id, const char* json) {
    // Discovered groups, unlike assets, are just logged: no task is posted and the group
    // subscriber is not told.
    LOGD(kEngineTag, "onGroupDiscovered %s = [%s]", Utils::escapedForLog(textOf(id)).c_str(),
         Utils::jsonForLog(textOf(json)).c_str());
}

void Engine::onGroupRediscovered(const char* id, const char* json) {
    discoveryLines_.write(ILogger::kDebug, kEngineTag, "onGroupRediscovered %s = [%s]",
                          Utils::escapedForLog(textOf(id)).c_str(), Utils::jsonForLog(textOf(json)).c_str());
}

void Engine::onGroupUndiscovered(const char* id, const char* json) {
    LOGD(kEngineTag, "onGroupUndiscovered %s = [%s]", Utils::escapedForLog(textOf(id)).c_str(),
         Utils::jsonForLog(textOf(json)).c_str());
}

void Engine::onForwardKoravelQueryToActiveDiscoveryManager(const char* document, const char* serviceId) {
    // The document is only passed on here: the manager reads it on "slowIo".
    engineMainQ_->submit("onForwardKoravelQueryToActiveDiscoveryManager",
                         [this, text = textOf(document), id = textOf(serviceId)]() mutable {
                             if (discoveryManager_) {
                                 // The document is moved out of the task, which spares a second
                                 // copy of it; the lambda has to be mutable for that.
                                 discoveryManager_->processKoravelQuery(std::move(text), id);
                             }
                         });
}

void Engine::onForwardTrelliswareQueryToActiveDiscoveryManager(const char* configuration, const char* voiceGateway,
                                                               const char* serviceId) {
    engineMainQ_->submit(
        "onForwardTrelliswareQueryToActiveDiscoveryManager",
        [this, first = textOf(configuration), second = textOf(voiceGateway), id = textOf(serviceId)]() mutable {
            if (discoveryManager_) {
                discoveryManager_->processTrelliswareQuery(std::move(first), std::move(second), id);
            }
        });
}
