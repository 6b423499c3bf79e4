// Configuration, join, leave and failover of a group: what configure refuses,
// which connections a join makes, the connection reports of direct and relay
// transports, multicast failover and the return to the relay, and the
// presence flush of a leaving presence group.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/RecordingLogger.h"
#include "group/GroupTestSupport.h"

namespace {

using grouptest::FakeGroupEngine;
using grouptest::FakeRelayLink;
using nlohmann::json;

std::string group(const json& patch = json::object()) {
    json record = {
        {"type", 3},
        {"id", "g"},
        {"rx", {{"address", "239.5.5.5"}, {"port", 7000}}},
        {"tx", {{"address", "239.5.5.5"}, {"port", 7000}}},
        {"timeline", {{"enabled", false}}},
        {"audio", {{"outputId", -1}}},
    };
    record.merge_patch(patch);
    return record.dump();
}

class GroupConnectionTest : public ::testing::Test {
protected:
    void TearDown() override {
        engine_.dispose(group_);
    }

    std::vector<std::string> names() { return engine_.events.names(); }

    testsupport::RecordingLogger log_;
    FakeGroupEngine engine_;
    Group* group_ = nullptr;
};

TEST_F(GroupConnectionTest, ConfigurationRefusalsAndCorrections) {
    struct Case {
        const char* name;
        json patch;
        std::int32_t code;
        const char* line;
    };
    const std::vector<Case> refused = {
        {"app transport without id", {{"appTransport", {{"enabled", true}}}}, -11,
         "configure: app transport id '' is not valid"},
        {"crypto", {{"cryptoPassword", "not hex"}}, -6, "crypto password invalid"},
        {"speaker", {{"type", 1}, {"txAudio", {{"encoder", 1}}}, {"audio", {{"outputId", 0}}}}, -8,
         "configure: cannot create an output instance for device 0"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        std::int32_t code = 0;
        EXPECT_EQ(engine_.makeGroup(group(c.patch), &code), nullptr);
        EXPECT_EQ(code, c.code);
        EXPECT_TRUE(log_.mentions(c.line));
    }

    // A microphone that cannot be had is only logged: the group is made.
    engine_.microphoneAvailable = false;
    std::int32_t code = 0;
    group_ = engine_.makeGroup(group({{"type", 1}, {"txAudio", {{"encoder", 1}, {"framingMs", 25}}}}), &code);
    ASSERT_NE(group_, nullptr);
    EXPECT_EQ(code, -7);
    engine_.run([&] { EXPECT_EQ(group_->getFramingMs(), 10) << "a framing that is not a multiple of 10"; });
    EXPECT_TRUE(log_.mentions("framing of 25 ms is not a positive multiple of 10 ms - using 10 ms"));

    // Reconfiguring the devices of a raw group is refused and changes nothing.
    Group* raw = engine_.makeGroup(group());
    ConfigurationObjects::Group changed;
    ASSERT_TRUE(changed.deserialize(group({{"audio", {{"outputId", 3}}}}).c_str()));
    engine_.run([&] { EXPECT_FALSE(raw->reconfigure(changed, code)); });
    EXPECT_EQ(code, -9);
    engine_.dispose(raw);
}

TEST_F(GroupConnectionTest, AJoinMakesTheConnectionsTheConfigurationNames) {
    group_ = engine_.makeGroup(group({{"rtcpPresenceRx", {{"address", "127.0.0.1"}, {"port", 7001}}},
                                      {"priorityTranslation",
                                       {{"rx", {{"address", "127.0.0.1"}, {"port", 7002}}},
                                        {"tx", {{"address", "127.0.0.1"}, {"port", 7003}}},
                                        {"priority", 9}}}}));
    engine_.run([&] { group_->join(); });
    auto connections = engine_.connections();
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_EQ(connections[0]->name(), "GRP:g");
    EXPECT_EQ(connections[0]->rx(), "239.5.5.5");
    EXPECT_EQ(connections[1]->kindOfConnection(), Group::ckRtcpPresence);
    EXPECT_EQ(connections[2]->kindOfConnection(), Group::ckPriorityTranslation);
    for (auto* connection : connections) {
        EXPECT_TRUE(connection->running);
    }
    // A second join only repeats the report.
    engine_.run([&] { group_->join(); });
    EXPECT_EQ(engine_.connections().size(), 3u);
    EXPECT_EQ(engine_.events.named("onGroupJoined").size(), 2u);
    engine_.run([&] { group_->leave(true); });
    EXPECT_TRUE(engine_.connections().empty());
    engine_.dispose(group_);

    // A blackhole transport (any letter case) makes no connection at all.
    const int before = engine_.connectionsMade.load();
    group_ = engine_.makeGroup(group({{"appTransport", {{"enabled", true}, {"id", "BlackHole"}}}}));
    engine_.run([&] { group_->join(); });
    EXPECT_EQ(engine_.connectionsMade.load(), before);
}

TEST_F(GroupConnectionTest, DirectConnectionReportsAndALeaveOfAnUnjoinedGroup) {
    group_ = engine_.makeGroup(group());
    engine_.run([&] { group_->leave(true); });
    EXPECT_EQ(names(), (std::vector<std::string>{"onGroupLeft"}));
    engine_.events.clear();

    engine_.run([&] { group_->join(); });
    group_->onPacketReceiverConnectFailed(Group::ckMain);
    group_->onPacketReceiverConnected(Group::ckRtcpPresence);
    group_->onPacketReceiverConnected(Group::ckMain);
    engine_.drain();
    const auto connected = engine_.events.named("onGroupConnected");
    ASSERT_EQ(connected.size(), 1u);
    const json detail = json::parse(connected[0].json)["groupConnectionDetail"];
    EXPECT_EQ(detail["connectionType"], 1);
    EXPECT_EQ(detail["peer"], "239.5.5.5:7000/239.5.5.5:7000");
    EXPECT_EQ(detail["asFailover"], false);
    EXPECT_EQ(engine_.events.named("onGroupConnectFailed").size(), 1u);

    group_->onPacketReceiverDisconnected(Group::ckMain);
    engine_.drain();
    EXPECT_EQ(engine_.events.named("onGroupDisconnected").size(), 1u);
    engine_.run([&] { group_->leave(true); });
    const auto all = names();
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
              (std::vector<std::string>{"onGroupLeft", "onGroupDisconnected"}));
    // The connection's last reports after the leave change nothing.
    group_->onPacketReceiverConnected(Group::ckMain);
    engine_.drain();
    EXPECT_EQ(engine_.events.named("onGroupConnected").size(), 1u);
}

TEST_F(GroupConnectionTest, ARelayGroupFailsOverToMulticastAndReturnsWhenItsStreamConnects) {
    FakeRelayLink link;
    group_ = engine_.makeGroup(group({{"enableMulticastFailover", true}, {"multicastFailoverSecs", 0}}));
    engine_.run([&] {
        group_->addLeaf(&link, "mission");
        group_->join();
    });
    EXPECT_EQ(link.registrations.load(), 1);
    EXPECT_EQ(engine_.leafUsers.load(), 1);
    EXPECT_TRUE(engine_.connections().empty()) << "a relay group starts without datagram connections";
    EXPECT_TRUE(log_.mentions("join - multicast failover scheduled in 0 ms"));

    // The stream never connected: the first housekeeping fails over.
    engine_.run([&] { group_->performHousekeeping(Utils::monotonicMs()); });
    ASSERT_EQ(engine_.connections().size(), 1u);
    EXPECT_TRUE(log_.mentions("g failing over to multicast operation"));
    group_->onPacketReceiverConnected(Group::ckMain);
    engine_.drain();
    auto connected = engine_.events.named("onGroupConnected");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(json::parse(connected[0].json)["groupConnectionDetail"]["asFailover"], true);

    // The stream connects: the direct connection's end is reported first.
    engine_.events.clear();
    link.sink->onStreamConnected(&link, 7);
    engine_.drain();
    EXPECT_EQ(names(), (std::vector<std::string>{"onGroupDisconnected", "onGroupConnected"}));
    connected = engine_.events.named("onGroupConnected");
    const json relay = json::parse(connected[0].json)["groupConnectionDetail"];
    EXPECT_EQ(relay["connectionType"], 2);
    EXPECT_EQ(relay["peer"], "relay.example:443");
    EXPECT_TRUE(engine_.connections().empty());
    engine_.run([&] { EXPECT_EQ(group_->activeKind(), Group::akRelay); });

    // It goes away: the report names the reason, failover is scheduled again.
    engine_.events.clear();
    link.sink->onStreamDisconnected(&link, 7, 3);
    engine_.drain();
    const auto disconnected = engine_.events.named("onGroupDisconnected");
    ASSERT_EQ(disconnected.size(), 1u);
    EXPECT_EQ(json::parse(disconnected[0].json)["groupConnectionDetail"]["reason"], "NotAllowed");
    engine_.run([&] { EXPECT_NE(group_->failoverDeadlineMs(), 0u); });

    // The link keeps the stream's token after such a refusal: what the relay
    // still sends under it reaches the group, which counts it but plays none.
    const auto rxPackets = [&] {
        engine_.run([&] { group_->requestStatsReport(); });
        return json::parse(engine_.events.named("onGroupStatsReport").back().json)["groupStats"]["rxTraffic"]["packets"]
            .get<std::uint64_t>();
    };
    const std::uint64_t counted = rxPackets();
    const std::uint8_t rtp[] = {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x00, 0x40, 0x00, 1, 2, 3, 4};
    link.sink->onStreamMessage(rtp, sizeof(rtp));
    engine_.drain();
    EXPECT_EQ(rxPackets(), counted + 1);
    EXPECT_TRUE(log_.mentions("packet received but we're not processing it"));
    engine_.run([&] { EXPECT_EQ(group_->activeInboundCount(), 0u); });

    // The failover connection reports connected just as the stream is back:
    // the stream wins, and the connection goes without a report.
    engine_.run([&] { group_->performHousekeeping(Utils::monotonicMs()); });
    ASSERT_EQ(engine_.connections().size(), 1u);
    engine_.events.clear();
    link.sink->onStreamConnected(&link, 7);
    group_->onPacketReceiverConnected(Group::ckMain);
    engine_.drain();
    EXPECT_EQ(names(), (std::vector<std::string>{"onGroupConnected"}));
    EXPECT_TRUE(engine_.connections().empty());

    engine_.run([&] { group_->leave(true); });
    EXPECT_EQ(link.unregistrations.load(), 1);
    EXPECT_EQ(engine_.leafUsers.load(), 0);
}

TEST_F(GroupConnectionTest, SendsWithoutAStreamTokenAreRefusedPerLink) {
    FakeRelayLink link;
    link.nextToken = 0;
    group_ = engine_.makeGroup(group());
    engine_.run([&] {
        group_->addLeaf(&link, "mission");
        group_->join();
        const std::uint8_t bytes[] = {1, 2, 3};
        group_->sendRaw(bytes, sizeof(bytes), nullptr, false);
    });
    EXPECT_TRUE(log_.mentions("cannot send media, stream token = 0"));
    EXPECT_TRUE(link.sent.empty());
    engine_.run([&] { group_->leave(false); });
    EXPECT_EQ(link.unregistrations.load(), 0) << "nothing registered, nothing to unregister";
}

// A leave never waits for its relay link, however full the link's queue
// (a relay that stopped reading): the link writes the op 3 behind what the
// group sent, and before it stops. A presence group's departure still goes
// out through the link ahead of its unregistration.
TEST_F(GroupConnectionTest, ALeavingGroupNeverWaitsForItsRelayLink) {
    for (const int type : {3, 2}) {
        SCOPED_TRACE(type);
        FakeRelayLink link;
        link.queueEmpty = false;
        group_ = engine_.makeGroup(group({{"type", type}}));
        engine_.run([&] {
            group_->addLeaf(&link, "mission");
            group_->join();
        });
        link.sink->onStreamConnected(&link, 7);
        engine_.drain();
        engine_.run([&] { group_->leave(true); });
        EXPECT_EQ(link.unregistrations.load(), 1);
        EXPECT_EQ(link.queueChecks.load(), 0);
        EXPECT_FALSE(log_.mentions("leave exceeded wait time"));
        EXPECT_EQ(engine_.leafUsers.load(), 0);
        if (type == 2) {
            // The departure was announced on the relay before the
            // unregistration: nextUpdate 0.
            std::lock_guard<std::mutex> lock(link.mutex_);
            ASSERT_FALSE(link.sent.empty());
            EXPECT_EQ(link.sentBeforeUnregistering, link.sent.size());
            const std::string last(link.sent.back().begin(), link.sent.back().end() - 1);
            EXPECT_EQ(json::parse(last)["nextUpdate"], 0);
        }
        engine_.dispose(group_);
        group_ = nullptr;
    }
}

}  // namespace
