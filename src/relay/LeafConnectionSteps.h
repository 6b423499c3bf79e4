// Pieces of a relay connection that the relay connector (RelayConnector.h)
// is built from: resolving a member's host, the socket options of its
// connections, its client context, the WebSocket upgrade exchange, and the
// texts its log lines carry. Internal to the relay link; everything here
// keeps no state and runs on the thread that connects ("leafReader" for an
// attempt, "leafProbe" for a failback probe).
#pragma once

#include <openssl/types.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/Veskapoint.h"
#include "net/QuicStreamConnection.h"
#include "net/StreamConnection.h"

namespace leafsteps {

// How often a resolution in progress is polled, ms.
constexpr std::uint32_t kResolvePollMs = 10;

// Address families (2 IPv4, 23 IPv6) of an IP resolution policy, in order;
// none for an unknown policy.
std::vector<std::int32_t> familiesOf(std::int32_t policy);

// Resolves `host` for the families of `policy`, polling every `pollMs`;
// between polls pause(pollMs) waits and says whether to go on. The
// resolver's last state (AsyncAddressResolver::Status: still resolving when
// pause ended the wait).
std::int32_t resolveHost(const std::string& host, std::int32_t policy, std::uint32_t pollMs,
                         const std::function<bool(std::uint32_t)>& pause, std::vector<sockaddr_storage>& addresses);

std::string numericAddressText(const sockaddr_storage& address);
void setPort(sockaddr_storage& address, std::int32_t port);

// The member's connection time-out in ms (at least one second).
std::uint32_t connectionTimeoutMs(const ConfigurationObjects::Veskapoint& member);
// Options of the member's TCP sockets: its TTL (below 1: system default),
// SO_REUSEADDR, no Nagle delay. Type of service is set once connected
// (applyTransmitPriority).
TlsStreamConnection::SocketOptions socketOptions(const ConfigurationObjects::Veskapoint& member);
void applyTransmitPriority(StreamConnection& connection, const ConfigurationObjects::Veskapoint& member,
                           const sockaddr_storage& address);
// The name the server certificate must carry when the member verifies its
// peer (its sni, else `host`); empty without verifyPeer.
std::string verifyHostFor(const ConfigurationObjects::Veskapoint& member, const std::string& host);

// Settings of the member's QUIC connections to `host`: its sni, the name to
// verify (as verifyHostFor), its connection time-out for the handshake and
// its TTL (64 when it sets none). Type of service is set once open
// (applyTransmitPriority).
QuicStreamConnection::Settings quicSettings(const ConfigurationObjects::Veskapoint& member, const std::string& host);

enum class ContextStep { ok, createFailed, certificateFailed, storeFailed };
// A client context for `member`: its certificate and key (no automatic
// chain building) and, when it verifies its peer, `caCertificates` and the
// system's roots in the store with verification (peer, fail without a peer
// certificate, client once) on. tls12Only pins TLS 1.2. On any step but ok
// `context` is null (what was made is freed) and, for certificateFailed,
// error holds the certificate step's text.
ContextStep newMemberContext(const ConfigurationObjects::Veskapoint& member, const std::vector<X509*>& caCertificates,
                             bool tls12Only, SSL_CTX*& context, std::string& error);

// The calling thread's queued TLS errors, one per line (taken off the queue).
std::string queuedTlsErrors();
// Error texts as one line, joined by " | "; empty for none ("" or "none").
std::string joinedTlsErrors(std::string texts);
// ", openssl=" when `joined` is not empty: the part before the texts.
const char* opensslPrefix(const std::string& joined);

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64.
std::string newWebSocketKey();

enum class UpgradeExchange { answered, writeFailed, tlsError, readFailed, timedOut, stopped };
// Sends `request` on the established TLS `connection` and reads the answer's
// head: until its blank line or 4096 bytes (`response` may hold bytes behind
// the head); a stream that ends before is a readFailed. Waits for the socket in steps
// of at most `stepMs` until `deadlineMs` (monotonic) or until keepGoing()
// turns false. `requestSent` tells which half ended the exchange; sslError
// is the TLS error of a failed write; a tlsError leaves the TLS errors
// queued for the caller.
UpgradeExchange exchangeUpgrade(TlsStreamConnection& connection, const std::string& request, std::uint64_t deadlineMs,
                                int stepMs, const std::function<bool()>& keepGoing, std::string& response,
                                bool& requestSent, int& sslError);

}  // namespace leafsteps
