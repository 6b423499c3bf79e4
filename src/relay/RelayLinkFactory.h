// Making a relay link: what the engine hands a new link, and the factory that
// builds the relay layer's own link from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/EnginePolicyNetworking.h"

class ILeafNotifications;
class IRelayLink;

struct RelayLinkContext {
    // Receives the link's connection events; must outlive the link.
    ILeafNotifications* sink = nullptr;
    // Handed back with every event.
    void* sinkContext = nullptr;
    // The engine's device and node ids (texts the relay sees on registration).
    std::string deviceId;
    std::string nodeId;
    // Address families to resolve relay hosts to: 4, 6, 46 (IPv4 first) or
    // 64 (IPv6 first); anything else resolves nothing.
    std::int32_t ipResolutionPolicy = 64;
    // Limits of the link's buffer pools (outbound frames, received frames);
    // 0: no limit.
    std::uint32_t maxPooledBufferObjects = 0;
    std::uint32_t maxActiveBufferObjects = 0;
    // The shared-key UDP media path as the engine's policy sets it.
    ConfigurationObjects::EngineNetworkingVpUdpStreaming udpStreaming;
    // Whether the platform's network is up now; read before and during every
    // connection attempt. Null: the process-wide flag.
    bool (*networkOnline)() = nullptr;
    // FIPS crypto is active: transports the FIPS module cannot serve (QUIC)
    // stay unavailable.
    bool fipsMode = false;
};

// The relay layer's link for `context`; never null.
std::unique_ptr<IRelayLink> createRelayLink(const RelayLinkContext& context);
