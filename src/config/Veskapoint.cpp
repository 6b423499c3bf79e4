#include "config/Veskapoint.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Cluster = VeskapointCluster;

// clang-format off
constexpr auto kTxOptionsSchema = recordSchema<NetworkTxOptions>(
    optionalField("priority", &NetworkTxOptions::priority, qpDefault),
    optionalField("ttl", &NetworkTxOptions::ttl, 1));

constexpr auto kTcpTxOptionsSchema = recordSchema<TcpNetworkTxOptions>(
    optionalField("priority", &NetworkTxOptions::priority, qpDefault),
    optionalField("ttl", &NetworkTxOptions::ttl, -1));

constexpr auto kVeskapointSchema = recordSchema<Veskapoint>(
    requiredField("host", &Veskapoint::host),
    ifPresentField("certificate", &Veskapoint::certificate),
    ifPresentField("certificateKey", &Veskapoint::certificateKey),
    optionalField("verifyPeer", &Veskapoint::verifyPeer, true),
    optionalField("allowSelfSignedCertificate", &Veskapoint::allowSelfSignedCertificate, false),
    ifPresentField("caCertificates", &Veskapoint::caCertificates),
    optionalField("transactionTimeoutMs", &Veskapoint::transactionTimeoutMs, 0),
    optionalField("disableMessageSigning", &Veskapoint::disableMessageSigning, false),
    optionalField("connectionTimeoutSecs", &Veskapoint::connectionTimeoutSecs, 0),
    ifPresentField("tcpTxOptions", &Veskapoint::tcpTxOptions),
    ifPresentField("sni", &Veskapoint::sni),
    optionalField("protocol", &Veskapoint::protocol, vppTcp),
    ifPresentField("path", &Veskapoint::path),
    ifPresentField("additionalProtocols", &Veskapoint::additionalProtocols));

constexpr auto kClusterSchema = recordSchema<Cluster>(
    optionalField("connectionStrategy", &Cluster::connectionStrategy, ccsRollover),
    ifPresentField("veskapoints", &Cluster::veskapoints),
    optionalField("rolloverSecs", &Cluster::rolloverSecs, 10),
    optionalField("connectionTimeoutSecs", &Cluster::connectionTimeoutSecs, 5),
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

}  // namespace ConfigurationObjects
