// The detail of a group's connection events (connected, connect failed,
// disconnected), sent to the host in wrapped form. A report record: written
// only, never read.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Which path of a group a connection event is about.
enum GroupConnectionType : std::int32_t {
    // Not filled in.
    gctNone = 0,
    // The group's own datagram transport: multicast or unicast sockets, or an
    // application transport.
    gctDirect = 1,
    // A relay link (Veskapoint).
    gctRelay = 2,
};

class GroupConnectionDetail : public ConfigurationObjectBase {
public:
    // {"groupConnectionDetail":{...}}; "{}" when writing fails.
    std::string serializeWrapped(int indent) const;

    std::string id;
    GroupConnectionType connectionType = gctNone;
    // The datagram transport's description (empty without one) or the relay
    // link's identifier.
    std::string peer;
    // A direct connection standing in for a group configured for a relay link.
    bool asFailover = false;
    // For a relay link that went down: "NoReason", "NoLink", "Unregistered",
    // "NotAllowed" or "GeneralDenial"; empty otherwise.
    std::string reason;
};

void to_json(nlohmann::json& target, const GroupConnectionDetail& record);

}  // namespace ConfigurationObjects
