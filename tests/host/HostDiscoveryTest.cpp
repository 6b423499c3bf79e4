// Discovery as a host sees it, in a network namespace of the test's own: a
// policy that enables SAP makes the engine advertise its joined groups on
// 224.2.127.254:9875 (checked byte by byte by the python3 SAP peer under the
// shared-text setting), the services the host reports are queued to the
// engine's discovery, and a reported Trellisware radio (the python3 document
// server on port 443, requiring the client certificate) becomes groups.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "discovery/InterrogationTestSupport.h"
#include "discovery/SapTestSupport.h"
#include "host/HostFixture.h"
#include "host/TestHost.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/PeerProcess.h"
#include "support/WaitLimits.h"

namespace testhost {
namespace {

using nlohmann::json;
using testsupport::kHangLimitMs;

constexpr const char* kShared = "{C0FFEE00-1111-2222-3333-444444444444}";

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

}  // namespace
}  // namespace testhost
