// Group and bridge management and the group operations of a started engine:
// creation statuses, relay links shared by cluster (made from the engine's
// context, stopped when idle, told of network changes, their events relayed
// to the Veskapoint subscriber), bridges and their loop refusal, bridged peers across chains, the report-once relay, operations on
// missing groups, presence items and PCM power reports; a transmission
// from an audio file read off the wire.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/CryptoModule.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/SapAdvert.h"
#include "engine/EngineFixture.h"
#include "engine/IBridgeNotifications.h"
#include "engine/IEngineNotifications.h"
#include "engine/IVeskapointNotifications.h"
#include "engine/RelayLinkRegistry.h"
#include "foundation/NetworkOnline.h"
#include "foundation/TaskExecutor.h"
#include "group/Group.h"
#include "group/RtpPayloadManager.h"
#include "relay/RelayLinkFactory.h"
#include "support/AudioSamples.h"
#include "support/FreePort.h"
#include "support/GroupEngineStandIn.h"
#include "support/PythonOracle.h"
#include "support/ShellCommand.h"
#include "support/TestPaths.h"
#include "timeline/WaveTestSupport.h"

namespace {

using testsupport::Bytes;
using testsupport::Event;
using testsupport::EventRecorder;
using testsupport::FakeRelayLink;
using testsupport::StopMeeting;
using nlohmann::json;

class BridgeRecorder : public IBridgeNotifications {
public:
    void onBridgeCreated(const char* id, const char* extra) override { add("created", id, extra); }
    void onBridgeCreateFailed(const char* id, const char* extra) override { add("failed", id, extra); }
    void onBridgeDeleted(const char* id, const char*) override { add("deleted", id, nullptr); }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void add(const char* name, const char* id, const char* extra) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(Event{name, id, extra != nullptr ? extra : "", {}});
    }
    std::mutex mutex_;
    std::vector<Event> events_;
};

class EngineRecorder : public IEngineNotifications {
public:
    void onEngineStarted(const char*) override {}
    void onEngineStopped(const char*) override {}
    void onEngineAudioDevicesRefreshed(const char*) override {}
    void onEngineGroupByGroupPcmPowerLevels(const char* json) override {
        std::lock_guard<std::mutex> lock(mutex);
        powerReports.emplace_back(json);
    }
    void onEngineAudioDeviceEvent(const char*) override {}
    std::mutex mutex;
    std::vector<std::string> powerReports;
};

// Every relay-link event as the host side receives it, and the executor it
// arrived on.
class VeskapointRecorder : public IVeskapointNotifications {
public:
    struct Report {
        std::string name;
        std::string host;
        std::string detail;
        std::int32_t rtMs = 0;
        std::int32_t rating = 0;
        const TaskExecutor* executor = nullptr;
    };
    void onVpLeafConnecting(const char* host, const char* detail) override { add("onVpLeafConnecting", host, detail); }
    void onVpLeafPausingConnectionAttempt(const char* host, const char* detail) override {
        add("onVpLeafPausingConnectionAttempt", host, detail);
    }
    void onVpLeafConnected(const char* host, const char* detail) override { add("onVpLeafConnected", host, detail); }
    void onVpLeafDisconnected(const char* host, const char* detail) override {
        add("onVpLeafDisconnected", host, detail);
    }
    void onVpLeafRoundtripReport(const char* host, std::int32_t rtMs, std::int32_t rating,
                                 const char* detail) override {
        add("onVpLeafRoundtripReport", host, detail, rtMs, rating);
    }
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.clear();
    }

private:
    void add(const char* name, const char* host, const char* detail, std::int32_t rtMs = 0, std::int32_t rating = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(Report{name, host, detail != nullptr ? detail : "(null)", rtMs, rating, TaskExecutor::current()});
    }
    std::mutex mutex_;
    std::vector<Report> reports_;
};

json rawGroup(const std::string& id, const json& patch = json::object()) {
    json record = {{"type", 3}, {"id", id}, {"rx", {{"address", "127.0.0.1"}, {"port", 0}}}};
    record.merge_patch(patch);
    return record;
}

// The device-control function of a host device that is never opened.
std::int32_t idleDevice(std::uint16_t, std::uint16_t, std::int32_t, std::int64_t) { return 0; }

class EngineGroupsTest : public enginetest::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        ASSERT_TRUE(createEngine(enginetest::testPolicy(folder_.path())));
        engine_->setGroupNotificationSubscriber(&groups_);
        engine_->setBridgeNotificationSubscriber(&bridges_);
        engine_->setEngineNotificationSubscriber(&engineEvents_);
        ASSERT_TRUE(engine_->start());
    }

    // Runs `body` on "engineMainQ" after every task posted so far.
    void onEngine(const std::function<void()>& body) {
        ASSERT_TRUE(engine_->mainExecutor()->submitAndWait("test", [&] { body(); }));
    }
    void drain() {
        onEngine([] {});
        onEngine([] {});
    }

    // The status of the last create report for `id` (1 created).
    int created(const json& group) {
        const std::string text = group.is_string() ? group.get<std::string>() : group.dump();
        engine_->createGroup(text.c_str());
        drain();
        const auto events = groups_.events();
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->name == "onGroupCreated" || it->name == "onGroupCreateFailed") {
                return json::parse(it->json)["groupCreationDetail"]["status"].get<int>();
            }
        }
        return 0;
    }

    int bridge(const json& definition) {
        const std::string text = definition.is_string() ? definition.get<std::string>() : definition.dump();
        engine_->createBridge(text.c_str());
        drain();
        const auto events = bridges_.events();
        return events.empty() ? 0 : json::parse(events.back().json)["bridgeCreationDetail"]["status"].get<int>();
    }

    // Groups' relay links are fake links, kept in links_ with the context
    // each was made with (both filled on "engineMainQ"); a deleted link
    // leaves its stop count in stopsAtDeletion_ (on the link's own thread,
    // see stopsAtDeletion).
    void useFakeRelayLinks() {
        engine_->setRelayLinkFactory([this](const RelayLinkContext& context) {
            auto link = std::make_unique<FakeRelayLink>(context.sink);
            link->onStop = onLinkStop_;
            link->onDestroyed = [this](const FakeRelayLink& gone) {
                std::lock_guard<std::mutex> lock(deletedMutex_);
                stopsAtDeletion_.push_back(gone.stops);
            };
            links_.push_back(link.get());
            linkContexts_.push_back(context);
            return link;
        });
    }
    // A group relayed through the one-member cluster of `host`.
    static json relayedGroup(const std::string& id, const std::string& host) {
        return rawGroup(id, {{"veskapoints", {{{"host", {{"address", host}, {"port", 443}}}}}}});
    }

    std::vector<std::string> bridgedWith(const std::string& id) {
        std::vector<std::string> peers;
        onEngine([&] {
            for (Group* peer : engine_->getGroup(id)->bridgedGroups()) {
                peers.push_back(peer->id());
            }
        });
        std::sort(peers.begin(), peers.end());
        return peers;
    }

    EventRecorder groups_;
    BridgeRecorder bridges_;
    EngineRecorder engineEvents_;
    // Each deleted link's stop count at its deletion, once `count` links
    // were deleted.
    std::vector<int> stopsAtDeletion(std::size_t count) {
        EXPECT_TRUE(enginetest::waitFor([&] {
            std::lock_guard<std::mutex> lock(deletedMutex_);
            return stopsAtDeletion_.size() >= count;
        }));
        std::lock_guard<std::mutex> lock(deletedMutex_);
        return stopsAtDeletion_;
    }

    std::vector<FakeRelayLink*> links_;
    std::vector<RelayLinkContext> linkContexts_;
    // What every fake link's stop calls, when set.
    std::function<void()> onLinkStop_;
    std::mutex deletedMutex_;
    std::vector<int> stopsAtDeletion_;
};

TEST_F(EngineGroupsTest, CreationReportsEveryStatus) {
    struct Case {
        const char* name;
        json definition;
        int status;
        const char* line;
    };
    const json cluster = {{"veskapoints", {{{"host", {{"address", "relay.example"}, {"port", 443}}}}}}};
    const std::vector<Case> cases = {
        {"empty", "", -1, "createGroup/failed configuration: createGroup/empty configuration"},
        // A text that does not read: its length and where it stops, never the text.
        {"cut short", "{\"id\":", -5,
         "createGroup/failed configuration: cannot deserialize group object (6 bytes, unexpected end of text)"},
        {"not JSON", "{\"type\":1,\"id\":x}", -5,
         "cannot deserialize group object (17 bytes, syntax error at byte offset 15)"},
        {"no id", "{\"type\":1}", -5,
         "createGroup/failed configuration: cannot deserialize group object (10 bytes, \"type\" (a number) or \"id\" "
         "(a text) is missing)"},
        {"two relay lists", rawGroup("r", {{"veskapoints", cluster["veskapoints"]}, {"veskapointCluster", cluster}}),
         -2, "cannot have veskapoints and veskapointCluster"},
        {"input device", rawGroup("a", {{"type", 1}, {"audio", {{"inputHardwareId", "hw:9"}}}}), -12,
         "audio input device not found in registry"},
        {"output device", rawGroup("a", {{"type", 1}, {"audio", {{"outputHardwareId", "hw:9"}}}}), -13,
         "audio output device not found in registry"},
        {"no encoder", rawGroup("a", {{"type", 1}}), -9, "the group names no codec"},
        {"unknown encoder", rawGroup("a", {{"type", 1}, {"txAudio", {{"encoder", 999}}}}), -9,
         "encoder 999 is not supported on this platform"},
        {"unresolved name", rawGroup("a", {{"type", 1}, {"txAudio", {{"enabled", false}, {"encoder", 999}, {"encoderName", "nope"}}}}),
         -9, "unsupported audio encoder 999/nope"},
        {"unknown name", rawGroup("a", {{"type", 1}, {"txAudio", {{"encoder", 0}, {"encoderName", "ctNope"}}}}), -9,
         "unsupported audio encoder 0/ctNope"},
        {"unknown module codec",
         rawGroup("a", {{"type", 1}, {"txAudio", {{"encoder", -1}, {"encoderName", "ctNope"}}}}), -9,
         "unsupported audio encoder -1/ctNope"},
        {"crypto", rawGroup("c", {{"cryptoPassword", "xyz"}}), -6, "crypto password invalid"},
        {"transport", rawGroup("t", {{"appTransport", {{"enabled", true}}}}), -11, "app transport id"},
        {"relay", rawGroup("r", {{"veskapoints", cluster["veskapoints"]}}), Engine::kRelayLinkUnavailable,
         "createGroup/relay links are not available in this build"},
    };
    engine_->setRelayLinkFactory([](const RelayLinkContext&) { return nullptr; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(created(c.definition), c.status);
        EXPECT_GE(countLines(c.line), 1u);
    }
    // Every refusal's closing line says why, and which group.
    for (const auto& line : log_.lines()) {
        EXPECT_NE(line.message, "createGroup/failed configuration: ");
    }
    EXPECT_EQ(
        countLines("createGroup/failed configuration: its media encryption cannot be set up (group 'c', status -6)"),
        1u);
    // Hardware ids name the registry's devices of their direction.
    const auto device = [&](int direction, const char* hardwareId) {
        const json descriptor = {{"samplingRate", 8000}, {"channels", 1}, {"direction", direction},
                                 {"hardwareId", hardwareId}};
        return engine_->audioDeviceRegister(descriptor.dump().c_str(), &idleDevice);
    };
    const std::int32_t microphone = device(1, "hw-a");
    const std::int32_t speaker = device(2, "hw-b");
    ASSERT_GT(microphone, 0);
    ASSERT_GT(speaker, 0);
    const json idle = {{"type", 1}, {"txAudio", {{"enabled", false}, {"encoder", 1}}}, {"audio", {{"enabled", false}}}};
    json wrongWay = rawGroup("wrong-way", idle);
    wrongWay.merge_patch({{"audio", {{"inputHardwareId", "hw-b"}}}});
    EXPECT_EQ(created(wrongWay), -12);
    json named = rawGroup("named", idle);
    named.merge_patch({{"audio", {{"inputHardwareId", "hw-a"}, {"outputHardwareId", "hw-b"}}}});
    EXPECT_EQ(created(named), 1);
    // MELPe at each rate, two frames per packet.
    for (const int encoder : {52, 51, 50}) {
        SCOPED_TRACE(encoder);
        EXPECT_EQ(created(rawGroup("melpe", {{"type", 1}, {"txAudio", {{"encoder", encoder}, {"blockCount", 2}}}})), 1);
        engine_->deleteGroup("melpe");
        drain();
    }
    // "encoderName" chooses the codec when "encoder" is 0; beside a number
    // (the default 21 included) it is not used, and the log says so.
    EXPECT_EQ(created(rawGroup("by-name", {{"type", 1}, {"txAudio", {{"encoder", 0}, {"encoderName", "ctG711ulaw"}}}})),
              1);
    EXPECT_EQ(created(rawGroup("name-unused", {{"type", 1}, {"txAudio", {{"encoderName", "ctG711ulaw"}}}})), 1);
    EXPECT_EQ(countLines("group 'name-unused': \"encoderName\" 'ctG711ulaw' is not used, since \"encoder\" 21 names "
                         "a codec"),
              1u);
    onEngine([&] {
        const RtpPayloadManager& codecs = *engine_->rtpPayloadManager();
        const Group* byName = engine_->getGroup("by-name");
        const Group* nameUnused = engine_->getGroup("name-unused");
        ASSERT_NE(byName, nullptr);
        ASSERT_NE(nameUnused, nullptr);
        EXPECT_EQ(byName->configuration().txAudio.internalEncoderId,
                  static_cast<std::int32_t>(codecs.findEncoderIdByName("ctG711ulaw")));
        EXPECT_EQ(nameUnused->configuration().txAudio.internalEncoderId,
                  static_cast<std::int32_t>(codecs.findEncoderIdByType(21)));
    });
    engine_->deleteGroup("by-name");
    engine_->deleteGroup("name-unused");
    drain();
    onEngine([&] {
        EXPECT_EQ(engine_->getGroup("named")->configuration().audio.inputId, microphone);
        EXPECT_EQ(engine_->getGroup("named")->configuration().audio.outputId, speaker);
    });
    engine_->deleteGroup("named");
    drain();

    EXPECT_EQ(created(rawGroup("g")), 1);
    const Event last = groups_.events().back();
    EXPECT_EQ(last.id, "g");
    EXPECT_EQ(json::parse(last.json), json::parse(R"({"groupCreationDetail":{"id":"g","status":1}})"));
    const auto errorLines = [&] {
        const auto lines = log_.lines();
        return std::count_if(lines.begin(), lines.end(), [](const auto& line) { return line.level == ILogger::kError; });
    };
    const auto errorsBefore = errorLines();
    EXPECT_EQ(created(rawGroup("g")), -3);
    EXPECT_EQ(json::parse(groups_.events().back().json)["groupCreationDetail"]["id"], "g");
    // One line says why.
    EXPECT_EQ(errorLines(), errorsBefore + 1);
    EXPECT_TRUE(log_.has(ILogger::kError, "Engine",
                         "createGroup/failed configuration: a group with this id exists (group 'g', status -3)"));
    // The failed ones left nothing behind.
    onEngine([&] { EXPECT_EQ(engine_->groupCount(), 1u); });

    // A group without "rtpProfile" takes the policy's.
    onEngine([&] {
        EXPECT_FALSE(engine_->getGroup("g")->configuration().rtpProfileSpecified);
        EXPECT_EQ(engine_->getGroup("g")->configuration().rtpProfile.jitterMaxMs,
                  engine_->policy().networking.rtpProfile.jitterMaxMs);
    });
}

TEST_F(EngineGroupsTest, GroupsOfOneClusterShareARelayLinkMadeFromThePolicy) {
    engine_->stop();
    const json policy = {
        {"networking",
         {{"addressResolutionPolicy", 46},
          {"vpUdpStreaming", {{"enabled", true}, {"port", 43210}, {"keepaliveIntervalSecs", 20}, {"ttl", 33}}}}},
        {"internals", {{"tuning", {{"maxActiveBufferObjects", 77}}}}}};
    ASSERT_TRUE(engine_->setPolicy(enginetest::testPolicy(folder_.path(), policy).c_str()));
    ASSERT_TRUE(engine_->start());
    useFakeRelayLinks();
    const json members = {{{"host", {{"address", "relay.example"}, {"port", 443}}}}};
    EXPECT_EQ(created(rawGroup("one", {{"veskapoints", members}})), 1);
    EXPECT_EQ(created(rawGroup("two", {{"veskapointCluster", {{"veskapoints", members}}}})), 1);
    onEngine([&] { EXPECT_EQ(engine_->relayLinkCount(), 1u); });
    ASSERT_EQ(links_.size(), 1u);
    FakeRelayLink* link = links_[0];
    EXPECT_EQ(link->cluster.veskapoints[0].certificate, testsupport::testIdentity().certificatePem)
        << "members without a certificate get the policy's";
    EXPECT_GE(countLines("createGroup/incrementing use count for unicast leaf"), 1u);

    const RelayLinkContext& context = linkContexts_[0];
    EXPECT_EQ(context.sink, static_cast<ILeafNotifications*>(engine_.get()));
    EXPECT_EQ(context.sinkContext, nullptr);
    EXPECT_EQ(context.nodeId, engine_->nodeId());
    EXPECT_EQ(context.deviceId, engine_->nodeId());
    EXPECT_EQ(context.ipResolutionPolicy, 46);
    EXPECT_EQ(context.maxPooledBufferObjects, 0u) << "the engine keeps no pooled buffer count";
    EXPECT_EQ(context.maxActiveBufferObjects, 77u);
    EXPECT_TRUE(context.udpStreaming.enabled);
    EXPECT_EQ(context.udpStreaming.port, 43210);
    EXPECT_EQ(context.udpStreaming.keepaliveIntervalSecs, 20);
    EXPECT_EQ(context.udpStreaming.ttl, 33);
    EXPECT_EQ(context.networkOnline, nullptr) << "the process-wide flag";
    EXPECT_EQ(context.fipsMode, isFipsModeActive());

    // A join takes the link into use and starts it; a leave lets it idle.
    engine_->joinGroup("one");
    drain();
    EXPECT_EQ(link->starts.load(), 1);
    EXPECT_EQ(link->registrations.load(), 1);
    engine_->leaveGroup("one");
    drain();
    EXPECT_EQ(link->unregistrations.load(), 1);

    engine_->deleteGroup("one");
    drain();
    onEngine([&] { EXPECT_EQ(engine_->relayLinkCount(), 1u); });
    EXPECT_EQ(link->stops.load(), 0);
    engine_->deleteGroup("two");
    drain();
    onEngine([&] { EXPECT_EQ(engine_->relayLinkCount(), 0u); });
    EXPECT_EQ(countLines("deleteGroup/deleting unicast leaf"), 1u);
    const std::vector<int> stops = stopsAtDeletion(1);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_GE(stops[0], 1) << "stopped before it was deleted";
}

TEST_F(EngineGroupsTest, AnIdleRelayLinkIsStoppedByHousekeepingAndStartsAgainOnItsNextUse) {
    useFakeRelayLinks();
    ASSERT_EQ(created(relayedGroup("g", "relay.example")), 1);
    engine_->joinGroup("g");
    drain();
    FakeRelayLink* link = links_[0];
    EXPECT_EQ(link->starts.load(), 1);
    // In use: housekeeping passes reach it, the first with a round trip.
    EXPECT_TRUE(enginetest::waitFor([&] { return link->housekeepings.load() >= 2; }));
    EXPECT_GE(link->roundtrips.load(), 1);

    engine_->leaveGroup("g");
    drain();
    EXPECT_TRUE(enginetest::waitFor([&] { return link->stops.load() == 1; },
                                    static_cast<int>(RelayLinkRegistry::kIdleStopMs) + testsupport::kHangLimitMs));
    EXPECT_EQ(countLines("housekeeper stopping unicast link"), 1u);
    onEngine([&] { EXPECT_EQ(engine_->relayLinkCount(), 1u); });
    engine_->joinGroup("g");
    drain();
    EXPECT_TRUE(enginetest::waitFor([&] { return link->starts.load() == 2; })) << "after its stop";
}

// A shutdown beside relay links whose stops take their time (as do those of
// links whose relays stopped reading, each within its own bound): every link
// stops on a thread of its own, all at once, while the engine's thread goes
// on, so the watchdog sees no hang however many links there are.
TEST_F(EngineGroupsTest, AShutdownStopsEveryRelayLinkAtOnceWithoutHoldingTheEngineThread) {
    destroyEngine();
    ASSERT_TRUE(createEngine(enginetest::testPolicy(
        folder_.path(), {{"internals", {{"watchdog", {{"enabled", true}, {"abortOnHang", false}}}}}})));
    engine_->setGroupNotificationSubscriber(&groups_);
    ASSERT_TRUE(engine_->start());
    constexpr int kLinks = 16;
    StopMeeting meeting(kLinks);
    onLinkStop_ = meeting.hook();
    useFakeRelayLinks();
    for (int i = 0; i < kLinks; ++i) {
        const std::string id = "g" + std::to_string(i);
        ASSERT_EQ(created(relayedGroup(id, "relay-" + std::to_string(i) + ".example")), 1);
        engine_->joinGroup(id.c_str());
    }
    drain();
    ASSERT_EQ(links_.size(), static_cast<std::size_t>(kLinks));

    destroyEngine();
    EXPECT_TRUE(meeting.met()) << "the links stopped one after another";
    EXPECT_EQ(stopsAtDeletion(kLinks).size(), static_cast<std::size_t>(kLinks));
    EXPECT_EQ(countLines("detected hang"), 0u);
    EXPECT_EQ(countLines("stopping relay links exceeded wait time"), 0u);
}

TEST_F(EngineGroupsTest, PlatformChangesReachEveryRelayLinkAndTheNetworkFlag) {
    useFakeRelayLinks();
    ASSERT_EQ(created(relayedGroup("first", "relay-a.example")), 1);
    ASSERT_EQ(created(relayedGroup("second", "relay-b.example")), 1);
    ASSERT_EQ(links_.size(), 2u);
    struct Case {
        const char* changes;
        int linkState;   // -1: the links were not told
        bool online;
        const char* line;
    };
    const Case cases[] = {
        {R"(["ONDRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE"])", 0, false,
         "platformNotifyChanges 'ONDRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE'"},
        // A number before a known name: nothing changes.
        {R"([7, "ONDRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE"])", -1, false, "exception in platformNotifyChanges!"},
        {R"({"a":"ONDRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE"})", -1, false,
         R"(platformNotifyChanges was not passed an array '{"a":"ONDRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE"}')"},
        {"not json", -1, false, "exception in platformNotifyChanges!"},
        {R"(["ONDRIX_PLATFORM_CHANGE_APP_NETWORK_STATE_OFF", "unknown name"])", -1, false,
         "platformNotifyChanges 'unknown name'"},
        {R"(["ONDRIX_PLATFORM_CHANGE_APP_AUDIO_SESSION_RECAPTURE"])", -1, false, "recaptureAudioDevices"},
        {R"(["ONDRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE"])", 1, true,
         "platformNotifyChanges 'ONDRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changes);
        for (FakeRelayLink* link : links_) {
            link->networkConnected = -1;
        }
        const std::size_t before = countLines(c.line);
        engine_->platformNotifyChanges(c.changes);
        drain();
        for (FakeRelayLink* link : links_) {
            EXPECT_EQ(link->networkConnected.load(), c.linkState) << link->cluster.veskapoints[0].host.address;
        }
        EXPECT_EQ(NetworkOnline::isOnline(), c.online);
        EXPECT_EQ(countLines(c.line), before + 1);
    }
}

TEST_F(EngineGroupsTest, RelayLinkEventsReachTheVeskapointSubscriberOnTheEngineThread) {
    VeskapointRecorder veskapoints;
    engine_->setVeskapointNotificationSubscriber(&veskapoints);
    useFakeRelayLinks();
    ASSERT_EQ(created(relayedGroup("g", "relay-b.example")), 1);
    FakeRelayLink* link = links_[0];
    link->host = "relay-b.example";
    // Keys in the order the writer puts them; non-ASCII text stays UTF-8.
    const std::string detailText =
        R"({"veskapointConnectionDetail":{"connectMs":12,"host":"relay-b.example","internalId":"m1",)"
        R"("path":"/relais-\u00e9t\u00e9","port":443,"protocol":"wss","rating":3,"reason":0,"rtMs":25}})";
    const std::string expectedText =
        "{\"veskapointConnectionDetail\":{\"connectMs\":12,\"host\":\"relay-b.example\",\"internalId\":\"m1\","
        "\"path\":\"/relais-\xc3\xa9t\xc3\xa9\",\"port\":443,\"protocol\":\"wss\",\"rating\":3,\"reason\":0,"
        "\"rtMs\":25}}";
    const json detail = json::parse(detailText);

    using Event = FakeRelayLink::LeafEvent;
    const std::pair<Event, const char*> events[] = {
        {&ILeafNotifications::onLeafConnecting, "onLeafConnecting"},
        {&ILeafNotifications::onLeafPausingConnectionAttempt, "onLeafPausingConnectionAttempt"},
        {&ILeafNotifications::onLeafConnected, "onLeafConnected"},
        {&ILeafNotifications::onLeafDisconnected, "onLeafDisconnected"},
        {&ILeafNotifications::onLeafRoundtripReport, "onLeafRoundtripReport"},
    };
    // Raised on a thread of the link's own, as a real link does.
    std::thread linkThread([&] {
        for (const auto& [event, name] : events) {
            link->raise(event, detail);
        }
    });
    linkThread.join();
    drain();

    const auto reports = veskapoints.reports();
    ASSERT_EQ(reports.size(), 5u);
    const char* delivered[] = {"onVpLeafConnecting", "onVpLeafPausingConnectionAttempt", "onVpLeafConnected",
                               "onVpLeafDisconnected", "onVpLeafRoundtripReport"};
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(delivered[i]);
        EXPECT_EQ(reports[i].name, delivered[i]);
        EXPECT_EQ(reports[i].host, "relay-b.example");
        EXPECT_EQ(reports[i].detail, expectedText);
        EXPECT_EQ(reports[i].executor, engine_->mainExecutor());
        char line[128];
        std::snprintf(line, sizeof(line), "{%p} %s %p", static_cast<void*>(engine_.get()), events[i].second,
                      static_cast<void*>(static_cast<IRelayLink*>(link)));
        EXPECT_EQ(countLines(line), 1u) << line;
    }
    EXPECT_EQ(reports[4].rtMs, 25);
    EXPECT_EQ(reports[4].rating, 3);

    // A detail the writer cannot put as text (not UTF-8) is dropped with a line.
    veskapoints.clear();
    link->raise(&ILeafNotifications::onLeafConnected, json{{"veskapointConnectionDetail", {{"host", "\xff"}}}});
    drain();
    EXPECT_TRUE(veskapoints.reports().empty());
    EXPECT_EQ(countLines("onLeafConnected: cannot write the connection detail"), 1u);
}

TEST_F(EngineGroupsTest, RoundtripReportsReadRtMsAndRatingAsIntegersOfAnyNumericKind) {
    VeskapointRecorder veskapoints;
    engine_->setVeskapointNotificationSubscriber(&veskapoints);
    useFakeRelayLinks();
    ASSERT_EQ(created(relayedGroup("g", "relay.example")), 1);
    struct Case {
        const char* name;
        json rtMs;  // null: absent
        json rating;
        std::int32_t expectedRtMs;
        std::int32_t expectedRating;
    };
    const Case cases[] = {
        {"integers", 42, 3, 42, 3},
        {"floats truncated", 12.9, -2.7, 12, -2},
        {"booleans", true, false, 1, 0},
        {"out of range", 1e12, json(std::uint64_t{1} << 40), INT32_MAX, INT32_MAX},
        {"below range", -1e12, json(std::int64_t{-1} << 40), INT32_MIN, INT32_MIN},
        {"absent or text", nullptr, "5", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        veskapoints.clear();
        json inner = {{"host", "relay.example"}, {"port", 443}};
        if (!c.rtMs.is_null()) {
            inner["rtMs"] = c.rtMs;
        }
        inner["rating"] = c.rating;
        const json detail = {{"veskapointConnectionDetail", inner}};
        links_[0]->raise(&ILeafNotifications::onLeafRoundtripReport, detail);
        drain();
        const auto reports = veskapoints.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].rtMs, c.expectedRtMs);
        EXPECT_EQ(reports[0].rating, c.expectedRating);
        EXPECT_EQ(reports[0].detail, detail.dump());
    }
}

TEST_F(EngineGroupsTest, TheEventRelayAppliesEachEventsRule) {
    ASSERT_EQ(created(rawGroup("g")), 1);
    groups_.clear();

    // Blobs: for every node, or for this one.
    const std::uint8_t byte = 1;
    const std::string own = engine_->nodeId();
    const std::string other = "{0a0b0c0d-0000-4000-8000-000000000001}";
    for (const std::string& target :
         {std::string(), std::string("00000000-0000-0000-0000-000000000000"), std::string("not a uuid"), own, other}) {
        const std::string info = json{{"payloadType", 7}, {"target", target}}.dump();
        engine_->onGroupBlobReceived("g", info.c_str(), &byte, 1, nullptr);
    }
    engine_->onGroupBlobReceived("g", "{", &byte, 1, nullptr);
    engine_->onGroupRtpReceived("gone", "{}", &byte, 1, nullptr);
    // Reports once per start and only after one; no talkers is no text.
    engine_->onGroupTxEnded("g", nullptr);
    engine_->onGroupTxStarted("g", nullptr);
    engine_->onGroupTxStarted("g", nullptr);
    engine_->onGroupTxEnded("g", nullptr);
    engine_->onGroupRxSpeakersChanged("g", nullptr, nullptr);
    drain();
    EXPECT_EQ(groups_.named("onGroupBlobReceived").size(), 4u);
    EXPECT_EQ(countLines("onGroupBlobReceived: g cannot deserialize blob info"), 1u);
    EXPECT_EQ(countLines("onGroupRtpReceived: gone for an unknown group!"), 1u);
    EXPECT_EQ(groups_.named("onGroupTxStarted").size(), 1u);
    EXPECT_EQ(groups_.named("onGroupTxEnded").size(), 1u);
    ASSERT_EQ(groups_.named("onGroupRxSpeakersChanged").size(), 1u);
    EXPECT_EQ(groups_.named("onGroupRxSpeakersChanged")[0].json, "");

    // Assets: a known id only warns; a new one is heard of, then created;
    // an undiscovered one is heard of, then deleted.
    groups_.clear();
    const std::string known = rawGroup("g").dump();
    const std::string fresh = rawGroup("asset").dump();
    engine_->onGroupAssetDiscovered("g", known.c_str(), nullptr);
    engine_->onGroupAssetDiscovered("bad", "{", nullptr);
    engine_->onGroupAssetRediscovered("nobody", fresh.c_str(), nullptr);
    engine_->onGroupAssetDiscovered("asset", fresh.c_str(), nullptr);
    drain();
    engine_->onGroupAssetUndiscovered("asset", fresh.c_str(), nullptr);
    drain();
    EXPECT_EQ(countLines("onGroupAssetDiscovered: g - the group is already known"), 1u);
    EXPECT_EQ(countLines("onGroupAssetDiscovered: bad - cannot deserialize the group json"), 1u);
    EXPECT_EQ(countLines("onGroupAssetRediscovered: nobody for an unknown group!"), 1u);
    EXPECT_EQ(groups_.names(), (std::vector<std::string>{"onGroupAssetDiscovered", "onGroupCreated",
                                                          "onGroupAssetUndiscovered", "onGroupDisconnected",
                                                          "onGroupDeleted"}));

    // Reports raised for a group deleted meanwhile still arrive.
    groups_.clear();
    engine_->deleteGroup("g");
    engine_->onGroupHealthReport("g", "{}", nullptr);
    engine_->onGroupStatsReport("g", "{}", nullptr);
    engine_->onGroupRxStarted("g", nullptr);
    drain();
    EXPECT_EQ(groups_.names(),
              (std::vector<std::string>{"onGroupDisconnected", "onGroupDeleted", "onGroupHealthReport",
                                        "onGroupStatsReport"}));
}

TEST_F(EngineGroupsTest, DiscoveryAssetsBecomeGroupsAndAdvertsFollowTheGroupTable) {
    DiscoveryManager* discovery = engine_->discoveryManager();
    ASSERT_NE(discovery, nullptr);
    ConfigurationObjects::TalkgroupAsset asset;
    ASSERT_TRUE(asset.group.deserialize(rawGroup("asset-1").dump().c_str()));
    groups_.clear();
    // Found by discovery: the host hears of it, then the group is made.
    onEngine([&] { discovery->recordAssets({asset}, DiscoveryManager::kNeverExpires, "svc"); });
    drain();
    EXPECT_EQ(groups_.names(), (std::vector<std::string>{"onGroupAssetDiscovered", "onGroupCreated"}));
    ASSERT_FALSE(groups_.named("onGroupAssetDiscovered").empty());
    EXPECT_EQ(json::parse(groups_.named("onGroupAssetDiscovered")[0].json)["id"], "asset-1");

    // Adverts reach the manager only for groups that exist; an unadvert
    // always does.
    engine_->advertiseGroup("asset-1", 3, "127.0.0.1", 5000, "127.0.0.1", 5000);
    engine_->advertiseGroup("nobody", 3, "127.0.0.1", 5000, "127.0.0.1", 5000);
    drain();
    EXPECT_EQ(discovery->advertCount(), 1u);
    engine_->unadvertiseGroup("asset-1");
    drain();
    EXPECT_EQ(discovery->advertCount(), 0u);

    // Its service gone: heard of, then the group is deleted.
    groups_.clear();
    onEngine([&] { discovery->removeAssetsOfService("SVC"); });
    drain();
    EXPECT_EQ(groups_.names(), (std::vector<std::string>{"onGroupAssetUndiscovered", "onGroupDisconnected",
                                                          "onGroupDeleted"}));
}

// Discovery's assets as the host hears of them, over a long seeded run of
// arrivals, documents that change, new versions, departures, expiries and
// entries that give way at the full table, from many senders, several at a
// time on the engine thread as datagrams and document batches come (one
// change in two about the device of the one before, as a device's
// announcements come close together): after every step the host's live set
// is the asset table (less the ids its own groups hold) and never above the
// table's size; no asset is discovered twice nor undiscovered unless live,
// whether its group was made, is still being made, could not be made, or
// none was made at the cap; and every group made for an asset is the group
// of a live asset, at most the cap of them.
TEST_F(EngineGroupsTest, TheHostsLiveAssetsFollowTheDiscoveryTableThroughEveryChange) {
    DiscoveryManager* discovery = engine_->discoveryManager();
    ASSERT_NE(discovery, nullptr);
    auto clock = std::make_shared<std::atomic<std::uint64_t>>(1000000);
    onEngine([&] { discovery->setClock([clock] { return clock->load(); }); });
    const std::set<std::string> hostIds = {"host-0", "host-1"};
    for (const std::string& id : hostIds) {
        ASSERT_EQ(created(rawGroup(id)), 1);
    }
    groups_.clear();

    std::mt19937 random(20240611);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    constexpr std::size_t kSenders = 32;
    constexpr std::size_t kDevicesEach = 3;
    constexpr std::size_t kGroupsEach = 64;
    std::map<std::string, ConfigurationObjects::TalkgroupAsset> made;
    auto asset = [&](const std::string& id, const std::string& device) {
        const auto known = made.find(id + "@" + device);
        if (known != made.end()) {
            return known->second;
        }
        ConfigurationObjects::TalkgroupAsset& a = made[id + "@" + device];
        a.id = device;
        // One in ten cannot be made into a group.
        const json patch = std::hash<std::string>{}(id) % 10 == 0
                               ? json{{"veskapoints", {{{"host", {{"address", "127.0.0.1"}, {"port", 443}}}}}},
                                      {"veskapointCluster", {{"veskapoints", {{{"host", "127.0.0.1"}}}}}}}
                               : json::object();
        EXPECT_TRUE(a.group.deserialize(rawGroup(id, patch).dump().c_str()));
        return a;
    };
    // A device's document: some of its talk groups, now and then an id
    // another device or the host holds too.
    auto document = [&](const std::string& device) {
        std::vector<ConfigurationObjects::TalkgroupAsset> groups;
        const std::size_t first = pick(kGroupsEach / 2);
        const std::size_t count = 8 + pick(kGroupsEach - first - 8);
        for (std::size_t i = first; i < first + count; ++i) {
            groups.push_back(asset(device + "-g" + std::to_string(i), device));
        }
        if (pick(10) == 0) {
            groups.push_back(
                asset(pick(2) == 0 ? "host-" + std::to_string(pick(2)) : "shared-" + std::to_string(pick(8)), device));
        }
        return groups;
    };
    std::size_t s = 0;
    std::size_t d = 0;
    auto operation = [&] {
        if (pick(2) == 0) {
            s = pick(kSenders);
            d = pick(kDevicesEach);
        }
        const std::string sender = "10.1.0." + std::to_string(s + 1);
        const std::string device = "dev-" + std::to_string(s) + "-" + std::to_string(d);
        const std::uint64_t now = clock->load();
        switch (pick(10)) {
            case 0:  // a new version: the old talk groups go first
            case 1:
                discovery->removeAssetsOfService(device);
                [[fallthrough]];
            case 2:
            case 3:
            case 4: {  // an announcement and its document, in batches
                ConfigurationObjects::PlatformDiscoveredService service;
                service.id = device;
                service.type = "_vklkoravelcore._tcp";
                service.configurationVersion = 1;
                discovery->recordService(service, pick(4) != 0 ? DiscoveryManager::kNeverExpires : now + 60000, sender);
                const auto groups = document(device);
                for (std::size_t b = 0; b < groups.size(); b += DiscoveryManager::kAssetBatchSize) {
                    const auto end = groups.begin() + std::min(groups.size(), b + DiscoveryManager::kAssetBatchSize);
                    discovery->recordAssets({groups.begin() + b, end}, DiscoveryManager::kNeverExpires, device);
                }
                break;
            }
            case 5:  // the device leaves
                discovery->removeAssetsOfService(device);
                break;
            case 6:
            case 7:
            case 8:  // a gateway's channel, for a while
                discovery->recordAssets({asset("cis-" + std::to_string(s) + "-" + std::to_string(pick(64)), "")},
                                        now + 30000, std::string(), sender);
                break;
            default:  // time passes: channels and devices age out
                clock->store(now + 20000);
                discovery->performHouseKeeping();
                break;
        }
    };

    std::set<std::string> live;
    std::set<std::string> assetGroups;
    std::size_t undiscovered = 0;
    for (int step = 0; step < 120; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::size_t burst = 1 + pick(6);
        onEngine([&] {
            for (std::size_t i = 0; i < burst; ++i) {
                operation();
            }
        });
        drain();
        drain();
        for (const Event& e : groups_.events()) {
            if (e.name == "onGroupAssetDiscovered") {
                ASSERT_TRUE(live.insert(e.id).second) << e.id << " discovered twice";
            } else if (e.name == "onGroupAssetUndiscovered") {
                ASSERT_EQ(live.erase(e.id), 1u) << e.id << " undiscovered while not live";
                ++undiscovered;
            } else if (e.name == "onGroupCreated") {
                ASSERT_TRUE(assetGroups.insert(e.id).second) << e.id << " made twice";
            } else if (e.name == "onGroupDeleted") {
                ASSERT_EQ(assetGroups.erase(e.id), 1u) << e.id << " deleted while not made";
            }
        }
        groups_.clear();
        std::set<std::string> table;
        for (const std::string& id : discovery->assetIds()) {
            if (hostIds.count(id) == 0) {
                table.insert(id);
            }
        }
        ASSERT_LE(live.size(), DiscoveryManager::kMaxTableEntries);
        std::vector<std::string> onlyLive;
        std::vector<std::string> onlyTable;
        std::set_difference(live.begin(), live.end(), table.begin(), table.end(), std::back_inserter(onlyLive));
        std::set_difference(table.begin(), table.end(), live.begin(), live.end(), std::back_inserter(onlyTable));
        ASSERT_TRUE(onlyLive.empty() && onlyTable.empty()) << "live only: " << testing::PrintToString(onlyLive)
                                                           << ", table only: " << testing::PrintToString(onlyTable);
        std::vector<std::string> orphans;
        std::set_difference(assetGroups.begin(), assetGroups.end(), live.begin(), live.end(),
                            std::back_inserter(orphans));
        ASSERT_TRUE(orphans.empty()) << "groups whose assets are gone: " << testing::PrintToString(orphans);
        ASSERT_LE(assetGroups.size(), Engine::kMaxDiscoveredAssetGroups);
    }
    EXPECT_GT(undiscovered, DiscoveryManager::kMaxTableEntries) << "entries came and went";
    onEngine([&] {
        for (const std::string& id : hostIds) {
            EXPECT_NE(engine_->getGroup(id), nullptr) << "the host's group " << id << " stays";
        }
    });
}

// Audio on, no audio device: groups for discovered audio assets cannot be
// made. However many such assets come and are announced again, each kind of
// line (the refusal, the repeats of assets without a group, the events) is
// written once per interval, and the device lookup writes none; a host's
// group fails with every line as before.
class EngineDiscoveredGroupLinesTest : public enginetest::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        startEngine({{"audio", {{"enabled", true}, {"hardwareEnabled", false}}}});
        engine_->setGroupNotificationSubscriber(&groups_);
    }
    void drain() {
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(engine_->mainExecutor()->submitAndWait("test", [] {}));
        }
    }
    EventRecorder groups_;
};

TEST_F(EngineDiscoveredGroupLinesTest, AssetsWhoseGroupCannotBeMadeWriteALinePerKind) {
    const std::size_t before = log_.lines().size();
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 50; ++i) {
            const std::string id = "cis-" + std::to_string(i);
            const std::string text = rawGroup(id, {{"type", 1}, {"txAudio", {{"encoder", 1}}}}).dump();
            if (round == 0) {
                engine_->onGroupAssetDiscovered(id.c_str(), text.c_str(), nullptr);
            } else {
                engine_->onGroupAssetRediscovered(id.c_str(), text.c_str(), nullptr);
            }
        }
        drain();
    }
    EXPECT_EQ(groups_.named("onGroupCreateFailed").size(), 50u) << "each failure is reported to the host";
    EXPECT_EQ(countLines("createGroup/failed configuration: its speaker cannot be opened"), 1u);
    EXPECT_EQ(countLines("for an unknown group!"), 1u);
    EXPECT_EQ(countLines("could not find a device id"), 0u);
    EXPECT_LE(log_.lines().size() - before, 8u);

    // The host's own group: its lines as they come.
    for (const char* id : {"host-1", "host-2"}) {
        engine_->createGroup(rawGroup(id, {{"type", 1}, {"txAudio", {{"encoder", 1}}}}).dump().c_str());
    }
    drain();
    EXPECT_EQ(countLines("its speaker cannot be opened (group 'host-"), 2u);
    EXPECT_EQ(countLines("could not find a device id"), 4u) << "its microphone's and its speaker's";
}

// SAP on loopback: the python3 SAP peer (sap_peer.py) sends its adverts to
// the engine's SAP connection on 127.0.0.1.
class EngineSapLinesTest : public enginetest::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        port_ = testsupport::freePort(SOCK_DGRAM);
        ASSERT_NE(port_, 0);
        startEngine({{"discovery",
                      {{"sap",
                        {{"enabled", true},
                         {"interfaceName", "lo"},
                         {"address", {{"address", "127.0.0.1"}, {"port", port_}}},
                         {"advertising", {{"enabled", false}}}}}}}});
        ASSERT_TRUE(enginetest::waitFor([&] { return countLines("packet receiver is connected") > 0; }));
    }
    // Sends one advert of `groups` (the texts after "a=ondrixgroup:").
    void send(const std::vector<std::string>& groups) {
        std::string arguments = "--ifaddr 127.0.0.1 --to 127.0.0.1 --port " + std::to_string(port_);
        for (const std::string& group : groups) {
            arguments += " --group " + testsupport::shellQuote(group);
        }
        const auto sent = testsupport::runShell(
            "exec /usr/bin/python3 " + testsupport::shellQuote(testpaths::kSapPeerScript) + " send --shared " +
            testsupport::shellQuote(Discovery::kBuiltInSapSharedText) + " " + arguments);
        ASSERT_EQ(sent.output, "sent\n");
    }
    // The messages of the lines that begin with `event`.
    std::vector<std::string> linesOf(const std::string& event) const {
        std::vector<std::string> found;
        for (const auto& line : log_.lines()) {
            if (line.message.rfind(event + " ", 0) == 0) {
                found.push_back(line.message);
            }
        }
        return found;
    }

    int port_ = 0;
};

// A host learns of a group another node advertises over SAP only from the
// debug line "onGroupDiscovered <id> = [<record>]" (and "Rediscovered" and
// "Undiscovered"), so the line quotes the group's record as the compact
// JSON it is. Ids and addresses a peer chose (quotes, backslashes, C0
// controls, DEL, C1 controls, bidirectional controls, separators,
// ill-formed UTF-8) stay inside the record's strings as JSON escapes: every
// record parses in python3's json module with the id the peer sent, and no
// line holds a raw control, bidirectional control or separator. A record
// too long for the line comes as a string cut with "...". An ordinary
// group's line reads exactly as its compact JSON.
TEST_F(EngineSapLinesTest, ADiscoveredGroupsLineQuotesItsRecordAsCompactJson) {
    const std::vector<std::string> hostile = {
        "q\"uo\\te 1 239.1.1.1\"\xE2\x80\xAE 5000",     "c0\x01\x1B[2J\x7F 1 239.1.1.2 5000",
        "c1\xC2\x85\xC2\x9B 1 239.1.1.3 5000",          "bidi\xE2\x80\xAE\xE2\x81\xA6\xD8\x9C 1 239.1.1.4 5000",
        "sep\xE2\x80\xA8\xE2\x80\xA9 1 239.1.1.5 5000", "bad\xFF\xE2\x82utf8 1 239.1.1.6 5000",
    };
    send(hostile);
    send({"plain 1 239.1.1.9 5000"});
    // 700 controls take 4,200 bytes as JSON escapes: longer than the line's
    // record may be.
    send({"long" + std::string(700, '\x01') + " 1 239.1.1.7 5000"});
    ASSERT_TRUE(enginetest::waitFor([&] { return linesOf("onGroupDiscovered").size() == 8; }));
    send(hostile);
    ASSERT_TRUE(enginetest::waitFor([&] { return !linesOf("onGroupRediscovered").empty(); }));

    const std::string plain =
        R"({"id":"PLAIN","rx":{"address":"239.1.1.9","port":5000},"tx":{"address":"239.1.1.9","port":5000},"type":1})";
    const std::vector<std::string> discovered = linesOf("onGroupDiscovered");
    EXPECT_EQ(std::count(discovered.begin(), discovered.end(), "onGroupDiscovered PLAIN = [" + plain + "]"), 1);
    destroyEngine();
    const std::vector<std::string> undiscovered = linesOf("onGroupUndiscovered");
    EXPECT_EQ(std::count(undiscovered.begin(), undiscovered.end(), "onGroupUndiscovered PLAIN = [" + plain + "]"), 1);

    // python3 reads every line's record and names the ids it holds.
    std::string input;
    for (const std::string& group : hostile) {
        input += group.substr(0, group.find(' ')) + '\n';
    }
    input += "--\n";
    std::vector<std::string> lines = discovered;
    lines.insert(lines.end(), undiscovered.begin(), undiscovered.end());
    for (const std::string& line : linesOf("onGroupRediscovered")) {
        lines.push_back(line);
    }
    for (const std::string& line : lines) {
        input += line + '\n';
    }
    const std::string script = R"(
import json, sys
hidden = set(range(0x20)) | {0x7F} | set(range(0x80, 0xA0)) | {0x61C, 0x200E, 0x200F} | \
         set(range(0x2028, 0x202F)) | set(range(0x2066, 0x206A))
sent, _, lines = open(sys.argv[1], 'rb').read().partition(b'--\n')
# The ids as the engine files them: ill-formed UTF-8 replaced, ASCII
# letters upper-cased.
wanted = {line.decode('utf-8', 'replace').translate({c: c - 32 for c in range(0x61, 0x7B)})
          for line in sent.split(b'\n') if line}
for raw in lines.split(b'\n'):
    if not raw:
        continue
    line = raw.decode('utf-8')
    event, _, rest = line.partition(' ')
    if any(ord(c) in hidden for c in line):
        print(event, 'raw hidden character', raw.hex())
        continue
    try:
        record = json.loads(rest.split(' = [', 1)[1][:-1])
    except (ValueError, IndexError):
        print(event, 'unparsable', line)
        continue
    if isinstance(record, dict):
        print(event, 'whole', 'wanted' if record['id'] in wanted else 'plain' if record['id'] == 'PLAIN' else
              'other ' + json.dumps(record))
    else:
        print(event, 'cut' if record.startswith('{"id":"LONG\\u0001') and record.endswith('...') else
              'other ' + json.dumps(record))
)";
    std::map<std::string, std::size_t> verdicts;
    std::istringstream judged(testsupport::runPython(script, input));
    for (std::string verdict; std::getline(judged, verdict);) {
        ++verdicts[verdict];
    }
    const std::map<std::string, std::size_t> expected = {
        {"onGroupDiscovered whole wanted", hostile.size()},
        {"onGroupDiscovered whole plain", 1},
        {"onGroupDiscovered cut", 1},
        {"onGroupUndiscovered whole wanted", hostile.size()},
        {"onGroupUndiscovered whole plain", 1},
        {"onGroupUndiscovered cut", 1},
        {"onGroupRediscovered whole wanted", linesOf("onGroupRediscovered").size()},
    };
    EXPECT_EQ(verdicts, expected);
}

TEST_F(EngineGroupsTest, BridgesRefuseBadListsAndLoopsAndBridgeAcrossChains) {
    for (const char* id : {"g1", "g2", "g3", "g4"}) {
        ASSERT_EQ(created(rawGroup(id)), 1);
    }
    EXPECT_EQ(bridge(""), -1);
    EXPECT_EQ(bridge("{"), -5);
    EXPECT_EQ(bridge(json{{"id", "b"}, {"groups", {"g1"}}}), -6);
    json tooMany = {{"id", "b"}, {"groups", json::array()}};
    for (int i = 0; i < 129; ++i) {
        tooMany["groups"].push_back(std::string("x").append(std::to_string(i)));
    }
    EXPECT_EQ(bridge(tooMany), -7);
    EXPECT_EQ(bridge(json{{"id", "b"}, {"groups", {"a", "A"}}}), -8);
    EXPECT_EQ(bridge(json{{"id", "b12"}, {"groups", {"g1", "g2"}}}), 1);
    EXPECT_EQ(bridge(json{{"id", "b12"}, {"groups", {"g3", "g4"}}}), -3);
    EXPECT_EQ(bridges_.events().back().id, "b12") << "the report still names the bridge";
    EXPECT_EQ(bridge(json{{"id", "b23"}, {"groups", {"g2", "g3"}}}), 1);
    EXPECT_EQ(bridge(json{{"id", "b31"}, {"groups", {"G3", "g1"}}}), -9);
    EXPECT_EQ(bridge(json{{"id", "again"}, {"groups", {"g1", "g2"}}}), -9) << "two groups already joined";
    EXPECT_EQ(bridge(json{{"id", "b34"}, {"groups", {"g3", "g4"}}}), 1);
    EXPECT_EQ(countLines("createBridge/local loop detected"), 2u);

    EXPECT_EQ(bridgedWith("g1"), (std::vector<std::string>{"g2", "g3", "g4"}));
    EXPECT_EQ(bridgedWith("g4"), (std::vector<std::string>{"g1", "g2", "g3"}));

    engine_->deleteBridge("nope");
    engine_->deleteBridge("b23");
    drain();
    EXPECT_EQ(countLines("deleteBridge/bridge 'nope' not found"), 1u);
    EXPECT_EQ(bridges_.events().back().name, "deleted");
    EXPECT_EQ(bridgedWith("g1"), std::vector<std::string>{"g2"});
    EXPECT_EQ(bridgedWith("g4"), std::vector<std::string>{"g3"});

    // A deleted group leaves no peer behind.
    engine_->deleteGroup("g2");
    drain();
    EXPECT_TRUE(bridgedWith("g1").empty());
}

TEST_F(EngineGroupsTest, JoinsAndLeavesReachTheSubscriberOnceAndMissingGroupsAnswer) {
    ASSERT_EQ(created(rawGroup("g")), 1);
    groups_.clear();
    engine_->joinGroup("g");
    engine_->joinGroup("g");
    drain();
    EXPECT_EQ(groups_.named("onGroupJoined").size(), 1u);
    engine_->leaveGroup("g");
    drain();
    EXPECT_EQ(groups_.named("onGroupLeft").size(), 1u) << "the task's report, not the group's as well";

    groups_.clear();
    engine_->joinGroup("missing");
    engine_->leaveGroup("missing");
    engine_->deleteGroup("missing");
    engine_->beginGroupTx("missing", 1, 0);
    engine_->requestGroupHealthReport("missing");
    engine_->reconfigureGroup("missing", rawGroup("missing").dump().c_str());
    engine_->reconfigureGroup("g", "{");
    engine_->sendGroupBlob("missing", {1, 2, 3}, "{}");
    drain();
    const auto events = groups_.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].name, "onGroupJoinFailed");
    EXPECT_EQ(events[0].json, "");
    EXPECT_EQ(events[1].name, "onGroupTxFailed");
    const json txDetail = json::parse(events[1].json)["groupTxDetail"];
    EXPECT_EQ(txDetail["id"], "missing");
    EXPECT_EQ(txDetail["status"], -9);
    EXPECT_EQ(events[2].name, "onGroupHealthReportFailed");
    EXPECT_EQ(events[3].name, "onGroupReconfigurationFailed");
    EXPECT_EQ(json::parse(events[3].json)["groupReconfigurationDetail"]["status"], -6);
    EXPECT_EQ(json::parse(events[4].json)["groupReconfigurationDetail"]["status"], -3);
    // Leave and delete owe no event, but the host sees its mistake.
    EXPECT_TRUE(log_.has(ILogger::kWarning, "Engine", "leaveGroup/group 'missing' not found"));
    EXPECT_TRUE(log_.has(ILogger::kWarning, "Engine", "deleteGroup/group 'missing' not found"));
    EXPECT_EQ(countLines("sendGroupBlob/group 'missing' not found"), 1u);
    EXPECT_TRUE(log_.has(ILogger::kWarning, "Engine",
                         "reconfigureGroup/group 'g': cannot deserialize group object (1 bytes, unexpected end of "
                         "text)"));
}

TEST_F(EngineGroupsTest, PresenceGroupsCarryAnItemForEveryGroupWithAffinity) {
    ASSERT_EQ(created(rawGroup("pa", {{"type", 2}})), 1);
    ASSERT_EQ(created(rawGroup("pb", {{"type", 2}})), 1);
    ASSERT_EQ(created(rawGroup("talk", {{"type", 1},
                                        {"alias", "Ann"},
                                        {"txAudio", {{"encoder", 1}}},
                                        {"presenceGroupAffinities", {"PB"}},
                                        {"rx", {{"address", "127.0.0.1"}, {"port", testsupport::freePort(SOCK_DGRAM)}}},
                                        {"tx", {{"address", "127.0.0.1"}, {"port", 9}}}})),
              1);
    engine_->joinGroup("talk");
    ASSERT_TRUE(enginetest::waitFor([&] { return !groups_.named("onGroupConnected").empty(); }));
    engine_->muteGroupRx("talk");
    drain();
    onEngine([&] {
        EXPECT_TRUE(engine_->getGroup("pa")->ownPresenceDescriptor().groupAliases.empty() ||
                    engine_->getGroup("pa")->ownPresenceDescriptor().groupAliases[0].groupId != "talk");
        bool found = false;
        for (const auto& item : engine_->getGroup("pb")->ownPresenceDescriptor().groupAliases) {
            if (item.groupId == "talk") {
                found = true;
                EXPECT_EQ(item.status, 7);
                EXPECT_EQ(item.alias, "Ann");
            }
        }
        EXPECT_TRUE(found);
    });
    // Deleting the group takes its item away.
    engine_->deleteGroup("talk");
    drain();
    onEngine([&] {
        for (const auto& item : engine_->getGroup("pb")->ownPresenceDescriptor().groupAliases) {
            EXPECT_NE(item.groupId, "talk");
        }
    });
}

TEST_F(EngineGroupsTest, PcmPowerReportsListTrackingGroupsWhileAnyTracks) {
    ASSERT_EQ(created(rawGroup("g")), 1);
    engine_->beginGroupPcmPowerTracking("g");
    ASSERT_TRUE(enginetest::waitFor([&] {
        std::lock_guard<std::mutex> lock(engineEvents_.mutex);
        return engineEvents_.powerReports.size() >= 2;
    }));
    {
        std::lock_guard<std::mutex> lock(engineEvents_.mutex);
        EXPECT_EQ(json::parse(engineEvents_.powerReports[0]), json::parse(R"([{"id":"g","in":0.0,"out":0.0}])"));
    }
    engine_->endGroupPcmPowerTracking("g");
    drain();
    EXPECT_EQ(engine_->coreTimerCount(), 0u);
    EXPECT_EQ(countLines("endGroupPcmPowerTracking/no more pcm power tracking, stopping timer"), 1u);
}

}  // namespace

// A group transmitting from an audio file through the engine's own file
// microphone: the capture pipeline's shared encoder feeds the group's
// transmit path, and a plain UDP socket reads the result as any receiver
// would (bytes taken apart here, from the wire layout alone).
class EngineGroupFileTxTest : public enginetest::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        receiver_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(receiver_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t length = sizeof(address);
        ASSERT_EQ(::getsockname(receiver_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
        timeval wait{0, 200000};
        ::setsockopt(receiver_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        startEngine({{"audio", {{"enabled", true}, {"hardwareEnabled", false}}}});
        engine_->setGroupNotificationSubscriber(&groups_);
    }
    void TearDown() override {
        EngineFixture::TearDown();
        if (receiver_ >= 0) {
            ::close(receiver_);
        }
    }

    // An RTP packet of the transmission's end: audio, with the header
    // extension and no payload.
    static bool isTrailer(const Bytes& d) {
        if (d.size() < 16 || (d[1] & 0x7f) == 66 || (d[0] & 0x10) == 0) {
            return false;
        }
        const std::size_t extension = 12 + (d[0] & 0x0f) * 4;
        return d.size() >= extension + 4 && d.size() == extension + 4 + (d[extension + 2] << 8 | d[extension + 3]) * 4;
    }

    // Datagrams until the two trailing packets have come and then none for
    // 200 ms. The connection sends from a thread of its own, so they may
    // follow the end of the transmission a while later on a loaded machine.
    std::vector<Bytes> receiveAll() {
        std::vector<Bytes> datagrams;
        std::uint8_t buffer[2048];
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
        for (;;) {
            const ssize_t n = ::recv(receiver_, buffer, sizeof(buffer), 0);
            if (n > 0) {
                datagrams.emplace_back(buffer, buffer + n);
                continue;
            }
            const bool trailed =
                datagrams.size() >= 2 && isTrailer(datagrams.back()) && isTrailer(datagrams[datagrams.size() - 2]);
            if (trailed || std::chrono::steady_clock::now() > deadline) {
                return datagrams;
            }
        }
    }

    EventRecorder groups_;
    int receiver_ = -1;
    int port_ = 0;
};

TEST_F(EngineGroupFileTxTest, AFilePlaysOutAsOneRtpStreamAndEndsTheTransmission) {
    // One second of tone as raw PCM at the engine's internal format.
    const std::string file = folder_.file("tone.raw");
    const auto& format = engine_->policy().audio;
    const auto samples = libaudiotest::tone(format.internalRate, format.internalChannels, 1000.0, 8000.0,
                                            static_cast<std::size_t>(format.internalRate));
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    const json group = {{"type", 1},
                        {"id", "file"},
                        {"rx", {{"address", "127.0.0.1"}, {"port", 0}}},
                        {"tx", {{"address", "127.0.0.1"}, {"port", port_}}},
                        {"txAudio", {{"encoder", 1}, {"framingMs", 20}, {"initialHeaderBurst", 3},
                                     {"trailingHeaderBurst", 2}}},
                        {"audio", {{"outputId", -1}}},
                        {"timeline", {{"enabled", false}}}};
    engine_->createGroup(group.dump().c_str());
    engine_->joinGroup("file");
    ASSERT_TRUE(enginetest::waitFor([&] { return !groups_.named("onGroupConnected").empty(); }));
    const json params = {{"priority", 3}, {"alias", "Filer"}, {"audioUri", {{"uri", "file://" + file}, {"repeatCount", 0}}}};
    engine_->beginGroupTxAdvanced("file", params.dump().c_str(), false);
    ASSERT_TRUE(enginetest::waitFor([&] { return !groups_.named("onGroupTxEnded").empty(); }))
        << "the end of the file ends the transmission";
    ASSERT_EQ(groups_.named("onGroupTxStarted").size(), 1u);
    EXPECT_EQ(json::parse(groups_.named("onGroupTxEnded")[0].json)["groupTxDetail"]["status"], 2);

    const auto datagrams = receiveAll();
    std::vector<Bytes> starts;
    std::vector<Bytes> audio;
    for (const Bytes& d : datagrams) {
        ASSERT_GE(d.size(), 12u);
        ASSERT_EQ(d[0] >> 6, 2) << "RTP version 2";
        ((d[1] & 0x7f) == 66 ? starts : audio).push_back(d);
    }
    EXPECT_EQ(starts.size(), 5u) << "the TX-begin notifications";
    // A second of speech in 20 ms packets, less what the streaming blocks
    // leave at the end, then the two trailing end packets.
    ASSERT_GE(audio.size(), 40u);
    auto u16 = [](const Bytes& d, std::size_t at) { return static_cast<unsigned>(d[at] << 8 | d[at + 1]); };
    auto u32 = [&](const Bytes& d, std::size_t at) { return u16(d, at) << 16 | u16(d, at + 2); };
    EXPECT_NE(audio.front()[1] & 0x80, 0) << "the marker on the first packet";
    std::size_t withExtension = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const Bytes& d = audio[i];
        const bool extension = (d[0] & 0x10) != 0;
        withExtension += extension ? 1 : 0;
        std::size_t payload = 12 + (d[0] & 0x0f) * 4;
        if (extension) {
            EXPECT_EQ(u16(d, payload), 1912u);
            payload += 4 + u16(d, payload + 2) * 4;
        }
        const bool trailer = i + 2 >= audio.size();
        EXPECT_EQ(d.size() - payload, trailer ? 0u : 160u) << "packet " << i;
        EXPECT_EQ(u32(d, 8), u32(audio.front(), 8)) << "one SSRC";
        if (i > 0) {
            EXPECT_EQ(u16(d, 2), (u16(audio[i - 1], 2) + 1) & 0xffff) << "sequence of packet " << i;
            EXPECT_EQ(u32(d, 4) - u32(audio[i - 1], 4), (trailer && i + 1 == audio.size()) ? 0u : 160u)
                << "timestamp of packet " << i;
        }
    }
    EXPECT_TRUE((audio.back()[0] & 0x10) != 0 && (audio[audio.size() - 2][0] & 0x10) != 0)
        << "the trailing packets carry the extension with the end flag";
    EXPECT_GE(withExtension, 3u + 2u);
}

// A file the engine cannot read ends the transmission as a missing file
// does: a WAVE file of samples it cannot convert, and a
// file that is no WAVE file and not named as headerless PCM. What it reads
// plays out: a WAVE file of sox, one whose odd "LIST" chunk is followed by
// its pad byte, as RIFF lays it out, and one whose writer left that pad out.
TEST_F(EngineGroupFileTxTest, AFileThatCannotBeReadFailsTheTransmissionAsAMissingFileDoes) {
    const std::string source = folder_.file("source.wav");
    const std::string made = "sox -n -r 16000 -c 2 -b 16 " + source + " synth 1 sine 500 && sox " + source +
                             " -b 24 " + folder_.file("deep.wav") + " && sox " + source + " -e u-law " +
                             folder_.file("mulaw.wav") + " && sox " + source + " -t raw " + folder_.file("song.mp3");
    const testsupport::ShellResult result = testsupport::runShell(made + " 2>&1");
    ASSERT_EQ(result.exitCode, 0) << made << "\n" << result.output;
    wavetest::runReference("build " + folder_.file("list.wav") + " --channels 2 --rate 16000 --samples " +
                           folder_.file("song.mp3") + " --before-data LIST:abcde");
    wavetest::runReference("build " + folder_.file("unpadded.wav") + " --channels 2 --rate 16000 --samples " +
                           folder_.file("song.mp3") + " --before-data LIST:abcde --pad-left-out LIST");
    const json group = {{"type", 1},
                        {"id", "file"},
                        {"rx", {{"address", "127.0.0.1"}, {"port", 0}}},
                        {"tx", {{"address", "127.0.0.1"}, {"port", port_}}},
                        {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                        {"audio", {{"outputId", -1}}},
                        {"timeline", {{"enabled", false}}}};
    engine_->createGroup(group.dump().c_str());
    engine_->joinGroup("file");
    ASSERT_TRUE(enginetest::waitFor([&] { return !groups_.named("onGroupConnected").empty(); }));
    std::vector<int> statuses;
    for (const char* name :
         {"missing.wav", "deep.wav", "mulaw.wav", "song.mp3", "source.wav", "list.wav", "unpadded.wav"}) {
        SCOPED_TRACE(name);
        const json params = {{"priority", 3}, {"audioUri", {{"uri", "file://" + folder_.file(name)}}}};
        const std::size_t ended = groups_.named("onGroupTxEnded").size();
        engine_->beginGroupTxAdvanced("file", params.dump().c_str(), false);
        ASSERT_TRUE(enginetest::waitFor([&] { return groups_.named("onGroupTxEnded").size() > ended; }));
        statuses.push_back(json::parse(groups_.named("onGroupTxEnded").back().json)["groupTxDetail"]["status"]);
    }
    EXPECT_EQ(statuses, (std::vector<int>{-10, -10, -10, -10, 2, 2, 2})) << "the readable files play out";
}
