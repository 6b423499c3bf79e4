// Network devices as a host registers them through libondrix.so: the ids the
// engine hands out, its refusals and their lines, and a fresh numbering with
// every new engine. No group exists in this build to make a transport, so
// the host's function is never called.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <atomic>
#include <string>

#include "host/HostFixture.h"
#include "host/TestHost.h"

namespace testhost {
namespace {

std::atomic<int> gTransportCalls{0};

int64_t countingTransport(uint64_t, int32_t, const char*, uint8_t*, uint64_t, int64_t, int64_t, int64_t) {
    gTransportCalls.fetch_add(1);
    return 0;
}

using HostNetworkDevicesTest = HostFixture;

TEST_F(HostNetworkDevicesTest, RegistrationHandsOutIdsAndRefusesWhatItCannotUse) {
    EXPECT_EQ(ONDRIX_NOT_INITIALIZED, ondrixNetworkDeviceRegister(R"({"name":"radio"})", &countingTransport));
    EXPECT_EQ(ONDRIX_NOT_INITIALIZED, ondrixNetworkDeviceUnregister(1));

    ASSERT_EQ(ONDRIX_OK, initialize());
    EXPECT_EQ(1, ondrixNetworkDeviceRegister(R"({"name":"radio","manufacturer":"acme"})", &countingTransport));
    EXPECT_EQ(2, ondrixNetworkDeviceRegister(R"({"name":"radio"})", &countingTransport));
    EXPECT_EQ(-2, ondrixNetworkDeviceRegister(R"({"name":)", &countingTransport));
    EXPECT_EQ(-2, ondrixNetworkDeviceRegister(R"({"name":"no function"})", nullptr));
    EXPECT_EQ(ONDRIX_OK, ondrixNetworkDeviceUnregister(1));
    EXPECT_EQ(ONDRIX_OK, ondrixNetworkDeviceUnregister(1)) << "an unknown id is ignored";
    EXPECT_EQ(3, ondrixNetworkDeviceRegister(R"({"name":"radio"})", &countingTransport));
    ASSERT_TRUE(recorder().waitForLogLine("networkDeviceRegister returning an id of 3"));

    const std::vector<LogLine> lines = recorder().logLines();
    EXPECT_GE(Recorder::indexOf(lines, R"(ondrixNetworkDeviceRegister({"name":"radio","manufacturer":"acme"}))"), 0);
    EXPECT_GE(Recorder::indexOf(lines, "cannot parse network device descriptor JSON configuration"), 0);
    EXPECT_GE(Recorder::indexOf(lines, "cannot register a network device without a transport function"), 0);
    EXPECT_GE(Recorder::indexOf(lines, "ondrixNetworkDeviceUnregister(1)"), 0);

    // A new engine numbers its devices afresh.
    ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
    ASSERT_EQ(ONDRIX_OK, initialize());
    EXPECT_EQ(1, ondrixNetworkDeviceRegister(R"({"name":"radio"})", &countingTransport));
    EXPECT_EQ(0, gTransportCalls.load());
}

}  // namespace
}  // namespace testhost
