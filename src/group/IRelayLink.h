// IRelayLink: a relay link to a Veskapoint cluster as the groups and the
// engine use it, and IStreamNotifications, the sink of one stream a group
// registers on a link.
//
// One link serves every group whose cluster equals the link's own; each
// group registers one stream on it per join. The engine creates, starts,
// keeps house for and stops links (the management calls); a group only
// registers and unregisters its stream, sends through it and asks whether it
// has drained (the stream calls).
//
// Threads: the management calls and the stream calls come from
// "engineMainQ", except stop, a start behind a stop still under way, and the
// destructor, which the engine calls on a thread of the link's own: a stop
// writes what the link was handed last (its unregistrations) and closes,
// within the link's own bound, and may take that long whatever the relay
// does. None of the stream calls waits for the link's own threads, which a
// relay can keep busy. The IStreamNotifications calls come from the
// link's threads (and reason 2 from unregisterStream's caller); a sink only
// copies what it needs and posts a task, and never calls registerStream or
// unregisterStream from a notification.
#pragma once

#include <cstdint>
#include <string>

class ReferencedBuffer;

namespace ConfigurationObjects {
class VeskapointCluster;
}

class IRelayLink;
class IStreamNotifications;

// What a group registers on a link: the stream's sink and the addresses the
// relay reflects the group's traffic to and from.
struct RelayStreamRegistration {
    // Receives the stream's events and messages; must stay valid until
    // unregisterStream of the stream has returned.
    IStreamNotifications* sink = nullptr;
    // The mission the stream belongs to (the engine's mission id): the
    // registration's "missionId".
    std::string streamKey;
    // The group's id: the registration's "streamId", and the link's log lines.
    std::string label;
    std::string rxAddress;
    std::int32_t rxPort = 0;
    std::string txAddress;
    std::int32_t txPort = 0;
    // Bit 0: forward to the unicast mesh.
    std::int32_t flags = 0;
    std::uint32_t securityLevel = 0;
};

class IStreamNotifications {
public:
    virtual ~IStreamNotifications() = default;

    // The stream of `token` is up on the link's current server.
    virtual void onStreamConnected(IRelayLink* link, std::uint16_t token) = 0;
    // The stream is down; `reason` 0 to 4 (no reason, no link, unregistered,
    // not allowed, general denial).
    virtual void onStreamDisconnected(IRelayLink* link, std::uint16_t token, std::int32_t reason) = 0;
    // One message of the stream; valid only during the call.
    virtual void onStreamMessage(const std::uint8_t* data, std::size_t length) = 0;
};

class IRelayLink {
public:
    virtual ~IRelayLink() = default;

    // Management (the engine).
    // The cluster the link serves, and whether `cluster` equals it.
    virtual bool setCluster(const ConfigurationObjects::VeskapointCluster& cluster) = 0;
    virtual bool isSameCluster(const ConfigurationObjects::VeskapointCluster& cluster) const = 0;
    // Starts the link's threads (waits until they run); true.
    virtual bool start() = 0;
    // Writes the unregistrations handed to the link (within its own bound),
    // then stops every thread and connection; the link may be started again.
    // Never concurrent with start.
    virtual void stop() = 0;
    // Each posts a task to the link's executor and returns.
    virtual void performHouseKeeping() = 0;
    virtual void sendRoundtripRequest() = 0;
    // Whether the platform's network is available.
    virtual void setNetworkConnected(bool connected) = 0;

    // Streams (the groups).
    // Registers a stream and returns its token at once, 0 on failure (no
    // sink, or a stream of the same streamKey and label registered
    // already); the link registers it with its relay later.
    virtual std::uint16_t registerStream(const RelayStreamRegistration& registration) = 0;
    // Ends the stream: its sink hears onStreamDisconnected with reason 2
    // during the call and nothing after it returns. Waits only for a
    // notification of this stream in progress.
    virtual void unregisterStream(std::uint16_t token) = 0;
    // Queues one stream message; the link takes its own reference on
    // `buffer`. `audio` marks media.
    virtual void sendStreamBlob(std::uint16_t token, ReferencedBuffer* buffer, bool audio) = 0;
    // True when nothing handed to sendStreamBlob still waits to be sent, on
    // any of the link's paths.
    virtual bool isOutboundQueueEmpty() = 0;
    // "<host>:<port>" of the server the link uses now.
    virtual std::string getCurrentServerAddress() = 0;
    // The host of the cluster member whose connection the link uses now.
    virtual std::string getCurrentServerHost() = 0;
};
