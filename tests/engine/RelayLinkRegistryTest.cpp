// The engine's relay-link registry alone, on a clock the test gives: links
// shared by cluster and deleted with their last group, refused links, the
// idle deadline after the last user, round trips at their interval, network
// changes reaching every link, and stops that take their time running on the
// links' own threads, all at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/Veskapoint.h"
#include "engine/RelayLinkRegistry.h"
#include "foundation/RecordingLogger.h"
#include "relay/RelayLinkFactory.h"
#include "support/GroupEngineStandIn.h"
#include "support/ProcessThreads.h"

namespace {

using testsupport::FakeRelayLink;
using testsupport::StopMeeting;

ConfigurationObjects::VeskapointCluster clusterOf(const std::string& host) {
    ConfigurationObjects::VeskapointCluster cluster;
    cluster.veskapoints.emplace_back();
    cluster.veskapoints.back().host.address = host;
    cluster.veskapoints.back().host.port = 443;
    return cluster;
}

class RelayLinkRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_.setFactory([this](const RelayLinkContext& context) {
            auto link = std::make_unique<FakeRelayLink>(context.sink);
            link->acceptCluster = acceptCluster_;
            link->onStop = onStop_;
            link->onDestroyed = [this](const FakeRelayLink& gone) {
                std::lock_guard<std::mutex> lock(mutex_);
                stopsAtDeletion_.push_back(gone.stops);
            };
            made_.push_back(link.get());
            return link;
        });
    }

    // A link of `host`'s cluster, as a new group attaches it.
    FakeRelayLink* attach(const std::string& host, const std::string& groupId = "g") {
        return static_cast<FakeRelayLink*>(registry_.attachGroup(clusterOf(host), RelayLinkContext{}, groupId));
    }

    // Each deleted link's stop count at its deletion, once `count` links
    // were deleted (on their own threads).
    std::vector<int> stopsAtDeletion(std::size_t count) {
        EXPECT_TRUE(testsupport::waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return stopsAtDeletion_.size() >= count;
        }));
        std::lock_guard<std::mutex> lock(mutex_);
        return stopsAtDeletion_;
    }

    std::size_t countLines(const std::string& text) const {
        std::size_t count = 0;
        for (const auto& line : log_.lines()) {
            count += line.message == text ? 1 : 0;
        }
        return count;
    }

    testsupport::RecordingLogger log_;
    bool acceptCluster_ = true;
    std::function<void()> onStop_;
    std::vector<FakeRelayLink*> made_;
    std::mutex mutex_;
    std::vector<int> stopsAtDeletion_;
    RelayLinkRegistry registry_;
};

TEST_F(RelayLinkRegistryTest, GroupsOfOneClusterShareALinkThatTheirLastGroupStopsAndDeletes) {
    FakeRelayLink* first = attach("a.example", "g1");
    FakeRelayLink* second = attach("a.example", "g2");
    FakeRelayLink* other = attach("b.example", "g3");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_NE(other, first);
    EXPECT_EQ(made_.size(), 2u);
    EXPECT_EQ(registry_.size(), 2u);
    EXPECT_EQ(countLines("createGroup/incrementing use count for unicast leaf"), 1u);
    EXPECT_EQ(countLines("createGroup/creating unicast leaf"), 2u);

    registry_.detachGroup(first);
    EXPECT_EQ(registry_.size(), 2u);
    EXPECT_EQ(first->stops.load(), 0);
    registry_.detachGroup(first);
    EXPECT_EQ(registry_.size(), 1u);
    EXPECT_EQ(stopsAtDeletion(1), std::vector<int>{1}) << "stopped, then deleted";
    EXPECT_EQ(countLines("deleteGroup/deleting unicast leaf"), 1u);

    // A link that is gone, or never was, changes nothing.
    FakeRelayLink stranger;
    registry_.detachGroup(first);
    registry_.acquire(&stranger);
    registry_.release(&stranger, 1000);
    EXPECT_EQ(registry_.size(), 1u);
    EXPECT_EQ(stranger.starts.load(), 0);

    registry_.stopAll();
    EXPECT_EQ(registry_.size(), 0u);
    EXPECT_EQ(registry_.deletingCount(), 0u);
    EXPECT_EQ(stopsAtDeletion(2), (std::vector<int>{1, 1}));
}

TEST_F(RelayLinkRegistryTest, ALinkThatCannotBeHadRefusesTheGroup) {
    acceptCluster_ = false;
    EXPECT_EQ(attach("a.example", "refused"), nullptr);
    EXPECT_EQ(countLines("createGroup/the relay link refused the cluster of group 'refused'"), 1u);
    EXPECT_EQ(stopsAtDeletion(1), std::vector<int>{0}) << "the refusing link is deleted unused";

    registry_.setFactory([](const RelayLinkContext&) { return nullptr; });
    EXPECT_EQ(attach("a.example"), nullptr);
    EXPECT_EQ(countLines("createGroup/relay links are not available in this build"), 1u);
    EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(RelayLinkRegistryTest, TheLastUserLeavesTheLinkIdleUntilHousekeepingStopsItAfterItsDeadline) {
    FakeRelayLink* link = attach("a.example");
    registry_.acquire(link);
    registry_.acquire(link);
    EXPECT_EQ(link->starts.load(), 1) << "the first user starts it";

    // One user left: still in use, keeping house.
    registry_.release(link, 1000);
    registry_.performHousekeeping(20000, 0);
    EXPECT_EQ(link->housekeepings.load(), 1);

    // The last user: idle from 2000 until 2000 + 5000.
    registry_.release(link, 2000);
    registry_.performHousekeeping(2000 + RelayLinkRegistry::kIdleStopMs - 1, 0);
    EXPECT_EQ(link->stops.load(), 0);
    EXPECT_EQ(link->housekeepings.load(), 1) << "an idle link keeps no house";
    registry_.performHousekeeping(2000 + RelayLinkRegistry::kIdleStopMs, 0);
    EXPECT_TRUE(testsupport::waitFor([&] { return link->stops.load() == 1; }));
    EXPECT_EQ(countLines("housekeeper stopping unicast link"), 1u);
    registry_.performHousekeeping(60000, 0);
    EXPECT_EQ(registry_.size(), 1u) << "kept for its next use";
    registry_.acquire(link);
    EXPECT_TRUE(testsupport::waitFor([&] { return link->starts.load() == 2; }));
    EXPECT_EQ(link->stops.load(), 1) << "stopped once";

    // Taken up again before its deadline: the deadline is gone.
    registry_.release(link, 100000);
    registry_.acquire(link);
    const int housekeepings = link->housekeepings.load();
    registry_.performHousekeeping(100000 + 10 * RelayLinkRegistry::kIdleStopMs, 0);
    EXPECT_EQ(link->housekeepings.load(), housekeepings + 1);
    registry_.stopAll();
    EXPECT_EQ(stopsAtDeletion(1), std::vector<int>{2}) << "not stopped again until deleted";
}

// Stopping a link takes the link's own time (it writes what it was handed
// last, and a relay that stopped reading makes it wait its bound): stops and
// deletions run on the links' own threads, all at once, while the caller goes
// on. An idle link taken up again while its stop is under way starts after
// it; stopAll waits once for all the stops under way.
TEST_F(RelayLinkRegistryTest, StopsThatTakeTheirTimeRunOnTheLinksOwnThreadsAllAtOnce) {
    constexpr int kLinks = 16;
    StopMeeting meeting(kLinks);
    onStop_ = meeting.hook();
    std::vector<FakeRelayLink*> links;
    for (int i = 0; i < kLinks; ++i) {
        links.push_back(attach("relay-" + std::to_string(i) + ".example"));
        ASSERT_NE(links.back(), nullptr);
        registry_.acquire(links.back());
    }
    // Half go idle and housekeeping stops them; the other half lose their
    // last group. None of these calls waits for a stop.
    for (int i = 0; i < kLinks / 2; ++i) {
        registry_.release(links[i], 1000);
    }
    registry_.performHousekeeping(1000 + RelayLinkRegistry::kIdleStopMs, 0);
    for (int i = kLinks / 2; i < kLinks; ++i) {
        registry_.detachGroup(links[i]);
    }
    EXPECT_EQ(registry_.size(), static_cast<std::size_t>(kLinks / 2));
    EXPECT_TRUE(meeting.waitUntilMet()) << "the stops ran one after another";

    // Taken up again: started after its stop.
    registry_.acquire(links[0]);
    EXPECT_TRUE(testsupport::waitFor([&] { return links[0]->starts.load() == 2; }));
    registry_.stopAll();
    const std::vector<int> stops = stopsAtDeletion(kLinks);
    EXPECT_EQ(std::count(stops.begin(), stops.end(), 1), kLinks / 2) << "deleted";
    EXPECT_EQ(std::count(stops.begin(), stops.end(), 2), kLinks / 2) << "stopped idle, then deleted";
    EXPECT_FALSE(log_.mentions("stopping relay links exceeded wait time"));
}

// A link's own thread lasts as long as its work: links stopped by
// housekeeping, taken up again behind a stop still under way (the start
// queued on that thread) and stopped again, then deleted, leave the process
// with the threads it had before, round after round.
TEST_F(RelayLinkRegistryTest, ChurningLinksLeaveNoThreadBehindOnceTheirStopsAreDone) {
    constexpr int kLinks = 100;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateClosed = false;
    onStop_ = [&] {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return !gateClosed; });
    };
    std::vector<FakeRelayLink*> links;
    for (int i = 0; i < kLinks; ++i) {
        links.push_back(attach("relay-" + std::to_string(i) + ".example"));
        ASSERT_NE(links.back(), nullptr);
    }
    const std::size_t threadsBefore = testsupport::threadNames().size();
    const auto allOf = [&](auto&& condition) {
        return testsupport::waitFor(
            [&] { return std::all_of(links.begin(), links.end(), [&](FakeRelayLink* l) { return condition(*l); }); });
    };
    const auto threadsAsBefore = [&] {
        return testsupport::waitFor([&] { return testsupport::threadNames().size() == threadsBefore; });
    };

    const auto setGate = [&](bool closed) {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            gateClosed = closed;
        }
        gateChanged.notify_all();
    };
    std::uint64_t nowMs = 1000;
    int starts = 0;
    int stops = 0;
    // In the middle round the stops hold until every link was taken up again
    // meanwhile, so each start waits on the link's thread behind its stop.
    for (const bool behindStop : {false, true, false}) {
        SCOPED_TRACE(stops);
        for (FakeRelayLink* link : links) {
            registry_.acquire(link);
        }
        ++starts;
        ASSERT_TRUE(allOf([&](const FakeRelayLink& l) { return l.starts.load() == starts; }));
        setGate(behindStop);
        for (FakeRelayLink* link : links) {
            registry_.release(link, nowMs);
        }
        nowMs += RelayLinkRegistry::kIdleStopMs;
        registry_.performHousekeeping(nowMs, 0);
        ++stops;
        if (behindStop) {
            for (FakeRelayLink* link : links) {
                registry_.acquire(link);
                registry_.release(link, nowMs);
            }
            setGate(false);
            ++starts;
            ASSERT_TRUE(allOf([&](const FakeRelayLink& l) { return l.starts.load() == starts; }));
            nowMs += RelayLinkRegistry::kIdleStopMs;
            registry_.performHousekeeping(nowMs, 0);
            ++stops;
        }
        ASSERT_TRUE(allOf([&](const FakeRelayLink& l) { return l.stops.load() == stops; }));
        EXPECT_TRUE(threadsAsBefore()) << testsupport::threadNames().count("leafStop") << " stop threads idle";
    }

    // Deleted with their last group: the deletions' threads end too.
    for (FakeRelayLink* link : links) {
        registry_.detachGroup(link);
    }
    EXPECT_EQ(stopsAtDeletion(kLinks).size(), static_cast<std::size_t>(kLinks));
    EXPECT_TRUE(threadsAsBefore()) << testsupport::threadNames().count("leafStop") << " stop threads idle";
    registry_.performHousekeeping(nowMs, 0);
    EXPECT_EQ(registry_.deletingCount(), 0u);
}

TEST_F(RelayLinkRegistryTest, RoundTripsGoOutAtTheirInterval) {
    FakeRelayLink* link = attach("a.example");
    registry_.acquire(link);
    struct Pass {
        std::uint64_t nowMs;
        std::int32_t intervalMs;
        int roundtrips;  // after the pass
    };
    const Pass passes[] = {
        {100000, 5000, 1},  // the first pass sends
        {104999, 5000, 1}, {105000, 5000, 2}, {105050, 5000, 2},
        {500000, 0, 2},  // no interval: none
    };
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.nowMs);
        registry_.performHousekeeping(pass.nowMs, pass.intervalMs);
        EXPECT_EQ(link->roundtrips.load(), pass.roundtrips);
    }
    EXPECT_EQ(link->housekeepings.load(), 5);
}

TEST_F(RelayLinkRegistryTest, NetworkChangesReachEveryLinkInUseOrIdle) {
    FakeRelayLink* used = attach("a.example");
    FakeRelayLink* idle = attach("b.example");
    registry_.acquire(used);
    for (const bool connected : {false, true}) {
        registry_.setNetworkConnected(connected);
        EXPECT_EQ(used->networkConnected.load(), connected ? 1 : 0);
        EXPECT_EQ(idle->networkConnected.load(), connected ? 1 : 0);
    }
}

}  // namespace
