// The relay link's connection thread ("leafReader"): member selection
// (rollover), pauses and network waits, and the connection attempt: its
// contexts, the link state it sets at each step of the connection that
// RelayConnector makes (TCP, TLS, keying material, WebSocket upgrade, or
// QUIC), and redirects.
// The read loops are in LeafReading.cpp, the failback probes they start in
// LeafFailback.cpp.
#include <ondrix/ondrix.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "crypto/CertificateDescription.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/Url.h"
#include "net/QuicStreamConnection.h"
#include "net/StreamConnection.h"
#include "relay/Leaf.h"
#include "relay/RelayConnector.h"

namespace {

constexpr const char* kTag = "Leaf";

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char above 0x7F may hold. The text is taken by value, so the caller's string stays as it
// was.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// A rollover time of zero or less falls back to 10000 ms. The seconds are widened to 64 bits
// before the multiplication, so a large setting cannot overflow: 30 gives 30000.
std::uint64_t Leaf::rolloverMs() const {
    return cluster_.rolloverSecs > 0 ? static_cast<std::uint64_t>(cluster_.rolloverSecs) * 1000u : 10000u;
}

// The result tells whether the thread should still run after the wait, not whether the wait took
// its full time. Callers that need the time itself must read the clock.
bool Leaf::readerPause(std::uint32_t ms) {
    readerWake_.waitFor(ms);
    return readerRunning();
}

// The new pause is worked out from the stored one, so failures in a row build on each other until
// a rollover or a new thread start stores 0, or a security error stores its own pause.
void Leaf::addPauseJitter() {
    pauseMs_.store(withPauseJitter(pauseMs_.load()));
}

void Leaf::maybeAddPauseJitter(bool a, bool b) {
    if (a && b) {
        addPauseJitter();
    }
}

// The pointer is moved out under the mutex, but the shutdown and destruction run after the lock is
// released, so a slow close does not hold up other users of connectionMutex_. A second call finds
// null and does nothing.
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

// The connection goes first, then the contexts it may have been made from. Both pointers are
// nulled after the free, so repeated calls cannot free a context twice.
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

// Runs at the start of each pass of readerThread, so both contexts are built anew for every
// attempt from the member chosen in that pass. The state flags fall before the connection closes,
// so the link does not read as up while it is being torn down.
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
    // The cast gives the largest 64-bit value, a time the millisecond clock will not reach in
    // practice, so no probe is due until one is armed.
    nextFailbackProbeMs_.store(static_cast<std::uint64_t>(-1));
    if (VpTracker* tracker = currentTracker(); tracker != nullptr) {
        tracker->rolloverDeadlineMs = Utils::monotonicMs() + rolloverTimeMs_;
    }
    void* self = this;

    while (readerRunning()) {
        resetTransport();
        // One reading serves all the member decisions of this pass. A failback sets its deadline
        // to this value plus the rollover time, so the rollover test below, which compares with
        // the same value, does not move straight on from the member just chosen.
        const std::uint64_t now = Utils::monotonicMs();

        // The exchange takes the request and clears it in one step: it is served once, and an
        // index stored after this point waits for the next pass. The value -1 means no request,
        // and an index past the end of trackers_ is ignored.
        const std::int64_t failback = pendingFailbackIndex_.exchange(-1);
        if (failback >= 0 && static_cast<std::size_t>(failback) < trackers_.size()) {
            memberIndex_ = static_cast<std::size_t>(failback);
            // The lambda reads memberIndex_ on the executor while this thread waits for it, so the
            // index must not be changed until the call returns.
            executor_.submitAndWait("readerThread", [this] { selectTracker(memberIndex_); });
            currentTracker()->rolloverDeadlineMs = now + rolloverTimeMs_;
            armFailbackProbe(now);
            LOGI(kTag, "{%p} failback switching to cluster VP index %zd", self, static_cast<ssize_t>(memberIndex_));
        }

        VpTracker* tracker = currentTracker();
        // This comes before the rollover test, which does not apply while a redirect target is in
        // use. Once the target is dropped here, the same pass can also move on to the next member.
        if (tracker->useAlternate && tracker->rolloverDeadlineMs <= now) {
            std::lock_guard<std::mutex> lock(targetMutex_);
            LOGD(kTag, "{%p} redirect target %s:%d dropped at the rollover deadline", self,
                 Utils::escapedForLog(tracker->alternate.host).c_str(), tracker->alternate.port);
            tracker->clearAlternate();
        }
        // With a single member there is nothing to roll over to. Strategies ordered before
        // ccsStayOnCurrent step on and wrap round: with three members, index 2 becomes (2 + 1) % 3
        // = 0. The others keep their index, but the member is still selected again and gets a
        // fresh deadline.
        if (trackers_.size() > 1 && !tracker->useAlternate && tracker->rolloverDeadlineMs <= now) {
            if (cluster_.connectionStrategy < ConfigurationObjects::ccsStayOnCurrent) {
                memberIndex_ = (memberIndex_ + 1) % trackers_.size();
            }
            executor_.submitAndWait("readerThread", [this] { selectTracker(memberIndex_); });
            currentTracker()->rolloverDeadlineMs = now + rolloverTimeMs_;
            // The selected member starts without the security pause or the pause built up by
            // earlier failures.
            securityError_.store(false);
            pauseMs_.store(0);
        }

        // This replaces the pause built up so far. The flag stays set across failed attempts, so
        // the security pause applies on every pass until a connection is established or the
        // rollover branch above clears it.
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
            // A stop may have ended the wait, or the network may have gone again since the loop
            // last looked. Both are checked again so that the reason reported fits the state now.
            if (!readerRunning() || !networkOnline()) {
                raiseDisconnected(readerRunning() ? cdrNetworkNotAvailable : cdrStoppingOrEnded, true);
                continue;
            }
        }

        if (pauseMs_.load() > 0) {
            // Cleared before the wait begins, so only a network restored during this pause cuts it
            // short, not one from earlier.
            networkRestored_.store(false);
            const std::int32_t pause = pauseMs_.load();
            LOGD(kTag, "{%p} pause for %ld before next connection attempt", self, static_cast<long>(pause));
            raisePausing(pause, cdrPausing);
            // The time left is measured against a fixed deadline rather than by adding up slices,
            // so waits that end early or late do not shift the end. A pause of 250 ms runs as
            // slices of about 100, 100 and 50.
            const std::uint64_t deadline = Utils::monotonicMs() + static_cast<std::uint64_t>(pause);
            std::uint64_t left = pause;
            while (left > 0 && networkOnline() && readerRunning() && !networkRestored_.load()) {
                readerPause(static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 100)));
                const std::uint64_t t = Utils::monotonicMs();
                // The comparison guards the unsigned subtraction: a clock 3 ms past the deadline
                // gives 0 rather than a huge remainder.
                left = t < deadline ? deadline - t : 0;
            }
            if (readerRunning() && networkOnline() && left > 0) {
                LOGI(kTag,
                     "{%p} reconnect pause was short-circuited likely because network was restablished, saved %ld "
                     "milliseconds",
                     self, static_cast<long>(left));
            }
        }

        // The pause can end because of a stop or a lost network, so both are checked before an
        // attempt is begun.
        if (!readerRunning() || !networkOnline()) {
            raiseDisconnected(readerRunning() ? cdrNetworkNotAvailable : cdrStoppingOrEnded, false);
            continue;
        }

        std::uint64_t connectMs = 0;
        const Attempt attempt = attemptConnection(connectMs);
        // No pause is added here because the attempt has already arranged for one: a context
        // failure set securityError_, and a failed address lookup raised pauseMs_ in attemptStep.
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

        // The order matters: the link's loss is handled on the executor first, and the writer is
        // stopped before the connection is destroyed, so that it does not send on an object that
        // is gone.
        executor_.submitAndWait("readerThread", [this] { onLinkLost(); });
        dropConnection();
        writer_.stop();
        closeConnection();
    }

    // The loop can also end by a "continue" that skipped the teardown above, so it is done here
    // for every exit. The notification comes last, so whoever waits for it finds the connection
    // already closed.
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

// Protocol, host and port follow the active target, which may be a redirect's, while the SNI comes
// from the member's own configuration and is the same in both cases.
RelayConnector::LineValues Leaf::attemptLineValues() const {
    const VpTracker& tracker = *currentTracker();
    RelayConnector::LineValues values;
    values.self = this;
    values.protocol = tracker.activeProtocolName();
    values.host = tracker.activeHost();
    values.port = tracker.activePort();
    values.sni = tracker.configuration.sni;
    values.policy = ipResolutionPolicy_.load();
    return values;
}

// Builds one context, for TLS or for QUIC, and keeps it in the matching field. Any failure is
// logged and sets securityError_, so the next pass waits for the security pause unless a rollover
// clears the flag first.
bool Leaf::setUpContext(bool quic) {
    const VpTracker& tracker = *currentTracker();
    RelayConnector::Outcome outcome;
    outcome.quic = quic;
    if (quic && !quicAvailable()) {
        outcome.step = RelayConnector::Step::quicUnavailable;
    } else {
        // TLS 1.3 is QUIC's own: a TLS 1.2 pin does not apply.
        SSL_CTX* context = RelayConnector::newContext(tracker.configuration, tracker.caCertificates, quic,
                                                      tls12Only_ && !quic, outcome);
        // The conditional picks one of the two fields as the target of the assignment. From here
        // the link owns the context, and freeTlsObjects releases it.
        if (context != nullptr) {
            (quic ? quicContext_ : tlsContext_) = context;
            return true;
        }
        // A certificate store failure leaves the existing objects in place; other context failures
        // free them at once, including a TLS context made just before the QUIC one. In either case
        // resetTransport clears up on the next pass.
        if (outcome.step != RelayConnector::Step::tlsContextStoreFailed &&
            outcome.step != RelayConnector::Step::quicContextStoreFailed) {
            freeTlsObjects();
        }
    }
    RelayConnector::writeLines(RelayConnector::Purpose::attempt, outcome, attemptLineValues());
    securityError_.store(true);
    return false;
}

// "nextPass" means the wait before the next attempt is already arranged, "failed" leaves closing
// and lengthening the pause to readerThread, and "established" means the read loop can start.
// connectMs is written only on success.
Leaf::Attempt Leaf::attemptConnection(std::uint64_t& connectMs) {
    VpTracker& tracker = *currentTracker();
    const ConfigurationObjects::Veskapoint& member = tracker.configuration;
    ConnectionTarget target;
    {
        // The target is copied under the lock, so the whole attempt works with one consistent
        // host, port and transport even if the tracker's alternate changes meanwhile.
        std::lock_guard<std::mutex> lock(targetMutex_);
        target = tracker.active();
    }
    const bool onAlternate = tracker.useAlternate;
    const char* protocol = tracker.activeProtocolName();
    void* self = this;
    LOGD(kTag, "{%p} setting up for connection attempt to %s://%s:%d (%s:%d), SNI='%s'", self, protocol,
         Utils::escapedForLog(target.host).c_str(), target.port, Utils::escapedForLog(member.host.address).c_str(),
         member.host.port, Utils::escapedForLog(member.sni).c_str());

    // The TLS context is built for every transport; a QUIC target needs its own context in
    // addition.
    if (!setUpContext(false)) {
        return Attempt::nextPass;
    }
    const bool quic = target.transport == ltQuic;
    if (quic && !setUpContext(true)) {
        return Attempt::nextPass;
    }

    raiseConnecting();
    LOGD(kTag, "{%p} trying vp connection to %s://%s:%d, SNI='%s'", self, protocol,
         Utils::escapedForLog(target.host).c_str(), target.port, Utils::escapedForLog(member.sni).c_str());

    // A failed attempt on a redirect's target returns the member to its own
    // address.
    auto dropFailedAlternate = [&] {
        if (onAlternate) {
            std::lock_guard<std::mutex> lock(targetMutex_);
            // Host and port are compared with the copy taken at the start, so only the target this
            // attempt used is dropped and a different one set since then is kept.
            if (tracker.useAlternate && tracker.alternate.host == target.host &&
                tracker.alternate.port == target.port) {
                LOGD(kTag, "{%p} redirect target %s:%d failed - dropped", self,
                     Utils::escapedForLog(target.host).c_str(), target.port);
                tracker.clearAlternate();
            }
        }
    };

    RelayConnector::Request request;
    request.member = &member;
    request.target = target;
    request.context = quic ? quicContext_ : tlsContext_;
    request.ipResolutionPolicy = ipResolutionPolicy_.load();
    request.running = [this] { return readerRunning(); };
    request.keepGoing = [this] { return keepConnecting(); };
    request.pause = [this](std::uint32_t ms) { return readerPause(ms); };
    // A stop shuts the adopted connection down, which ends any wait at once;
    // the steps bound how late a lost network is seen.
    request.stepMs = 100;
    RelayConnector::LineValues values = attemptLineValues();
    // The policy is atomic and was loaded a second time for these values. Copying the request's
    // makes the log lines show the policy the connector really uses.
    values.policy = request.ipResolutionPolicy;
    RelayConnector::Hooks hooks;
    // The link takes ownership while the connection is still being set up, so a stop can reach it
    // during the handshakes. overQuic_ changes under the same lock, so it always matches the
    // connection stored with it.
    hooks.adopt = [this, quic](std::unique_ptr<StreamConnection> made) {
        std::lock_guard<std::mutex> lock(connectionMutex_);
        connection_ = std::move(made);
        overQuic_ = quic;
    };
    // The log values are captured by reference because attemptStep fills in the pause on a failed
    // lookup. The hook must therefore not outlive this call.
    hooks.step = [this, &values](const RelayConnector::Outcome& outcome, StreamConnection* connection) {
        return attemptStep(outcome, connection, values);
    };

    connected_.store(false);
    established_.store(false);
    closeConnection();
    const RelayConnector::Result result = RelayConnector::connect(request, hooks);
    const RelayConnector::Step step = result.outcome.step;
    // attemptStep has already lengthened the pause and raised the disconnect, so returning
    // "failed" here would lengthen the pause a second time.
    if (step == RelayConnector::Step::resolveFailed) {
        dropFailedAlternate();
        return Attempt::nextPass;
    }
    if (!result.connected()) {
        if (RelayConnector::phaseOf(step) != RelayConnector::Phase::upgrade) {
            dropFailedAlternate();
            return Attempt::failed;
        }
        // After a redirect the tracker's alternate is the new target that followRedirect has just
        // set, so it must be kept for the next pass. Any other upgrade failure drops the redirect
        // target this attempt used.
        if (step != RelayConnector::Step::upgradeRedirected) {
            LOGE(kTag, "{%p} error during websocket handshake", self);
            dropFailedAlternate();
        }
        // Securing the channel had already set connected_, so a failed upgrade has to take it
        // back.
        connected_.store(false);
        established_.store(false);
        return Attempt::failed;
    }
    connectMs = result.outcome.connectMs;

    // The writer must know the framing before onLinkEstablished runs, since anything sent from
    // then on depends on it.
    writer_.setWebSocket(target.transport == ltWss);
    securityError_.store(false);
    executor_.submitAndWait("readerThread", [this] { onLinkEstablished(); });
    if (cluster_.connectionStrategy == ConfigurationObjects::ccsRolloverWithFailback) {
        armFailbackProbe(Utils::monotonicMs());
    }
    LOGD(kTag, "{%p} connected to %s://%s:%d, SNI='%s'", self, protocol, Utils::escapedForLog(target.host).c_str(),
         target.port, Utils::escapedForLog(member.sni).c_str());
    raiseConnected(connectMs);
    return Attempt::established;
}

// Called by the connector at each step; the result tells it whether to carry on. Failures to
// connect or secure one address return true, while a failed lookup, a redirect or a failed upgrade
// returns false and ends the attempt.
bool Leaf::attemptStep(const RelayConnector::Outcome& outcome, StreamConnection* connection,
                       RelayConnector::LineValues& values) {
    using Step = RelayConnector::Step;
    using Phase = RelayConnector::Phase;
    const auto writeLines = [&] { RelayConnector::writeLines(RelayConnector::Purpose::attempt, outcome, values); };
    void* self = this;
    switch (outcome.step) {
        case Step::resolveFailed:
            // The pause is lengthened before the lines are written, so the value logged is the one
            // the next pass starts from.
            addPauseJitter();
            if (readerRunning()) {
                values.pauseMs = pauseMs_.load();
                writeLines();
            }
            raiseDisconnected(readerRunning() ? cdrNoAddress : cdrStoppingOrEnded, false);
            return false;
        case Step::addressTried:
            // An attempt can go through several addresses, so what is left of the previous one is
            // closed before the new address is recorded.
            closeConnection();
            serverAddress_ = outcome.address;
            writeLines();
            return true;
        case Step::tlsSecured:
        case Step::quicSecured: {
            {
                // The size copied is that of the link's own array, so the outcome must hold at
                // least that many bytes. The lock is the one that guards connection_, which keeps
                // a reader from seeing half-written material.
                std::lock_guard<std::mutex> lock(connectionMutex_);
                std::memcpy(keyingMaterial_, outcome.keyingMaterial.data(), sizeof(keyingMaterial_));
            }
            const bool quic = outcome.step == Step::quicSecured;
            // These casts are unchecked and rely on the step: quicSecured must come with a QUIC
            // connection and tlsSecured with a TLS one.
            X509* peer = quic ? static_cast<QuicStreamConnection*>(connection)->peerCertificate()
                              : static_cast<TlsStreamConnection*>(connection)->peerCertificate();
            if (peer != nullptr) {
                if (isLoggable(ILogger::kDebug)) {
                    LOGD(kTag, quic ? "far-end QUIC certificate:\n%s" : "far-end certificate:\n%s",
                         describeCertificate(peer).c_str());
                }
            } else if (!quic) {
                LOGE(kTag, "{%p} SSL_get0_peer_certificate() failed for %s://%s:%d", self, values.protocol,
                     Utils::escapedForLog(values.host).c_str(), values.port);
            }
            writeLines();
            // Set as soon as the channel is secured, which for a WebSocket target is before the
            // upgrade has been answered.
            connected_.store(true);
            if (quic) {
                established_.store(false);
            }
            return true;
        }
        case Step::upgradeStarted:
            // Bytes kept from an earlier connection must not be taken for the start of this one's
            // stream.
            upgradeLeftover_.clear();
            writeLines();
            return true;
        case Step::upgraded:
            // Data that arrived together with the upgrade answer has already been read from the
            // connection and cannot be read again, so it is kept here.
            upgradeLeftover_.assign(outcome.answer.body.begin(), outcome.answer.body.end());
            return true;
        case Step::upgradeRedirected:
            followRedirect(outcome.answer.getHeader("location"));
            return false;
        default:
            break;
    }
    if (RelayConnector::isProgress(outcome.step)) {
        writeLines();
        return true;
    }

    // A failed step.
    if (outcome.step == Step::tlsExportFailed || outcome.step == Step::quicExportFailed) {
        // Failing to export keying material counts as a security error, so the next attempt waits
        // for the security pause rather than the ordinary one.
        securityError_.store(true);
    }
    writeLines();
    const Phase phase = RelayConnector::phaseOf(outcome.step);
    // The connection is left open here: attemptConnection resets the state flags and readerThread
    // closes it when the attempt returns "failed".
    if (phase == Phase::upgrade) {
        // The attempt ends with the connection that did not upgrade.
        return false;
    }
    closeConnection();
    if (phase == Phase::tcp) {
        if (outcome.step != Step::tcpSocketFailed) {
            // The reasons are tested from the broadest to the narrowest, so a timeout while the
            // network is down is reported as cdrNetworkNotAvailable, and as cdrStoppingOrEnded if
            // the link is stopping.
            raiseDisconnected(!readerRunning()                     ? cdrStoppingOrEnded
                              : !networkOnline()                   ? cdrNetworkNotAvailable
                              : outcome.step == Step::tcpTimedOut ? cdrConnectTimedOut
                                                                   : cdrConnectFailed,
                              false);
        }
        return true;
    }
    connected_.store(false);
    established_.store(false);
    if (phase == Phase::tls) {
        // The tokens are cleared on the executor, and this thread waits for that before it raises
        // the disconnect.
        executor_.submitAndWait("readerThread", [this] { clearServerTokens(); });
        addPauseJitter();
        raiseDisconnected(!readerRunning()  ? cdrStoppingOrEnded
                          : !networkOnline() ? cdrNetworkNotAvailable
                                             : cdrTlsFailed,
                          false);
    }
    return true;
}

// Any earlier redirect is cleared first, so a location that is rejected below leaves the member on
// its own address. An accepted one is only stored here; the connection to it is made on a later
// pass.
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
    // Bytes from 0x80 up fail the test whether char is signed or not: they are either negative or
    // above 0x7F.
    if (!visible) {
        LOGE(kTag, "{%p} redirect location \"%s\" is not a URL - ignored", self, shown.c_str());
        return;
    }
    std::string scheme;
    std::string host;
    std::uint32_t port = 0;
    std::string path;
    Utils::parseUrl(location, scheme, host, port, path);
    if (host.empty()) {
        LOGE(kTag, "{%p} redirect location \"%s\" names no host - ignored", self, shown.c_str());
        return;
    }
    // Schemes are case-insensitive, so "HTTPS" must compare equal to "https". It then becomes
    // "wss", because the answer to a WebSocket upgrade may name its target by the HTTP scheme.
    scheme = lowerCase(scheme);
    if (scheme == "https" || scheme.empty()) {
        scheme = "wss";
    }
    // Every transport of the link runs over TLS (or QUIC): a location in
    // the clear (http, ws) or of any other scheme names nothing it can
    // connect to.
    const std::int32_t transport = Utils::transportFromName(scheme);
    if (transport < 0) {
        LOGE(kTag, "{%p} redirect location \"%s\" names the scheme \"%s\", which the link cannot use - ignored", self,
             shown.c_str(), Utils::escapedForLog(scheme).c_str());
        return;
    }
    // The port stays 0 when the location gives none, and 443 is the default for TLS.
    if (port == 0) {
        port = 443;
    }
    ConnectionTarget& alternate = tracker.alternate;
    alternate.host = host;
    alternate.port = static_cast<std::int32_t>(port);
    alternate.path = path.empty() ? "/" : path;
    // A location carries no protocol list, so the member's own is used for the new target too.
    alternate.additionalProtocols = tracker.primary.additionalProtocols;
    alternate.transport = transport;
    alternate.inUse = true;
    // Set once all the fields are filled, under the same lock. The rollover deadline is not
    // extended, so readerThread drops a redirect target at the member's existing deadline if it is
    // still in use on a pass after that.
    tracker.useAlternate = true;
}
