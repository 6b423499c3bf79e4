// The engine's network devices and its datagram-connection factory.
#include "engine/AppTransport.h"
#include "engine/Engine.h"
#include "engine/NetworkDeviceRegistry.h"
#include "net/UdpSocketConnection.h"

// Registration calls go straight to the device registry, and the connection factory looks up there
// the named transport that a new connection is to use.
std::int32_t Engine::networkDeviceRegister(const char* descriptorJson, HostTransportFunction transport) {
    return networkDevices_->add(descriptorJson, transport);
}

std::int32_t Engine::networkDeviceUnregister(std::uint16_t deviceId) {
    return networkDevices_->remove(deviceId);
}

IDatagramSocketConnection* Engine::createDatagramSocketConnection(const char* appTransportName,
                                                                  const char* connectionName, std::int32_t itemKind,
                                                                  IPacketReceiver* owner, std::uint64_t context) {
    // No name means an ordinary UDP socket. An unknown name gives null instead of falling back to
    // UDP, so callers must check; otherwise they receive a raw pointer to a new object.
    if (appTransportName == nullptr || appTransportName[0] == '\0') {
        return new UdpSocketConnection(connectionName, itemKind, owner, context);
    }
    HostTransportFunction transport = nullptr;
    std::uint16_t deviceId = 0;
    if (!networkDevices_->findByName(appTransportName, transport, deviceId)) {
        return nullptr;
    }
    return new AppTransport(connectionName, itemKind, owner, context, transport, deviceId);
}
