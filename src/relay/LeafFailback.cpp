// Failback of the relay link: while connected to a member other than the
// first, with the strategy rollover-with-failback, the link probes the
// members of higher priority with throw-away connections and, once one
// answers, ends its connection so that the next pass switches back to that
// member.
//
// The read loops ("leafReader") start a cycle when it falls due (they
// shorten their waits so it is not late) on a thread of its own,
// "leafProbe", and go on reading meanwhile: a member that accepts TCP and
// never answers costs the connection nothing. The probe thread only reads
// link state; its result goes to "leafQ" as a task, which advances the
// schedule or records the member found and shuts the connection down. A
// read loop that ends, for whatever reason, ends the cycle and joins its
// thread before the connection is torn down, so a result always lands on the
// connection whose cycle found it.
#include <ondrix/ondrix.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/CryptoErrors.h"
#include "crypto/WebSocketAccept.h"
#include "foundation/AsyncAddressResolver.h"
#include "foundation/Clock.h"
#include "foundation/HttpMessageHead.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "net/QuicStreamConnection.h"
#include "net/StreamConnection.h"
#include "relay/Leaf.h"
#include "relay/LeafConnectionSteps.h"

namespace {

constexpr const char* kTag = "Leaf";
// The longest wait of a probe between looks at stop, network loss and the
// end of its cycle: the probe's own socket is not the link's, so neither a
// stop nor the end of the connection wakes it.
constexpr int kProbeStepMs = 100;

constexpr std::uint64_t kNever = static_cast<std::uint64_t>(-1);

// The line of a probe's handshake that did not complete (none when it was
// stopped). `Result` is the handshake result of either transport; `kind`
// names the probe ("TLS", "QUIC"); `startMs` is when the handshake began.
template <typename Result>
void logProbeHandshakeFailure(void* self, const char* kind, const char* host, int port, Result handshake,
                              std::uint64_t startMs, int rc, int sslError, const std::string& errorText) {
    const std::string texts = leafsteps::joinedTlsErrors(errorText);
    if (handshake == Result::timedOut) {
        LOGD(kTag, "{%p} failback %s probe: SSL_connect timeout for %s:%d after %llums, sslErr=%d%s%s", self, kind,
             host, port, static_cast<unsigned long long>(Utils::monotonicMs() - startMs), sslError,
             leafsteps::opensslPrefix(texts), texts.c_str());
    } else if (handshake == Result::failed) {
        LOGD(kTag, "{%p} failback %s probe: SSL_connect failed for %s:%d (rc=%d, sslErr=%d%s%s)", self, kind, host,
             port, rc, sslError, leafsteps::opensslPrefix(texts), texts.c_str());
    }
}

}  // namespace

std::uint64_t Leaf::failbackInterval(std::uint64_t rolloverMs) {
    return rolloverMs < 10000 ? 5000 : rolloverMs / 2;
}

std::uint64_t Leaf::failbackBackoffCap(std::uint64_t rolloverMs) {
    // R is at most 2^31 s in ms, so R x 60 cannot overflow.
    return std::clamp<std::uint64_t>(rolloverMs * 60, 60000, 3600000);
}

std::uint64_t Leaf::nextFailbackInterval(std::uint64_t intervalMs, std::uint64_t rolloverMs) {
    return std::min(intervalMs * 2, failbackBackoffCap(rolloverMs));
}

void Leaf::armFailbackProbe(std::uint64_t now) {
    const std::uint64_t interval = failbackInterval(rolloverTimeMs_);
    failbackIntervalMs_.store(interval);
    nextFailbackProbeMs_.store(
        memberIndex_ > 0 && cluster_.connectionStrategy == ConfigurationObjects::ccsRolloverWithFailback
            ? now + interval
            : kNever);
}

void Leaf::startDueFailbackProbe(const char* path) {
    if (Utils::monotonicMs() < nextFailbackProbeMs_.load()) {
        return;
    }
    // The previous cycle re-armed the schedule with its last act; its
    // thread is at its end.
    if (prober_.joinable()) {
        prober_.join();
    }
    void* self = this;
    const auto index = static_cast<ssize_t>(memberIndex_);
    LOGD(kTag, "{%p} failback probe due (%s): cluster index %zd — scanning higher-priority cluster indices [0 .. %zd)",
         self, path, index, index);
    // Not due again until this cycle's result sets the next time.
    nextFailbackProbeMs_.store(kNever);
    probeEnding_.store(false);
    probeWake_.reset();
    prober_ = std::thread([this, count = memberIndex_] { failbackProbeThread(count); });
}

void Leaf::endFailbackProbe() {
    if (!prober_.joinable()) {
        return;
    }
    probeEnding_.store(true);
    probeWake_.notify();
    prober_.join();
}

bool Leaf::probePause(std::uint32_t ms) {
    probeWake_.waitFor(ms);
    return keepProbing();
}

void Leaf::failbackProbeThread(std::size_t count) {
    PlatformSetThreadName("leafProbe");
    const std::int64_t reached = probeHigherPriorityMembers(count);
    executor_.submit("failbackProbe", [this, reached] { onFailbackProbeResult(reached); });
}

void Leaf::onFailbackProbeResult(std::int64_t reached) {
    void* self = this;
    if (reached >= 0) {
        LOGI(kTag, "{%p} failback probe reached higher-priority VP index %zd — reconnecting", self,
             static_cast<ssize_t>(reached));
        pendingFailbackIndex_.store(reached);
        // Wakes the read loop, which sees the finding and ends.
        dropConnection();
        return;
    }
    // Counted from the end of the cycle: a cycle that waited out time-outs
    // is not followed at once by the next.
    const std::uint64_t interval = nextFailbackInterval(failbackIntervalMs_.load(), rolloverTimeMs_);
    failbackIntervalMs_.store(interval);
    nextFailbackProbeMs_.store(Utils::monotonicMs() + interval);
    LOGD(kTag, "{%p} failback probe cycle found no reachable higher-priority VP — next probe in %llu ms", self,
         static_cast<unsigned long long>(interval));
}

std::int64_t Leaf::probeHigherPriorityMembers(std::size_t count) {
    if (count == 0 || !keepProbing()) {
        return -1;
    }
    void* self = this;
    for (std::size_t i = 0; i < count && keepProbing(); ++i) {
        const VpTracker* member = i < trackers_.size() ? trackers_[i].get() : nullptr;
        if (member == nullptr) {
            continue;
        }
        bool quic = false;
        {
            std::lock_guard<std::mutex> lock(targetMutex_);
            quic = member->isQuic();
            LOGD(kTag, "{%p} failback probe trying higher-priority cluster index %zd (%s://%s:%d)", self,
                 static_cast<ssize_t>(i), member->activeProtocolName(), member->activeHost().c_str(),
                 member->activePort());
        }
        if (quic) {
            if (probeQuic(member)) {
                return static_cast<std::int64_t>(i);
            }
            continue;
        }
        if (tlsContext_ == nullptr) {
            LOGD(kTag, "{%p} failback TLS probe skipped for index %zd: TLS context is null", self,
                 static_cast<ssize_t>(i));
            continue;
        }
        if (probeTls(member)) {
            return static_cast<std::int64_t>(i);
        }
    }
    return -1;
}

bool Leaf::probeTls(const VpTracker* member) {
    if (member == nullptr || !keepProbing() || tlsContext_ == nullptr) {
        return false;
    }
    ConnectionTarget target;
    const char* protocol = nullptr;
    {
        std::lock_guard<std::mutex> lock(targetMutex_);
        target = member->active();
        protocol = member->activeProtocolName();
    }
    if (target.transport == ltQuic) {
        return false;
    }
    const ConfigurationObjects::Veskapoint& configuration = member->configuration;
    const char* host = target.host.c_str();
    const int port = target.port;
    void* self = this;

    std::vector<sockaddr_storage> addresses;
    const std::int32_t state = leafsteps::resolveHost(
        target.host, ipResolutionPolicy_.load(), leafsteps::kResolvePollMs,
        [this](std::uint32_t ms) { return probePause(ms); }, addresses);
    if (state != AsyncAddressResolver::kResolved || addresses.empty() || !keepProbing()) {
        LOGD(kTag, "{%p} failback TLS probe: host resolve failed or aborted for %s:%d (resolveState=%d)", self, host,
             port, static_cast<int>(state));
        return false;
    }

    const std::uint32_t timeoutMs = leafsteps::connectionTimeoutMs(configuration);
    const std::function<bool()> keepGoing = [this] { return keepProbing(); };
    const std::string verifyHost = leafsteps::verifyHostFor(configuration, target.host);
    for (sockaddr_storage address : addresses) {
        if (!keepProbing()) {
            break;
        }
        leafsteps::setPort(address, port);
        // Closed (TLS object freed, socket closed) whichever way this address ends.
        const auto probe = std::make_unique<TlsStreamConnection>();
        std::uint64_t connectMs = 0;
        int errnoValue = 0;
        const TlsStreamConnection::ConnectResult connected =
            probe->connect(address, leafsteps::socketOptions(configuration), timeoutMs, keepGoing, connectMs,
                           errnoValue, kProbeStepMs);
        if (connected == TlsStreamConnection::ConnectResult::socketFailed) {
            continue;
        }
        if (connected == TlsStreamConnection::ConnectResult::noPeer) {
            LOGD(kTag, "{%p} failback TLS probe: getpeername failed for %s:%d", self, host, port);
            continue;
        }
        if (connected != TlsStreamConnection::ConnectResult::connected || !keepProbing()) {
            LOGD(kTag, "{%p} failback TLS probe: TCP connect did not establish for %s:%d within timeout", self, host,
                 port);
            continue;
        }
        leafsteps::applyTransmitPriority(*probe, configuration, address);

        std::string errorText;
        if (probe->attachTls(tlsContext_, configuration.sni, verifyHost, errorText) !=
            TlsStreamConnection::TlsStep::ok) {
            getCryptoErrors();
            continue;
        }
        const std::uint64_t start = Utils::monotonicMs();
        int rc = 0;
        int sslError = 0;
        const TlsStreamConnection::HandshakeResult handshake =
            probe->handshake(timeoutMs, keepGoing, rc, sslError, errorText);
        if (handshake != TlsStreamConnection::HandshakeResult::done) {
            logProbeHandshakeFailure(self, "TLS", host, port, handshake, start, rc, sslError, errorText);
            continue;
        }

        if (target.transport == ltWss) {
            const std::string key = leafsteps::newWebSocketKey();
            std::string response;
            bool requestSent = false;
            const leafsteps::UpgradeExchange exchange =
                leafsteps::exchangeUpgrade(*probe, buildUpgradeRequest(target, key), Utils::monotonicMs() + timeoutMs,
                                           kProbeStepMs, keepGoing, response, requestSent, sslError);
            if (exchange != leafsteps::UpgradeExchange::answered) {
                getCryptoErrors();
                if (!requestSent) {
                    LOGD(kTag, "{%p} failback TLS probe: websocket upgrade write failed for %s:%d", self, host, port);
                } else {
                    LOGD(kTag, "{%p} failback TLS probe: websocket upgrade read failed for %s:%d", self, host, port);
                }
                probe->sendCloseNotify();
                continue;
            }
            const HttpMessageHead head = parseHttpMessageHead(response);
            std::string error;
            if (head.statusCode >= 300 && head.statusCode <= 399) {
                error = "redirect status " + std::to_string(head.statusCode);
            } else {
                checkWebSocketUpgradeResponse(head, key, error);
            }
            probe->sendCloseNotify();
            if (!error.empty()) {
                LOGD(kTag, "{%p} failback TLS probe: websocket upgrade invalid for %s:%d (%s)", self, host, port,
                     Utils::escapedForLog(error, 256).c_str());
                continue;
            }
            LOGD(kTag, "{%p} failback TLS probe websocket upgrade OK for %s://%s:%d", self, protocol, host, port);
            return true;
        }

        // The material itself is not used: exporting it proves the session
        // is one the relay's peer authentication could sign.
        std::uint8_t material[kKeyingMaterialSize] = {};
        if (!probe->exportKeyingMaterial(kExporterLabel, material, sizeof(material))) {
            getCryptoErrors();
            LOGD(kTag, "{%p} failback TLS probe: SSL_export_keying_material failed for %s:%d", self, host, port);
            continue;
        }
        probe->sendCloseNotify();
        LOGD(kTag, "{%p} failback TLS probe handshake OK for %s://%s:%d", self, protocol, host, port);
        return true;
    }
    LOGD(kTag, "{%p} failback TLS probe: exhausted resolved addresses for %s:%d without handshake success", self, host,
         port);
    return false;
}

bool Leaf::probeQuic(const VpTracker* member) {
    if (member == nullptr || !keepProbing()) {
        return false;
    }
    ConnectionTarget target;
    const char* protocol = nullptr;
    {
        std::lock_guard<std::mutex> lock(targetMutex_);
        target = member->active();
        protocol = member->activeProtocolName();
    }
    if (target.transport != ltQuic) {
        return false;
    }
    void* self = this;
    if (!quicAvailable()) {
        LOGD(kTag, "{%p} failback QUIC probe skipped: QUIC is not available in this OpenSSL build", self);
        return false;
    }
    const ConfigurationObjects::Veskapoint& configuration = member->configuration;
    const char* host = target.host.c_str();
    const int port = target.port;

    // A context of the probe's own: the link's belongs to its current connection.
    SSL_CTX* made = nullptr;
    std::string error;
    const leafsteps::ContextStep step =
        leafsteps::newMemberContext(configuration, member->caCertificates, false, made, error);
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(made, &SSL_CTX_free);
    switch (step) {
        case leafsteps::ContextStep::ok:
            break;
        case leafsteps::ContextStep::createFailed:
            LOGD(kTag, "{%p} failback QUIC probe: createClientCtx failed for %s:%d", self, host, port);
            return false;
        case leafsteps::ContextStep::certificateFailed:
            LOGD(kTag, "{%p} failback QUIC probe: %s for %s:%d", self, error.c_str(), host, port);
            return false;
        case leafsteps::ContextStep::storeFailed:
            LOGD(kTag, "{%p} failback QUIC probe: SSL_CTX_get_cert_store failed for %s:%d", self, host, port);
            return false;
    }

    std::vector<sockaddr_storage> addresses;
    const std::int32_t state = leafsteps::resolveHost(
        target.host, ipResolutionPolicy_.load(), leafsteps::kResolvePollMs,
        [this](std::uint32_t ms) { return probePause(ms); }, addresses);
    if (state != AsyncAddressResolver::kResolved || addresses.empty() || !keepProbing()) {
        LOGD(kTag, "{%p} failback QUIC probe: host resolve failed or aborted for %s:%d (resolveState=%d)", self, host,
             port, static_cast<int>(state));
        return false;
    }

    const QuicStreamConnection::Settings settings = leafsteps::quicSettings(configuration, target.host);
    const std::function<bool()> keepGoing = [this] { return keepProbing(); };
    for (sockaddr_storage address : addresses) {
        if (!keepProbing()) {
            break;
        }
        leafsteps::setPort(address, port);
        // Closed (CONNECTION_CLOSE sent, socket closed) whichever way this address ends.
        const auto probe = std::make_unique<QuicStreamConnection>();
        int errnoValue = 0;
        const QuicStreamConnection::OpenStep opened = probe->open(context.get(), address, settings, errnoValue);
        getCryptoErrors();
        if (opened == QuicStreamConnection::OpenStep::connectFailed) {
            LOGD(kTag, "{%p} failback QUIC probe: UDP connect failed for %s:%d", self, host, port);
            continue;
        }
        if (opened != QuicStreamConnection::OpenStep::ok) {
            continue;
        }
        leafsteps::applyTransmitPriority(*probe, configuration, address);
        const std::uint64_t start = Utils::monotonicMs();
        int rc = 0;
        int sslError = 0;
        std::string errorText;
        const QuicStreamConnection::HandshakeResult handshake = probe->handshake(keepGoing, rc, sslError, errorText);
        if (handshake != QuicStreamConnection::HandshakeResult::done) {
            logProbeHandshakeFailure(self, "QUIC", host, port, handshake, start, rc, sslError, errorText);
            continue;
        }
        // As for TLS: the material proves a session peer authentication could sign.
        std::uint8_t material[kKeyingMaterialSize] = {};
        if (!probe->exportKeyingMaterial(kExporterLabel, material, sizeof(material))) {
            getCryptoErrors();
            LOGD(kTag, "{%p} failback QUIC probe: SSL_export_keying_material failed for %s:%d", self, host, port);
            continue;
        }
        LOGD(kTag, "{%p} failback QUIC probe handshake OK for %s://%s:%d", self, protocol, host, port);
        return true;
    }
    LOGD(kTag, "{%p} failback QUIC probe: exhausted resolved addresses for %s:%d without handshake success", self, host,
         port);
    return false;
}
