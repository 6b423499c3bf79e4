#include "config/Veskapoint.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Cluster = VeskapointCluster;

// clang-format off
constexpr auto kTxOptionsSchema = recordSchema<NetworkTxOptions>(
    optionalField("priority", &NetworkTxOptions::priority, qpDefault),
    optionalField("ttl", &NetworkTxOptions::ttl, 1)
        .means("Hop limit; below 1 the socket keeps the system's value."));

constexpr auto kTcpTxOptionsSchema = recordSchema<TcpNetworkTxOptions>(
    optionalField("priority", &NetworkTxOptions::priority, qpDefault),
    optionalField("ttl", &NetworkTxOptions::ttl, -1)
        .means("Hop limit; below 1 the socket keeps the system's value."));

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
    optionalField("protocol", &Veskapoint::protocol, vppTcp),
    ifPresentField("path", &Veskapoint::path)
        .means("Request path of the WebSocket upgrade when the address URL gives none."),
    ifPresentField("additionalProtocols", &Veskapoint::additionalProtocols)
        .means("Further WebSocket subprotocols offered after \"vkl-veskapoint-v1\"."));

constexpr auto kClusterSchema = recordSchema<Cluster>(
    optionalField("connectionStrategy", &Cluster::connectionStrategy, ccsRollover),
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
void from_json(const nlohmann::json& source, TcpNetworkTxOptions& record) {
    kTcpTxOptionsSchema.read(source, record);
}
void to_json(nlohmann::json& target, const NetworkTxOptions& record) {
    kTxOptionsSchema.write(target, record);
}

void from_json(const nlohmann::json& source, Veskapoint& record) {
    kVeskapointSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Veskapoint& record) {
    kVeskapointSchema.write(target, record);
}

void from_json(const nlohmann::json& source, VeskapointCluster& record) {
    kClusterSchema.read(source, record);
}
void to_json(nlohmann::json& target, const VeskapointCluster& record) {
    kClusterSchema.write(target, record);
}

void describeVeskapointRecords(RecordCatalog& catalog) {
    kClusterSchema.describeTo(catalog, "VeskapointCluster",
                 "Relay servers in order of preference, index 0 first. Reset by its reader and by the "
                 "owning group's clear().");
    kVeskapointSchema.describeTo(catalog, "Veskapoint",
                 "One relay server. Read only as an element of a \"veskapoints\" array: \"host\" is "
                 "required, so an element without it leaves the whole array as it was.  \"verifyPeer\" "
                 "is true after construction, after clear() and as the reader's default: a record "
                 "built in code verifies its server unless told otherwise.");
    kTcpTxOptionsSchema.describeTo(catalog, "TcpNetworkTxOptions",
                 "The same for the TCP socket of a relay link, whose ttl defaults to -1 (the system's "
                 "value). Written by the NetworkTxOptions writer.");
    kTxOptionsSchema.describeTo(catalog, "NetworkTxOptions",
                 "QoS class and time-to-live of a group's transmitting datagram sockets. Reading "
                 "resets to priority qpDefault and ttl 1 and takes those as defaults.");
}

}  // namespace ConfigurationObjects
