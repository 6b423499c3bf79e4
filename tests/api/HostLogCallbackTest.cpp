// The host's log callback once the engine exists: what waits for a callback
// that falls behind is bounded (the oldest lines go first, and the host is
// told how many), and the policy's logging ceiling gates what reaches it.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/ApiLayer.h"
#include "api/LoggingHook.h"
#include "engine/EngineTestSupport.h"
#include "foundation/ExecutorTestSupport.h"
#include "foundation/Logger.h"
#include "support/ScopedTempDir.h"
#include "support/WaitLimits.h"

namespace {

constexpr const char* kIdentity = R"({"userId":"tester","displayName":"Log Test"})";
constexpr const char* kTag = "HostLogTest";
constexpr const char* kHoldText = "hold the callback here";

struct HostLine {
    std::int32_t level;
    std::string tag;
    std::string message;
    std::thread::id thread;
};

std::mutex gLinesMutex;
std::vector<HostLine> gLines;  // guarded by gLinesMutex
std::atomic<testsupport::Gate*> gGate{nullptr};

void hostLogCallback(std::int32_t level, const char* tag, const char* message) {
    const std::string text = message;
    {
        std::lock_guard<std::mutex> lock(gLinesMutex);
        gLines.push_back({level, tag, text, std::this_thread::get_id()});
    }
    testsupport::Gate* gate = gGate.load();
    if (gate != nullptr && text.find(kHoldText) != std::string::npos) {
        gate->pass();
    }
}

std::vector<HostLine> hostLines() {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    return gLines;
}

void clearHostLines() {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    gLines.clear();
}

// Where `text` first appears in the lines the host got; npos when nowhere.
std::size_t positionOf(const std::vector<HostLine>& lines, const std::string& text) {
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (lines[k].message.find(text) != std::string::npos) {
            return k;
        }
    }
    return std::string::npos;
}

class HostLogCallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        {
            std::lock_guard<std::mutex> lock(gLinesMutex);
            gLines.clear();
        }
        gGate = &gate_;
        ASSERT_EQ(ondrixWin32LibraryInit(), 1);
        ASSERT_EQ(ondrixSetLogLevel(ILogger::kDebug), 0);
        ASSERT_EQ(ondrixSetLoggingOutputOverride(hostLogCallback), 0);
    }

    void TearDown() override {
        gate_.open();
        ondrixShutdown();
        ondrixSetLoggingOutputOverride(nullptr);
        ondrixWin32LibraryDeinit();
        gGate = nullptr;
    }

    void initialize(const nlohmann::json& patch = nlohmann::json::object()) {
        const std::string policy = enginetest::testPolicy(folder_.path(), patch);
        ASSERT_EQ(ondrixInitialize(policy.c_str(), kIdentity, nullptr), ONDRIX_OK);
    }

    testsupport::ScopedTempDir folder_;
    testsupport::Gate gate_;
};

// The callback is held while a burst far beyond the bound is logged: only
// the newest lines wait, within the bound, and the host learns how many of
// the oldest went, right where they are missing.
TEST_F(HostLogCallbackTest, ABurstForAHeldCallbackKeepsTheNewestLinesAndCountsTheDropped) {
    struct Case {
        const char* name;
        std::size_t lines;
        std::size_t padding;  // bytes added to each line
    };
    const Case cases[] = {
        {"many short lines", 4 * OndrixApi::kMaxQueuedLogLines, 0},
        {"fewer long lines", 2000, 16 * 1024},
    };
    initialize();
    const auto queue = OndrixApi::notificationExecutor();
    ASSERT_NE(queue, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(gLinesMutex);
            gLines.clear();
        }
        testsupport::Gate gate;
        gGate = &gate;
        LOGW(kTag, "%s", kHoldText);
        ASSERT_TRUE(gate.waitArrived());

        const std::string padding(c.padding, 'x');
        for (std::size_t k = 0; k < c.lines; ++k) {
            LOGI(kTag, "burst %zu %s", k, padding.c_str());
        }
        EXPECT_LE(OndrixApi::queuedLogLineCount(), OndrixApi::kMaxQueuedLogLines);
        EXPECT_LE(OndrixApi::queuedLogLineBytes(), OndrixApi::kMaxQueuedLogBytes);
        EXPECT_LE(queue->queueDepth(), OndrixApi::kMaxQueuedLogLines + 16);

        gate.open();
        ASSERT_TRUE(testsupport::waitUntil([&] { return queue->isIdle(); }));
        gGate = &gate_;

        // What the host got after the held line: one dropped-count line, then
        // the newest lines of the burst in order, the last one included.
        const std::vector<HostLine> lines = hostLines();
        std::size_t dropped = 0;
        std::size_t droppedLines = 0;
        std::vector<std::size_t> delivered;
        bool countBeforeBurst = false;
        const std::string noticeText = "W/====OndrixInterface====: host log callback falls behind: ";
        const std::string burstText = "I/HostLogTest: burst ";
        for (const HostLine& line : lines) {
            if (const std::size_t at = line.message.find(noticeText); at != std::string::npos) {
                char* end = nullptr;
                dropped += std::strtoull(line.message.c_str() + at + noticeText.size(), &end, 10);
                EXPECT_STREQ(end, " log lines dropped");
                EXPECT_EQ(line.level, ILogger::kWarning);
                ++droppedLines;
                countBeforeBurst = delivered.empty();
            } else if (const std::size_t at = line.message.find(burstText); at != std::string::npos) {
                delivered.push_back(std::strtoull(line.message.c_str() + at + burstText.size(), nullptr, 10));
            }
        }
        EXPECT_EQ(droppedLines, 1u);
        EXPECT_TRUE(countBeforeBurst) << "the count stands where the lines are missing";
        ASSERT_FALSE(delivered.empty());
        EXPECT_LE(delivered.size(), OndrixApi::kMaxQueuedLogLines);
        EXPECT_EQ(dropped + delivered.size(), c.lines);
        EXPECT_EQ(delivered.front(), dropped) << "the oldest lines went first";
        for (std::size_t k = 1; k < delivered.size(); ++k) {
            ASSERT_EQ(delivered[k], delivered[k - 1] + 1) << "in order, without a gap";
        }
    }
}

// The policy's "logging"/"maxLevel" is the highest level that reaches the
// host, whatever level the host asked the logger for.
TEST_F(HostLogCallbackTest, ThePolicyCeilingGatesTheCallback) {
    struct Case {
        std::int32_t maxLevel;
        std::set<std::int32_t> delivered;
    };
    const Case cases[] = {
        {0, {0}},
        {1, {0, 1}},
        {2, {0, 1, 2}},
        {3, {0, 1, 2, 3}},
        {4, {0, 1, 2, 3, 4}},
        // Never below fatal.
        {-1, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("maxLevel " + std::to_string(c.maxLevel));
        initialize({{"logging", {{"maxLevel", c.maxLevel}}}});
        {
            std::lock_guard<std::mutex> lock(gLinesMutex);
            gLines.clear();
        }
        LOGD(kTag, "gated line");
        LOGI(kTag, "gated line");
        LOGW(kTag, "gated line");
        LOGE(kTag, "gated line");
        LOGF(kTag, "gated line");
        const auto queue = OndrixApi::notificationExecutor();
        ASSERT_NE(queue, nullptr);
        ASSERT_TRUE(testsupport::waitUntil([&] { return queue->isIdle(); }));
        std::set<std::int32_t> levels;
        for (const HostLine& line : hostLines()) {
            if (line.tag == kTag) {
                levels.insert(line.level);
            }
        }
        EXPECT_EQ(levels, c.delivered);
        ASSERT_EQ(ondrixShutdown(), ONDRIX_OK);
    }
}

// Without an engine there is no notification thread: the lines wait (an
// ondrixInitialize would replay them) and reach the callback, on the calling
// thread, by the time ondrixShutdown or the library tear-down returns; a
// host whose initialise fails, or that only uses the library's utilities,
// gets them.
TEST_F(HostLogCallbackTest, LinesLoggedWithoutAnEngineReachTheCallbackByShutdownOrTearDown) {
    for (const bool tearDown : {false, true}) {
        SCOPED_TRACE(tearDown ? "ondrixWin32LibraryDeinit" : "ondrixShutdown");
        clearHostLines();
        EXPECT_EQ(ondrixCreateGroup("{}"), ONDRIX_NOT_INITIALIZED);
        EXPECT_EQ(ondrixInitialize("", kIdentity, nullptr), ONDRIX_GENERAL_FAILURE);
        EXPECT_TRUE(hostLines().empty()) << "held for the notification thread";
        if (tearDown) {
            ondrixWin32LibraryDeinit();
        } else {
            EXPECT_EQ(ondrixShutdown(), ONDRIX_NOT_INITIALIZED);
        }
        const std::vector<HostLine> lines = hostLines();
        const std::size_t refused =
            positionOf(lines, "W/====OndrixInterface====: not initialized in ondrixCreateGroup");
        const std::size_t failed = positionOf(lines, "E/====OndrixInterface====: cannot deserialize engine policy ''");
        ASSERT_NE(refused, std::string::npos);
        ASSERT_NE(failed, std::string::npos);
        EXPECT_LT(refused, failed) << "in the order logged";
        EXPECT_EQ(lines[failed].thread, std::this_thread::get_id());
        EXPECT_EQ(positionOf(lines, "ondrixShutdown"), std::string::npos) << "-2 without a line of its own";
    }
}

// Lines still waiting for the notification thread when ondrixShutdown stops
// it (the callback in progress completes, queued events are dropped) are
// delivered before ondrixShutdown returns, in order.
TEST_F(HostLogCallbackTest, LinesWaitingAtShutdownReachTheCallbackBeforeItReturns) {
    initialize();
    const auto queue = OndrixApi::notificationExecutor();
    ASSERT_NE(queue, nullptr);
    testsupport::Gate gate;
    gGate = &gate;
    LOGW(kTag, "%s", kHoldText);
    ASSERT_TRUE(gate.waitArrived());
    constexpr int kWaiting = 3;
    for (int k = 0; k < kWaiting; ++k) {
        LOGI(kTag, "waiting %d", k);
    }
    std::atomic<std::int32_t> result{1};
    std::thread shutdown([&result] { result = ondrixShutdown(); });
    // The notification thread is being stopped while the callback is held.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !queue->isRunning(); }));
    gate.open();
    shutdown.join();
    gGate = &gate_;
    EXPECT_EQ(result.load(), ONDRIX_OK);

    const std::vector<HostLine> lines = hostLines();
    std::size_t previous = positionOf(lines, kHoldText);
    ASSERT_NE(previous, std::string::npos);
    for (int k = 0; k < kWaiting; ++k) {
        const std::size_t at = positionOf(lines, "I/" + std::string(kTag) + ": waiting " + std::to_string(k));
        ASSERT_NE(at, std::string::npos) << k;
        EXPECT_GT(at, previous) << k;
        previous = at;
    }
    EXPECT_NE(positionOf(lines, "D/====OndrixInterface====: ondrixShutdown"), std::string::npos)
        << "logged during the shutdown";
}

}  // namespace
