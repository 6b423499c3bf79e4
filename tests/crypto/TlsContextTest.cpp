// TLS client contexts: defaults outside FIPS mode, certificate and key
// errors, and a real handshake with `openssl s_server -Verify`, which checks
// the client's chain against the test root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "crypto/CaCache.h"
#include "crypto/CryptoModule.h"
#include "crypto/TestPki.h"
#include "crypto/TlsContext.h"
#include "platform/ChildProcess.h"
#include "support/WaitLimits.h"

namespace {

using cryptotest::TestPki;

// `openssl s_server` for one connection on 127.0.0.1 that refuses a client
// whose certificate does not verify against the test root, and otherwise
// answers with a page that names the client certificate.
class TestServer {
public:
    bool start(const TestPki& pki) {
        const int error = server_.start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-www",
                                         "-cert", pki.path("server.pem"), "-key", pki.path("server.key"), "-CAfile",
                                         pki.path("root.pem"), "-Verify", "3", "-verify_return_error"});
        if (error != 0) {
            return false;
        }
        // s_server prints "ACCEPT 127.0.0.1:<port>" once it listens.
        std::string output;
        for (int waited = 0; waited < testsupport::kHangLimitMs && port_ == 0; waited += 100) {
            server_.waitForOutputOrExit(100);
            char chunk[512];
            long n;
            while ((n = server_.readAvailable(chunk, sizeof(chunk))) > 0) {
                output.append(chunk, static_cast<std::size_t>(n));
            }
            const std::size_t at = output.find("ACCEPT 127.0.0.1:");
            const std::size_t end = at == std::string::npos ? at : output.find('\n', at);
            if (end != std::string::npos) {
                port_ = std::stoi(output.substr(at + 17, end - at - 17));
            }
            if (server_.hasExited()) {
                break;
            }
        }
        return port_ != 0;
    }
    int port() const { return port_; }

private:
    platform::ChildProcess server_;
    int port_ = 0;
};

struct HandshakeResult {
    bool connected = false;  // SSL_connect succeeded
    long verifyResult = -1;  // the client's verification of the server
    std::string response;    // what the server answered
};

HandshakeResult talkTo(int port, SSL_CTX* context) {
    HandshakeResult result;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{testsupport::kHangLimitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return result;
    }
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    result.connected = SSL_connect(ssl) == 1;
    if (result.connected) {
        result.verifyResult = SSL_get_verify_result(ssl);
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        char buffer[4096];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof(buffer))) > 0) {
            result.response.append(buffer, static_cast<std::size_t>(n));
        }
    }
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
    return result;
}

class TlsContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initCryptoModule(nullptr, nullptr); }
    void SetUp() override { ASSERT_TRUE(TestPki::get().ok()); }
    static const TestPki& pki() { return TestPki::get(); }
};

TEST_F(TlsContextTest, OutsideFipsModeTheLibraryDefaultsStay) {
    ASSERT_FALSE(isFipsModeActive());
    SSL_CTX* ours = newSslContext(TLS_client_method());
    SSL_CTX* plain = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ours), SSL_CTX_get_min_proto_version(plain));
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ours), SSL_CTX_get_max_proto_version(plain));
    EXPECT_EQ(sk_SSL_CIPHER_num(SSL_CTX_get_ciphers(ours)), sk_SSL_CIPHER_num(SSL_CTX_get_ciphers(plain)));
    SSL_CTX_free(ours);
    SSL_CTX_free(plain);
    EXPECT_EQ(newSslContext(nullptr), nullptr);
}

TEST_F(TlsContextTest, CertificateErrorsNameTheFailingCall) {
    struct Case {
        std::string certificate;
        std::string key;
        std::string error;
    } cases[] = {
        {"junk", pki().text("client.key"), "PEM_read_bio_X509() failed"},
        {pki().text("client.pem"), "junk", "PEM_read_bio_PrivateKey() failed"},
        // Another EC key: refused when installed beside the certificate.
        {pki().text("client.pem"), pki().text("server.key"), "SSL_CTX_use_PrivateKey() failed"},
        // An RSA key for an EC certificate fills another slot; the check
        // finds the mismatch.
        {pki().text("client.pem"), pki().text("root.key"), "SSL_CTX_check_private_key() failed"},
    };
    for (const Case& c : cases) {
        SSL_CTX* context = newSslContext(TLS_client_method());
        std::string error;
        EXPECT_FALSE(setSslContextCertificate(context, c.certificate, c.key, error));
        EXPECT_EQ(error, c.error);
        SSL_CTX_free(context);
    }
}

TEST_F(TlsContextTest, FurtherCertificatesBecomeTheChain) {
    SSL_CTX* context = newSslContext(TLS_client_method());
    std::string error;
    ASSERT_TRUE(
        setSslContextCertificate(context, "@file://" + pki().path("chain.pem"), pki().text("client.key"), error))
        << error;
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get_extra_chain_certs(context, &chain);
    ASSERT_EQ(sk_X509_num(chain), 1);
    X509* intermediate = loadCertificateFromPem("@" + pki().path("intermediate.pem"));
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), intermediate), 0);
    freeCertificate(intermediate);
    SSL_CTX_free(context);

    // A certificate without a key is accepted (a context that only verifies).
    context = newSslContext(TLS_client_method());
    EXPECT_TRUE(setSslContextCertificate(context, pki().text("client.pem"), "", error));
    SSL_CTX_free(context);
}

TEST_F(TlsContextTest, HandshakeSendsTheChainTheServerVerifies) {
    // The client trusts the test root through the trusted-root cache.
    const std::vector<std::string> locations = {pki().path("root.pem")};
    setTrustedRootCertificateLocations(&locations);

    struct Case {
        const char* name;
        std::string certificate;
        bool accepted;
    } cases[] = {
        {"leaf and intermediate", pki().text("chain.pem"), true},
        {"leaf alone", pki().text("client.pem"), false},
    };
    for (const Case& c : cases) {
        TestServer server;
        ASSERT_TRUE(server.start(pki())) << c.name;
        SSL_CTX* context = newSslContext(TLS_client_method());
        ASSERT_NE(context, nullptr);
        std::string error;
        ASSERT_TRUE(setSslContextCertificate(context, c.certificate, pki().text("client.key"), error)) << error;
        appendCachedCaCertificates(SSL_CTX_get_cert_store(context));
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);

        const HandshakeResult result = talkTo(server.port(), context);
        SSL_CTX_free(context);
        if (c.accepted) {
            EXPECT_TRUE(result.connected) << c.name;
            EXPECT_EQ(result.verifyResult, X509_V_OK) << c.name;
            EXPECT_NE(result.response.find("Client certificate"), std::string::npos) << c.name;
            EXPECT_NE(result.response.find("client.ondrix.test"), std::string::npos) << c.name;
        } else {
            // TLS 1.3 finishes the client's side first; the server's refusal
            // arrives as an alert instead of the page.
            EXPECT_EQ(result.response.find("client.ondrix.test"), std::string::npos) << c.name;
        }
    }
    setTrustedRootCertificateLocations(nullptr);
}

}  // namespace
