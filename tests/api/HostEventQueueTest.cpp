// What waits for a host that falls behind: the notification queue keeps
// every lifecycle event in order, keeps only the latest talker list of a
// group, sheds the oldest statistics reports and the oldest received data
// beyond their bounds, never splits a talker start from its end, and says
// how much it dropped.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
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
    std::vector<std::uint32_t> raw;                 // sequence numbers received
    std::map<std::string, std::string> receptions;  // 'S' and 'E' per group, in order
    std::map<std::string, std::string> health;      // the last health report per group
    std::map<std::string, std::string> nodes;       // 'D', 'R' and 'U' per presence node, in order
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

void onRaw(const char*, const std::uint8_t* data, std::uint64_t size, const char*) {
    std::uint32_t sequence = 0;
    if (size >= 4) {
        sequence = static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16 |
                   static_cast<std::uint32_t>(data[2]) << 8 | data[3];
    }
    std::lock_guard<std::mutex> lock(gHost->mutex);
    gHost->raw.push_back(sequence);
}

void onRxStarted(const char* id, const char*) {
    std::lock_guard<std::mutex> lock(gHost->mutex);
    gHost->receptions[id] += 'S';
}

void onRxEnded(const char* id, const char*) {
    std::lock_guard<std::mutex> lock(gHost->mutex);
    gHost->receptions[id] += 'E';
}

void onHealth(const char* id, const char* json, const char*) {
    std::lock_guard<std::mutex> lock(gHost->mutex);
    gHost->health[id] = json;
}

void recordNode(const char* json, char event) {
    const std::string node = nlohmann::json::parse(json)["identity"]["nodeId"];
    std::lock_guard<std::mutex> lock(gHost->mutex);
    gHost->nodes[node] += event;
}

void onNodeDiscovered(const char*, const char* json, const char*) {
    recordNode(json, 'D');
}

void onNodeRediscovered(const char*, const char* json, const char*) {
    recordNode(json, 'R');
}

void onNodeUndiscovered(const char*, const char* json, const char*) {
    recordNode(json, 'U');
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
        table.onGroupRawReceived = onRaw;
        table.onGroupRxStarted = onRxStarted;
        table.onGroupRxEnded = onRxEnded;
        table.onGroupHealthReport = onHealth;
        table.onGroupNodeDiscovered = onNodeDiscovered;
        table.onGroupNodeRediscovered = onNodeRediscovered;
        table.onGroupNodeUndiscovered = onNodeUndiscovered;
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

    // Holds the host in a callback until gate_ opens.
    void holdTheHost() {
        OndrixApi::myGroupNotifications().onGroupCreated("hold", nullptr);
        ASSERT_TRUE(gate_.waitArrived());
    }

    // Lets the host go on and waits until it has been told everything.
    void releaseTheHost() {
        gate_.open();
        const auto queue = OndrixApi::notificationExecutor();
        ASSERT_NE(queue, nullptr);
        ASSERT_TRUE(testsupport::waitUntil([&] { return queue->isIdle(); }, testsupport::kHangLimit));
    }

    // Starts the engine with one group, `record`, whose id is `id`, once the
    // host has been told it was created.
    void startWithGroup(const char* record, const std::string& id) {
        ASSERT_EQ(ondrixStart(), ONDRIX_OK);
        ASSERT_EQ(ondrixCreateGroup(record), ONDRIX_OK);
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(host_.mutex);
                return host_.lifecycle == std::vector<std::string>{id};
            },
            testsupport::kHangLimit));
    }

    // The group's "hostNotificationsDropped" as its health report tells the
    // host; -1 when the report lacks it.
    long long hostNotificationsDropped(const std::string& id) {
        EXPECT_EQ(ondrixQueryGroupHealth(id.c_str()), ONDRIX_OK);
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(host_.mutex);
                return host_.health.count(id) != 0;
            },
            testsupport::kHangLimit));
        std::lock_guard<std::mutex> lock(host_.mutex);
        if (host_.health.count(id) == 0) {
            return -1;
        }
        const nlohmann::json health = nlohmann::json::parse(host_.health[id])["groupHealthReport"];
        return health.value("hostNotificationsDropped", -1LL);
    }

    // The number in the first line that matches `pattern` (one group: the
    // number), or -1 when no line does.
    long long countInLine(const std::string& pattern) const {
        const std::regex line(pattern);
        for (const auto& recorded : log_->lines()) {
            std::smatch match;
            if (std::regex_search(recorded.message, match, line)) {
                return std::stoll(match[1].str());
            }
        }
        return -1;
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
            created.push_back(std::string("g").append(std::to_string(i)));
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

// A received datagram of `size` bytes whose first four carry `sequence`.
std::vector<std::uint8_t> numbered(std::uint32_t sequence, std::size_t size) {
    std::vector<std::uint8_t> datagram(size, 0x5A);
    for (int i = 0; i < 4; ++i) {
        datagram[i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
    }
    return datagram;
}

struct DataFlood {
    const char* name;
    std::size_t datagramBytes;
    std::uint32_t datagrams;
};

void PrintTo(const DataFlood& flood, std::ostream* out) {
    *out << flood.name;
}

class HostEventQueueDataTest : public HostEventQueueTest, public ::testing::WithParamInterface<DataFlood> {};

// A raw group's datagrams flood a host held in a callback: what waits stays
// within the bound of events (small datagrams) or of bytes (large ones), the
// oldest go first, and the host then gets the newest in order, every
// lifecycle event, a line and a health report that count the drops.
TEST_P(HostEventQueueDataTest, ReceivedDataBeyondTheBoundIsDroppedOldestFirst) {
    const DataFlood flood = GetParam();
    ASSERT_NO_FATAL_FAILURE(startWithGroup(R"({"type":3,"id":"raw"})", "raw"));
    holdTheHost();

    OndrixApi::MyGroupNotifications& notify = OndrixApi::myGroupNotifications();
    std::vector<std::string> created = {"raw"};
    for (std::uint32_t sequence = 0; sequence < flood.datagrams; ++sequence) {
        const std::vector<std::uint8_t> datagram = numbered(sequence, flood.datagramBytes);
        notify.onGroupRawReceived("raw", datagram.data(), datagram.size(), nullptr);
        if (sequence % 500 == 0) {
            created.push_back("g" + std::to_string(sequence));
            notify.onGroupCreated(created.back().c_str(), nullptr);
        }
    }
    // What a queued datagram holds: its bytes and the group id.
    const std::size_t held = flood.datagramBytes + 3;
    const std::size_t kept = std::min(OndrixApi::kMaxQueuedDataEvents, OndrixApi::kMaxQueuedDataBytes / held);
    ASSERT_LT(kept, flood.datagrams);
    const auto queue = OndrixApi::notificationExecutor();
    ASSERT_NE(queue, nullptr);
    EXPECT_LE(queue->queueDepth(), created.size() + kept);

    releaseTheHost();
    std::uint32_t firstKept = 0;
    {
        std::lock_guard<std::mutex> lock(host_.mutex);
        EXPECT_EQ(host_.lifecycle, created);
        ASSERT_FALSE(host_.raw.empty());
        firstKept = host_.raw.front();
        EXPECT_GT(firstKept, 0u);
        EXPECT_EQ(host_.raw.back(), flood.datagrams - 1);
        // The newest, every one of them, in order.
        for (std::size_t i = 1; i < host_.raw.size(); ++i) {
            ASSERT_EQ(host_.raw[i], host_.raw[i - 1] + 1) << "at " << i;
        }
        EXPECT_LE(host_.raw.size(), kept);
        EXPECT_GE(host_.raw.size(), kept - kept / 16);
    }
    const long long logged =
        countInLine("host falls behind: ([0-9]+) received data and timeline notifications dropped so far");
    EXPECT_GT(logged, 0);
    EXPECT_LE(logged, static_cast<long long>(firstKept));

    EXPECT_EQ(hostNotificationsDropped("raw"), static_cast<long long>(firstKept));
}

INSTANTIATE_TEST_SUITE_P(Bounds, HostEventQueueDataTest,
                         ::testing::Values(DataFlood{"ManySmallDatagrams", 1200, 3 * OndrixApi::kMaxQueuedDataEvents},
                                           DataFlood{"FewLargeDatagrams", 48 * 1024, 2000}),
                         [](const ::testing::TestParamInfo<DataFlood>& info) { return std::string(info.param.name); });

// Two groups' talkers start and end faster than a held host takes them: the
// starts and ends that wait stay within their bound, yet the host gets each
// group's receptions as whole start-end pairs, and a line counts the rest.
TEST_F(HostEventQueueTest, TalkerStartsAndEndsBeyondTheBoundAreDroppedInPairs) {
    holdTheHost();
    OndrixApi::MyGroupNotifications& notify = OndrixApi::myGroupNotifications();
    constexpr int kReceptions = 12000;
    std::vector<std::string> created;
    for (int i = 0; i < kReceptions; ++i) {
        notify.onGroupRxStarted("a", nullptr);
        notify.onGroupRxStarted("b", nullptr);
        notify.onGroupRxEnded("a", nullptr);
        notify.onGroupRxEnded("b", nullptr);
        if (i % 1000 == 0) {
            created.push_back(std::string("g").append(std::to_string(i)));
            notify.onGroupCreated(created.back().c_str(), nullptr);
        }
    }
    const auto queue = OndrixApi::notificationExecutor();
    ASSERT_NE(queue, nullptr);
    EXPECT_LE(queue->queueDepth(), created.size() + OndrixApi::kMaxQueuedTalkerEvents + 2);

    releaseTheHost();
    // Once the host keeps up, a reception reaches it whole again.
    notify.onGroupRxStarted("a", nullptr);
    notify.onGroupRxEnded("a", nullptr);
    releaseTheHost();
    std::lock_guard<std::mutex> lock(host_.mutex);
    EXPECT_EQ(host_.lifecycle, created);
    for (const char* group : {"a", "b"}) {
        const std::string& told = host_.receptions[group];
        ASSERT_FALSE(told.empty()) << group;
        ASSERT_EQ(told.size() % 2, 0u) << group;
        for (std::size_t i = 0; i < told.size(); i += 2) {
            ASSERT_EQ(told.substr(i, 2), "SE") << group << " at " << i;
        }
        EXPECT_LT(told.size(), 2u * kReceptions) << group;
    }
    EXPECT_GT(countInLine("host falls behind: ([0-9]+) talker starts dropped so far, each with its end"), 0);
}

// Where a node's events, in the order told, first break the form
// "D R... U D R... U ...", or npos when they never do.
std::size_t brokenPresence(const std::string& told) {
    bool present = false;
    for (std::size_t i = 0; i < told.size(); ++i) {
        if (told[i] == 'D' ? present : !present) {
            return i;
        }
        present = told[i] != 'U';
    }
    return present ? told.size() : std::string::npos;
}

// Two nodes of a presence group come and go faster than a held host takes
// them: what waits stays within the nodes' bound, yet the host is told of
// each node's presence whole (its arrival, maybe news, then its departure),
// never of one whose arrival it missed; a line and the group's health
// report count the rest. Pairing by group alone would hand the host one
// node's arrival and the other's departure.
TEST_F(HostEventQueueTest, NodeDiscoveriesAndDeparturesBeyondTheBoundAreDroppedInPairs) {
    ASSERT_NO_FATAL_FAILURE(startWithGroup(R"({"type":2,"id":"p"})", "p"));
    holdTheHost();

    OndrixApi::MyGroupNotifications& notify = OndrixApi::myGroupNotifications();
    const std::string first = R"({"identity":{"nodeId":"n1"}})";
    const std::string second = R"({"identity":{"nodeId":"n2"}})";
    std::size_t posted = 0;
    const auto cycle = [&](bool news) {
        notify.onGroupNodeDiscovered("p", first.c_str(), nullptr);
        notify.onGroupNodeDiscovered("p", second.c_str(), nullptr);
        if (news) {
            notify.onGroupNodeRediscovered("p", first.c_str(), nullptr);
            ++posted;
        }
        notify.onGroupNodeUndiscovered("p", first.c_str(), nullptr);
        notify.onGroupNodeUndiscovered("p", second.c_str(), nullptr);
        posted += 4;
    };
    constexpr int kCycles = 6000;
    std::vector<std::string> created = {"p"};
    for (int i = 0; i < kCycles; ++i) {
        cycle(i % 100 == 0);
        if (i % 1000 == 0) {
            created.push_back(std::string("g").append(std::to_string(i)));
            notify.onGroupCreated(created.back().c_str(), nullptr);
        }
    }
    const auto queue = OndrixApi::notificationExecutor();
    ASSERT_NE(queue, nullptr);
    EXPECT_LE(queue->queueDepth(), created.size() + OndrixApi::kMaxQueuedNodeEvents + kCycles / 100 + 2);

    releaseTheHost();
    // Once the host keeps up, a node's presence reaches it whole again.
    cycle(true);
    releaseTheHost();
    std::size_t delivered = 0;
    {
        std::lock_guard<std::mutex> lock(host_.mutex);
        EXPECT_EQ(host_.lifecycle, created);
        for (const char* node : {"n1", "n2"}) {
            const std::string& told = host_.nodes[node];
            EXPECT_EQ(brokenPresence(told), std::string::npos) << node << ": " << told.substr(0, 64) << "...";
            EXPECT_LT(told.size(), 2u * kCycles) << node;
            delivered += told.size();
        }
        EXPECT_EQ(host_.nodes["n1"].substr(host_.nodes["n1"].size() - 3), "DRU");
        EXPECT_EQ(host_.nodes["n2"].substr(host_.nodes["n2"].size() - 2), "DU");
    }
    EXPECT_GT(countInLine("host falls behind: ([0-9]+) node discoveries dropped so far, each with its departure"), 0);

    EXPECT_EQ(hostNotificationsDropped("p"), static_cast<long long>(posted - delivered));
}

}  // namespace
