// Audio devices as a host sees them through libondrix.so: registering its
// own devices, the device list with the built-in null speaker, the refresh
// event, and the PCM exchange answering for devices nobody opened yet.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/HostFixture.h"
#include "host/TestHost.h"

namespace testhost {
namespace {

std::atomic<int> gControlCalls{0};

int32_t countingControl(uint16_t, uint16_t, int32_t, int64_t) {
    gControlCalls.fetch_add(1);
    return 1;
}

using HostAudioDevicesTest = HostFixture;

nlohmann::json deviceList() {
    return nlohmann::json::parse(ondrixGetAudioDevices())["list"];
}

TEST_F(HostAudioDevicesTest, HostDevicesRegisterAndListBesideTheNullSpeaker) {
    const char* microphone = R"({"samplingRate":8000,"channels":1,"direction":1,"name":"headset mic"})";
    EXPECT_EQ(ONDRIX_NOT_INITIALIZED, ondrixAudioDeviceRegister(microphone, &countingControl));
    EXPECT_STREQ("", ondrixGetAudioDevices());

    ASSERT_EQ(ONDRIX_OK, initialize({{"audio", {{"enabled", true}, {"hardwareEnabled", false}}}}));
    nlohmann::json list = deviceList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["deviceId"], 1);
    EXPECT_EQ(list[0]["direction"], 2);
    EXPECT_EQ(list[0]["name"], "76964560-4910-4523-9F06-0CA9ADCB7490");

    EXPECT_EQ(2, ondrixAudioDeviceRegister(microphone, &countingControl));
    EXPECT_EQ(-2, ondrixAudioDeviceRegister(R"({"samplingRate":44100,"channels":1,"direction":1})",
                                            &countingControl));
    EXPECT_EQ(3, ondrixAudioDeviceRegister(R"({"samplingRate":16000,"channels":2,"direction":2})",
                                           &countingControl));
    list = deviceList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1]["name"], "headset mic");
    EXPECT_EQ(list[1]["isAdad"], true);
    EXPECT_EQ(list[1]["samplingRate"], 8000);

    // Nothing has opened the devices: no speaker to read, the write is taken
    // and dropped.
    std::vector<int16_t> samples(160, 1);
    EXPECT_EQ(-5, ondrixAudioDeviceReadBuffer(3, 1, samples.data(), 160));
    EXPECT_EQ(ONDRIX_OK, ondrixAudioDeviceWriteBuffer(2, 0, samples.data(), 160));
    EXPECT_EQ(0, gControlCalls.load());

    EXPECT_EQ(ONDRIX_OK, ondrixAudioDeviceUnregister(2));
    EXPECT_EQ(ONDRIX_OK, ondrixAudioDeviceUnregister(1));  // the null speaker stays
    list = deviceList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["deviceId"], 3);
    EXPECT_TRUE(recorder().waitForLogLine("audio device descriptor has an invalid sampling rate"));
    EXPECT_TRUE(recorder().waitForLogLine("audioDeviceUnregister attempted to unregister a non-adad device 1"));
}

TEST_F(HostAudioDevicesTest, RefreshReportsTheListToTheHost) {
    ASSERT_EQ(ONDRIX_OK, initialize({{"audio", {{"enabled", true}, {"hardwareEnabled", true}}}}));
    EXPECT_EQ(ONDRIX_NOT_STARTED, ondrixRefreshAudioDevices());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_EQ(2, ondrixAudioDeviceRegister(R"({"samplingRate":16000,"channels":2,"direction":1})",
                                           &countingControl));
    EXPECT_EQ(ONDRIX_OK, ondrixRefreshAudioDevices());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineAudioDevicesRefreshed", 1));
    const Callback event = recorder().callbacksNamed("onEngineAudioDevicesRefreshed").front();
    EXPECT_EQ(event.thread, "apiNotificationQ");
    const nlohmann::json list = nlohmann::json::parse(event.args)["list"];
    // Without a sound card: the null speaker and the host's device, now
    // marked absent until the host registers it again.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["isPresent"], true);
    EXPECT_EQ(list[1]["isPresent"], false);
    EXPECT_EQ(nlohmann::json::parse(ondrixGetAudioDevices())["list"], list);
}

}  // namespace
}  // namespace testhost
