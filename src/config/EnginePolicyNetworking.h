// The engine policy's "networking" section and the entries of its "rtpMap":
// the network interface, multicast and relay-link settings, UDP streaming
// beside relay links, the engine's RTP profile, and codec to payload type
// mapping. None of these records is exchanged as a text of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/QosPriority.h"
#include "config/RtpProfile.h"

namespace ConfigurationObjects {

// Address families a relay link resolves and tries, in order. Any other value
// yields no address (the link logs it and pauses before its next attempt).
enum AddressResolutionPolicy : std::int32_t {
    arpIpv4Only = 4,
    arpIpv6Only = 6,
    arpIpv4ThenIpv6 = 46,
    arpIpv6ThenIpv4 = 64,
};

// Media over UDP beside the relay links. The record keeps what was read; the
// engine core corrects out-of-range values when streaming is enabled.
class EngineNetworkingVpUdpStreaming : public ConfigurationObjectBase {
public:
    // No sample values; the record does not enter documenting mode either.
    void initForDocumenting() override {}

    bool enabled = false;
    std::int32_t port = 0;
    std::int32_t keepaliveIntervalSecs = 15;
    QosPriority priority = qpDefault;
    std::int32_t ttl = 64;
};

class EnginePolicyNetworking : public ConfigurationObjectBase {
public:
    // Every member, nested records included, back to its constructed value.
    void clear();

    // Interface used when a setting names none. The C interface fills it in
    // when it is empty, before the policy reaches the engine core.
    std::string defaultNic;
    // Seconds between rejoins of multicast groups.
    std::int32_t multicastRejoinSecs = 8;
    // Interval of the round-trip test on each relay link, ms.
    std::int32_t veskapointRtTestIntervalMs = 60000;
    bool logRtpJitterBufferStats = false;
    bool preventMulticastFailover = false;
    // The interface chosen for an empty "defaultNic" must support multicast.
    bool requireMulticast = true;
    EngineNetworkingVpUdpStreaming vpUdpStreaming;
    // When the section is read with an "rtpProfile" key, the profile's own
    // reader defaults apply ("jitterMinMs" 20); otherwise it keeps 100.
    RtpProfile rtpProfile;
    AddressResolutionPolicy addressResolutionPolicy = arpIpv6ThenIpv4;
};

// One element of the policy's "rtpMap": the RTP payload type that carries one
// of the engine's codec types. A freshly constructed entry is the reader's
// starting point.
class RtpMapEntry : public ConfigurationObjectBase {
public:
    // Codec type name, e.g. "ctOpus8000".
    std::string name;
    // The engine's codec type number, as in the transmit audio settings.
    std::int32_t ondrixType = -1;
    std::int32_t rtpPayloadType = -1;
};

// The map the engine core uses when the policy's "rtpMap" is empty, read with
// the element reader from its JSON form.
std::vector<RtpMapEntry> builtInRtpMap();

void from_json(const nlohmann::json& source, EngineNetworkingVpUdpStreaming& record);
void to_json(nlohmann::json& target, const EngineNetworkingVpUdpStreaming& record);
void from_json(const nlohmann::json& source, EnginePolicyNetworking& record);
void to_json(nlohmann::json& target, const EnginePolicyNetworking& record);
void from_json(const nlohmann::json& source, RtpMapEntry& record);
void to_json(nlohmann::json& target, const RtpMapEntry& record);

}  // namespace ConfigurationObjects
