/*
 * Maps a group's relay servers and its socket options to and from JSON. A cluster holds an ordered
 * list of servers, and each server holds its own TCP options, so reading a cluster descends
 * through the tables for all three levels. As in a record's other uses, one constexpr table drives
 * reading, writing and the catalog entry. The time-outs form a chain: a server's value below 1
 * yields to the cluster's, and a cluster's value below 1 yields to the engine policy's.
 */
#include "config/Veskapoint.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Cluster = VeskapointCluster;

// clang-format off
constexpr auto kTxOptionsSchema = recordSchema<NetworkTxOptions>(
    optionalField("priority", &NetworkTxOptions::priority, qpDefault)
        .means("QoS class: 0 best effort, 1 assured, 2 expedited, 3 default (marked as expedited)."),
    optionalField("ttl", &NetworkTxOptions::ttl, 1)
        .means("Hop limit; below 1 the socket keeps the system's value."));

// Same keys and members as the table above, reached through the base class, but with another ttl
// default. Routers do not forward a packet whose hop limit of 1 is used up, which would confine a
// TCP link to the local network, so -1 leaves the system's value in place.
constexpr auto kTcpTxOptionsSchema = recordSchema<TcpNetworkTxOptions>(
    optionalField("priority", &NetworkTxOptions::priority, qpDefault),
    optionalField("ttl", &NetworkTxOptions::ttl, -1)
        .means("Hop limit; below 1 the socket keeps the system's value."));

// "host" is the only required field in these tables. Both time-outs default to 0, which means "not
// set here": a server without "connectionTimeoutSecs" reads 0 and takes the cluster's 5 s, while
// one that gives 8 keeps 8. Note the units, seconds for the connection and milliseconds for the
// transaction.
constexpr auto kVeskapointSchema = recordSchema<Veskapoint>(
    requiredField("host", &Veskapoint::host)
        .means("A host name, an IP address or a URL whose scheme (\"tcp\", \"wss\", \"https\", \"quic\") may "
               "name the transport. A port below 1 (and none in the URL) means the transport's "
               "default."),
    ifPresentField("certificate", &Veskapoint::certificate)
        .means("Client certificate and its private key (PEM or references). When either is empty the "
               "engine puts its own default pair into both."),
    ifPresentField("certificateKey", &Veskapoint::certificateKey),
    optionalField("verifyPeer", &Veskapoint::verifyPeer, true),
    optionalField("allowSelfSignedCertificate", &Veskapoint::allowSelfSignedCertificate, false),
    ifPresentField("caCertificates", &Veskapoint::caCertificates)
        .means("Empty: the engine's default CA certificates."),
    optionalField("transactionTimeoutMs", &Veskapoint::transactionTimeoutMs, 0)
        .means("Below 1: the cluster's value."),
    optionalField("disableMessageSigning", &Veskapoint::disableMessageSigning, false),
    optionalField("connectionTimeoutSecs", &Veskapoint::connectionTimeoutSecs, 0)
        .means("Below 1: the cluster's value."),
    ifPresentField("tcpTxOptions", &Veskapoint::tcpTxOptions),
    ifPresentField("sni", &Veskapoint::sni)
        .means("Server name for the TLS server-name indication."),
    optionalField("protocol", &Veskapoint::protocol, vppTcp)
        .means("0 TLS over TCP, 1 WebSocket over TLS, 2 QUIC (not in FIPS mode)."),
    ifPresentField("path", &Veskapoint::path)
        .means("Request path of the WebSocket upgrade when the address URL gives none."),
    ifPresentField("additionalProtocols", &Veskapoint::additionalProtocols)
        .means("Further WebSocket subprotocols offered after \"vkl-veskapoint-v1\"."));

// These defaults complete the chain for servers that set no time-out: 5 s to connect and 10000 ms
// for a transaction.
constexpr auto kClusterSchema = recordSchema<Cluster>(
    optionalField("connectionStrategy", &Cluster::connectionStrategy, ccsRollover)
        .means("0 roll over to the next server after \"rolloverSecs\", 1 the same and switch back to an "
               "earlier server that answers, 2 stay on the current server."),
    ifPresentField("veskapoints", &Cluster::veskapoints),
    optionalField("rolloverSecs", &Cluster::rolloverSecs, 10)
        .means("Seconds spent on one entry before moving on; below 1: 10."),
    optionalField("connectionTimeoutSecs", &Cluster::connectionTimeoutSecs, 5)
        .means("Defaults for entries whose own values are below 1; below 1 here: the engine policy's "
               "values."),
    optionalField("transactionTimeoutMs", &Cluster::transactionTimeoutMs, 10000));
// clang-format on

}  // namespace

void Veskapoint::clear() {
    resetToConstructed(*this);
}

void from_json(const nlohmann::json& source, NetworkTxOptions& record) {
    kTxOptionsSchema.read(source, record);
}
// Needed although the base overload would accept this type: through that one a missing "ttl" would
// become 1 instead of -1.
void from_json(const nlohmann::json& source, TcpNetworkTxOptions& record) {
    kTcpTxOptionsSchema.read(source, record);
}
// Also takes a TcpNetworkTxOptions, as a reference to its base; both tables use the same two keys
// on the same members.
void to_json(nlohmann::json& target, const NetworkTxOptions& record) {
    kTxOptionsSchema.write(target, record);
}

void from_json(const nlohmann::json& source, Veskapoint& record) {
    kVeskapointSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Veskapoint& record) {
    kVeskapointSchema.write(target, record);
}

// One server without "host" costs the whole list: of three entries with the second incomplete,
// none is taken.
void from_json(const nlohmann::json& source, VeskapointCluster& record) {
    kClusterSchema.read(source, record);
}
void to_json(nlohmann::json& target, const VeskapointCluster& record) {
    kClusterSchema.write(target, record);
}

void describeVeskapointRecords(RecordCatalog& catalog) {
    kClusterSchema.describeTo(
        catalog, "VeskapointCluster",
        "Relay servers in order of preference, the first first (group key \"veskapointCluster\").");
    kVeskapointSchema.describeTo(
        catalog, "Veskapoint",
        "One relay server. \"host\" is required: an element without it leaves the whole list unread.");
    kTcpTxOptionsSchema.describeTo(
        catalog, "TcpNetworkTxOptions",
        "QoS class and time to live of a relay link's TCP socket; ttl -1 is the system's value.");
    kTxOptionsSchema.describeTo(catalog, "NetworkTxOptions",
                                "QoS class and time to live of the group's sent datagrams (group key \"txOptions\").");
}

}  // namespace ConfigurationObjects
