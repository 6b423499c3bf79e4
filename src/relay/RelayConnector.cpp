/*
 * Connects to one target, either over TCP and TLS with an optional WebSocket upgrade or over QUIC,
 * and turns step results into log lines. connect() resolves the host and walks the addresses; each
 * gets a fresh connection and its own Outcome, which connectTls or connectQuic fills and leaves at
 * the step reached. Results go out through the step hook, whose answer counts only after an
 * address failed. The Step enum ties the parts together: its values index the table of line
 * patterns and its order decides the phase. linesFor picks a pattern and expand fills it from the
 * Outcome and the LineValues.
 */
#include "relay/RelayConnector.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "crypto/CryptoErrors.h"
#include "crypto/WebSocketAccept.h"
#include "foundation/AsyncAddressResolver.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "net/QuicStreamConnection.h"
#include "relay/LeafConnectionSteps.h"

namespace {

constexpr const char* kTag = "Leaf";

using Step = RelayConnector::Step;
using Outcome = RelayConnector::Outcome;
using Report = std::function<bool(const Outcome&, StreamConnection*)>;

// The lines of one step result: the attempt's (at `level`) and the probe's
// (always debug); "" writes none. With perTlsError the line is written once
// per TLS error text, {text} being that text.
struct Row {
    // Read only by the compile-time order check. rowOf finds a row by its position alone, so this
    // field is what proves the position right.
    Step step;
    std::int32_t level;
    const char* attempt;
    const char* probe;
    bool perTlsError = false;
};

constexpr std::int32_t kE = ILogger::kError;
constexpr std::int32_t kW = ILogger::kWarning;
constexpr std::int32_t kD = ILogger::kDebug;

// Placeholders: {self} the object's mark ("{0x...}"), {self:N} the mark
// with a place number; {protocol}, {host}, {port} the target; {address} and
// {family} ("ipv4", "ipv6") the address tried; {sni}, {verifyHost}, {error},
// {errno}, {rc}, {sslErr}, {ms} (elapsed), {resolveState}, {policy},
// {pause}; {openssl} ", openssl=" and the TLS error texts joined by " | "
// (nothing without texts); {probe} "TLS" or "QUIC"; {half} the half of the
// upgrade exchange that failed ("write", "read").
constexpr Row kRows[] = {
    {Step::tlsContextFailed, kE, "{self} createSslCtx() failed for {host}:{port}", ""},
    {Step::quicContextFailed, kE, "{self} QuicVp::createClientCtx() failed for {host}:{port}",
     "{self} failback QUIC probe: createClientCtx failed for {host}:{port}"},
    {Step::contextCertificateFailed, kE, "{self} {error} for {host}:{port}",
     "{self} failback QUIC probe: {error} for {host}:{port}"},
    {Step::tlsContextStoreFailed, kE, "{self} SSL_CTX_get_cert_store() failed for {host}:{port}", ""},
    {Step::quicContextStoreFailed, kE, "{self} SSL_CTX_get_cert_store() failed for QUIC {host}:{port}",
     "{self} failback QUIC probe: SSL_CTX_get_cert_store failed for {host}:{port}"},
    {Step::quicUnavailable, kE, "{self} QUIC is not available in this OpenSSL build",
     "{self} failback QUIC probe skipped: QUIC is not available in this OpenSSL build"},
    {Step::resolveFailed, kW,
     "{self} cannot find a suitable address for '{host}' for ip resolution policy {policy}, pausing for {pause} "
     "milliseconds ",
     "{self} failback {probe} probe: host resolve failed or aborted for {host}:{port} (resolveState={resolveState})"},
    {Step::addressTried, kD, "{self} trying vp {family} connection to {protocol}://{address}:{port}", ""},
    {Step::tcpSocketFailed, kE, "{self} socket() failed for {protocol}://{address}:{port}", ""},
    {Step::tcpTimedOut, kE, "{self} connection timeout to {protocol}://{host}:{port} - abandoning",
     "{self} failback TLS probe: TCP connect did not establish for {host}:{port} within timeout"},
    {Step::tcpRefused, kE, "{self} socket exception to {protocol}://{host}:{port}",
     "{self} failback TLS probe: TCP connect did not establish for {host}:{port} within timeout"},
    {Step::tcpNoPeer, kE, "{self} getpeername() failed (errno={errno}) for {protocol}://{host}:{port}",
     "{self} failback TLS probe: getpeername failed for {host}:{port}"},
    {Step::tcpStopped, kE, "", "{self} failback TLS probe: TCP connect did not establish for {host}:{port} within timeout"},
    {Step::tcpConnected, kD, "{self} connected vp {family} connection to {protocol}://{address}:{port}", ""},
    {Step::tlsSniSet, kD,
     "{self} SSL_set_tlsext_host_name() succeeded for {protocol}://{host}:{port} regarding sni of [{sni}]", ""},
    {Step::tlsNewFailed, kE, "{self} SSL_new() failed for {protocol}://{host}:{port}", ""},
    {Step::tlsSniFailed, kE,
     "{self} SSL_set_tlsext_host_name() failed for {protocol}://{host}:{port} regarding sni of [{sni}]", ""},
    {Step::tlsVerifyHostFailed, kE,
     "{self} cannot set the server name '{verifyHost}' to verify for {protocol}://{host}:{port} ({error})", ""},
    {Step::tlsSetFdFailed, kE, "{self} SSL_set_fd() failed for {protocol}://{host}:{port}, sslErr={sslErr}{openssl}",
     ""},
    {Step::tlsTimedOut, kE,
     "{self} SSL_connect() timeout for {protocol}://{host}:{port} after {ms}ms, sslErr={sslErr}{openssl}",
     "{self} failback TLS probe: SSL_connect timeout for {host}:{port} after {ms}ms, sslErr={sslErr}{openssl}"},
    {Step::tlsFailed, kE, "{self} SSL_connect() failed for {protocol}://{host}:{port}, rc={rc}, sslErr={sslErr}{openssl}",
     "{self} failback TLS probe: SSL_connect failed for {host}:{port} (rc={rc}, sslErr={sslErr}{openssl})"},
    {Step::tlsStopped, kE, "", ""},
    {Step::tlsExportFailed, kE,
     "{self} SSL_export_keying_material() failed for {protocol}://{host}:{port}, sslErr={sslErr}{openssl}",
     "{self} failback TLS probe: SSL_export_keying_material failed for {host}:{port}"},
    {Step::tlsSecured, kD, "", "{self} failback TLS probe handshake OK for {protocol}://{host}:{port}"},
    {Step::quicOpenUnavailable, kE, "{self} QUIC is not available in this OpenSSL build", ""},
    {Step::quicSocketFailed, kE, "{self} QUIC UDP socket() failed for {protocol}://{host}:{port}", ""},
    {Step::quicConnectFailed, kE, "{self} QUIC UDP connect() failed for {protocol}://{host}:{port}",
     "{self} failback QUIC probe: UDP connect failed for {host}:{port}"},
    {Step::quicSessionFailed, kE, "{self} SSL_new() failed for QUIC {protocol}://{host}:{port}", ""},
    {Step::quicAlpnFailed, kE, "{self} QUIC ALPN setup failed for {protocol}://{host}:{port}", ""},
    {Step::quicSniFailed, kE, "{self} SSL_set_tlsext_host_name() failed for QUIC sni [{sni}]", ""},
    {Step::quicCertificateFailed, kE, "{self} SSL_set_fd() failed for QUIC {protocol}://{host}:{port}{openssl}", ""},
    {Step::quicTimedOut, kE, "{self} QUIC SSL_connect() timeout for {protocol}://{host}:{port} after {ms}ms{openssl}",
     "{self} failback QUIC probe: SSL_connect timeout for {host}:{port} after {ms}ms, sslErr={sslErr}{openssl}"},
    {Step::quicFailed, kE,
     "{self} QUIC SSL_connect() failed for {protocol}://{host}:{port}, rc={rc}, sslErr={sslErr}{openssl}",
     "{self} failback QUIC probe: SSL_connect failed for {host}:{port} (rc={rc}, sslErr={sslErr}{openssl})"},
    {Step::quicStopped, kE, "", ""},
    {Step::quicExportFailed, kE,
     "{self} QUIC SSL_export_keying_material() failed for {protocol}://{host}:{port}{openssl}",
     "{self} failback QUIC probe: SSL_export_keying_material failed for {host}:{port}"},
    {Step::quicSecured, kD, "{self} connected vp QUIC to {protocol}://{host}:{port} ({address})",
     "{self} failback QUIC probe handshake OK for {protocol}://{host}:{port}"},
    {Step::upgradeStarted, kD, "{self} waiting for websocket handshake", ""},
    {Step::upgradeWriteFailed, kE, "{self} SSL_write() failed for {protocol}://{host}:{port}, err={sslErr}",
     "{self} failback TLS probe: websocket upgrade {half} failed for {host}:{port}"},
    {Step::upgradeTimedOut, kE, "{self} websocket upgrade timeout for {protocol}://{host}:{port} after {ms}ms",
     "{self} failback TLS probe: websocket upgrade {half} failed for {host}:{port}"},
    {Step::upgradeTlsError, kE, "{self:1964} ssl error - {text}",
     "{self} failback TLS probe: websocket upgrade {half} failed for {host}:{port}", true},
    {Step::upgradeReadFailed, kE, "", "{self} failback TLS probe: websocket upgrade {half} failed for {host}:{port}"},
    {Step::upgradeStopped, kE, "", "{self} failback TLS probe: websocket upgrade {half} failed for {host}:{port}"},
    {Step::upgradeRedirected, kE, "", "{self} failback TLS probe: websocket upgrade invalid for {host}:{port} ({error})"},
    {Step::upgradeInvalid, kE, "{self} not a valid WebSocket upgrade response: {error}",
     "{self} failback TLS probe: websocket upgrade invalid for {host}:{port} ({error})"},
    {Step::upgraded, kD, "", "{self} failback TLS probe websocket upgrade OK for {protocol}://{host}:{port}"},
    {Step::exhausted, kD, "",
     "{self} failback {probe} probe: exhausted resolved addresses for {host}:{port} without handshake success"},
};

// rowOf uses a step's numeric value as an index, so the table has to match the enum exactly. A row
// left out in the middle is found by the loop, because the next row then sits one place too early;
// a row missing at the end passes the loop and is caught by the size comparison with Step::count.
constexpr bool rowsInStepOrder() {
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        if (static_cast<std::size_t>(kRows[i].step) != i) {
            return false;
        }
    }
    return std::size(kRows) == static_cast<std::size_t>(Step::count);
}
static_assert(rowsInStepOrder(), "one row per step, in the order of the steps");

// Needs a real step: Step::count is one past the last row, and there is no range check at run
// time.
const Row& rowOf(Step step) {
    return kRows[static_cast<std::size_t>(step)];
}

// The object's mark as the link's lines carry it: "{0x...}", with a place
// number "{0x...:N}".
std::string markOf(const void* self, const std::string& place) {
    // Roomy enough for a 64-bit pointer and a place: brace, "0x", 16 digits, colon, at most 16
    // characters of place, brace and terminator make 38. The precision in "%.16s" keeps a longer
    // place from pushing out the closing brace.
    char text[64];
    if (place.empty()) {
        std::snprintf(text, sizeof(text), "{%p}", self);
    } else {
        std::snprintf(text, sizeof(text), "{%p:%.16s}", self, place.c_str());
    }
    return text;
}

// The value of the placeholder `name` for a line of `outcome`; false for a
// name that is none (the text is then kept as written).
bool valueOf(const std::string& name, const Outcome& outcome, const RelayConnector::LineValues& values,
             const std::string& tlsText, std::string& value) {
    if (name == "self") {
        value = markOf(values.self, std::string());
    } else if (name.rfind("self:", 0) == 0) {
        // "self:" is five characters long, so "self:1964" leaves "1964" and the mark ends in
        // ":1964}". A bare "self:" leaves an empty place, which markOf turns into the plain mark.
        value = markOf(values.self, name.substr(5));
    } else if (name == "protocol") {
        value = values.protocol;
    } else if (name == "host") {
        value = Utils::escapedForLog(values.host);
    } else if (name == "port") {
        value = std::to_string(values.port);
    } else if (name == "sni") {
        value = Utils::escapedForLog(values.sni);
    } else if (name == "address") {
        value = leafsteps::numericAddressText(outcome.address);
    } else if (name == "family") {
        value = outcome.address.ss_family == AF_INET ? "ipv4" : "ipv6";
    } else if (name == "verifyHost") {
        value = Utils::escapedForLog(outcome.verifyHost);
    } else if (name == "error") {
        value = outcome.error;
    } else if (name == "errno") {
        value = std::to_string(outcome.errnoValue);
    } else if (name == "rc") {
        value = std::to_string(outcome.rc);
    } else if (name == "sslErr") {
        value = std::to_string(outcome.sslError);
    } else if (name == "ms") {
        value = std::to_string(outcome.elapsedMs);
    } else if (name == "resolveState") {
        value = std::to_string(outcome.resolveState);
    } else if (name == "policy") {
        value = std::to_string(values.policy);
    } else if (name == "pause") {
        value = std::to_string(values.pauseMs);
    } else if (name == "openssl") {
        const std::string joined = leafsteps::joinedTlsErrors(outcome.tlsErrors);
        value = leafsteps::opensslPrefix(joined) + Utils::escapedForLog(joined, 1024);
    } else if (name == "probe") {
        value = outcome.quic ? "QUIC" : "TLS";
    } else if (name == "half") {
        // The flag is set once the whole request went out, so a time-out or stop with the request
        // only partly written still counts as the "write" half.
        value = outcome.requestSent ? "read" : "write";
    } else if (name == "text") {
        value = Utils::escapedForLog(tlsText, 1024);
    } else {
        return false;
    }
    return true;
}

// Copies the pattern piece by piece and replaces each {name} through valueOf. In "{self} x" the
// first round finds braces at 0 and 5, looks up the four characters between them and goes on at 6.
// Values are appended to the line and not scanned again, so braces inside a value, such as those
// of the object's mark, are not taken for placeholders.
std::string expand(const char* pattern, const Outcome& outcome, const RelayConnector::LineValues& values,
                   const std::string& tlsText) {
    const std::string text = pattern;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('{', at);
        const std::size_t close = open == std::string::npos ? open : text.find('}', open);
        // Reached when no '{' is left, or when one is never closed. Either way the rest of the
        // pattern is copied as it stands and the loop ends.
        if (close == std::string::npos) {
            line += text.substr(at);
            break;
        }
        line += text.substr(at, open - at);
        std::string value;
        if (valueOf(text.substr(open + 1, close - open - 1), outcome, values, tlsText, value)) {
            line += value;
        } else {
            // An unknown name keeps its braces, so a misspelt placeholder shows up in the written
            // line and does not vanish silently.
            line += text.substr(open, close + 1 - open);
        }
        at = close + 1;
    }
    return line;
}

// Translates the socket layer's result into a step. Only `connected` gives tcpConnected, which is
// the one value connectTls goes on with; `exception` becomes tcpRefused, which therefore covers
// socket errors other than a refusal too.
void setConnectStep(TlsStreamConnection::ConnectResult result, Outcome& outcome) {
    switch (result) {
        case TlsStreamConnection::ConnectResult::connected:
            outcome.step = Step::tcpConnected;
            break;
        case TlsStreamConnection::ConnectResult::socketFailed:
            outcome.step = Step::tcpSocketFailed;
            break;
        case TlsStreamConnection::ConnectResult::timedOut:
            outcome.step = Step::tcpTimedOut;
            break;
        case TlsStreamConnection::ConnectResult::exception:
            outcome.step = Step::tcpRefused;
            break;
        case TlsStreamConnection::ConnectResult::stopped:
            outcome.step = Step::tcpStopped;
            break;
        case TlsStreamConnection::ConnectResult::noPeer:
            outcome.step = Step::tcpNoPeer;
            break;
    }
}

// The WebSocket upgrade on a secured TLS connection; false with the failed
// step in `outcome`.
bool upgrade(const RelayConnector::Request& request, TlsStreamConnection& connection, Outcome& outcome,
             const Report& report) {
    outcome.step = Step::upgradeStarted;
    report(outcome, &connection);
    // The clock starts after the hook has heard upgradeStarted, so time spent in the hook does not
    // use up the upgrade's time. The deadline is a fixed point in time that the write and the read
    // share: a slow write leaves less for the answer.
    const std::uint64_t start = Utils::monotonicMs();
    const std::uint64_t deadline = start + leafsteps::connectionTimeoutMs(*request.member);
    // Kept for the whole call because it is needed twice: the request sends it, and the answer is
    // valid only if its Sec-WebSocket-Accept was computed from this same key.
    const std::string key = leafsteps::newWebSocketKey();
    std::string response;
    int sslError = 0;
    const leafsteps::UpgradeExchange exchange =
        leafsteps::exchangeUpgrade(connection, RelayConnector::buildUpgradeRequest(request.target, key), deadline,
                                   request.stepMs, request.keepGoing, response, outcome.requestSent, sslError);
    outcome.elapsedMs = Utils::monotonicMs() - start;
    switch (exchange) {
        case leafsteps::UpgradeExchange::answered:
            break;
        case leafsteps::UpgradeExchange::writeFailed:
            outcome.step = Step::upgradeWriteFailed;
            outcome.sslError = sslError;
            break;
        case leafsteps::UpgradeExchange::tlsError:
            outcome.step = Step::upgradeTlsError;
            break;
        case leafsteps::UpgradeExchange::timedOut:
            outcome.step = Step::upgradeTimedOut;
            break;
        case leafsteps::UpgradeExchange::readFailed:
            outcome.step = Step::upgradeReadFailed;
            break;
        case leafsteps::UpgradeExchange::stopped:
            outcome.step = Step::upgradeStopped;
            break;
    }
    if (exchange != leafsteps::UpgradeExchange::answered) {
        // Collected for every failed exchange, not only for tlsError. For upgradeTlsError these
        // texts are the log output itself: the attempt writes one line per text, and so none when
        // there is no text.
        outcome.tlsErrors = leafsteps::queuedTlsErrors();
        return false;
    }

    outcome.answer = parseHttpMessageHead(response);
    // Has to come before the validity check. A redirect is no valid upgrade answer either, so it
    // would otherwise end as upgradeInvalid and the hook could not tell it apart. A status of 302
    // gives the error "redirect status 302"; the parsed answer stays in the outcome for the hook.
    if (outcome.answer.statusCode >= 300 && outcome.answer.statusCode <= 399) {
        outcome.step = Step::upgradeRedirected;
        outcome.error = "redirect status " + std::to_string(outcome.answer.statusCode);
        return false;
    }
    std::string error;
    if (!checkWebSocketUpgradeResponse(outcome.answer, key, error)) {
        outcome.step = Step::upgradeInvalid;
        // Escaped while storing because valueOf inserts {error} unchanged, and this text describes
        // an answer that came from the peer.
        outcome.error = Utils::escapedForLog(error, 256);
        return false;
    }
    outcome.step = Step::upgraded;
    report(outcome, &connection);
    return true;
}

// TCP connect, TLS and keying material (and the upgrade of a WebSocket
// member) on the address of `outcome`; false with the failed step there.
bool connectTls(const RelayConnector::Request& request, TlsStreamConnection& connection, Outcome& outcome,
                const Report& report) {
    const ConfigurationObjects::Veskapoint& member = *request.member;
    const std::uint32_t timeoutMs = leafsteps::connectionTimeoutMs(member);
    // connect() runs first, as an argument, and fills connectMs and errnoValue; setConnectStep
    // then sets the step in the same outcome. The time-out is used here for the TCP connect and
    // again in full for the handshake, and a WebSocket upgrade has its own deadline, so one
    // address can take several times that value.
    setConnectStep(connection.connect(outcome.address, leafsteps::socketOptions(member), timeoutMs, request.keepGoing,
                                      outcome.connectMs, outcome.errnoValue, request.stepMs),
                   outcome);
    // A stop may arrive just as the connect succeeds. Turning that into tcpStopped here keeps the
    // hook from hearing tcpConnected for a connection nobody wants any more, and no TLS session is
    // started on it.
    if (outcome.step == Step::tcpConnected && !request.keepGoing()) {
        outcome.step = Step::tcpStopped;
    }
    if (outcome.step != Step::tcpConnected) {
        return false;
    }
    leafsteps::applyTransmitPriority(connection, member, outcome.address);
    report(outcome, &connection);

    // The server's name is checked with verifyPeer: the sni when given,
    // else the host connected to.
    std::string errorText;
    outcome.verifyHost = leafsteps::verifyHostFor(member, request.target.host);
    // Lets the failing cases share one exit below, where the queued TLS texts are collected. Each
    // case adds only what its own log line needs: the error text for the name to verify, the SSL
    // error for the socket.
    bool ok = false;
    switch (connection.attachTls(request.context, member.sni, outcome.verifyHost, errorText)) {
        case TlsStreamConnection::TlsStep::ok:
            ok = true;
            break;
        case TlsStreamConnection::TlsStep::sslNewFailed:
            outcome.step = Step::tlsNewFailed;
            break;
        case TlsStreamConnection::TlsStep::sniFailed:
            outcome.step = Step::tlsSniFailed;
            break;
        case TlsStreamConnection::TlsStep::verifyHostFailed:
            outcome.step = Step::tlsVerifyHostFailed;
            outcome.error = errorText;
            break;
        case TlsStreamConnection::TlsStep::setFdFailed:
            outcome.step = Step::tlsSetFdFailed;
            outcome.sslError = connection.lastSslError();
            break;
    }
    if (!ok) {
        outcome.tlsErrors = leafsteps::queuedTlsErrors();
        return false;
    }
    // Reported once the whole attach has succeeded, not at the moment the name is set. Without an
    // sni the step is skipped, so a hook must not wait for it.
    if (!member.sni.empty()) {
        outcome.step = Step::tlsSniSet;
        report(outcome, &connection);
    }

    // Measured from here, so the {ms} of a TLS time-out covers the handshake alone and not the TCP
    // connect, which has its own connectMs.
    const std::uint64_t start = Utils::monotonicMs();
    // attachTls was handed the same string; clearing it keeps a text from there out of the
    // handshake's tlsErrors.
    errorText.clear();
    switch (connection.handshake(timeoutMs, request.keepGoing, outcome.rc, outcome.sslError, errorText)) {
        case TlsStreamConnection::HandshakeResult::done:
            break;
        case TlsStreamConnection::HandshakeResult::timedOut:
            ok = false;
            outcome.step = Step::tlsTimedOut;
            break;
        case TlsStreamConnection::HandshakeResult::failed:
            ok = false;
            outcome.step = Step::tlsFailed;
            break;
        case TlsStreamConnection::HandshakeResult::stopped:
            ok = false;
            outcome.step = Step::tlsStopped;
            break;
    }
    if (!ok) {
        outcome.elapsedMs = Utils::monotonicMs() - start;
        outcome.tlsErrors = errorText;
        return false;
    }

    const bool webSocket = request.target.transport == ltWss;
    // Skipped only for a WebSocket target whose request turned the export off. In that case
    // keyingMaterial is not filled and tlsSecured is not reported: the hook hears upgradeStarted
    // next.
    if (!webSocket || request.upgradeExportsMaterial) {
        if (!connection.exportKeyingMaterial(RelayConnector::kExporterLabel, outcome.keyingMaterial.data(),
                                             outcome.keyingMaterial.size())) {
            outcome.step = Step::tlsExportFailed;
            outcome.sslError = connection.lastSslError();
            outcome.tlsErrors = leafsteps::queuedTlsErrors();
            return false;
        }
        outcome.step = Step::tlsSecured;
        report(outcome, &connection);
    }
    // For a plain TLS target tlsSecured is the final step. For a WebSocket target it is only a
    // stage, since upgrade() moves the step on to upgradeStarted at once, so a failed upgrade
    // cannot leave an outcome that looks connected.
    return !webSocket || upgrade(request, connection, outcome, report);
}

// QUIC open, handshake and keying material on the address of `outcome`;
// false with the failed step there.
bool connectQuic(const RelayConnector::Request& request, QuicStreamConnection& connection, Outcome& outcome,
                 const Report& report) {
    const ConfigurationObjects::Veskapoint& member = *request.member;
    // Taken before open, unlike the TLS path's handshake clock, so elapsedMs and the {ms} of a
    // QUIC time-out include opening the socket and setting up the session.
    const std::uint64_t start = Utils::monotonicMs();
    const QuicStreamConnection::OpenStep opened = connection.open(
        request.context, outcome.address, leafsteps::quicSettings(member, request.target.host), outcome.errnoValue);
    // Open leaves its texts queued; none may reach a later line.
    outcome.tlsErrors = leafsteps::queuedTlsErrors();
    switch (opened) {
        case QuicStreamConnection::OpenStep::ok:
            break;
        case QuicStreamConnection::OpenStep::unavailable:
            outcome.step = Step::quicOpenUnavailable;
            return false;
        case QuicStreamConnection::OpenStep::socketFailed:
            outcome.step = Step::quicSocketFailed;
            return false;
        case QuicStreamConnection::OpenStep::connectFailed:
            outcome.step = Step::quicConnectFailed;
            return false;
        // Two different open failures share one step and so one log line; the texts already stored
        // in tlsErrors are what can still tell them apart.
        case QuicStreamConnection::OpenStep::sessionFailed:
        case QuicStreamConnection::OpenStep::engineFailed:
            outcome.step = Step::quicSessionFailed;
            return false;
        case QuicStreamConnection::OpenStep::alpnFailed:
            outcome.step = Step::quicAlpnFailed;
            return false;
        case QuicStreamConnection::OpenStep::sniFailed:
            outcome.step = Step::quicSniFailed;
            return false;
        case QuicStreamConnection::OpenStep::certificateFailed:
            outcome.step = Step::quicCertificateFailed;
            return false;
    }
    leafsteps::applyTransmitPriority(connection, member, outcome.address);

    std::string errorText;
    const QuicStreamConnection::HandshakeResult handshake =
        connection.handshake(request.keepGoing, outcome.rc, outcome.sslError, errorText);
    outcome.elapsedMs = Utils::monotonicMs() - start;
    // Replaces the texts collected after open. When the handshake succeeds this is also what the
    // quicSecured outcome carries on.
    outcome.tlsErrors = errorText;
    switch (handshake) {
        case QuicStreamConnection::HandshakeResult::done:
            break;
        case QuicStreamConnection::HandshakeResult::timedOut:
            outcome.step = Step::quicTimedOut;
            return false;
        case QuicStreamConnection::HandshakeResult::failed:
            outcome.step = Step::quicFailed;
            return false;
        case QuicStreamConnection::HandshakeResult::stopped:
            outcome.step = Step::quicStopped;
            return false;
    }
    outcome.connectMs = outcome.elapsedMs;
    if (!connection.exportKeyingMaterial(RelayConnector::kExporterLabel, outcome.keyingMaterial.data(),
                                         outcome.keyingMaterial.size())) {
        outcome.step = Step::quicExportFailed;
        // The handshake's texts give way to those of the export, so the line for quicExportFailed
        // names its own cause.
        outcome.tlsErrors = leafsteps::queuedTlsErrors();
        return false;
    }
    outcome.step = Step::quicSecured;
    report(outcome, &connection);
    return true;
}

}  // namespace

// Each transport has its own final step, and these are the three that connect() can return with
// success. Ask this and not the connection pointer: after an adopt hook took the connection, the
// pointer is null although the result is connected.
bool RelayConnector::Result::connected() const {
    return outcome.step == Step::tlsSecured || outcome.step == Step::quicSecured || outcome.step == Step::upgraded;
}

// Needs request.member, running, keepGoing and pause to be set; only the hooks may be empty. With
// two addresses of which the first refuses, a TLS target without sni gives addressTried,
// tcpRefused, addressTried, tcpConnected, tlsSecured, and the result holds the second address's
// outcome.
RelayConnector::Result RelayConnector::connect(const Request& request, const Hooks& hooks) {
    // Without a step hook this answers true, so failures simply lead on to the next address. The
    // answers to progress reports are ignored throughout; a caller that wants to stop during an
    // address does so through keepGoing or running.
    const Report report = [&hooks](const Outcome& outcome, StreamConnection* connection) {
        return hooks.step == nullptr || hooks.step(outcome, connection);
    };
    const bool quic = request.target.transport == ltQuic;
    Result result;
    // Holds only what is common to all addresses: the transport and the resolver state. Each
    // address starts from a copy, so errors, times and keying material of a failed address cannot
    // show up in the next one's outcome.
    Outcome resolved;
    resolved.quic = quic;

    std::vector<sockaddr_storage> addresses;
    resolved.resolveState = leafsteps::resolveHost(request.target.host, request.ipResolutionPolicy,
                                                   leafsteps::kResolvePollMs, request.pause, addresses);
    // A stop during resolution ends here as well, even if addresses were found, so resolveFailed
    // does not prove that the host is unknown.
    if (resolved.resolveState != AsyncAddressResolver::kResolved || addresses.empty() || !request.running()) {
        resolved.step = Step::resolveFailed;
        report(resolved, nullptr);
        result.outcome = resolved;
        return result;
    }

    // Taken by value because setPort writes the target's port into it.
    for (sockaddr_storage address : addresses) {
        // Leaves through the code behind the loop, so a stop noticed between two addresses is
        // reported as exhausted although some addresses were not tried.
        if (!request.running()) {
            break;
        }
        leafsteps::setPort(address, request.target.port);
        Outcome outcome = resolved;
        outcome.address = address;
        outcome.step = Step::addressTried;
        report(outcome, nullptr);

        std::unique_ptr<StreamConnection> owned;
        if (quic) {
            owned = std::make_unique<QuicStreamConnection>();
        } else {
            owned = std::make_unique<TlsStreamConnection>();
        }
        // Fetched before adopt moves the owner away, which leaves `owned` null. The steps below
        // work through this pointer, so an adopter has to keep the object alive until it hears
        // that this address failed.
        StreamConnection* connection = owned.get();
        if (hooks.adopt != nullptr) {
            hooks.adopt(std::move(owned));
        }
        // A stop that came before the connection was adopted is seen by
        // keepGoing.
        const bool connected =
            quic ? connectQuic(request, static_cast<QuicStreamConnection&>(*connection), outcome, report)
                 : connectTls(request, static_cast<TlsStreamConnection&>(*connection), outcome, report);
        if (connected) {
            result.outcome = std::move(outcome);
            result.connection = std::move(owned);
            return result;
        }
        // The hook hears the failure while the connection still exists and may destroy an adopted
        // one during this call, so the pointer must not be used afterwards. A connection still
        // owned here is closed next, before another address is tried.
        const bool goOn = report(outcome, connection);
        // Closes the connection when it is still the connector's.
        owned.reset();
        if (!goOn) {
            result.outcome = std::move(outcome);
            return result;
        }
    }
    // Built from the resolver's outcome and not from the last address, so it carries no address or
    // error. A caller that wants the reasons has to take them from the step hook as each address
    // fails.
    resolved.step = Step::exhausted;
    report(resolved, nullptr);
    result.outcome = resolved;
    return result;
}

SSL_CTX* RelayConnector::newContext(const ConfigurationObjects::Veskapoint& member,
                                    const CertificateVector& caCertificates, bool quic, bool tls12Only,
                                    Outcome& outcome) {
    // Clears what an earlier call left, and must come before the call below, which writes its text
    // into outcome.error. A fresh outcome already has the step `exhausted` and success does not
    // change it, so the caller tells success by the returned pointer and not by the step.
    outcome = Outcome{};
    outcome.quic = quic;
    SSL_CTX* context = nullptr;
    switch (leafsteps::newMemberContext(member, caCertificates, tls12Only, context, outcome.error)) {
        case leafsteps::ContextStep::ok:
            break;
        case leafsteps::ContextStep::createFailed:
            outcome.step = quic ? Step::quicContextFailed : Step::tlsContextFailed;
            break;
        case leafsteps::ContextStep::certificateFailed:
            outcome.step = Step::contextCertificateFailed;
            break;
        case leafsteps::ContextStep::storeFailed:
            outcome.step = quic ? Step::quicContextStoreFailed : Step::tlsContextStoreFailed;
            break;
    }
    return context;
}

// Builds the complete request head, ending in the empty line that HTTP requires. The host "::1"
// with port 443 gives "Host: [::1]:443". The host is expected without brackets, as any colon in it
// adds a pair, and the path has to bring its own leading slash.
std::string RelayConnector::buildUpgradeRequest(const LeafConnectionTarget& target, const std::string& key) {
    // An IPv6 literal goes into the Host field in brackets.
    const std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    std::string protocols = kWebSocketProtocol;
    // The check avoids a trailing comma: additions of "a,b" give "vkl-veskapoint-v1,a,b", none
    // give the first name alone.
    if (!target.additionalProtocols.empty()) {
        protocols += "," + target.additionalProtocols;
    }
    return "GET " + target.path + " HTTP/1.1\r\n" + "Host: " + host + ":" + std::to_string(target.port) + "\r\n" +
           "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" + "Sec-WebSocket-Key: " + key + "\r\n" +
           "Sec-WebSocket-Version: 13\r\n" + "Sec-WebSocket-Protocol: " + protocols + "\r\n" + "\r\n";
}

// Depends on the order in which Step is declared: each comparison names the last step of its
// group. tcpStopped lies behind addressTried and before tcpConnected, so it is tcp. A new step
// belongs inside its group; placed behind the group's last step it would fall into the next phase.
RelayConnector::Phase RelayConnector::phaseOf(Step step) {
    if (step <= Step::quicUnavailable) {
        return Phase::context;
    }
    if (step <= Step::addressTried) {
        return Phase::resolve;
    }
    if (step <= Step::tcpConnected) {
        return Phase::tcp;
    }
    if (step <= Step::tlsSecured) {
        return Phase::tls;
    }
    if (step <= Step::quicSecured) {
        return Phase::quic;
    }
    if (step <= Step::upgraded) {
        return Phase::upgrade;
    }
    return Phase::end;
}

// A new step counts as a failure until it is listed here. `exhausted` is listed although nothing
// connected, because it closes the walk and the failures themselves were reported before it.
bool RelayConnector::isProgress(Step step) {
    switch (step) {
        case Step::addressTried:
        case Step::tcpConnected:
        case Step::tlsSniSet:
        case Step::tlsSecured:
        case Step::quicSecured:
        case Step::upgradeStarted:
        case Step::upgraded:
        case Step::exhausted:
            return true;
        default:
            return false;
    }
}

std::vector<std::string> RelayConnector::linesFor(Purpose purpose, const Outcome& outcome, const LineValues& values) {
    const Row& row = rowOf(outcome.step);
    const char* pattern = purpose == Purpose::attempt ? row.attempt : row.probe;
    std::vector<std::string> lines;
    // An empty pattern means that this writer stays silent for the step, as a probe does for
    // tcpConnected.
    if (*pattern == '\0') {
        return lines;
    }
    if (!row.perTlsError || purpose == Purpose::probe) {
        lines.push_back(expand(pattern, outcome, values, std::string()));
        return lines;
    }
    // Splits the texts at line ends. For "a\nbc" the first round takes "a" and goes on at 2; the
    // second finds no line end, so min() turns npos into the size 4 and takes "bc". A trailing
    // line end adds no empty line, and no texts at all give no lines.
    std::size_t at = 0;
    while (at < outcome.tlsErrors.size()) {
        const std::size_t end = std::min(outcome.tlsErrors.find('\n', at), outcome.tlsErrors.size());
        lines.push_back(expand(pattern, outcome, values, outcome.tlsErrors.substr(at, end - at)));
        at = end + 1;
    }
    return lines;
}

std::int32_t RelayConnector::levelFor(Purpose purpose, Step step) {
    return purpose == Purpose::attempt ? rowOf(step).level : ILogger::kDebug;
}

void RelayConnector::writeLines(Purpose purpose, const Outcome& outcome, const LineValues& values) {
    const std::int32_t level = levelFor(purpose, outcome.step);
    // Checked before linesFor, so that no patterns are expanded for a level that is not logged.
    if (!isLoggable(level)) {
        return;
    }
    for (const std::string& line : linesFor(purpose, outcome, values)) {
        switch (level) {
            case ILogger::kError:
                // The line goes in as an argument and not as the format, since a host or a TLS
                // text in it may contain a percent sign.
                LOGE(kTag, "%s", line.c_str());
                break;
            case ILogger::kWarning:
                LOGW(kTag, "%s", line.c_str());
                break;
            default:
                LOGD(kTag, "%s", line.c_str());
                break;
        }
    }
}
