/*
 * Runs the pacer against a real executor and judges it by what the submitted calls record when
 * they run. A paced lane queues its calls and passes them to the executor one at a time, spaced by
 * the lane's interval, while an unpaced lane submits directly. The log of calls therefore shows
 * both the order and the spacing that came out. Tests that need a known queue state block the
 * executor with a gate first, so nothing drains until they open it. Timing checks accept half an
 * interval of slack, because a call runs a little after it is handed over.
 */
#include "engine/ApiCallPacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/EnginePolicyInternals.h"
#include "foundation/Clock.h"
#include "foundation/ExecutorTestSupport.h"
#include "foundation/TaskExecutor.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Gate;
using testsupport::LogCapture;
using testsupport::waitUntil;

// Sets the topology lane only. The other lanes keep their default settings, which leave them
// unpaced, so tests can use them for comparison.
ConfigurationObjects::ApiCallPacingSettings topologyPacing(std::int32_t intervalMs, std::uint32_t maxQueueDepth) {
    ConfigurationObjects::ApiCallPacingSettings settings;
    settings.topology.intervalMs = intervalMs;
    settings.topology.maxQueueDepth = maxQueueDepth;
    return settings;
}

// What the calls saw when they ran: their order, their task name and time.
class CallLog {
public:
    struct Entry {
        int id;
        std::string taskName;
        std::uint64_t ms;
    };

    // The callable keeps a pointer to this log. The fixture destroys the log before the executor,
    // so it depends on TearDown stopping the executor first.
    ApiCallPacer::Callable call(int id) {
        return [this, id] {
            // Read inside the running task, so the name is the one the executor knows the call by.
            // A call run outside an executor is logged with an empty name.
            TaskExecutor* executor = TaskExecutor::current();
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back(Entry{id, executor != nullptr ? executor->activeOpName() : "", Utils::monotonicMs()});
        };
    }

    // Returns a copy taken under the lock, so a test can walk it while further calls are still
    // being logged.
    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    // Goes through entries() and so takes the mutex, which is not recursive. Do not call it with
    // the mutex held.
    std::size_t size() const { return entries().size(); }

    std::vector<int> order() const {
        std::vector<int> ids;
        for (const Entry& entry : entries()) {
            ids.push_back(entry.id);
        }
        return ids;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// A callable that records its destruction, to show that refused and dropped
// calls are destroyed unrun.
struct Tracked {
    // One reference belongs to this object and each live callable holds another. The count is back
    // at 1 only when every callable made from it is destroyed, whether it ran or not.
    std::shared_ptr<int> token = std::make_shared<int>(0);
    ApiCallPacer::Callable call(std::atomic<int>& runs) {
        return [keep = token, &runs] { ++runs; };
    }
    bool released() const { return token.use_count() == 1; }
};

class ApiCallPacerTest : public ::testing::Test {
protected:
    void SetUp() override {
        apiCallQ_.setName("apiCallQ");
        apiCallQ_.start();
        pacer_.setExecutor(&apiCallQ_);
    }
    void TearDown() override { apiCallQ_.stop(); }

    // Returns once the blocking task is running, so whatever is submitted afterwards stays queued
    // until the test opens the gate. The gate is held by reference and must outlive that task.
    void holdExecutor(Gate& gate) {
        ASSERT_TRUE(apiCallQ_.submit("hold", [&gate] { gate.pass(); }));
        ASSERT_TRUE(gate.waitArrived());
    }

    LogCapture log_;  // outlives the executor's threads
    ApiCallPacer pacer_;
    TaskExecutor apiCallQ_;  // destroyed before the pacer its tasks point to
    CallLog calls_;
};

TEST_F(ApiCallPacerTest, UnpacedLanesSubmitStraightToTheExecutor) {
    pacer_.configure(ConfigurationObjects::ApiCallPacingSettings());
    // Lanes 1 to 3 have settings of their own. 0, 7 and 255 have none and must be accepted as
    // unpaced.
    const std::uint8_t lanes[] = {0, 1, 2, 3, 7, 255};
    int id = 0;
    for (std::uint8_t lane : lanes) {
        EXPECT_TRUE(pacer_.submit("ondrixJoinGroup", lane, calls_.call(id++))) << int(lane);
    }
    ASSERT_TRUE(waitUntil([&] { return calls_.size() == std::size(lanes); }));
    for (const CallLog::Entry& entry : calls_.entries()) {
        EXPECT_EQ(entry.taskName, "ondrixJoinGroup");
    }
    EXPECT_EQ(calls_.order(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(log_.find(ILogger::kInfo, "lane pacing enabled").empty());
}

TEST_F(ApiCallPacerTest, UnpacedSubmitReturnsTheExecutorsAnswer) {
    std::atomic<int> runs{0};
    Tracked tracked;
    // A stopped executor refuses the task. The pacer has to pass that answer on and must not keep
    // the callable, so the token is checked right after the call.
    apiCallQ_.stop();
    EXPECT_FALSE(pacer_.submit("ondrixCreateGroup", 0, tracked.call(runs)));
    EXPECT_TRUE(tracked.released());

    ApiCallPacer unconfigured;  // no executor yet: every lane refuses
    EXPECT_FALSE(unconfigured.submit("ondrixCreateGroup", 0, tracked.call(runs)));
    // Pacing does not change the answer: without an executor nothing could drain the lane, so the
    // call is refused instead of queued.
    unconfigured.configure(topologyPacing(100, 2));
    EXPECT_FALSE(unconfigured.submit("ondrixCreateGroup", 1, tracked.call(runs)));
    EXPECT_TRUE(tracked.released());
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(ApiCallPacerTest, ConfigureReadsTheLaneSettings) {
    ConfigurationObjects::ApiCallPacingSettings settings;
    settings.topology.intervalMs = 500;
    settings.topology.maxQueueDepth = 2;
    settings.transmission.intervalMs = -5;   // not paced
    settings.transmission.maxQueueDepth = 0;  // 512
    settings.configuration.intervalMs = 20;
    settings.configuration.maxQueueDepth = 9;
    pacer_.configure(settings);

    struct Expected {
        std::uint8_t lane;
        std::uint64_t intervalMs;
        std::uint64_t maxQueueDepth;
    };
    // Lanes 0 and 7 have no settings and report the defaults, interval 0 and depth 512. The
    // transmission lane ends up with the same values from -5 and 0.
    const Expected expected[] = {{0, 0, 512}, {1, 500, 2}, {2, 0, 512}, {3, 20, 9}, {7, 0, 512}};
    for (const Expected& e : expected) {
        const ApiCallPacer::LaneSettings lane = pacer_.laneSettings(e.lane);
        EXPECT_EQ(lane.intervalMs, e.intervalMs) << int(e.lane);
        EXPECT_EQ(lane.maxQueueDepth, e.maxQueueDepth) << int(e.lane);
    }
    EXPECT_EQ(log_.find(ILogger::kInfo, "lane pacing enabled"),
              (std::vector<std::string>{"topology lane pacing enabled: intervalMs=500 maxQueueDepth=2",
                                        "configuration lane pacing enabled: intervalMs=20 maxQueueDepth=9"}));
}

TEST_F(ApiCallPacerTest, PacedCallsLeaveInOrderAtLeastTheIntervalApart) {
    constexpr std::uint64_t kIntervalMs = 200;
    constexpr int kCalls = 5;
    pacer_.configure(topologyPacing(kIntervalMs, 16));
    // The first call leaves at once and the others about 200, 400, 600 and 800 ms after it. The
    // check on the whole run asks for at least 4 * 200 - 100 = 700 ms.
    for (int id = 0; id < kCalls; ++id) {
        ASSERT_TRUE(pacer_.submit("ondrixJoinGroup", ApiCallPacer::lidTopology, calls_.call(id)));
    }
    ASSERT_TRUE(waitUntil([&] { return calls_.size() == kCalls; }));
    const std::vector<CallLog::Entry> entries = calls_.entries();
    EXPECT_EQ(calls_.order(), (std::vector<int>{0, 1, 2, 3, 4}));
    for (std::size_t k = 0; k < entries.size(); ++k) {
        EXPECT_EQ(entries[k].taskName, "ondrixJoinGroup");
        if (k > 0) {
            // Each call runs right after the drain task that handed it over,
            // a step a loaded machine may stretch for the one call and not
            // the next: paced, not at once, with half the interval for that.
            EXPECT_GE(entries[k].ms - entries[k - 1].ms, kIntervalMs / 2) << k;
        }
    }
    // Over the whole run such a step counts once: the calls leave at the
    // interval's pace.
    EXPECT_GE(entries.back().ms - entries.front().ms, (kCalls - 1) * kIntervalMs - kIntervalMs / 2);
    EXPECT_EQ(pacer_.queuedCalls(ApiCallPacer::lidTopology), 0u);
}

TEST_F(ApiCallPacerTest, LateCallStillWaitsItsTurn) {
    constexpr std::uint64_t kIntervalMs = 300;
    pacer_.configure(topologyPacing(kIntervalMs, 16));
    ASSERT_TRUE(pacer_.submit("first", 1, calls_.call(0)));
    ASSERT_TRUE(waitUntil([&] { return calls_.size() == 1; }));
    // The lane is empty by now, yet the interval still counts from the first call. A pacer that
    // forgot its last hand-over when the queue ran dry would send this one at once.
    ASSERT_TRUE(pacer_.submit("second", 1, calls_.call(1)));
    ASSERT_TRUE(waitUntil([&] { return calls_.size() == 2; }));
    const std::vector<CallLog::Entry> entries = calls_.entries();
    EXPECT_GE(entries[1].ms - entries[0].ms, kIntervalMs / 2);
    EXPECT_EQ(entries[1].taskName, "second");
}

TEST_F(ApiCallPacerTest, LanesArePacedIndependently) {
    ConfigurationObjects::ApiCallPacingSettings settings;
    // Long enough that the second topology call cannot come due while the test is looking.
    settings.topology.intervalMs = 5000;
    settings.configuration.intervalMs = 5000;
    pacer_.configure(settings);
    ASSERT_TRUE(pacer_.submit("topologyCall", ApiCallPacer::lidTopology, calls_.call(1)));
    ASSERT_TRUE(pacer_.submit("topologyCall", ApiCallPacer::lidTopology, calls_.call(2)));
    ASSERT_TRUE(pacer_.submit("configurationCall", ApiCallPacer::lidConfiguration, calls_.call(3)));
    ASSERT_TRUE(pacer_.submit("direct", ApiCallPacer::lidTransmission, calls_.call(4)));
    // The first call of each lane and the unpaced call leave at once; the
    // second topology call waits for the interval.
    ASSERT_TRUE(waitUntil([&] { return calls_.size() == 3; }));
    // That a call does not run cannot be waited for, so the test allows a short time in which a
    // wrongly released call would show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls_.size(), 3u);
    EXPECT_EQ(pacer_.queuedCalls(ApiCallPacer::lidTopology), 1u);
}

TEST_F(ApiCallPacerTest, FullLaneRefusesAndDestroysTheCall) {
    pacer_.configure(topologyPacing(100, 2));
    Gate gate;
    // With the executor blocked no drain can run, so two calls fill the depth of 2 and the third
    // is refused whatever the timing.
    holdExecutor(gate);
    std::atomic<int> runs{0};
    Tracked refused;
    ASSERT_TRUE(pacer_.submit("ondrixJoinGroup", 1, calls_.call(0)));
    ASSERT_TRUE(pacer_.submit("ondrixJoinGroup", 1, calls_.call(1)));
    EXPECT_FALSE(pacer_.submit("ondrixJoinGroup", 1, refused.call(runs)));
    EXPECT_TRUE(refused.released());
    // Other lanes are not affected.
    EXPECT_TRUE(pacer_.submit("direct", 0, calls_.call(9)));
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return calls_.size() == 3; }));
    // Call 9 overtakes the paced calls because it was already in the executor's queue, while call
    // 0 is only submitted when the drain runs. Call 1 follows an interval later.
    EXPECT_EQ(calls_.order(), (std::vector<int>{9, 0, 1}));
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(ApiCallPacerTest, ShutdownDropsQueuedCallsUntilTheNextConfigure) {
    pacer_.configure(topologyPacing(100, 8));
    Gate gate;
    holdExecutor(gate);
    std::atomic<int> runs{0};
    Tracked queued;
    ASSERT_TRUE(pacer_.submit("ondrixJoinGroup", 1, queued.call(runs)));
    ASSERT_TRUE(pacer_.submit("ondrixJoinGroup", 1, queued.call(runs)));
    EXPECT_EQ(pacer_.queuedCalls(1), 2u);

    // The calls are dropped during shutdown() itself. The executor is still blocked here, so the
    // empty queue and the released token cannot be the work of a later task.
    pacer_.shutdown();
    EXPECT_EQ(pacer_.queuedCalls(1), 0u);
    EXPECT_TRUE(queued.released());
    EXPECT_FALSE(pacer_.submit("ondrixJoinGroup", 1, queued.call(runs)));
    EXPECT_TRUE(pacer_.submit("direct", 0, calls_.call(1)));  // unpaced lanes still pass
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return calls_.size() == 1; }));

    pacer_.configure(topologyPacing(100, 8));
    EXPECT_TRUE(pacer_.submit("ondrixJoinGroup", 1, calls_.call(2)));
    ASSERT_TRUE(waitUntil([&] { return calls_.size() == 2; }));
    // Waits for a task submitted after all the others, so the count is read when the earlier ones
    // have had their turn.
    ASSERT_TRUE(apiCallQ_.submitAndWait("flush", [] {}));
    EXPECT_EQ(runs.load(), 0);
}

// A drain left pending by a shut-down must not run beside the drain chain of
// the next configuration, which would hand calls over too early.
TEST_F(ApiCallPacerTest, DrainOfAnEarlierRunDoesNotShortenTheSpacing) {
    constexpr std::uint64_t kIntervalMs = 400;
    pacer_.configure(topologyPacing(kIntervalMs, 8));
    ASSERT_TRUE(pacer_.submit("before", 1, calls_.call(0)));
    ASSERT_TRUE(waitUntil([&] { return calls_.size() == 1; }));
    // The earlier run's drain is then due a quarter of the interval into the
    // next run: it would hand the second call over that soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs * 3 / 4));

    // The old drain is due at 400 ms and about 300 ms have passed, so it would fire some 100 ms
    // into the new run.
    pacer_.shutdown();
    pacer_.configure(topologyPacing(kIntervalMs, 8));
    ASSERT_TRUE(pacer_.submit("after", 1, calls_.call(1)));
    ASSERT_TRUE(pacer_.submit("after", 1, calls_.call(2)));
    ASSERT_TRUE(waitUntil([&] { return calls_.size() == 3; }));
    const std::vector<CallLog::Entry> entries = calls_.entries();
    // The limit of 200 ms lies between the 100 ms a leftover drain would give and the 400 ms of
    // correct pacing.
    EXPECT_GE(entries[2].ms - entries[1].ms, kIntervalMs / 2);
}

TEST_F(ApiCallPacerTest, LaneReconfiguredUnpacedDrainsAtOnce) {
    // At a minute per call, the last two can only arrive in time if the new configuration releases
    // them. Unlike shutdown(), configure() keeps the calls already queued.
    pacer_.configure(topologyPacing(60000, 8));
    Gate gate;
    holdExecutor(gate);
    for (int id = 0; id < 3; ++id) {
        ASSERT_TRUE(pacer_.submit("ondrixLeaveGroup", 1, calls_.call(id)));
    }
    pacer_.configure(ConfigurationObjects::ApiCallPacingSettings());
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return calls_.size() == 3; }));
    EXPECT_EQ(calls_.order(), (std::vector<int>{0, 1, 2}));
}

TEST_F(ApiCallPacerTest, ConcurrentSubmittersLoseNothing) {
    ConfigurationObjects::ApiCallPacingSettings settings;
    settings.topology.intervalMs = 1;
    // Lane 1 receives 4 * 25 = 100 calls, far below this depth, so a refusal would be an error.
    settings.topology.maxQueueDepth = 100000;
    pacer_.configure(settings);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kPerThread; ++k) {
                // Alternates between the paced and the direct path, so both are used from several
                // threads at the same time.
                const std::uint8_t lane = (k % 2 == 0) ? 1 : 0;
                EXPECT_TRUE(pacer_.submit(t % 2 == 0 ? "even" : "odd", lane, [&runs] { ++runs; }));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(waitUntil([&] { return runs.load() == kThreads * kPerThread; }));
}

TEST(ProcessApiCallPacerTest, OneInstanceServesThePacedExports) {
    // This instance lives on after the test, so the test has to detach its local executor before
    // returning.
    ApiCallPacer& pacer = processApiCallPacer();
    EXPECT_EQ(&pacer, &processApiCallPacer());
    TaskExecutor apiCallQ;
    apiCallQ.setName("apiCallQ");
    apiCallQ.start();
    pacer.setExecutor(&apiCallQ);
    pacer.configure(topologyPacing(50, 4));
    std::atomic<int> runs{0};
    EXPECT_TRUE(submitPacedApiCall("ondrixCreateGroup", 1, [&runs] { ++runs; }));
    EXPECT_TRUE(submitPacedApiCall("ondrixCreateBridge", 1, [&runs] { ++runs; }));
    // A plain EXPECT, so that the steps below still run on failure. An early return would leave
    // the shared pacer pointing at a destroyed executor.
    EXPECT_TRUE(waitUntil([&] { return runs.load() == 2; }));
    pacer.shutdown();
    apiCallQ.stop();
    pacer.setExecutor(nullptr);
    EXPECT_FALSE(submitPacedApiCall("ondrixCreateGroup", 0, [&runs] { ++runs; }));
}

}  // namespace
