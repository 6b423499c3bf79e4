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
#include <memory>
#include <string>

#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "net/StreamConnection.h"
#include "relay/Leaf.h"
#include "relay/RelayConnector.h"

namespace {

constexpr const char* kTag = "Leaf";
// The longest wait of a probe between looks at stop, network loss and the
// end of its cycle: the probe's own socket is not the link's, so neither a
// stop nor the end of the connection wakes it.
constexpr int kProbeStepMs = 100;

constexpr std::uint64_t kNever = static_cast<std::uint64_t>(-1);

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
                 static_cast<ssize_t>(i), member->activeProtocolName(),
                 Utils::escapedForLog(member->activeHost()).c_str(), member->activePort());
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
    return probeMember(*member, target, protocol, tlsContext_);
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
    RelayConnector::Outcome outcome;
    outcome.quic = true;
    const RelayConnector::LineValues values = probeLineValues(*member, target, protocol);
    if (!quicAvailable()) {
        outcome.step = RelayConnector::Step::quicUnavailable;
        RelayConnector::writeLines(RelayConnector::Purpose::probe, outcome, values);
        return false;
    }
    // A context of the probe's own: the link's belongs to its current connection.
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
        RelayConnector::newContext(member->configuration, member->caCertificates, true, false, outcome),
        &SSL_CTX_free);
    if (context == nullptr) {
        RelayConnector::writeLines(RelayConnector::Purpose::probe, outcome, values);
        return false;
    }
    return probeMember(*member, target, protocol, context.get());
}

RelayConnector::LineValues Leaf::probeLineValues(const VpTracker& member, const ConnectionTarget& target,
                                                 const char* protocol) const {
    RelayConnector::LineValues values;
    values.self = this;
    values.protocol = protocol;
    values.host = target.host;
    values.port = target.port;
    values.sni = member.configuration.sni;
    return values;
}

bool Leaf::probeMember(const VpTracker& member, const ConnectionTarget& target, const char* protocol,
                       SSL_CTX* context) {
    const RelayConnector::LineValues values = probeLineValues(member, target, protocol);
    RelayConnector::Request request;
    request.member = &member.configuration;
    request.target = target;
    request.context = context;
    request.ipResolutionPolicy = ipResolutionPolicy_.load();
    request.running = [this] { return keepProbing(); };
    request.keepGoing = [this] { return keepProbing(); };
    request.pause = [this](std::uint32_t ms) { return probePause(ms); };
    request.stepMs = kProbeStepMs;
    // The upgrade's answer proves a WebSocket member; the material proves
    // any other's session is one the relay's peer authentication could
    // sign (the material itself is not used).
    request.upgradeExportsMaterial = false;
    RelayConnector::Hooks hooks;
    hooks.step = [&values](const RelayConnector::Outcome& outcome, StreamConnection* connection) {
        RelayConnector::writeLines(RelayConnector::Purpose::probe, outcome, values);
        // A probe that reached the upgrade ends the TLS session in order
        // whatever the answer.
        if (RelayConnector::phaseOf(outcome.step) == RelayConnector::Phase::upgrade &&
            !RelayConnector::isProgress(outcome.step) && connection != nullptr) {
            static_cast<TlsStreamConnection*>(connection)->sendCloseNotify();
        }
        return true;
    };
    // Connect, then close: the connection ends with the result (a QUIC
    // connection tells the server as it closes).
    const RelayConnector::Result result = RelayConnector::connect(request, hooks);
    if (!result.connected()) {
        return false;
    }
    if (!result.outcome.quic) {
        static_cast<TlsStreamConnection&>(*result.connection).sendCloseNotify();
    }
    return true;
}
