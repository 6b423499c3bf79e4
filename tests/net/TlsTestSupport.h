// Shared by the TLS tests of the network and relay layers: the certificates
// of make_certs.py, client contexts, and stream connections to outside
// peers on loopback (tls_peer.py, openssl s_server).
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>

#include "crypto/TlsContext.h"
#include "net/NetTestSupport.h"
#include "net/StreamConnection.h"
#include "platform/Sockets.h"
#include "support/FileContents.h"
#include "support/ScopedTempDir.h"
#include "support/WaitLimits.h"

namespace nettest {

// The folder of make_certs.py's certificates, made once per test program;
// empty when python3-cryptography could not make them.
inline const std::string& certificateFolder() {
    static testsupport::ScopedTempDir folder;
    static const bool made = [] {
        return testsupport::runShell(pythonCommand("make_certs.py", testsupport::shellQuote(folder.path()))).exitCode ==
               0;
    }();
    static const std::string empty;
    return made ? folder.path() : empty;
}

inline std::string certificate(const std::string& name) {
    return certificateFolder() + "/" + name;
}

// 127.0.0.1:port as a native socket address.
inline sockaddr_storage loopback(int port) {
    const unsigned char bytes[4] = {127, 0, 0, 1};
    sockaddr_storage address;
    platform::makeAddress(platform::kFamilyIpv4, bytes, static_cast<std::uint16_t>(port), address);
    return address;
}

// A TLS client context, freed with the holder. Without a CA it verifies
// nothing; with one it verifies the chain against it.
class ClientContext {
public:
    explicit ClientContext(const std::string& caFile = "", SSL_verify_cb callback = nullptr)
        : context_(newSslContext(TLS_client_method())) {
        if (!caFile.empty()) {
            SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr);
            SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, callback);
        } else {
            SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
        }
    }
    ~ClientContext() { SSL_CTX_free(context_); }
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

    bool presentCertificate(const std::string& stem) {
        std::string error;
        return setSslContextCertificate(context_, testsupport::readFile(stem + ".pem"),
                                        testsupport::readFile(stem + ".key"), error);
    }
    SSL_CTX* get() const { return context_; }

private:
    SSL_CTX* context_;
};

// Connects `connection` to 127.0.0.1:port and attaches TLS (no handshake yet).
inline bool connectWithTls(TlsStreamConnection& connection, int port, SSL_CTX* context,
                           const std::string& verifyHost = "", const std::string& sni = "") {
    std::uint64_t connectMs = 0;
    int error = 0;
    std::string text;
    return connection.connect(loopback(port), TlsStreamConnection::SocketOptions{}, testsupport::kHangLimitMs,
                              [] { return true; },
                              connectMs, error) == TlsStreamConnection::ConnectResult::connected &&
           connection.attachTls(context, sni, verifyHost, text) == TlsStreamConnection::TlsStep::ok;
}

inline TlsStreamConnection::HandshakeResult shakeHands(TlsStreamConnection& connection,
                                                       std::uint32_t timeoutMs = testsupport::kHangLimitMs) {
    int rc = 0;
    int sslError = 0;
    std::string text;
    return connection.handshake(timeoutMs, [] { return true; }, rc, sslError, text);
}

// Everything the connection reads until the peer ends the stream, an error,
// or `timeoutMs`.
inline std::string readUntilClosed(StreamConnection& connection, int timeoutMs = testsupport::kHangLimitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string data;
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        const StreamConnection::IoResult io = connection.read(chunk, sizeof(chunk));
        if (io.status == StreamConnection::Io::done) {
            data.append(chunk, io.bytes);
        } else if (io.status == StreamConnection::Io::wantRead || io.status == StreamConnection::Io::wantWrite) {
            if (connection.waitForIo(io.status == StreamConnection::Io::wantWrite, 100) < 0) {
                break;
            }
        } else {
            break;
        }
    }
    return data;
}

}  // namespace nettest
