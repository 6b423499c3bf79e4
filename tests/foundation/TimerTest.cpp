#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/HighResolutionTimer.h"
#include "foundation/Logger.h"
#include "foundation/TimerManager.h"
#include "support/ProcessThreads.h"
#include "support/WaitLimits.h"

// Timing assertions are one-sided where the code guarantees a bound (a timer
// never fires early) and generous otherwise: the suite runs on loaded CI
// machines under sanitizers. Tests wait for the callbacks they expect rather
// than sleeping for a time and counting.

namespace {

using std::chrono::milliseconds;
using testsupport::kHangLimit;
using testsupport::waitFor;

// How late a loaded machine may run a due callback: a hang bound, far below
// the timer thread's 600 s idle wait it tells a woken thread from.
constexpr std::uint64_t kLateMs = testsupport::kHangLimitMs;

std::string currentThreadName() {
    char buffer[1024];
    PlatformGetThreadName(buffer, sizeof(buffer));
    return buffer;
}

// What the timer callbacks saw, shared with the test thread.
class Recorder {
public:
    struct Fire {
        std::uint64_t id;
        std::uint64_t atMs;
    };

    void add(std::uint64_t id) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fires_.push_back({id, Utils::monotonicMs()});
            threadName_ = currentThreadName();
        }
        changed_.notify_all();
    }

    bool waitForCount(std::size_t n, milliseconds timeout = kHangLimit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return fires_.size() >= n; });
    }

    std::vector<Fire> fires() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fires_;
    }

    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fires_.size();
    }

    std::string threadName() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threadName_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Fire> fires_;
    std::string threadName_;
};

void record(std::uint64_t id, void* user) {
    static_cast<Recorder*>(user)->add(id);
}

// ---------------------------------------------------------------------------
// TimerManager

struct SlowTimer {
    Recorder recorder;
    milliseconds callbackTime{0};
};

void slowCallback(std::uint64_t id, void* user) {
    auto* slow = static_cast<SlowTimer*>(user);
    slow->recorder.add(id);
    std::this_thread::sleep_for(slow->callbackTime);
}

// Holds the timer thread in a callback so that timers set meanwhile become due
// together and are handled in one pass.
struct Blocker {
    Recorder recorder;
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;

    bool waitUntilEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kHangLimit, [&] { return entered; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        cv.notify_all();
    }
};

void blockingCallback(std::uint64_t id, void* user) {
    auto* blocker = static_cast<Blocker*>(user);
    blocker->recorder.add(id);
    std::unique_lock<std::mutex> lock(blocker->mutex);
    blocker->entered = true;
    blocker->cv.notify_all();
    blocker->cv.wait(lock, [&] { return blocker->released; });
}

struct Canceller {
    TimerManager* manager = nullptr;
    Recorder recorder;
    std::uint64_t victim = 0;        // cancelled by every call
    std::uint64_t cancelOnCall = 0;  // the call on which the timer cancels itself
};

void cancellingCallback(std::uint64_t id, void* user) {
    auto* c = static_cast<Canceller*>(user);
    c->recorder.add(id);
    if (c->victim != 0) {
        c->manager->cancelTimer(c->victim);
    }
    if (c->cancelOnCall != 0 && c->recorder.count() == c->cancelOnCall) {
        c->manager->cancelTimer(id);
    }
}

struct Chain {
    TimerManager* manager = nullptr;
    Recorder recorder;
};

void chainCallback(std::uint64_t id, void* user) {
    auto* chain = static_cast<Chain*>(user);
    chain->recorder.add(id);
    if (chain->recorder.count() < 3) {
        chain->manager->setTimer(&chainCallback, chain, 10, false);
    }
}

// The data the callbacks use lives here, so that TearDown stops the thread
// before it goes, also when an assertion ends a test early.
class TimerManagerTest : public testing::Test {
protected:
    void TearDown() override {
        blocker_.release();
        manager_.stop();
    }

    TimerManager manager_;
    Recorder recorder_;
    SlowTimer slow_;
    Blocker blocker_;
    Canceller canceller_;
    Canceller otherCanceller_;
    Chain chain_;
};

TEST_F(TimerManagerTest, OneShotFiresOnceAfterItsIntervalOnTheTimerThread) {
    manager_.start();
    std::this_thread::sleep_for(milliseconds(50));  // the thread is in its idle wait

    const std::uint64_t setAt = Utils::monotonicMs();
    const std::uint64_t id = manager_.setTimer(&record, &recorder_, 100, false);
    EXPECT_EQ(id, 1u);
    EXPECT_TRUE(manager_.hasTimer(id));

    ASSERT_TRUE(recorder_.waitForCount(1));
    const auto fires = recorder_.fires();
    EXPECT_EQ(fires[0].id, id);
    EXPECT_GE(fires[0].atMs, setAt + 100);
    EXPECT_LT(fires[0].atMs, setAt + 100 + kLateMs);
    EXPECT_EQ(recorder_.threadName(), "timerManager");

    std::this_thread::sleep_for(milliseconds(250));
    EXPECT_EQ(recorder_.count(), 1u);
    EXPECT_FALSE(manager_.hasTimer(id));
    manager_.cancelTimer(id);  // already fired: ignored
    manager_.cancelTimer(999);
}

TEST_F(TimerManagerTest, RepeatingTimerIsDueAgainAfterItsCallbackReturns) {
    slow_.callbackTime = milliseconds(50);
    manager_.start();
    const std::uint64_t id = manager_.setTimer(&slowCallback, &slow_, 100, true);

    ASSERT_TRUE(slow_.recorder.waitForCount(5));
    manager_.cancelTimer(id);
    const std::size_t atCancel = slow_.recorder.count();

    const auto fires = slow_.recorder.fires();
    for (std::size_t i = 1; i < 5; ++i) {
        // interval + callback time, measured from one callback's start to the next
        EXPECT_GE(fires[i].atMs - fires[i - 1].atMs, 150u) << i;
    }
    EXPECT_LT(fires[4].atMs - fires[0].atMs, 4 * 150u + kLateMs);

    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_LE(slow_.recorder.count(), atCancel + 1);  // at most one already under way
    EXPECT_FALSE(manager_.hasTimer(id));
}

TEST_F(TimerManagerTest, TimersSetBeforeStartAreDiscarded) {
    const std::uint64_t early = manager_.setTimer(&record, &recorder_, 10, false);
    EXPECT_EQ(early, 1u);
    manager_.start();
    EXPECT_FALSE(manager_.hasTimer(early));

    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(recorder_.count(), 0u);
    EXPECT_EQ(manager_.setTimer(&record, &recorder_, 10, false), 2u);  // ids are never reused
    EXPECT_TRUE(recorder_.waitForCount(1));
}

TEST_F(TimerManagerTest, TimersDueInOnePassFireInIdOrder) {
    manager_.start();
    manager_.setTimer(&blockingCallback, &blocker_, 1, false);
    ASSERT_TRUE(blocker_.waitUntilEntered());

    // Id 3 is due before id 2; both are overdue once the blocker returns.
    const std::uint64_t second = manager_.setTimer(&record, &blocker_.recorder, 30, false);
    const std::uint64_t third = manager_.setTimer(&record, &blocker_.recorder, 5, false);
    std::this_thread::sleep_for(milliseconds(100));
    blocker_.release();

    ASSERT_TRUE(blocker_.recorder.waitForCount(3));
    const auto fires = blocker_.recorder.fires();
    EXPECT_EQ(fires[1].id, second);
    EXPECT_EQ(fires[2].id, third);
}

TEST_F(TimerManagerTest, CallbacksMayCancelTimersIncludingTheirOwn) {
    manager_.start();

    canceller_.manager = &manager_;
    canceller_.cancelOnCall = 3;
    const std::uint64_t id = manager_.setTimer(&cancellingCallback, &canceller_, 10, true);
    ASSERT_TRUE(canceller_.recorder.waitForCount(3));
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(canceller_.recorder.count(), 3u);
    EXPECT_FALSE(manager_.hasTimer(id));

    // A timer cancelled by an earlier callback of the same pass is not called.
    manager_.setTimer(&blockingCallback, &blocker_, 1, false);
    ASSERT_TRUE(blocker_.waitUntilEntered());
    otherCanceller_.manager = &manager_;
    manager_.setTimer(&cancellingCallback, &otherCanceller_, 5, false);
    otherCanceller_.victim = manager_.setTimer(&record, &otherCanceller_.recorder, 5, false);
    std::this_thread::sleep_for(milliseconds(50));
    blocker_.release();

    ASSERT_TRUE(otherCanceller_.recorder.waitForCount(1));
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(otherCanceller_.recorder.count(), 1u);
}

TEST_F(TimerManagerTest, CallbacksMaySetTimers) {
    chain_.manager = &manager_;
    manager_.start();
    manager_.setTimer(&chainCallback, &chain_, 10, false);
    ASSERT_TRUE(chain_.recorder.waitForCount(3));
    const auto fires = chain_.recorder.fires();
    EXPECT_EQ(fires[0].id, 1u);
    EXPECT_EQ(fires[1].id, 2u);
    EXPECT_EQ(fires[2].id, 3u);
}

TEST_F(TimerManagerTest, StopDiscardsTimersAndStartRunsAgain) {
    manager_.start();
    const std::uint64_t id = manager_.setTimer(&record, &recorder_, 10, true);
    ASSERT_TRUE(recorder_.waitForCount(2));
    manager_.stop();
    EXPECT_FALSE(manager_.isRunning());
    EXPECT_FALSE(manager_.hasTimer(id));
    const std::size_t atStop = recorder_.count();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(recorder_.count(), atStop);

    manager_.start();
    EXPECT_TRUE(manager_.isRunning());
    EXPECT_EQ(manager_.setTimer(&record, &recorder_, 10, false), id + 1);
    EXPECT_TRUE(recorder_.waitForCount(atStop + 1));
}

TEST_F(TimerManagerTest, NullCallbackAddsNothing) {
    manager_.start();
    EXPECT_EQ(manager_.setTimer(nullptr, nullptr, 10, true), 0u);
    EXPECT_EQ(manager_.setTimer(&record, &recorder_, 10, false), 1u);
}

// ---------------------------------------------------------------------------
// HighResolutionTimer

struct Ticks {
    std::mutex mutex;
    std::vector<std::uint64_t> atNs;
    std::string threadName;
    std::size_t slowTick = SIZE_MAX;  // the tick that sleeps slowFor
    milliseconds slowFor{0};
    std::uint64_t slowEndNs = 0;
    std::size_t stopAfter = SIZE_MAX;  // ticks before the callback returns false

    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return atNs.size();
    }
};

bool tick(void* user, std::uint64_t /*periodNs*/) {
    auto* t = static_cast<Ticks*>(user);
    std::size_t index;
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        t->atNs.push_back(Utils::monotonicNs());
        index = t->atNs.size() - 1;
        if (index == 0) {
            t->threadName = currentThreadName();
        }
    }
    if (index == t->slowTick) {
        std::this_thread::sleep_for(t->slowFor);
        std::lock_guard<std::mutex> lock(t->mutex);
        t->slowEndNs = Utils::monotonicNs();
    }
    return index + 1 < t->stopAfter;
}

constexpr std::uint64_t kMs = 1'000'000;

TEST(HighResolutionTimer, TickCountFollowsElapsedTimeWithoutDrift) {
    Ticks ticks;
    HighResolutionTimer timer;
    const std::uint64_t period = 10 * kMs;
    const std::size_t wanted = 200;
    const std::uint64_t startNs = Utils::monotonicNs();
    timer.start(&tick, period, &ticks);
    ASSERT_TRUE(waitFor([&] { return ticks.count() >= wanted; }));
    timer.stop();
    const std::uint64_t stopNs = Utils::monotonicNs();

    // Ticks never come early, so at most one per period since start.
    const std::size_t count = ticks.count();
    EXPECT_LE(count, (stopNs - startNs) / period + 1);

    // Tick k is due k periods after the thread's start, which follows startNs.
    EXPECT_LT(ticks.atNs[0] - startNs, kLateMs * kMs);  // the first tick comes at once
    for (std::size_t k = 1; k < count; ++k) {
        ASSERT_GE(ticks.atNs[k], startNs + k * period) << "tick " << k << " came early";
    }

    // Without drift a late thread catches up and is back on its schedule:
    // some tick of the second half comes within a couple of periods of its
    // due time (taken from tick 0). A timer that slept a period after each
    // tick would be later with every tick, by 100 times its lag at least.
    std::uint64_t leastLateNs = UINT64_MAX;
    for (std::size_t k = wanted / 2; k < wanted; ++k) {
        const std::uint64_t dueNs = ticks.atNs[0] + k * period;
        leastLateNs = std::min(leastLateNs, ticks.atNs[k] > dueNs ? ticks.atNs[k] - dueNs : 0);
    }
    EXPECT_LT(leastLateNs, 2 * period);
}

TEST(HighResolutionTimer, LateTicksFollowBackToBack) {
    Ticks ticks;
    ticks.slowTick = 2;
    ticks.slowFor = milliseconds(350);
    HighResolutionTimer timer;
    const std::uint64_t period = 100 * kMs;
    const std::uint64_t startNs = Utils::monotonicNs();
    timer.start(&tick, period, &ticks);
    ASSERT_TRUE(waitFor([&] { return ticks.count() >= 7; }));
    timer.stop();

    const auto& at = ticks.atNs;
    // Ticks 3, 4 and 5 were due during the slow callback: they run right
    // after it, not a period apart.
    EXPECT_GE(at[3], ticks.slowEndNs);
    EXPECT_LT(at[5] - at[3], 2 * period);
    // Then the schedule resumes: tick 6 is not early.
    EXPECT_GE(at[6], startNs + 6 * period);
}

TEST(HighResolutionTimer, FalseResultEndsTheTicking) {
    Ticks ticks;
    ticks.stopAfter = 3;
    HighResolutionTimer timer;
    timer.start(&tick, 5 * kMs, &ticks);
    ASSERT_TRUE(waitFor([&] { return ticks.count() >= 3; }));
    std::this_thread::sleep_for(milliseconds(100));  // ten more periods: no tick
    EXPECT_EQ(ticks.count(), 3u);
    EXPECT_TRUE(timer.isRunning());  // until stop
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(ticks.count(), 3u);
}

TEST(HighResolutionTimer, StopWakesTheThreadAndStartTakesNewValues) {
    Ticks slow;
    HighResolutionTimer timer;
    const std::uint64_t slowPeriod = 2 * testsupport::kHangLimitMs * kMs;
    timer.start(&tick, slowPeriod, &slow);
    ASSERT_TRUE(waitFor([&] { return slow.count() == 1; }));  // the first tick comes at once
    const std::uint64_t before = Utils::monotonicNs();
    timer.stop();
    EXPECT_LT(Utils::monotonicNs() - before, slowPeriod / 2);  // well before the next tick
    EXPECT_EQ(slow.count(), 1u);

    Ticks fast;
    timer.start(&tick, 5 * kMs, &fast);
    ASSERT_TRUE(waitFor([&] { return fast.count() >= 5; }));
    timer.start(&tick, 5 * kMs, &fast);  // restarts
    const std::size_t atRestart = fast.count();
    EXPECT_TRUE(waitFor([&] { return fast.count() >= atRestart + 5; }));
    timer.stop();
    EXPECT_EQ(slow.count(), 1u);
    timer.stop();  // stopping twice is harmless
}

// Collects the lines written through the process logger.
class CaptureLogger : public ILogger {
public:
    struct Line {
        char level;
        std::string tag;
        std::string text;
    };

    void d(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add('D', tag, format, args);
        va_end(args);
    }
    void i(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add('I', tag, format, args);
        va_end(args);
    }
    void w(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add('W', tag, format, args);
        va_end(args);
    }
    void e(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add('E', tag, format, args);
        va_end(args);
    }
    void f(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add('F', tag, format, args);
        va_end(args);
    }

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    void add(char level, const char* tag, const char* format, va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, tag, text});
    }

    std::vector<Line> lines_;
};

TEST(HighResolutionTimer, NamesItsThreadAndLogsItsSleepMode) {
    CaptureLogger logger;
    logger.setLevel(ILogger::kDebug);
    ILogger* previous = processLogger();
    setProcessLogger(&logger);

    Ticks ticks;
    HighResolutionTimer timer;
    timer.start(&tick, 5 * kMs, &ticks);
    EXPECT_TRUE(waitFor([&] { return ticks.count() >= 1; }));
    timer.stop();
    setProcessLogger(previous);

    EXPECT_EQ(ticks.threadName, "HRT");
    bool found = false;
    for (const auto& line : logger.lines()) {
        found = found || (line.level == 'D' && line.tag == "HRT" && line.text == "using unoptimized sleep loop");
    }
    EXPECT_TRUE(found);
}

}  // namespace
