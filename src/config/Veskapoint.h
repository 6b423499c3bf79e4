// Relay link settings of a group definition: one relay server (Veskapoint),
// an ordered list of them with the strategy the relay link works through it
// by (VeskapointCluster), and the QoS priority and TTL of a transmitting
// socket (NetworkTxOptions for the group's datagrams, TcpNetworkTxOptions for
// a Veskapoint's TCP socket). They travel only inside the group definition.
//
// The records keep whatever they read; the relay link and the engine deal
// with values they cannot use (a protocol above 2, a time-out below 1, an
// empty certificate) where they use them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/EnginePolicyInternals.h"
#include "config/NetworkAddress.h"
#include "config/QosPriority.h"

namespace ConfigurationObjects {

// QoS class and time-to-live of a group's transmitting datagram sockets.
// Reading resets to priority qpDefault and ttl 1 and takes those as defaults.
class NetworkTxOptions : public ConfigurationObjectBase {
public:
    // No sample values; the record does not enter documenting mode either.
    void initForDocumenting() override {}

    QosPriority priority = qpDefault;
    // Hop limit; below 1 the socket keeps the system's value.
    std::int32_t ttl = 1;
};

// The same for the TCP socket of a relay link, whose ttl defaults to -1 (the
// system's value). Written by the NetworkTxOptions writer.
class TcpNetworkTxOptions : public NetworkTxOptions {
public:
    TcpNetworkTxOptions() { ttl = -1; }
};

// Transport of a relay link. The relay link refuses other values; with
// vppWebSocket or vppQuic a URL scheme in the address must agree, with vppTcp
// the scheme decides.
enum VeskapointProtocol : std::int32_t {
    // TLS over TCP.
    vppTcp = 0,
    // WebSocket over TLS.
    vppWebSocket = 1,
    vppQuic = 2,
};

// One relay server. Read only as an element of a "veskapoints" array: "host"
// is required, so an element without it leaves the whole array as it was.
//
// "verifyPeer" is true after construction, after clear() and as the reader's
// default: a record built in code verifies its server unless told otherwise.
class Veskapoint : public ConfigurationObjectBase {
public:
    // Every member to its constructed value.
    void clear();

    // A host name, an IP address or a URL whose scheme ("tcp", "wss", "https",
    // "quic") may name the transport. A port below 1 (and none in the URL)
    // means the transport's default.
    NetworkAddress host;
    // Client certificate and its private key (PEM or references). When either
    // is empty the engine puts its own default pair into both.
    std::string certificate;
    std::string certificateKey;
    bool verifyPeer = true;
    bool allowSelfSignedCertificate = false;
    // Empty: the engine's default CA certificates.
    std::vector<std::string> caCertificates;
    // Below 1: the cluster's value.
    std::int32_t transactionTimeoutMs = 0;
    bool disableMessageSigning = false;
    // Below 1: the cluster's value.
    std::int32_t connectionTimeoutSecs = 0;
    TcpNetworkTxOptions tcpTxOptions;
    // Server name for the TLS server-name indication.
    std::string sni;
    VeskapointProtocol protocol = vppTcp;
    // Request path of the WebSocket upgrade when the address URL gives none.
    std::string path;
    // Further WebSocket subprotocols offered after "vkl-veskapoint-v1".
    std::string additionalProtocols;
};

// Relay servers in order of preference, index 0 first. Reset by its reader and
// by the owning group's clear().
class VeskapointCluster : public ConfigurationObjectBase {
public:
    ClusterConnectionStrategy connectionStrategy = ccsRollover;
    std::vector<Veskapoint> veskapoints;
    // Seconds spent on one entry before moving on; below 1: 10.
    std::int32_t rolloverSecs = 10;
    // Defaults for entries whose own values are below 1; below 1 here: the
    // engine policy's values.
    std::int32_t connectionTimeoutSecs = 5;
    std::int32_t transactionTimeoutMs = 10000;
};

void from_json(const nlohmann::json& source, NetworkTxOptions& record);
void from_json(const nlohmann::json& source, TcpNetworkTxOptions& record);
void to_json(nlohmann::json& target, const NetworkTxOptions& record);
void from_json(const nlohmann::json& source, Veskapoint& record);
void to_json(nlohmann::json& target, const Veskapoint& record);
void from_json(const nlohmann::json& source, VeskapointCluster& record);
void to_json(nlohmann::json& target, const VeskapointCluster& record);

}  // namespace ConfigurationObjects
