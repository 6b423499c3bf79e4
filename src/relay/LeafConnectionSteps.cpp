/*
 * Supplies the stages of opening a connection to a relay member, for a caller that runs them in
 * turn: host to addresses, port into the address, TLS context, then upgrade request and reply.
 * Outcomes come back as status values plus out-parameters, so logging and retrying stay with the
 * caller. The calls share nothing but the TLS library's per-thread error queue, so error texts
 * have to be fetched on the thread where the failure happened. The resolver is released here,
 * while a context returned with ok belongs to the caller.
 */
#include "relay/LeafConnectionSteps.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "crypto/CaCache.h"
#include "crypto/CryptoErrors.h"
#include "crypto/CryptoRandom.h"
#include "crypto/TlsContext.h"
#include "foundation/AsyncAddressResolver.h"
#include "foundation/Clock.h"
#include "foundation/Encoding.h"
#include "foundation/SocketUtils.h"

namespace leafsteps {

namespace {

// Sizes the stack chunk as well as the whole response, so each read can ask for just the room that
// is left.
constexpr std::size_t kUpgradeResponseLimit = 4096;

}  // namespace

// The digits give the order of preference: 46 yields {2, 23}, IPv4 first, and 64 yields {23, 2}.
// These codes are for the resolver; the sockaddr helpers below compare ss_family with AF_INET and
// AF_INET6 instead, so the two must not be mixed.
std::vector<std::int32_t> familiesOf(std::int32_t policy) {
    switch (policy) {
        case 4:
            return {2};
        case 6:
            return {23};
        case 46:
            return {2, 23};
        case 64:
            return {23, 2};
        default:
            return {};
    }
}

std::int32_t resolveHost(const std::string& host, std::int32_t policy, std::uint32_t pollMs,
                         const std::function<bool(std::uint32_t)>& pause, std::vector<sockaddr_storage>& addresses) {
    // Cleared before the policy check, so an unknown policy cannot leave a previous call's
    // addresses behind.
    addresses.clear();
    const std::vector<std::int32_t> families = familiesOf(policy);
    if (families.empty()) {
        return AsyncAddressResolver::kNoAddress;
    }
    std::int32_t state = AsyncAddressResolver::kResolving;
    AsyncAddressResolver* resolver = AsyncAddressResolver::start(host, families);
    // Polls before it pauses, so an answer that is already there costs no wait, and a finished
    // state never calls pause.
    while ((state = resolver->poll(&addresses)) == AsyncAddressResolver::kResolving && pause(pollMs)) {
    }
    // Reached on success, failure and an abandoned wait alike; the resolver is not touched after
    // this.
    resolver->release();
    return state;
}

std::string numericAddressText(const sockaddr_storage& address) {
    // Zero-filled, so a family other than the two below gives an empty string.
    char text[INET6_ADDRSTRLEN + 1] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
    }
    return text;
}

void setPort(sockaddr_storage& address, std::int32_t port) {
    const auto networkPort = htons(static_cast<std::uint16_t>(port));
    if (address.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = networkPort;
    } else if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = networkPort;
    }
}

// Zero or a negative setting is raised to 1 before the conversion to unsigned: 0 gives 1000 ms, 15
// gives 15000 ms.
std::uint32_t connectionTimeoutMs(const ConfigurationObjects::Veskapoint& member) {
    return static_cast<std::uint32_t>(std::max(member.connectionTimeoutSecs, 1)) * 1000u;
}

TlsStreamConnection::SocketOptions socketOptions(const ConfigurationObjects::Veskapoint& member) {
    TlsStreamConnection::SocketOptions options;
    // -1 stands for "leave the TTL alone". quicSettings has no such value and falls back to 64.
    options.ttl = member.tcpTxOptions.ttl >= 1 ? member.tcpTxOptions.ttl : -1;
    options.reuseAddress = true;
    // Voice frames must leave as they are written, never held back for an
    // acknowledgement.
    options.noDelay = true;
    return options;
}

// Works on the connection's socket, so it has to wait until there is one.
void applyTransmitPriority(StreamConnection& connection, const ConfigurationObjects::Veskapoint& member,
                           const sockaddr_storage& address) {
    Utils::setSocketTransmitPriority(connection.socket(), member.tcpTxOptions.priority, nullptr, nullptr, &address);
}

// An empty result means no name to check. Otherwise a configured sni wins over the dialled host,
// so a member reached by address can still be checked by name.
std::string verifyHostFor(const ConfigurationObjects::Veskapoint& member, const std::string& host) {
    if (!member.verifyPeer) {
        return std::string();
    }
    return member.sni.empty() ? host : member.sni;
}

QuicStreamConnection::Settings quicSettings(const ConfigurationObjects::Veskapoint& member, const std::string& host) {
    QuicStreamConnection::Settings settings;
    settings.sni = member.sni;
    settings.verifyHost = verifyHostFor(member, host);
    settings.handshakeTimeoutMs = connectionTimeoutMs(member);
    settings.ttl = member.tcpTxOptions.ttl > 0 ? member.tcpTxOptions.ttl : 64;
    return settings;
}

// Sets up the certificate chain check only; the name from verifyHostFor is not part of the context
// and has to be given to the connection separately.
ContextStep newMemberContext(const ConfigurationObjects::Veskapoint& member, const std::vector<X509*>& caCertificates,
                             bool tls12Only, SSL_CTX*& context, std::string& error) {
    context = newSslContext(TLS_client_method());
    if (context == nullptr) {
        return ContextStep::createFailed;
    }
    ContextStep step = ContextStep::ok;
    if (tls12Only) {
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    }
    // Without this mode OpenSSL may complete the chain it sends from the context's trust store,
    // which is filled below with CA certificates meant for checking the peer.
    SSL_CTX_set_mode(context, SSL_MODE_NO_AUTO_CHAIN);
    if (!setSslContextCertificate(context, member.certificate, member.certificateKey, error)) {
        step = ContextStep::certificateFailed;
    } else if (member.verifyPeer) {
        // Borrowed from the context and freed with it, so it needs no release here.
        X509_STORE* store = SSL_CTX_get_cert_store(context);
        if (store == nullptr) {
            step = ContextStep::storeFailed;
        } else {
            for (X509* certificate : caCertificates) {
                // The store takes its own reference, so the caller keeps ownership of the
                // certificates.
                X509_STORE_add_cert(store, certificate);
            }
            appendCachedCaCertificates(store);
            // On a client SSL_VERIFY_PEER is the flag that makes a failed chain check end the
            // handshake; OpenSSL heeds the other two on servers only.
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                               nullptr);
        }
    }
    // The one cleanup for the failures after creation; nulling the reference keeps a caller from
    // using or freeing the context again.
    if (step != ContextStep::ok) {
        SSL_CTX_free(context);
        context = nullptr;
    }
    return step;
}

std::string queuedTlsErrors() {
    std::string joined;
    for (const std::string& text : getCryptoErrors()) {
        joined += joined.empty() ? text : "\n" + text;
    }
    return joined;
}

std::string joinedTlsErrors(std::string texts) {
    // Trailing newlines go first, since each would otherwise add an empty part and a dangling
    // separator.
    while (!texts.empty() && texts.back() == '\n') {
        texts.pop_back();
    }
    if (texts.empty() || texts == "none") {
        return std::string();
    }
    std::string joined;
    std::size_t start = 0;
    // For "a\nb" (size 3) the first pass takes "a" and moves start to 2; the second finds no
    // newline, so end is 3, takes "b" and moves start to 4, which ends the loop. The result is "a
    // | b".
    while (start <= texts.size()) {
        const std::size_t end = std::min(texts.find('\n', start), texts.size());
        if (!joined.empty()) {
            joined += " | ";
        }
        joined += texts.substr(start, end - start);
        start = end + 1;
    }
    return joined;
}

const char* opensslPrefix(const std::string& joined) {
    return joined.empty() ? "" : ", openssl=";
}

// 16 bytes encode to 24 Base64 characters, padding included.
std::string newWebSocketKey() {
    std::uint8_t keyBytes[16];
    randomBytes(keyBytes, sizeof(keyBytes));
    return Utils::base64Encode(keyBytes, sizeof(keyBytes));
}

UpgradeExchange exchangeUpgrade(TlsStreamConnection& connection, const std::string& request, std::uint64_t deadlineMs,
                                int stepMs, const std::function<bool()>& keepGoing, std::string& response,
                                bool& requestSent, int& sslError) {
    response.clear();
    requestSent = false;
    sslError = 0;
    // Waits for the socket within the exchange's time.
    auto waitFor = [&](bool writable) {
        while (keepGoing()) {
            const std::uint64_t now = Utils::monotonicMs();
            if (now >= deadlineMs) {
                return UpgradeExchange::timedOut;
            }
            const int ready = connection.waitForIo(
                writable,
                static_cast<int>(std::min<std::uint64_t>(deadlineMs - now, static_cast<std::uint64_t>(stepMs))));
            if (ready > 0) {
                return UpgradeExchange::answered;
            }
            if (ready < 0) {
                return UpgradeExchange::stopped;
            }
        }
        return UpgradeExchange::stopped;
    };

    std::size_t written = 0;
    while (written < request.size()) {
        // After a want-result `written` is unchanged, so the retry passes the same pointer and
        // length, as OpenSSL expects of a repeated write.
        const StreamConnection::IoResult io = connection.write(request.data() + written, request.size() - written);
        if (io.status == StreamConnection::Io::done) {
            written += io.bytes;
        } else if (io.status == StreamConnection::Io::wantWrite || io.status == StreamConnection::Io::wantRead) {
            // TLS may need to read in order to write, so the direction to wait for comes from the
            // result and not from the operation.
            const UpgradeExchange waited = waitFor(io.status == StreamConnection::Io::wantWrite);
            if (waited != UpgradeExchange::answered) {
                return waited;
            }
        } else {
            // Empties the error queue; of this failure only sslError is handed on.
            getCryptoErrors();
            sslError = io.sslError;
            return UpgradeExchange::writeFailed;
        }
    }
    requestSent = true;

    char chunk[kUpgradeResponseLimit];
    // Searches the whole response each time, so a blank line split over two reads is found. A
    // response that reaches the limit without one also returns answered, so the caller has to
    // check for the end of the head.
    while (response.find("\r\n\r\n") == std::string::npos && response.size() < kUpgradeResponseLimit) {
        const StreamConnection::IoResult io = connection.read(chunk, kUpgradeResponseLimit - response.size());
        // Asked before the result is looked at, so a read that failed during a stop is reported as
        // stopped and not as an error.
        if (!keepGoing()) {
            return UpgradeExchange::stopped;
        }
        if (io.status == StreamConnection::Io::done) {
            response.append(chunk, io.bytes);
        } else if (io.status == StreamConnection::Io::wantRead || io.status == StreamConnection::Io::wantWrite) {
            const UpgradeExchange waited = waitFor(io.status == StreamConnection::Io::wantWrite);
            if (waited != UpgradeExchange::answered) {
                return waited;
            }
        } else {
            return io.status == StreamConnection::Io::tlsError ? UpgradeExchange::tlsError
                                                               : UpgradeExchange::readFailed;
        }
    }
    return UpgradeExchange::answered;
}

}  // namespace leafsteps
