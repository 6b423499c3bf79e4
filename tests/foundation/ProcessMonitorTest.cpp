/*
 * Checks how processor load is worked out from counter samples and how a background monitor
 * reports it. The calculation tests feed made-up samples to one CpuLoad; each result depends on
 * the sample given before it, so the order of the calls is part of the test. The monitor tests run
 * a real thread, find it by name under /proc and use generous time limits, so they need Linux and
 * real time to pass.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "foundation/ProcessMonitor.h"
#include "support/ProcessThreads.h"

namespace {

// A sample of `count` processors, each with the given accumulated times.
Sys::CpuSample sample(std::uint64_t count, std::uint64_t idle, std::uint64_t kernel, std::uint64_t user) {
    Sys::CpuSample s;
    // Stored as given, even above the array size; only the loop below is bounded by the arrays.
    s.count = count;
    for (std::uint64_t k = 0; k < count && k < Sys::CpuSample::kMaxProcessors; ++k) {
        s.idle[k] = idle;
        s.kernel[k] = kernel;
        s.user[k] = user;
    }
    return s;
}

// Compares with a tolerance, because a value such as 33.33 has no exact binary form and 100 times
// it may miss 3333 slightly.
bool hasTwoDecimals(double value) {
    const double scaled = value * 100.0;
    return std::fabs(scaled - std::round(scaled)) < 1e-6;
}

TEST(CpuLoadTest, MeasuresBusyShareOfTheTimeThatPassed) {
    Sys::CpuLoad load;
    EXPECT_EQ(load.measure(sample(2, 100, 200, 100)), -1.0) << "no previous sample";
    // Kernel time includes idle time. Here idle and kernel both grow by 100, so 100 passed and
    // none of it was busy.
    EXPECT_EQ(load.measure(sample(2, 200, 300, 100)), 0.0) << "idle";
    // Kernel and user grow by 100 each while idle stands still: 200 of 200 busy.
    EXPECT_EQ(load.measure(sample(2, 200, 400, 200)), 100.0) << "fully busy";
    EXPECT_EQ(load.measure(sample(2, 200, 400, 200)), -1.0) << "no time advanced";

    // Processor 0: 50 % busy; processor 1 did not advance and is left out.
    Sys::CpuSample next = sample(2, 200, 400, 200);
    // Idle grows by 50, kernel by 75 and user by 25, so 50 of 100 is busy. Counting the stopped
    // processor as 0 would give 25 instead.
    next.idle[0] = 250;
    next.kernel[0] = 475;
    next.user[0] = 225;
    EXPECT_EQ(load.measure(next), 50.0);

    // Counters that went backwards (a processor taken offline) are left out.
    Sys::CpuSample restarted = next;
    restarted.kernel[0] = 10;
    restarted.idle[1] = 300;
    restarted.kernel[1] = 500;
    restarted.user[1] = 300;  // processor 1: 100 of 200 busy
    EXPECT_EQ(load.measure(restarted), 50.0);
}

TEST(CpuLoadTest, AverageOverProcessorsAndTheArrayLimit) {
    Sys::CpuLoad load;
    Sys::CpuSample first = sample(Sys::CpuSample::kMaxProcessors, 0, 0, 0);
    first.count = 1000;  // more than the arrays hold: clamped
    // Only sets the starting point for the next call, so the result is not checked.
    load.measure(first);
    Sys::CpuSample second = sample(Sys::CpuSample::kMaxProcessors, 100, 100, 0);  // all idle
    second.count = 1000;
    second.idle[0] = 0;
    second.user[0] = 100;  // one of 128 fully busy
    // Processor 0 contributes 100 and the others 0. The divisor is the clamped count of 128, not
    // 1000, which gives 0.78125.
    EXPECT_DOUBLE_EQ(load.measure(second), 100.0 / 128.0);
}

TEST(CpuLoadTest, RecordsTwoDecimalsWithinRange) {
    struct Case {
        double result;
        double stored;
    };
    const Case cases[] = {
        {33.3333, 33.33}, {66.6666, 66.67}, {12.5, 12.5}, {99.996, 100.0}, {150.0, 100.0}, {0.0, 0.0},
    };
    for (const Case& c : cases) {
        Sys::CpuLoad load;
        load.record(c.result);
        EXPECT_DOUBLE_EQ(load.load(), c.stored) << c.result;
    }
    Sys::CpuLoad load;
    load.record(42.0);
    // Negative and non-finite values leave the last load in place, unlike 150, which is capped at
    // 100. The -1 is what measure returns when it has no result.
    for (double ignored :
         {-1.0, -0.01, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        load.record(ignored);
        EXPECT_EQ(load.load(), 42.0) << ignored;
    }
}

TEST(CpuLoadTest, ReadsTheSystemsProcessorTimes) {
    Sys::CpuLoad load;
    EXPECT_GT(load.processorCount(), 0);
    load.update();
    EXPECT_EQ(load.load(), 0.0) << "one sample measures nothing";
}

bool threadNamed(const std::string& name) {
    DIR* tasks = ::opendir("/proc/self/task");
    bool found = false;
    // If the directory could not be opened, the entry is null at once and the function returns
    // false. A thread that ends during the listing merely fails to be read.
    while (const dirent* e = tasks != nullptr ? ::readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string text;
        found = found || (std::getline(comm, text) && text == name);
    }
    if (tasks != nullptr) {
        ::closedir(tasks);
    }
    return found;
}

TEST(ProcessMonitorTest, ReportsALoadSoonAfterStart) {
    Sys::ProcessMonitor monitor;
    monitor.start();
    monitor.start();  // already running: nothing
    EXPECT_EQ(monitor.systemCpuLoad(), 0.0);
    EXPECT_TRUE(testsupport::waitFor([] { return threadNamed("processMonitor"); }));

    // Keep one processor busy until a value shows.
    std::atomic<bool> busy{true};
    // Volatile keeps the compiler from removing the loop, so the thread really uses processor time
    // until the flag falls.
    std::thread burner([&] {
        volatile std::uint64_t x = 0;
        while (busy.load(std::memory_order_relaxed)) {
            x = x + 1;
        }
    });
    double value = 0.0;
    // Bounds the wait, so a monitor that never reports fails the check below instead of hanging
    // the test.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (value == 0.0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        value = monitor.systemCpuLoad();
    }
    // Must come before the join, since the burner ends only when it sees the flag.
    busy = false;
    burner.join();
    monitor.stop();
    monitor.stop();  // not running: nothing

    EXPECT_GT(value, 0.0);
    EXPECT_LE(value, 100.0);
    EXPECT_TRUE(hasTwoDecimals(value)) << value;
}

TEST(ProcessMonitorTest, StopEndsALongWaitAtOnce) {
    // One short wait of 1 ms leads quickly into a wait of two minutes, the one that stop has to
    // interrupt.
    Sys::ProcessMonitor::Schedule schedule;
    schedule.firstIntervalMs = 1;
    schedule.shortWaitMs = 1;
    schedule.shortWaits = 1;
    schedule.longWaitMs = 120000;
    Sys::ProcessMonitor monitor(schedule);
    monitor.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // in the long wait by now
    const auto before = std::chrono::steady_clock::now();
    monitor.stop();
    // 30 seconds leaves room for a slow machine but is far below 120, so passing means the wait
    // was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

TEST(ProcessMonitorTest, DestructorStopsARunningMonitor) {
    const auto before = std::chrono::steady_clock::now();
    {
        Sys::ProcessMonitor monitor;
        monitor.start();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    // Polled, because the entry of an ended thread can stay visible in /proc for a moment.
    EXPECT_TRUE(testsupport::waitFor([] { return !threadNamed("processMonitor"); }));
}

}  // namespace
