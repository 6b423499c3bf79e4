#include "engine/RelayLinkRegistry.h"

#include <algorithm>

#include "config/Veskapoint.h"
#include "engine/EngineTag.h"
#include "foundation/Logger.h"
#include "group/IRelayLink.h"
#include "relay/RelayLinkFactory.h"

struct RelayLinkRegistry::Entry {
    std::unique_ptr<IRelayLink> link;
    std::int32_t groupCount = 0;
    std::int32_t userCount = 0;
    // When housekeeping stops the unused link; 0: none.
    std::uint64_t idleDeadlineMs = 0;
};

RelayLinkRegistry::RelayLinkRegistry() = default;

RelayLinkRegistry::~RelayLinkRegistry() {
    stopAll();
}

void RelayLinkRegistry::setFactory(Factory factory) {
    factory_ = std::move(factory);
}

IRelayLink* RelayLinkRegistry::attachGroup(const ConfigurationObjects::VeskapointCluster& cluster,
                                           const RelayLinkContext& context, const std::string& groupId) {
    for (const auto& entry : links_) {
        if (entry->link->isSameCluster(cluster)) {
            LOGD(kEngineTag, "createGroup/incrementing use count for unicast leaf");
            ++entry->groupCount;
            return entry->link.get();
        }
    }
    std::unique_ptr<IRelayLink> link = factory_ ? factory_(context) : createRelayLink(context);
    if (link == nullptr) {
        LOGW(kEngineTag, "createGroup/relay links are not available in this build");
        return nullptr;
    }
    LOGD(kEngineTag, "createGroup/creating unicast leaf");
    if (!link->setCluster(cluster)) {
        LOGE(kEngineTag, "createGroup/the relay link refused the cluster of group '%s'", groupId.c_str());
        return nullptr;
    }
    auto entry = std::make_unique<Entry>();
    entry->link = std::move(link);
    entry->groupCount = 1;
    links_.push_back(std::move(entry));
    return links_.back()->link.get();
}

void RelayLinkRegistry::detachGroup(IRelayLink* link) {
    const auto found =
        std::find_if(links_.begin(), links_.end(), [link](const auto& entry) { return entry->link.get() == link; });
    if (found == links_.end() || --(*found)->groupCount > 0) {
        return;
    }
    LOGD(kEngineTag, "deleteGroup/deleting unicast leaf");
    (*found)->link->stop();
    links_.erase(found);
}

RelayLinkRegistry::Entry* RelayLinkRegistry::find(const IRelayLink* link) const {
    for (const auto& entry : links_) {
        if (entry->link.get() == link) {
            return entry.get();
        }
    }
    return nullptr;
}

void RelayLinkRegistry::acquire(IRelayLink* link) {
    Entry* entry = find(link);
    if (entry == nullptr) {
        return;
    }
    if (++entry->userCount == 1) {
        entry->idleDeadlineMs = 0;
        entry->link->start();
    }
}

void RelayLinkRegistry::release(IRelayLink* link, std::uint64_t nowMs) {
    Entry* entry = find(link);
    if (entry == nullptr) {
        return;
    }
    if (--entry->userCount <= 0) {
        entry->userCount = 0;
        entry->idleDeadlineMs = nowMs + kIdleStopMs;
    }
}

void RelayLinkRegistry::performHousekeeping(std::uint64_t nowMs, std::int32_t roundtripIntervalMs) {
    bool roundtrip = false;
    if (roundtripIntervalMs > 0 && nowMs - lastRoundtripMs_ >= static_cast<std::uint64_t>(roundtripIntervalMs)) {
        lastRoundtripMs_ = nowMs;
        roundtrip = true;
    }
    for (const auto& entry : links_) {
        if (entry->idleDeadlineMs == 0) {
            entry->link->performHouseKeeping();
            if (roundtrip) {
                entry->link->sendRoundtripRequest();
            }
        } else if (nowMs >= entry->idleDeadlineMs) {
            LOGD(kEngineTag, "housekeeper stopping unicast link");
            entry->idleDeadlineMs = 0;
            entry->link->stop();
        }
    }
}

void RelayLinkRegistry::setNetworkConnected(bool connected) {
    for (const auto& entry : links_) {
        entry->link->setNetworkConnected(connected);
    }
}

void RelayLinkRegistry::stopAll() {
    for (const auto& entry : links_) {
        entry->link->stop();
    }
    links_.clear();
}
