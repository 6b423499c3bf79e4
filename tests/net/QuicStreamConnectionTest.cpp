// QuicStreamConnection against quic_peer (a QUIC relay server of the tests'
// own, on ngtcp2's server API with GnuTLS) with certificates made by
// python3-cryptography (make_certs.py), and its first datagram read by
// tshark.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "net/NetTestSupport.h"
#include "net/QuicStreamConnection.h"
#include "net/TlsTestSupport.h"
#include "support/PcapFile.h"
#include "support/ScopedTempDir.h"

namespace {

using nettest::certificate;
using nettest::ClientContext;
using testsupport::PeerProcess;
using Clock = std::chrono::steady_clock;
using HandshakeResult = QuicStreamConnection::HandshakeResult;
using Io = StreamConnection::Io;

constexpr const char* kLabel = "EXPORTER-ondrix-relay-v1";

long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// quic_peer serving one connection; lines() waits for it to end. Its
// environment has no SSLKEYLOGFILE unless `environment` sets one.
class QuicPeer {
public:
    explicit QuicPeer(const std::string& arguments, const std::string& serverCertificate = "server",
                      const std::string& environment = "")
        : peer_("exec env -u SSLKEYLOGFILE " + environment + " " + testsupport::shellQuote(testpaths::kQuicPeerProgram) +
                " --cert " + testsupport::shellQuote(certificate(serverCertificate + ".pem")) + " --key " +
                testsupport::shellQuote(certificate(serverCertificate + ".key")) + " --ca " +
                testsupport::shellQuote(certificate("ca.pem")) + " " + arguments) {}

    bool ready() const { return peer_.ready(); }
    int port() const { return peer_.port(); }
    const std::vector<std::string>& lines() { return peer_.lines(); }

    // The rest of the first line starting with `key` and a blank; empty when none.
    std::string value(const std::string& key) {
        for (const std::string& line : lines()) {
            if (line.rfind(key + " ", 0) == 0) {
                return line.substr(key.size() + 1);
            }
        }
        return std::string();
    }

private:
    PeerProcess peer_;
};

// The client context of the tests: trusts ca.pem and presents client.pem.
struct Client {
    explicit Client(const std::string& ca = certificate("ca.pem")) : context(ca) {
        context.presentCertificate(certificate("client"));
    }
    ClientContext context;
    QuicStreamConnection connection;
};

QuicStreamConnection::Settings settingsFor(const std::string& verifyHost = "127.0.0.1", std::uint32_t timeoutMs = 10000,
                                           const std::string& sni = "") {
    QuicStreamConnection::Settings settings;
    settings.verifyHost = verifyHost;
    settings.sni = sni;
    settings.handshakeTimeoutMs = timeoutMs;
    return settings;
}

HandshakeResult connect(Client& client, int port, const QuicStreamConnection::Settings& settings,
                        std::string* errorText = nullptr) {
    int errnoValue = 0;
    if (client.connection.open(client.context.get(), nettest::loopback(port), settings, errnoValue) !=
        QuicStreamConnection::OpenStep::ok) {
        return HandshakeResult::failed;
    }
    int rc = 0;
    int sslError = 0;
    std::string text;
    const HandshakeResult result = client.connection.handshake([] { return true; }, rc, sslError, text);
    if (errorText != nullptr) {
        *errorText = text;
    }
    return result;
}

// Writes all of `data` the way the relay writer does: retry after a wait
// on wantRead / wantWrite.
bool writeAll(StreamConnection& connection, const std::uint8_t* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        connection.handleEvents();
        const StreamConnection::IoResult io = connection.write(data + written, size - written);
        if (io.status == Io::done) {
            written += io.bytes;
        } else if (io.status == Io::wantRead || io.status == Io::wantWrite) {
            if (connection.waitForIo(io.status == Io::wantWrite, 50) < 0) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Reads until `size` bytes came, the stream ended or `timeoutMs` passed, as
// the relay reader does: wait (bounded by the engine's timers), then read.
std::vector<std::uint8_t> readBytes(StreamConnection& connection, std::size_t size, Io* last = nullptr,
                                    int timeoutMs = 30000) {
    std::vector<std::uint8_t> data;
    std::uint8_t chunk[16384];
    const Clock::time_point start = Clock::now();
    Io status = Io::wantRead;
    while (data.size() < size && msSince(start) < timeoutMs) {
        if (connection.pending() == 0 && connection.waitForIo(false, 200) < 0) {
            status = Io::failed;
            break;
        }
        const StreamConnection::IoResult io = connection.read(chunk, std::min(sizeof(chunk), size - data.size()));
        status = io.status;
        if (io.status == Io::done) {
            data.insert(data.end(), chunk, chunk + io.bytes);
        } else if (io.status != Io::wantRead && io.status != Io::wantWrite) {
            break;
        }
    }
    if (last != nullptr) {
        *last = status;
    }
    return data;
}

// Relay frames with random payloads: a 10-byte header (version 1, op,
// transaction id, payload length, big-endian) and the payload.
std::vector<std::uint8_t> relayFrames(std::size_t totalBytes, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes;
    std::uint32_t transaction = 0;
    while (bytes.size() < totalBytes) {
        const std::size_t payload = random() % 4000 + (transaction % 50 == 0 ? 27000 : 0);
        const std::uint8_t header[10] = {1,
                                         0,
                                         0,
                                         0x13,
                                         static_cast<std::uint8_t>(transaction >> 24),
                                         static_cast<std::uint8_t>(transaction >> 16),
                                         static_cast<std::uint8_t>(transaction >> 8),
                                         static_cast<std::uint8_t>(transaction),
                                         static_cast<std::uint8_t>(payload >> 8),
                                         static_cast<std::uint8_t>(payload)};
        bytes.insert(bytes.end(), header, header + 10);
        for (std::size_t i = 0; i < payload; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(random()));
        }
        ++transaction;
    }
    return bytes;
}

std::string hex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

class QuicStreamConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (nettest::certificateFolder().empty()) {
            GTEST_SKIP() << "python3-cryptography could not make the test certificates";
        }
        ERR_clear_error();
    }
};

// 300 KB of relay frames go out from a writer thread while the owner
// reads the echo: every byte comes back in order, the exported keying
// material is the server's, the server saw the ALPN and the client
// certificate, and close() ends the connection with CONNECTION_CLOSE.
TEST_F(QuicStreamConnectionTest, ExchangesFramesWithTheServerAndAgreesOnTheExportedKey) {
    QuicPeer peer("");
    ASSERT_TRUE(peer.ready());
    Client client;
    ASSERT_EQ(connect(client, peer.port(), settingsFor()), HandshakeResult::done);
    EXPECT_TRUE(client.connection.isHandshakeFinished());
    ASSERT_NE(client.connection.peerCertificate(), nullptr);

    std::uint8_t material[32] = {};
    ASSERT_TRUE(client.connection.exportKeyingMaterial(kLabel, material, sizeof(material)));

    const std::vector<std::uint8_t> frames = relayFrames(300 * 1024, 7);
    std::atomic<bool> written{false};
    std::thread writer([&] { written = writeAll(client.connection, frames.data(), frames.size()); });
    Io last = Io::failed;
    const std::vector<std::uint8_t> echo = readBytes(client.connection, frames.size(), &last);
    writer.join();
    EXPECT_TRUE(written);
    ASSERT_EQ(echo.size(), frames.size()) << "last read status " << static_cast<int>(last);
    EXPECT_TRUE(echo == frames);
    client.connection.close();

    EXPECT_EQ(peer.value("alpn"), "vkl-veskapoint-v1");
    EXPECT_NE(peer.value("client-cert").find("CN=client"), std::string::npos) << peer.value("client-cert");
    EXPECT_EQ(peer.value("exporter"), hex(material, sizeof(material)));
    EXPECT_EQ(peer.value("frames").substr(peer.value("frames").find(" bytes ") + 7), std::to_string(frames.size()));
    EXPECT_EQ(peer.value("end"), "client closed, error 0");
}

}  // namespace
