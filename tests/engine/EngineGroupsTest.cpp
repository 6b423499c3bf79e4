// Group and bridge management and the group operations of a started engine:
// creation statuses, relay links shared by cluster, bridges and their loop
// refusal, bridged peers across chains, the report-once relay, operations on
// missing groups, presence items and PCM power reports.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/EngineFixture.h"
#include "engine/IBridgeNotifications.h"
#include "engine/IEngineNotifications.h"
#include "foundation/TaskExecutor.h"
#include "group/Group.h"
#include "support/FreePort.h"
#include "support/GroupEngineStandIn.h"

namespace {

using testsupport::Event;
using testsupport::EventRecorder;
using testsupport::FakeRelayLink;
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

json rawGroup(const std::string& id, const json& patch = json::object()) {
    json record = {{"type", 3}, {"id", id}, {"rx", {{"address", "127.0.0.1"}, {"port", 0}}}};
    record.merge_patch(patch);
    return record;
}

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
        {"not a group", "{\"id\":", -5, "createGroup/failed configuration: cannot deserialize group object"},
        {"two relay lists", rawGroup("r", {{"veskapoints", cluster["veskapoints"]}, {"veskapointCluster", cluster}}),
         -2, "cannot have veskapoints and veskapointCluster"},
        {"input device", rawGroup("a", {{"type", 1}, {"audio", {{"inputHardwareId", "hw:9"}}}}), -12,
         "audio input device not found in registry"},
        {"output device", rawGroup("a", {{"type", 1}, {"audio", {{"outputHardwareId", "hw:9"}}}}), -13,
         "audio output device not found in registry"},
        {"no encoder", rawGroup("a", {{"type", 1}}), -9, "encoder 0 is not supported on this platform"},
        {"unknown encoder", rawGroup("a", {{"type", 1}, {"txAudio", {{"encoder", 999}}}}), -9,
         "encoder 999 is not supported on this platform"},
        {"unresolved name", rawGroup("a", {{"type", 1}, {"txAudio", {{"enabled", false}, {"encoder", 999}, {"encoderName", "nope"}}}}),
         -9, "unsupported audio encoder 999/nope"},
        {"crypto", rawGroup("c", {{"cryptoPassword", "xyz"}}), -6, "crypto password invalid"},
        {"transport", rawGroup("t", {{"appTransport", {{"enabled", true}}}}), -11, "app transport id"},
        {"relay", rawGroup("r", {{"veskapoints", cluster["veskapoints"]}}), Engine::kRelayLinkUnavailable,
         "createGroup/relay links are not available in this build"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(created(c.definition), c.status);
        EXPECT_GE(countLines(c.line), 1u);
    }
    EXPECT_EQ(created(rawGroup("g")), 1);
    const Event last = groups_.events().back();
    EXPECT_EQ(last.id, "g");
    EXPECT_EQ(json::parse(last.json), json::parse(R"({"groupCreationDetail":{"id":"g","status":1}})"));
    EXPECT_EQ(created(rawGroup("g")), -3);
    EXPECT_EQ(json::parse(groups_.events().back().json)["groupCreationDetail"]["id"], "g");
    EXPECT_EQ(countLines("createGroup/group 'g' already exists"), 1u);
    // The failed ones left nothing behind.
    onEngine([&] { EXPECT_EQ(engine_->groupCount(), 1u); });

    // A group without "rtpProfile" takes the policy's.
    onEngine([&] {
        EXPECT_FALSE(engine_->getGroup("g")->configuration().rtpProfileSpecified);
        EXPECT_EQ(engine_->getGroup("g")->configuration().rtpProfile.jitterMaxMs,
                  engine_->policy().networking.rtpProfile.jitterMaxMs);
    });
}

TEST_F(EngineGroupsTest, GroupsOfOneClusterShareARelayLink) {
    std::vector<FakeRelayLink*> made;
    engine_->setRelayLinkFactory([&] {
        auto link = std::make_unique<FakeRelayLink>();
        made.push_back(link.get());
        return link;
    });
    const json members = {{{"host", {{"address", "relay.example"}, {"port", 443}}}}};
    EXPECT_EQ(created(rawGroup("one", {{"veskapoints", members}})), 1);
    EXPECT_EQ(created(rawGroup("two", {{"veskapointCluster", {{"veskapoints", members}}}})), 1);
    onEngine([&] { EXPECT_EQ(engine_->relayLinkCount(), 1u); });
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->cluster.veskapoints[0].certificate, testsupport::testIdentity().certificatePem)
        << "members without a certificate get the policy's";
    EXPECT_GE(countLines("createGroup/incrementing use count for unicast leaf"), 1u);

    // A join takes the link into use and starts it; a leave lets it idle.
    engine_->joinGroup("one");
    drain();
    EXPECT_EQ(made[0]->starts.load(), 1);
    EXPECT_EQ(made[0]->registrations.load(), 1);
    engine_->leaveGroup("one");
    drain();
    EXPECT_EQ(made[0]->unregistrations.load(), 1);

    engine_->deleteGroup("one");
    drain();
    onEngine([&] { EXPECT_EQ(engine_->relayLinkCount(), 1u); });
    engine_->deleteGroup("two");
    drain();
    onEngine([&] { EXPECT_EQ(engine_->relayLinkCount(), 0u); });
    EXPECT_EQ(countLines("deleteGroup/deleting unicast leaf"), 1u);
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
        tooMany["groups"].push_back("x" + std::to_string(i));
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
    EXPECT_EQ(countLines("leaveGroup/group 'missing' not found"), 1u);
    EXPECT_EQ(countLines("sendGroupBlob/group 'missing' not found"), 1u);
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
