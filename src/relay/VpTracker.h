// Relay cluster members as the relay link keeps them: for each member its
// configuration with the time-outs resolved, the CA certificates it trusts,
// and the connection targets (host, port, path, transport) derived from its
// address; and the test whether two clusters can share one link.
//
// Trackers are built on the engine's thread before the link starts; after
// that only the connection thread writes the target, flag and deadline
// fields, and "leafQ" reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/Veskapoint.h"
#include "crypto/Certificates.h"

struct LeafConnectionTarget {
    std::string host;
    std::int32_t port = 0;
    std::string path;
    // WebSocket subprotocols offered after the relay's own.
    std::string additionalProtocols;
    // A LeafTransport value.
    std::int32_t transport = 0;
    bool inUse = false;

    // Texts empty; port, transport and inUse 0.
    void clear();
};

enum LeafTransport : std::int32_t { ltTcp = 0, ltWss = 1, ltQuic = 2 };

class LeafVpTracker {
public:
    LeafVpTracker() = default;
    // Frees caCertificates.
    ~LeafVpTracker();
    LeafVpTracker(const LeafVpTracker&) = delete;
    LeafVpTracker& operator=(const LeafVpTracker&) = delete;

    // The member's record with transactionTimeoutMs and connectionTimeoutSecs
    // resolved (at least 1).
    ConfigurationObjects::Veskapoint configuration;
    // Owned; loaded from configuration.caCertificates.
    CertificateVector caCertificates;
    // Monotonic ms; the connection thread's rollover deadline for the member.
    std::uint64_t rolloverDeadlineMs = 0;
    LeafConnectionTarget primary;
    LeafConnectionTarget alternate;
    // The alternate target (a redirect) is the active one.
    bool useAlternate = false;
    // The alternate target has failed to connect.
    bool alternateFailed = false;

    // The alternate when useAlternate is set, else the primary.
    const LeafConnectionTarget& active() const;
    const std::string& activeHost() const;
    std::int32_t activePort() const;
    const std::string& activePath() const;
    const std::string& activeAdditionalProtocols() const;
    // "tcp", "wss", "quic", or "(unknown)" for any other transport value.
    const char* activeProtocolName() const;
    bool isWss() const;
    bool isQuic() const;
    // Clears the alternate target, useAlternate and alternateFailed.
    void clearAlternate();
};

// Appends one tracker per member of `cluster` to `out`, in cluster order,
// logging (tag "Leaf") what it falls back on. False with an error line for a
// cluster without members, a protocol outside 0..2, a URL scheme that is
// unknown or conflicts with the protocol, a URL without a host or a port
// above 65535; the trackers built before the refusal stay in `out`.
bool buildLeafTrackers(const ConfigurationObjects::VeskapointCluster& cluster,
                       std::vector<std::unique_ptr<LeafVpTracker>>& out);

// True when both clusters have the same strategy and the same members in any
// order: equal address text, port, protocol, path, certificate and key,
// verifyPeer, allowSelfSignedCertificate, CA texts (as a set with counts),
// time-outs, disableMessageSigning, TCP priority and sni. rolloverSecs, the
// cluster's own time-outs, the TCP TTL and additionalProtocols do not count.
bool isSameLeafCluster(const ConfigurationObjects::VeskapointCluster& own,
                       const ConfigurationObjects::VeskapointCluster& other);
