// The connection detail of a relay link's events (connecting, pausing before
// the next attempt, connected, disconnected, round trip), which the host gets
// as {"veskapointConnectionDetail": {...}}. A report record: written only,
// never read. Hosts read the text with its keys in the order of the table
// (the link's five keys first, then the event's), so its writer keeps that
// order and the record has no to_json: a sorted text would differ.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Why a relay link pauses or went down ("reason"). The key's meaning in
// VeskapointConnectionDetail.cpp names each number.
enum ConnectionDetailReason : std::int32_t {
    cdrNetworkNotAvailable = 1,
    cdrPausing = 2,
    // The link is stopping, or its established connection ended.
    cdrStoppingOrEnded = 3,
    // No usable address for the relay member's host.
    cdrNoAddress = 4,
    cdrConnectTimedOut = 5,
    cdrConnectFailed = 6,
    // TLS set-up or handshake failed on one address.
    cdrTlsFailed = 7,
};

class VeskapointConnectionDetail : public ConfigurationObjectBase {
public:
    // Makes `target` {"veskapointConnectionDetail": {...}}, the keys in the
    // table's order.
    void writeWrapped(nlohmann::ordered_json& target) const;

    // The link's identifier.
    std::string internalId;
    // The active target of the relay member the link uses.
    std::string host;
    std::int32_t port = 0;
    // "tcp", "wss", "quic" or "(unknown)".
    std::string protocol;
    std::string path;

    // The keys below are written only with their flag set.
    bool withMsToNextConnectionAttempt = false;
    std::int32_t msToNextConnectionAttempt = 0;
    bool withReason = false;
    ConnectionDetailReason reason{};
    bool withConnectMs = false;
    std::uint64_t connectMs = 0;
    // rtMs, rating and serverProcessingMs, together.
    bool withRoundtrip = false;
    std::uint32_t rtMs = 0;
    std::uint32_t rating = 0;
    // -1 when the relay did not say.
    float serverProcessingMs = -1.0f;
};

}  // namespace ConfigurationObjects
