// The relay link's connection thread ("leafReader"): member selection
// (rollover), pauses and network waits, and the connection attempt with its
// handshakes (TCP, TLS, keying material, WebSocket upgrade and redirects, or
// QUIC).
// The read loops are in LeafReading.cpp, the failback probes they start in
// LeafFailback.cpp.
#include <ondrix/ondrix.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "crypto/CaCache.h"
#include "crypto/CertificateDescription.h"
#include "crypto/CryptoErrors.h"
#include "crypto/TlsContext.h"
#include "crypto/WebSocketAccept.h"
#include "foundation/AsyncAddressResolver.h"
#include "foundation/Clock.h"
#include "foundation/HttpMessageHead.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/Url.h"
#include "net/QuicStreamConnection.h"
#include "net/StreamConnection.h"
#include "relay/Leaf.h"
#include "relay/LeafConnectionSteps.h"

namespace {

constexpr const char* kTag = "Leaf";

// ", openssl=<texts>" for an error line, the texts joined by " | "; empty
// when there are none.
std::string opensslSuffix(const std::string& texts) {
    const std::string joined = leafsteps::joinedTlsErrors(texts);
    return leafsteps::opensslPrefix(joined) + joined;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::uint64_t Leaf::rolloverMs() const {
    return cluster_.rolloverSecs > 0 ? static_cast<std::uint64_t>(cluster_.rolloverSecs) * 1000u : 10000u;
}

bool Leaf::readerPause(std::uint32_t ms) {
    readerWake_.waitFor(ms);
    return readerRunning();
}

void Leaf::addPauseJitter() {
    pauseMs_.store(withPauseJitter(pauseMs_.load()));
}

void Leaf::maybeAddPauseJitter(bool a, bool b) {
    if (a && b) {
        addPauseJitter();
    }
}

void Leaf::closeConnection() {
    std::unique_ptr<StreamConnection> old;
    {
        std::lock_guard<std::mutex> lock(connectionMutex_);
        old = std::move(connection_);
    }
    if (old != nullptr) {
        // Destroying closes it (a QUIC connection tells the server first).
        old->shutdown();
        old.reset();
    }
}

void Leaf::freeTlsObjects() {
    closeConnection();
    if (tlsContext_ != nullptr) {
        SSL_CTX_free(tlsContext_);
        tlsContext_ = nullptr;
    }
    if (quicContext_ != nullptr) {
        SSL_CTX_free(quicContext_);
        quicContext_ = nullptr;
    }
}

void Leaf::resetTransport() {
    connected_.store(false);
    established_.store(false);
    freeTlsObjects();
    std::memset(&serverAddress_, 0, sizeof(serverAddress_));
    serverUdpStreamingEnabled_.store(false);
}

// ---------------------------------------------------------------------------
// The thread

void Leaf::readerThread() {
    PlatformSetThreadName("leafReader");
    pauseMs_.store(0);
    readerStarted_.notify();
    securityError_.store(false);
    rolloverTimeMs_ = rolloverMs();
    memberIndex_ = 0;
    // A failback found just before an earlier stop does not carry over: a
    // started link begins with the first member.
    pendingFailbackIndex_.store(-1);
    nextFailbackProbeMs_.store(static_cast<std::uint64_t>(-1));
    if (VpTracker* tracker = currentTracker(); tracker != nullptr) {
        tracker->rolloverDeadlineMs = Utils::monotonicMs() + rolloverTimeMs_;
    }
    void* self = this;

    while (readerRunning()) {
        resetTransport();
        const std::uint64_t now = Utils::monotonicMs();

        const std::int64_t failback = pendingFailbackIndex_.exchange(-1);
        if (failback >= 0 && static_cast<std::size_t>(failback) < trackers_.size()) {
            memberIndex_ = static_cast<std::size_t>(failback);
            executor_.submitAndWait("readerThread", [this] { selectTracker(memberIndex_); });
            currentTracker()->rolloverDeadlineMs = now + rolloverTimeMs_;
            armFailbackProbe(now);
            LOGI(kTag, "{%p} failback switching to cluster VP index %zd", self, static_cast<ssize_t>(memberIndex_));
        }

        VpTracker* tracker = currentTracker();
        if (tracker->useAlternate && tracker->rolloverDeadlineMs <= now) {
            std::lock_guard<std::mutex> lock(targetMutex_);
            LOGD(kTag, "{%p} redirect target %s:%d dropped at the rollover deadline", self,
                 tracker->alternate.host.c_str(), tracker->alternate.port);
            tracker->clearAlternate();
        }
        if (trackers_.size() > 1 && !tracker->useAlternate && tracker->rolloverDeadlineMs <= now) {
            if (cluster_.connectionStrategy < ConfigurationObjects::ccsStayOnCurrent) {
                memberIndex_ = (memberIndex_ + 1) % trackers_.size();
            }
            executor_.submitAndWait("readerThread", [this] { selectTracker(memberIndex_); });
            currentTracker()->rolloverDeadlineMs = now + rolloverTimeMs_;
            securityError_.store(false);
            pauseMs_.store(0);
        }

        if (securityError_.load()) {
            pauseMs_.store(securityPauseMs());
            LOGE(kTag, "{%p} security error detected - pausing for %ld milliseconds ", self,
                 static_cast<long>(pauseMs_.load()));
        }

        if (!networkOnline()) {
            LOGD(kTag, "{%p} no network is available - waiting", self);
            raisePausing(0, cdrNetworkNotAvailable);
            while (readerRunning() && !networkOnline()) {
                readerPause(100);
            }
            if (!readerRunning() || !networkOnline()) {
                raiseDisconnected(readerRunning() ? cdrNetworkNotAvailable : cdrStoppingOrEnded, true);
                continue;
            }
        }

        if (pauseMs_.load() > 0) {
            networkRestored_.store(false);
            const std::int32_t pause = pauseMs_.load();
            LOGD(kTag, "{%p} pause for %ld before next connection attempt", self, static_cast<long>(pause));
            raisePausing(pause, cdrPausing);
            const std::uint64_t deadline = Utils::monotonicMs() + static_cast<std::uint64_t>(pause);
            std::uint64_t left = pause;
            while (left > 0 && networkOnline() && readerRunning() && !networkRestored_.load()) {
                readerPause(static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 100)));
                const std::uint64_t t = Utils::monotonicMs();
                left = t < deadline ? deadline - t : 0;
            }
            if (readerRunning() && networkOnline() && left > 0) {
                LOGI(kTag,
                     "{%p} reconnect pause was short-circuited likely because network was restablished, saved %ld "
                     "milliseconds",
                     self, static_cast<long>(left));
            }
        }

        if (!readerRunning() || !networkOnline()) {
            raiseDisconnected(readerRunning() ? cdrNetworkNotAvailable : cdrStoppingOrEnded, false);
            continue;
        }

        std::uint64_t connectMs = 0;
        const Attempt attempt = attemptConnection(connectMs);
        if (attempt == Attempt::nextPass) {
            continue;
        }
        if (attempt == Attempt::failed) {
            closeConnection();
            addPauseJitter();
            continue;
        }

        if (currentTracker()->isWss()) {
            readWebSocketFrames();
        } else {
            readRelayFrames();
        }
        // The probe's result task, if it has one, is queued ahead of this
        // one: it lands while this connection is still the link's.
        endFailbackProbe();

        executor_.submitAndWait("readerThread", [this] { onLinkLost(); });
        dropConnection();
        writer_.stop();
        closeConnection();
    }

    endFailbackProbe();
    serverUdpStreamingEnabled_.store(false);
    connected_.store(false);
    established_.store(false);
    dropConnection();
    writer_.stop();
    closeConnection();
    readerStopped_.notify();
}

// ---------------------------------------------------------------------------
// One connection attempt

bool Leaf::quicAvailable() const {
    return !fipsMode_.load() && QuicStreamConnection::isAvailable();
}

bool Leaf::setUpContext(bool quic) {
    const VpTracker& tracker = *currentTracker();
    const std::string host = tracker.activeHost();
    const int port = tracker.activePort();
    void* self = this;

    if (quic && !quicAvailable()) {
        LOGE(kTag, "{%p} QUIC is not available in this OpenSSL build", self);
        securityError_.store(true);
        return false;
    }
    // TLS 1.3 is QUIC's own: a TLS 1.2 pin does not apply.
    std::string error;
    switch (leafsteps::newMemberContext(tracker.configuration, tracker.caCertificates, tls12Only_ && !quic,
                                        quic ? quicContext_ : tlsContext_, error)) {
        case leafsteps::ContextStep::ok:
            return true;
        case leafsteps::ContextStep::createFailed:
            freeTlsObjects();
            LOGE(kTag, "{%p} %s failed for %s:%d", self, quic ? "QuicVp::createClientCtx()" : "createSslCtx()",
                 host.c_str(), port);
            break;
        case leafsteps::ContextStep::certificateFailed:
            freeTlsObjects();
            LOGE(kTag, "{%p} %s for %s:%d", self, error.c_str(), host.c_str(), port);
            break;
        case leafsteps::ContextStep::storeFailed:
            LOGE(kTag, "{%p} SSL_CTX_get_cert_store() failed for %s%s:%d", self, quic ? "QUIC " : "", host.c_str(),
                 port);
            break;
    }
    securityError_.store(true);
    return false;
}

Leaf::Attempt Leaf::attemptConnection(std::uint64_t& connectMs) {
    VpTracker& tracker = *currentTracker();
    const ConfigurationObjects::Veskapoint& member = tracker.configuration;
    ConnectionTarget target;
    {
        std::lock_guard<std::mutex> lock(targetMutex_);
        target = tracker.active();
    }
    const bool onAlternate = tracker.useAlternate;
    const char* protocol = tracker.activeProtocolName();
    void* self = this;
    LOGD(kTag, "{%p} setting up for connection attempt to %s://%s:%d (%s:%d), SNI='%s'", self, protocol,
         target.host.c_str(), target.port, member.host.address.c_str(), member.host.port, member.sni.c_str());

    if (!setUpContext(false)) {
        return Attempt::nextPass;
    }
    if (target.transport == ltQuic && !setUpContext(true)) {
        return Attempt::nextPass;
    }

    raiseConnecting();
    LOGD(kTag, "{%p} trying vp connection to %s://%s:%d, SNI='%s'", self, protocol, target.host.c_str(), target.port,
         member.sni.c_str());

    // A failed attempt on a redirect's target returns the member to its own
    // address.
    auto dropFailedAlternate = [&] {
        if (onAlternate) {
            std::lock_guard<std::mutex> lock(targetMutex_);
            if (tracker.useAlternate && tracker.alternate.host == target.host &&
                tracker.alternate.port == target.port) {
                LOGD(kTag, "{%p} redirect target %s:%d failed - dropped", self, target.host.c_str(), target.port);
                tracker.clearAlternate();
            }
        }
    };

    const std::int32_t policy = ipResolutionPolicy_.load();
    std::vector<sockaddr_storage> addresses;
    const std::int32_t state = leafsteps::resolveHost(
        target.host, policy, leafsteps::kResolvePollMs, [this](std::uint32_t ms) { return readerPause(ms); },
        addresses);
    if (state != AsyncAddressResolver::kResolved || addresses.empty() || !readerRunning()) {
        addPauseJitter();
        if (readerRunning()) {
            LOGW(kTag,
                 "{%p} cannot find a suitable address for '%s' for ip resolution policy %d, pausing for %ld "
                 "milliseconds ",
                 self, target.host.c_str(), static_cast<int>(policy), static_cast<long>(pauseMs_.load()));
        }
        raiseDisconnected(readerRunning() ? cdrNoAddress : cdrStoppingOrEnded, false);
        dropFailedAlternate();
        return Attempt::nextPass;
    }

    connected_.store(false);
    established_.store(false);
    closeConnection();
    bool connected = false;
    for (sockaddr_storage address : addresses) {
        if (connected || !readerRunning()) {
            break;
        }
        closeConnection();
        leafsteps::setPort(address, target.port);
        serverAddress_ = address;
        const std::string text = leafsteps::numericAddressText(address);
        LOGD(kTag, address.ss_family == AF_INET ? "{%p} trying vp ipv4 connection to %s://%s:%d"
                                                : "{%p} trying vp ipv6 connection to %s://%s:%d",
             self, protocol, text.c_str(), target.port);
        connected = target.transport == ltQuic ? connectQuic(address, text, connectMs)
                                               : connectAddress(address, text, connectMs);
    }
    if (!connected) {
        dropFailedAlternate();
        return Attempt::failed;
    }

    if (target.transport == ltWss) {
        bool redirected = false;
        if (!upgradeWebSocket(redirected)) {
            if (!redirected) {
                LOGE(kTag, "{%p} error during websocket handshake", self);
                dropFailedAlternate();
            }
            connected_.store(false);
            established_.store(false);
            return Attempt::failed;
        }
    }

    writer_.setWebSocket(target.transport == ltWss);
    securityError_.store(false);
    executor_.submitAndWait("readerThread", [this] { onLinkEstablished(); });
    if (cluster_.connectionStrategy == ConfigurationObjects::ccsRolloverWithFailback) {
        armFailbackProbe(Utils::monotonicMs());
    }
    LOGD(kTag, "{%p} connected to %s://%s:%d, SNI='%s'", self, protocol, target.host.c_str(), target.port,
         member.sni.c_str());
    raiseConnected(connectMs);
    return Attempt::established;
}

bool Leaf::connectAddress(const sockaddr_storage& address, const std::string& addressText, std::uint64_t& connectMs) {
    const VpTracker& tracker = *currentTracker();
    const ConfigurationObjects::Veskapoint& member = tracker.configuration;
    const std::string host = tracker.activeHost();
    const int port = tracker.activePort();
    const char* protocol = tracker.activeProtocolName();
    const std::uint32_t timeoutMs = leafsteps::connectionTimeoutMs(member);
    const auto keepGoing = [this] { return keepConnecting(); };
    void* self = this;

    TlsStreamConnection* connection = nullptr;
    {
        auto made = std::make_unique<TlsStreamConnection>();
        connection = made.get();
        std::lock_guard<std::mutex> lock(connectionMutex_);
        connection_ = std::move(made);
        overQuic_ = false;
    }
    // A stop that came before the connection existed is seen by keepGoing.
    int errnoValue = 0;
    const TlsStreamConnection::ConnectResult result =
        connection->connect(address, leafsteps::socketOptions(member), timeoutMs, keepGoing, connectMs, errnoValue);
    switch (result) {
        case TlsStreamConnection::ConnectResult::connected:
            break;
        case TlsStreamConnection::ConnectResult::socketFailed:
            LOGE(kTag, "{%p} socket() failed for %s://%s:%d", self, protocol, addressText.c_str(), port);
            closeConnection();
            return false;
        case TlsStreamConnection::ConnectResult::timedOut:
            LOGE(kTag, "{%p} connection timeout to %s://%s:%d - abandoning", self, protocol, host.c_str(), port);
            break;
        case TlsStreamConnection::ConnectResult::exception:
            LOGE(kTag, "{%p} socket exception to %s://%s:%d", self, protocol, host.c_str(), port);
            break;
        case TlsStreamConnection::ConnectResult::noPeer:
            LOGE(kTag, "{%p} getpeername() failed (errno=%d) for %s://%s:%d", self, errnoValue, protocol, host.c_str(),
                 port);
            break;
        case TlsStreamConnection::ConnectResult::stopped:
            break;
    }
    if (result != TlsStreamConnection::ConnectResult::connected || !keepConnecting()) {
        closeConnection();
        raiseDisconnected(!readerRunning() ? cdrStoppingOrEnded
                          : !networkOnline() ? cdrNetworkNotAvailable
                          : result == TlsStreamConnection::ConnectResult::timedOut ? cdrConnectTimedOut
                                                                                  : cdrConnectFailed,
                          false);
        return false;
    }
    leafsteps::applyTransmitPriority(*connection, member, address);
    LOGD(kTag, address.ss_family == AF_INET ? "{%p} connected vp ipv4 connection to %s://%s:%d"
                                            : "{%p} connected vp ipv6 connection to %s://%s:%d",
         self, protocol, addressText.c_str(), port);

    // TLS on the connected socket. The server's name is checked with
    // verifyPeer: the sni when given, else the host connected to.
    bool ok = false;
    std::string errorText;
    const std::string verifyHost = leafsteps::verifyHostFor(member, host);
    switch (connection->attachTls(tlsContext_, member.sni, verifyHost, errorText)) {
        case TlsStreamConnection::TlsStep::ok:
            ok = true;
            if (!member.sni.empty()) {
                LOGD(kTag, "{%p} SSL_set_tlsext_host_name() succeeded for %s://%s:%d regarding sni of [%s]", self,
                     protocol, host.c_str(), port, member.sni.c_str());
            }
            break;
        case TlsStreamConnection::TlsStep::sslNewFailed:
            LOGE(kTag, "{%p} SSL_new() failed for %s://%s:%d", self, protocol, host.c_str(), port);
            break;
        case TlsStreamConnection::TlsStep::sniFailed:
            LOGE(kTag, "{%p} SSL_set_tlsext_host_name() failed for %s://%s:%d regarding sni of [%s]", self, protocol,
                 host.c_str(), port, member.sni.c_str());
            break;
        case TlsStreamConnection::TlsStep::verifyHostFailed:
            LOGE(kTag, "{%p} cannot set the server name '%s' to verify for %s://%s:%d (%s)", self, verifyHost.c_str(),
                 protocol, host.c_str(), port, errorText.c_str());
            break;
        case TlsStreamConnection::TlsStep::setFdFailed: {
            const std::string suffix = opensslSuffix(leafsteps::queuedTlsErrors());
            LOGE(kTag, "{%p} SSL_set_fd() failed for %s://%s:%d, sslErr=%d%s", self, protocol, host.c_str(), port,
                 connection->lastSslError(), suffix.c_str());
            break;
        }
    }
    if (ok) {
        const std::uint64_t start = Utils::monotonicMs();
        int rc = 0;
        int sslError = 0;
        errorText.clear();
        switch (connection->handshake(timeoutMs, keepGoing, rc, sslError, errorText)) {
            case TlsStreamConnection::HandshakeResult::done:
                break;
            case TlsStreamConnection::HandshakeResult::timedOut: {
                const std::string suffix = opensslSuffix(errorText);
                LOGE(kTag, "{%p} SSL_connect() timeout for %s://%s:%d after %llums, sslErr=%d%s", self, protocol,
                     host.c_str(), port, static_cast<unsigned long long>(Utils::monotonicMs() - start), sslError,
                     suffix.c_str());
                ok = false;
                break;
            }
            case TlsStreamConnection::HandshakeResult::failed: {
                const std::string suffix = opensslSuffix(errorText);
                LOGE(kTag, "{%p} SSL_connect() failed for %s://%s:%d, rc=%d, sslErr=%d%s", self, protocol,
                     host.c_str(), port, rc, sslError, suffix.c_str());
                ok = false;
                break;
            }
            case TlsStreamConnection::HandshakeResult::stopped:
                ok = false;
                break;
        }
    }
    if (ok) {
        std::uint8_t material[kKeyingMaterialSize] = {};
        if (!connection->exportKeyingMaterial(kExporterLabel, material, sizeof(material))) {
            securityError_.store(true);
            const std::string suffix = opensslSuffix(leafsteps::queuedTlsErrors());
            LOGE(kTag, "{%p} SSL_export_keying_material() failed for %s://%s:%d, sslErr=%d%s", self, protocol,
                 host.c_str(), port, connection->lastSslError(), suffix.c_str());
            ok = false;
        } else {
            std::lock_guard<std::mutex> lock(connectionMutex_);
            std::memcpy(keyingMaterial_, material, sizeof(material));
        }
    }
    if (ok) {
        if (X509* peer = connection->peerCertificate(); peer != nullptr) {
            if (isLoggable(ILogger::kDebug)) {
                LOGD(kTag, "far-end certificate:\n%s", describeCertificate(peer).c_str());
            }
        } else {
            LOGE(kTag, "{%p} SSL_get0_peer_certificate() failed for %s://%s:%d", self, protocol, host.c_str(), port);
        }
        connected_.store(true);
        return true;
    }

    closeConnection();
    connected_.store(false);
    established_.store(false);
    executor_.submitAndWait("readerThread", [this] { clearServerTokens(); });
    addPauseJitter();
    raiseDisconnected(!readerRunning()  ? cdrStoppingOrEnded
                      : !networkOnline() ? cdrNetworkNotAvailable
                                         : cdrTlsFailed,
                      false);
    return false;
}

bool Leaf::connectQuic(const sockaddr_storage& address, const std::string& addressText, std::uint64_t& connectMs) {
    if (quicContext_ == nullptr) {
        return false;
    }
    const VpTracker& tracker = *currentTracker();
    const ConfigurationObjects::Veskapoint& member = tracker.configuration;
    const std::string host = tracker.activeHost();
    const int port = tracker.activePort();
    const char* protocol = tracker.activeProtocolName();
    void* self = this;

    closeConnection();
    QuicStreamConnection* connection = nullptr;
    {
        auto made = std::make_unique<QuicStreamConnection>();
        connection = made.get();
        std::lock_guard<std::mutex> lock(connectionMutex_);
        connection_ = std::move(made);
        overQuic_ = true;
    }
    const std::uint64_t start = Utils::monotonicMs();
    int errnoValue = 0;
    bool ok = false;
    switch (connection->open(quicContext_, address, leafsteps::quicSettings(member, host), errnoValue)) {
        case QuicStreamConnection::OpenStep::ok:
            ok = true;
            break;
        case QuicStreamConnection::OpenStep::unavailable:
            LOGE(kTag, "{%p} QUIC is not available in this OpenSSL build", self);
            break;
        case QuicStreamConnection::OpenStep::socketFailed:
            LOGE(kTag, "{%p} QUIC UDP socket() failed for %s://%s:%d", self, protocol, host.c_str(), port);
            break;
        case QuicStreamConnection::OpenStep::connectFailed:
            LOGE(kTag, "{%p} QUIC UDP connect() failed for %s://%s:%d", self, protocol, host.c_str(), port);
            break;
        case QuicStreamConnection::OpenStep::sessionFailed:
        case QuicStreamConnection::OpenStep::engineFailed:
            LOGE(kTag, "{%p} SSL_new() failed for QUIC %s://%s:%d", self, protocol, host.c_str(), port);
            break;
        case QuicStreamConnection::OpenStep::alpnFailed:
            LOGE(kTag, "{%p} QUIC ALPN setup failed for %s://%s:%d", self, protocol, host.c_str(), port);
            break;
        case QuicStreamConnection::OpenStep::sniFailed:
            LOGE(kTag, "{%p} SSL_set_tlsext_host_name() failed for QUIC sni [%s]", self, member.sni.c_str());
            break;
        case QuicStreamConnection::OpenStep::certificateFailed: {
            const std::string suffix = opensslSuffix(leafsteps::queuedTlsErrors());
            LOGE(kTag, "{%p} SSL_set_fd() failed for QUIC %s://%s:%d%s", self, protocol, host.c_str(), port,
                 suffix.c_str());
            break;
        }
    }
    // Open left its texts queued for the lines above; none may reach a later line.
    getCryptoErrors();
    if (ok) {
        leafsteps::applyTransmitPriority(*connection, member, address);
        int rc = 0;
        int sslError = 0;
        std::string errorText;
        switch (connection->handshake([this] { return keepConnecting(); }, rc, sslError, errorText)) {
            case QuicStreamConnection::HandshakeResult::done:
                break;
            case QuicStreamConnection::HandshakeResult::timedOut: {
                const std::string suffix = opensslSuffix(errorText);
                LOGE(kTag, "{%p} QUIC SSL_connect() timeout for %s://%s:%d after %llums%s", self, protocol,
                     host.c_str(), port, static_cast<unsigned long long>(Utils::monotonicMs() - start), suffix.c_str());
                ok = false;
                break;
            }
            case QuicStreamConnection::HandshakeResult::failed: {
                const std::string suffix = opensslSuffix(errorText);
                LOGE(kTag, "{%p} QUIC SSL_connect() failed for %s://%s:%d, rc=%d, sslErr=%d%s", self, protocol,
                     host.c_str(), port, rc, sslError, suffix.c_str());
                ok = false;
                break;
            }
            case QuicStreamConnection::HandshakeResult::stopped:
                ok = false;
                break;
        }
    }
    if (ok) {
        connectMs = Utils::monotonicMs() - start;
        std::uint8_t material[kKeyingMaterialSize] = {};
        if (!connection->exportKeyingMaterial(kExporterLabel, material, sizeof(material))) {
            securityError_.store(true);
            const std::string suffix = opensslSuffix(leafsteps::queuedTlsErrors());
            LOGE(kTag, "{%p} QUIC SSL_export_keying_material() failed for %s://%s:%d%s", self, protocol, host.c_str(),
                 port, suffix.c_str());
            ok = false;
        } else {
            std::lock_guard<std::mutex> lock(connectionMutex_);
            std::memcpy(keyingMaterial_, material, sizeof(material));
        }
    }
    if (!ok) {
        closeConnection();
        connected_.store(false);
        established_.store(false);
        return false;
    }
    if (isLoggable(ILogger::kDebug)) {
        if (X509* peer = connection->peerCertificate(); peer != nullptr) {
            LOGD(kTag, "far-end QUIC certificate:\n%s", describeCertificate(peer).c_str());
        }
    }
    LOGD(kTag, "{%p} connected vp QUIC to %s://%s:%d (%s)", self, protocol, host.c_str(), port, addressText.c_str());
    connected_.store(true);
    established_.store(false);
    return true;
}

// ---------------------------------------------------------------------------
// WebSocket upgrade

bool Leaf::upgradeWebSocket(bool& redirected) {
    VpTracker& tracker = *currentTracker();
    ConnectionTarget target;
    {
        std::lock_guard<std::mutex> lock(targetMutex_);
        target = tracker.active();
    }
    const char* protocol = tracker.activeProtocolName();
    const std::uint64_t start = Utils::monotonicMs();
    const std::uint64_t deadline = start + leafsteps::connectionTimeoutMs(tracker.configuration);
    void* self = this;
    upgradeLeftover_.clear();

    LOGD(kTag, "{%p} waiting for websocket handshake", self);
    const std::string key = leafsteps::newWebSocketKey();
    std::string response;
    bool requestSent = false;
    int sslError = 0;
    // A stop shuts the link's connection down, which ends any wait at once.
    // WebSocket members connect over TLS only.
    switch (leafsteps::exchangeUpgrade(
        static_cast<TlsStreamConnection&>(*connection_), buildUpgradeRequest(target, key), deadline, 1000,
        [this] { return keepConnecting(); }, response, requestSent, sslError)) {
        case leafsteps::UpgradeExchange::answered:
            break;
        case leafsteps::UpgradeExchange::writeFailed:
            LOGE(kTag, "{%p} SSL_write() failed for %s://%s:%d, err=%d", self, protocol, target.host.c_str(),
                 target.port, sslError);
            return false;
        case leafsteps::UpgradeExchange::timedOut:
            LOGE(kTag, "{%p} websocket upgrade timeout for %s://%s:%d after %llums", self, protocol,
                 target.host.c_str(), target.port, static_cast<unsigned long long>(Utils::monotonicMs() - start));
            return false;
        case leafsteps::UpgradeExchange::tlsError:
            for (const std::string& text : getCryptoErrors()) {
                LOGE(kTag, "{%p:%d} ssl error - %s", self, 1964, text.c_str());
            }
            return false;
        case leafsteps::UpgradeExchange::readFailed:
        case leafsteps::UpgradeExchange::stopped:
            return false;
    }

    const HttpMessageHead head = parseHttpMessageHead(response);
    if (head.statusCode >= 300 && head.statusCode <= 399) {
        redirected = true;
        followRedirect(head.getHeader("location"));
        return false;
    }
    std::string error;
    if (!checkWebSocketUpgradeResponse(head, key, error)) {
        LOGE(kTag, "{%p} not a valid WebSocket upgrade response: %s", self, Utils::escapedForLog(error, 256).c_str());
        return false;
    }
    upgradeLeftover_.assign(head.body.begin(), head.body.end());
    return true;
}

std::string Leaf::buildUpgradeRequest(const ConnectionTarget& target, const std::string& key) {
    // An IPv6 literal goes into the Host field in brackets.
    const std::string host =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    std::string protocols = kWebSocketProtocol;
    if (!target.additionalProtocols.empty()) {
        protocols += "," + target.additionalProtocols;
    }
    return "GET " + target.path + " HTTP/1.1\r\n" + "Host: " + host + ":" + std::to_string(target.port) + "\r\n" +
           "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" + "Sec-WebSocket-Key: " + key + "\r\n" +
           "Sec-WebSocket-Version: 13\r\n" + "Sec-WebSocket-Protocol: " + protocols + "\r\n" + "\r\n";
}

void Leaf::followRedirect(const std::string& location) {
    VpTracker& tracker = *currentTracker();
    void* self = this;
    std::lock_guard<std::mutex> lock(targetMutex_);
    tracker.clearAlternate();
    if (location.empty()) {
        LOGE(kTag, "{%p} no location header in redirect", self);
        return;
    }
    const std::string shown = Utils::escapedForLog(location);
    LOGD(kTag, "{%p} redirecting to %s", self, shown.c_str());
    // A URL is visible ASCII throughout; the target's host and path go into
    // later requests and log lines.
    const bool visible =
        std::all_of(location.begin(), location.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    if (!visible) {
        LOGE(kTag, "{%p} redirect location '%s' is not a URL - ignored", self, shown.c_str());
        return;
    }
    std::string scheme;
    std::string host;
    std::uint32_t port = 0;
    std::string path;
    Utils::parseUrl(location, scheme, host, port, path);
    if (host.empty()) {
        LOGE(kTag, "{%p} redirect location '%s' names no host - ignored", self, shown.c_str());
        return;
    }
    scheme = lowerCase(scheme);
    if (scheme == "https" || scheme.empty()) {
        scheme = "wss";
    }
    if (port == 0) {
        port = scheme == "http" || scheme == "ws" ? 80 : 443;
    }
    ConnectionTarget& alternate = tracker.alternate;
    alternate.host = host;
    alternate.port = static_cast<std::int32_t>(port);
    alternate.path = path.empty() ? "/" : path;
    alternate.additionalProtocols = tracker.primary.additionalProtocols;
    alternate.transport = Utils::transportFromName(scheme);
    alternate.inUse = true;
    tracker.useAlternate = true;
}
