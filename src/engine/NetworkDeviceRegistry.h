// The network devices the host registered, each with its transport
// function, by the 16-bit device id the registry assigns. Separate from the
// audio devices: the two number their devices independently.
//
// Threads: registration and removal come from the host's threads, look-ups
// from "engineMainQ" (the datagram-connection factory); one mutex guards the
// map and the counter. Log tag "Engine".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "config/NetworkDeviceDescriptor.h"
#include "engine/HostTransportFunction.h"
#include "foundation/ReferenceCountedObject.h"

// One registered device: its descriptor (deviceId set to the assigned id)
// and the host's transport function.
class RegistryNetworkDevice : public ReferenceCountedObject {
public:
    ConfigurationObjects::NetworkDeviceDescriptor descriptor;
    HostTransportFunction transport = nullptr;
};

class NetworkDeviceRegistry {
public:
    NetworkDeviceRegistry() = default;
    // Releases every entry.
    ~NetworkDeviceRegistry();
    NetworkDeviceRegistry(const NetworkDeviceRegistry&) = delete;
    NetworkDeviceRegistry& operator=(const NetworkDeviceRegistry&) = delete;

    // Reads the NetworkDeviceDescriptor JSON and files the device under the
    // next free id (the counter's low 16 bits, never 0). The id, or -2 with
    // an error line for a text that does not parse, a null transport
    // function, or a registry with no free id.
    std::int32_t add(const char* descriptorJson, HostTransportFunction transport);

    // Removes and releases the entry; an unknown id is ignored. 0.
    std::int32_t remove(std::uint16_t deviceId);

    // The device of the lowest id whose name equals `name` without regard
    // to case: its transport function and id. False when none does.
    bool findByName(const std::string& name, HostTransportFunction& transport, std::uint16_t& deviceId) const;

private:
    mutable std::mutex mutex_;
    // Guarded by mutex_; one reference per entry.
    std::map<std::uint16_t, RegistryNetworkDevice*> devices_;
    std::int32_t counter_ = 0;
};
