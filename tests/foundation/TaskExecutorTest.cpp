/*
 * Tests a task executor that runs submitted callables on one worker, through a main and a second
 * queue, against a live thread instead of a mock. A typical test parks the worker in a Gate task,
 * builds up a known backlog from the test thread, opens the gate, waits until the executor is idle
 * and then compares what ran. That order keeps results independent of timing: nothing queued can
 * start before the gate opens, and the records are read after the worker has finished.
 * submitAndWait puts two entries in a queue, the task and a marker behind it, so many expected
 * depths and counts include both.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ExecutorTestSupport.h"
#include "foundation/TaskExecutor.h"

namespace {

using namespace std::chrono_literals;
using testsupport::fullMatch;
using testsupport::Gate;
using testsupport::LogCapture;
using testsupport::waitUntil;

// GoogleTest builds a new fixture for each test, so queue contents, statistics, captured log lines
// and switches set on executor_ do not carry over. Static settings of TaskExecutor do carry over
// and have to be put back by the test that changes them.
class TaskExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        executor_.setName("testQ");
        executor_.start();
    }

    // Occupies the worker until the gate opens.
    void holdWorker(Gate& gate, std::uint32_t flags = 0) {
        // The task holds the gate by reference, so the gate must stay alive until the task has
        // passed it; callers open it and drain or stop the executor before the gate leaves scope.
        // Waiting for the arrival matters as well: from then on the gate task is running and no
        // longer counts as queued, so later depth checks start from zero.
        ASSERT_TRUE(executor_.submit(
            "gate", [&gate] { gate.pass(); }, flags));
        ASSERT_TRUE(gate.waitArrived());
    }

    // Polls rather than blocks, and gives up with false if the executor does not become idle in
    // time. Tests call it before reading plain data that the worker writes, such as
    // Recorder::order.
    bool drained() {
        return waitUntil([this] { return executor_.isIdle(); });
    }

    LogCapture log_;  // outlives the executor's threads
    TaskExecutor executor_;
};

// Appends to a shared record; only the worker writes it.
struct Recorder {
    std::vector<int> order;
    // The callable keeps a pointer to this Recorder, so the Recorder must outlive the tasks made
    // from it. The value is copied, which lets a loop variable be passed in.
    TaskExecutor::Callable note(int value) {
        return [this, value] { order.push_back(value); };
    }
};

// With the worker held, notes 1 to 5 wait in order and note 0 arrives last but carries sfFront, so
// it is taken first and the record reads 0 to 5.
TEST_F(TaskExecutorTest, RunsInSubmissionOrderAndFrontFirst) {
    Recorder recorder;
    Gate gate;
    holdWorker(gate);
    for (int k = 1; k <= 5; ++k) {
        ASSERT_TRUE(executor_.submit("note", recorder.note(k)));
    }
    ASSERT_TRUE(executor_.submit("front", recorder.note(0), TaskExecutor::sfFront));
    gate.open();
    ASSERT_TRUE(drained());
    EXPECT_EQ(recorder.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// The main queue is preferred, but after fifty picks in a row a waiting second-queue task gets its
// turn. Notes 1 to 50 fill indexes 0 to 49, the second-queue note -1 lands at index 50, and
// main-queue note 51 follows at index 51. The 60 main notes plus one make 61 entries.
TEST_F(TaskExecutorTest, SecondQueueTaskRunsAfterFiftyMainQueuePicks) {
    Recorder recorder;
    Gate gate;
    // Taken from the second queue, the gate leaves the pick counter full.
    holdWorker(gate, TaskExecutor::sfSecondQueue);
    for (int k = 1; k <= 60; ++k) {
        ASSERT_TRUE(executor_.submit("main", recorder.note(k)));
    }
    ASSERT_TRUE(executor_.submit("second", recorder.note(-1), TaskExecutor::sfSecondQueue));
    gate.open();
    ASSERT_TRUE(drained());
    ASSERT_EQ(recorder.order.size(), 61u);
    EXPECT_EQ(recorder.order[50], -1) << "the second-queue task runs 51st";
    EXPECT_EQ(recorder.order[49], 50);
    EXPECT_EQ(recorder.order[51], 51);
}

// The tasks queued behind a running one are taken from the queue ahead of
// their start; until then they keep their place and count as queued.
TEST_F(TaskExecutorTest, TasksBehindTheRunningOneKeepTheirPlaceAndCount) {
    // Set before anything is queued; the bound of eight applies to the sfBounded submissions made
    // from inside the task below.
    executor_.setMaxQueueDepth(8);
    Recorder recorder;
    int tag = 0;
    std::uint64_t depthInside = 0;
    int boundedAccepted = 0;
    Gate gate;
    holdWorker(gate);
    // This task inspects and changes the queue while five tasks, notes 2 to 6, wait behind it. Any
    // the worker has already taken ahead must still be counted, overtaken by a front submission
    // and reachable by a cancel, just as if they were still in the queue.
    ASSERT_TRUE(executor_.submit("first", [&] {
        recorder.order.push_back(1);
        depthInside = executor_.queueDepth();
        // The loop ends at the first refusal: 5 queued plus 3 accepted reaches the bound of 8. The
        // limit of 10 only stops it from running on if the bound were not applied.
        while (boundedAccepted < 10 && executor_.submit("bounded", recorder.note(7), TaskExecutor::sfBounded)) {
            ++boundedAccepted;
        }
        // Sent without sfBounded, so it is accepted although the queue already stands at its
        // bound.
        ASSERT_TRUE(executor_.submit("front", recorder.note(0), TaskExecutor::sfFront));
        executor_.cancelTasksWithTag(&tag);
    }));
    for (int k = 2; k <= 6; ++k) {
        ASSERT_TRUE(executor_.submit("note", recorder.note(k), 0, k == 3 ? &tag : nullptr));
    }
    gate.open();
    ASSERT_TRUE(drained());
    EXPECT_EQ(depthInside, 5u);
    EXPECT_EQ(boundedAccepted, 3) << "five queued tasks leave room for three under a bound of eight";
    // Note 0 overtakes the waiting tasks, note 3 is gone through its tag, and the three bounded
    // notes come last in the order they were accepted.
    EXPECT_EQ(recorder.order, (std::vector<int>{1, 0, 2, 4, 5, 6, 7, 7, 7}));
}

TEST_F(TaskExecutorTest, TurnsBetweenTheQueuesCountTasksPostedDuringARun) {
    Recorder recorder;
    Gate gate;
    // Taken from the second queue, the gate leaves the pick counter full.
    holdWorker(gate, TaskExecutor::sfSecondQueue);
    for (int k = 1; k <= 60; ++k) {
        if (k == 40) {
            // The fortieth main-queue task posts to the second queue while it runs. The picks made
            // before that post count too, so only ten more main tasks, 41 to 50, precede note -1;
            // a count restarted at the post would let all the remaining main tasks go first.
            ASSERT_TRUE(executor_.submit("poster", [&] {
                recorder.order.push_back(40);
                ASSERT_TRUE(executor_.submit("second", recorder.note(-1), TaskExecutor::sfSecondQueue));
            }));
        } else {
            ASSERT_TRUE(executor_.submit("main", recorder.note(k)));
        }
    }
    gate.open();
    ASSERT_TRUE(drained());
    ASSERT_EQ(recorder.order.size(), 61u);
    EXPECT_EQ(recorder.order[50], -1) << "the second-queue task follows the fiftieth main-queue pick";
    EXPECT_EQ(recorder.order[49], 50);
    EXPECT_EQ(recorder.order[51], 51);

    // A main-queue task posted while the second queue is served goes first.
    recorder.order.clear();
    Gate again;
    // This gate goes through the main queue, and once it is taken that queue is empty, so the
    // first second-queue task is served at once. The main note 2 it posts must then overtake note
    // 3, which was already waiting in the second queue.
    holdWorker(again);
    ASSERT_TRUE(executor_.submit(
        "second",
        [&] {
            recorder.order.push_back(1);
            ASSERT_TRUE(executor_.submit("main", recorder.note(2)));
        },
        TaskExecutor::sfSecondQueue));
    ASSERT_TRUE(executor_.submit("second", recorder.note(3), TaskExecutor::sfSecondQueue));
    again.open();
    ASSERT_TRUE(drained());
    EXPECT_EQ(recorder.order, (std::vector<int>{1, 2, 3}));
}

TEST_F(TaskExecutorTest, StopStartsNoTaskQueuedBehindTheRunningOne) {
    Gate gate;
    Gate inside;
    std::atomic<int> ran{0};
    holdWorker(gate);
    ASSERT_TRUE(executor_.submit("running", [&inside] { inside.pass(); }));
    for (int k = 0; k < 5; ++k) {
        ASSERT_TRUE(executor_.submit("behind", [&ran] { ++ran; }));
    }
    // Runs on its own thread because submitAndWait blocks until its task has run or been dropped.
    auto waiting =
        std::async(std::launch::async, [&] { return executor_.submitAndWait("waiting", [&ran] { ++ran; }); });
    // One "running" task, five "behind" tasks and the two entries of submitAndWait make 8.
    // Reaching that depth proves the other thread has queued its pair before the gate opens.
    ASSERT_TRUE(waitUntil([this] { return executor_.queueDepth() == 8; }));
    gate.open();
    ASSERT_TRUE(inside.waitArrived());
    // stop() has to wait for the task held in `inside`, so it needs a thread of its own; called
    // here it would block before inside.open() is reached. Opening `inside` only after isRunning()
    // turns false makes sure the stop is in force when the running task ends.
    auto stopping = std::async(std::launch::async, [this] { executor_.stop(); });
    ASSERT_TRUE(waitUntil([this] { return !executor_.isRunning(); }));
    inside.open();
    stopping.get();
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(ran, 0);
}

TEST_F(TaskExecutorTest, BoundedSubmissionsAreRefusedAndCounted) {
    struct Case {
        std::uint32_t queueFlag;
        bool second;
    };
    // Runs the same steps against each queue, as each has its own depth and its own drop counter.
    // The gate uses the main queue in both rounds, which does no harm because a running task takes
    // up no room.
    for (const Case c : {Case{0, false}, Case{TaskExecutor::sfSecondQueue, true}}) {
        SCOPED_TRACE(c.second ? "second queue" : "main queue");
        TaskExecutor executor;
        executor.setName("bounded");
        executor.start();
        Gate gate;
        ASSERT_TRUE(executor.submit("gate", [&gate] { gate.pass(); }));
        ASSERT_TRUE(gate.waitArrived());

        const std::uint32_t bounded = c.queueFlag | TaskExecutor::sfBounded;
        // Leaves exactly one free place under the default bound of 512. The waiting submission
        // needs two places and is refused whole, which leaves the place free for the single task
        // that follows.
        for (int k = 0; k < 511; ++k) {
            ASSERT_TRUE(executor.submit(
                "fill", [] {}, bounded));
        }
        // A waiting submission needs room for its task and its marker.
        EXPECT_FALSE(executor.submitAndWait(
            "wait", [] {}, bounded));
        EXPECT_TRUE(executor.submit(
            "512th", [] {}, bounded));
        EXPECT_FALSE(executor.submit(
            "513th", [] {}, bounded));
        EXPECT_TRUE(executor.submit(
            "unbounded", [] {}, c.queueFlag));

        TaskExecutor::Statistics stats;
        executor.getStats(stats);
        // One drop for the refused submitAndWait, although it stood for two entries, and one for
        // the 513th task. The unbounded task that was accepted adds nothing, and the other queue's
        // counter stays at 0.
        EXPECT_EQ(c.second ? stats.secondQueueDrops : stats.mainQueueDrops, 2u);
        EXPECT_EQ(c.second ? stats.mainQueueDrops : stats.secondQueueDrops, 0u);
        gate.open();
        // The executor is declared before the gate and so would be destroyed after it; stopping
        // here ends the worker's use of the gate while the gate still exists.
        executor.stop();
    }

    TaskExecutor unboundedExecutor;
    unboundedExecutor.setName("depth0");
    // A depth of 0 means no limit, so 2000 submissions pass even though they carry sfBounded.
    unboundedExecutor.setMaxQueueDepth(0);
    unboundedExecutor.start();
    Gate gate;
    ASSERT_TRUE(unboundedExecutor.submit("gate", [&gate] { gate.pass(); }));
    ASSERT_TRUE(gate.waitArrived());
    for (int k = 0; k < 2000; ++k) {
        EXPECT_TRUE(unboundedExecutor.submit(
            "fill", [] {}, TaskExecutor::sfBounded));
    }
    gate.open();
    unboundedExecutor.stop();
}

TEST_F(TaskExecutorTest, SubmitAndWaitReportsWhetherTheTaskRan) {
    bool ran = false;
    EXPECT_TRUE(executor_.submitAndWait("work", [&ran] { ran = true; }));
    EXPECT_TRUE(ran);

    // A task that throws has still run.
    EXPECT_TRUE(executor_.submitAndWait("thrower", [] { throw std::runtime_error("boom"); }));

    // Not accepting: plain submit succeeds without effect, a waiting one is false.
    executor_.setAccepting(false);
    ran = false;
    EXPECT_TRUE(executor_.submit("swallowed", [&ran] { ran = true; }));
    EXPECT_FALSE(executor_.submitAndWait("swallowed", [&ran] { ran = true; }));
    // Accepting is switched back on before the check, so a swallowed task that had merely been set
    // aside would get its chance to run and be noticed.
    executor_.setAccepting(true);
    ASSERT_TRUE(drained());
    EXPECT_FALSE(ran);

    // Never started, so both kinds of submission return false, unlike the non-accepting case
    // above. Each call counts as one main-queue drop, which gives 2.
    TaskExecutor stopped;
    EXPECT_FALSE(stopped.submitAndWait("never", [&ran] { ran = true; }));
    EXPECT_FALSE(stopped.submit("never", [&ran] { ran = true; }));
    TaskExecutor::Statistics stats;
    stopped.getStats(stats);
    EXPECT_EQ(stats.mainQueueDrops, 2u);
    EXPECT_FALSE(ran);
}

TEST_F(TaskExecutorTest, SubmitAndWaitIsFalseWhenCancelledOrDiscarded) {
    int tag = 0;
    std::atomic<bool> ran{false};
    {
        Gate gate;
        holdWorker(gate);
        auto waiting = std::async(std::launch::async, [&] {
            return executor_.submitAndWait(
                "cancelled", [&ran] { ran = true; }, 0, &tag);
        });
        ASSERT_TRUE(waitUntil([this] { return executor_.queueDepth() == 2; }));
        // The task and its marker both carry the tag, so both are removed. The waiter must return
        // false while the gate is still closed, which shows that the cancel itself releases it and
        // not the worker.
        executor_.cancelTasksWithTag(&tag);
        EXPECT_FALSE(waiting.get());
        gate.open();
        ASSERT_TRUE(drained());
    }
    {
        // Everything queued goes, in either queue; the running task and the
        // worker go on.
        Gate gate;
        holdWorker(gate);
        auto waiting = std::async(std::launch::async,
                                  [&] { return executor_.submitAndWait("discarded", [&ran] { ran = true; }); });
        ASSERT_TRUE(waitUntil([this] { return executor_.queueDepth() == 2; }));
        ASSERT_TRUE(executor_.submit(
            "discarded", [&ran] { ran = true; }, TaskExecutor::sfSecondQueue));
        ASSERT_TRUE(executor_.submit(
            "discarded", [&ran] { ran = true; }, 0, &tag));
        // Two entries from submitAndWait, one second-queue task and one tagged task make 4; the
        // gate task is running and is not counted.
        EXPECT_EQ(executor_.discardQueued(), 4u);
        EXPECT_FALSE(waiting.get());
        EXPECT_EQ(executor_.queueDepth(), 0u);
        gate.open();
        ASSERT_TRUE(drained());
    }
    {
        Gate gate;
        holdWorker(gate);
        auto waiting = std::async(std::launch::async,
                                  [&] { return executor_.submitAndWait("discarded", [&ran] { ran = true; }); });
        ASSERT_TRUE(waitUntil([this] { return executor_.queueDepth() == 2; }));
        auto stopping = std::async(std::launch::async, [this] { executor_.stop(); });
        ASSERT_TRUE(waitUntil([this] { return !executor_.isRunning(); }));
        gate.open();
        stopping.get();
        EXPECT_FALSE(waiting.get());
    }
    EXPECT_FALSE(ran);
}

TEST_F(TaskExecutorTest, SubmitAndWaitOutlastsItsRunningTaskWhenTheMarkerIsCancelled) {
    int tag = 0;
    Gate inside;
    std::atomic<bool> finished{false};
    auto waiting = std::async(std::launch::async, [&] {
        // The task touches this frame's `local` until the gate opens.
        int local = 0;
        const bool result = executor_.submitAndWait(
            "long",
            [&] {
                inside.pass();
                local = 42;
            },
            0, &tag);
        finished = true;
        return result && local == 42;
    });
    ASSERT_TRUE(inside.waitArrived());
    // The task is running, so the one entry still queued is its marker.
    ASSERT_TRUE(waitUntil([this] { return executor_.queueDepth() == 1; }));
    executor_.cancelTasksWithTag(&tag);  // removes only the marker
    // Gives a caller wrongly released by the cancel time to return and set `finished`. It must
    // stay blocked, because its task still writes to `local` in that caller's frame. Once the gate
    // opens the result is true, since the task did run.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(finished) << "the caller returned while its task still ran";
    inside.open();
    EXPECT_TRUE(waiting.get());
}

TEST_F(TaskExecutorTest, CancelTasksWithTagRemovesOnlyThatTagInOrder) {
    Recorder recorder;
    int a = 0;
    int b = 0;
    Gate gate;
    holdWorker(gate);
    for (int k = 0; k < 4; ++k) {
        // Even k goes to the main queue and odd k to the second, so each tag has tasks in both
        // queues and a cancel has to search both.
        const std::uint32_t queue = k % 2 == 0 ? 0u : static_cast<std::uint32_t>(TaskExecutor::sfSecondQueue);
        ASSERT_TRUE(executor_.submit("a", recorder.note(100 + k), queue, &a));
        ASSERT_TRUE(executor_.submit("b", recorder.note(200 + k), queue, &b));
        ASSERT_TRUE(executor_.submit("untagged", recorder.note(300 + k), queue));
    }
    executor_.cancelTasksWithTag(&a);
    // A null tag matches tasks submitted without one, so this removes the 300s. Of twelve tasks
    // only the four tagged &b remain: 200 and 202 from the main queue, then 201 and 203 from the
    // second.
    executor_.cancelTasksWithTag(nullptr);
    gate.open();
    ASSERT_TRUE(drained());
    // Main-queue tasks first (fewer than 50), then the second queue's.
    EXPECT_EQ(recorder.order, (std::vector<int>{200, 202, 201, 203}));
}

TEST_F(TaskExecutorTest, DelayedTasksRunAfterTheirDelayAndNeverAfterStop) {
    std::atomic<bool> soon{false};
    std::atomic<std::uint64_t> lateAt{0};
    // Taken before the submission, so the measured time covers the whole delay and cannot come out
    // shorter than it. In lateAt, 0 stands for "not run yet".
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(executor_.submitDelayed("soon", 0, [&soon] { soon = true; }));
    ASSERT_TRUE(executor_.submitDelayed("late", 150, [&] {
        lateAt = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    }));
    EXPECT_TRUE(waitUntil([&] { return soon.load(); }));
    ASSERT_TRUE(waitUntil([&] { return lateAt.load() != 0; }));
    EXPECT_GE(lateAt.load(), 150u);

    std::atomic<bool> pendingRan{false};
    ASSERT_TRUE(executor_.submitDelayed("pending", 200, [&pendingRan] { pendingRan = true; }));
    executor_.stop();
    // Restarting gives a delayed task that survived the stop a live worker to run on. The 400ms
    // sleep goes well past its 200ms delay, so its absence shows that stop() dropped it.
    executor_.start();
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(pendingRan);

    executor_.setAccepting(false);
    EXPECT_TRUE(executor_.submitDelayed("swallowed", 0, [&pendingRan] { pendingRan = true; }));
    executor_.stop();
    // The executor is now both stopped and not accepting, and the stop decides the result: false,
    // where the running executor above returned true for a swallowed task.
    EXPECT_FALSE(executor_.submitDelayed("stopped", 0, [&pendingRan] { pendingRan = true; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pendingRan);
}

TEST_F(TaskExecutorTest, SlowTasksAreReported) {
    executor_.setSlowExecutionThreshold(100);
    ASSERT_TRUE(executor_.submitAndWait("quick", [] {}));
    ASSERT_TRUE(executor_.submitAndWait("slow", [] { std::this_thread::sleep_for(250ms); }));
    // A task without a name must show up as "?" in the warning.
    ASSERT_TRUE(executor_.submitAndWait(nullptr, [] { std::this_thread::sleep_for(120ms); }));

    const std::string warning =
        "execution of '(.*)' for ([0-9]+)ms exceeded slow execution threshold of ([0-9]+)ms by ([0-9]+)ms";
    std::vector<std::string> names;
    for (const std::string& message : log_.find(ILogger::kWarning, "exceeded slow execution")) {
        std::vector<std::string> m;
        // The vector receives the capture groups only, so m[0] is the task name and not the whole
        // match. For a run of 250ms the line gives 250, 100 and 150.
        ASSERT_TRUE(fullMatch(message, warning, &m)) << message;
        const unsigned long ran = std::stoul(m[1]);
        const unsigned long threshold = std::stoul(m[2]);
        const unsigned long over = std::stoul(m[3]);
        EXPECT_EQ(threshold, 100u);
        EXPECT_EQ(over, ran - threshold);
        if (m[0] == "slow") {
            EXPECT_GE(ran, 250u);
            EXPECT_LT(ran, static_cast<unsigned long>(testsupport::kHangLimitMs));  // milliseconds, not finer units
        }
        names.push_back(m[0]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"slow", "?"}));
}

TEST_F(TaskExecutorTest, ExceptionIsLoggedAndTheWorkerGoesOn) {
    ASSERT_TRUE(executor_.submit("thrower", [] { throw std::runtime_error("boom"); }));
    // Throws something not derived from std::exception, so there is no what() text to log and only
    // the task's name is checked below.
    ASSERT_TRUE(executor_.submit("intThrower", [] { throw 7; }));
    bool after = false;
    ASSERT_TRUE(executor_.submitAndWait("after", [&after] { after = true; }));
    EXPECT_TRUE(after);
    const auto errors = log_.find(ILogger::kError, "threw");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("'thrower'"), std::string::npos);
    EXPECT_NE(errors[0].find("boom"), std::string::npos);
    EXPECT_NE(errors[1].find("'intThrower'"), std::string::npos);
}

// A callable whose destructor submits a follow-up task to the same executor:
// destroyed under the queue lock it would deadlock.
class SubmitsOnDestruction {
public:
    SubmitsOnDestruction(TaskExecutor& executor, std::atomic<int>& followUps, std::atomic<int>& submitted)
        : executor_(&executor), followUps_(&followUps), submitted_(&submitted) {}
    // Clearing the source's pointer leaves one live owner however often the callable is moved, so
    // just one destructor submits. Declaring the move also removes the copy operations, so the
    // executor has to take move-only callables.
    SubmitsOnDestruction(SubmitsOnDestruction&& other) noexcept
        : executor_(std::exchange(other.executor_, nullptr)),
          followUps_(other.followUps_),
          submitted_(other.submitted_) {}
    SubmitsOnDestruction& operator=(SubmitsOnDestruction&&) = delete;
    ~SubmitsOnDestruction() {
        if (executor_ != nullptr) {
            // The follow-up runs after this object is gone, so it captures a copy of the pointer
            // instead of `this`.
            std::atomic<int>* followUps = followUps_;
            // Counts accepted follow-ups only, which lets the test tell a refused submission from
            // one that was taken but has not run yet.
            if (executor_->submit("followUp", [followUps] { ++*followUps; })) {
                ++*submitted_;
            }
        }
    }
    void operator()() const {}

private:
    TaskExecutor* executor_;
    std::atomic<int>* followUps_;
    std::atomic<int>* submitted_;
};

TEST_F(TaskExecutorTest, CallablesAreDestroyedOutsideTheQueueLock) {
    std::atomic<int> followUps{0};
    std::atomic<int> submitted{0};
    int tag = 0;

    // After running.
    ASSERT_TRUE(executor_.submit("runs", SubmitsOnDestruction(executor_, followUps, submitted)));
    ASSERT_TRUE(waitUntil([&] { return followUps == 1; }));

    // When cancelled.
    Gate gate;
    holdWorker(gate);
    ASSERT_TRUE(executor_.submit("cancelled", SubmitsOnDestruction(executor_, followUps, submitted), 0, &tag));
    executor_.cancelTasksWithTag(&tag);
    // Already 2 when the cancel returns, because the cancelled callable is destroyed within that
    // call. Its follow-up waits behind the closed gate, so followUps reaches 2 only later.
    EXPECT_EQ(submitted, 2);
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return followUps == 2; }));

    // When discarded by stop: the follow-up is refused, without deadlock.
    Gate stopGate;
    holdWorker(stopGate);
    ASSERT_TRUE(executor_.submit("discarded", SubmitsOnDestruction(executor_, followUps, submitted)));
    auto stopping = std::async(std::launch::async, [this] { executor_.stop(); });
    ASSERT_TRUE(waitUntil([this] { return !executor_.isRunning(); }));
    stopGate.open();
    stopping.get();
    EXPECT_EQ(submitted, 2);
    EXPECT_EQ(followUps, 2);
}

TEST_F(TaskExecutorTest, StatisticsAndCurrentExecutor) {
    TaskExecutor::Statistics stats;
    executor_.getStats(stats);
    // Before the first task the minimum reads 0, not some large starting value.
    EXPECT_EQ(stats.minExecNs, 0u);
    EXPECT_EQ(stats.opsExecuted, 0u);
    EXPECT_EQ(TaskExecutor::current(), nullptr);
    EXPECT_TRUE(executor_.isIdle());

    TaskExecutor* seen = nullptr;
    std::string activeName;
    ASSERT_TRUE(executor_.submitAndWait(nullptr, [&] {
        seen = TaskExecutor::current();
        activeName = executor_.activeOpName();
    }));
    EXPECT_EQ(seen, &executor_);
    EXPECT_EQ(activeName, "?");
    ASSERT_TRUE(executor_.submitAndWait("sleeper", [] { std::this_thread::sleep_for(20ms); }));
    // The caller is released before the worker has booked the marker's run.
    ASSERT_TRUE(drained());

    executor_.getStats(stats);
    EXPECT_EQ(stats.opsExecuted, 4u);  // two tasks, two markers
    EXPECT_GT(stats.minExecNs, 0u);
    // The 20ms sleep in nanoseconds.
    EXPECT_GE(stats.maxExecNs, 20'000'000u);
    EXPECT_LE(stats.minExecNs, stats.avgExecNs);
    EXPECT_LE(stats.avgExecNs, stats.maxExecNs);
    EXPECT_GE(stats.wakeups, 1u);
    EXPECT_GE(stats.maxMainQueueDepth, 2u);
    EXPECT_EQ(executor_.activeOpName(), "");

    // Times are printed in milliseconds with six decimals, so nanoseconds stay visible:
    // 20,000,000ns reads 20.000000. The only capture group is the whole part of maxExecMs.
    const std::string text =
        "task queue depth=[0-9]+, maxDepth=[0-9]+, opsExecuted=4, wakeups=[0-9]+, spuriousWakeups=[0-9]+, "
        "minExecMs=[0-9]+\\.[0-9]{6}, maxExecMs=([0-9]+)\\.[0-9]{6}, avgExecMs=[0-9]+\\.[0-9]{6}";
    std::vector<std::string> m;
    const std::string described = stats.toString();
    ASSERT_TRUE(fullMatch(described, text, &m)) << described;
    EXPECT_GE(std::stoi(m[0]), 20);
}

TEST_F(TaskExecutorTest, OwnWorkerCannotWaitForOrStopItself) {
    bool waitResult = true;
    ASSERT_TRUE(executor_.submitAndWait("outer", [&] {
        // Waiting here could not end, as the worker would wait for a task only it can run. The
        // call returns false and logs an error instead, and stop() likewise logs and leaves the
        // executor running.
        waitResult = executor_.submitAndWait("inner", [] {});
        executor_.stop();
    }));
    EXPECT_FALSE(waitResult);
    EXPECT_TRUE(executor_.isRunning());
    EXPECT_EQ(log_.find(ILogger::kError, "would wait for itself").size(), 1u);
    EXPECT_EQ(log_.find(ILogger::kError, "called on its own worker").size(), 1u);
}

TEST_F(TaskExecutorTest, TraceStackFollowsTheTrackingSwitch) {
    std::vector<const char*> inside;
    // Copies the trace while both scopes are open. The entries are plain pointers read after the
    // task has ended, so the text they point to must outlive the scopes.
    auto traced = [&] {
        ONDRIX_TRACE_OPERATION();
        TaskExecutor::TraceScope nested("nested");
        inside = executor_.copyTrace();
    };
    TaskExecutor::setOperationTracking(false);
    ASSERT_TRUE(executor_.submitAndWait("untracked", traced));
    EXPECT_TRUE(inside.empty());

    TaskExecutor::setOperationTracking(true);
    ASSERT_TRUE(executor_.submitAndWait("tracked", traced));
    // The switch is static and shared by all executors, so it is turned off again for the tests
    // that follow.
    TaskExecutor::setOperationTracking(false);
    ASSERT_EQ(inside.size(), 2u);
    // The innermost scope comes first; the macro's entry, opened earlier, follows and names its
    // file and line.
    EXPECT_STREQ(inside[0], "nested");
    EXPECT_TRUE(fullMatch(inside[1], ".*TaskExecutorTest\\.cpp:[0-9]+")) << inside[1];
    EXPECT_TRUE(executor_.copyTrace().empty());
}

}  // namespace
