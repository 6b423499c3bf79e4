// The example group definitions of docs/host-guide.md, read from the guide
// itself and run as a host runs them: created, joined and connected on
// multicast (in a network namespace), on unicast loopback and on a host
// transport. Only the ports move, to ones that are free, and the default
// audio devices become the test's own (there is no sound card).
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "host/HostFixture.h"
#include "host/TestHost.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/TestPaths.h"

namespace testhost {
namespace {

using nlohmann::json;

// Every ```json block of the guide by the name of the "<!-- example: NAME -->"
// line before it; a block without one is kept under "" so the test sees it.
std::multimap<std::string, std::string> guideExamples() {
    std::ifstream in(testpaths::kHostGuide);
    std::multimap<std::string, std::string> examples;
    std::string line;
    std::string name;
    std::string previous;
    while (std::getline(in, line)) {
        if (line == "```json") {
            const std::string marker = "<!-- example: ";
            name = previous.rfind(marker, 0) == 0 ? previous.substr(marker.size(), previous.size() - marker.size() - 4)
                                                  : std::string();
            std::string text;
            while (std::getline(in, line) && line != "```") {
                text += line + "\n";
            }
            examples.emplace(name, text);
        }
        if (!line.empty()) {
            previous = line;
        }
    }
    return examples;
}

// A receive path that has nothing, waiting a little as a radio would.
int64_t quietTransport(uint64_t, int32_t operation, const char*, uint8_t*, uint64_t, int64_t parameter, int64_t,
                       int64_t) {
    if (operation == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<int64_t>(parameter, 0, 20)));
    }
    return 0;
}

int32_t hostAudioDevice(uint16_t, uint16_t, int32_t operation, int64_t) {
    return operation == 1 ? 1 : 0;
}

class HostGuideExamplesTest : public HostFixture {
protected:
    // The example `name`, parsed; exactly one is in the guide.
    static json example(const std::string& name) {
        const auto examples = guideExamples();
        EXPECT_EQ(examples.count(name), 1u) << name;
        const auto found = examples.find(name);
        return found == examples.end() ? json() : json::parse(found->second, nullptr, false);
    }

    // A started engine with audio on and no sound card.
    void start(const json& policyPatch = json::object()) {
        json patch = {{"audio", {{"enabled", true}, {"hardwareEnabled", false}}}};
        patch.merge_patch(policyPatch);
        ASSERT_EQ(ONDRIX_OK, initialize(patch));
        ASSERT_EQ(ONDRIX_OK, ondrixStart());
        // No sound card here: a microphone and a speaker of the host's own
        // stand in for the default devices.
        microphone_ =
            ondrixAudioDeviceRegister(R"({"samplingRate":16000,"channels":2,"direction":1})", hostAudioDevice);
        speaker_ = ondrixAudioDeviceRegister(R"({"samplingRate":16000,"channels":2,"direction":2})", hostAudioDevice);
        ASSERT_GE(microphone_, 1);
        ASSERT_GE(speaker_, 1);
    }

    // An audio group's default devices replaced by the host's own.
    void useHostDevices(json& group) const {
        if (group["type"] == 1) {
            group["audio"]["inputId"] = microphone_;
            group["audio"]["outputId"] = speaker_;
        }
    }

    int32_t microphone_ = 0;
    int32_t speaker_ = 0;

    // Creates, joins and connects the group of `definition`.
    void joinAndConnect(const json& definition) {
        ASSERT_TRUE(definition.is_object()) << definition;
        const std::string text = definition.dump();
        ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(text.c_str()));
        ASSERT_TRUE(waitFor([] {
            return !recorder().callbacksNamed("onGroupCreated").empty() ||
                   !recorder().callbacksNamed("onGroupCreateFailed").empty();
        }));
        for (const Callback& failed : recorder().callbacksNamed("onGroupCreateFailed")) {
            ADD_FAILURE() << "not created: " << failed.args;
            return;
        }
        ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup(definition["id"].get<std::string>().c_str()));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupConnected", 1)) << "connected";
        EXPECT_TRUE(recorder().callbacksNamed("onGroupConnectFailed").empty());
    }
};

TEST_F(HostGuideExamplesTest, EveryJsonBlockOfTheGuideIsANamedExample) {
    const auto examples = guideExamples();
    EXPECT_EQ(examples.count(""), 0u) << "a ```json block without an example line before it";
    for (const auto& [name, text] : examples) {
        EXPECT_TRUE(json::parse(text, nullptr, false).is_object()) << name << ":\n" << text;
    }
    EXPECT_EQ(examples.size(), 6u);
}

// The console examples on the unicast group: the talker rules are read
// whole (one debug line per rule, no warning), and the BlobInfo sends.
TEST_F(HostGuideExamplesTest, TheRulesAndTheBlobInfoApplyToTheUnicastGroup) {
    json group = example("unicast");
    const json rules = example("rules");
    const json blobInfo = example("blob-info");
    ASSERT_TRUE(group.is_object() && rules.is_object() && blobInfo.is_object());
    group["rx"]["port"] = testsupport::freePort(SOCK_DGRAM);
    group["tx"]["port"] = testsupport::freePort(SOCK_DGRAM);
    start();
    useHostDevices(group);
    joinAndConnect(group);
    const std::string id = group["id"];
    ASSERT_EQ(ONDRIX_OK, ondrixSetGroupRules(id.c_str(), rules.dump().c_str()));
    const std::string data = "console data";
    ASSERT_EQ(ONDRIX_OK, ondrixSendGroupBlob(id.c_str(), reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                             blobInfo.dump().c_str()));
    ASSERT_TRUE(waitFor([] {
        return !recorder().callbacksNamed("onGroupBlobSent").empty() ||
               !recorder().callbacksNamed("onGroupBlobSendFailed").empty();
    }));
    EXPECT_EQ(recorder().callbacksNamed("onGroupBlobSent").size(), 1u);
    const auto lines = recorder().logLines();
    for (const char* rule : {"set audio traits 100/100/0/1 for alias 'Ann'",
                             "set audio traits 100/100/50/0 for nodeId '{11111111-2222-3333-4444-555555555555}'",
                             "set audio traits 30/40/0/0 for ssrc 1536"}) {
        EXPECT_EQ(Recorder::countContaining(lines, rule), 1u) << rule;
    }
    EXPECT_EQ(Recorder::countContaining(lines, "not JSON"), 0u);
}

// The speaker change of the guide moves the unicast group to another speaker
// and keeps its microphone on a machine without a sound card; the same text
// without "inputId" asks for the default microphone, which is not there, and
// changes nothing.
TEST_F(HostGuideExamplesTest, TheSpeakerChangeKeepsTheMicrophone) {
    json group = example("unicast");
    json change = example("reconfigure-speaker");
    ASSERT_TRUE(group.is_object() && change.is_object());
    ASSERT_EQ(change["id"], group["id"]);
    group["rx"]["port"] = testsupport::freePort(SOCK_DGRAM);
    group["tx"]["port"] = testsupport::freePort(SOCK_DGRAM);
    start();
    useHostDevices(group);
    joinAndConnect(group);
    const int32_t otherSpeaker =
        ondrixAudioDeviceRegister(R"({"samplingRate":16000,"channels":1,"direction":2})", hostAudioDevice);
    ASSERT_GE(otherSpeaker, 1);
    change["audio"]["outputId"] = otherSpeaker;
    const std::string id = group["id"];
    const auto statusOf = [](const Callback& callback) {
        const std::string args = callback.args;
        const json detail = json::parse(args.substr(args.find('|') + 1), nullptr, false);
        return detail.is_object() ? detail["groupReconfigurationDetail"].value("status", 0) : 0;
    };
    ASSERT_EQ(ONDRIX_OK, ondrixReconfigureGroup(id.c_str(), change.dump().c_str()));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupReconfigured", 1));
    EXPECT_EQ(statusOf(recorder().callbacksNamed("onGroupReconfigured")[0]), 1);

    change["audio"].erase("inputId");
    ASSERT_EQ(ONDRIX_OK, ondrixReconfigureGroup(id.c_str(), change.dump().c_str()));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupReconfigurationFailed", 1));
    EXPECT_EQ(statusOf(recorder().callbacksNamed("onGroupReconfigurationFailed")[0]), -4);
    EXPECT_TRUE(waitFor([] {
        return Recorder::countContaining(recorder().logLines(),
                                         "reconfigure: cannot create an input instance for device 0") == 1;
    }));
}

TEST_F(HostGuideExamplesTest, TheUnicastGroupConnects) {
    json group = example("unicast");
    ASSERT_TRUE(group.is_object());
    group["rx"]["port"] = testsupport::freePort(SOCK_DGRAM);
    group["tx"]["port"] = testsupport::freePort(SOCK_DGRAM);
    start();
    useHostDevices(group);
    joinAndConnect(group);
}

TEST_F(HostGuideExamplesTest, TheHostTransportGroupConnectsThroughTheHostsDevice) {
    const json group = example("host-transport");
    ASSERT_TRUE(group.is_object());
    start();
    const json device = {{"name", group["appTransport"]["id"]}};
    ASSERT_GE(ondrixNetworkDeviceRegister(device.dump().c_str(), &quietTransport), 1);
    joinAndConnect(group);
}

TEST_F(HostGuideExamplesTest, TheMulticastGroupConnects) {
    json group = example("multicast");
    ASSERT_TRUE(group.is_object());
    const std::string setup =
        "ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
        "ip addr add 10.8.0.1/24 dev v0 && ip route add 239.0.0.0/8 dev v0";
    const std::string failure = testsupport::runInNetworkNamespace(setup, [&] {
        start({{"networking", {{"defaultNic", "v0"}}}});
        useHostDevices(group);
        joinAndConnect(group);
        ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

}  // namespace
}  // namespace testhost
