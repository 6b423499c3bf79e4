// Discovery as a host sees it, in a network namespace of the test's own: a
// policy that enables SAP makes the engine advertise its joined groups on
// 224.2.127.254:9875 (checked byte by byte by the python3 SAP peer under the
// shared-text setting), the services the host reports are queued to the
// engine's discovery, a reported Trellisware radio (the python3 document
// server on port 443, requiring the client certificate) becomes groups, and
// the talk groups of a reported Koravel device become groups that never take
// the place of the host's own and are capped in number.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "discovery/InterrogationTestSupport.h"
#include "discovery/SapTestSupport.h"
#include "host/HostFixture.h"
#include "host/TestHost.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/PeerProcess.h"
#include "support/ProcessThreads.h"
#include "support/TestPaths.h"
#include "support/WaitLimits.h"

namespace testhost {
namespace {

using nlohmann::json;
using testsupport::kHangLimitMs;

constexpr const char* kShared = "{C0FFEE00-1111-2222-3333-444444444444}";

// A veth pair whose end v0 carries the engine's discovery multicast.
constexpr const char* kVethSetup =
    "ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
    "ip addr add 10.9.0.1/24 dev v0 && ip route add 224.0.0.0/4 dev v0";

// The most groups the engine makes for discovered assets at a time.
constexpr std::size_t kMaxDiscoveredGroups = 256;

// The fixed salt of every password-derived key, as every node knows it.
constexpr const char* kKeySalt = "0434541e-578b-4796-b270-3dc9befcb765";

// A Koravel device's document of raw talk groups with `ids` on loopback.
std::string rawTalkGroups(const std::string& device, const std::vector<std::string>& ids) {
    json groups = json::array();
    int port = 30000;
    for (const std::string& id : ids) {
        const json endpoint = {{"address", "127.0.0.1"}, {"port", ++port}};
        groups.push_back({{"type", 3}, {"id", id}, {"name", "TG " + id}, {"rx", endpoint}, {"tx", endpoint}});
    }
    return json{{"talkGroups", groups}, {"thingInfo", {{"id", device}}}}.dump();
}

std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The ids of the callbacks named `name`, in order.
std::vector<std::string> idsOf(const std::string& name) {
    std::vector<std::string> ids;
    for (const Callback& callback : Recorder::instance().callbacksNamed(name)) {
        ids.push_back(callback.args.substr(0, callback.args.find('|')));
    }
    return ids;
}

class HostDiscoveryTest : public HostFixture {
protected:
    void TearDown() override {
        HostFixture::TearDown();
        ::unsetenv("ONDRIX_SAP_SHARED_TEXT");
        ::unsetenv("ONDRIX_TRUSTED_ROOT_CERTIFICATE_LOCATIONS");
    }
};

TEST_F(HostDiscoveryTest, AJoinedGroupIsAdvertisedOverSapAndReportedServicesAreQueued) {
    const std::string setup =
        "ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
        "ip addr add 10.9.0.1/24 dev v0 && ip route add 224.0.0.0/4 dev v0";
    const std::string failure = testsupport::runInNetworkNamespace(setup, [&] {
        ::setenv("ONDRIX_SAP_SHARED_TEXT", kShared, 1);
        testsupport::PeerProcess listener(discoverytest::sapPeer(
            "listen", kShared, "--ifaddr 10.9.0.1 --count 1 --timeout " + std::to_string(kHangLimitMs / 1000)));
        ASSERT_TRUE(listener.ready());
        ASSERT_EQ(ONDRIX_OK, initialize({{"discovery",
                                          {{"sap",
                                            {{"enabled", true},
                                             {"interfaceName", "v0"},
                                             {"advertising", {{"enabled", true}, {"intervalMs", 2}}}}}}}}));
        ASSERT_EQ(ONDRIX_OK, ondrixStart());
        const int port = testsupport::freePort(SOCK_DGRAM);
        const std::string group = json{{"type", 3},
                                       {"id", "hostg"},
                                       {"rx", {{"address", "127.0.0.1"}, {"port", port}}},
                                       {"tx", {{"address", "127.0.0.1"}, {"port", port}}}}
                                      .dump();
        ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(group.c_str()));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 1, kHangLimitMs));
        ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup("hostg"));

        const std::vector<std::string> lines = listener.lines();
        ASSERT_EQ(lines.size(), 1u);
        const json found = json::parse(lines[0], nullptr, false);
        ASSERT_TRUE(found.is_object()) << lines[0];
        EXPECT_TRUE(found["ok"]) << found.dump();
        EXPECT_EQ(found["lines"][0], "a=ondrixgroup:hostg 3 127.0.0.1 " + std::to_string(port));
        EXPECT_EQ(found["lines"][1], "t=0 0");
        EXPECT_EQ(found["lines"][2].get<std::string>().rfind("a=ondrixnode:{", 0), 0u);
        EXPECT_EQ(found["lines"][3].get<std::string>().rfind("a=tool:Ondrix Engine ", 0), 0u);

        // The host's services: queued, answered 0, and handed to discovery.
        const std::string service =
            R"({"id":"radio-1","type":"_cheetahs._tcp","address":{"address":"10.9.0.9","port":443}})";
        EXPECT_EQ(ONDRIX_OK, ondrixPlatformServiceDiscovered("radio-1", service.c_str()));
        EXPECT_EQ(ONDRIX_OK, ondrixPlatformServiceRediscovered("radio-1", R"({"type":"_other._tcp"})"));
        EXPECT_EQ(ONDRIX_OK, ondrixPlatformServiceUndiscovered("radio-1"));
        // The service's record: its line shows it as the compact JSON it is.
        EXPECT_TRUE(recorder().waitForLogLine("platformServiceDiscovered radio-1, " + service, kHangLimitMs));
        EXPECT_TRUE(
            recorder().waitForLogLine("platformServiceRediscovered does not support '_other._tcp'", kHangLimitMs));
        EXPECT_TRUE(recorder().waitForLogLine("platformServiceUndiscovered radio-1", kHangLimitMs));
        ASSERT_EQ(ONDRIX_OK, ondrixStop());
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

TEST_F(HostDiscoveryTest, AReportedRadioIsInterrogatedOverHttpsAndItsChannelsBecomeGroups) {
    if (discoverytest::certificateFolder().empty()) {
        GTEST_SKIP() << "python3-cryptography could not make the test certificates";
    }
    testsupport::ScopedTempDir documents;
    const std::string failure = testsupport::runInNetworkNamespace("true", [&] {
        // The radio is verified against the roots the library reads at set-up.
        ::setenv("ONDRIX_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", discoverytest::certificate("ca.pem").c_str(), 1);
        ondrixWin32LibraryDeinit();
        ASSERT_EQ(1, ondrixWin32LibraryInit());
        ASSERT_EQ(0, ondrixSetLogLevel(4));
        ASSERT_EQ(0, ondrixSetLoggingOutputOverride(&recordLogLine));
        ASSERT_EQ(0, ondrixRegisterEventCallbacks(&recordingTable()));
        recorder().clear();
        testsupport::PeerProcess radio(discoverytest::documentServer(
            "--port 443 --count 2 " + discoverytest::tlsRequiringClientCertificate() +
            discoverytest::route(documents, "/raw/tww/configuration", discoverytest::kRadioConfiguration) +
            discoverytest::route(documents, "/raw/voice_gateway/configuration", discoverytest::kRadioVoiceGateway)));
        ASSERT_TRUE(radio.ready());
        const json security = {{"certificate", testsupport::readFile(discoverytest::certificate("client.pem"))},
                               {"key", testsupport::readFile(discoverytest::certificate("client.key"))}};
        ASSERT_EQ(ONDRIX_OK, initialize({{"discovery", {{"trellisware", {{"enabled", true}, {"security", security}}}}}}));
        ASSERT_EQ(ONDRIX_OK, ondrixStart());

        const std::string service = discoverytest::radioReport("127.0.0.1");
        ASSERT_EQ(ONDRIX_OK, ondrixPlatformServiceDiscovered("radio-1", service.c_str()));
        EXPECT_TRUE(recorder().waitForCallbacks("onGroupAssetDiscovered", 2, kHangLimitMs));
        EXPECT_TRUE(recorder().waitForCallbacks("onGroupCreated", 2, kHangLimitMs));
        EXPECT_EQ(radio.lines().size(), 2u);
        EXPECT_TRUE(recorder().waitForLogLine("trellisware interrogation succeeded", kHangLimitMs));
        ASSERT_EQ(ONDRIX_OK, ondrixStop());
        EXPECT_EQ(Recorder::countContaining(recorder().logLines(), discoverytest::kComsecKey), 0u);
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

class HostDiscoveredGroupsTest : public HostDiscoveryTest {
protected:
    // Runs `body` in a namespace where the engine's Koravel discovery runs
    // on v0, after the host reported device "dev-1" serving `document`
    // over HTTP on loopback.
    void withReportedDevice(const std::string& document, const std::function<void()>& body) {
        withReportedDevices({document}, body);
    }
    // Devices "dev-1", "dev-2"... reported by the host, each serving its
    // document of `documents`.
    void withReportedDevices(const std::vector<std::string>& served, const std::function<void()>& body) {
        testsupport::ScopedTempDir documents;
        const std::string failure = testsupport::runInNetworkNamespace(kVethSetup, [&] {
            std::string routes;
            for (std::size_t i = 0; i < served.size(); ++i) {
                routes += discoverytest::route(documents, "/tg" + std::to_string(i + 1), served[i]);
            }
            testsupport::PeerProcess device(
                discoverytest::documentServer("--count " + std::to_string(served.size()) + routes));
            ASSERT_TRUE(device.ready());
            ASSERT_EQ(ONDRIX_OK,
                      initialize({{"discovery", {{"koravel", {{"enabled", true}, {"interfaceName", "v0"}}}}}}));
            ASSERT_EQ(ONDRIX_OK, ondrixStart());
            for (std::size_t i = 0; i < served.size(); ++i) {
                const std::string id = "dev-" + std::to_string(i + 1);
                const std::string uri =
                    "http://127.0.0.1:" + std::to_string(device.port()) + "/tg" + std::to_string(i + 1);
                const std::string report = discoverytest::koravelReport(id, uri, 1);
                ASSERT_EQ(ONDRIX_OK, ondrixPlatformServiceDiscovered(id.c_str(), report.c_str()));
            }
            body();
        });
        if (!failure.empty()) {
            GTEST_SKIP() << failure;
        }
    }
};

// The device names "ops-channel" before the host creates it: the group made
// for the talk group is left and deleted, the host's encrypted group takes
// its id, and the talk group's undiscovery leaves the host's group alone.
TEST_F(HostDiscoveredGroupsTest, TheHostsGroupTakesThePlaceOfADiscoveredOne) {
    withReportedDevice(rawTalkGroups("dev-1", {"ops-channel"}), [&] {
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupAssetDiscovered", 1));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 1));
        EXPECT_EQ(idsOf("onGroupCreated"), std::vector<std::string>{"ops-channel"});

        const std::string password = "000102030405060708090a0b0c0d0e0f";
        testsupport::PeerProcess opener(
            "exec /usr/bin/python3 " + testsupport::shellQuote(testpaths::kGroupPeerScript) +
            " listen --count 1 --timeout " + std::to_string(testsupport::kHangLimitSeconds) + " --password " +
            password + " --salt " + kKeySalt);
        ASSERT_TRUE(opener.ready());
        const int rxPort = testsupport::freePort(SOCK_DGRAM);
        const std::string group = json{{"type", 3},
                                       {"id", "ops-channel"},
                                       {"cryptoPassword", password},
                                       {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
                                       {"tx", {{"address", "127.0.0.1"}, {"port", opener.port()}}}}
                                      .dump();
        ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(group.c_str()));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 2));
        EXPECT_TRUE(recorder().callbacksNamed("onGroupCreateFailed").empty());
        // Deleted, with its events, before the host's was created.
        std::vector<std::string> order;
        for (const Callback& callback : recorder().callbacks()) {
            if (callback.args.rfind("ops-channel|", 0) == 0 &&
                (callback.name == "onGroupDisconnected" || callback.name == "onGroupDeleted" ||
                 callback.name == "onGroupCreated")) {
                order.push_back(callback.name);
            }
        }
        EXPECT_EQ(order, (std::vector<std::string>{"onGroupCreated", "onGroupDisconnected", "onGroupDeleted",
                                                   "onGroupCreated"}));

        // The talk group goes; the host's group stays, and seals what it
        // sends with the host's key.
        ASSERT_EQ(ONDRIX_OK, ondrixPlatformServiceUndiscovered("dev-1"));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupAssetUndiscovered", 1));
        ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup("ops-channel"));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupConnected", 1));
        const std::string secret = "for the host's group only";
        ASSERT_EQ(ONDRIX_OK, ondrixSendGroupRaw("ops-channel", reinterpret_cast<const uint8_t*>(secret.data()),
                                                secret.size(), nullptr));
        const std::vector<std::string> lines = opener.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(json::parse(lines[0], nullptr, false).value("plain", ""), hex(secret));
        EXPECT_EQ(recorder().callbacksNamed("onGroupDeleted").size(), 1u);
        ASSERT_EQ(ONDRIX_OK, ondrixStop());
    });
}

// A device naming 300 talk groups, alone on the LAN: every one is reported
// to the host, the first 256 get a group, the rest a warning with their
// count.
TEST_F(HostDiscoveredGroupsTest, AFloodOfTalkGroupsGetsAtMost256Groups) {
    std::vector<std::string> ids;
    for (int i = 0; i < 300; ++i) {
        ids.push_back("tg-" + std::to_string(1000 + i));
    }
    withReportedDevice(rawTalkGroups("dev-1", ids), [&] {
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupAssetDiscovered", ids.size()));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", kMaxDiscoveredGroups));
        // The host's own group after them: any further group made for a talk
        // group would be made by the time it is.
        const int port = testsupport::freePort(SOCK_DGRAM);
        const std::string sentinel = json{{"type", 3},
                                          {"id", "host-group"},
                                          {"rx", {{"address", "127.0.0.1"}, {"port", port}}},
                                          {"tx", {{"address", "127.0.0.1"}, {"port", port}}}}
                                         .dump();
        ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(sentinel.c_str()));
        ASSERT_TRUE(testsupport::waitFor([&] {
            const std::vector<std::string> created = idsOf("onGroupCreated");
            return std::find(created.begin(), created.end(), "host-group") != created.end();
        }));
        std::vector<std::string> created = idsOf("onGroupCreated");
        ASSERT_EQ(created.size(), kMaxDiscoveredGroups + 1);
        EXPECT_EQ(created.back(), "host-group");
        created.pop_back();
        EXPECT_EQ(created, std::vector<std::string>(ids.begin(), ids.begin() + kMaxDiscoveredGroups));
        EXPECT_TRUE(recorder().callbacksNamed("onGroupCreateFailed").empty());
        EXPECT_TRUE(
            recorder().waitForLogLine("onGroupAssetDiscovered: tg-1256"
                                      " - 256 groups are made for discovered assets already: no group for "
                                      "this one (1 assets without a group so far)"));
        // Each of those groups asks for a timeline the engine does not keep:
        // one line for the talk groups' kind, and the host's own group's.
        EXPECT_EQ(Recorder::countContaining(recorder().logLines(), "records no timeline although it asks to"), 2u);
        ASSERT_EQ(ONDRIX_OK, ondrixStop());
    });
}

}  // namespace
}  // namespace testhost
