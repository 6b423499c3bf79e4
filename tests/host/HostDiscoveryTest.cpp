// Discovery as a host sees it, in a network namespace of the test's own: a
// policy that enables SAP makes the engine advertise its joined groups on
// 224.2.127.254:9875 (checked byte by byte by the python3 SAP peer under the
// shared-text setting), and the services the host reports are queued to the
// engine's discovery.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "discovery/SapTestSupport.h"
#include "host/HostFixture.h"
#include "host/TestHost.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/PeerProcess.h"

namespace testhost {
namespace {

using nlohmann::json;

constexpr const char* kShared = "{C0FFEE00-1111-2222-3333-444444444444}";

class HostDiscoveryTest : public HostFixture {
protected:
    void TearDown() override {
        HostFixture::TearDown();
        ::unsetenv("ONDRIX_SAP_SHARED_TEXT");
    }
};

TEST_F(HostDiscoveryTest, AJoinedGroupIsAdvertisedOverSapAndReportedServicesAreQueued) {
    const std::string setup =
        "ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
        "ip addr add 10.9.0.1/24 dev v0 && ip route add 224.0.0.0/4 dev v0";
    const std::string failure = testsupport::runInNetworkNamespace(setup, [&] {
        ::setenv("ONDRIX_SAP_SHARED_TEXT", kShared, 1);
        testsupport::PeerProcess listener(
            discoverytest::sapPeer("listen", kShared, "--ifaddr 10.9.0.1 --count 1 --timeout 40"));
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
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 1));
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
        EXPECT_TRUE(recorder().waitForLogLine("platformServiceDiscovered radio-1, " + service));
        EXPECT_TRUE(recorder().waitForLogLine("platformServiceRediscovered does not support '_other._tcp'"));
        EXPECT_TRUE(recorder().waitForLogLine("platformServiceUndiscovered radio-1"));
        ASSERT_EQ(ONDRIX_OK, ondrixStop());
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

}  // namespace
}  // namespace testhost
