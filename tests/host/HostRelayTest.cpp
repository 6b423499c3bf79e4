// Relay-linked groups as a host drives them through libondrix.so, against
// the python3 test relay (tests/relay/test_relay.py) on 127.0.0.1 with the
// certificates of tests/net/make_certs.py: the link's events reach the host
// with the relay host and the connection detail text; the relay sees the
// hello and the member's client certificate; round trips, the network going
// away and coming back, a WebSocket redirect, and the link's threads ending
// when the group is left and deleted or the engine shuts down.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "host/HostFixture.h"
#include "host/TestHost.h"
#include "support/FileContents.h"
#include "support/TestRelay.h"
#include "support/WaitLimits.h"

namespace testhost {
namespace {

using nlohmann::json;
using testsupport::relayCertificateFile;
using testsupport::TestRelay;

// The limit of every wait here for what must happen.
constexpr int kWaitMs = testsupport::kHangLimitMs;

constexpr const char* kOffline = R"(["ONDRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE"])";
constexpr const char* kOnline = R"(["ONDRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE"])";

// A relay link event as the host got it: the host text, and the detail text
// (the last argument).
struct LinkEvent {
    std::string host;
    std::string text;
    json detail;  // the "veskapointConnectionDetail" object, null if unreadable
};

LinkEvent linkEvent(const Callback& callback) {
    LinkEvent event;
    const std::size_t bar = callback.args.find('|');
    event.host = callback.args.substr(0, bar);
    event.text = callback.args.substr(callback.args.rfind('|') + 1);
    const json parsed = json::parse(event.text, nullptr, false);
    if (parsed.is_object() && parsed.contains("veskapointConnectionDetail")) {
        event.detail = parsed["veskapointConnectionDetail"];
    }
    return event;
}

std::vector<LinkEvent> linkEvents(const std::string& name) {
    std::vector<LinkEvent> out;
    for (const Callback& callback : Recorder::instance().callbacksNamed(name)) {
        out.push_back(linkEvent(callback));
    }
    return out;
}

// Waits for an event `name` after the first `from` whose detail has
// "reason" `reason`.
bool waitForReason(const std::string& name, int reason, std::size_t from) {
    return waitFor(
        [&] {
            const std::vector<LinkEvent> events = linkEvents(name);
            for (std::size_t i = from; i < events.size(); ++i) {
                if (events[i].detail.is_object() && events[i].detail.value("reason", -1) == reason) {
                    return true;
                }
            }
            return false;
        },
        kWaitMs);
}

// The detail text the host must get for a link to 127.0.0.1:`port`, keys in
// the order hosts read them; `tail` is what follows "path".
std::string expectedDetail(const std::string& internalId, int port, const std::string& protocol,
                           const std::string& path, const std::string& tail = "") {
    return R"({"veskapointConnectionDetail":{"internalId":")" + internalId +
           R"(","host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"protocol":")" + protocol +
           R"(","path":")" + path + "\"" + tail + "}}";
}

bool threadRunning(const std::string& prefix) {
    for (const std::string& name : processThreadNames()) {
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Threads of a running link; "leafQ" stays while the idle link exists.
bool linkConnectionThreads() {
    return threadRunning("leafReader") || threadRunning("tcpSslWriter");
}

// Any thread of any link.
bool anyLinkThread() {
    return threadRunning("leaf") || threadRunning("tcpSslWriter");
}

class HostRelayTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_FALSE(testsupport::relayCertificates().empty()) << "python3-cryptography made no certificates";
    }

    // A relay member at `address` (and `port`) that presents the client
    // certificate and trusts the test CA, and whose handshake may take as
    // long as a busy machine needs.
    static json member(const std::string& address, int port = 0) {
        return {{"host", {{"address", address}, {"port", port}}},
                {"connectionTimeoutSecs", kWaitMs / 1000},
                {"certificate", testsupport::readFile(relayCertificateFile("client.pem"))},
                {"certificateKey", testsupport::readFile(relayCertificateFile("client.key"))},
                {"caCertificates", {testsupport::readFile(relayCertificateFile("ca.pem"))}},
                {"verifyPeer", true}};
    }

    // Creates the group of `definition` and joins it. (Its relay stream is
    // not registered: the group never reports itself connected.)
    void createAndJoin(const json& definition) {
        const std::string text = definition.dump();
        ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(text.c_str()));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 1, kWaitMs)) << "created";
        ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup(definition["id"].get<std::string>().c_str()));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupJoined", 1, kWaitMs)) << "joined";
    }
};

// Over TLS: events and their texts, what the relay saw, round trips, the
// network lost and back, a long pause after a bad frame ended by the network
// coming back, and the link stopped by housekeeping once the group is left
// (leaving no thread of the stop behind), started again when it is joined
// again, and deleted with the group.
TEST_F(HostRelayTest, ATlsRelayGroupConnectsReportsRoundTripsFollowsTheNetworkAndStopsWhenLeft) {
    TestRelay relay("--transport tls --ca " + testsupport::shellQuote(relayCertificateFile("ca.pem")));
    ASSERT_TRUE(relay.ready());
    ASSERT_EQ(ONDRIX_OK, initialize({{"networking", {{"veskapointRtTestIntervalMs", 100}}}}));
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    json relayMember = member("127.0.0.1", relay.port());
    relayMember["path"] = "/relay";
    createAndJoin({{"type", 3}, {"id", "relayed"}, {"veskapoints", {relayMember}}});

    ASSERT_TRUE(recorder().waitForCallbacks("onVpLeafConnected", 1, kWaitMs));
    const LinkEvent connecting = linkEvent(recorder().callbacksNamed("onVpLeafConnecting").at(0));
    const LinkEvent connected = linkEvent(recorder().callbacksNamed("onVpLeafConnected").at(0));
    ASSERT_TRUE(connecting.detail.is_object()) << connecting.text;
    ASSERT_TRUE(connected.detail.is_object()) << connected.text;
    const std::string internalId = connecting.detail.value("internalId", "");
    EXPECT_FALSE(internalId.empty());
    EXPECT_EQ(connecting.host, "127.0.0.1");
    EXPECT_EQ(connecting.text, expectedDetail(internalId, relay.port(), "tcp", "/relay"));
    EXPECT_EQ(connected.host, "127.0.0.1");
    ASSERT_TRUE(connected.detail["connectMs"].is_number_unsigned()) << connected.text;
    EXPECT_EQ(connected.text,
              expectedDetail(internalId, relay.port(), "tcp", "/relay",
                             ",\"connectMs\":" + std::to_string(connected.detail["connectMs"].get<std::uint64_t>())));

    // The relay got the hello and saw the member's certificate.
    EXPECT_EQ(relay.oneHelloFrom("client"), "");

    // Housekeeping sends round-trip requests; the reports reach the host with
    // the time and rating of their detail.
    ASSERT_TRUE(recorder().waitForCallbacks("onVpLeafRoundtripReport", 1, kWaitMs));
    const Callback report = recorder().callbacksNamed("onVpLeafRoundtripReport")[0];
    const LinkEvent roundtrip = linkEvent(report);
    ASSERT_TRUE(roundtrip.detail.is_object()) << report.args;
    EXPECT_EQ(roundtrip.host, "127.0.0.1");
    EXPECT_EQ(report.args, "127.0.0.1|" + std::to_string(roundtrip.detail["rtMs"].get<std::int64_t>()) + "|" +
                               std::to_string(roundtrip.detail["rating"].get<std::int64_t>()) + "|" +
                               roundtrip.text);
    EXPECT_GE(roundtrip.detail["rating"].get<int>(), 1);
    EXPECT_EQ(roundtrip.detail["internalId"], internalId);
    EXPECT_FALSE(relay.framesIn(10).empty());

    // The network goes away: the connection ends for that reason and the link
    // waits; it connects again when the network is back.
    const std::size_t disconnects = recorder().callbacksNamed("onVpLeafDisconnected").size();
    const std::size_t pauses = recorder().callbacksNamed("onVpLeafPausingConnectionAttempt").size();
    ASSERT_EQ(ONDRIX_OK, ondrixPlatformNotifyChanges(kOffline));
    EXPECT_TRUE(waitForReason("onVpLeafDisconnected", 1, disconnects));
    EXPECT_TRUE(waitForReason("onVpLeafPausingConnectionAttempt", 1, pauses));
    ASSERT_TRUE(relay.waitUntil({{"closed", 1}}));
    ASSERT_EQ(ONDRIX_OK, ondrixPlatformNotifyChanges(kOnline));
    ASSERT_TRUE(recorder().waitForCallbacks("onVpLeafConnected", 2, kWaitMs));
    EXPECT_TRUE(relay.waitUntil({{"connections", 2}, {"framesIn", {{"19", 2}}}}));

    // A frame of a wrong version sends the link into a long pause (once the
    // relay's answer to the hello, which clears the pause, is handled); the
    // network reported back ends it at once.
    ASSERT_TRUE(
        waitFor([] { return Recorder::countContaining(Recorder::instance().logLines(), "handleIncoming_hello") >= 2; },
                kWaitMs));
    const std::size_t beforeBadFrame = recorder().callbacksNamed("onVpLeafPausingConnectionAttempt").size();
    ASSERT_TRUE(relay.ok({{"cmd", "send"}, {"op", 19}, {"json", json::object()}, {"header", {{"version", 2}}}}));
    ASSERT_TRUE(waitFor(
        [&] {
            const std::vector<LinkEvent> events = linkEvents("onVpLeafPausingConnectionAttempt");
            for (std::size_t i = beforeBadFrame; i < events.size(); ++i) {
                if (events[i].detail.value("reason", -1) == 2) {
                    EXPECT_GE(events[i].detail.value("msToNextConnectionAttempt", 0), 15000) << events[i].text;
                    return true;
                }
            }
            return false;
        },
        kWaitMs));
    ASSERT_EQ(ONDRIX_OK, ondrixPlatformNotifyChanges(kOnline));
    EXPECT_TRUE(recorder().waitForLogLine("reconnect pause was short-circuited", kWaitMs));
    ASSERT_TRUE(recorder().waitForCallbacks("onVpLeafConnected", 3, kWaitMs));
    EXPECT_TRUE(relay.waitUntil({{"connections", 3}, {"framesIn", {{"19", 3}}}}));

    // Left: housekeeping stops the unused link a while later, on a thread
    // that ends with the stop.
    ASSERT_EQ(ONDRIX_OK, ondrixLeaveGroup("relayed"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupLeft", 1, kWaitMs));
    EXPECT_TRUE(recorder().waitForLogLine("housekeeper stopping unicast link", kWaitMs));
    EXPECT_TRUE(relay.waitUntil({{"closed", 3}, {"open", 0}}));
    EXPECT_TRUE(waitFor([] { return !linkConnectionThreads() && !threadRunning("leafStop"); }, kWaitMs));

    // Joined again, the stopped link starts again.
    ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup("relayed"));
    ASSERT_TRUE(recorder().waitForCallbacks("onVpLeafConnected", 4, kWaitMs));
    EXPECT_TRUE(relay.waitUntil({{"connections", 4}, {"framesIn", {{"19", 4}}}}));

    // Deleted while joined: the link goes with its only group (on a thread
    // of its own).
    ASSERT_EQ(ONDRIX_OK, ondrixDeleteGroup("relayed"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupDeleted", 1, kWaitMs));
    EXPECT_TRUE(waitFor([] { return !anyLinkThread(); }, kWaitMs));
    EXPECT_TRUE(relay.waitUntil({{"closed", 4}, {"open", 0}}));
}

// A relay that holds its round-trip answers back: the host's round-trip
// callback gets a time of at least the hold and the rating of that time on
// the relay scale, as arguments and in the detail alike.
TEST_F(HostRelayTest, ASlowRoundTripReachesTheHostWithTheRatingOfItsTime) {
    constexpr int kHoldMs = 45;
    TestRelay relay(R"(--transport tls --script-json '{"ops": {"10": {"action": "answer", "delayMs": )" +
                    std::to_string(kHoldMs) + "}}}'");
    ASSERT_TRUE(relay.ready());
    ASSERT_EQ(ONDRIX_OK, initialize({{"networking", {{"veskapointRtTestIntervalMs", 100}}}}));
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    createAndJoin({{"type", 3}, {"id", "slow"}, {"veskapoints", {member("127.0.0.1", relay.port())}}});
    ASSERT_TRUE(recorder().waitForCallbacks("onVpLeafRoundtripReport", 1, kWaitMs));

    // {first ms of a step, its rating}, slowest first.
    const std::pair<std::int64_t, std::int64_t> scale[] = {{100, 1}, {75, 5},  {50, 10}, {40, 20}, {30, 30}, {25, 40},
                                                           {20, 50}, {15, 60}, {10, 70}, {5, 80},  {2, 90},  {0, 100}};
    const Callback report = recorder().callbacksNamed("onVpLeafRoundtripReport")[0];
    const LinkEvent roundtrip = linkEvent(report);
    ASSERT_TRUE(roundtrip.detail.is_object()) << report.args;
    const std::int64_t rtMs = roundtrip.detail["rtMs"].get<std::int64_t>();
    const std::int64_t rating = roundtrip.detail["rating"].get<std::int64_t>();
    EXPECT_GE(rtMs, kHoldMs);
    EXPECT_LE(rating, 20);
    std::int64_t expected = 0;
    for (const auto& [firstMs, stepRating] : scale) {
        if (rtMs >= firstMs) {
            expected = stepRating;
            break;
        }
    }
    EXPECT_EQ(rating, expected) << report.args;
    EXPECT_EQ(report.args, "127.0.0.1|" + std::to_string(rtMs) + "|" + std::to_string(rating) + "|" + roundtrip.text);
}

// Over WebSocket, named by a wss:// URL in a cluster: the first relay
// redirects the upgrade to the second, where the link connects; shutting the
// engine down with the link connected ends it and its threads.
TEST_F(HostRelayTest, AWssRelayGroupFollowsARedirectAndShutdownEndsTheLink) {
    TestRelay target("--transport wss --ca " + testsupport::shellQuote(relayCertificateFile("ca.pem")));
    ASSERT_TRUE(target.ready());
    const std::string location = "wss://127.0.0.1:" + std::to_string(target.port()) + "/moved";
    TestRelay redirecting(R"(--transport wss --script-json '{"upgrade": {"status": 302, "location": ")" + location +
                          R"("}}')");
    ASSERT_TRUE(redirecting.ready());
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    const std::string first = "wss://127.0.0.1:" + std::to_string(redirecting.port()) + "/relay";
    createAndJoin({{"type", 3}, {"id", "redirected"}, {"veskapointCluster", {{"veskapoints", {member(first)}}}}});

    ASSERT_TRUE(recorder().waitForCallbacks("onVpLeafConnected", 1, kWaitMs));
    const std::vector<LinkEvent> connecting = linkEvents("onVpLeafConnecting");
    ASSERT_GE(connecting.size(), 2u);
    const std::string internalId = connecting[0].detail.value("internalId", "");
    EXPECT_EQ(connecting[0].text, expectedDetail(internalId, redirecting.port(), "wss", "/relay"));
    EXPECT_EQ(connecting[1].text, expectedDetail(internalId, target.port(), "wss", "/moved"));
    const LinkEvent connected = linkEvent(recorder().callbacksNamed("onVpLeafConnected")[0]);
    EXPECT_EQ(connected.host, "127.0.0.1");
    ASSERT_TRUE(connected.detail["connectMs"].is_number_unsigned()) << connected.text;
    EXPECT_EQ(connected.text,
              expectedDetail(internalId, target.port(), "wss", "/moved",
                             ",\"connectMs\":" + std::to_string(connected.detail["connectMs"].get<std::uint64_t>())));
    EXPECT_TRUE(recorder().waitForLogLine("redirecting to " + location, kWaitMs));

    const std::vector<json> answers = redirecting.events("upgradeAnswer");
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0]["status"], 302);
    const std::vector<json> upgrade = target.events("upgradeRequest");
    ASSERT_EQ(upgrade.size(), 1u);
    EXPECT_EQ(upgrade[0]["path"], "/moved");
    ASSERT_EQ(target.oneHelloFrom("client"), "");
    EXPECT_TRUE(target.framesIn(19)[0]["ws"]["masked"].get<bool>());

    ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
    EXPECT_FALSE(anyLinkThread());
    EXPECT_TRUE(target.waitUntil({{"closed", 1}, {"open", 0}}));
}

// Every leave unregisters its stream (op 3) with a relay that reads, before
// the link's connection ends: a group that leaves a link another group still
// uses, the link's last group deleted while joined (the link stops at once),
// and a group joined at shutdown; over TLS and WebSocket.
TEST_F(HostRelayTest, EveryLeaveUnregistersItsStreamBeforeTheLinkEnds) {
    for (const std::string transport : {"tls", "wss"}) {
        SCOPED_TRACE(transport);
        TestRelay relay("--transport " + transport + " --ca " + testsupport::shellQuote(relayCertificateFile("ca.pem")));
        ASSERT_TRUE(relay.ready());
        ASSERT_EQ(ONDRIX_OK, initialize());
        ASSERT_EQ(ONDRIX_OK, ondrixStart());
        const json relayMember = transport == "wss"
                                     ? member("wss://127.0.0.1:" + std::to_string(relay.port()) + "/relay")
                                     : member("127.0.0.1", relay.port());
        int joined = 0;
        const auto join = [&](const std::string& id) {
            const std::string text = json({{"type", 3}, {"id", id}, {"veskapoints", {relayMember}}}).dump();
            ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(text.c_str()));
            ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup(id.c_str()));
            ASSERT_TRUE(recorder().waitForCallbacks("onGroupJoined", ++joined, kWaitMs));
        };
        // The server token of each unregistration, and its connection.
        const auto unregistrations = [&] {
            std::vector<std::pair<int, int>> tokens;
            for (const json& frame : relay.framesIn(3)) {
                tokens.emplace_back(frame["json"].value("serverToken", 0), frame["conn"].get<int>());
            }
            return tokens;
        };
        using Tokens = std::vector<std::pair<int, int>>;

        join("a");
        join("b");
        ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"1", 2}}}, {"framesOut", {{"2", 2}}}}));
        ASSERT_EQ(ONDRIX_OK, ondrixLeaveGroup("a"));
        ASSERT_TRUE(relay.waitUntil({{"framesIn", {{"3", 1}}}}));
        ASSERT_EQ(ONDRIX_OK, ondrixDeleteGroup("b"));
        ASSERT_TRUE(relay.waitUntil({{"closed", 1}}));
        EXPECT_EQ(unregistrations(), (Tokens{{1, 1}, {2, 1}}));

        join("c");
        ASSERT_TRUE(relay.waitUntil({{"connections", 2}, {"framesIn", {{"1", 3}}}, {"framesOut", {{"2", 3}}}}));
        ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
        EXPECT_FALSE(anyLinkThread());
        ASSERT_TRUE(relay.waitUntil({{"closed", 2}, {"open", 0}}));
        EXPECT_EQ(unregistrations(), (Tokens{{1, 1}, {2, 1}, {1, 2}}));
        EXPECT_EQ(Recorder::countContaining(recorder().logLines(), "waiting for stream unregistrations to be written"), 0u);
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace testhost
