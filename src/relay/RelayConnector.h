// RelayConnector: one connection to a relay member's active target, made in
// layered steps, each with one result: resolve the host; then for each
// address either TCP connect, TLS attach and handshake, the keying material
// and, for a WebSocket member, the upgrade; or QUIC open, handshake and the
// keying material. The connection attempt of the relay link and its
// failback probes both connect through it; it keeps no link state. What the
// link does with each step (its events, its pauses, the connection it
// publishes) it does in the hook that hears the step.
//
// Each step result has one row in the connector's table of log lines: the
// text the connection attempt writes for it and the text a failback probe
// writes ("failback TLS probe: ..."), either of which may be none. The
// texts name their values with placeholders ({self}, {protocol}, {host},
// {port}, {address}, {ms}, {rc}, {sslErr}, {openssl}, ...) that writeLines
// fills in. The lines carry the tag "Leaf": they are the relay link's.
//
// Threads: a connector is used on one thread (the link's "leafReader" for an
// attempt, "leafProbe" for a probe); its hooks run on that thread.
#pragma once

#include <openssl/types.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/Veskapoint.h"
#include "foundation/HttpMessageHead.h"
#include "net/StreamConnection.h"
#include "relay/VpTracker.h"

class RelayConnector {
public:
    // Label and size of the keying material exported from every relay
    // session (TLS or QUIC), no context.
    static constexpr const char* kExporterLabel = "EXPORTER-ondrix-relay-v1";
    static constexpr std::size_t kKeyingMaterialSize = 32;
    // Offered in every WebSocket upgrade, before a member's own additions.
    static constexpr const char* kWebSocketProtocol = "vkl-veskapoint-v1";

    // The result of one step. Progress results are reported and the steps
    // go on; every other result but `exhausted` ends its address.
    enum class Step : std::uint8_t {
        // The member's client context (newContext).
        tlsContextFailed,
        quicContextFailed,
        contextCertificateFailed,
        tlsContextStoreFailed,
        quicContextStoreFailed,
        quicUnavailable,  // QUIC cannot be used at all (FIPS mode)
        // Resolution: nothing usable found, or the caller stopped meanwhile.
        resolveFailed,
        addressTried,  // progress: the address's connection is made next
        // TCP.
        tcpSocketFailed,
        tcpTimedOut,
        tcpRefused,  // refused, or the socket reported an error
        tcpNoPeer,   // connected, but getpeername failed (errnoValue)
        tcpStopped,
        tcpConnected,  // progress
        // TLS on the connected socket.
        tlsSniSet,  // progress: the member has an sni
        tlsNewFailed,
        tlsSniFailed,
        tlsVerifyHostFailed,
        tlsSetFdFailed,
        tlsTimedOut,
        tlsFailed,
        tlsStopped,
        tlsExportFailed,
        tlsSecured,  // progress: handshake done, keying material exported
        // QUIC.
        quicOpenUnavailable,
        quicSocketFailed,
        quicConnectFailed,
        quicSessionFailed,
        quicAlpnFailed,
        quicSniFailed,
        quicCertificateFailed,
        quicTimedOut,
        quicFailed,
        quicStopped,
        quicExportFailed,
        quicSecured,  // progress: handshake done, keying material exported
        // WebSocket upgrade on the secured TLS connection.
        upgradeStarted,  // progress
        upgradeWriteFailed,
        upgradeTimedOut,
        upgradeTlsError,
        upgradeReadFailed,
        upgradeStopped,
        upgradeRedirected,  // a status 300 .. 399: `answer` holds its location
        upgradeInvalid,     // `error` says why
        upgraded,           // progress: `answer` holds what followed the head
        // No address was left to try (the lines of each are written).
        exhausted,
        count
    };

    // A step's result and its reasons; later steps keep what earlier ones
    // of the same address found.
    struct Outcome {
        Step step = Step::exhausted;
        bool quic = false;
        // The address tried (its port set); family 0 before the first.
        sockaddr_storage address{};
        // The resolver's last state (AsyncAddressResolver::Status).
        std::int32_t resolveState = 0;
        int errnoValue = 0;
        int rc = 0;
        int sslError = 0;
        // The TLS library's error texts, one per line.
        std::string tlsErrors;
        // The failed step's own text: the certificate step, the name to
        // verify, why an upgrade answer is not valid (escaped for a log).
        std::string error;
        // The server name verified (with verifyPeer).
        std::string verifyHost;
        // A handshake's or upgrade's time-out: ms since the step began.
        std::uint64_t elapsedMs = 0;
        // TCP: from connect to the end of the wait for it; QUIC: from
        // opening the socket to the end of the handshake.
        std::uint64_t connectMs = 0;
        // Whether the upgrade request went out completely.
        bool requestSent = false;
        // The upgrade's answer as parsed (its body: the bytes behind the head).
        HttpMessageHead answer;
        // Exported once secured (tlsSecured, quicSecured).
        std::array<std::uint8_t, kKeyingMaterialSize> keyingMaterial{};
    };

    struct Request {
        // The member (sni, verifyPeer, time-out, TCP options) and its active
        // target.
        const ConfigurationObjects::Veskapoint* member = nullptr;
        LeafConnectionTarget target;
        // The client context of the target's transport (TLS or QUIC).
        SSL_CTX* context = nullptr;
        std::int32_t ipResolutionPolicy = 64;
        // Whether the caller still wants a connection: looked at once the
        // host resolved and before each address.
        std::function<bool()> running;
        // Whether a wait goes on; the waits look at it every stepMs.
        std::function<bool()> keepGoing;
        // A wait between resolution polls; false ends the resolution.
        std::function<bool(std::uint32_t)> pause;
        int stepMs = 100;
        // Whether a WebSocket member exports the keying material before its
        // upgrade (other members always do).
        bool upgradeExportsMaterial = true;
    };

    struct Hooks {
        // Takes each address's connection as soon as it exists, before any
        // step that waits, so that another thread can shut it down. The
        // caller then owns it and closes it when it hears its address failed;
        // the result holds no connection. Without this hook the connector
        // owns the connection: it closes it when its address fails and
        // returns it when connected.
        std::function<void(std::unique_ptr<StreamConnection>)> adopt;
        // Every step's result as it comes, with the address's connection
        // (still open) when one was made; a caller that took it over may
        // close it here. After a failure the next address is tried unless
        // this returns false.
        std::function<bool(const Outcome&, StreamConnection*)> step;
    };

    struct Result {
        // tlsSecured or quicSecured, upgraded for a WebSocket member; or the
        // failure a hook ended on, resolveFailed, or exhausted.
        Outcome outcome;
        // Null when adopted by the caller or not connected.
        std::unique_ptr<StreamConnection> connection;
        bool connected() const;
    };

    // Resolves the target's host and tries its addresses in order until one
    // connects.
    static Result connect(const Request& request, const Hooks& hooks);

    // The member's client context for `quic` or TLS (tls12Only pins TLS
    // 1.2); null with the failed step in `outcome`.
    static SSL_CTX* newContext(const ConfigurationObjects::Veskapoint& member, const CertificateVector& caCertificates,
                               bool quic, bool tls12Only, Outcome& outcome);

    // The WebSocket upgrade request for `target` with the Sec-WebSocket-Key
    // `key`.
    static std::string buildUpgradeRequest(const LeafConnectionTarget& target, const std::string& key);

    // The layer a step belongs to.
    enum class Phase { context, resolve, tcp, tls, quic, upgrade, end };
    static Phase phaseOf(Step step);
    // Whether `step` reports progress (or the end) rather than a failure.
    static bool isProgress(Step step);

    // Who writes a step's lines.
    enum class Purpose { attempt, probe };
    // What the placeholders stand for besides the outcome.
    struct LineValues {
        const void* self = nullptr;
        const char* protocol = "";
        std::string host;
        int port = 0;
        std::string sni;
        // For the attempt's line on a failed resolution.
        std::int32_t policy = 0;
        std::int32_t pauseMs = 0;
    };
    // The lines `purpose` writes for `outcome`: none, one, or one per TLS
    // error text.
    static std::vector<std::string> linesFor(Purpose purpose, const Outcome& outcome, const LineValues& values);
    // The level (ILogger) of those lines.
    static std::int32_t levelFor(Purpose purpose, Step step);
    // Writes them with the tag "Leaf", when their level is logged.
    static void writeLines(Purpose purpose, const Outcome& outcome, const LineValues& values);
};
