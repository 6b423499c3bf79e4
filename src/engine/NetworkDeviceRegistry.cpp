/*
 * Keeps a mutex-guarded map from 16-bit ids to network devices. add() builds and checks a device
 * before taking the lock, then picks its id and files it in one locked step. findByName() hands
 * out copies of the transport pointer and id, while remove() and the destructor give up the map's
 * reference.
 */
#include "engine/NetworkDeviceRegistry.h"

#include <strings.h>

#include "engine/EngineTag.h"
#include "foundation/Logger.h"

NetworkDeviceRegistry::~NetworkDeviceRegistry() {
    for (auto& [id, device] : devices_) {
        device->release();
    }
}

std::int32_t NetworkDeviceRegistry::add(const char* descriptorJson, HostTransportFunction transport) {
    auto* device = new RegistryNetworkDevice;
    // This reference passes to the map on success; each failure path below releases it instead.
    device->addRef();
    if (!device->descriptor.deserialize(descriptorJson)) {
        device->release();
        LOGE(kEngineTag, "cannot parse network device descriptor JSON configuration");
        return -2;
    }
    // Every later call of the device would go through this pointer.
    if (transport == nullptr) {
        device->release();
        LOGE(kEngineTag, "cannot register a network device without a transport function");
        return -2;
    }
    device->transport = transport;

    std::int32_t id = -1;
    {
        // Search and insertion share one lock, so two threads registering at once cannot take the
        // same id.
        std::lock_guard<std::mutex> lock(mutex_);
        // At most one pass over the whole id space: a full registry ends.
        for (std::uint32_t attempt = 0; attempt <= 0x10000u; ++attempt) {
            if (++counter_ <= 0) {
                counter_ = 1;
            }
            // A counter of 65536 gives 0 and is passed over; 65537 gives 1, and if 1 is still
            // registered the next turn tries 2.
            const auto candidate = static_cast<std::uint16_t>(counter_ & 0xffff);
            if (candidate != 0 && devices_.count(candidate) == 0) {
                id = candidate;
                break;
            }
        }
        if (id > 0) {
            device->descriptor.deviceId = id;
            devices_[static_cast<std::uint16_t>(id)] = device;
        }
    }
    if (id < 0) {
        device->release();
        LOGE(kEngineTag, "no free network device id");
        return -2;
    }
    LOGD(kEngineTag, "networkDeviceRegister returning an id of %d", id);
    return id;
}

std::int32_t NetworkDeviceRegistry::remove(std::uint16_t deviceId) {
    RegistryNetworkDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(deviceId);
        if (it == devices_.end()) {
            return 0;
        }
        device = it->second;
        devices_.erase(it);
    }
    // Released after the lock has gone, so nothing the release runs holds up the registry.
    device->release();
    return 0;
}

bool NetworkDeviceRegistry::findByName(const std::string& name, HostTransportFunction& transport,
                                       std::uint16_t& deviceId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Names may repeat, as add() does not compare them. Without a match both outputs keep their
    // old values.
    for (const auto& [id, device] : devices_) {
        if (strcasecmp(device->descriptor.name.c_str(), name.c_str()) == 0) {
            transport = device->transport;
            deviceId = id;
            return true;
        }
    }
    return false;
}
