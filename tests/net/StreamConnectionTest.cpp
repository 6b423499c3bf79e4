// TlsStreamConnection against real peers on loopback: listeners of the test's
// own that never accept or never answer, and tls_peer.py (python3 ssl) with
// certificates made by python3-cryptography (make_certs.py).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "net/NetTestSupport.h"
#include "net/StreamConnection.h"
#include "net/TlsTestSupport.h"
#include "support/ProcessThreads.h"

namespace {

using nettest::certificate;
using nettest::PeerProcess;
using nettest::pythonCommand;
using Clock = std::chrono::steady_clock;
using ConnectResult = TlsStreamConnection::ConnectResult;
using HandshakeResult = TlsStreamConnection::HandshakeResult;

// A waiting time no scheduler delay reaches: an attempt that is stopped
// returns long before it, so ending under kLongMs / 2 shows the stop ended it.
constexpr std::uint32_t kLongMs = 30000;

long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A TCP listener on 127.0.0.1 that never accepts. With `fill`, its accept
// queue is filled first, so the kernel drops further connection requests and
// a connect waits unanswered; without, the kernel completes connections and
// the bytes a client sends wait unread.
class SilentListener {
public:
    explicit SilentListener(bool fill) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_storage address = nettest::loopback(0);
        socklen_t length = sizeof(sockaddr_in);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(socket_, 0) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        // Fillers until one stays unanswered: that one proves the queue full.
        while (fill && fillers_.size() < 16) {
            const int filler = platform::createStreamSocket(platform::kFamilyIpv4);
            fillers_.push_back(filler);
            platform::setNonBlocking(filler, true);
            platform::connectSocket(filler, nettest::loopback(port_));
            platform::SocketWait wait;
            wait.socket = filler;
            wait.wanted = platform::kSocketWritable;
            if (platform::waitForSockets(&wait, 1, 2000) == 0) {
                full_ = true;
                break;
            }
        }
    }
    ~SilentListener() {
        for (const int filler : fillers_) {
            ::close(filler);
        }
        ::close(socket_);
    }
    int port() const { return port_; }
    bool full() const { return full_; }

    // Takes the one queued connection and waits until its client has sent
    // something (a ClientHello); false when nothing came.
    bool awaitClientBytes() {
        accepted_ = ::accept(socket_, nullptr, nullptr);
        platform::SocketWait wait;
        wait.socket = accepted_;
        wait.wanted = platform::kSocketReadable;
        const bool got = accepted_ >= 0 && platform::waitForSockets(&wait, 1, testsupport::kHangLimitMs) > 0;
        return got;
    }

private:
    int socket_ = -1;
    int port_ = 0;
    int accepted_ = -1;
    bool full_ = false;
    std::vector<int> fillers_;
};

// Filling a queue takes a wait that shows it full: one listener serves the
// program.
const SilentListener& fullListener() {
    static const SilentListener listener(true);
    return listener;
}

// ---------------------------------------------------------------------------
// Connecting

TEST(TlsStreamConnectionTest, ConnectOutcomes) {
    SilentListener open(false);
    const SilentListener& full = fullListener();
    ASSERT_TRUE(full.full()) << "the accept queue never filled";
    const testsupport::ReservedPort refused;
    ASSERT_NE(refused.port(), 0);
    // Only the unanswered connect is meant to reach its limit; the others
    // end on their own, however late the test runs.
    struct Case {
        const char* name;
        int port;
        std::uint32_t timeoutMs;
        ConnectResult expected;
    } cases[] = {
        {"listening", open.port(), testsupport::kHangLimitMs, ConnectResult::connected},
        {"refused", refused.port(), testsupport::kHangLimitMs, ConnectResult::exception},
        {"unanswered", full.port(), 300, ConnectResult::timedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsStreamConnection connection;
        std::uint64_t connectMs = 0;
        int error = 0;
        EXPECT_EQ(connection.connect(nettest::loopback(c.port), TlsStreamConnection::SocketOptions{}, c.timeoutMs,
                                     [] { return true; }, connectMs, error),
                  c.expected);
        EXPECT_EQ(connection.socket() != -1, c.expected == ConnectResult::connected) << "only a connection keeps it";
        if (c.expected == ConnectResult::exception) {
            EXPECT_EQ(error, ECONNREFUSED);
        }
        if (c.expected == ConnectResult::timedOut) {
            EXPECT_GE(connectMs, c.timeoutMs);
        }
    }
}

int intOption(int socket, int level, int name) {
    int value = -1;
    socklen_t length = sizeof(value);
    EXPECT_EQ(::getsockopt(socket, level, name, &value, &length), 0) << std::strerror(errno);
    return value;
}

// Read back from the connected socket; small writes go out at once unless
// told otherwise.
TEST(TlsStreamConnectionTest, SocketOptionsReachTheSocket) {
    TlsStreamConnection::SocketOptions withoutNoDelay;
    withoutNoDelay.noDelay = false;
    withoutNoDelay.ttl = 9;
    withoutNoDelay.tos = 0x20;
    struct Case {
        const char* name;
        TlsStreamConnection::SocketOptions options;
        bool noDelay;
    } cases[] = {
        {"defaults", TlsStreamConnection::SocketOptions{}, true},
        {"no TCP_NODELAY, TTL and TOS", withoutNoDelay, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentListener open(false);  // its queue holds one connection
        TlsStreamConnection connection;
        std::uint64_t connectMs = 0;
        int error = 0;
        ASSERT_EQ(connection.connect(nettest::loopback(open.port()), c.options, testsupport::kHangLimitMs,
                                     [] { return true; }, connectMs, error),
                  ConnectResult::connected);
        EXPECT_EQ(intOption(connection.socket(), IPPROTO_TCP, TCP_NODELAY) != 0, c.noDelay);
        if (c.options.ttl >= 0) {
            EXPECT_EQ(intOption(connection.socket(), IPPROTO_IP, IP_TTL), c.options.ttl);
            EXPECT_EQ(intOption(connection.socket(), IPPROTO_IP, IP_TOS), c.options.tos);
        }
    }
}

TEST(TlsStreamConnectionTest, StopEndsAnUnansweredConnectAtOnce) {
    const SilentListener& full = fullListener();
    ASSERT_TRUE(full.full());
    for (const bool byShutdown : {true, false}) {
        SCOPED_TRACE(byShutdown ? "shutdown" : "keepGoing");
        TlsStreamConnection connection;
        std::atomic<bool> keepGoing{true};
        // A shutdown has to wake the wait itself: one step spans the whole
        // attempt.
        const int stepMs = byShutdown ? static_cast<int>(kLongMs) : 100;
        std::thread stopper([&] {
            testsupport::waitFor([&] { return connection.socket() != -1; });
            if (byShutdown) {
                connection.shutdown();
            } else {
                keepGoing = false;
            }
        });
        const Clock::time_point start = Clock::now();
        std::uint64_t connectMs = 0;
        int error = 0;
        EXPECT_EQ(connection.connect(nettest::loopback(full.port()), TlsStreamConnection::SocketOptions{}, kLongMs,
                                     [&] { return keepGoing.load(); }, connectMs, error, stepMs),
                  ConnectResult::stopped);
        EXPECT_LT(msSince(start), static_cast<long>(kLongMs / 2));
        stopper.join();
        EXPECT_EQ(connection.socket(), -1);
    }
}

// ---------------------------------------------------------------------------
// Handshake

TEST(TlsStreamConnectionTest, HandshakeWithAServerThatNeverAnswersTimesOutOrStops) {
    nettest::ClientContext context;
    enum class End { timeOut, shutdown, keepGoing };
    for (const End end : {End::timeOut, End::shutdown, End::keepGoing}) {
        SCOPED_TRACE(static_cast<int>(end));
        SilentListener server(false);
        TlsStreamConnection connection;
        ASSERT_TRUE(nettest::connectWithTls(connection, server.port(), context.get()));
        std::atomic<bool> keepGoing{true};
        std::thread stopper([&] {
            if (end == End::timeOut) {
                return;
            }
            EXPECT_TRUE(server.awaitClientBytes());  // the handshake is under way
            if (end == End::shutdown) {
                connection.shutdown();
            } else {
                keepGoing = false;
            }
        });
        const Clock::time_point start = Clock::now();
        int rc = 0;
        int sslError = 0;
        std::string text;
        const std::uint32_t timeoutMs = end == End::timeOut ? 300 : kLongMs;
        const HandshakeResult result =
            connection.handshake(timeoutMs, [&] { return keepGoing.load(); }, rc, sslError, text);
        const long elapsedMs = msSince(start);
        stopper.join();
        if (end == End::timeOut) {
            EXPECT_EQ(result, HandshakeResult::timedOut);
        } else {
            EXPECT_EQ(result, HandshakeResult::stopped);
            EXPECT_LT(elapsedMs, static_cast<long>(kLongMs / 2));
        }
        EXPECT_FALSE(connection.isHandshakeFinished());
    }
}

class TlsStreamConnectionPeerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(nettest::certificateFolder().empty()) << "python3-cryptography could not make certificates";
    }

    static std::string helloPeer(const std::string& stem, const std::string& extra = "") {
        return pythonCommand("tls_peer.py", "hello --cert " + certificate(stem) + ".pem --key " + certificate(stem) +
                                                ".key" + extra);
    }
};

int acceptAnything(int, X509_STORE_CTX*) {
    return 1;
}

// With a host to verify, the server's certificate must carry it (a DNS name
// or an address SAN), even when a verify callback accepts every certificate.
TEST_F(TlsStreamConnectionPeerTest, ServerNameIsCheckedWhenAHostIsGiven) {
    struct Case {
        const char* server;
        const char* host;
        bool acceptAll;
        bool accepted;
    } cases[] = {
        {"server", "127.0.0.1", false, true},     {"server", "localhost", false, true},
        {"wrongname", "other.example", false, true}, {"wrongname", "", false, true},
        {"wrongname", "127.0.0.1", false, false}, {"wrongname", "localhost", false, false},
        {"wrongname", "127.0.0.1", true, false},  {"wrongname", "localhost", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " as '" + c.host + "'" + (c.acceptAll ? " accepting all" : ""));
        PeerProcess peer(helloPeer(c.server));
        ASSERT_TRUE(peer.ready());
        nettest::ClientContext context(certificate("ca.pem"), c.acceptAll ? &acceptAnything : nullptr);
        TlsStreamConnection connection;
        ASSERT_TRUE(nettest::connectWithTls(connection, peer.port(), context.get(), c.host, c.host));
        int rc = 0;
        int sslError = 0;
        std::string text;
        const HandshakeResult result =
            connection.handshake(testsupport::kHangLimitMs, [] { return true; }, rc, sslError, text);
        EXPECT_EQ(result, c.accepted ? HandshakeResult::done : HandshakeResult::failed) << text;
        if (c.accepted) {
            EXPECT_NE(connection.peerCertificate(), nullptr);
            EXPECT_EQ(nettest::readUntilClosed(connection), "hello -\n");
        } else {
            EXPECT_FALSE(text.empty());
        }
        connection.close();
        peer.lines();
    }
}

TEST_F(TlsStreamConnectionPeerTest, ClientCertificateIsPresented) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "with certificate" : "without");
        PeerProcess peer(helloPeer("server", " --client-ca " + certificate("ca.pem")));
        ASSERT_TRUE(peer.ready());
        nettest::ClientContext context(certificate("ca.pem"));
        if (present) {
            ASSERT_TRUE(context.presentCertificate(certificate("client")));
        }
        TlsStreamConnection connection;
        ASSERT_TRUE(nettest::connectWithTls(connection, peer.port(), context.get(), "127.0.0.1"));
        // Under TLS 1.3 a missing client certificate is refused after the
        // client's part of the handshake: the read shows it.
        const HandshakeResult result = nettest::shakeHands(connection);
        const std::string received = result == HandshakeResult::done ? nettest::readUntilClosed(connection) : "";
        EXPECT_EQ(received, present ? "hello client\n" : "");
        if (present) {
            std::uint8_t material[32] = {};
            EXPECT_TRUE(connection.exportKeyingMaterial("EXPORTER-test", material, sizeof(material)));
        }
        connection.close();
        const std::vector<std::string>& lines = peer.lines();
        EXPECT_EQ(!lines.empty() && lines.front().find("handshake") != std::string::npos, !present);
    }
}

// A peer that has gone makes writes fail; the host process gets no SIGPIPE
// (its default action would end the process).
TEST_F(TlsStreamConnectionPeerTest, WritingToAPeerThatHasGoneFailsWithoutASignal) {
    PeerProcess peer(helloPeer("server"));
    ASSERT_TRUE(peer.ready());
    nettest::ClientContext context(certificate("ca.pem"));
    TlsStreamConnection connection;
    ASSERT_TRUE(nettest::connectWithTls(connection, peer.port(), context.get(), "127.0.0.1"));
    ASSERT_EQ(nettest::shakeHands(connection), HandshakeResult::done);
    peer.lines();  // the peer process has ended: its socket is closed, our data unread
    const std::string block(16384, 'x');
    StreamConnection::Io status = StreamConnection::Io::done;
    for (int i = 0; i < 1000 && status != StreamConnection::Io::failed && status != StreamConnection::Io::tlsError;
         ++i) {
        const StreamConnection::IoResult result = connection.write(block.data(), block.size());
        status = result.status;
        if (status == StreamConnection::Io::wantWrite) {
            connection.waitForIo(true, 100);
        }
    }
    EXPECT_TRUE(status == StreamConnection::Io::failed || status == StreamConnection::Io::tlsError) << static_cast<int>(status);
    connection.close();
}

}  // namespace
