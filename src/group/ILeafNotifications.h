// ILeafNotifications: the events a relay link raises about its own connection
// to the relay cluster, and their receiver (the engine).
//
// Every event carries the raising link, the opaque context the link was made
// with, and the connection detail: an object with one member
// "veskapointConnectionDetail" holding "internalId", "host", "port",
// "protocol" and "path", plus the keys of the event ("msToNextConnectionAttempt",
// "reason", "connectMs"; "rtMs", "rating" and "serverProcessingMs" on a round
// trip report), as config/VeskapointConnectionDetail.h writes it.
//
// Threads: raised on the link's own threads ("leafQ", "leafReader"). A
// receiver copies what it needs and posts; it never blocks, never calls back
// into the link's stream operations, and keeps no reference to `detail`.
#pragma once

#include <nlohmann/json_fwd.hpp>

class IRelayLink;

// The detail keeps its keys in the order they were added: hosts read it as
// text, in that order.
using LeafDetail = nlohmann::ordered_json;

class ILeafNotifications {
public:
    virtual ~ILeafNotifications() = default;

    virtual void onLeafConnecting(IRelayLink* link, void* context, const LeafDetail& detail) = 0;
    virtual void onLeafPausingConnectionAttempt(IRelayLink* link, void* context, const LeafDetail& detail) = 0;
    virtual void onLeafConnected(IRelayLink* link, void* context, const LeafDetail& detail) = 0;
    virtual void onLeafDisconnected(IRelayLink* link, void* context, const LeafDetail& detail) = 0;
    virtual void onLeafRoundtripReport(IRelayLink* link, void* context, const LeafDetail& detail) = 0;
};
