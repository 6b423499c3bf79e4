// What waits for a host that falls behind: the notification queue keeps
// every lifecycle event in order, keeps only the latest talker list of a
// group, and sheds the oldest statistics reports beyond its bound with a
// warning that counts them.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/ApiLayer.h"
#include "api/HostEventQueue.h"
#include "api/NotificationSubscribers.h"
#include "engine/EngineTestSupport.h"
#include "foundation/ExecutorTestSupport.h"
#include "foundation/RecordingLogger.h"
#include "support/ScopedTempDir.h"
#include "support/WaitLimits.h"

namespace {

constexpr const char* kQueueIdentity = R"({"userId":"tester","displayName":"Queue Test"})";

// What the host was told, recorded on "apiNotificationQ".
struct HostLog {
    std::mutex mutex;
    std::vector<std::string> lifecycle;                     // onGroupCreated ids, in order
    std::map<std::string, std::vector<std::string>> lists;  // talker lists per group
    std::size_t stats = 0;
    std::size_t bytes = 0;
};

HostLog* gHost = nullptr;
testsupport::Gate* gGate = nullptr;

void onCreated(const char* id, const char*) {
    if (std::string(id) == "hold") {
        gGate->pass();
        return;
    }
    std::lock_guard<std::mutex> lock(gHost->mutex);
    gHost->lifecycle.emplace_back(id);
}

void onSpeakers(const char* id, const char* json, const char*) {
    std::lock_guard<std::mutex> lock(gHost->mutex);
    gHost->lists[id].emplace_back(json);
    gHost->bytes += std::string(json).size();
}

void onStats(const char*, const char* json, const char*) {
    std::lock_guard<std::mutex> lock(gHost->mutex);
    ++gHost->stats;
    gHost->bytes += std::string(json).size();
}

// A talker list of `talkers` entries, as a group reports it.
std::string talkerList(int talkers) {
    std::string text = R"({"list":[)";
    for (int i = 0; i < talkers; ++i) {
        text += (i == 0 ? "" : ",") + std::string(R"({"alias":"junk","ssrc":)") + std::to_string(1000 + i) + "}";
    }
    return text + "]}";
}

class HostEventQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_EQ(ondrixWin32LibraryInit(), 1);
        log_ = std::make_unique<testsupport::RecordingLogger>();
        gHost = &host_;
        gGate = &gate_;
        EventCallbackTable table{};
        table.onGroupCreated = onCreated;
        table.onGroupRxSpeakersChanged = onSpeakers;
        table.onGroupStatsReport = onStats;
        ondrixRegisterEventCallbacks(&table);
        const std::string policy = enginetest::testPolicy(folder_.path());
        ASSERT_EQ(ondrixInitialize(policy.c_str(), kQueueIdentity, nullptr), ONDRIX_OK);
    }

    void TearDown() override {
        gate_.open();
        ondrixShutdown();
        ondrixRegisterEventCallbacks(nullptr);
        log_.reset();
        ondrixWin32LibraryDeinit();
        gHost = nullptr;
        gGate = nullptr;
    }

    testsupport::ScopedTempDir folder_;
    std::unique_ptr<testsupport::RecordingLogger> log_;
    HostLog host_;
    testsupport::Gate gate_;
};

// The host is held in a callback while a talker flood grows one group's list
// to 1000 entries (every growth reported), and 600 groups report statistics.
TEST_F(HostEventQueueTest, AHostThatFallsBehindGetsEveryLifecycleEventAndOnlyTheLatestTalkers) {
    OndrixApi::MyGroupNotifications& notify = OndrixApi::myGroupNotifications();
    notify.onGroupCreated("hold", nullptr);
    ASSERT_TRUE(gate_.waitArrived());

    constexpr int kTalkers = 1000;
    constexpr int kStatsGroups = 600;
    std::vector<std::string> created;
    for (int i = 1; i <= kTalkers; ++i) {
        notify.onGroupRxSpeakersChanged("flooded", talkerList(i).c_str(), nullptr);
        notify.onGroupRxSpeakersChanged("quiet", talkerList(1).c_str(), nullptr);
        if (i % 10 == 0) {
            created.push_back("g" + std::to_string(i));
            notify.onGroupCreated(created.back().c_str(), nullptr);
        }
    }
    for (int i = 0; i < kStatsGroups; ++i) {
        notify.onGroupStatsReport(("s" + std::to_string(i)).c_str(), R"({"rxTraffic":{"packets":1}})", nullptr);
    }
    // Waiting: the lifecycle events, the two latest lists and the bounded
    // statistics.
    constexpr std::size_t kBound = OndrixApi::kMaxSheddableEvents;
    const auto queue = OndrixApi::notificationExecutor();
    ASSERT_NE(queue, nullptr);
    EXPECT_LE(queue->queueDepth(), created.size() + kBound + 8);

    gate_.open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return queue->isIdle(); }, testsupport::kHangLimit));
    std::lock_guard<std::mutex> lock(host_.mutex);
    EXPECT_EQ(host_.lifecycle, created);
    ASSERT_EQ(host_.lists["flooded"].size(), 1u);
    EXPECT_EQ(host_.lists["flooded"].back(), talkerList(kTalkers));
    EXPECT_EQ(host_.lists["quiet"].size(), 1u);
    EXPECT_GT(host_.stats, 0u);
    EXPECT_LE(host_.stats, kBound);
    // One full list instead of every list of a growing flood (about 27 MB).
    EXPECT_LT(host_.bytes, 2 * talkerList(kTalkers).size() + kBound * 64);
    EXPECT_TRUE(log_->mentions("talker and statistics notifications dropped so far"));
}

}  // namespace
