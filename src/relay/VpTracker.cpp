/*
 * Turns the configured members of a cluster into trackers the link can connect with. Each member
 * is copied into its tracker, its primary target is derived from address, port and path, and then
 * its time-outs and trusted certificates are filled in. An unusable address ends the build, while
 * certificate trouble is just logged. The accessors for host, port, path and protocol read through
 * active(), so setting useAlternate switches them together.
 */
#include "relay/VpTracker.h"

#include <algorithm>
#include <cctype>

#include "crypto/CertificateDescription.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/Url.h"

namespace {

constexpr const char* kTag = "Leaf";

constexpr std::int32_t kDefaultTransactionTimeoutMs = 10000;
constexpr std::int32_t kDefaultConnectionTimeoutSecs = 10;
constexpr std::int32_t kDefaultWssPort = 8443;
constexpr std::int32_t kDefaultPort = 7443;
constexpr std::int32_t kMaxPort = 65535;

// A member's time-out `name`: its own when at least 1, else the cluster's,
// else the built-in value.
void resolveTimeout(const char* name, std::int32_t& value, std::int32_t clusterValue, std::int32_t builtIn) {
    // With a value of 0, a cluster value of -1 and a built-in of 10000, both warnings are logged
    // and 10000 is stored.
    if (value >= 1) {
        return;
    }
    LOGW(kTag, "invalid %s of %d, using cluster default of %d", name, value, clusterValue);
    value = clusterValue;
    if (value < 1) {
        LOGW(kTag, "invalid %s cluster default is invalid - using hardcoded value of %d", name, builtIn);
        value = builtIn;
    }
}

// Changes the tracker's copy of the member; the cluster's own record keeps its configured values.
void resolveTimeouts(const ConfigurationObjects::VeskapointCluster& cluster, ConfigurationObjects::Veskapoint& member) {
    resolveTimeout("transactionTimeoutMs", member.transactionTimeoutMs, cluster.transactionTimeoutMs,
                   kDefaultTransactionTimeoutMs);
    resolveTimeout("connectionTimeoutSecs", member.connectionTimeoutSecs, cluster.connectionTimeoutSecs,
                   kDefaultConnectionTimeoutSecs);
}

// The primary target from the member's address text, port, path and
// protocol. False (with its error line) when the address cannot be used.
bool buildPrimaryTarget(const ConfigurationObjects::Veskapoint& member, LeafConnectionTarget& target) {
    const std::string& address = member.host.address;
    // The protocol value is taken over as the transport number, which relies on both enumerations
    // counting alike. A scheme in the address replaces it further down.
    target.transport = member.protocol;
    target.additionalProtocols = member.additionalProtocols;

    std::string scheme;
    std::uint32_t urlPort = 0;
    // The outputs alone tell what the address held: an empty scheme, host or path, or a port of 0,
    // counts as not given.
    Utils::parseUrl(address, scheme, target.host, urlPort, target.path);
    if (!scheme.empty()) {
        // https is accepted as another spelling of wss. The mapping has to come before the
        // conflict test, or a WebSocket member with an https address would be refused.
        if (Utils::equalsIgnoreCase(scheme, "https")) {
            scheme = "wss";
        }
        // The comparisons below are exact, so "WSS" has to become "wss" first. The unsigned char
        // parameter keeps negative char values away from tolower.
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Only WebSocket and QUIC members insist on their own scheme; for a TCP member the scheme
        // in the address decides the transport.
        if ((member.protocol == ConfigurationObjects::vppWebSocket && scheme != "wss") ||
            (member.protocol == ConfigurationObjects::vppQuic && scheme != "quic")) {
            LOGE(kTag, "conflicting protocol '%s' in URL '%s'", Utils::escapedForLog(scheme).c_str(),
                 Utils::escapedForLog(address).c_str());
            return false;
        }
        target.transport = Utils::transportFromName(scheme);
        if (target.transport < 0) {
            LOGE(kTag, "invalid protocol '%s' in URL '%s'", Utils::escapedForLog(scheme).c_str(),
                 Utils::escapedForLog(address).c_str());
            return false;
        }
    }
    if (target.host.empty()) {
        LOGE(kTag, "no host in veskapoint address '%s'", Utils::escapedForLog(address).c_str());
        return false;
    }

    // The address wins over the separate port setting: 9000 in the address beats a configured
    // 7000. With neither given, the default applies.
    if (urlPort >= 1) {
        target.port = static_cast<std::int32_t>(urlPort);
    } else if (member.host.port >= 1) {
        if (member.host.port > kMaxPort) {
            LOGE(kTag, "invalid port %d for veskapoint '%s'", member.host.port, Utils::escapedForLog(address).c_str());
            return false;
        }
        target.port = member.host.port;
    } else {
        // Looks at the target's transport, not the member's protocol, so the default port follows
        // a scheme that replaced the protocol.
        target.port = target.transport == ltWss ? kDefaultWssPort : kDefaultPort;
    }

    // A path in the address comes first, then the configured one, then the root.
    if (target.path.empty()) {
        target.path = member.path.empty() ? "/" : member.path;
    }
    return true;
}

// The CA certificates the member trusts, with the security warnings of its
// settings. Problems only log: the connection then fails its TLS checks.
void loadTrust(LeafVpTracker& tracker) {
    const ConfigurationObjects::Veskapoint& member = tracker.configuration;
    // Without its own certificate and key the member gets no CA certificates either; the tracker
    // is still kept.
    if (member.certificate.empty() || member.certificateKey.empty()) {
        LOGE(kTag, "invalid or null veskapoint leaf certificate data - connectivity may not be possible");
        return;
    }
    // Returns before loading, so caCertificates stays empty when the peer isn't verified.
    if (!member.verifyPeer) {
        LOGW(kTag, "peer verification has been disabled - this is a major security threat!");
        return;
    }
    if (member.allowSelfSignedCertificate) {
        LOGW(kTag, "allowing self-signed server certificates is a major security threat!");
    }
    // An entry may hold several certificates. One that fails to load is skipped, so the remaining
    // entries still count.
    for (const std::string& entry : member.caCertificates) {
        CertificateVector* loaded = loadCertificatesFromPem(entry);
        if (loaded == nullptr || loaded->empty()) {
            LOGE(kTag, "failed to load ca certificate(s) '%s'", entry.c_str());
            freeCertificateVector(loaded);
            continue;
        }
        tracker.caCertificates.insert(tracker.caCertificates.end(), loaded->begin(), loaded->end());
        // The tracker owns the certificates now; only the list goes.
        loaded->clear();
        freeCertificateVector(loaded);
    }
    if (!tracker.caCertificates.empty()) {
        // Describing the certificate is work that is spared unless debug lines are wanted.
        if (isLoggable(ILogger::kDebug)) {
            LOGD(kTag, "leaf certificate:\n%s", describeCertificatePem(member.certificate).c_str());
        }
    } else if (member.allowSelfSignedCertificate) {
        LOGE(kTag, "no CA certificates provided - verification will fail on non self-signed certificates");
    } else {
        LOGE(kTag, "no CA certificates provided - verification will always fail");
    }
}

// Takes its list by value, so the caller's order stays as it was. Repeats are kept: {a, b, b}
// equals {b, a, b} once sorted, but not {a, a, b}.
std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Compares the settings as text, not the targets built from them: an https and a wss address for
// the same host count as different members. The CA lists come last because sorting copies them.
bool sameMember(const ConfigurationObjects::Veskapoint& a, const ConfigurationObjects::Veskapoint& b) {
    return a.host.address == b.host.address && a.host.port == b.host.port && a.protocol == b.protocol &&
           a.path == b.path && a.certificate == b.certificate && a.certificateKey == b.certificateKey &&
           a.verifyPeer == b.verifyPeer && a.allowSelfSignedCertificate == b.allowSelfSignedCertificate &&
           a.transactionTimeoutMs == b.transactionTimeoutMs && a.disableMessageSigning == b.disableMessageSigning &&
           a.connectionTimeoutSecs == b.connectionTimeoutSecs && a.tcpTxOptions.priority == b.tcpTxOptions.priority &&
           a.sni == b.sni && sorted(a.caCertificates) == sorted(b.caCertificates);
}

}  // namespace

void LeafConnectionTarget::clear() {
    host.clear();
    port = 0;
    path.clear();
    additionalProtocols.clear();
    transport = 0;
    inUse = false;
}

LeafVpTracker::~LeafVpTracker() {
    clearCertificateVector(caCertificates);
}

// The choice is made at the time of the call; a reference held across a change of useAlternate
// still refers to the earlier target.
const LeafConnectionTarget& LeafVpTracker::active() const {
    return useAlternate ? alternate : primary;
}

const std::string& LeafVpTracker::activeHost() const {
    return active().host;
}

std::int32_t LeafVpTracker::activePort() const {
    return active().port;
}

const std::string& LeafVpTracker::activePath() const {
    return active().path;
}

const std::string& LeafVpTracker::activeAdditionalProtocols() const {
    return active().additionalProtocols;
}

const char* LeafVpTracker::activeProtocolName() const {
    switch (active().transport) {
        case ltTcp:
            return "tcp";
        case ltWss:
            return "wss";
        case ltQuic:
            return "quic";
        default:
            return "(unknown)";
    }
}

bool LeafVpTracker::isWss() const {
    return active().transport == ltWss;
}

bool LeafVpTracker::isQuic() const {
    return active().transport == ltQuic;
}

void LeafVpTracker::clearAlternate() {
    alternate.clear();
    useAlternate = false;
    alternateFailed = false;
}

bool buildLeafTrackers(const ConfigurationObjects::VeskapointCluster& cluster,
                       std::vector<std::unique_ptr<LeafVpTracker>>& out) {
    if (cluster.veskapoints.empty()) {
        LOGE(kTag, "no veskapoints in cluster - connectivity will not be possible");
        return false;
    }
    for (const ConfigurationObjects::Veskapoint& member : cluster.veskapoints) {
        auto tracker = std::make_unique<LeafVpTracker>();
        tracker->configuration = member;
        // Has to precede buildPrimaryTarget, which takes the protocol over as the transport
        // without a range check.
        if (member.protocol < ConfigurationObjects::vppTcp || member.protocol > ConfigurationObjects::vppQuic) {
            LOGE(kTag, "invalid protocol '%d'", static_cast<int>(member.protocol));
            return false;
        }
        if (!buildPrimaryTarget(member, tracker->primary)) {
            return false;
        }
        resolveTimeouts(cluster, tracker->configuration);
        loadTrust(*tracker);
        // Appended last, so a refused member leaves no half-built tracker in the list; its
        // unique_ptr frees it on return.
        out.push_back(std::move(tracker));
    }
    return true;
}

bool isSameLeafCluster(const ConfigurationObjects::VeskapointCluster& own,
                       const ConfigurationObjects::VeskapointCluster& other) {
    // With equal sizes, giving each own member a partner of its own leaves no member of the other
    // cluster over, so one direction is enough.
    if (own.connectionStrategy != other.connectionStrategy || own.veskapoints.size() != other.veskapoints.size()) {
        return false;
    }
    // Members are matched one to one, so a repeated member counts as often as
    // it appears.
    std::vector<bool> matched(other.veskapoints.size(), false);
    for (const ConfigurationObjects::Veskapoint& member : own.veskapoints) {
        bool found = false;
        for (std::size_t i = 0; i < other.veskapoints.size() && !found; ++i) {
            // Taking the first free match is enough, since equal members are interchangeable. For
            // {A, A, B} against {A, B, B} the second A finds no free partner and the clusters
            // differ.
            if (!matched[i] && sameMember(member, other.veskapoints[i])) {
                matched[i] = true;
                found = true;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}
