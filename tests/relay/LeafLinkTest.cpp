// The relay link (Leaf) as a whole, over real sockets on 127.0.0.1, against
// far ends that share no code with it: the python3 test relay
// (test_relay.py, TLS and WebSocket), openssl s_server, python3-websockets
// and quic_peer (QUIC, tests/net). Certificates come from
// tests/net/make_certs.py.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/Veskapoint.h"
#include "foundation/BufferPool.h"
#include "foundation/RateLimitedLog.h"
#include "foundation/RecordingLogger.h"
#include "foundation/StringUtils.h"
#include "group/ILeafNotifications.h"
#include "platform/Resolver.h"
#include "relay/Leaf.h"
#include "relay/RelayLinkFactory.h"
#include "support/FileContents.h"
#include "support/FreePort.h"
#include "support/PeerProcess.h"
#include "support/ProcessThreads.h"
#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"
#include "support/TestPaths.h"
#include "support/TestRelay.h"
#include "support/WaitLimits.h"
#include "RelayFrameBytes.h"
#include "SkusPeer.h"
#include "crypto/KeyDerivation.h"

namespace {

using nlohmann::json;
using testsupport::shellQuote;
using testsupport::TestRelay;

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kWaitMs = testsupport::kHangLimitMs;
constexpr int kHangLimitSecs = testsupport::kHangLimitMs / 1000;

// The longest a stop may take to end one of the link's waits, and the latest
// a member's time-out of a second may end its attempt: hang bounds, half of
// the minute-long waits they are told apart from (a connection time-out, a
// security pause, the cluster's time-out).
constexpr long kPromptStopMs = 30000;

std::uint64_t nowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<std::uint8_t> bytesOfHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The link's events as the engine would receive them.

class EventLog : public ILeafNotifications {
public:
    struct Event {
        std::string kind;
        json detail;  // the "veskapointConnectionDetail" object
        std::uint64_t atMs;
        std::string text;  // the whole event as the engine writes it out
    };

    void onLeafConnecting(IRelayLink*, void*, const LeafDetail& d) override { add("connecting", d); }
    void onLeafPausingConnectionAttempt(IRelayLink*, void*, const LeafDetail& d) override { add("pausing", d); }
    void onLeafConnected(IRelayLink*, void*, const LeafDetail& d) override { add("connected", d); }
    void onLeafDisconnected(IRelayLink*, void*, const LeafDetail& d) override { add("disconnected", d); }
    void onLeafRoundtripReport(IRelayLink*, void*, const LeafDetail& d) override { add("roundtrip", d); }

    std::vector<Event> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }

    // Index of the first event of `kind` at or after `from` whose detail
    // satisfies `match`, waiting for it; -1 on time-out.
    long waitFor(const std::string& kind, const std::function<bool(const json&)>& match = nullptr,
                 std::size_t from = 0, int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        long found = -1;
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (std::size_t i = from; i < events_.size(); ++i) {
                if (events_[i].kind == kind && (!match || match(events_[i].detail))) {
                    found = static_cast<long>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    Event at(long index) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.at(static_cast<std::size_t>(index));
    }

private:
    void add(const char* kind, const LeafDetail& event) {
        std::string text = event.dump();
        json detail = json::parse(text).at("veskapointConnectionDetail");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({kind, std::move(detail), nowMs(), std::move(text)});
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// The platform's network state as the links of these tests see it.
std::atomic<bool> networkUp{true};
bool testNetworkOnline() {
    return networkUp.load();
}

// The clock of the links' rate-limited lines: the steady clock, moved ahead
// by skipLogInterval.
std::atomic<std::uint64_t> logClockAheadMs{0};
std::uint64_t testLogClock() {
    return nowMs() + logClockAheadMs.load();
}
// Lets every link's rate-limited lines be written again.
void skipLogInterval() {
    logClockAheadMs += RateLimitedLog::kDefaultIntervalMs;
}

// A gate that the link's offer hooks of a test pass through: while it is
// shut, whoever passes waits (a hang limit ends a forgotten wait), so the test
// decides when a lookup or a preparation ends.
class Gate {
public:
    void shut() {
        std::lock_guard<std::mutex> lock(mutex_);
        shut_ = true;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shut_ = false;
        }
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::milliseconds(4 * kWaitMs), [this] { return !shut_; });
        ++left_;
        changed_.notify_all();
    }
    // Waits until `n` passes have begun (entered) or ended (left).
    bool waitUntilEntered(int n) { return waitFor(entered_, n); }
    bool waitUntilLeft(int n) { return waitFor(left_, n); }
    int entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }

private:
    bool waitFor(const int& count, int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return count >= n; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool shut_ = false;
    int entered_ = 0;
    int left_ = 0;
};

// Shuts a gate for a scope, so that it opens however the test ends.
class ShutGate {
public:
    explicit ShutGate(Gate& gate) : gate_(gate) { gate_.shut(); }
    ~ShutGate() { gate_.open(); }
    ShutGate(const ShutGate&) = delete;
    ShutGate& operator=(const ShutGate&) = delete;

private:
    Gate& gate_;
};

// The offer hooks of the tests: a host whose name begins with "slow" is
// looked up as 127.0.0.1 once slowLookups lets it; others as the system
// does. A session is prepared once preparations lets it.
Gate slowLookups;
Gate preparations;
bool gatedLookup(const char* host, std::vector<platform::ResolvedAddress>& out) {
    if (std::strncmp(host, "slow", 4) == 0) {
        slowLookups.pass();
        host = "127.0.0.1";
    }
    return platform::lookupHost(host, out);
}
void gatedPreparation() {
    preparations.pass();
}
// The UDP path's reader tells the link its path went down once pathDowns
// lets it.
Gate pathDowns;
void gatedPathDown() {
    pathDowns.pass();
}

auto withReason(int reason) {
    return [reason](const json& d) { return d.value("reason", -1) == reason; };
}

// Waits until a line logged after the first `from` lines mentions `text`.
bool loggedSince(const testsupport::RecordingLogger& log, std::size_t from, const std::string& text,
                 int timeoutMs = kWaitMs) {
    return testsupport::waitFor(
        [&] {
            const auto lines = log.lines();
            for (std::size_t i = from; i < lines.size(); ++i) {
                if (lines[i].message.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

// How many lines mention `text`.
std::size_t timesLogged(const testsupport::RecordingLogger& log, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) {
        n += line.message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// How many lines say just `text` after the link's mark, with or without the
// number held back.
std::size_t timesNoted(const testsupport::RecordingLogger& log, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) {
        const std::size_t at = line.message.find("} " + text);
        if (at != std::string::npos) {
            const std::string rest = line.message.substr(at + 2 + text.size());
            n += rest.empty() || rest.rfind(" (", 0) == 0 ? 1 : 0;
        }
    }
    return n;
}

// A JSON object of one flat array of `count` zeros, as a relay may send in
// place of a challenge.
std::string flatJsonArray(std::size_t count) {
    std::string text = R"({"data":[0)";
    for (std::size_t i = 1; i < count; ++i) {
        text += ",0";
    }
    return text + "]}";
}

// A sink that records what the link tells a stream.
class StreamSink : public IStreamNotifications {
public:
    void onStreamConnected(IRelayLink*, std::uint16_t token) override {
        std::lock_guard<std::mutex> lock(mutex);
        connects.push_back(token);
    }
    void onStreamDisconnected(IRelayLink*, std::uint16_t token, std::int32_t reason) override {
        std::lock_guard<std::mutex> lock(mutex);
        disconnects.emplace_back(token, reason);
    }
    void onStreamMessage(const std::uint8_t* data, std::size_t length) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            messages.emplace_back(data, data + length);
        }
        std::unique_lock<std::mutex> lock(gateMutex_);
        if (holding_) {
            held_ = true;
            gateChanged_.notify_all();
            gateChanged_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return !holding_; });
            held_ = false;
        }
    }

    // From now on a message keeps the link's thread in onStreamMessage until
    // release; true once one does.
    void hold() {
        std::lock_guard<std::mutex> lock(gateMutex_);
        holding_ = true;
    }
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(gateMutex_);
        return gateChanged_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return held_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(gateMutex_);
        holding_ = false;
        gateChanged_.notify_all();
    }
    // Whether a message keeps the link's thread here now.
    bool held() {
        std::lock_guard<std::mutex> lock(gateMutex_);
        return held_;
    }

    // Waits until `done` holds over the sink's records.
    bool waitFor(const std::function<bool(const StreamSink&)>& done, int timeoutMs = kWaitMs) {
        return testsupport::waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return done(*this);
            },
            timeoutMs);
    }

    std::mutex mutex;
    std::vector<std::uint16_t> connects;
    std::vector<std::pair<std::uint16_t, std::int32_t>> disconnects;
    std::vector<std::vector<std::uint8_t>> messages;

private:
    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    bool holding_ = false;
    bool held_ = false;
};

// ---------------------------------------------------------------------------

class LeafLinkTest : public testing::Test {
protected:
    void SetUp() override {
        networkUp.store(true);
        ASSERT_FALSE(testsupport::relayCertificates().empty()) << "python3-cryptography made no certificates";
    }
    void TearDown() override {
        networkUp.store(true);
        if (leaf_ != nullptr) {
            leaf_->stop();
            leaf_.reset();
        }
    }

    // A member at 127.0.0.1:`port` that presents the client certificate and
    // trusts the test CA. Its handshake may take as long as a busy machine
    // needs; tests of the connection time-out set a short one.
    static ConfigurationObjects::Veskapoint member(int port, bool webSocket) {
        ConfigurationObjects::Veskapoint m;
        m.host.address = "127.0.0.1";
        m.host.port = port;
        m.protocol = webSocket ? ConfigurationObjects::vppWebSocket : ConfigurationObjects::vppTcp;
        m.path = "/relay";
        m.certificate = testsupport::readFile(testsupport::relayCertificateFile("client.pem"));
        m.certificateKey = testsupport::readFile(testsupport::relayCertificateFile("client.key"));
        m.caCertificates = {testsupport::readFile(testsupport::relayCertificateFile("ca.pem"))};
        m.verifyPeer = true;
        m.connectionTimeoutSecs = kHangLimitSecs;
        m.transactionTimeoutMs = 10000;
        return m;
    }

    static ConfigurationObjects::VeskapointCluster clusterOf(std::vector<ConfigurationObjects::Veskapoint> members,
                                                            int rolloverSecs = 30) {
        ConfigurationObjects::VeskapointCluster c;
        c.veskapoints = std::move(members);
        c.rolloverSecs = rolloverSecs;
        c.connectionTimeoutSecs = kHangLimitSecs;
        return c;
    }

    // A cluster with the strategy rollover-with-failback and a rollover
    // time of 1 s.
    static ConfigurationObjects::VeskapointCluster failbackClusterOf(
        std::vector<ConfigurationObjects::Veskapoint> members) {
        ConfigurationObjects::VeskapointCluster c = clusterOf(std::move(members), 1);
        c.connectionStrategy = ConfigurationObjects::ccsRolloverWithFailback;
        return c;
    }

    // How long `leaf`'s stop took, in ms.
    static long msToStop(Leaf& leaf) {
        const auto start = std::chrono::steady_clock::now();
        leaf.stop();
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }

    // Builds the link (through the factory, as the engine does), sets the
    // cluster and starts it.
    Leaf& startLink(const ConfigurationObjects::VeskapointCluster& cluster,
                    const ConfigurationObjects::EngineNetworkingVpUdpStreaming* udpPolicy = nullptr,
                    bool fipsMode = false, const Leaf::OfferHooks* offerHooks = nullptr) {
        leaf_ = newLink(events_, cluster, udpPolicy, fipsMode, 0, offerHooks);
        return *leaf_;
    }

    // A started link that tells `sink`; the caller stops it.
    // `maxActiveBuffers` limits its buffer pools (0: no limit).
    static std::unique_ptr<Leaf> newLink(
        EventLog& sink, const ConfigurationObjects::VeskapointCluster& cluster,
        const ConfigurationObjects::EngineNetworkingVpUdpStreaming* udpPolicy = nullptr, bool fipsMode = false,
        std::uint32_t maxActiveBuffers = 0, const Leaf::OfferHooks* offerHooks = nullptr) {
        RelayLinkContext context;
        context.fipsMode = fipsMode;
        context.maxActiveBufferObjects = maxActiveBuffers;
        context.sink = &sink;
        context.deviceId = "device-7";
        context.nodeId = "{node}";
        context.ipResolutionPolicy = 46;
        context.networkOnline = &testNetworkOnline;
        std::unique_ptr<IRelayLink> link = createRelayLink(context);
        std::unique_ptr<Leaf> leaf(static_cast<Leaf*>(link.release()));
        leaf->setLogClock(&testLogClock);
        if (udpPolicy != nullptr) {
            leaf->setUdpStreamingPolicy(*udpPolicy);
        }
        if (offerHooks != nullptr) {
            leaf->setOfferHooks(*offerHooks);
        }
        EXPECT_TRUE(leaf->setCluster(cluster));
        EXPECT_TRUE(leaf->start());
        return leaf;
    }

    // Waits for the connected event; its detail, or null.
    json connected(std::size_t from = 0) {
        const long i = events_.waitFor("connected", nullptr, from);
        return i < 0 ? json() : events_.at(i).detail;
    }

    bool logged(const std::string& text, int timeoutMs = kWaitMs) {
        return testsupport::waitFor([&] { return log_.mentions(text); }, timeoutMs);
    }

    // The pause announced after the end of the connection numbered by the
    // events so far: the next pausing event with reason 2.
    long nextPause(std::size_t from) {
        const long i = events_.waitFor("pausing", withReason(2), from);
        return i < 0 ? -1 : events_.at(i).detail.value("msToNextConnectionAttempt", -1L);
    }

    // The link's last log lines, for failure messages.
    std::string recentLog(std::size_t count = 40) const {
        const auto lines = log_.lines();
        std::string out;
        for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
            out += lines[i].tag + ": " + lines[i].message + "\n";
        }
        return out;
    }

    // The milliseconds of the first line that has `text`, then " after " and
    // the time (as the link logs a time-out); -1 when there is none.
    long loggedAfterMs(const std::string& text) const {
        for (const auto& line : log_.lines()) {
            const std::size_t at = line.message.find(text + " after ");
            if (at != std::string::npos) {
                return std::atol(line.message.c_str() + at + text.size() + 7);
            }
        }
        return -1;
    }

    // A stream sink that outlives the link's last call (TearDown stops it).
    StreamSink& newSink() { return sinks_.emplace_back(); }

    testsupport::RecordingLogger log_;
    EventLog events_;
    std::deque<StreamSink> sinks_;
    std::unique_ptr<Leaf> leaf_;
};

// ---------------------------------------------------------------------------
// Connecting, events, hello, round trip

TEST_F(LeafLinkTest, TlsLinkConnectsAnnouncesItselfAndReportsARoundTrip) {
    TestRelay relay("--transport tls --ca " + shellQuote(testsupport::relayCertificateFile("ca.pem")) +
                    " --export-label EXPORTER-ondrix-relay-v1");
    ASSERT_TRUE(relay.ready());
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}));

    const json detail = connected();
    ASSERT_TRUE(detail.is_object());
    EXPECT_EQ(detail["internalId"], leaf.getLeafId());
    EXPECT_EQ(detail["host"], "127.0.0.1");
    EXPECT_EQ(detail["port"], relay.port());
    EXPECT_EQ(detail["protocol"], "tcp");
    EXPECT_EQ(detail["path"], "/relay");
    EXPECT_TRUE(detail["connectMs"].is_number_unsigned());
    EXPECT_EQ(detail.size(), 6u);
    const long connecting = events_.waitFor("connecting");
    ASSERT_GE(connecting, 0);
    // The keys in the order hosts read them.
    EXPECT_EQ(events_.at(connecting).text, "{\"veskapointConnectionDetail\":{\"internalId\":\"" + leaf.getLeafId() +
                                               "\",\"host\":\"127.0.0.1\",\"port\":" +
                                               std::to_string(relay.port()) + ",\"protocol\":\"tcp\",\"path\":\"/relay\"}}");

    // The hello reaches the relay, and the relay saw the link's certificate.
    ASSERT_EQ(relay.oneHelloFrom("client"), "");
    EXPECT_EQ(relay.events("tls")[0]["version"], "TLSv1.3");

    // Both ends derived the same keying material.
    const std::vector<json> exporter = relay.events("exporter");
    ASSERT_EQ(exporter.size(), 1u);
    EXPECT_EQ(exporter[0]["hex"], hexOf(leaf.keyingMaterial()));

    leaf.sendRoundtripRequest();
    const long report = events_.waitFor("roundtrip");
    ASSERT_GE(report, 0);
    const json rt = events_.at(report).detail;
    EXPECT_EQ(rt["host"], "127.0.0.1");
    EXPECT_TRUE(rt["rtMs"].is_number_unsigned());
    EXPECT_GE(rt["rating"].get<int>(), 1);
    EXPECT_TRUE(rt.contains("serverProcessingMs"));
    const std::vector<json> requests = relay.framesIn(10);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0]["header"]["transactionId"], 0);
    EXPECT_TRUE(requests[0]["json"]["clientTs"].is_number_unsigned());
}

TEST_F(LeafLinkTest, TlsVersionOneTwoIsChosenByTheEnvironment) {
    TestRelay relay("--transport tls");
    ASSERT_TRUE(relay.ready());
    setenv("ONDRIX_TLS_VERSION", "1.2", 1);
    startLink(clusterOf({member(relay.port(), false)}));
    unsetenv("ONDRIX_TLS_VERSION");
    ASSERT_TRUE(connected().is_object());
    const std::vector<json> tls = relay.events("tls");
    ASSERT_EQ(tls.size(), 1u);
    EXPECT_EQ(tls[0]["version"], "TLSv1.2");
    EXPECT_TRUE(log_.mentions("using TLSv1.2"));
}

TEST_F(LeafLinkTest, WebSocketLinkUpgradesAnswersPingsAndEndsOnClose) {
    TestRelay relay("--transport wss");
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::Veskapoint m = member(relay.port(), true);
    m.additionalProtocols = "x,y";
    Leaf& leaf = startLink(clusterOf({m}));

    const json detail = connected();
    ASSERT_TRUE(detail.is_object());
    EXPECT_EQ(detail["protocol"], "wss");
    const std::vector<json> upgrade = relay.events("upgradeRequest");
    ASSERT_EQ(upgrade.size(), 1u);
    EXPECT_EQ(upgrade[0]["path"], "/relay");
    EXPECT_EQ(upgrade[0]["protocols"], json({"vkl-veskapoint-v1", "x", "y"}));
    ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"19", 1}}}}));
    const std::vector<json> hellos = relay.framesIn(19);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0]["hex"], testsupport::relayHelloFrameHex());
    EXPECT_TRUE(hellos[0]["ws"]["masked"].get<bool>());

    // A ping is answered by a pong with the same payload.
    ASSERT_TRUE(relay.ok({{"cmd", "ws"}, {"opcode", "ping"}, {"hex", "0102a0ff"}}));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            for (const json& w : relay.events("ws")) {
                if (w["dir"] == "in" && w["opcode"] == 10) {
                    return w["hex"] == "0102a0ff";
                }
            }
            return false;
        },
        kWaitMs));

    // A Close frame ends the connection (the link sends none back) and the
    // link connects again.
    const std::size_t before = events_.size();
    ASSERT_TRUE(relay.ok({{"cmd", "ws"}, {"opcode", "close"}, {"hex", "03e8"}}));
    EXPECT_TRUE(logged("received WebSocket Close frame"));
    EXPECT_GE(events_.waitFor("disconnected", withReason(3), before), 0);
    EXPECT_GE(events_.waitFor("connected", nullptr, before), 0);
    for (const json& w : relay.events("ws")) {
        EXPECT_FALSE(w["dir"] == "in" && w["opcode"] == 8) << "the link answered the Close";
    }
    (void)leaf;
}

// ---------------------------------------------------------------------------
// What ends a connection, and the pause that follows

struct EndCase {
    const char* name;
    bool webSocket;
    json action;           // sent by the relay on the established connection
    const char* logLine;   // the link's error line
    long minPauseMs;       // bounds of the next announced pause
    long maxPauseMs;
};

TEST_F(LeafLinkTest, BadFramesEndTheConnectionWithTheirPause) {
    const json badVersion = {{"cmd", "send"}, {"op", 19}, {"json", json::object()}, {"header", {{"version", 2}}}};
    const json tooLong = {{"cmd", "send"}, {"op", 19}, {"json", json::object()}, {"header", {{"payloadLength", 31745}}}};
    const EndCase cases[] = {
        {"tls version 2", false, badVersion, "invalid protocol version - pausing for", 15000, 30000},
        {"tls payload 31745", false, tooLong, "invalid payload size - pausing for", 15000, 30000},
        {"wss version 2", true, badVersion, "invalid protocol version - pausing for", 15000, 30000},
        {"wss payload 31745", true, tooLong, "invalid payload size - pausing for", 15000, 30000},
        {"wss RSV bits", true, {{"cmd", "ws"}, {"opcode", "ping"}, {"rsv", 4}, {"hex", "01"}},
         "WebSocket frame has non-zero RSV bits", 400, 1499},
        {"wss 126-byte ping", true, {{"cmd", "ws"}, {"opcode", "ping"}, {"length", 126}},
         "WebSocket control frame payload length 126 exceeds 125", 400, 1499},
        {"wss fragmented ping", true, {{"cmd", "ws"}, {"opcode", "ping"}, {"fin", false}, {"hex", "01"}},
         "fragmented WebSocket control frame (opcode 0x9)", 400, 1499},
    };
    for (const EndCase& k : cases) {
        SCOPED_TRACE(k.name);
        TestRelay relay(std::string("--transport ") + (k.webSocket ? "wss" : "tls"));
        ASSERT_TRUE(relay.ready());
        startLink(clusterOf({member(relay.port(), k.webSocket)}));
        ASSERT_TRUE(connected().is_object());
        // The relay's answer to the hello resets the pause to 0.
        ASSERT_TRUE(relay.waitUntil({{"framesOut", {{"19", 1}}}}));
        ASSERT_TRUE(testsupport::waitFor([&] { return log_.mentions("handleIncoming_hello"); }, kWaitMs));
        const std::size_t before = events_.size();
        ASSERT_TRUE(relay.ok(k.action));
        EXPECT_TRUE(logged(k.logLine));
        EXPECT_GE(events_.waitFor("disconnected", withReason(3), before), 0);
        const long pause = nextPause(before);
        EXPECT_GE(pause, k.minPauseMs);
        EXPECT_LE(pause, k.maxPauseMs);
        if (k.minPauseMs >= 15000) {
            // Long enough to be read while the link waits it out.
            EXPECT_EQ(leaf_->pauseMs(), pause);
        }
        EXPECT_TRUE(relay.waitUntil({{"closed", 1}}));
        leaf_->stop();
        leaf_.reset();
    }
}

// A failed TLS handshake retries after jitter steps alone; the long pause
// follows only a TLS error on a connection that has delivered no frame yet,
// such as the end of one the relay closed without close_notify.
TEST_F(LeafLinkTest, TlsFailuresTakeTheirPauses) {
    const std::string selfSigned = shellQuote(testsupport::relayCertificateFile("selfsigned.pem"));
    const std::string untrusted =
        " --cert " + selfSigned + " --key " + shellQuote(testsupport::relayCertificateFile("selfsigned.key"));
    // The relay reads the hello, answers nothing and closes: no frame reached
    // the link, and no byte of the link waits unread to turn the close into
    // a reset.
    const std::string closeAfterTheHello =
        R"( --script-json '{"ops": {"19": "ignore"}, "closeAfterFrames": 1, "closeMode": ")";
    const struct {
        const char* name;
        std::string relayArguments;
        bool connects;        // the link's handshake completes
        const char* logLine;  // the link's error line
        long minPauseMs;      // bounds of the first pause
        long maxPauseMs;
    } cases[] = {
        {"relay certificate not trusted", untrusted, false, "SSL_connect() failed for tcp://127.0.0.1:", 400, 2998},
        {"client certificate refused in the handshake", " --tls-max 1.2 --ca " + selfSigned, false,
         "SSL_connect() failed for tcp://127.0.0.1:", 400, 2998},
        {"closed without close_notify", closeAfterTheHello + R"(abort"}')", true,
         "ssl error - error:0A000126:SSL routines::unexpected eof while reading", 15000, 30000},
        {"closed with close_notify", closeAfterTheHello + R"(tls"}')", true,
         "closed by the relay before its first frame - the relay may have refused the client certificate", 400, 2998},
        // As a relay refuses the client certificate under TLS 1.3: the
        // link's handshake is done before the relay checks it.
        {"reset", closeAfterTheHello + R"(reset"}')", true,
         "reset by the relay before its first frame - the relay may have refused the client certificate", 400, 2998},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TestRelay relay("--transport tls" + k.relayArguments);
        ASSERT_TRUE(relay.ready());
        const std::size_t linesBefore = log_.lines().size();
        const std::size_t before = events_.size();
        startLink(clusterOf({member(relay.port(), false)}));
        const long pause = nextPause(before);
        EXPECT_GE(pause, k.minPauseMs) << recentLog();
        EXPECT_LE(pause, k.maxPauseMs) << recentLog();
        EXPECT_EQ(events_.waitFor("connected", nullptr, before, 0) >= 0, k.connects);
        EXPECT_EQ(events_.waitFor("disconnected", withReason(7), before, 0) >= 0, !k.connects);
        if (k.logLine != nullptr) {
            EXPECT_TRUE(loggedSince(log_, linesBefore, k.logLine)) << recentLog();
        }
        // Only the long pause has a line of its own.
        EXPECT_EQ(loggedSince(log_, linesBefore, "ssl error - pausing for", 0), pause >= 15000) << recentLog();
        EXPECT_FALSE(log_.mentions("security error detected"));
        leaf_->stop();
        leaf_.reset();
    }
}

TEST_F(LeafLinkTest, UnusableWebSocketMessagesAreDroppedAndTheConnectionStays) {
    TestRelay relay("--transport wss");
    ASSERT_TRUE(relay.ready());
    startLink(clusterOf({member(relay.port(), true)}));
    ASSERT_TRUE(connected().is_object());
    ASSERT_TRUE(relay.ok({{"cmd", "ws"}, {"opcode", "text"}, {"text", "hi"}}));
    EXPECT_TRUE(logged("unsupported WebSocket opcode 0x1 (2 byte payload)"));
    // Binary messages that hold no whole relay frame: too short for a
    // header, and a header announcing fewer bytes than the message holds
    // (sent complemented, as relay frames travel).
    ASSERT_TRUE(relay.ok({{"cmd", "ws"}, {"opcode", "binary"}, {"hex", "fefe"}}));
    EXPECT_TRUE(logged("WebSocket binary message of 2 bytes is shorter than a relay frame header - dropped"));
    ASSERT_TRUE(relay.ok({{"cmd", "ws"}, {"opcode", "binary"}, {"hex", "feffffecfffffffffffeff00"}}));
    EXPECT_TRUE(logged("in a WebSocket binary message of 12 bytes - dropped"));
    // Frames after it still arrive: an unsupported op is logged, a hello is
    // handled, and the connection is the first one.
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 5}, {"json", json::object()}}));
    EXPECT_TRUE(logged("unsupported op 5"));
    EXPECT_EQ(relay.command({{"cmd", "stats"}}).value("connections", 0), 1);
    EXPECT_EQ(events_.waitFor("disconnected", nullptr, 0, 0), -1);
}

TEST_F(LeafLinkTest, ReceivedFramesAreDispatchedByOpInArrivalOrder) {
    TestRelay relay("--transport tls");
    ASSERT_TRUE(relay.ready());
    startLink(clusterOf({member(relay.port(), false)}));
    ASSERT_TRUE(connected().is_object());
    // All in one write, payloads of mixed sizes: small frames share a TLS
    // record, the largest spans several, so frames are cut across reads.
    const struct {
        int op;
        std::size_t payload;
        const char* line;
    } ops[] = {{6, 1, "handleIncoming_blockStream_Response"},
               {8, 31744, "handleIncoming_unblockStream_Response"},
               {20, 3, "handleIncoming_udpStreamingSenderReport"},
               {21, 16380, "handleIncoming_udpStreamingReceiverReport"},
               {22, 1, "handleIncoming_udpStreamingProbe_Request"},
               {17, 0, "handleIncoming_enableUdpStreaming"},
               {18, 9000, "handleIncoming_disableUdpStreaming"},
               {11, 190, "handleIncoming_roundtrip_Response - cannot parse payload"},
               {2, 31744, "handleIncoming_registerStream_Response - cannot parse payload"},
               {12, 1, "unsupported op 12"}};
    json batch = json::array();
    for (const auto& o : ops) {
        batch.push_back({{"cmd", "send"}, {"op", o.op}, {"length", o.payload}});
    }
    ASSERT_TRUE(relay.ok({{"cmd", "batch"}, {"actions", batch}}));
    ASSERT_TRUE(logged("unsupported op 12"));
    std::vector<std::size_t> order;
    const auto lines = log_.lines();
    for (const auto& o : ops) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].message.find(o.line) != std::string::npos) {
                order.push_back(i);
                break;
            }
        }
    }
    ASSERT_EQ(order.size(), std::size(ops));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// A relay that floods the link with frames it cannot use (data for a stream
// token it never gave, ops the link does not know; over WebSocket also Pings,
// text messages and binary messages too short for a relay frame) gets one
// line of each kind out of it. Every Ping is still answered. The next line of
// a kind after the interval tells how many were held back.
TEST_F(LeafLinkTest, FloodedFramesGiveOneLinePerKindAndThenTheNumberHeldBack) {
    constexpr int kFlood = 1500;
    struct Kind {
        std::function<json(int)> action;  // the i-th frame of the kind
        std::string line;
    };
    const Kind unknownToken = {[](int) { return json{{"cmd", "send"}, {"op", 9}, {"hex", "000578"}}; },
                               "stream 5 not found"};
    const Kind unknownOp = {[](int i) {
                                const int ops[] = {5, 12, 99, 300};
                                return json{{"cmd", "send"}, {"op", ops[i % 4]}, {"json", json::object()}};
                            },
                            "unsupported op "};
    const struct {
        bool webSocket;
        std::vector<Kind> kinds;
    } cases[] = {
        {false, {unknownToken, unknownOp}},
        {true,
         {unknownToken, unknownOp,
          {[](int) { return json{{"cmd", "ws"}, {"opcode", "ping"}, {"hex", "01"}}; },
           "queued WebSocket Pong (1 bytes)"},
          {[](int) { return json{{"cmd", "ws"}, {"opcode", "text"}, {"text", "hi"}}; },
           "unsupported WebSocket opcode 0x1 (2 byte payload)"},
          {[](int) { return json{{"cmd", "ws"}, {"opcode", "binary"}, {"hex", "fefe"}}; },
           "WebSocket binary message of 2 bytes is shorter than a relay frame header - dropped"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.webSocket ? "wss" : "tls");
        TestRelay relay(std::string("--transport ") + (c.webSocket ? "wss" : "tls"));
        ASSERT_TRUE(relay.ready());
        Leaf& leaf = startLink(clusterOf({member(relay.port(), c.webSocket)}));
        ASSERT_TRUE(connected().is_object());
        const std::size_t from = log_.lines().size();
        // Frames are handled in arrival order: the answer to a round trip
        // asked for after a batch comes after every frame of the batch.
        const auto sendAndSettle = [&](int count) {
            json batch = json::array();
            for (int i = 0; i < count; ++i) {
                for (const Kind& k : c.kinds) {
                    batch.push_back(k.action(i));
                }
            }
            ASSERT_TRUE(relay.ok({{"cmd", "batch"}, {"actions", batch}}));
            const std::size_t reports = events_.size();
            leaf.sendRoundtripRequest();
            ASSERT_GE(events_.waitFor("roundtrip", nullptr, reports), 0) << recentLog();
        };
        const auto linesOf = [&](const Kind& k) {
            std::vector<std::string> out;
            const auto lines = log_.lines();
            for (std::size_t i = from; i < lines.size(); ++i) {
                if (lines[i].message.find(k.line) != std::string::npos) {
                    out.push_back(lines[i].message);
                }
            }
            return out;
        };

        sendAndSettle(kFlood);
        for (const Kind& k : c.kinds) {
            EXPECT_EQ(linesOf(k).size(), 1u) << k.line;
        }
        skipLogInterval();
        sendAndSettle(1);
        const std::string heldBack = " (" + std::to_string(kFlood - 1) + " more suppressed)";
        for (const Kind& k : c.kinds) {
            const std::vector<std::string> lines = linesOf(k);
            ASSERT_EQ(lines.size(), 2u) << k.line;
            EXPECT_EQ(lines[1].find(heldBack), lines[1].size() - heldBack.size()) << lines[1];
        }
        if (c.webSocket) {
            EXPECT_TRUE(relay.waitUntil({{"wsIn", {{"10", kFlood + 1}}}}));
        }
        EXPECT_EQ(relay.command({{"cmd", "stats"}}).value("connections", 0), 1);
        leaf_->stop();
        leaf_.reset();
    }
}

// ---------------------------------------------------------------------------
// Peer authentication

TEST_F(LeafLinkTest, PeerAuthenticationSignsTheMaterialAsReceivedAndRefusesBadRequests) {
    TestRelay relay("--transport tls");
    ASSERT_TRUE(relay.ready());
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}));
    ASSERT_TRUE(connected().is_object());

    // Refused requests: one error line each, no answer, the connection stays.
    const struct {
        json send;
        const char* line;
    } refused[] = {
        {{{"text", "material=abc"}}, "handleIncoming_peerAuth_Request - cannot parse payload"},
        {{{"length", 0}}, "handleIncoming_peerAuth_Request - cannot parse payload"},
        {{{"json", {{"material", ""}}}}, "handleIncoming_peerAuth_Request - no material found"},
        {{{"json", {{"material", 42}}}}, "handleIncoming_peerAuth_Request - no material found"},
        {{{"json", {{"nonce", "abc"}}}}, "handleIncoming_peerAuth_Request - no material found"},
    };
    // Sends a challenge until the link reads it (refused or answered, `done`
    // sees it) rather than drops it over the four a second, which every
    // challenge counts against.
    const auto challenge = [&](json command, const std::function<bool(std::size_t from)>& done) {
        command["cmd"] = "send";
        command["op"] = 24;
        return testsupport::waitFor([&] {
            // Lines of one kind are written once per interval.
            skipLogInterval();
            const std::size_t from = log_.lines().size();
            EXPECT_TRUE(relay.ok(command)) << command.dump();
            testsupport::waitFor([&] { return done(from) || loggedSince(log_, from, "more than 4 challenges", 0); });
            return done(from);
        });
    };
    for (const auto& r : refused) {
        EXPECT_TRUE(challenge(r.send, [&](std::size_t from) { return loggedSince(log_, from, r.line, 0); }))
            << r.send.dump() << "\n" << recentLog();
    }

    // The material is signed byte for byte as the JSON string holds it: one
    // character, escapes and non-ASCII text, a long challenge.
    const std::string materials[] = {"x", "nonce \"q\"\\ \xC3\xA9\t" + leaf.getLeafId(), std::string(4000, 'm')};
    for (std::size_t i = 0; i < std::size(materials); ++i) {
        ASSERT_TRUE(challenge({{"transactionId", 77}, {"json", {{"material", materials[i]}}}},
                              [&](std::size_t) { return relay.framesIn(25).size() > i; }))
            << recentLog();
    }
    const std::vector<json> answers = relay.framesIn(25);
    ASSERT_EQ(answers.size(), std::size(materials));
    EXPECT_TRUE(logged("peer auth response, ttms=10000"));

    testsupport::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string certificate = testsupport::readFile(testsupport::relayCertificateFile("client.pem"));
    const testsupport::ShellResult key = testsupport::runShell(
        "openssl x509 -pubkey -noout -in " + shellQuote(testsupport::relayCertificateFile("client.pem")) + " > " +
        shellQuote(dir.file("pub.pem")));
    ASSERT_EQ(key.exitCode, 0);
    std::vector<json> transactions;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        const json& a = answers[i];
        // Each answer opens a transaction of its own; the request's id is not
        // echoed.
        const json id = a["header"]["transactionId"];
        EXPECT_NE(id, 0);
        EXPECT_NE(id, 77);
        EXPECT_EQ(std::count(transactions.begin(), transactions.end(), id), 0);
        transactions.push_back(id);
        EXPECT_EQ(a["json"].size(), 2u);
        EXPECT_EQ(a["json"]["cert"], certificate);
        const std::string sig = a["json"].value("sig", "");
        ASSERT_FALSE(sig.empty());
        EXPECT_EQ(sig.size() % 2, 0u);
        EXPECT_EQ(sig.find_first_not_of("0123456789ABCDEF"), std::string::npos) << sig;
        const std::vector<std::uint8_t> signature = bytesOfHex(sig);
        testsupport::writeFile(dir.file("sig.bin"), signature.data(), signature.size());
        testsupport::writeFile(dir.file("material.txt"), materials[i]);
        const testsupport::ShellResult verified = testsupport::runShell(
            "openssl dgst -sha256 -verify " + shellQuote(dir.file("pub.pem")) + " -signature " +
            shellQuote(dir.file("sig.bin")) + " " + shellQuote(dir.file("material.txt")) + " 2>&1");
        EXPECT_EQ(verified.output, "Verified OK\n");
        EXPECT_EQ(verified.exitCode, 0);
    }

    // The relay's answers completed the transactions: housekeeping drops
    // nothing, and the one connection carried it all.
    leaf.performHouseKeeping();
    leaf.sendRoundtripRequest();
    ASSERT_GE(events_.waitFor("roundtrip"), 0);
    EXPECT_FALSE(log_.mentions("dropping connection"));
    EXPECT_EQ(events_.waitFor("disconnected", nullptr, 0, 0), -1);
    EXPECT_EQ(relay.events("open").size(), 1u);
}

TEST_F(LeafLinkTest, RelayAnswersToPeerAuthenticationAreTakenWithoutAnErrorLine) {
    TestRelay relay("--transport tls");
    ASSERT_TRUE(relay.ready());
    startLink(clusterOf({member(relay.port(), false)}));
    ASSERT_TRUE(connected().is_object());

    // The relay's verdict on the link's answer: "OK" is a debug line only;
    // any other result is a warning that shows the relay's text escaped
    // between double quotes (controls, quotes, bidirectional controls), so
    // it cannot pose as another verdict. None is an unsupported op.
    const struct {
        json answer;
        int level;
        const char* line;
    } cases[] = {
        {{{"result", "OK"}}, ILogger::kDebug, "handleIncoming_peerAuth_Response (result=\"OK\")"},
        {{{"result", "Failed"}}, ILogger::kWarning,
         "handleIncoming_peerAuth_Response - peer authentication refused (result=\"Failed\")"},
        {{{"result", "Fail\ned\x1b[2J"}}, ILogger::kWarning,
         "handleIncoming_peerAuth_Response - peer authentication refused (result=\"Fail\\ned\\x1b[2J\")"},
        {{{"result", "a\") (result=\"OK\xE2\x80\xAE\xC2\x9B"}}, ILogger::kWarning,
         "handleIncoming_peerAuth_Response - peer authentication refused (result=\"a\\\") (result=\\\"OK\\u202e\\u009b\")"},
        {json::object(), ILogger::kWarning,
         "handleIncoming_peerAuth_Response - peer authentication refused (result=\"\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        skipLogInterval();
        const std::size_t from = log_.lines().size();
        ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 25}, {"transactionId", 5}, {"json", c.answer}}));
        ASSERT_TRUE(loggedSince(log_, from, c.line)) << recentLog();
        const auto lines = log_.lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].message.find("unsupported op"), std::string::npos) << lines[i].message;
            if (lines[i].message.find(c.line) != std::string::npos) {
                EXPECT_EQ(lines[i].level, c.level) << lines[i].message;
            } else {
                EXPECT_GT(lines[i].level, ILogger::kWarning) << lines[i].message;
            }
        }
    }
    EXPECT_EQ(events_.waitFor("disconnected", nullptr, 0, 0), -1);
}

// A relay that sends only what docs/relay-protocol.md names and answers as it
// says: it challenges the link several times per transaction time-out, checks
// each signature and answers every op 25 with its id, answers the round
// trips, and over WebSocket pings. For three time-outs, with housekeeping
// sweeping the link's transactions as the engine's does, the link keeps its
// one connection and writes no warning or error.
TEST_F(LeafLinkTest, LinkStaysUpQuietlyWhileAStrictRelayChallengesIt) {
    // Long enough that a busy machine's late answer is still in time.
    constexpr int kTransactionTimeoutMs = 3000;
    constexpr int kChallengeEveryMs = 500;
    constexpr int kWindowMs = 3 * kTransactionTimeoutMs;
    constexpr int kAnswers = kWindowMs / kChallengeEveryMs - 3;
    for (const bool webSocket : {false, true}) {
        SCOPED_TRACE(webSocket ? "wss" : "tls");
        TestRelay relay(std::string("--strict --transport ") + (webSocket ? "wss" : "tls") + " --script-json '" +
                        json{{"challengeEveryMs", kChallengeEveryMs}, {"pingEveryMs", 700}}.dump() + "'");
        ASSERT_TRUE(relay.ready());
        ConfigurationObjects::Veskapoint m = member(relay.port(), webSocket);
        m.transactionTimeoutMs = kTransactionTimeoutMs;
        const std::size_t start = events_.size();
        Leaf& leaf = startLink(clusterOf({m}));
        ASSERT_TRUE(connected(start).is_object());
        const std::size_t from = log_.lines().size();
        const std::size_t up = events_.size();
        const std::uint64_t upMs = nowMs();

        std::atomic<bool> sweeping{true};
        std::thread housekeeper([&] {
            for (int tick = 0; sweeping.load(); ++tick) {
                leaf.performHouseKeeping();
                if (tick % 5 == 0) {
                    leaf.sendRoundtripRequest();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const bool ran = testsupport::waitFor(
            [&] {
                return nowMs() - upMs >= kWindowMs + 200 &&
                       relay.command({{"cmd", "stats"}})["framesOut"].value("25", 0) >= kAnswers;
            },
            kWaitMs);
        sweeping.store(false);
        housekeeper.join();
        ASSERT_TRUE(ran) << relay.command({{"cmd", "stats"}}).dump() << "\n" << recentLog();

        const json stats = relay.command({{"cmd", "stats"}});
        EXPECT_EQ(stats["connections"], 1) << stats.dump();
        EXPECT_EQ(stats["errors"], 0) << stats.dump();
        if (webSocket) {
            EXPECT_GE(stats["wsIn"].value("10", 0), 1) << "no Pong: " << stats.dump();
        }
        const std::vector<json> checks = relay.events("peerAuth");
        EXPECT_GE(checks.size(), static_cast<std::size_t>(kAnswers));
        for (const json& check : checks) {
            EXPECT_EQ(check["verified"], true) << check.dump();
        }
        EXPECT_EQ(events_.waitFor("disconnected", nullptr, up, 0), -1);
        EXPECT_GE(events_.waitFor("roundtrip", nullptr, up, 0), 0);
        const auto lines = log_.lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            EXPECT_GT(lines[i].level, ILogger::kWarning) << lines[i].tag << ": " << lines[i].message;
        }
        leaf_->stop();
        leaf_.reset();
    }
}

TEST_F(LeafLinkTest, UnansweredRequestDropsTheConnectionAtHousekeeping) {
    // The link's own request (round trip) and its answer to the server's
    // challenge (peer authentication) both wait for the server.
    const struct {
        const char* ignoredOp;
        std::function<void(Leaf&, TestRelay&)> request;
    } cases[] = {
        {"10", [](Leaf& leaf, TestRelay&) { leaf.sendRoundtripRequest(); }},
        {"25",
         [](Leaf&, TestRelay& relay) {
             EXPECT_TRUE(relay.ok({{"cmd", "send"}, {"op", 24}, {"json", {{"material", "challenge"}}}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ignoredOp);
        TestRelay relay(R"(--transport tls --script-json '{"ops": {")" + std::string(c.ignoredOp) +
                        R"(": "ignore"}}')");
        ASSERT_TRUE(relay.ready());
        ConfigurationObjects::Veskapoint m = member(relay.port(), false);
        m.transactionTimeoutMs = 50;
        const std::size_t lines = log_.lines().size();
        const std::size_t start = events_.size();
        Leaf& leaf = startLink(clusterOf({m}));
        ASSERT_TRUE(connected(start).is_object());
        const std::size_t before = events_.size();
        c.request(leaf, relay);
        ASSERT_TRUE(relay.waitUntil({{"framesIn", {{c.ignoredOp, 1}}}}));
        // Requests time out only when housekeeping sweeps them.
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                leaf.performHouseKeeping();
                return loggedSince(log_, lines, "transaction timeout on txn 1, dropping connection", 0);
            },
            kWaitMs));
        EXPECT_GE(events_.waitFor("disconnected", withReason(3), before), 0);
        EXPECT_GE(events_.waitFor("connected", nullptr, before), 0);
        EXPECT_EQ(events_.waitFor("roundtrip", nullptr, before, 0), -1);
        leaf_->stop();
        leaf_.reset();
    }
}

// ---------------------------------------------------------------------------
// Time-outs, stops, members

TEST_F(LeafLinkTest, SilentServerTimesOutAndTheNextMemberIsTried) {
    TestRelay silent(R"(--transport tls --script-json '{"noTls": true}')");
    TestRelay good("--transport tls");
    ASSERT_TRUE(silent.ready());
    ASSERT_TRUE(good.ready());
    ConfigurationObjects::Veskapoint first = member(silent.port(), false);
    first.connectionTimeoutSecs = 1;
    startLink(clusterOf({first, member(good.port(), false)}, 1));

    ASSERT_GE(events_.waitFor("disconnected", withReason(7)), 0);
    // Timed by the member's time-out (1 s), not the cluster's (a minute), on
    // the link's own clock.
    const long waited = loggedAfterMs("SSL_connect() timeout for tcp://127.0.0.1:" + std::to_string(silent.port()));
    EXPECT_GE(waited, 1000);
    EXPECT_LT(waited, kPromptStopMs);

    const json detail = connected();
    ASSERT_TRUE(detail.is_object());
    EXPECT_EQ(detail["port"], good.port());
}

TEST_F(LeafLinkTest, StopDuringASilentUpgradeReturnsPromptlyAndLeavesNoThread) {
    TestRelay relay(R"(--transport wss --script-json '{"upgrade": {"answer": false}}')");
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::Veskapoint m = member(relay.port(), true);
    m.connectionTimeoutSecs = 60;
    Leaf& leaf = startLink(clusterOf({m}));
    ASSERT_TRUE(testsupport::waitFor([&] { return !relay.events("upgradeRequest").empty(); }, kWaitMs));
    ASSERT_TRUE(logged("waiting for websocket handshake"));

    EXPECT_LT(msToStop(leaf), kPromptStopMs) << "a stop must not wait for the upgrade's time-out";
    EXPECT_EQ(events_.waitFor("connected", nullptr, 0, 0), -1);

    auto linkThreads = [] {
        int n = 0;
        for (const std::string& name : testsupport::threadNames()) {
            n += name.rfind("leafReader", 0) == 0 || name.rfind("leafRegMonitor", 0) == 0 ||
                 name.rfind("tcpSslWriter", 0) == 0;
        }
        return n;
    };
    EXPECT_EQ(linkThreads(), 0);
    leaf_.reset();
    for (const std::string& name : testsupport::threadNames()) {
        EXPECT_NE(name.rfind("leaf", 0), 0u) << name;
        EXPECT_NE(name, "tcpSslWriter");
    }
}

// A listener whose accept queue is full: further connects to it stay
// pending (the kernel drops their SYNs).
class FullListener {
public:
    FullListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            clients_.push_back(c);
        }
    }
    ~FullListener() {
        for (int c : clients_) {
            ::close(c);
        }
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
};

TEST_F(LeafLinkTest, StopIsPromptInEveryWait) {
    const json badHeader = {{"cmd", "send"}, {"op", 19}, {"json", json::object()}, {"header", {{"version", 2}}}};
    struct Case {
        const char* name;
        const char* relayOptions;  // null: no relay
        bool fullListener;
        bool networkDown;
        const char* waitingLine;   // logged once the link waits
    };
    const Case cases[] = {
        {"TCP connect", nullptr, true, false, "trying vp ipv4 connection to tcp://127.0.0.1:"},
        {"TLS handshake", R"(--transport tls --script-json '{"noTls": true}')", false, false,
         "connected vp ipv4 connection to tcp://127.0.0.1:"},
        {"reconnect pause", "--transport tls", false, false, "before next connection attempt"},
        {"network wait", "--transport tls", false, true, "no network is available - waiting"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<TestRelay> relay;
        std::unique_ptr<FullListener> full;
        int port = 0;
        if (k.fullListener) {
            full = std::make_unique<FullListener>();
            port = full->port();
        } else {
            relay = std::make_unique<TestRelay>(k.relayOptions);
            ASSERT_TRUE(relay->ready());
            port = relay->port();
        }
        ASSERT_GT(port, 0);
        networkUp.store(!k.networkDown);
        const std::size_t linesBefore = log_.lines().size();
        ConfigurationObjects::Veskapoint m = member(port, false);
        m.connectionTimeoutSecs = 60;
        startLink(clusterOf({m}));
        if (std::string(k.name) == "reconnect pause") {
            ASSERT_TRUE(connected().is_object());
            ASSERT_TRUE(relay->ok(badHeader));
        }
        ASSERT_TRUE(loggedSince(log_, linesBefore, k.waitingLine)) << recentLog();
        EXPECT_LT(msToStop(*leaf_), kPromptStopMs);
        if (k.fullListener) {
            EXPECT_FALSE(log_.mentions("connected vp ipv4 connection to tcp://127.0.0.1:" + std::to_string(port)))
                << "the connect did not wait";
        }
        leaf_.reset();
        networkUp.store(true);
    }
}

TEST_F(LeafLinkTest, NetworkLossEndsTheConnectionAndItsReturnEndsThePause) {
    TestRelay relay("--transport tls");
    ASSERT_TRUE(relay.ready());
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}));
    ASSERT_TRUE(connected().is_object());

    // The read loop notices the loss within its wait step; the connection's
    // end is reported as "network not available", and the link waits.
    std::size_t before = events_.size();
    networkUp.store(false);
    EXPECT_GE(events_.waitFor("disconnected", withReason(1), before), 0);
    EXPECT_GE(events_.waitFor("pausing", withReason(1), before), 0);
    networkUp.store(true);
    leaf.setNetworkConnected(true);
    EXPECT_GE(events_.waitFor("connected", nullptr, before), 0);

    // A long pause after a bad header ends at once when the network is
    // reported back.
    ASSERT_TRUE(relay.waitUntil({{"connections", 2}}));
    before = events_.size();
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 19}, {"json", json::object()}, {"header", {{"version", 2}}}}));
    const long pause = events_.waitFor("pausing", withReason(2), before);
    ASSERT_GE(pause, 0);
    const long pauseMs = events_.at(pause).detail.value("msToNextConnectionAttempt", -1L);
    EXPECT_GE(pauseMs, 15000);
    leaf.setNetworkConnected(true);
    const long again = events_.waitFor("connecting", nullptr, static_cast<std::size_t>(pause) + 1);
    ASSERT_GE(again, 0);
    EXPECT_LT(events_.at(again).atMs - events_.at(pause).atMs, static_cast<std::uint64_t>(pauseMs));
    EXPECT_TRUE(logged("reconnect pause was short-circuited"));
    EXPECT_GE(events_.waitFor("connected", nullptr, static_cast<std::size_t>(again)), 0);
}

TEST_F(LeafLinkTest, StopOfAnEstablishedLinkEndsEveryThread) {
    TestRelay relay("--transport wss");
    ASSERT_TRUE(relay.ready());
    startLink(clusterOf({member(relay.port(), true)}));
    ASSERT_TRUE(connected().is_object());
    StreamSink sink;
    RelayStreamRegistration r;
    r.sink = &sink;
    r.streamKey = "stream";
    r.label = "group";
    const std::uint16_t token = leaf_->registerStream(r);
    EXPECT_EQ(token, 1);
    EXPECT_EQ(leaf_->registerStream(r), 0) << "the same stream twice";
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            for (const std::string& name : testsupport::threadNames()) {
                if (name == "tcpSslWriter") {
                    return true;
                }
            }
            return false;
        },
        kWaitMs));
    leaf_->stop();
    // The end of the connection told the stream.
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        ASSERT_EQ(sink.disconnects.size(), 1u);
        EXPECT_EQ(sink.disconnects[0], std::make_pair(token, 1));
    }
    leaf_.reset();
    for (const std::string& name : testsupport::threadNames()) {
        EXPECT_NE(name.rfind("leaf", 0), 0u) << name;
        EXPECT_NE(name, "tcpSslWriter");
    }
}

TEST_F(LeafLinkTest, RolloverMovesToTheNextMember) {
    TestRelay good("--transport tls");
    ASSERT_TRUE(good.ready());
    const testsupport::ReservedPort reserved;
    const int nobody = reserved.port();
    ASSERT_GT(nobody, 0);
    startLink(clusterOf({member(nobody, false), member(good.port(), false)}, 1));

    const long refused = events_.waitFor("disconnected", withReason(6));
    ASSERT_GE(refused, 0);
    EXPECT_EQ(events_.at(refused).detail["port"], nobody);
    const json detail = connected();
    ASSERT_TRUE(detail.is_object());
    EXPECT_EQ(detail["port"], good.port());
    EXPECT_EQ(leaf_->getCurrentServerHost(), "127.0.0.1");
    EXPECT_EQ(leaf_->getCurrentServerAddress(), "127.0.0.1:" + std::to_string(good.port()));
}

// ---------------------------------------------------------------------------
// Failback to members of higher priority

// How the link's log lines about `leaf` begin.
std::string linePrefix(const void* leaf) {
    char text[48];
    std::snprintf(text, sizeof(text), "{%p} ", leaf);
    return text;
}

// "" when `lines` were logged in this order after the first `from` lines of
// `log`; else the first one missing.
std::string missingInOrder(const testsupport::RecordingLogger& log, std::size_t from,
                           const std::vector<std::string>& lines) {
    const auto logged = log.lines();
    std::size_t next = 0;
    for (std::size_t i = from; i < logged.size() && next < lines.size(); ++i) {
        next += logged[i].message.find(lines[next]) != std::string::npos;
    }
    return next < lines.size() ? lines[next] : std::string();
}

// The count of lines logged up to the first after the first `from` that
// mentions `text`, that line included; all lines so far when none does.
std::size_t linesThrough(const testsupport::RecordingLogger& log, std::size_t from, const std::string& text) {
    const auto logged = log.lines();
    for (std::size_t i = from; i < logged.size(); ++i) {
        if (logged[i].message.find(text) != std::string::npos) {
            return i + 1;
        }
    }
    return logged.size();
}

// The limit of a wait for a failback probe to find a member that came up:
// with a 1 s rollover the probe cycles back off to one a minute.
int failbackWaitMs() {
    return static_cast<int>(Leaf::failbackBackoffCap(1000)) + kWaitMs;
}

TEST_F(LeafLinkTest, FailbackProbesMoveTheLinkUpToTheFirstReachableMember) {
    // Members 0 (WebSocket) and 1 are down at first, member 2 is up.
    const testsupport::ReservedPort reserved0;
    const testsupport::ReservedPort reserved1;
    const int port0 = reserved0.port();
    const int port1 = reserved1.port();
    ASSERT_GT(port0, 0);
    ASSERT_GT(port1, 0);
    const std::string p0 = std::to_string(port0);
    const std::string p1 = std::to_string(port1);
    TestRelay relay2("--transport tls");
    ASSERT_TRUE(relay2.ready());
    ConfigurationObjects::VeskapointCluster cluster =
        failbackClusterOf({member(port0, true), member(port1, false), member(relay2.port(), false)});
    startLink(cluster);
    auto onPort = [](int port) { return [port](const json& d) { return d["port"] == port; }; };
    const long on2 = events_.waitFor("connected", onPort(relay2.port()));
    ASSERT_GE(on2, 0) << recentLog();

    // Member 1 comes up: the next probe cycle finds it behind member 0.
    std::size_t from = log_.lines().size();
    TestRelay relay1("--transport tls --port " + p1);
    ASSERT_TRUE(relay1.ready());
    const long on1 = events_.waitFor("connected", onPort(port1), static_cast<std::size_t>(on2) + 1, failbackWaitMs());
    ASSERT_GE(on1, 0) << recentLog();
    EXPECT_EQ(
        missingInOrder(
            log_, from,
            {"failback probe due (TLS path): cluster index 2 — scanning higher-priority cluster "
             "indices [0 .. 2)",
             "failback probe trying higher-priority cluster index 0 (wss://127.0.0.1:" + p0 + ")",
             "failback TLS probe: TCP connect did not establish for 127.0.0.1:" + p0 + " within timeout",
             "failback TLS probe: exhausted resolved addresses for 127.0.0.1:" + p0 + " without handshake success",
             "failback probe trying higher-priority cluster index 1 (tcp://127.0.0.1:" + p1 + ")",
             "failback TLS probe handshake OK for tcp://127.0.0.1:" + p1,
             "failback probe reached higher-priority VP index 1 — reconnecting",
             "failback switching to cluster VP index 1"}),
        "")
        << recentLog();
    // The probe's own TLS session came before the link's.
    EXPECT_TRUE(testsupport::waitFor([&] { return relay1.events("tls").size() >= 2; }, kWaitMs));
    EXPECT_EQ(relay1.events("tls").size(), 2u);

    // From member 1 the link keeps probing member 0, backing off while it is
    // down; once up (answering the upgrade) the link moves there.
    from = linesThrough(log_, from, "failback switching to cluster VP index 1");
    ASSERT_TRUE(loggedSince(log_, from,
                            "failback probe cycle found no reachable higher-priority VP — next probe in "
                            "10000 ms"))
        << recentLog();
    EXPECT_EQ(missingInOrder(log_, from,
                             {"failback probe due (TLS path): cluster index 1 — scanning higher-priority cluster "
                              "indices [0 .. 1)",
                              "failback TLS probe: TCP connect did not establish for 127.0.0.1:" + p0}),
              "");
    from = log_.lines().size();
    TestRelay relay0("--transport wss --port " + p0);
    ASSERT_TRUE(relay0.ready());
    const long on0 = events_.waitFor("connected", onPort(port0), static_cast<std::size_t>(on1) + 1, failbackWaitMs());
    ASSERT_GE(on0, 0) << recentLog();
    EXPECT_EQ(missingInOrder(log_, from,
                             {"failback TLS probe websocket upgrade OK for wss://127.0.0.1:" + p0,
                              "failback probe reached higher-priority VP index 0 — reconnecting",
                              "failback switching to cluster VP index 0"}),
              "")
        << recentLog();
    const std::vector<json> upgrades = relay0.events("upgradeRequest");
    ASSERT_EQ(upgrades.size(), 2u) << "the probe's upgrade, then the link's";
    EXPECT_EQ(upgrades[0]["path"], "/relay");
    EXPECT_EQ(upgrades[0]["protocols"], upgrades[1]["protocols"]);

    // On member 0 nothing is probed: once a round trip has been read on the
    // new connection, its read loop runs without failback polling.
    from = log_.lines().size();
    const std::size_t before = events_.size();
    leaf_->sendRoundtripRequest();
    ASSERT_GE(events_.waitFor("roundtrip", nullptr, before), 0);
    EXPECT_EQ(missingInOrder(log_, from, {"failback"}), "failback");
    EXPECT_FALSE(log_.mentions("native websocket failback polling active on cluster index 0"));
}

TEST_F(LeafLinkTest, OnlyFailbackLinksProbeAndARedirectingMemberIsNotReachable) {
    const testsupport::ReservedPort reserved0;
    const int port0 = reserved0.port();
    ASSERT_GT(port0, 0);
    const std::string p0 = std::to_string(port0);
    TestRelay relay1("--transport wss");
    ASSERT_TRUE(relay1.ready());
    ConfigurationObjects::VeskapointCluster cluster =
        failbackClusterOf({member(port0, true), member(relay1.port(), true)});
    startLink(cluster);
    // Beside it, the same cluster with plain rollover.
    ConfigurationObjects::VeskapointCluster plainCluster = cluster;
    plainCluster.connectionStrategy = ConfigurationObjects::ccsRollover;
    EventLog plainEvents;
    std::unique_ptr<Leaf> plain = newLink(plainEvents, plainCluster);
    auto onMember1 = [&](const json& d) { return d["port"] == relay1.port(); };
    const long on1 = events_.waitFor("connected", onMember1);
    ASSERT_GE(on1, 0) << recentLog();
    ASSERT_GE(plainEvents.waitFor("connected", onMember1), 0) << recentLog();

    // Member 0 comes up, but redirects every upgrade (with the fields of an
    // accepted upgrade besides).
    TestRelay relay0("--transport wss --port " + p0 +
                     R"( --script-json '{"upgrade": {"status": 302, "location": "https://127.0.0.1:1/elsewhere", )"
                     R"("upgradeFields": true}}')");
    ASSERT_TRUE(relay0.ready());
    // A probe cycle reaches it (the first may come before it is up) and
    // finds it unusable; the first fruitless cycle doubles the interval.
    const std::string failback = linePrefix(leaf_.get());
    const std::vector<std::string> cycle = {
        failback + "native websocket failback polling active on cluster index 1",
        failback +
            "failback probe due (native websocket path): cluster index 1 — scanning "
            "higher-priority cluster indices [0 .. 1)",
        failback + "failback TLS probe: websocket upgrade invalid for 127.0.0.1:" + p0 + " (redirect status 302)",
        failback + "failback TLS probe: exhausted resolved addresses for 127.0.0.1:" + p0,
        failback + "failback probe cycle found no reachable higher-priority VP — next probe in"};
    ASSERT_TRUE(testsupport::waitFor([&] { return missingInOrder(log_, 0, cycle).empty(); }, failbackWaitMs()))
        << missingInOrder(log_, 0, cycle) << "\n"
        << recentLog();
    EXPECT_TRUE(log_.mentions(failback +
                              "failback probe cycle found no reachable higher-priority VP — next probe in 10000 ms"));
    const std::vector<json> upgrades = relay0.events("upgradeRequest");
    ASSERT_FALSE(upgrades.empty());
    EXPECT_EQ(upgrades[0]["path"], "/relay");
    // The redirect was neither followed nor taken for the member.
    EXPECT_FALSE(log_.mentions(failback + "redirecting to"));
    EXPECT_EQ(events_.waitFor("connecting", nullptr, static_cast<std::size_t>(on1) + 1, 0), -1);

    // The plain-rollover link never probed.
    const std::string plainPrefix = linePrefix(plain.get());
    for (const auto& line : log_.lines()) {
        EXPECT_FALSE(line.message.rfind(plainPrefix, 0) == 0 && line.message.find("failback") != std::string::npos)
            << line.message;
    }
    plain->stop();
}

TEST_F(LeafLinkTest, StopDuringAFailbackProbeReturnsPromptly) {
    const testsupport::ReservedPort reserved0;
    const int port0 = reserved0.port();
    ASSERT_GT(port0, 0);
    TestRelay relay1("--transport tls");
    ASSERT_TRUE(relay1.ready());
    ConfigurationObjects::Veskapoint slow = member(port0, false);
    slow.connectionTimeoutSecs = 60;
    ConfigurationObjects::VeskapointCluster cluster = failbackClusterOf({slow, member(relay1.port(), false)});
    Leaf& leaf = startLink(cluster);
    ASSERT_GE(events_.waitFor("connected", [&](const json& d) { return d["port"] == relay1.port(); }), 0)
        << recentLog();

    // Member 0 comes up as a server that accepts and never answers: the
    // probe waits in its TLS handshake.
    TestRelay silent("--transport tls --port " + std::to_string(port0) + R"( --script-json '{"noTls": true}')");
    ASSERT_TRUE(silent.ready());
    ASSERT_TRUE(testsupport::waitFor([&] { return !silent.events("open").empty(); }, failbackWaitMs())) << recentLog();
    ASSERT_TRUE(logged("failback probe trying higher-priority cluster index 0"));

    EXPECT_LT(msToStop(leaf), kPromptStopMs) << "a stop must not wait for the probe's time-out";
    EXPECT_FALSE(log_.mentions("failback TLS probe: SSL_connect timeout"));
    EXPECT_FALSE(log_.mentions("failback probe reached"));
}

TEST_F(LeafLinkTest, RedirectsSwitchToTheAlternateTarget) {
    TestRelay target("--transport wss");
    ASSERT_TRUE(target.ready());
    const std::string location = "https://127.0.0.1:" + std::to_string(target.port()) + "/moved";
    TestRelay redirecting(R"(--transport wss --script-json '{"upgrade": {"status": 302, "location": ")" + location +
                          R"("}}')");
    ASSERT_TRUE(redirecting.ready());
    startLink(clusterOf({member(redirecting.port(), true)}));

    const json detail = connected();
    ASSERT_TRUE(detail.is_object());
    EXPECT_EQ(detail["host"], "127.0.0.1");
    EXPECT_EQ(detail["port"], target.port());
    EXPECT_EQ(detail["path"], "/moved");
    EXPECT_EQ(detail["protocol"], "wss");
    EXPECT_TRUE(log_.mentions("redirecting to " + location));
    const std::vector<json> upgrade = target.events("upgradeRequest");
    ASSERT_EQ(upgrade.size(), 1u);
    EXPECT_EQ(upgrade[0]["path"], "/moved");
}

TEST_F(LeafLinkTest, RedirectWithoutAPortUsesTheSchemeDefaultAndUnusableLocationsAreRefused) {
    TestRelay redirecting(
        R"(--transport wss --script-json '{"upgrade": {"status": 302, "location": "wss://127.0.0.2/elsewhere"}}')");
    ASSERT_TRUE(redirecting.ready());
    startLink(clusterOf({member(redirecting.port(), true)}));

    const long alternate =
        events_.waitFor("connecting", [](const json& d) { return d["host"] == "127.0.0.2"; });
    ASSERT_GE(alternate, 0);
    EXPECT_EQ(events_.at(alternate).detail["port"], 443);
    EXPECT_EQ(events_.at(alternate).detail["path"], "/elsewhere");
    // Nothing answers there: the member's own address is tried next.
    const long back = events_.waitFor(
        "connecting", [&](const json& d) { return d["port"] == redirecting.port(); },
        static_cast<std::size_t>(alternate) + 1);
    EXPECT_GE(back, 0);

    // A location without a host, or with a scheme that names no transport
    // of the link (those in the clear among them), is refused: the member's
    // own address is tried again.
    const struct {
        std::string location;
        std::string line;
    } refused[] = {
        {"/relative", "redirect location \"/relative\" names no host"},
        {"ws://127.0.0.3:" + std::to_string(redirecting.port()) + "/x", "\", which the link cannot use - ignored"},
        {"HTTP://127.0.0.3/x", "redirect location \"HTTP://127.0.0.3/x\" names the scheme \"http\", which"},
        {"ftp://127.0.0.3/x", "names the scheme \"ftp\", which the link cannot use"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.location);
        const std::size_t lines = log_.lines().size();
        ASSERT_TRUE(redirecting.ok({{"cmd", "script"}, {"merge", {{"upgrade", {{"location", r.location}}}}}}));
        ASSERT_TRUE(loggedSince(log_, lines, "redirect location \"" + r.location)) << recentLog();
        EXPECT_TRUE(loggedSince(log_, lines, r.line, 0)) << recentLog();
        const std::size_t from = events_.size();
        EXPECT_GE(events_.waitFor("connecting", [&](const json& d) { return d["port"] == redirecting.port(); }, from),
                  0);
    }
    EXPECT_EQ(events_.waitFor("connecting", [](const json& d) { return d["host"] == "127.0.0.3"; }, 0, 0), -1);
    for (const auto& event : events_.all()) {
        EXPECT_NE(event.detail.value("protocol", ""), "(unknown)") << event.text;
    }
}

// Texts from a relay's upgrade answer reach the log with their control
// characters escaped; a redirect to a location that is not a URL is not
// followed.
TEST_F(LeafLinkTest, UpgradeAnswerTextsAreLoggedEscaped) {
    const struct {
        json upgrade;
        std::string line;
    } cases[] = {
        {{{"accept", "x\x1b[2Jy"}},
         "not a valid WebSocket upgrade response: invalid WebSocket-Accept header\\nExpected: "},
        {{{"accept", "x\x1b[2Jy"}}, "\\nGot: x\\x1b[2Jy"},
        {{{"status", 302}, {"location", "wss://127.0.0.3\x1b[2J/x"}},
         "redirect location \"wss://127.0.0.3\\x1b[2J/x\" is not a URL - ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TestRelay relay("--transport wss --script-json " + shellQuote(json{{"upgrade", c.upgrade}}.dump()));
        ASSERT_TRUE(relay.ready());
        startLink(clusterOf({member(relay.port(), true)}));
        EXPECT_TRUE(logged(c.line)) << recentLog();
        leaf_->stop();
        leaf_.reset();
    }
    EXPECT_EQ(events_.waitFor("connecting", [](const json& d) { return d["host"] != "127.0.0.1"; }, 0, 0), -1);
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.message.find('\x1b'), std::string::npos) << line.message;
    }
}

TEST_F(LeafLinkTest, ServerCertificatesAreVerified) {
    const struct {
        const char* name;
        const char* certificate;
    } cases[] = {{"foreign CA", "selfsigned"}, {"other host name", "wrongname"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TestRelay relay(std::string("--transport tls --cert ") + shellQuote(testsupport::relayCertificateFile(std::string(k.certificate) + ".pem")) +
                        " --key " + shellQuote(testsupport::relayCertificateFile(std::string(k.certificate) + ".key")));
        ASSERT_TRUE(relay.ready());
        const std::size_t before = events_.size();
        startLink(clusterOf({member(relay.port(), false)}));
        EXPECT_GE(events_.waitFor("disconnected", withReason(7), before), 0);
        EXPECT_TRUE(log_.mentions("SSL_connect() failed for tcp://127.0.0.1:" + std::to_string(relay.port())));
        EXPECT_EQ(events_.waitFor("connected", nullptr, before, 0), -1);
        leaf_->stop();
        leaf_.reset();
    }
}

// ---------------------------------------------------------------------------
// Outside judges of the wire format

// Whether every IPv4 TCP socket of this machine connected to 127.0.0.1:`port`
// has read all it received. A socket closed with unread bytes (a TLS 1.3
// server's session tickets) is reset, and a reset makes the peer drop what
// it has not read yet.
bool receiveQueuesEmptyTowards(int port) {
    char wanted[16];
    std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", static_cast<unsigned>(port));
    const std::string table = testsupport::readFile("/proc/net/tcp");
    std::size_t start = table.find('\n');
    bool found = false;
    while (start != std::string::npos && start + 1 < table.size()) {
        const std::size_t end = table.find('\n', start + 1);
        const std::string line = table.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        start = end;
        char local[64] = {};
        char remote[64] = {};
        unsigned state = 0;
        unsigned long txQueue = 0;
        unsigned long rxQueue = 0;
        if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %lx:%lx", local, remote, &state, &txQueue, &rxQueue) != 5 ||
            std::string(remote) != wanted) {
            continue;
        }
        found = true;
        if (rxQueue != 0) {
            return false;
        }
    }
    return found;
}

TEST_F(LeafLinkTest, OpensslServerReadsTheHelloFrameAndAcceptsTheClientCertificate) {
    const testsupport::ReservedPort reserved;
    const int port = reserved.port();
    ASSERT_GT(port, 0);
    const std::string errors = testsupport::relayTestFolder().file("s_server.err");
    const std::string command =
        "exec bash -c " +
        shellQuote("timeout " + std::to_string(kHangLimitSecs) + " openssl s_server -accept 127.0.0.1:" +
                   std::to_string(port) + " -cert " + shellQuote(testsupport::relayCertificateFile("server.pem")) +
                   " -key " + shellQuote(testsupport::relayCertificateFile("server.key")) + " -CAfile " +
                   shellQuote(testsupport::relayCertificateFile("ca.pem")) + " -Verify 1 -quiet -naccept 1 2>" +
                   shellQuote(errors) + " < <(sleep " + std::to_string(kHangLimitSecs) + ") | xxd -p");
    std::mutex mutex;
    std::string output;
    std::thread reader([&] {
        FILE* pipe = popen(command.c_str(), "r");
        char chunk[256];
        while (pipe != nullptr && fgets(chunk, sizeof(chunk), pipe) != nullptr) {
            std::lock_guard<std::mutex> lock(mutex);
            for (const char* c = chunk; *c != '\0'; ++c) {
                if (*c != '\n') {
                    output += *c;
                }
            }
        }
        if (pipe != nullptr) {
            pclose(pipe);
        }
    });
    // The link retries until s_server listens. xxd prints what it read once
    // s_server ends, which it does when the link closes the connection
    // after writing its hello.
    startLink(clusterOf({member(port, false)}));
    const bool written = logged("sending hello") &&
                         testsupport::waitFor([&] { return leaf_->isOutboundQueueEmpty(); }, kWaitMs) &&
                         testsupport::waitFor([&] { return receiveQueuesEmptyTowards(port); }, kWaitMs);
    leaf_->stop();
    reader.join();
    const std::string hello = testsupport::relayHelloFrameHex();
    ASSERT_TRUE(written) << recentLog();
    const bool arrived = output.size() >= hello.size();
    ASSERT_TRUE(arrived) << output << "\n" << recentLog();
    EXPECT_EQ(output.substr(0, hello.size()), hello);
    const std::string verified = testsupport::readFile(errors);
    EXPECT_NE(verified.find("depth=0 CN = client"), std::string::npos) << verified;
    EXPECT_EQ(verified.find("verify error"), std::string::npos) << verified;
}

// The WebSocket peer: python3-websockets with TLS and a required client
// certificate prints the upgrade request it parsed and the first message
// (waiting for it at most its last argument, in seconds).
constexpr const char* kWebSocketPeer = R"(
import asyncio, json, ssl, sys
import websockets

cert, key, ca, limit = sys.argv[1:5]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.load_verify_locations(ca)
context.verify_mode = ssl.CERT_REQUIRED

async def main():
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path):
        message = await ws.recv()
        if not done.done():
            done.set_result({"path": path, "headers": [list(h) for h in ws.request_headers.raw_items()],
                             "subprotocol": ws.subprotocol,
                             "binary": isinstance(message, bytes),
                             "message": message.hex() if isinstance(message, bytes) else message})

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context,
                                subprotocols=["vkl-veskapoint-v1"]) as server:
        print("LISTENING", server.sockets[0].getsockname()[1], flush=True)
        print(json.dumps(await asyncio.wait_for(done, float(limit))), flush=True)

asyncio.run(main())
)";

TEST_F(LeafLinkTest, WebSocketPeerDecodesTheUpgradeAndTheFirstMaskedFrame) {
    const std::string script = testsupport::relayTestFolder().file("ws_peer.py");
    testsupport::writeFile(script, std::string_view(kWebSocketPeer));
    testsupport::PeerProcess peer(std::string("exec ") + kPython + " " + shellQuote(script) + " " +
                                      shellQuote(testsupport::relayCertificateFile("server.pem")) + " " +
                                      shellQuote(testsupport::relayCertificateFile("server.key")) + " " +
                                      shellQuote(testsupport::relayCertificateFile("ca.pem")) + " " +
                                      std::to_string(kHangLimitSecs),
                                  "LISTENING ");
    ASSERT_TRUE(peer.ready());
    ConfigurationObjects::Veskapoint m = member(peer.port(), true);
    m.additionalProtocols = "x,y";
    startLink(clusterOf({m}));
    const std::vector<std::string>& lines = peer.lines();
    leaf_->stop();
    ASSERT_EQ(lines.size(), 1u);
    const json seen = json::parse(lines[0], nullptr, false);
    ASSERT_TRUE(seen.is_object()) << lines[0];
    EXPECT_EQ(seen["path"], "/relay");
    ASSERT_EQ(seen["headers"].size(), 6u) << seen["headers"].dump();
    const std::string host = "127.0.0.1:" + std::to_string(peer.port());
    EXPECT_EQ(seen["headers"][0], json({"Host", host}));
    EXPECT_EQ(seen["headers"][1], json({"Upgrade", "websocket"}));
    EXPECT_EQ(seen["headers"][2], json({"Connection", "Upgrade"}));
    EXPECT_EQ(seen["headers"][3][0], "Sec-WebSocket-Key");
    EXPECT_EQ(seen["headers"][3][1].get<std::string>().size(), 24u);
    EXPECT_EQ(seen["headers"][4], json({"Sec-WebSocket-Version", "13"}));
    EXPECT_EQ(seen["headers"][5], json({"Sec-WebSocket-Protocol", "vkl-veskapoint-v1,x,y"}));
    EXPECT_EQ(seen["subprotocol"], "vkl-veskapoint-v1");
    ASSERT_TRUE(seen["binary"].get<bool>());
    std::vector<std::uint8_t> frame = bytesOfHex(seen["message"].get<std::string>());
    for (std::uint8_t& b : frame) {
        b = static_cast<std::uint8_t>(~b);
    }
    EXPECT_EQ(hexOf(frame), testsupport::relayHelloFrameHex());
}

// ---------------------------------------------------------------------------
// Pieces without a connection

TEST(LeafPieces, UpgradeRequestLines) {
    Leaf::ConnectionTarget target;
    target.host = "relay.example";
    target.port = 443;
    target.path = "/relay";
    target.additionalProtocols = "x,y";
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    EXPECT_EQ(RelayConnector::buildUpgradeRequest(target, key),
              "GET /relay HTTP/1.1\r\n"
              "Host: relay.example:443\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Protocol: vkl-veskapoint-v1,x,y\r\n"
              "\r\n");
    target.host = "::1";
    target.additionalProtocols.clear();
    const std::string v6 = RelayConnector::buildUpgradeRequest(target, key);
    EXPECT_NE(v6.find("Host: [::1]:443\r\n"), std::string::npos);
    EXPECT_NE(v6.find("Sec-WebSocket-Protocol: vkl-veskapoint-v1\r\n"), std::string::npos);
}

TEST(LeafPieces, PauseArithmetic) {
    for (int i = 0; i < 200; ++i) {
        const std::int32_t fromZero = Leaf::withPauseJitter(0);
        EXPECT_GE(fromZero, 400);
        EXPECT_LT(fromZero, 1500);
        // Jitter never takes a pause past the cap.
        EXPECT_EQ(Leaf::withPauseJitter(30000 + i), 30000);
        const std::int32_t nearCap = Leaf::withPauseJitter(29000);
        EXPECT_GE(nearCap, 29000);
        EXPECT_LE(nearCap, 30000);
        const std::int32_t security = Leaf::securityPauseMs();
        EXPECT_GE(security, 15000);
        EXPECT_LE(security, 44999);
    }
}

TEST(LeafPieces, FailbackScheduleBacksOffToItsCap) {
    const struct {
        std::uint64_t rolloverMs;
        std::uint64_t cap;
        std::vector<std::uint64_t> intervals;  // the first, then after each fruitless cycle
    } cases[] = {
        {10000, 600000, {5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000}},
        {120000, 3600000, {60000, 120000, 240000, 480000, 960000, 1920000, 3600000, 3600000}},
        {7000, 420000, {5000, 10000, 20000, 40000, 80000, 160000, 320000, 420000}},
        {1000, 60000, {5000, 10000, 20000, 40000, 60000, 60000}},
        {3600000, 3600000, {1800000, 3600000, 3600000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rolloverMs);
        EXPECT_EQ(Leaf::failbackBackoffCap(c.rolloverMs), c.cap);
        std::uint64_t interval = Leaf::failbackInterval(c.rolloverMs);
        for (const std::uint64_t expected : c.intervals) {
            EXPECT_EQ(interval, expected);
            interval = Leaf::nextFailbackInterval(interval, c.rolloverMs);
        }
    }
}

TEST(LeafPieces, DatagramFramesAreCheckedBeforeDispatch) {
    testsupport::RecordingLogger log;
    Leaf leaf(nullptr, nullptr, "d", "n");
    leaf.setLogClock(&testLogClock);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* line;
    };
    const Case cases[] = {
        {"nine bytes", {1, 0, 0, 19, 0, 0, 0, 0, 0}, "invalid packet size 9 received via UDP - discarding"},
        {"version 2", {2, 0, 0, 19, 0, 0, 0, 0, 0, 0}, "----------> invalid protocol version via UDP - discarding"},
        {"payload 31745", {1, 0, 0, 19, 0, 0, 0, 0, 0x7C, 0x01}, "----------> invalid payload size via UDP - discarding"},
        {"payload past the end", {1, 0, 0, 19, 0, 0, 0, 0, 0, 3, '{', '}'}, "via UDP - discarding"},
        {"bare hello", {1, 0, 0, 19, 0, 0, 0, 0, 0, 0}, "handleIncoming_hello"},
        {"op 8 with a transaction", {1, 0, 0, 8, 0x12, 0x34, 0x56, 0x78, 0, 0},
         "handleIncoming_unblockStream_Response"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Refused datagrams are written once per interval.
        skipLogInterval();
        const std::size_t before = log.lines().size();
        leaf.onPacketReceived(0,
                              RefPtr<ReferencedBuffer>::adopt(leaf.allocateBuffer(0, k.bytes.data(), k.bytes.size())));
        EXPECT_TRUE(loggedSince(log, before, k.line));
    }
}

TEST(LeafPieces, LinkWithoutAClusterDoesNotStart) {
    testsupport::RecordingLogger log;
    EventLog events;
    Leaf leaf(&events, nullptr, "d", "n");
    EXPECT_FALSE(leaf.start());
    ConfigurationObjects::VeskapointCluster empty;
    EXPECT_FALSE(leaf.setCluster(empty));
    EXPECT_FALSE(leaf.start());
    EXPECT_TRUE(log.mentions("no usable cluster member"));
    leaf.stop();
    EXPECT_EQ(events.size(), 0u);
}

}  // namespace

// ---------------------------------------------------------------------------
// Streams: registration, traffic, unregistration

namespace {

// A stream of the group `groupId` as a group registers it: the engine's
// mission as its key, the group's id as its label.
RelayStreamRegistration streamOf(IStreamNotifications* sink, const std::string& groupId) {
    RelayStreamRegistration r;
    r.sink = sink;
    r.streamKey = "mission-1";
    r.label = groupId;
    return r;
}

// Queues `text` as one message of the stream `token`.
void sendText(Leaf& leaf, std::uint16_t token, const std::string& text) {
    static BufferPool pool;
    ReferencedBuffer* buffer = pool.allocate(text.data(), text.size());
    ASSERT_NE(buffer, nullptr);
    leaf.sendStreamBlob(token, buffer, true);
    buffer->release();
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// An op 9 payload as the relay sends it: the token in network order, then
// the bytes.
std::string streamPayloadHex(std::uint16_t serverToken, const std::string& text) {
    return hexOf({static_cast<std::uint8_t>(serverToken >> 8), static_cast<std::uint8_t>(serverToken & 0xFF)}) +
           hexOf(bytesOf(text));
}

}  // namespace

// A failback probe of a member that accepts TCP and never answers TLS runs
// beside the current connection: stream messages keep going up and coming
// down while it waits, the end of the connection ends it, and so does a stop.
TEST_F(LeafLinkTest, FailbackProbeOfASilentMemberLeavesTheConnectionCarryingStreams) {
    const testsupport::ReservedPort reserved0;
    const int port0 = reserved0.port();
    ASSERT_GT(port0, 0);
    TestRelay relay1("--transport tls");
    ASSERT_TRUE(relay1.ready());
    // Within this test only the link itself ends a probe of member 0.
    ConfigurationObjects::Veskapoint silentMember = member(port0, false);
    silentMember.connectionTimeoutSecs = 600;
    ConfigurationObjects::VeskapointCluster cluster = failbackClusterOf({silentMember, member(relay1.port(), false)});
    Leaf& leaf = startLink(cluster);
    ASSERT_GE(events_.waitFor("connected", [&](const json& d) { return d["port"] == relay1.port(); }), 0)
        << recentLog();
    StreamSink& sink = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&sink, "voice")), 1);
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.connects.size() == 1; })) << recentLog();

    TestRelay silent("--transport tls --port " + std::to_string(port0) + R"( --script-json '{"noTls": true}')");
    ASSERT_TRUE(silent.ready());
    ASSERT_TRUE(testsupport::waitFor([&] { return !silent.events("open").empty(); }, failbackWaitMs())) << recentLog();
    // From its TCP connect on, the probe logs nothing until it ends.
    const std::size_t probing = log_.lines().size();
    auto probeThreads = [] {
        const auto names = testsupport::threadNames();
        return names.count("leafProbe");
    };
    EXPECT_EQ(probeThreads(), 1u);

    // Every message below is sent after the probe connected: echoed by the
    // relay (written and read back) or sent down by it unasked.
    for (int i = 0; i < 4; ++i) {
        const std::string up = "up-" + std::to_string(i);
        const std::string down = "down-" + std::to_string(i);
        sendText(leaf, 1, up);
        ASSERT_TRUE(sink.waitFor([&](const StreamSink& s) { return s.messages.size() == 2u * i + 1; }))
            << recentLog();
        ASSERT_TRUE(relay1.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(1, down)}}));
        ASSERT_TRUE(sink.waitFor([&](const StreamSink& s) { return s.messages.size() == 2u * i + 2; }))
            << recentLog();
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(sink.messages[2u * i], bytesOf(up));
        EXPECT_EQ(sink.messages[2u * i + 1], bytesOf(down));
    }
    EXPECT_EQ(missingInOrder(log_, probing, {"failback"}), "failback") << "the probe ended before the messages came";
    EXPECT_EQ(silent.events("close").size(), 0u);

    // The relay ends the connection: the link tells the stream without
    // waiting for the probe, which ends without its time-out line.
    ASSERT_TRUE(relay1.ok({{"cmd", "close"}, {"mode", "tls"}}));
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.disconnects.size() == 1; })) << recentLog();
    EXPECT_TRUE(testsupport::waitFor([&] { return !silent.events("close").empty(); }, kWaitMs));
    EXPECT_TRUE(testsupport::waitFor([&] { return probeThreads() == 0; }, kWaitMs));
    EXPECT_FALSE(log_.mentions("failback TLS probe: SSL_connect timeout"));
    EXPECT_FALSE(log_.mentions("failback probe reached"));

    EXPECT_LT(msToStop(leaf), kPromptStopMs);
    EXPECT_EQ(probeThreads(), 0u);
}

// A relay floods WebSocket Pings faster than it reads the Pongs: they wait
// for the writer in at most half of the link's received-frame buffers, so
// stream data sent down amid the flood still finds buffers and arrives whole.
TEST_F(LeafLinkTest, APingFloodLeavesStreamDataItsBuffers) {
    constexpr int kBuffers = 256;
    constexpr int kMessages = 100;
    TestRelay relay("--transport wss");
    ASSERT_TRUE(relay.ready());
    leaf_ = newLink(events_, clusterOf({member(relay.port(), true)}), nullptr, false, kBuffers);
    ASSERT_TRUE(connected().is_object());
    StreamSink& sink = newSink();
    ASSERT_EQ(leaf_->registerStream(streamOf(&sink, "voice")), 1);
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.connects.size() == 1; })) << recentLog();

    ASSERT_TRUE(relay.ok({{"cmd", "script"}, {"merge", {{"flood", {{"ping", true}, {"perSecond", 100000}}}}}}));
    // Far more Pings than the link has buffers are on their way.
    ASSERT_TRUE(relay.waitUntil({{"wsOut", {{"9", 20 * kBuffers}}}})) << recentLog();
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(1, "down-" + std::to_string(i))}}));
    }
    EXPECT_TRUE(sink.waitFor([](const StreamSink& s) { return s.messages.size() == kMessages; })) << recentLog();
    ASSERT_TRUE(relay.ok({{"cmd", "script"}, {"merge", {{"flood", nullptr}}}}));
    EXPECT_FALSE(log_.mentions("failed to allocate buffer")) << recentLog();
    std::lock_guard<std::mutex> lock(sink.mutex);
    for (int i = 0; i < std::min<int>(kMessages, static_cast<int>(sink.messages.size())); ++i) {
        EXPECT_EQ(sink.messages[i], bytesOf("down-" + std::to_string(i)));
    }
}

TEST_F(LeafLinkTest, RegisteredStreamsCarryTheirKeysAndTrafficGoesByServerToken) {
    TestRelay relay(R"(--transport tls --script-json '{"firstServerToken": 77}')");
    ASSERT_TRUE(relay.ready());
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}));
    ASSERT_TRUE(connected().is_object());

    StreamSink& sinkA = newSink();
    StreamSink& sinkB = newSink();
    RelayStreamRegistration a = streamOf(&sinkA, "alpha");
    a.rxAddress = "239.1.2.3";
    a.rxPort = 5000;
    a.txAddress = "239.1.2.4";
    a.txPort = 5002;
    a.flags = 1;
    a.securityLevel = 3;
    ASSERT_EQ(leaf.registerStream(a), 1);
    ASSERT_EQ(leaf.registerStream(streamOf(&sinkB, "beta")), 2);
    ASSERT_TRUE(sinkA.waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));
    ASSERT_TRUE(sinkB.waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));
    EXPECT_EQ(sinkA.connects[0], 1);
    EXPECT_EQ(sinkB.connects[0], 2);

    // The registrations as the relay decoded them: every key, with its type.
    const std::vector<json> requests = relay.framesIn(1);
    ASSERT_EQ(requests.size(), 2u);
    const json expectedA = {{"leafId", leaf.getLeafId()},
                            {"deviceId", "device-7"},
                            {"nodeId", "{node}"},
                            {"missionId", "mission-1"},
                            {"streamId", "alpha"},
                            {"clientToken", 1},
                            {"multicastReflectRxAddress", "239.1.2.3"},
                            {"multicastReflectRxPort", 5000},
                            {"multicastReflectTxAddress", "239.1.2.4"},
                            {"multicastReflectTxPort", 5002},
                            {"forwardToUnicastMesh", true},
                            {"securityLevel", 3}};
    json expectedB = expectedA;
    expectedB["streamId"] = "beta";
    expectedB["clientToken"] = 2;
    expectedB["multicastReflectRxAddress"] = "";
    expectedB["multicastReflectRxPort"] = 0;
    expectedB["multicastReflectTxAddress"] = "";
    expectedB["multicastReflectTxPort"] = 0;
    expectedB["forwardToUnicastMesh"] = false;
    expectedB["securityLevel"] = 0;
    EXPECT_EQ(requests[0]["json"], expectedA);
    EXPECT_EQ(requests[1]["json"], expectedB);
    for (const json& request : requests) {
        for (const char* key : {"clientToken", "multicastReflectRxPort", "multicastReflectTxPort", "securityLevel"}) {
            EXPECT_TRUE(request["json"][key].is_number_unsigned()) << key;
        }
        EXPECT_NE(request["header"]["transactionId"], 0);
    }
    EXPECT_NE(requests[0]["header"]["transactionId"], requests[1]["header"]["transactionId"]);

    // Up with the server token in network order; the relay echoes it back
    // down to the stream.
    sendText(leaf, 1, "hello-alpha");
    ASSERT_TRUE(sinkA.waitFor([](const StreamSink& s) { return s.messages.size() == 1; })) << recentLog();
    EXPECT_EQ(sinkA.messages[0], bytesOf("hello-alpha"));
    const std::vector<json> up = relay.framesIn(9);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0]["streamToken"], 77);
    EXPECT_EQ(up[0]["header"]["transactionId"], 0);
    EXPECT_EQ(up[0]["header"]["payloadLength"], 13);
    EXPECT_EQ(up[0]["hex"].get<std::string>().substr(20), streamPayloadHex(77, "hello-alpha"));

    // Down, by server token, to the right stream only.
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(78, "to-beta")}}));
    ASSERT_TRUE(sinkB.waitFor([](const StreamSink& s) { return s.messages.size() == 1; }));
    EXPECT_EQ(sinkB.messages[0], bytesOf("to-beta"));

    // A second "OK" moves the stream to its new server token: the old one
    // names no stream any more.
    ASSERT_TRUE(
        relay.ok({{"cmd", "send"}, {"op", 2}, {"json", {{"result", "OK"}, {"clientToken", 1}, {"serverToken", 99}}}}));
    ASSERT_TRUE(sinkA.waitFor([](const StreamSink& s) { return s.connects.size() == 2; }));
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(77, "stale")}}));
    EXPECT_TRUE(logged("stream 77 not found"));
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", "63"}}));
    EXPECT_TRUE(logged("stream message without a stream token - dropped"));
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(99, "to-alpha")}}));
    ASSERT_TRUE(sinkA.waitFor([](const StreamSink& s) { return s.messages.size() == 2; }));
    EXPECT_EQ(sinkA.messages[1], bytesOf("to-alpha"));
    sendText(leaf, 1, "again");
    ASSERT_TRUE(sinkA.waitFor([](const StreamSink& s) { return s.messages.size() == 3; }));
    EXPECT_EQ(sinkA.messages[2], bytesOf("again"));
    EXPECT_EQ(relay.framesIn(9)[1]["streamToken"], 99);

    // An "OK" naming a server token another stream holds changes nothing.
    ASSERT_TRUE(
        relay.ok({{"cmd", "send"}, {"op", 2}, {"json", {{"result", "OK"}, {"clientToken", 1}, {"serverToken", 78}}}}));
    EXPECT_TRUE(logged("server token 78 already names stream 2"));
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(78, "still-beta")}}));
    ASSERT_TRUE(sinkB.waitFor([](const StreamSink& s) { return s.messages.size() == 2; }));
    EXPECT_EQ(sinkB.messages[1], bytesOf("still-beta"));
    {
        std::lock_guard<std::mutex> lock(sinkA.mutex);
        EXPECT_EQ(sinkA.messages.size(), 3u);
        EXPECT_EQ(sinkA.connects.size(), 2u);
    }
    EXPECT_TRUE(log_.mentions("stream upload to vp using TCP (multiplexed forwardStreamMessage)"));
    EXPECT_TRUE(log_.mentions("stream download from vp using TCP (multiplexed forwardStreamMessage)"));
}

TEST_F(LeafLinkTest, RefusedRegistrationsTellTheirReasonAndAreNotSentAgain) {
    TestRelay relay(R"(--transport tls --script-json '{"ops": {"1": "ignore"}}')");
    ASSERT_TRUE(relay.ready());
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}));
    ASSERT_TRUE(connected().is_object());

    const struct {
        json answer;  // the op 2 body for the stream of client token i + 1
        int reason;   // of onStreamDisconnected; 0: onStreamConnected
    } cases[] = {
        {{{"result", "NotAllowed"}}, 3},
        {{{"result", "Busy\n\x1b[2J"}, {"serverToken", 5}}, 4},
        {{{"serverToken", 6}}, 4},  // no result
        {{{"result", "OK"}, {"serverToken", 0}}, 0},
    };
    StreamSink* sinks[std::size(cases)];
    for (StreamSink*& sink : sinks) {
        sink = &newSink();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_EQ(leaf.registerStream(streamOf(sinks[i], "s" + std::to_string(i))), i + 1);
    }
    ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"1", std::size(cases)}}}}));
    const std::vector<json> requests = relay.framesIn(1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        json body = cases[i].answer;
        body["clientToken"] = requests[i]["json"]["clientToken"];
        ASSERT_TRUE(relay.ok(
            {{"cmd", "send"}, {"op", 2}, {"transactionId", requests[i]["header"]["transactionId"]}, {"json", body}}));
    }
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 2}, {"json", {{"result", "OK"}, {"clientToken", 40}}}}));
    EXPECT_TRUE(logged("handleIncoming_registerStream_Response cannot find client token 40"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto token = static_cast<std::uint16_t>(i + 1);
        const int reason = cases[i].reason;
        EXPECT_TRUE(sinks[i]->waitFor([&](const StreamSink& s) {
            return reason == 0 ? s.connects == std::vector<std::uint16_t>{token} && s.disconnects.empty()
                               : s.connects.empty() && s.disconnects.size() == 1 &&
                                     s.disconnects[0] == std::make_pair(token, reason);
        })) << "case "
            << i;
    }
    EXPECT_TRUE(log_.mentions("handleIncoming_registerStream_Response - NotAllowed for token 1"));
    // The relay's text, escaped.
    EXPECT_TRUE(log_.mentions("handleIncoming_registerStream_Response - Busy\\n\\x1b[2J for token 2"));

    // A later registration wakes the monitor: the refused and the
    // token-less streams are not sent again on this connection.
    ASSERT_EQ(leaf.registerStream(streamOf(&newSink(), "late")), 5);
    ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"1", 5}}}}));
    const std::vector<json> after = relay.framesIn(1);
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[4]["json"]["clientToken"], 5);

    // Streams without a server token leave without an op 3; the frames are
    // written in order, so the round trip's answer comes after any of them.
    leaf.unregisterStream(1);
    leaf.unregisterStream(4);
    EXPECT_EQ(sinks[0]->disconnects.back(), std::make_pair(std::uint16_t{1}, 2));
    EXPECT_EQ(sinks[3]->disconnects.back(), std::make_pair(std::uint16_t{4}, 2));
    leaf.sendRoundtripRequest();
    ASSERT_GE(events_.waitFor("roundtrip"), 0);
    EXPECT_TRUE(relay.framesIn(3).empty());
    // Tokens keep counting past removed streams; a removed stream's ids may
    // be registered again.
    EXPECT_EQ(leaf.registerStream(streamOf(&newSink(), "s0")), 6);
}

TEST_F(LeafLinkTest, StreamsAreRegisteredAgainAfterAReconnectAndUnregisterByServerToken) {
    TestRelay relay(R"(--transport tls --script-json '{"firstServerToken": 77}')");
    ASSERT_TRUE(relay.ready());
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}));
    ASSERT_TRUE(connected().is_object());
    StreamSink& sinkA = newSink();
    StreamSink& sinkB = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&sinkA, "alpha")), 1);
    ASSERT_EQ(leaf.registerStream(streamOf(&sinkB, "beta")), 2);
    ASSERT_TRUE(relay.waitUntil({{"framesOut", {{"2", 2}}}}));

    const std::size_t before = events_.size();
    ASSERT_TRUE(relay.ok({{"cmd", "close"}, {"mode", "tls"}}));
    ASSERT_GE(events_.waitFor("connected", nullptr, before), 0);
    for (StreamSink* sink : {&sinkA, &sinkB}) {
        EXPECT_TRUE(sink->waitFor([](const StreamSink& s) {
            return s.connects.size() == 2 && s.disconnects.size() == 1 && s.disconnects[0].second == 1;
        }));
    }
    const std::vector<json> requests = relay.framesIn(1);
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(requests[i]["conn"], 2);
        EXPECT_EQ(requests[i]["json"]["clientToken"], i - 1);
    }

    // The new connection's tokens carry the traffic (the relay restarts at 77).
    sendText(leaf, 2, "beta-again");
    ASSERT_TRUE(sinkB.waitFor([](const StreamSink& s) { return s.messages.size() == 1; }));
    EXPECT_EQ(relay.framesIn(9).at(0)["streamToken"], 78);

    leaf.unregisterStream(1);
    EXPECT_EQ(sinkA.disconnects.back(), std::make_pair(std::uint16_t{1}, 2));
    ASSERT_TRUE(relay.waitUntil({{"framesOut", {{"4", 1}}}}));
    const std::vector<json> unregistrations = relay.framesIn(3);
    ASSERT_EQ(unregistrations.size(), 1u);
    EXPECT_EQ(unregistrations[0]["json"], json({{"serverToken", 77}}));
    EXPECT_NE(unregistrations[0]["header"]["transactionId"], 0);
    // The answer closed the transaction: housekeeping finds nothing due.
    leaf.performHouseKeeping();
    leaf.sendRoundtripRequest();
    ASSERT_GE(events_.waitFor("roundtrip"), 0);
    EXPECT_EQ(relay.command({{"cmd", "stats"}}).value("connections", 0), 2);
}

// A refusal after the relay's "OK": the stream's sink hears reason 3 as for
// any refusal, while the link keeps the server token on that connection,
// so data the relay still sends under it reaches the sink (the group counts
// it and plays none). Nothing is registered again on this connection.
TEST_F(LeafLinkTest, RefusalAfterAcceptanceTellsTheSinkAndKeepsTheToken) {
    TestRelay relay(R"(--transport tls --script-json '{"firstServerToken": 41}')");
    ASSERT_TRUE(relay.ready());
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}));
    ASSERT_TRUE(connected().is_object());
    StreamSink& sink = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&sink, "alpha")), 1);
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 2}, {"json", {{"result", "NotAllowed"}, {"clientToken", 1}}}}));
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) {
        return s.disconnects == std::vector<std::pair<std::uint16_t, std::int32_t>>{{1, 3}};
    })) << recentLog();
    EXPECT_TRUE(logged("handleIncoming_registerStream_Response - NotAllowed for token 1"));
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(41, "after-refusal")}}));
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.messages.size() == 1; })) << recentLog();
    EXPECT_EQ(sink.messages[0], bytesOf("after-refusal"));
    EXPECT_EQ(relay.framesIn(1).size(), 1u);
}

TEST_F(LeafLinkTest, UnansweredRegistrationDropsTheConnectionAndTheNextOneRegisters) {
    TestRelay relay(R"(--transport tls --script-json '{"perConnection": {"1": {"ops": {"1": "ignore"}}}}')");
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::Veskapoint m = member(relay.port(), false);
    m.transactionTimeoutMs = 50;
    Leaf& leaf = startLink(clusterOf({m}));
    ASSERT_TRUE(connected().is_object());
    StreamSink& sink = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&sink, "alpha")), 1);
    ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"1", 1}}}}));
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            leaf.performHouseKeeping();
            return log_.mentions("transaction timeout on txn 1, dropping connection");
        },
        kWaitMs));
    EXPECT_TRUE(sink.waitFor([](const StreamSink& s) {
        return s.disconnects.size() == 1 && s.disconnects[0].second == 1 && s.connects.size() == 1;
    })) << recentLog();
    const std::vector<json> requests = relay.framesIn(1);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["conn"], 2);
    EXPECT_EQ(requests[1]["json"]["clientToken"], 1);
}

// A registration too large for a frame is never written, so nothing can
// answer it: its transaction ends at once and no time-out drops the
// connection for it, while a registration just under the bound is sent and
// answered as usual.
TEST_F(LeafLinkTest, RegistrationThatCannotBeWrittenKeepsTheConnectionPastItsTimeOut) {
    constexpr std::uint64_t kTransactionTimeoutMs = 200;
    TestRelay relay("--transport tls");
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::Veskapoint m = member(relay.port(), false);
    m.transactionTimeoutMs = static_cast<std::int32_t>(kTransactionTimeoutMs);
    Leaf& leaf = startLink(clusterOf({m}));
    ASSERT_TRUE(connected().is_object());
    const std::size_t up = events_.size();

    StreamSink& fits = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&fits, std::string(30000, 'g'))), 1);
    ASSERT_TRUE(fits.waitFor([](const StreamSink& s) { return s.connects.size() == 1; })) << recentLog();

    StreamSink& tooLarge = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&tooLarge, std::string(32000, 'g'))), 2);
    ASSERT_TRUE(logged("outbound op 1 JSON payload of")) << recentLog();
    // The request's deadline lies before this moment plus the time-out;
    // housekeeping sweeps after it has passed.
    const std::uint64_t refusedMs = nowMs();
    ASSERT_TRUE(testsupport::waitFor([&] { return nowMs() >= refusedMs + kTransactionTimeoutMs + 50; }));
    leaf.performHouseKeeping();
    // Two round trips after the sweep: the second is sent after whatever the
    // sweep set off has run.
    std::size_t from = up;
    for (int i = 0; i < 2; ++i) {
        leaf.sendRoundtripRequest();
        long answered = -1;
        ASSERT_TRUE(testsupport::waitFor([&] {
            answered = events_.waitFor("roundtrip", nullptr, from, 0);
            return answered >= 0 || events_.waitFor("disconnected", nullptr, up, 0) >= 0;
        })) << recentLog();
        ASSERT_GE(answered, 0) << recentLog();
        from = static_cast<std::size_t>(answered) + 1;
    }
    EXPECT_EQ(events_.waitFor("disconnected", nullptr, up, 0), -1) << recentLog();
    EXPECT_FALSE(log_.mentions("transaction timeout")) << recentLog();
    EXPECT_TRUE(log_.mentions("request op 1 could not be written - transaction ")) << recentLog();
    EXPECT_EQ(relay.framesIn(1).size(), 1u);
    std::lock_guard<std::mutex> lock(tooLarge.mutex);
    EXPECT_TRUE(tooLarge.connects.empty());
}

// A group joins and leaves on the engine's thread, which must never wait for
// the link's own: while a relay (here a stream's sink) keeps "leafQ" busy,
// registering and unregistering streams and the owner's start of the running
// link return at once. A stream's sink hears reason 2 within its
// unregisterStream and nothing afterwards, not even data that was on its way.
TEST_F(LeafLinkTest, StreamCallsReturnWhileTheLinksThreadIsBusyAndALeftSinkHearsNoMore) {
    TestRelay relay(R"(--transport tls --script-json '{"firstServerToken": 41}')");
    ASSERT_TRUE(relay.ready());
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}));
    ASSERT_TRUE(connected().is_object());
    StreamSink& busy = newSink();
    StreamSink& leaving = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&busy, "busy")), 1);
    ASSERT_EQ(leaf.registerStream(streamOf(&leaving, "leaving")), 2);
    ASSERT_TRUE(relay.waitUntil({{"framesOut", {{"2", 2}}}}));
    ASSERT_TRUE(leaving.waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));

    // One write: the leaving stream's data is read behind the message that
    // holds the link's thread.
    busy.hold();
    ASSERT_TRUE(relay.ok({{"cmd", "batch"},
                          {"actions",
                           {{{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(41, "hold")}},
                            {{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(42, "late")}}}}}));
    ASSERT_TRUE(busy.waitUntilHeld());

    StreamSink& brief = newSink();
    EXPECT_EQ(leaf.registerStream(streamOf(&brief, "brief")), 3);
    EXPECT_EQ(leaf.registerStream(streamOf(&newSink(), "brief")), 0) << "the ids are taken";
    leaf.unregisterStream(3);
    leaf.unregisterStream(2);
    EXPECT_TRUE(leaf.start());
    EXPECT_TRUE(busy.held()) << "a call waited for the link's thread";
    {
        std::lock_guard<std::mutex> lock(leaving.mutex);
        EXPECT_EQ(leaving.disconnects, (std::vector<std::pair<std::uint16_t, std::int32_t>>{{2, 2}}));
    }
    {
        std::lock_guard<std::mutex> lock(brief.mutex);
        EXPECT_EQ(brief.disconnects, (std::vector<std::pair<std::uint16_t, std::int32_t>>{{3, 2}}));
    }
    // A left stream's ids are free at once.
    EXPECT_EQ(leaf.registerStream(streamOf(&newSink(), "brief")), 4);

    busy.release();
    ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"3", 1}}}})) << recentLog();
    EXPECT_EQ(relay.framesIn(3).at(0)["json"], json({{"serverToken", 42}}));
    leaf.sendRoundtripRequest();
    ASSERT_GE(events_.waitFor("roundtrip"), 0);
    std::lock_guard<std::mutex> lock(leaving.mutex);
    EXPECT_TRUE(leaving.messages.empty());
    EXPECT_EQ(leaving.connects.size(), 1u);
    EXPECT_EQ(leaving.disconnects.size(), 1u);
    std::lock_guard<std::mutex> briefLock(brief.mutex);
    EXPECT_TRUE(brief.connects.empty());
    EXPECT_EQ(brief.disconnects.size(), 1u);
}

// Every leave sends its op 3 before the connection ends: that of a group
// that leaves a link others still use, and that of the last group, whose
// leave stops the link at once (the engine deletes the group, or shuts
// down). A relay that frees streams only on op 3 would otherwise keep them.
TEST_F(LeafLinkTest, EveryLeaveSendsItsUnregistrationAlsoWhenTheLinkStopsRightAfter) {
    TestRelay relay(R"(--transport tls --script-json '{"firstServerToken": 41}')");
    ASSERT_TRUE(relay.ready());
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::size_t firstEvent = events_.size();
        Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}));
        ASSERT_TRUE(connected(firstEvent).is_object());
        StreamSink& first = newSink();
        StreamSink& last = newSink();
        ASSERT_EQ(leaf.registerStream(streamOf(&first, "first")), 1);
        ASSERT_EQ(leaf.registerStream(streamOf(&last, "last")), 2);
        for (StreamSink* sink : {&first, &last}) {
            ASSERT_TRUE(sink->waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));
        }
        leaf.unregisterStream(1);
        ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"3", 2 * round + 1}}}})) << recentLog();
        // The last group leaves and the link stops right away.
        leaf.unregisterStream(2);
        leaf.stop();
        EXPECT_TRUE(relay.waitUntil({{"closed", round + 1}}));
        const std::vector<json> unregistrations = relay.framesIn(3);
        ASSERT_EQ(unregistrations.size(), 2u * round + 2) << recentLog();
        EXPECT_EQ(unregistrations[2 * round]["json"], json({{"serverToken", 41}}));
        EXPECT_EQ(unregistrations[2 * round + 1]["json"], json({{"serverToken", 42}}));
        EXPECT_EQ(unregistrations[2 * round + 1]["conn"], round + 1);
    }
    EXPECT_FALSE(log_.mentions("waiting for stream unregistrations to be written")) << recentLog();
}

// A group that leaves while its stream's registration is on its way: the
// relay's "OK" that comes after the leave gets an op 3 for the token it gave,
// so the relay does not keep a stream nobody uses until the connection ends.
// The left stream's sink hears nothing more.
TEST_F(LeafLinkTest, StreamLeftBeforeItsAcceptanceIsUnregisteredWhenTheAcceptanceComes) {
    TestRelay relay(
        R"(--transport tls --script-json '{"firstServerToken": 41, "ops": {"1": {"action": "answer", "delayMs": 2000}}}')");
    ASSERT_TRUE(relay.ready());
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}));
    ASSERT_TRUE(connected().is_object());
    StreamSink& sink = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&sink, "alpha")), 1);
    ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"1", 1}}}}));
    leaf.unregisterStream(1);
    ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"3", 1}}}})) << recentLog();
    EXPECT_EQ(relay.framesIn(3).at(0)["json"], json({{"serverToken", 41}}));
    // The relay's answer closed the op 3's transaction.
    ASSERT_TRUE(relay.waitUntil({{"framesOut", {{"4", 1}}}}));
    leaf.performHouseKeeping();
    leaf.sendRoundtripRequest();
    ASSERT_GE(events_.waitFor("roundtrip"), 0);
    EXPECT_FALSE(log_.mentions("dropping connection"));
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_TRUE(sink.connects.empty());
    EXPECT_EQ(sink.disconnects, (std::vector<std::pair<std::uint16_t, std::int32_t>>{{1, 2}}));
}

// The stop's wait for the op 3 is bounded: while the link's thread is held
// (as a relay keeps it busy, or while a relay reads nothing and the writer
// cannot write) the stop goes on after kStopUnregistrationWaitMs with a line.
TEST_F(LeafLinkTest, StopWaitsForAnUnregistrationOnlyWithinItsBound) {
    TestRelay relay(R"(--transport tls --script-json '{"firstServerToken": 41}')");
    ASSERT_TRUE(relay.ready());
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}));
    ASSERT_TRUE(connected().is_object());
    StreamSink& busy = newSink();
    StreamSink& leaving = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&busy, "busy")), 1);
    ASSERT_EQ(leaf.registerStream(streamOf(&leaving, "leaving")), 2);
    for (StreamSink* sink : {&busy, &leaving}) {
        ASSERT_TRUE(sink->waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));
    }
    busy.hold();
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(41, "hold")}}));
    ASSERT_TRUE(busy.waitUntilHeld());
    leaf.unregisterStream(2);
    EXPECT_FALSE(leaf.isOutboundQueueEmpty()) << "the unregistration on its way counts as outbound";
    const std::size_t from = log_.lines().size();
    std::thread stopper([&] { leaf.stop(); });
    EXPECT_TRUE(loggedSince(log_, from,
                            "stop exceeded wait time of " + std::to_string(Leaf::kStopUnregistrationWaitMs) +
                                " milliseconds waiting for stream unregistrations to be written"))
        << recentLog();
    EXPECT_TRUE(loggedSince(log_, from, "registration monitor stopped")) << recentLog();
    busy.release();
    stopper.join();
    EXPECT_TRUE(relay.framesIn(3).empty());
}

// A stop waits for the link's thread. Frames a relay sent that still wait
// for it are let go unread, so the wait does not grow with what the relay
// sent.
TEST_F(LeafLinkTest, StopLetsGoOfReceivedFramesStillQueued) {
    TestRelay relay(R"(--transport tls --script-json '{"firstServerToken": 41}')");
    ASSERT_TRUE(relay.ready());
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}));
    ASSERT_TRUE(connected().is_object());
    StreamSink& busy = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&busy, "busy")), 1);
    ASSERT_TRUE(busy.waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));

    // One write: the frames are read behind the message that holds the
    // link's thread.
    busy.hold();
    json batch = json::array({{{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(41, "hold")}}});
    for (int i = 0; i < 100; ++i) {
        batch.push_back({{"cmd", "send"}, {"op", 12}, {"json", json::object()}});
    }
    ASSERT_TRUE(relay.ok({{"cmd", "batch"}, {"actions", batch}}));
    ASSERT_TRUE(busy.waitUntilHeld());
    const std::size_t from = log_.lines().size();
    std::thread stopper([&] { leaf.stop(); });
    // The monitor ends once the link counts as stopped.
    EXPECT_TRUE(loggedSince(log_, from, "registration monitor stopped")) << recentLog();
    busy.release();
    stopper.join();
    EXPECT_TRUE(log_.mentions("stopped"));
    EXPECT_FALSE(log_.mentions("unsupported op 12")) << recentLog();
}

// A relay's JSON payloads are read with the engine's nesting limit: 128
// levels are read, anything deeper is refused with its handler's line however
// deep the relay nests within a frame (15,800 levels fit in one), and the
// link serves on.
TEST_F(LeafLinkTest, PayloadsNestedDeeperThanTheLimitAreDroppedAndTheLinkServesOn) {
    TestRelay relay(R"(--transport tls --script-json '{"firstServerToken": 41}')");
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::EngineNetworkingVpUdpStreaming policy;
    policy.enabled = true;  // so that offers (op 16) are read
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}), &policy);
    ASSERT_TRUE(connected().is_object());
    StreamSink& sink = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&sink, "alpha")), 1);
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));

    // `head` (an open object, level 1) and arrays down to level `depth`.
    const auto nested = [](const std::string& head, std::size_t depth) {
        return head + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    const std::string deepest = nested(R"({"material":)", 15801);
    ASSERT_LE(deepest.size(), 31744u);
    const struct {
        int op;
        std::string text;
        const char* line;
    } refused[] = {
        {24, nested(R"({"material":"m","deep":)", 129), "handleIncoming_peerAuth_Request - cannot parse payload"},
        {24, deepest, "handleIncoming_peerAuth_Request - cannot parse payload"},
        {2, deepest, "handleIncoming_registerStream_Response - cannot parse payload"},
        {4, deepest, "handleIncoming_unregisterStream_Response - cannot parse payload"},
        {11, deepest, "handleIncoming_roundtrip_Response - cannot parse payload"},
        {16, deepest, "handleIncoming_serverMediaStreamingInfo - cannot parse payload"},
        {25, deepest, "handleIncoming_peerAuth_Response - cannot parse payload"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE("op " + std::to_string(r.op) + ", " + std::to_string(r.text.size()) + " bytes");
        skipLogInterval();
        const std::size_t from = log_.lines().size();
        ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", r.op}, {"text", r.text}}));
        EXPECT_TRUE(loggedSince(log_, from, r.line)) << recentLog();
    }
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 24}, {"text", nested(R"({"material":"m","deep":)", 128)}}));
    ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"25", 1}}}})) << recentLog();

    sendText(leaf, 1, "still-up");
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.messages.size() == 1; })) << recentLog();
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(41, "still-down")}}));
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.messages.size() == 2; })) << recentLog();
    EXPECT_EQ(sink.messages[0], bytesOf("still-up"));
    EXPECT_EQ(sink.messages[1], bytesOf("still-down"));
    EXPECT_EQ(relay.framesIn(25).size(), 1u) << "only the challenge within the limit is answered";
    EXPECT_EQ(relay.command({{"cmd", "stats"}}).value("connections", 0), 1);
}

// A relay that floods the link with challenges (op 24) gets at most four
// answers a second: each costs a signature and a transaction. Every challenge
// counts against those four before it is read, whatever it carries: one
// without material or not JSON at all costs a parse as dearly (a flat JSON
// of 31 KB, many milliseconds). The rest are dropped with one line per
// interval, and stream data keeps flowing both ways amid the flood.
TEST_F(LeafLinkTest, ChallengeFloodIsAnsweredAtMostFourTimesASecondWhileStreamsFlow) {
    const struct {
        const char* name;
        std::string challenge;
        int perSecond;
        bool answered;
    } cases[] = {
        {"with material", R"({"material":"flood"})", 20000, true},
        {"flat JSON without material", flatJsonArray(2000), 4000, false},
        {"not JSON", "flood", 20000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay(R"(--transport tls --quiet-stream --script-json '{"firstServerToken": 41}')");
        ASSERT_TRUE(relay.ready());
        const std::size_t firstLine = log_.lines().size();
        const auto linesSince = [&](const std::string& text) {
            const auto lines = log_.lines();
            return static_cast<std::size_t>(std::count_if(lines.begin() + static_cast<long>(firstLine), lines.end(),
                                                          [&](const auto& l) { return l.message.find(text) != std::string::npos; }));
        };
        const std::size_t notedBefore = timesNoted(log_, "handleIncoming_peerAuth_Request");
        const std::size_t firstEvent = events_.size();
        Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}));
        ASSERT_TRUE(connected(firstEvent).is_object());
        StreamSink& sink = newSink();
        ASSERT_EQ(leaf.registerStream(streamOf(&sink, "alpha")), 1);
        ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));

        const std::uint64_t startMs = nowMs();
        ASSERT_TRUE(relay.ok({{"cmd", "script"},
                              {"merge", {{"flood", {{"op", 24}, {"text", c.challenge}, {"perSecond", c.perSecond}}}}}}));
        ASSERT_TRUE(relay.waitUntil({{"framesOut", {{"24", c.perSecond}}}})) << recentLog();
        sendText(leaf, 1, "amid-up");
        ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(41, "amid-down")}}));
        EXPECT_TRUE(sink.waitFor([](const StreamSink& s) { return s.messages.size() == 2; })) << recentLog();
        ASSERT_TRUE(relay.ok({{"cmd", "script"}, {"merge", {{"flood", nullptr}}}}));
        // The answer to a later round trip comes behind every challenge.
        const std::size_t beforeRoundtrip = events_.size();
        leaf.sendRoundtripRequest();
        ASSERT_GE(events_.waitFor("roundtrip", nullptr, beforeRoundtrip), 0) << recentLog();

        const int answers = relay.command({{"cmd", "stats"}})["framesIn"].value("25", 0);
        const std::uint64_t elapsedMs = nowMs() - startMs;
        EXPECT_GE(answers, c.answered ? 1 : 0);
        EXPECT_LE(static_cast<std::uint64_t>(answers), c.answered ? 4 * (elapsedMs / 1000 + 1) : 0)
            << elapsedMs << " ms";
        const std::size_t drops = linesSince("handleIncoming_peerAuth_Request - more than 4 challenges a second");
        EXPECT_GE(drops, 1u) << "challenges of this kind escaped the budget";
        EXPECT_LE(drops, 1 + elapsedMs / RateLimitedLog::kDefaultIntervalMs);
        // So are the lines about the challenges read.
        const std::size_t lineBound = 1 + elapsedMs / RateLimitedLog::kDefaultIntervalMs;
        EXPECT_LE(timesNoted(log_, "handleIncoming_peerAuth_Request") - notedBefore, lineBound);
        EXPECT_LE(linesSince("peer auth response, ttms="), lineBound);
        EXPECT_LE(linesSince("no material found"), lineBound);
        EXPECT_LE(linesSince("handleIncoming_peerAuth_Request - cannot parse payload"), lineBound);
        EXPECT_FALSE(log_.mentions("dropping connection"));
        EXPECT_EQ(events_.waitFor("disconnected", nullptr, firstEvent, 0), -1);
        leaf_->stop();
        leaf_.reset();
    }
}

// Challenges left unanswered by the relay: each answer's transaction times
// out and drops the connection, and the time-out lines are written once per
// interval however many time out.
TEST_F(LeafLinkTest, UnansweredChallengeFloodGivesOneTimeoutLinePerInterval) {
    const json script = {{"ops", {{"25", "ignore"}}},
                         {"flood", {{"op", 24}, {"text", R"({"material":"flood"})"}, {"perSecond", 2000}}}};
    TestRelay relay("--transport tls --script-json '" + script.dump() + "'");
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::Veskapoint m = member(relay.port(), false);
    m.transactionTimeoutMs = 100;
    const std::uint64_t startMs = nowMs();
    Leaf& leaf = startLink(clusterOf({m}));
    std::atomic<bool> sweeping{true};
    std::thread housekeeper([&] {
        while (sweeping.load()) {
            leaf.performHouseKeeping();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const bool ended = relay.waitUntil({{"closed", 3}});
    sweeping.store(false);
    housekeeper.join();
    ASSERT_TRUE(ended) << recentLog();
    const std::uint64_t elapsedMs = nowMs() - startMs;
    const std::size_t lines = timesLogged(log_, "dropping connection");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 1 + elapsedMs / RateLimitedLog::kDefaultIntervalMs) << recentLog();
}

// A relay that floods the link with JSON frames it was not asked for
// (answers to no request of the link's, offers of the UDP path) gets only a
// few of them a second parsed; the rest are dropped unread, with one line
// per interval. So the link's thread keeps up with the flood: stream data and
// the answer to the link's own round trip, sent amid it, come through.
TEST_F(LeafLinkTest, FloodOfUnrequestedJsonFramesIsDroppedUnreadWhileStreamsAndAnswersFlow) {
    constexpr int kPerSecond = 300;
    // A flat array of 2,000 numbers: 4 KB, far from the nesting limit. The
    // few parsed a second must leave the link's thread time to read the rest
    // on a busy core under TSan, where one of 31.7 KB took it some 0.2 s of a
    // second and the budget alone outran it.
    std::string flat = "[0";
    for (int i = 1; i < 2000; ++i) {
        flat += ",0";
    }
    flat += "]";
    ASSERT_LE(flat.size(), 31744u);
    TestRelay relay(R"(--transport tls --quiet-stream --script-json '{"firstServerToken": 41}')");
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::EngineNetworkingVpUdpStreaming policy;
    policy.enabled = true;  // so that offers (op 16) are read
    const std::uint64_t startMs = nowMs();
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}), &policy);
    ASSERT_TRUE(connected().is_object());
    StreamSink& sink = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&sink, "alpha")), 1);
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));

    // The relay's answer to a round trip carries its times; the flood's
    // op 11 carries none.
    const auto answered = [](const json& d) { return d.value("serverProcessingMs", -1.0) >= 0; };
    const std::string dropped = " answers no request and more than " +
                                std::to_string(Leaf::kUnrequestedFramesPerSecond) +
                                " such frames came within the last second - dropped";
    std::size_t messages = 0;
    std::size_t intervals = 1;
    const auto nextInterval = [&] {
        skipLogInterval();
        ++intervals;
    };
    for (const int op : {11, 2, 16}) {
        SCOPED_TRACE("op " + std::to_string(op));
        nextInterval();
        const std::size_t from = log_.lines().size();
        ASSERT_TRUE(relay.ok(
            {{"cmd", "script"}, {"merge", {{"flood", {{"op", op}, {"text", flat}, {"perSecond", kPerSecond}}}}}}));
        // Seconds of frames: far more than the link may parse.
        ASSERT_TRUE(relay.waitUntil({{"framesOut", {{std::to_string(op), 2 * kPerSecond}}}})) << recentLog();
        const std::size_t reports = events_.size();
        leaf.sendRoundtripRequest();
        ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(41, "amid-flood")}}));
        ++messages;
        ASSERT_TRUE(sink.waitFor([&](const StreamSink& s) { return s.messages.size() == messages; })) << recentLog();
        EXPECT_GE(events_.waitFor("roundtrip", answered, reports), 0) << recentLog();
        EXPECT_TRUE(loggedSince(log_, from, "op " + std::to_string(op) + dropped)) << recentLog();
        // The next interval's line tells how many were dropped meanwhile.
        const std::size_t before = log_.lines().size();
        nextInterval();
        EXPECT_TRUE(loggedSince(log_, before, dropped + " (")) << recentLog();
        // The answer to a round trip asked for after the flood comes behind
        // every frame of it.
        ASSERT_TRUE(relay.ok({{"cmd", "script"}, {"merge", {{"flood", nullptr}}}}));
        const std::size_t settled = events_.size();
        leaf.sendRoundtripRequest();
        ASSERT_GE(events_.waitFor("roundtrip", answered, settled), 0) << recentLog();
    }
    // Each unrequested op 11 parsed made a report: at most the budget in any
    // second.
    std::size_t unrequested = 0;
    for (const EventLog::Event& e : events_.all()) {
        unrequested += e.kind == "roundtrip" && !answered(e.detail) ? 1 : 0;
    }
    const std::uint64_t elapsedMs = nowMs() - startMs;
    EXPECT_GE(unrequested, 1u);
    EXPECT_LE(unrequested, Leaf::kUnrequestedFramesPerSecond * (elapsedMs / 1000 + 1)) << elapsedMs << " ms";
    // Their lines are written once per interval.
    intervals += elapsedMs / RateLimitedLog::kDefaultIntervalMs;
    EXPECT_LE(timesNoted(log_, "handleIncoming_roundtrip_Response"), intervals);
    EXPECT_LE(timesLogged(log_, "srv=-1.000000"), intervals);
    EXPECT_FALSE(log_.mentions("dropping connection"));
    EXPECT_EQ(events_.waitFor("disconnected", nullptr, 0, 0), -1);
}

// Offers that cannot start a streamer are dropped with one line each and the
// connection stays.
TEST_F(LeafLinkTest, ServerUdpOffersThatCannotStartAStreamerAreDroppedWithTheirLine) {
    TestRelay relay("--transport tls");
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::EngineNetworkingVpUdpStreaming policy;
    policy.enabled = true;
    startLink(clusterOf({member(relay.port(), false)}), &policy);
    ASSERT_TRUE(connected().is_object());
    const json offer = {{"cryptoType", 1},         {"sessionId", 7},        {"keepaliveIntervalSecs", 15},
                        {"port", 40000},           {"bytesInIvField", 0},   {"lastCtr", 1},
                        {"address", "127.0.0.1"},  {"streamingPwd", "00ff"}};
    const auto with = [&](const char* key, const json& value) {
        json changed = offer;
        changed[key] = value;
        return json{{"json", changed}};
    };
    json withoutPassword = offer;
    withoutPassword.erase("streamingPwd");
    const std::string invalid = "handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end";
    const struct {
        json send;
        std::string line;
    } cases[] = {
        {{{"text", "cryptoType=1"}}, "handleIncoming_serverMediaStreamingInfo - cannot parse payload"},
        {with("sessionId", 0), invalid},
        {with("port", 0), invalid},
        {with("port", 65536), invalid},
        {{{"json", withoutPassword}}, invalid},
        // Only the text before the NUL would reach the resolver.
        {with("address", std::string("127.0.0.1\0.example", 18)),
         "handleIncoming_serverMediaStreamingInfo - address \"127.0.0.1\\x00.example\" is not the relay's (127.0.0.1) "
         "- offer dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.send.dump());
        skipLogInterval();
        const std::size_t from = log_.lines().size();
        json command = c.send;
        command["cmd"] = "send";
        command["op"] = 16;
        ASSERT_TRUE(relay.ok(command));
        EXPECT_TRUE(loggedSince(log_, from, c.line)) << recentLog();
    }
    EXPECT_FALSE(log_.mentions("UDP streaming setup"));
    EXPECT_LT(events_.waitFor("disconnected", nullptr, 0, 0), 0);
}

// The server's UDP offer starts the shared-key path against skus_peer.py:
// sealed probes with the 64-bit session id and the server's counter, op 17
// once the path answers, stream data up and down by UDP while the server
// enables it (and by TLS when the caller refuses UDP), and the streamer gone
// with the connection.
TEST_F(LeafLinkTest, ServerUdpOfferCarriesStreamDataOverTheSharedKeyPath) {
    const std::string password = "00112233445566778899aabbccddeeff";
    SkusPeer peer("--crypto 2 --password " + password + " --iv-bytes 64 --pepper " +
                  std::string(kKeyMaterialPepper));
    ASSERT_GT(peer.port(), 0);
    TestRelay relay(R"(--transport tls --script-json '{"firstServerToken": 41}')");
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::EngineNetworkingVpUdpStreaming policy;
    policy.enabled = true;
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}), &policy);
    ASSERT_TRUE(connected().is_object());
    StreamSink& sink = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&sink, "alpha")), 1);
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));

    const json offer = {{"cryptoType", 2},         {"sessionId", kSkusPeerSession},
                        {"keepaliveIntervalSecs", 4}, {"port", peer.port()},
                        {"bytesInIvField", 64},    {"lastCtr", 500},
                        {"address", "127.0.0.1"},  {"streamingPwd", password}};
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 16}, {"json", offer}}));
    const json probe = peer.receive();
    ASSERT_FALSE(probe.contains("timeout")) << recentLog();
    ASSERT_FALSE(probe.contains("error")) << probe.dump();
    EXPECT_EQ(probe["op"], 1);
    EXPECT_EQ(probe["session"].get<std::uint64_t>(), kSkusPeerSession);
    EXPECT_EQ(probe["counter"].get<std::uint32_t>(), 501u);
    EXPECT_FALSE(log_.mentions(password));

    // The answer brings the path up: the link tells the server.
    peer.send(2, 1, probe["payload"].get<std::string>());
    ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"17", 1}}}})) << recentLog();
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 17}}));
    ASSERT_TRUE(logged("stream upload to vp switched from TCP (multiplexed forwardStreamMessage) to UDP (SKU)"));

    sendText(leaf, 1, "by-udp");
    json media;
    for (int i = 0; i < 20 && media.is_null(); ++i) {
        const json d = peer.receive();
        ASSERT_FALSE(d.contains("timeout"));
        ASSERT_FALSE(d.contains("error")) << d.dump();
        if (d["op"] == 0) {
            media = d;
        }
    }
    ASSERT_TRUE(media.is_object());
    EXPECT_EQ(media["session"].get<std::uint64_t>(), kSkusPeerSession);
    EXPECT_EQ(media["payload"], hexOf(relaytest::wireFrame(9, 0, std::string("\0\x29" "by-udp", 8))));

    // Down by UDP, header in network order, to the stream of the server token.
    peer.send(0, 2, hexOf(relaytest::wireFrame(9, 0, std::string("\0\x29" "down", 6))));
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.messages.size() == 1; })) << recentLog();
    EXPECT_EQ(sink.messages[0], bytesOf("down"));
    EXPECT_TRUE(log_.mentions("stream download from vp using UDP (SKU)"));

    // A message that must not go by UDP takes the TLS stream; the relay
    // echoes it back down that way.
    leaf.sendStreamBlob(1, nullptr, false);
    {
        static BufferPool pool;
        ReferencedBuffer* buffer = pool.allocate("by-tls", 6);
        ASSERT_NE(buffer, nullptr);
        leaf.sendStreamBlob(1, buffer, false);
        buffer->release();
    }
    ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"9", 1}}}}));
    EXPECT_EQ(relay.framesIn(9)[0]["hex"].get<std::string>().substr(20), streamPayloadHex(41, "by-tls"));

    // The connection's end removes the streamer: the upload path falls back
    // (a switch written once per interval).
    skipLogInterval();
    ASSERT_TRUE(relay.ok({{"cmd", "close"}, {"mode", "tls"}}));
    ASSERT_TRUE(logged("stream upload to vp switched from UDP (SKU) to TCP (multiplexed forwardStreamMessage)"));
    EXPECT_FALSE(log_.mentions(password));
}

namespace {

// A UDP socket bound to `address` on a free port, for datagrams that must not
// come.
class UdpListener {
public:
    explicit UdpListener(const char* address) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t length = sizeof(a);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
    }
    ~UdpListener() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;
    int port() const { return port_; }
    // Whether a datagram arrives within `windowMs`.
    bool heardWithin(int windowMs) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, windowMs) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// An offer the link can take, towards `port`, with `session`.
json udpOffer(int port, std::uint64_t session, const std::string& address) {
    return {{"cryptoType", 1},  {"sessionId", session}, {"keepaliveIntervalSecs", 15}, {"port", port},
            {"bytesInIvField", 0}, {"lastCtr", 1},     {"address", address},          {"streamingPwd", "00ff"}};
}

// Brings the shared-key UDP path of the link connected to `relay` up against
// `peer` (offer with `session`, probe answered, op 17 both ways); false when
// it does not come up.
bool udpPathUp(TestRelay& relay, SkusPeer& peer, std::uint64_t session, const testsupport::RecordingLogger& log) {
    if (!relay.ok({{"cmd", "send"}, {"op", 16}, {"json", udpOffer(peer.port(), session, "127.0.0.1")}})) {
        return false;
    }
    const json probe = peer.receive();
    if (probe.contains("timeout") || probe.contains("error")) {
        return false;
    }
    peer.send(2, 1, probe["payload"].get<std::string>(), session);
    return relay.waitUntil({{"framesIn", {{"17", 1}}}}) && relay.ok({{"cmd", "send"}, {"op", 17}}) &&
           testsupport::waitFor(
               [&] {
                   return log.mentions(
                       "stream upload to vp switched from TCP (multiplexed forwardStreamMessage) to UDP (SKU)");
               },
               kWaitMs);
}

}  // namespace

// The UDP path goes only to the relay the link is connected to: an offer that
// names another address is dropped with a line naming it (escaped), and no
// datagram goes there; a name that resolves to the relay is taken.
TEST_F(LeafLinkTest, ServerUdpOffersNamingAnotherAddressAreDroppedAndNothingIsSentThere) {
    SkusPeer peer("--crypto 1 --password 00ff");
    ASSERT_GT(peer.port(), 0);
    UdpListener elsewhere("127.0.0.2");
    ASSERT_GT(elsewhere.port(), 0);
    TestRelay relay("--transport tls");
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::EngineNetworkingVpUdpStreaming policy;
    policy.enabled = true;
    startLink(clusterOf({member(relay.port(), false)}), &policy);
    ASSERT_TRUE(connected().is_object());

    const struct {
        std::string address;
        std::string shown;
    } refused[] = {
        {"127.0.0.2", "127.0.0.2"},
        {"evil\n\x1b[2J.example", "evil\\n\\x1b[2J.example"},
        {"127.0.0.1 ", "127.0.0.1 "},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.shown);
        const std::size_t from = log_.lines().size();
        ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 16}, {"json", udpOffer(elsewhere.port(), 7, r.address)}}));
        EXPECT_TRUE(loggedSince(log_, from,
                                "handleIncoming_serverMediaStreamingInfo - address \"" + r.shown +
                                    "\" is not the relay's (127.0.0.1) - offer dropped"))
            << recentLog();
    }
    // Taken: a name of the relay's address, towards the peer.
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 16}, {"json", udpOffer(peer.port(), 8, "localhost")}}));
    const json probe = peer.receive();
    ASSERT_FALSE(probe.contains("timeout")) << recentLog();
    EXPECT_EQ(probe["session"], 8);
    EXPECT_TRUE(logged("UDP streaming setup to 127.0.0.1:" + std::to_string(peer.port()) + " (session 8)"));
    EXPECT_EQ(timesLogged(log_, "UDP streaming setup to 127.0.0.1:"), 1u);
    EXPECT_FALSE(elsewhere.heardWithin(500));
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.message.find('\x1b'), std::string::npos) << line.message;
    }
}

// A relay that sends offers back to back gets at most one streamer a second
// out of the link, and the newest offer is the one the link ends up on. (The
// burst is as many offers as the link reads in a second: more are dropped
// unread.)
TEST_F(LeafLinkTest, BurstOfServerUdpOffersStartsFewStreamersAndTheNewestWins) {
    constexpr int kOffers = static_cast<int>(Leaf::kUnrequestedFramesPerSecond);
    SkusPeer peer("--crypto 1 --password 00ff");
    ASSERT_GT(peer.port(), 0);
    TestRelay relay("--transport tls");
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::EngineNetworkingVpUdpStreaming policy;
    policy.enabled = true;
    startLink(clusterOf({member(relay.port(), false)}), &policy);
    ASSERT_TRUE(connected().is_object());

    json batch = json::array();
    for (int session = 1; session <= kOffers; ++session) {
        batch.push_back({{"cmd", "send"}, {"op", 16}, {"json", udpOffer(peer.port(), session, "")}});
    }
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(relay.ok({{"cmd", "batch"}, {"actions", batch}}));
    std::vector<std::uint64_t> sessions;
    const std::string setup = "UDP streaming setup to 127.0.0.1:" + std::to_string(peer.port());
    std::size_t setups = timesLogged(log_, setup);
    while (sessions.empty() || sessions.back() != kOffers) {
        const json datagram = peer.receive();
        if (datagram.contains("timeout")) {
            // A loaded machine may take longer than one wait to go through
            // the burst, each streamer stopped before its first probe: that
            // is fine while the link keeps taking offers.
            const std::size_t now = timesLogged(log_, setup);
            ASSERT_GT(now, setups) << "no offer taken within a wait\n" << recentLog();
            setups = now;
            continue;
        }
        ASSERT_FALSE(datagram.contains("error")) << datagram.dump();
        const std::uint64_t session = datagram["session"];
        if (sessions.empty() || sessions.back() != session) {
            sessions.push_back(session);
        }
    }
    // The first offer is taken at once, the newest one when the second has
    // passed: at most one a second. A busy machine that reads the burst over
    // several seconds takes one in each of them. An offer's streamer starts
    // once its session is ready, unless a newer offer was taken meanwhile,
    // as the newest may be before the first one's keys are made on a busy
    // machine. (The line follows the streamer's start, which may be after
    // its first probe.)
    ASSERT_TRUE(logged(setup + " (session " + std::to_string(kOffers) + ")"));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sent).count();
    const std::size_t started = timesLogged(log_, "UDP streaming setup to 127.0.0.1:");
    EXPECT_LE(started, 2u + static_cast<std::size_t>(seconds)) << recentLog();
    EXPECT_TRUE(std::is_sorted(sessions.begin(), sessions.end()));
    EXPECT_LE(sessions.size(), started);
}

// A group that leaves waits until isOutboundQueueEmpty before its op 3: that
// covers stream messages not yet handed to a path and the datagrams of the
// shared-key UDP path, so the last datagrams are out before the
// unregistration.
TEST_F(LeafLinkTest, OutboundQueueCountsMessagesOnTheirWayAndTheUdpPath) {
    constexpr int kMessages = 50;
    SkusPeer peer("--crypto 1 --password 00ff");
    ASSERT_GT(peer.port(), 0);
    TestRelay relay(R"(--transport tls --script-json '{"firstServerToken": 41}')");
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::EngineNetworkingVpUdpStreaming policy;
    policy.enabled = true;
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}), &policy);
    ASSERT_TRUE(connected().is_object());
    StreamSink& sink = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&sink, "alpha")), 1);
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));
    ASSERT_TRUE(udpPathUp(relay, peer, 9, log_)) << recentLog();
    EXPECT_TRUE(leaf.isOutboundQueueEmpty());

    // The link's thread is kept in the stream's sink: the messages wait.
    sink.hold();
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(41, "hold")}}));
    ASSERT_TRUE(sink.waitUntilHeld());
    for (int i = 0; i < kMessages; ++i) {
        sendText(leaf, 1, std::string("m").append(std::to_string(i)));
    }
    EXPECT_FALSE(leaf.isOutboundQueueEmpty());
    sink.release();
    ASSERT_TRUE(testsupport::waitFor([&] { return leaf.isOutboundQueueEmpty(); }, kWaitMs));
    // Empty means sent: on loopback every datagram is already in the peer's
    // socket.
    int media = 0;
    while (media < kMessages) {
        const json d = peer.receive(0);
        ASSERT_FALSE(d.contains("timeout")) << media << " of " << kMessages << " datagrams had arrived";
        ASSERT_FALSE(d.contains("error")) << d.dump();
        if (d["op"] == 0) {
            EXPECT_EQ(d["payload"], hexOf(relaytest::wireFrame(9, 0, std::string("\0\x29", 2) + "m" +
                                                                         std::to_string(media))));
            ++media;
        }
    }
    leaf.unregisterStream(1);
    ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"3", 1}}}}));
    EXPECT_TRUE(relay.framesIn(9).empty());
}

// A relay can switch the link's paths at every frame (op 18 and 17 for the
// upload, stream data by UDP and by TLS in turn for the download): each
// switch line is written at most once per interval.
TEST_F(LeafLinkTest, RelayThatFlapsTheUdpPathGetsOneSwitchLinePerInterval) {
    constexpr int kFlaps = 300;
    constexpr int kDownloads = 10;
    SkusPeer peer("--crypto 1 --password 00ff");
    ASSERT_GT(peer.port(), 0);
    TestRelay relay(
        R"(--transport tls --script-json '{"firstServerToken": 41, "ops": {"17": "ignore", "18": "ignore"}}')");
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::EngineNetworkingVpUdpStreaming policy;
    policy.enabled = true;
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}), &policy);
    ASSERT_TRUE(connected().is_object());
    StreamSink& sink = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&sink, "alpha")), 1);
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));
    ASSERT_TRUE(udpPathUp(relay, peer, 9, log_)) << recentLog();
    skipLogInterval();
    const std::size_t from = log_.lines().size();

    json batch = json::array();
    for (int i = 0; i < kFlaps; ++i) {
        batch.push_back({{"cmd", "send"}, {"op", 18}});
        batch.push_back({{"cmd", "send"}, {"op", 17}});
    }
    ASSERT_TRUE(relay.ok({{"cmd", "batch"}, {"actions", batch}}));
    for (int i = 0; i < kDownloads; ++i) {
        const std::string frame = hexOf(relaytest::wireFrame(9, 0, std::string("\0\x29u", 3)));
        peer.send(0, static_cast<std::uint32_t>(2 + i), frame, 9);
        ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(41, "t")}}));
    }
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.messages.size() == 2 * kDownloads; })) << recentLog();
    const std::size_t reports = events_.size();
    leaf.sendRoundtripRequest();
    ASSERT_GE(events_.waitFor("roundtrip", nullptr, reports), 0);

    std::size_t uploadSwitches = 0;
    std::size_t downloadSwitches = 0;
    const auto lines = log_.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        uploadSwitches += lines[i].message.find("stream upload to vp switched") != std::string::npos ? 1 : 0;
        downloadSwitches += lines[i].message.find("stream download from vp switched") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(uploadSwitches, 1u) << recentLog();
    EXPECT_EQ(downloadSwitches, 1u) << recentLog();
}

// ---------------------------------------------------------------------------
// Two links through the relay in relay mode: the relay bridges the streams of
// one group (missionId and streamId) across its connections.

namespace {

// A second link of a test, stopped before its events and the sinks go.
struct OtherLink {
    std::unique_ptr<Leaf> leaf;
    ~OtherLink() {
        if (leaf != nullptr) {
            leaf->stop();
        }
    }
};

// A counter of the relay's stats, e.g. ("framesIn", "9") of connection
// `conn` (0: of the whole relay).
int relayCount(TestRelay& relay, int conn, const char* key, const char* op) {
    const json stats = relay.command({{"cmd", "stats"}});
    const json& scope = conn == 0 ? stats : stats["perConnection"][std::to_string(conn)];
    return scope.contains(key) ? scope[key].value(op, 0) : 0;
}

bool sinkHeard(StreamSink& sink, const std::string& text) {
    return sink.waitFor([&](const StreamSink& s) {
        return std::find(s.messages.begin(), s.messages.end(), bytesOf(text)) != s.messages.end();
    });
}

constexpr const char* kTcpPath = "TCP (multiplexed forwardStreamMessage)";
constexpr const char* kUdpPath = "UDP (SKU)";

}  // namespace

TEST_F(LeafLinkTest, TwoLinksInRelayModeCarryAGroupsStreamBothWaysWithTheReceiversTokens) {
    TestRelay relay(R"(--transport tls --script-json '{"bridge": true, "perConnection": )"
                    R"({"1": {"firstServerToken": 10}, "2": {"firstServerToken": 20}}}')");
    ASSERT_TRUE(relay.ready());
    Leaf& a = startLink(clusterOf({member(relay.port(), false)}));
    ASSERT_TRUE(connected().is_object());
    EventLog eventsB;
    OtherLink b{newLink(eventsB, clusterOf({member(relay.port(), false)}), nullptr)};
    ASSERT_GE(eventsB.waitFor("connected"), 0);

    StreamSink& sinkA = newSink();
    StreamSink& elsewhere = newSink();
    StreamSink& sinkB = newSink();
    ASSERT_EQ(a.registerStream(streamOf(&sinkA, "talk")), 1);
    ASSERT_EQ(a.registerStream(streamOf(&elsewhere, "elsewhere")), 2);
    ASSERT_EQ(b.leaf->registerStream(streamOf(&sinkB, "talk")), 1);
    for (StreamSink* sink : {&sinkA, &elsewhere, &sinkB}) {
        ASSERT_TRUE(sink->waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));
    }

    sendText(a, 1, "a-to-b");
    ASSERT_TRUE(sinkHeard(sinkB, "a-to-b")) << recentLog();
    sendText(*b.leaf, 1, "b-to-a");
    ASSERT_TRUE(sinkHeard(sinkA, "b-to-a")) << recentLog();
    // Up with the sender's token, down with the receiver's, by TLS.
    std::vector<std::pair<int, int>> up;
    for (const json& f : relay.framesIn(9)) {
        up.emplace_back(f["conn"].get<int>(), f["streamToken"].get<int>());
    }
    EXPECT_EQ(up, (std::vector<std::pair<int, int>>{{1, 10}, {2, 20}}));
    std::vector<std::pair<int, std::string>> down;
    for (const json& f : relay.events("frame")) {
        if (f["dir"] == "out" && f["header"]["op"] == 9) {
            down.emplace_back(f["conn"].get<int>(), f["hex"].get<std::string>().substr(20));
        }
    }
    EXPECT_EQ(down, (std::vector<std::pair<int, std::string>>{{2, streamPayloadHex(20, "a-to-b")},
                                                              {1, streamPayloadHex(10, "b-to-a")}}));

    // B leaves the group: A's data reaches nobody, and no stream of another
    // group or the sender itself ever heard any of it.
    b.leaf->unregisterStream(1);
    ASSERT_TRUE(relay.waitUntil({{"framesOut", {{"4", 1}}}}));
    sendText(a, 1, "to-nobody");
    ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"9", 3}}}}));
    const std::vector<json> bridged = relay.events("bridge");
    ASSERT_EQ(bridged.size(), 3u);
    EXPECT_EQ(bridged[2]["to"], json::array());
    EXPECT_EQ(bridged[2]["group"], json({"mission-1", "talk"}));
    std::lock_guard<std::mutex> lockA(sinkA.mutex);
    std::lock_guard<std::mutex> lockB(sinkB.mutex);
    std::lock_guard<std::mutex> lockE(elsewhere.mutex);
    EXPECT_EQ(sinkA.messages.size(), 1u);
    EXPECT_EQ(sinkB.messages.size(), 1u);
    EXPECT_TRUE(elsewhere.messages.empty());
}

// Two links through a relay in relay mode, both taking its UDP offers.
class LeafUdpPairTest : public LeafLinkTest {
protected:
    // Starts the fixture's link and a second one to `relay`, both taking its
    // UDP offers, and registers the stream "talk" on each; true once the
    // relay has accepted both (it bridges only the streams it registered).
    bool startPair(TestRelay& relay) {
        ConfigurationObjects::EngineNetworkingVpUdpStreaming policy;
        policy.enabled = true;
        first_ = &startLink(clusterOf({member(relay.port(), false)}), &policy);
        if (!connected().is_object()) {
            return false;
        }
        second_.leaf = newLink(secondEvents_, clusterOf({member(relay.port(), false)}), &policy);
        firstSink_ = &newSink();
        secondSink_ = &newSink();
        return secondEvents_.waitFor("connected") >= 0 && first_->registerStream(streamOf(firstSink_, "talk")) == 1 &&
               second_.leaf->registerStream(streamOf(secondSink_, "talk")) == 1 &&
               firstSink_->waitFor([](const StreamSink& s) { return !s.connects.empty(); }) &&
               secondSink_->waitFor([](const StreamSink& s) { return !s.connects.empty(); });
    }

    // A relay in relay mode whose UDP offers differ: AES with full IVs to
    // the first link, ChaCha20 with the IV pool to the second.
    static std::string twoCiphersRelay() {
        const std::string pepper(kKeyMaterialPepper);
        return R"(--transport tls --script-json '{"bridge": true, "perConnection": {)"
               R"("1": {"udp": {"cryptoType": 1, "bytesInIvField": 0, "pepper": ")" +
               pepper + R"("}},)"
                        R"("2": {"udp": {"cryptoType": 3, "bytesInIvField": 64, "pepper": ")" +
               pepper + R"("}}}}')";
    }

    // startPair, then waits until both links upload by UDP and each has
    // heard the other once.
    void startPairOnUdp(TestRelay& relay) {
        ASSERT_TRUE(relay.ready());
        ASSERT_TRUE(startPair(relay)) << recentLog();
        ASSERT_TRUE(relay.waitUntil({{"framesOut", {{"17", 2}}}})) << recentLog();
        const std::string toUdp = std::string("stream upload to vp switched from ") + kTcpPath + " to " + kUdpPath;
        ASSERT_TRUE(testsupport::waitFor([&] { return timesLogged(log_, toUdp) == 2; }, kWaitMs)) << recentLog();
        sendText(*first_, 1, "a-udp");
        ASSERT_TRUE(sinkHeard(*secondSink_, "a-udp")) << recentLog();
        sendText(*second_.leaf, 1, "b-udp");
        ASSERT_TRUE(sinkHeard(*firstSink_, "b-udp")) << recentLog();
    }

    static std::vector<std::vector<std::uint8_t>> messagesOf(StreamSink& sink) {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.messages;
    }
    // Once the talk's last message is heard: what `sink` heard since its
    // `before`-th message is the talk, each message once (in order unless
    // `anyOrder`: a talk that moves from one path to the other may overtake
    // itself), short of at most `mayLose` of it, and at most `mayCopy`
    // copies of earlier messages (forged ones, taken).
    void expectTalkHeard(StreamSink& sink, std::size_t before, const std::vector<std::vector<std::uint8_t>>& talk,
                         std::size_t mayLose, std::size_t mayCopy, bool anyOrder = false) {
        ASSERT_TRUE(sink.waitFor([&](const StreamSink& s) {
            return s.messages.size() > before &&
                   std::find(s.messages.begin() + static_cast<std::ptrdiff_t>(before), s.messages.end(),
                             talk.back()) != s.messages.end();
        })) << recentLog();
        const auto all = messagesOf(sink);
        const auto earlier = all.begin() + static_cast<std::ptrdiff_t>(before);
        std::vector<bool> seen(talk.size(), false);
        std::size_t heard = 0;
        std::size_t copies = 0;
        auto next = talk.begin();
        for (auto m = earlier; m != all.end(); ++m) {
            const auto at = std::find(anyOrder ? talk.begin() : next, talk.end(), *m);
            const auto index = static_cast<std::size_t>(at - talk.begin());
            if (at != talk.end() && !seen[index]) {
                seen[index] = true;
                next = at + 1;
                ++heard;
            } else {
                EXPECT_NE(std::find(all.begin(), earlier, *m), earlier) << "out of order, twice, or unknown";
                ++copies;
            }
        }
        EXPECT_LE(copies, mayCopy);
        EXPECT_GE(heard + mayLose, talk.size());
    }

    Leaf* first_ = nullptr;
    // Declared before the link that tells it.
    EventLog secondEvents_;
    OtherLink second_;
    StreamSink* firstSink_ = nullptr;
    StreamSink* secondSink_ = nullptr;
};

// Both links take the relay's UDP offer (AES with full IVs on one, ChaCha20
// with the IV pool on the other): traffic goes by UDP both ways; when the
// relay falls silent on UDP each link finds the path dead at housekeeping,
// tells the relay (op 18) and carries on by op 9 on TLS; when the relay
// answers again they come back (op 17) to UDP.
TEST_F(LeafUdpPairTest, TwoLinksThroughTheRelaySwitchFromUdpToTlsAndBackAsTheRelayFallsSilentAndReturns) {
    TestRelay relay(twoCiphersRelay());
    ASSERT_TRUE(relay.ready());
    ASSERT_TRUE(startPair(relay)) << recentLog();
    Leaf& a = *first_;
    OtherLink& b = second_;
    StreamSink& sinkA = *firstSink_;
    StreamSink& sinkB = *secondSink_;

    // Each link's path answers its probes, the link enables UDP and the
    // relay answers: both upload by UDP.
    ASSERT_TRUE(relay.waitUntil({{"framesOut", {{"17", 2}}}})) << recentLog();
    const std::string toUdp = std::string("stream upload to vp switched from ") + kTcpPath + " to " + kUdpPath;
    const std::string toTcp = std::string("stream upload to vp switched from ") + kUdpPath + " to " + kTcpPath;
    ASSERT_TRUE(testsupport::waitFor([&] { return timesLogged(log_, toUdp) == 2; }, kWaitMs)) << recentLog();
    sendText(a, 1, "a-udp");
    ASSERT_TRUE(sinkHeard(sinkB, "a-udp")) << recentLog();
    sendText(*b.leaf, 1, "b-udp");
    ASSERT_TRUE(sinkHeard(sinkA, "b-udp")) << recentLog();
    for (int conn : {1, 2}) {
        EXPECT_GE(relayCount(relay, conn, "udpIn", "0"), 1) << conn;
        EXPECT_GE(relayCount(relay, conn, "udpOut", "0"), 1) << conn;
    }
    EXPECT_EQ(relayCount(relay, 0, "framesIn", "9"), 0);
    EXPECT_EQ(relayCount(relay, 0, "framesOut", "9"), 0);
    EXPECT_TRUE(log_.mentions(std::string("stream download from vp using ") + kUdpPath));
    // The path's switches are written at most once per interval.
    skipLogInterval();

    // Silent: the relay drops every datagram and forwards by TLS. Each link
    // keeps sending; its housekeeping finds no reception for more than the
    // keepalive interval plus grace and moves its upload to TLS.
    ASSERT_TRUE(relay.ok({{"cmd", "udp"}, {"silent", true}}));
    const auto silentAt = std::chrono::steady_clock::now();
    int sent = 0;
    auto keepTalking = [&] {
        a.performHouseKeeping();
        b.leaf->performHouseKeeping();
        if (++sent % 10 == 0) {
            sendText(a, 1, "a-" + std::to_string(sent));
            sendText(*b.leaf, 1, "b-" + std::to_string(sent));
        }
    };
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            keepTalking();
            return relayCount(relay, 1, "framesIn", "9") > 0 && relayCount(relay, 2, "framesIn", "9") > 0;
        },
        kWaitMs))
        << recentLog();
    const auto fallbackMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - silentAt).count();
    EXPECT_EQ(timesLogged(log_, "clearing internal liveness, sending probe"), 2u) << recentLog();
    EXPECT_EQ(timesLogged(log_, toTcp), 2u);
    EXPECT_TRUE(relay.waitUntil({{"framesIn", {{"18", 2}}}})) << recentLog();
    std::printf("fallback to TLS %lld ms after the relay fell silent (keepalive 5 s)\n",
                static_cast<long long>(fallbackMs));
    sendText(a, 1, "a-tls");
    ASSERT_TRUE(sinkHeard(sinkB, "a-tls")) << recentLog();
    sendText(*b.leaf, 1, "b-tls");
    ASSERT_TRUE(sinkHeard(sinkA, "b-tls")) << recentLog();
    EXPECT_TRUE(log_.mentions(std::string("stream download from vp switched from ") + kUdpPath + " to " + kTcpPath));
    skipLogInterval();

    // Back: the links' probes are answered again and both return to UDP.
    ASSERT_TRUE(relay.ok({{"cmd", "udp"}, {"silent", false}}));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            keepTalking();
            return timesLogged(log_, toUdp) == 4;
        },
        kWaitMs))
        << recentLog();
    EXPECT_EQ(relayCount(relay, 0, "framesIn", "17"), 4);
    // Every TLS frame written before is read once the round trip is answered.
    const std::size_t roundtripsA = events_.size();
    const std::size_t roundtripsB = secondEvents_.size();
    a.sendRoundtripRequest();
    b.leaf->sendRoundtripRequest();
    ASSERT_GE(events_.waitFor("roundtrip", nullptr, roundtripsA), 0);
    ASSERT_GE(secondEvents_.waitFor("roundtrip", nullptr, roundtripsB), 0);
    const int tlsIn = relayCount(relay, 0, "framesIn", "9");
    const int udpIn = relayCount(relay, 0, "udpIn", "0");
    sendText(a, 1, "a-udp-again");
    ASSERT_TRUE(sinkHeard(sinkB, "a-udp-again")) << recentLog();
    sendText(*b.leaf, 1, "b-udp-again");
    ASSERT_TRUE(sinkHeard(sinkA, "b-udp-again")) << recentLog();
    EXPECT_EQ(relayCount(relay, 0, "framesIn", "9"), tlsIn);
    EXPECT_EQ(relayCount(relay, 0, "udpIn", "0"), udpIn + 2);
}

// A forged datagram reaching each link mid-talk: a copy of the relay's last
// datagram to it with IV or cipher-text bits flipped, which moves its
// counter without the key (nothing in a datagram is authenticated). AES with
// full IVs on one link, ChaCha20 with the IV pool on the other: the forms
// such a flip can forge. A far jump (2^30) is held and costs only itself:
// the talk after it is heard whole. A small one (16 ahead) is taken like the
// relay's own, and costs at most the relay's datagram with its counter: the
// ones it skipped are heard all the same. All of it by UDP, and neither
// path is left.
TEST_F(LeafUdpPairTest, AForgedDatagramMidTalkCostsAtMostTheRelaysDatagramWithItsCounter) {
    constexpr int kPackets = 20;
    TestRelay relay(twoCiphersRelay());
    ASSERT_NO_FATAL_FAILURE(startPairOnUdp(relay));
    Leaf& a = *first_;
    Leaf& b = *second_.leaf;

    const struct {
        const char* name;
        nlohmann::json forge;
        std::size_t mayLose;
    } rounds[] = {
        {"far", {{"offset", 11}, {"mask", 64}}, 0},
        {"small", {{"jump", 16}}, 1},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        const std::size_t heardByA = messagesOf(*firstSink_).size();
        const std::size_t heardByB = messagesOf(*secondSink_).size();
        for (int conn : {1, 2}) {
            nlohmann::json forge = round.forge;
            forge["cmd"] = "udpForge";
            forge["conn"] = conn;
            ASSERT_TRUE(relay.ok(forge)) << conn;
        }
        std::vector<std::vector<std::uint8_t>> fromA;
        std::vector<std::vector<std::uint8_t>> fromB;
        for (int i = 0; i < kPackets; ++i) {
            const std::string tone = std::string("-") + round.name + "-tone-" + std::to_string(i);
            fromA.push_back(bytesOf("a" + tone));
            sendText(a, 1, "a" + tone);
            fromB.push_back(bytesOf("b" + tone));
            sendText(b, 1, "b" + tone);
        }
        // What came since the forgery is the talk, short of at most
        // `mayLose` of it, and at most one copy of an earlier message (the
        // forged one, taken when near).
        expectTalkHeard(*secondSink_, heardByB, fromA, round.mayLose, 1);
        expectTalkHeard(*firstSink_, heardByA, fromB, round.mayLose, 1);
    }
    EXPECT_EQ(timesLogged(log_, "SKU UDP ctr jump held"), 2u) << recentLog();
    EXPECT_EQ(relayCount(relay, 0, "framesOut", "9"), 0) << "stream data went down by TLS";
    EXPECT_EQ(relayCount(relay, 0, "framesIn", "18"), 0) << "a link left its path";
    EXPECT_EQ(relay.command({{"cmd", "stats"}}).value("udpForged", 0), 4);
}

// Forged pairs (copies of the relay's last two datagrams to each link, sent
// back to back, their counters 30 ahead: they confirm each other) are taken;
// when the relay's counter comes to theirs, its datagrams with those
// counters are refused as taken, and each link leaves its UDP path with op
// 18 at once: the relay sends the rest down by TLS, and the talk is heard,
// short of at most those two datagrams per link. The copies are
// marked (their frames' version byte flipped too), so what they deliver is
// dropped by the link. The talk's first part takes the relay's counters
// past the pairs'; its rest is sent once both links have left, since a
// talk sent at once may all be on its way by UDP before the op 18 arrive.
TEST_F(LeafUdpPairTest, ForgedPairsThatTakeTheRelaysCountersMakeEachLinkLeaveItsPathAndTheTalkGoesOn) {
    constexpr int kPackets = 60;
    constexpr int kBeforeLeaving = 40;
    TestRelay relay(twoCiphersRelay());
    ASSERT_NO_FATAL_FAILURE(startPairOnUdp(relay));
    Leaf& a = *first_;
    Leaf& b = *second_.leaf;

    const std::size_t heardByA = messagesOf(*firstSink_).size();
    const std::size_t heardByB = messagesOf(*secondSink_).size();
    for (int conn : {1, 2}) {
        ASSERT_TRUE(relay.ok({{"cmd", "udpForge"}, {"conn", conn}, {"jump", 30}, {"pair", true}, {"mark", true}}))
            << conn;
    }
    std::vector<std::vector<std::uint8_t>> fromA;
    std::vector<std::vector<std::uint8_t>> fromB;
    for (int i = 0; i < kPackets; ++i) {
        if (i == kBeforeLeaving) {
            ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"18", 2}}}})) << recentLog();
        }
        const std::string tone = "-tone-" + std::to_string(i);
        fromA.push_back(bytesOf("a" + tone));
        sendText(a, 1, "a" + tone);
        fromB.push_back(bytesOf("b" + tone));
        sendText(b, 1, "b" + tone);
    }
    expectTalkHeard(*secondSink_, heardByB, fromA, 2, 0, true);
    expectTalkHeard(*firstSink_, heardByA, fromB, 2, 0, true);
    EXPECT_EQ(timesLogged(log_, "of the relay's was taken before, the second such within 30 s"), 2u) << recentLog();
    for (int conn : {1, 2}) {
        EXPECT_EQ(relayCount(relay, conn, "framesIn", "18"), 1) << conn << " did not leave its path";
    }
    EXPECT_GT(relayCount(relay, 0, "framesOut", "9"), 0) << "no stream data went down by TLS";
}

// The relay's UDP side falls silent without the relay noticing, as behind a
// path that stopped carrying datagrams while the sockets stay open: it keeps
// forwarding by UDP to each link whose path is up by the link's op 17 and
// 18. Each link that finds its path dead at housekeeping leaves it with op 18
// at once, so a talk that starts after that reaches the listener whole, by
// TLS, and nothing of it is lost on the path the listener left.
TEST_F(LeafUdpPairTest, ATalkAfterThePathWentSilentReachesTheListenerWholeOverTheConnection) {
    constexpr int kPackets = 50;
    TestRelay relay(R"(--transport tls --script-json '{"bridge": true, "udp": {"pepper": ")" +
                    std::string(kKeyMaterialPepper) + R"("}}')");
    ASSERT_TRUE(relay.ready());
    ASSERT_TRUE(startPair(relay)) << recentLog();
    Leaf& talker = *first_;
    Leaf& listener = *second_.leaf;
    StreamSink& listenerSink = *secondSink_;
    ASSERT_TRUE(relay.waitUntil({{"framesOut", {{"17", 2}}}})) << recentLog();

    ASSERT_TRUE(relay.ok({{"cmd", "udp"}, {"silent", true}, {"unnoticed", true}}));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            talker.performHouseKeeping();
            listener.performHouseKeeping();
            return timesLogged(log_, "clearing internal liveness, sending probe") == 2;
        },
        kWaitMs))
        << recentLog();
    EXPECT_TRUE(relay.waitUntil({{"framesIn", {{"18", 2}}}})) << "no link left the path\n" << recentLog();

    std::vector<std::vector<std::uint8_t>> tone;
    for (int i = 0; i < kPackets; ++i) {
        tone.push_back(bytesOf("tone-" + std::to_string(i)));
        sendText(talker, 1, "tone-" + std::to_string(i));
    }
    EXPECT_TRUE(listenerSink.waitFor([&](const StreamSink& s) { return s.messages == tone; }))
        << listenerSink.messages.size() << " of " << kPackets << " heard; " << relay.command({{"cmd", "stats"}}).dump();
    EXPECT_EQ(relay.command({{"cmd", "stats"}}).value("udpLost", -1), 0);
}

// The relay's UDP port closes under a link uploading by UDP. Closed for about
// 2 s: the link sends op 18, and the new sockets it sets up meet the closed
// port until it opens again, when the path comes back with op 17. Closed for
// good: after four sockets in a row the link gives the path up with its line
// and another op 18, and sends no datagram more; a new offer brings UDP back.
TEST_F(LeafLinkTest, ClosedUdpPortOfTheRelayIsRetriedThenGivenUpUntilTheRelayOffersAgain) {
    TestRelay relay(R"(--transport tls --script-json '{"firstServerToken": 41, "udp": {}}')");
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::EngineNetworkingVpUdpStreaming policy;
    policy.enabled = true;
    Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}), &policy);
    ASSERT_TRUE(connected().is_object());
    StreamSink& sink = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&sink, "alpha")), 1);
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));
    const auto uploadsUntil = [&](const std::function<bool()>& done) {
        return testsupport::waitFor([&] {
            sendText(leaf, 1, "tone");
            leaf.performHouseKeeping();
            return done();
        });
    };
    const auto enables = [&] { return relayCount(relay, 0, "framesIn", "17"); };
    const auto disables = [&] { return relayCount(relay, 0, "framesIn", "18"); };
    ASSERT_TRUE(uploadsUntil([&] { return enables() == 1 && relayCount(relay, 0, "udpIn", "0") >= 1; }))
        << recentLog();

    ASSERT_TRUE(relay.ok({{"cmd", "udpPort"}, {"open", false}}));
    ASSERT_TRUE(uploadsUntil([&] { return disables() == 1; })) << recentLog();
    // A new socket meets the closed port too, then the port opens again.
    const auto failedSockets = [&] {
        return timesLogged(log_, "socket exception - exiting read loop") +
               timesLogged(log_, "send failed - exiting read loop");
    };
    ASSERT_TRUE(uploadsUntil([&] { return failedSockets() >= 2; })) << recentLog();
    ASSERT_TRUE(relay.ok({{"cmd", "udpPort"}, {"open", true}}));
    ASSERT_TRUE(uploadsUntil([&] { return enables() == 2; })) << "the path never came back\n" << recentLog();
    EXPECT_FALSE(log_.mentions("UDP path given up"));

    ASSERT_TRUE(relay.ok({{"cmd", "udpPort"}, {"open", false}}));
    ASSERT_TRUE(uploadsUntil([&] { return log_.mentions("UDP path given up: 4 sockets in a row failed"); }))
        << recentLog();
    EXPECT_TRUE(relay.waitUntil({{"framesIn", {{"18", 3}}}})) << recentLog();
    EXPECT_EQ(enables(), 2);
    ASSERT_TRUE(relay.ok({{"cmd", "udpPort"}, {"open", true}}));
    sendText(leaf, 1, "by-tls");
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) {
        return std::find(s.messages.begin(), s.messages.end(), bytesOf("by-tls")) != s.messages.end();
    })) << recentLog();

    ASSERT_TRUE(relay.ok({{"cmd", "udpOffer"}}));
    ASSERT_TRUE(uploadsUntil([&] { return enables() == 3; })) << recentLog();
}

// Links that take the relay's UDP offers with the offer hooks of a test.
class LeafOfferTest : public LeafLinkTest {
protected:
    // Starts a link to `relay` that takes UDP offers, with `hooks`, and
    // registers the stream "alpha" on it: its sink once the relay accepted
    // it, null when a step failed.
    StreamSink* startOfferLink(TestRelay& relay, const Leaf::OfferHooks& hooks) {
        ConfigurationObjects::EngineNetworkingVpUdpStreaming policy;
        policy.enabled = true;
        Leaf& leaf = startLink(clusterOf({member(relay.port(), false)}), &policy, false, &hooks);
        StreamSink& sink = newSink();
        const bool accepted = connected().is_object() && leaf.registerStream(streamOf(&sink, "alpha")) == 1 &&
                              sink.waitFor([](const StreamSink& s) { return s.connects.size() == 1; });
        return accepted ? &sink : nullptr;
    }

    // Sends the next of "tone-0", "tone-1", ... on "alpha" and runs the
    // link's housekeeping, again and again until `done`; talked_ counts the
    // messages sent.
    bool talkUntil(const std::function<bool()>& done) {
        return testsupport::waitFor([&] {
            sendText(*leaf_, 1, "tone-" + std::to_string(talked_++));
            leaf_->performHouseKeeping();
            return done();
        });
    }
    // Talks until the relay's op 17 answered the link's (the first) and an
    // upload came by UDP.
    bool talkUntilUpByUdp(TestRelay& relay) {
        return talkUntil(
            [&] { return relayCount(relay, 0, "framesIn", "17") == 1 && relayCount(relay, 0, "udpIn", "0") >= 1; });
    }

    int talked_ = 0;
};

// The address an offer names is looked up off the link's thread: while the
// lookup hangs the link carries stream data both ways, and a newer offer is
// taken without waiting for it (within the second the link leaves between
// offers). The answer that comes late is dropped.
TEST_F(LeafOfferTest, SlowLookupOfAnOfferedAddressHoldsNothingAndTheNewestOfferWins) {
    ShutGate gate(slowLookups);
    const int lookups = slowLookups.entered();
    SkusPeer peer("--crypto 1 --password 00ff");
    ASSERT_GT(peer.port(), 0);
    TestRelay relay(R"(--transport tls --script-json '{"firstServerToken": 41}')");
    ASSERT_TRUE(relay.ready());
    Leaf::OfferHooks hooks;
    hooks.lookup = &gatedLookup;
    hooks.lookupTimeoutMs = 4 * kWaitMs;  // only the gate ends the lookup
    StreamSink* sink = startOfferLink(relay, hooks);
    ASSERT_NE(sink, nullptr) << recentLog();

    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 16}, {"json", udpOffer(peer.port(), 21, "slow.example")}}));
    ASSERT_TRUE(slowLookups.waitUntilEntered(lookups + 1)) << recentLog();
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(41, "down")}}));
    ASSERT_TRUE(sink->waitFor([](const StreamSink& s) { return s.messages.size() == 1; })) << recentLog();
    sendText(*leaf_, 1, "up");
    ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"9", 1}}}})) << recentLog();

    const std::string setup = "UDP streaming setup to 127.0.0.1:" + std::to_string(peer.port());
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 16}, {"json", udpOffer(peer.port(), 22, "")}}));
    ASSERT_TRUE(logged(setup + " (session 22)")) << recentLog();
    slowLookups.open();
    ASSERT_TRUE(slowLookups.waitUntilLeft(lookups + 1));
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 16}, {"json", udpOffer(peer.port(), 23, "")}}));
    std::vector<std::uint64_t> sessions;
    while (sessions.empty() || sessions.back() != 23) {
        const json d = peer.receive();
        ASSERT_FALSE(d.contains("timeout")) << recentLog();
        ASSERT_FALSE(d.contains("error")) << d.dump();
        if (sessions.empty() || sessions.back() != d["session"]) {
            sessions.push_back(d["session"]);
        }
    }
    EXPECT_EQ(sessions, (std::vector<std::uint64_t>{22, 23}));
    EXPECT_FALSE(log_.mentions("(session 21)")) << recentLog();
    EXPECT_FALSE(log_.mentions("slow.example")) << recentLog();
}

// An offered session is prepared (key, IV pool) off the link's thread, and
// stream data goes over the connection until it is ready, then by UDP: on
// the first offer, and on a second one, which ends the first session at
// once (op 18) rather than sending on it while the new one is made.
TEST_F(LeafOfferTest, StreamDataGoesOverTheConnectionWhileAnOfferedSessionIsPrepared) {
    const std::string password = "00112233445566778899aabbccddeeff";
    SkusPeer peer("--crypto 2 --password " + password + " --iv-bytes 64 --pepper " + std::string(kKeyMaterialPepper));
    ASSERT_GT(peer.port(), 0);
    TestRelay relay(R"(--transport tls --script-json '{"firstServerToken": 41}')");
    ASSERT_TRUE(relay.ready());
    Leaf::OfferHooks hooks;
    hooks.beforeSessionPreparation = &gatedPreparation;
    ASSERT_NE(startOfferLink(relay, hooks), nullptr) << recentLog();
    Leaf& leaf = *leaf_;

    int enables = 0;
    for (const std::uint64_t session : {31u, 32u}) {
        SCOPED_TRACE(session);
        ShutGate gate(preparations);
        const int prepared = preparations.entered();
        const json offer = {{"cryptoType", 2},        {"sessionId", session},    {"keepaliveIntervalSecs", 15},
                            {"port", peer.port()},    {"bytesInIvField", 64},    {"lastCtr", 500},
                            {"address", "127.0.0.1"}, {"streamingPwd", password}};
        ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 16}, {"json", offer}}));
        ASSERT_TRUE(preparations.waitUntilEntered(prepared + 1)) << recentLog();
        // While the session is made, stream data goes by the connection.
        const int overTls = relayCount(relay, 0, "framesIn", "9");
        for (int i = 0; i < 3; ++i) {
            sendText(leaf, 1, "while-preparing-" + std::to_string(i));
        }
        ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"9", overTls + 3}}}})) << recentLog();
        EXPECT_EQ(relay.framesIn(9).back()["hex"].get<std::string>().substr(20),
                  streamPayloadHex(41, "while-preparing-2"));
        if (session == 32u) {
            EXPECT_GE(relayCount(relay, 0, "framesIn", "18"), 1) << "the first session's path was not ended";
        }

        preparations.open();
        json probe = json::object();
        while (probe.value("op", -1) != 1 || probe["session"] != session) {
            probe = peer.receive();
            ASSERT_FALSE(probe.contains("timeout")) << recentLog();
            ASSERT_FALSE(probe.contains("error")) << probe.dump();
        }
        peer.send(2, 1, probe["payload"].get<std::string>(), session);
        ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"17", ++enables}}}})) << recentLog();
        // Then by UDP, once the relay's op 17 is in.
        ASSERT_TRUE(testsupport::waitFor([&] {
            sendText(leaf, 1, "by-udp");
            for (json d = peer.receive(50); !d.contains("timeout"); d = peer.receive(0)) {
                if (d.value("op", -1) == 0 && d["session"] == session) {
                    return true;
                }
            }
            return false;
        })) << recentLog();
    }
}

// A relay that offers a new UDP session while the link talks by UDP gets
// every packet of the talk: by the old session (what the link had queued on
// it still leaves when it ends), by the connection while the new session is
// made, then by the new session. The link's thread is held while a burst is
// queued and the offer comes, so that the offer lands right behind it; and
// each offer comes a second after the link set the last one up, since it
// takes at most one a second and would otherwise take it later.
TEST_F(LeafOfferTest, ANewUdpSessionOfferedMidTalkLosesNoPacket) {
    constexpr int kOffers = 2;
    constexpr int kBurst = 100;
    constexpr auto kOfferInterval = std::chrono::milliseconds(1100);
    TestRelay relay(R"(--transport tls --quiet-stream --script-json '{"firstServerToken": 41, "udp": {}}')");
    ASSERT_TRUE(relay.ready());
    StreamSink* held = startOfferLink(relay, {});
    ASSERT_NE(held, nullptr) << recentLog();
    StreamSink& sink = *held;
    Leaf& leaf = *leaf_;
    int& sent = talked_;
    const auto enables = [&] { return relayCount(relay, 0, "framesIn", "17"); };
    const auto arrived = [&] { return relayCount(relay, 0, "udpIn", "0") + relayCount(relay, 0, "framesIn", "9"); };
    const auto setUp = [&] { return timesLogged(log_, "UDP streaming setup to"); };
    ASSERT_TRUE(talkUntilUpByUdp(relay)) << recentLog();
    ASSERT_EQ(setUp(), 1u);
    auto setUpSeen = std::chrono::steady_clock::now();

    for (int offer = 1; offer <= kOffers; ++offer) {
        SCOPED_TRACE(offer);
        ASSERT_TRUE(testsupport::waitFor([&] { return arrived() == sent; })) << arrived() << " of " << sent;
        sink.hold();
        ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 9}, {"hex", streamPayloadHex(41, "hold")}}));
        ASSERT_TRUE(sink.waitUntilHeld());
        for (int i = 0; i < kBurst; ++i) {
            sendText(leaf, 1, "tone-" + std::to_string(sent++));
        }
        ASSERT_TRUE(testsupport::waitFor([&] { return std::chrono::steady_clock::now() > setUpSeen + kOfferInterval; }));
        ASSERT_TRUE(relay.ok({{"cmd", "udpOffer"}}));
        sink.release();
        ASSERT_TRUE(talkUntil([&] { return enables() == offer + 1; })) << recentLog();
        ASSERT_EQ(setUp(), static_cast<std::size_t>(offer + 1));
        setUpSeen = std::chrono::steady_clock::now();
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return arrived() == sent; }))
        << arrived() << " of " << sent << " packets reached the relay; " << relay.command({{"cmd", "stats"}}).dump();
    EXPECT_EQ(arrived(), sent);
}

// The link never waits for the threads of a session it leaves, which a
// loaded machine (or the pause between two sockets) may hold up as they
// end: here the old session's reader is held as it tells the link its path
// went down, and stream data goes over the connection meanwhile. The new
// session starts only once the old one has ended, so the relay reads the
// old path's op 18 before the new path's op 17.
TEST_F(LeafOfferTest, UploadsGoOnWhileTheSessionTheLinkLeftEnds) {
    TestRelay relay(R"(--transport tls --script-json '{"firstServerToken": 41, "udp": {}}')");
    ASSERT_TRUE(relay.ready());
    Leaf::OfferHooks hooks;
    hooks.whileUdpPathGoesDown = &gatedPathDown;
    ASSERT_NE(startOfferLink(relay, hooks), nullptr) << recentLog();
    Leaf& leaf = *leaf_;
    ASSERT_TRUE(talkUntilUpByUdp(relay)) << recentLog();

    {
        ShutGate gate(pathDowns);
        const int downs = pathDowns.entered();
        ASSERT_TRUE(relay.ok({{"cmd", "udpOffer"}}));
        ASSERT_TRUE(pathDowns.waitUntilEntered(downs + 1)) << recentLog();
        const int overStream = relayCount(relay, 0, "framesIn", "9");
        for (int i = 0; i < 3; ++i) {
            sendText(leaf, 1, "while-ending-" + std::to_string(i));
        }
        ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"9", overStream + 3}}}})) << recentLog();
        EXPECT_EQ(relay.framesIn(9).back()["hex"].get<std::string>().substr(20),
                  streamPayloadHex(41, "while-ending-2"));
    }
    ASSERT_TRUE(talkUntil([&] { return relayCount(relay, 0, "framesIn", "17") == 2; })) << recentLog();
    std::vector<int> switches;
    for (const json& frame : relay.events("frame")) {
        const int op = frame["header"].value("op", -1);
        if (frame.value("dir", "") == "in" && (op == 17 || op == 18)) {
            switches.push_back(op);
        }
    }
    EXPECT_EQ(switches, (std::vector<int>{17, 18, 17}));
    // Then by UDP on the new session.
    const int byUdp = relayCount(relay, 0, "udpIn", "0");
    EXPECT_TRUE(talkUntil([&] { return relayCount(relay, 0, "udpIn", "0") > byUdp; })) << recentLog();
}

// ---------------------------------------------------------------------------
// QUIC members, against quic_peer in its relay mode

namespace {

// quic_peer (tests/net) with the test certificates; its lines are read once
// it ended (its last connection closed, or its lifetime over). One still
// running when it goes is ended then: a silent one serves no connection, and
// its lifetime only bounds a hung test.
class QuicRelay {
public:
    explicit QuicRelay(const std::string& arguments, const std::string& serverCertificate = "server") {
        const std::string command =
            "exec env -u SSLKEYLOGFILE " + shellQuote(testpaths::kQuicPeerProgram) + " --cert " +
            shellQuote(testsupport::relayCertificateFile(serverCertificate + ".pem")) + " --key " +
            shellQuote(testsupport::relayCertificateFile(serverCertificate + ".key")) + " --ca " +
            shellQuote(testsupport::relayCertificateFile("ca.pem")) + " " + arguments;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        output_ = fdopen(out[0], "r");
        char line[512];
        if (output_ != nullptr && fgets(line, sizeof(line), output_) != nullptr &&
            std::strncmp(line, "ready ", 6) == 0) {
            port_ = std::atoi(line + 6);
        }
    }
    ~QuicRelay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
        }
        finish();
    }
    QuicRelay(const QuicRelay&) = delete;
    QuicRelay& operator=(const QuicRelay&) = delete;

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }

    // The rest of every line starting with `key` and a blank.
    std::vector<std::string> values(const std::string& key) {
        finish();
        std::vector<std::string> found;
        for (const std::string& line : lines_) {
            if (line.rfind(key + " ", 0) == 0) {
                found.push_back(line.substr(key.size() + 1));
            }
        }
        return found;
    }

private:
    // Waits for the program to end, keeping the lines it printed.
    void finish() {
        if (output_ != nullptr) {
            char line[4096];
            while (fgets(line, sizeof(line), output_) != nullptr) {
                std::string text = line;
                if (!text.empty() && text.back() == '\n') {
                    text.pop_back();
                }
                lines_.push_back(text);
            }
            std::fclose(output_);
            output_ = nullptr;
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    FILE* output_ = nullptr;
    int port_ = 0;
    std::vector<std::string> lines_;
};

// quic_peer's --lifetime-ms for a peer the test needs until it is done.
std::string quicLifetime(int ms = kWaitMs) {
    return " --lifetime-ms " + std::to_string(ms);
}

ConfigurationObjects::Veskapoint quicMember(ConfigurationObjects::Veskapoint m) {
    m.protocol = ConfigurationObjects::vppQuic;
    return m;
}

}  // namespace

TEST_F(LeafLinkTest, QuicLinkConnectsReportsARoundTripAndCarriesStreamFramesIntact) {
    QuicRelay relay("--mode relay" + quicLifetime());
    ASSERT_TRUE(relay.ready());
    Leaf& leaf = startLink(clusterOf({quicMember(member(relay.port(), false))}));

    const json detail = connected();
    ASSERT_TRUE(detail.is_object()) << recentLog();
    EXPECT_EQ(detail["protocol"], "quic");
    EXPECT_EQ(detail["port"], relay.port());
    EXPECT_TRUE(detail["connectMs"].is_number_unsigned());
    EXPECT_TRUE(
        log_.mentions("connected vp QUIC to quic://127.0.0.1:" + std::to_string(relay.port()) + " (127.0.0.1)"));
    EXPECT_TRUE(log_.mentions("far-end QUIC certificate:"));

    leaf.sendRoundtripRequest();
    const long report = events_.waitFor("roundtrip");
    ASSERT_GE(report, 0) << recentLog();
    EXPECT_EQ(events_.at(report).detail["protocol"], "quic");
    EXPECT_TRUE(events_.at(report).detail["rtMs"].is_number_unsigned());

    // 300 KB of stream messages, each different, come back by the relay's token in order.
    StreamSink& sink = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&sink, "alpha")), 1);
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));
    std::vector<std::string> sent;
    for (int i = 0; i < 10; ++i) {
        std::string text(30000, '\0');
        for (std::size_t j = 0; j < text.size(); ++j) {
            text[j] = static_cast<char>((j * 7 + static_cast<std::size_t>(i) * 31) & 0xFF);
        }
        sendText(leaf, 1, text);
        sent.push_back(std::move(text));
    }
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.messages.size() == 10; })) << recentLog();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(sink.messages[i] == bytesOf(sent[i])) << "message " << i;
    }
    const std::vector<std::uint8_t> material = leaf.keyingMaterial();
    leaf_->stop();
    leaf_.reset();

    // The relay read the hello and the round trip, derived the same keying
    // material, and was told when the link went.
    EXPECT_EQ(relay.values("alpn"), std::vector<std::string>{"vkl-veskapoint-v1"});
    EXPECT_EQ(relay.values("exporter"), std::vector<std::string>{hexOf(material)});
    // The transport parameters docs/relay-protocol.md gives relays.
    EXPECT_EQ(relay.values("client-params"),
              std::vector<std::string>{
                  "initial_max_data=1048576 initial_max_stream_data_bidi_local=262144 "
                  "initial_max_stream_data_bidi_remote=0 initial_max_stream_data_uni=0 initial_max_streams_bidi=0 "
                  "initial_max_streams_uni=0 max_idle_timeout=30000 max_udp_payload_size=65527 ack_delay_exponent=3 "
                  "max_ack_delay=25 active_connection_id_limit=2 disable_active_migration=1 "
                  "max_datagram_frame_size=0"});
    const std::vector<std::string> frames = relay.values("frame");
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].rfind("19 0 {\"capabilities\":", 0), 0u) << frames[0];
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const std::string& f) { return f.rfind("10 ", 0) == 0; }),
              1);
    EXPECT_EQ(relay.values("end"), std::vector<std::string>{"client closed, error 0"});
}

TEST_F(LeafLinkTest, QuicServersThatStaySilentOrCannotBeTrustedAreRefused) {
    const struct {
        const char* name;
        const char* mode;
        const char* certificate;
        const char* line;  // followed by the port
    } cases[] = {
        {"silent", "silent", "server", "QUIC SSL_connect() timeout for quic://127.0.0.1:"},
        {"foreign CA", "relay", "selfsigned", "QUIC SSL_connect() failed for quic://127.0.0.1:"},
        {"other host name", "relay", "wrongname", "QUIC SSL_connect() failed for quic://127.0.0.1:"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        QuicRelay relay(std::string("--mode ") + k.mode + quicLifetime(), k.certificate);
        ASSERT_TRUE(relay.ready());
        const std::size_t before = events_.size();
        const std::size_t linesBefore = log_.lines().size();
        ConfigurationObjects::Veskapoint m = quicMember(member(relay.port(), false));
        // The silent relay is timed by this; the others must fail on their
        // certificate, however long the handshake takes on a busy core.
        const bool silent = std::string(k.name) == "silent";
        m.connectionTimeoutSecs = silent ? 1 : kHangLimitSecs;
        startLink(clusterOf({m}));
        const std::string line = k.line + std::to_string(relay.port());
        ASSERT_TRUE(loggedSince(log_, linesBefore, line)) << recentLog();
        // The attempt ends like a failed TLS handshake: a short pause, no security pause.
        EXPECT_GE(events_.waitFor("pausing", withReason(2), before), 0);
        EXPECT_EQ(events_.waitFor("connected", nullptr, before, 0), -1);
        EXPECT_FALSE(log_.mentions("security error detected"));
        if (silent) {
            // Timed by the member's connection time-out (1 s), not the
            // cluster's (a minute), on the link's own clock.
            const long ms = loggedAfterMs(line);
            EXPECT_GE(ms, 1000);
            EXPECT_LT(ms, kPromptStopMs);
        } else {
            EXPECT_TRUE(log_.mentions(line + ", rc=-1, sslErr=1, openssl=")) << recentLog();
        }
        leaf_->stop();
        leaf_.reset();
    }
}

TEST_F(LeafLinkTest, QuicMemberIsNotAvailableInFipsModeAndPausesAsASecurityError) {
    // Nothing may reach it while it runs.
    QuicRelay relay("--mode relay --lifetime-ms 6000");
    ASSERT_TRUE(relay.ready());
    startLink(clusterOf({quicMember(member(relay.port(), false))}), nullptr, true);
    const long pause = events_.waitFor("pausing", withReason(2));
    ASSERT_GE(pause, 0);
    const long ms = events_.at(pause).detail.value("msToNextConnectionAttempt", -1L);
    EXPECT_GE(ms, 15000);
    EXPECT_LE(ms, 44999);
    EXPECT_EQ(events_.at(pause).detail["protocol"], "quic");
    EXPECT_TRUE(log_.mentions("QUIC is not available in this OpenSSL build"));
    EXPECT_TRUE(log_.mentions("security error detected - pausing for"));
    EXPECT_EQ(events_.waitFor("connecting", nullptr, 0, 0), -1);
    leaf_->stop();
    leaf_.reset();
    EXPECT_TRUE(relay.values("alpn").empty()) << "nothing reached the relay";
}

TEST_F(LeafLinkTest, QuicLinkStopsPromptlyInTheHandshakeAndWhileConnected) {
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "handshake" : "connected");
        QuicRelay relay(std::string("--mode ") + (silent ? "silent" : "relay") + quicLifetime());
        ASSERT_TRUE(relay.ready());
        const std::size_t linesBefore = log_.lines().size();
        ConfigurationObjects::Veskapoint m = quicMember(member(relay.port(), false));
        m.connectionTimeoutSecs = 60;
        startLink(clusterOf({m}));
        if (silent) {
            ASSERT_TRUE(loggedSince(log_, linesBefore, "trying vp ipv4 connection to quic://127.0.0.1:"))
                << recentLog();
        } else {
            ASSERT_TRUE(connected().is_object()) << recentLog();
        }
        EXPECT_LT(msToStop(*leaf_), kPromptStopMs);
        EXPECT_FALSE(log_.mentions("QUIC SSL_connect()")) << "a stop is not a failure";
        EXPECT_FALSE(log_.mentions(" ended: ")) << "nor is it an end the relay made";
        leaf_.reset();
        if (!silent) {
            EXPECT_EQ(relay.values("end"), std::vector<std::string>{"client closed, error 0"});
        }
    }
}

TEST_F(LeafLinkTest, QuicConnectionThatTheRelayEndsOrLetsGoIdleIsLoggedWithItsCause) {
    // The relay ends each connection once it answered the hello; the link
    // writes one line naming how, at warning level for an orderly end.
    const auto euros = [](int count) {
        std::string text;
        for (int k = 0; k < count; ++k) {
            text += "\xE2\x82\xAC";
        }
        return text;
    };
    const struct {
        const char* name;
        const char* relay;  // quic_peer's arguments beside --mode relay
        std::int32_t level;
        std::string cause;  // what follows "ended: "
    } cases[] = {
        {"application close with a code and a reason", "--end \"$(printf 'app:0x5:going\\001away')\"",
         ILogger::kError,
         "the server closed the connection (application CONNECTION_CLOSE, code 0x5, reason \"going\\x01away\")"},
        // The relay's reason as one valid UTF-8 text between its quotes:
        // quote and backslash escaped, C1 and bidirectional controls and
        // ill-formed bytes (an invalid byte, a surrogate, an overlong form)
        // shown as escapes, well-formed characters kept.
        {"application close with a hostile reason",
         "--end \"$(printf 'app:0x5:a\\042b\\134c\\302\\205\\342\\200\\256d\\377\\355\\240\\200\\300\\257\\303\\251')\"",
         ILogger::kError,
         "the server closed the connection (application CONNECTION_CLOSE, code 0x5, reason "
         "\"a\\\"b\\\\c\\u0085\\u202ed\\xff\\xed\\xa0\\x80\\xc0\\xaf\xC3\xA9\")"},
        // A long reason is cut between characters, within its bound.
        {"application close with a long reason",
         "--end \"app:0x5:$(for i in $(seq 60); do printf '\\342\\202\\254'; done)\"", ILogger::kError,
         "the server closed the connection (application CONNECTION_CLOSE, code 0x5, reason \"" + euros(41) +
             "...\")"},
        {"orderly application close", "--end app:0", ILogger::kWarning,
         "the server closed the connection (application CONNECTION_CLOSE, code 0x0)"},
        {"transport close", "--end transport:0xa", ILogger::kError,
         "the server closed the connection (transport CONNECTION_CLOSE, code 0xa)"},
        {"stateless reset", "--end reset", ILogger::kError, "the server reset the connection (stateless reset)"},
        // A reset under the token of a connection id the link never used
        // is not taken: the connection lapses at the idle time-out.
        {"stateless reset with an unused id's token", "--end reset-new-cid --idle-timeout-ms 2000", ILogger::kError,
         "idle time-out: nothing came from the server for 2000 ms"},
        // The relay's short idle time-out is the connection's.
        {"silence", "--end mute --idle-timeout-ms 2000", ILogger::kError,
         "idle time-out: nothing came from the server for 2000 ms"},
        // The relay says nothing more after these: the link ends the
        // connection on the frame itself, well before its idle time-out.
        {"FIN", "--end fin --then-silent on", ILogger::kWarning, "the server ended the stream (FIN)"},
        {"stream reset", "--end reset-stream:7 --then-silent on", ILogger::kError,
         "the server reset the stream (RESET_STREAM, code 0x7)"},
        // Seen at the link's next write: here its round trip.
        {"stop sending", "--end stop-sending:9 --then-silent on", ILogger::kError,
         "the server stopped the stream (STOP_SENDING)"},
        // Before any frame of the relay's, a TLS alert is a TLS error of
        // the connection: its texts are written too, each once.
        {"TLS alert before the relay's first frame", "--end transport:0x12a --end-after 0", ILogger::kError,
         "the server closed the connection (transport CONNECTION_CLOSE, code 0x12a, TLS alert "
         "GNUTLS_A_BAD_CERTIFICATE)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        QuicRelay relay(std::string("--mode relay ") + k.relay + quicLifetime());
        ASSERT_TRUE(relay.ready());
        const std::size_t before = events_.size();
        const std::size_t linesBefore = log_.lines().size();
        startLink(clusterOf({quicMember(member(relay.port(), false))}));
        const long up = events_.waitFor("connected", nullptr, before);
        ASSERT_GE(up, 0) << recentLog();
        const bool beforeHello = std::string(k.relay).find("--end-after 0") != std::string::npos;
        if (!beforeHello) {
            ASSERT_TRUE(loggedSince(log_, linesBefore, "handleIncoming_hello")) << recentLog();
            leaf_->sendRoundtripRequest();
        }
        ASSERT_TRUE(loggedSince(log_, linesBefore, " ended: ")) << recentLog();
        EXPECT_GE(events_.waitFor("disconnected", withReason(3), static_cast<std::size_t>(up)), 0);
        leaf_->stop();
        leaf_.reset();
        std::vector<testsupport::RecordingLogger::Line> ends;
        std::vector<std::string> tlsErrors;
        const auto lines = log_.lines();
        for (std::size_t i = linesBefore; i < lines.size(); ++i) {
            if (lines[i].message.find(" ended: ") != std::string::npos) {
                ends.push_back(lines[i]);
            }
            if (lines[i].message.find(":2801} ssl error - ") != std::string::npos) {
                tlsErrors.push_back(lines[i].message);
            }
        }
        EXPECT_EQ(!tlsErrors.empty(), beforeHello) << recentLog();
        std::vector<std::string> distinct = tlsErrors;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        EXPECT_EQ(distinct.size(), tlsErrors.size()) << "each text once\n" << recentLog();
        ASSERT_EQ(ends.size(), 1u) << "one line for the connection\n" << recentLog();
        const std::string expected =
            "QUIC connection to quic://127.0.0.1:" + std::to_string(relay.port()) + " ended: " + k.cause;
        EXPECT_NE(ends[0].message.find(expected), std::string::npos) << ends[0].message;
        EXPECT_TRUE(Utils::isValidUtf8(ends[0].message)) << ends[0].message;
        EXPECT_EQ(ends[0].level, k.level);
    }
}

// The shared-key UDP path works the same beside a QUIC connection: the offer
// comes on the QUIC stream, its empty address stands for the relay's QUIC
// address, and the datagrams go to the offer's port.
TEST_F(LeafLinkTest, QuicRelayCanOfferTheSharedKeyUdpPath) {
    SkusPeer peer("--crypto 1 --password 00ff");
    ASSERT_GT(peer.port(), 0);
    QuicRelay relay("--mode relay --offer-udp " + shellQuote(udpOffer(peer.port(), kSkusPeerSession, "").dump()) +
                    quicLifetime());
    ASSERT_TRUE(relay.ready());
    ConfigurationObjects::EngineNetworkingVpUdpStreaming policy;
    policy.enabled = true;
    Leaf& leaf = startLink(clusterOf({quicMember(member(relay.port(), false))}), &policy);
    ASSERT_TRUE(connected().is_object()) << recentLog();
    StreamSink& sink = newSink();
    ASSERT_EQ(leaf.registerStream(streamOf(&sink, "alpha")), 1);
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.connects.size() == 1; }));

    const json probe = peer.receive();
    ASSERT_FALSE(probe.contains("timeout")) << recentLog();
    ASSERT_FALSE(probe.contains("error")) << probe.dump();
    EXPECT_EQ(probe["op"], 1);
    EXPECT_EQ(probe["session"].get<std::uint64_t>(), kSkusPeerSession);
    peer.send(2, 1, probe["payload"].get<std::string>());
    ASSERT_TRUE(logged("stream upload to vp switched from TCP (multiplexed forwardStreamMessage) to UDP (SKU)"))
        << recentLog();

    sendText(leaf, 1, "by-udp");
    json media;
    for (int i = 0; i < 20 && media.is_null(); ++i) {
        const json d = peer.receive();
        ASSERT_FALSE(d.contains("timeout"));
        ASSERT_FALSE(d.contains("error")) << d.dump();
        if (d["op"] == 0) {
            media = d;
        }
    }
    ASSERT_TRUE(media.is_object());
    EXPECT_EQ(media["payload"], hexOf(relaytest::wireFrame(9, 0, std::string("\0\x01" "by-udp", 8))));
    peer.send(0, 2, hexOf(relaytest::wireFrame(9, 0, std::string("\0\x01" "down", 6))));
    ASSERT_TRUE(sink.waitFor([](const StreamSink& s) { return s.messages.size() == 1; })) << recentLog();
    EXPECT_EQ(sink.messages[0], bytesOf("down"));
    leaf_->stop();
    leaf_.reset();

    // The switch went on the QUIC stream; the stream data went by UDP.
    const std::vector<std::string> frames = relay.values("frame");
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "17 0 "), 1) << testing::PrintToString(frames);
    EXPECT_EQ(relay.values("strict"), std::vector<std::string>{});
}

TEST_F(LeafLinkTest, FailbackProbesAQuicMemberAndMovesBackToIt) {
    // Member 0 (QUIC) is down at first, member 1 (TLS) is up.
    testsupport::ReservedPort reserved0(SOCK_DGRAM);
    const int port0 = reserved0.port();
    ASSERT_GT(port0, 0);
    const std::string p0 = std::to_string(port0);
    TestRelay relay1("--transport tls");
    ASSERT_TRUE(relay1.ready());
    // The member's time-out bounds the first attempt at the silent port and
    // each probe's handshake: long enough for a QUIC handshake between two
    // sanitizer builds on a busy core.
    ConfigurationObjects::Veskapoint first = quicMember(member(port0, false));
    first.connectionTimeoutSecs = 10;
    ConfigurationObjects::VeskapointCluster cluster = failbackClusterOf({first, member(relay1.port(), false)});
    startLink(cluster);
    auto onPort = [](int port) { return [port](const json& d) { return d["port"] == port; }; };
    const long on1 = events_.waitFor("connected", onPort(relay1.port()));
    ASSERT_GE(on1, 0) << recentLog();

    // Member 0 comes up; it serves the probe's connection, then the link's.
    const std::size_t from = log_.lines().size();
    reserved0.release();
    QuicRelay relay0("--mode relay --connections 2" + quicLifetime(failbackWaitMs() + kWaitMs) + " --port " + p0);
    ASSERT_TRUE(relay0.ready());
    const long on0 = events_.waitFor("connected", onPort(port0), static_cast<std::size_t>(on1) + 1, failbackWaitMs());
    ASSERT_GE(on0, 0) << recentLog();
    EXPECT_EQ(events_.at(on0).detail["protocol"], "quic");
    EXPECT_EQ(
        missingInOrder(log_, from,
                       {"failback probe due (TLS path): cluster index 1 — scanning higher-priority cluster "
                        "indices [0 .. 1)",
                        "failback probe trying higher-priority cluster index 0 (quic://127.0.0.1:" + p0 + ")",
                        "failback QUIC probe handshake OK for quic://127.0.0.1:" + p0,
                        "failback probe reached higher-priority VP index 0 — reconnecting",
                        "failback switching to cluster VP index 0", "connected vp QUIC to quic://127.0.0.1:" + p0}),
        "")
        << recentLog();
    const std::vector<std::uint8_t> material = leaf_->keyingMaterial();
    leaf_->stop();
    leaf_.reset();
    // The probe's session, closed at once, then the link's.
    const std::vector<std::string> exporters = relay0.values("exporter");
    ASSERT_EQ(exporters.size(), 2u);
    EXPECT_NE(exporters[0], exporters[1]);
    EXPECT_EQ(exporters[1], hexOf(material));
    EXPECT_EQ(relay0.values("end"), (std::vector<std::string>{"client closed, error 0", "client closed, error 0"}));
}
