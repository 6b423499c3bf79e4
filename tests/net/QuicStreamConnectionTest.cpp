// QuicStreamConnection against quic_peer (a QUIC relay server of the tests'
// own, on ngtcp2's server API with GnuTLS) with certificates made by
// python3-cryptography (make_certs.py), and its first datagram read by
// tshark.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <stdlib.h>
#include <unistd.h>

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
#include "support/FreePort.h"
#include "support/PcapFile.h"
#include "support/ScopedTempDir.h"
#include "support/WaitLimits.h"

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

// The client context of the tests: trusts ca.pem and presents client.pem of
// make_certs.py's folder.
struct Client {
    explicit Client(const std::string& folder = nettest::certificateFolder()) : context(folder + "/ca.pem") {
        context.presentCertificate(folder + "/client");
    }
    ClientContext context;
    QuicStreamConnection connection;
};

QuicStreamConnection::Settings settingsFor(const std::string& verifyHost = "127.0.0.1",
                                           std::uint32_t timeoutMs = testsupport::kHangLimitMs,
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
                                    int timeoutMs = testsupport::kHangLimitMs) {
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

// 1.5 MB of relay frames go out from a writer thread while the owner reads
// the echo: every byte comes back in order (past both flow-control windows
// and the send buffer's limit, so credit and acknowledgements must come
// back), the exported keying material is the server's, the server saw the
// ALPN and the client certificate, and close() ends the connection with
// CONNECTION_CLOSE. The client's certificate and Finished left in the pump
// that took in the server's flight, in the datagram that acknowledged it:
// a client that waits for a timer first (a pacer run on the initial RTT
// estimate) sends an acknowledgement alone before them.
TEST_F(QuicStreamConnectionTest, ExchangesFramesWithTheServerAndAgreesOnTheExportedKey) {
    QuicPeer peer("");
    ASSERT_TRUE(peer.ready());
    Client client;
    ASSERT_EQ(connect(client, peer.port(), settingsFor()), HandshakeResult::done);
    EXPECT_TRUE(client.connection.isHandshakeFinished());
    ASSERT_NE(client.connection.peerCertificate(), nullptr);

    std::uint8_t material[32] = {};
    ASSERT_TRUE(client.connection.exportKeyingMaterial(kLabel, material, sizeof(material)));

    const std::vector<std::uint8_t> frames = relayFrames(1536 * 1024, 7);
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
    EXPECT_EQ(peer.value("client-flight-datagrams"), "1");
    EXPECT_EQ(peer.value("frames").substr(peer.value("frames").find(" bytes ") + 7), std::to_string(frames.size()));
    EXPECT_EQ(peer.value("end"), "client closed, error 0");
}

// Over IPv6, to a context that verifies no chain.
TEST_F(QuicStreamConnectionTest, ConnectsOverIpv6) {
    QuicPeer peer("--family 6");
    ASSERT_TRUE(peer.ready());
    ClientContext context;
    context.presentCertificate(certificate("client"));
    const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    sockaddr_storage address;
    platform::makeAddress(platform::kFamilyIpv6, loopback6, static_cast<std::uint16_t>(peer.port()), address);
    QuicStreamConnection connection;
    int errnoValue = 0;
    ASSERT_EQ(connection.open(context.get(), address, settingsFor(""), errnoValue), QuicStreamConnection::OpenStep::ok);
    int rc = 0;
    int sslError = 0;
    std::string text;
    ASSERT_EQ(connection.handshake([] { return true; }, rc, sslError, text), HandshakeResult::done) << text;
    const std::vector<std::uint8_t> frame = relayFrames(1, 11);
    ASSERT_TRUE(writeAll(connection, frame.data(), frame.size()));
    EXPECT_EQ(readBytes(connection, frame.size()), frame);
    connection.close();
    EXPECT_EQ(peer.value("end"), "client closed, error 0");
}

// The exporter again, this time from the server's TLS secrets, derived by
// python3-cryptography: the value does not rest on GnuTLS' exporter on both
// sides. The server leaves GnuTLS' key log on (the control that
// SSLKEYLOGFILE does make GnuTLS write); the client, with SSLKEYLOGFILE set
// in its environment, writes nothing. GnuTLS reads the variable once per
// process, at its first secret, so the client runs in a process of its own:
// this program again, running only QuicKeyLogClient.
TEST_F(QuicStreamConnectionTest, WritesNoKeyLogAndExportsTheTls13Exporter) {
    testsupport::ScopedTempDir folder;
    const std::string clientLog = folder.path() + "/client.keys";
    const std::string serverLog = folder.path() + "/server.keys";
    QuicPeer peer("--gnutls-keylog on", "server", "SSLKEYLOGFILE=" + testsupport::shellQuote(serverLog));
    ASSERT_TRUE(peer.ready());
    const testsupport::ShellResult client = testsupport::runShell(
        "ONDRIX_QUIC_KEYLOG_PORT=" + std::to_string(peer.port()) +
        " ONDRIX_QUIC_KEYLOG_CERTS=" + testsupport::shellQuote(nettest::certificateFolder()) + " SSLKEYLOGFILE=" +
        testsupport::shellQuote(clientLog) + " /proc/" + std::to_string(::getpid()) +
        "/exe --gtest_filter=QuicKeyLogClient.ConnectsOnce 2>&1");
    ASSERT_EQ(client.exitCode, 0) << client.output;
    const std::size_t at = client.output.find("exporter ");
    ASSERT_NE(at, std::string::npos) << client.output;
    const std::string material = client.output.substr(at + 9, 64);

    const std::string cipher = peer.value("cipher");
    const std::string hash = cipher.substr(cipher.find(' ') + 1);
    const testsupport::ShellResult derived = testsupport::runShell(nettest::pythonCommand(
        "tls13_exporter.py", testsupport::shellQuote(serverLog) + " " + kLabel + " " + hash + " 32"));
    EXPECT_EQ(derived.output, material + "\n") << cipher;
    EXPECT_EQ(peer.value("exporter"), material);
    EXPECT_FALSE(std::filesystem::exists(clientLog));
}

// The client side of the test above (with the parent's certificates, which
// its server uses); skipped in an ordinary run.
TEST(QuicKeyLogClient, ConnectsOnce) {
    const char* port = ::getenv("ONDRIX_QUIC_KEYLOG_PORT");
    const char* certificates = ::getenv("ONDRIX_QUIC_KEYLOG_CERTS");
    if (port == nullptr || certificates == nullptr) {
        GTEST_SKIP() << "runs only as the client of WritesNoKeyLogAndExportsTheTls13Exporter";
    }
    ASSERT_NE(::getenv("SSLKEYLOGFILE"), nullptr);
    // The certificates of the parent process, which the server uses.
    Client client(certificates);
    ASSERT_EQ(connect(client, std::atoi(port), settingsFor()), HandshakeResult::done);
    std::uint8_t material[32] = {};
    ASSERT_TRUE(client.connection.exportKeyingMaterial(kLabel, material, sizeof(material)));
    const std::vector<std::uint8_t> frame = relayFrames(1, 3);
    ASSERT_TRUE(writeAll(client.connection, frame.data(), frame.size()));
    EXPECT_EQ(readBytes(client.connection, frame.size()), frame);
    client.connection.close();
    std::printf("exporter %s\n", hex(material, sizeof(material)).c_str());
}

// Handshakes that must fail: the chain, the name (checked on the chain
// and, without verification, on its own) and the server's demand for a
// client certificate. The texts come on OpenSSL's error queue.
TEST_F(QuicStreamConnectionTest, RefusesServersItCannotTrust) {
    struct Case {
        const char* name;
        std::string ca;  // empty: the context verifies no chain
        std::string serverCertificate;
        std::string verifyHost;
        bool presentCertificate;
        const char* expected;
    };
    const Case cases[] = {
        {"unknown CA", certificate("selfsigned.pem"), "server", "127.0.0.1", true, "server certificate: unable to get local issuer"},
        {"wrong name", certificate("ca.pem"), "server", "relay.example", true, "hostname mismatch"},
        {"wrong address", certificate("ca.pem"), "wrongname", "127.0.0.1", true, "IP address mismatch"},
        {"name without verification", "", "server", "relay.example", true, "does not match 'relay.example'"},
        {"no client certificate", certificate("ca.pem"), "server", "127.0.0.1", false, "TLS alert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuicPeer peer("", c.serverCertificate);
        ASSERT_TRUE(peer.ready());
        ClientContext context(c.ca);
        if (c.presentCertificate) {
            context.presentCertificate(certificate("client"));
        }
        QuicStreamConnection connection;
        int errnoValue = 0;
        ASSERT_EQ(connection.open(context.get(), nettest::loopback(peer.port()), settingsFor(c.verifyHost), errnoValue),
                  QuicStreamConnection::OpenStep::ok);
        int rc = 0;
        int sslError = 0;
        std::string text;
        EXPECT_EQ(connection.handshake([] { return true; }, rc, sslError, text), HandshakeResult::failed);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(sslError, SSL_ERROR_SSL);
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        EXPECT_NE(text.find(":QUIC:"), std::string::npos) << text;
        EXPECT_FALSE(connection.isHandshakeFinished());
        connection.close();
        EXPECT_EQ(peer.value("exporter"), "");
        EXPECT_EQ(peer.value("end").rfind("client closed, error", 0) == 0 ||
                      peer.value("end").rfind("error ERR_CRYPTO", 0) == 0,
                  true)
            << peer.value("end");
    }
}

// A server that never answers: the handshake ends at its own time-out (the
// engine's later limit does not cut it short), and a stop ends it within a
// wait step.
TEST_F(QuicStreamConnectionTest, HandshakeWithASilentServerTimesOutOrStops) {
    constexpr std::uint32_t kTimeoutMs = 1500;
    // A UDP socket that takes the client's datagrams and never answers, for
    // as long as the test runs.
    int port = 0;
    const int silent = testsupport::boundLoopbackUdpSocket(port);
    ASSERT_GE(silent, 0);
    Client client;
    std::string text;
    const Clock::time_point start = Clock::now();
    int errnoValue = 0;
    ASSERT_EQ(client.connection.open(client.context.get(), nettest::loopback(port),
                                     settingsFor("127.0.0.1", kTimeoutMs), errnoValue),
              QuicStreamConnection::OpenStep::ok);
    int rc = 0;
    int sslError = 0;
    EXPECT_EQ(client.connection.handshake([] { return true; }, rc, sslError, text), HandshakeResult::timedOut);
    const long elapsed = msSince(start);
    EXPECT_GE(elapsed, static_cast<long>(kTimeoutMs));
    EXPECT_LT(elapsed, static_cast<long>(kTimeoutMs) + 15000);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(sslError, SSL_ERROR_WANT_READ);

    // A thread held up past both limits (as on a loaded machine) still
    // times out: the later limit has no say once the handshake's own is up.
    ASSERT_EQ(client.connection.open(client.context.get(), nettest::loopback(port),
                                     settingsFor("127.0.0.1", kTimeoutMs), errnoValue),
              QuicStreamConnection::OpenStep::ok);
    int calls = 0;
    const auto heldUp = [&] {
        if (++calls == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs + 1500));
        }
        return true;
    };
    EXPECT_EQ(client.connection.handshake(heldUp, rc, sslError, text), HandshakeResult::timedOut) << text;
    EXPECT_EQ(sslError, SSL_ERROR_WANT_READ);

    // Stopped from keepGoing, long before a time-out no scheduler delay reaches.
    ASSERT_EQ(client.connection.open(client.context.get(), nettest::loopback(port),
                                     settingsFor("127.0.0.1", testsupport::kHangLimitMs), errnoValue),
              QuicStreamConnection::OpenStep::ok);
    std::atomic<bool> keepGoing{true};
    std::thread stopper([&] {
        while (client.connection.eventTimeoutMs() < 0 && keepGoing) {
            std::this_thread::yield();
        }
        keepGoing = false;
    });
    const Clock::time_point stopStart = Clock::now();
    EXPECT_EQ(client.connection.handshake([&] { return keepGoing.load(); }, rc, sslError, text),
              HandshakeResult::stopped);
    stopper.join();
    EXPECT_LT(msSince(stopStart), 30000);
    client.connection.close();
    ::close(silent);
}

// The server may open no stream of its own: its attempts are refused by
// the stream limits the client announced, and the client's stream goes on.
TEST_F(QuicStreamConnectionTest, ServerOpenedStreamsAreRefused) {
    QuicPeer peer("--mode server-stream");
    ASSERT_TRUE(peer.ready());
    Client client;
    ASSERT_EQ(connect(client, peer.port(), settingsFor()), HandshakeResult::done);
    const std::vector<std::uint8_t> frames = relayFrames(20000, 5);
    ASSERT_TRUE(writeAll(client.connection, frames.data(), frames.size()));
    EXPECT_EQ(readBytes(client.connection, frames.size()), frames);
    client.connection.close();
    EXPECT_EQ(peer.value("server-stream bidi"), "ERR_STREAM_ID_BLOCKED");
    EXPECT_EQ(peer.value("server-stream uni"), "ERR_STREAM_ID_BLOCKED");
}

// The server closes after its echo: the reader gets the echo, then `closed`;
// writes fail from then on.
TEST_F(QuicStreamConnectionTest, ServerCloseEndsTheStreamInOrder) {
    QuicPeer peer("--mode close");
    ASSERT_TRUE(peer.ready());
    Client client;
    ASSERT_EQ(connect(client, peer.port(), settingsFor()), HandshakeResult::done);
    const std::vector<std::uint8_t> frame = relayFrames(1, 9);
    ASSERT_TRUE(writeAll(client.connection, frame.data(), frame.size()));
    Io last = Io::failed;
    EXPECT_EQ(readBytes(client.connection, frame.size() + 1, &last), frame);
    EXPECT_EQ(last, Io::closed);
    EXPECT_EQ(client.connection.write(frame.data(), frame.size()).status, Io::failed);
    EXPECT_EQ(peer.value("end"), "closed by the server");
}

// The server ends its side of the stream, or has the client stop sending,
// and says nothing more. When another thread's pump took the frame in (the
// writer's handleEvents), the reader's wait reports it at once, whatever the
// engine's timers, and the reader learns the end and its cause; a STOP_SENDING
// is seen at the next write.
TEST_F(QuicStreamConnectionTest, ServerEndOfTheStreamWakesTheReaderAndNamesItsCause) {
    const struct {
        const char* end;
        Io read;
        bool orderly;
        const char* cause;
    } cases[] = {
        {"fin", Io::closed, true, "the server ended the stream (FIN)"},
        {"reset-stream:7", Io::failed, false, "the server reset the stream (RESET_STREAM, code 0x7)"},
        {"stop-sending:9", Io::failed, false, "the server stopped the stream (STOP_SENDING)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.end);
        QuicPeer peer(std::string("--end ") + k.end + " --then-silent on");
        ASSERT_TRUE(peer.ready());
        Client client;
        ASSERT_EQ(connect(client, peer.port(), settingsFor()), HandshakeResult::done);
        const std::vector<std::uint8_t> frame = relayFrames(1, 5);
        ASSERT_TRUE(writeAll(client.connection, frame.data(), frame.size()));
        ASSERT_EQ(readBytes(client.connection, frame.size()), frame);
        // The peer has sent its last datagram once it ended.
        EXPECT_EQ(peer.value("ended"), k.end);
        client.connection.handleEvents();
        if (std::string(k.end).rfind("stop-sending", 0) == 0) {
            EXPECT_EQ(client.connection.write(frame.data(), frame.size()).status, Io::done);
        }
        EXPECT_EQ(client.connection.waitForIo(false, testsupport::kHangLimitMs), 1);
        std::uint8_t byte = 0;
        EXPECT_EQ(client.connection.read(&byte, 1).status, k.read);
        const QuicStreamConnection::End end = client.connection.end();
        EXPECT_TRUE(end.ended);
        EXPECT_EQ(end.orderly, k.orderly);
        EXPECT_EQ(end.cause, k.cause);
        ERR_clear_error();
    }
}

// A server whose idle time-out (4 s) is shorter than twice the keep-alive
// interval (10 s) still keeps a quiet connection: the keep-alives come at
// half its time-out, and the connection lasts until the server's lifetime.
TEST_F(QuicStreamConnectionTest, QuietConnectionOutlivesAServersShortIdleTimeOut) {
    QuicPeer peer("--idle-timeout-ms 4000 --lifetime-ms 10000");
    ASSERT_TRUE(peer.ready());
    Client client;
    ASSERT_EQ(connect(client, peer.port(), settingsFor()), HandshakeResult::done);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // The relay reader's loop: waits bounded by the engine's timers, reads.
        std::uint8_t chunk[64];
        while (!done && client.connection.waitForIo(false, 200) >= 0) {
            if (client.connection.read(chunk, sizeof(chunk)).status != Io::wantRead) {
                break;
            }
        }
    });
    const std::string end = peer.value("end");
    done = true;
    reader.join();
    EXPECT_EQ(end, "lifetime over");
    ERR_clear_error();
}

// shutdown from another thread wakes a reader waiting without limit and
// fails its I/O from then on.
TEST_F(QuicStreamConnectionTest, ShutdownWakesAWaitingReader) {
    QuicPeer peer("");
    ASSERT_TRUE(peer.ready());
    Client client;
    ASSERT_EQ(connect(client, peer.port(), settingsFor()), HandshakeResult::done);
    std::atomic<int> waited{1};
    std::thread reader([&] {
        // The engine's timers end a wait now and then; only shutdown ends the loop.
        int ready = 0;
        while ((ready = client.connection.waitForIo(false, -1)) >= 0) {
            client.connection.read(nullptr, 0);
        }
        waited = ready;
    });
    client.connection.shutdown();
    reader.join();
    EXPECT_LT(waited.load(), 0);
    std::uint8_t byte = 0;
    EXPECT_EQ(client.connection.read(&byte, 1).status, Io::failed);
    EXPECT_EQ(client.connection.write(&byte, 1).status, Io::failed);
}

// The client's first datagrams as tshark dissects them: a QUIC Initial
// carrying a ClientHello with the ALPN "vkl-veskapoint-v1" (17 characters
// in an 18-byte list) and a server name only when one is set.
TEST_F(QuicStreamConnectionTest, InitialCarriesTheAlpnAndTheServerNameOnlyWhenSet) {
    if (!std::filesystem::exists("/usr/bin/tshark")) {
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    }
    struct Case {
        std::string sni;
        std::string shown;
    };
    for (const Case& c : {Case{"relay.example", "relay.example"}, Case{"", ""}, Case{"127.0.0.1", ""}}) {
        SCOPED_TRACE("sni '" + c.sni + "'");
        // A UDP socket that takes the client's datagrams and never answers.
        const int listener = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_storage address = nettest::loopback(0);
        socklen_t length = sizeof(sockaddr_in);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const int port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);

        Client client;
        int errnoValue = 0;
        ASSERT_EQ(client.connection.open(client.context.get(), nettest::loopback(port),
                                         settingsFor("", 300, c.sni), errnoValue),
                  QuicStreamConnection::OpenStep::ok);
        int rc = 0;
        int sslError = 0;
        std::string text;
        EXPECT_EQ(client.connection.handshake([] { return true; }, rc, sslError, text), HandshakeResult::timedOut);
        client.connection.close();
        std::vector<std::vector<std::uint8_t>> datagrams;
        std::vector<std::uint8_t> buffer(65536);
        for (long n; (n = ::recv(listener, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;) {
            datagrams.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        ::close(listener);
        ASSERT_FALSE(datagrams.empty());
        EXPECT_GE(datagrams.front().size(), 1200u);  // a client Initial is padded

        testsupport::ScopedTempDir folder;
        const std::string file = folder.path() + "/initial.pcap";
        testsupport::writePcap(file, {datagrams.front()}, static_cast<std::uint16_t>(port));
        const std::vector<std::string> lines = testsupport::commandLines(
            "tshark -r " + file + " -d udp.port==" + std::to_string(port) +
            ",quic -Y tls.handshake.type==1 -T fields -E separator=, -e quic.long.packet_type "
            "-e tls.handshake.extensions_alpn_len -e tls.handshake.extensions_alpn_str_len "
            "-e tls.handshake.extensions_alpn_str -e tls.handshake.extensions_server_name 2>/dev/null");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "0,18,17,vkl-veskapoint-v1," + c.shown);
    }
}

}  // namespace
