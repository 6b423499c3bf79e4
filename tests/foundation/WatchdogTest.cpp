/*
 * Runs real executors with a watchdog and judges it by its captured log lines, its applied
 * settings and the executor's operation count. Gates hold a worker inside an operation until the
 * expected report has been written. The watchdogs run with abortOnHang off, so a detected hang is
 * logged and the test process lives on. Since the shortest usable interval is about four seconds,
 * the tests wait for log lines or counters where something should happen, and sleep only to show
 * that nothing does.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "foundation/ExecutorTestSupport.h"
#include "foundation/TaskExecutor.h"

namespace {

using namespace std::chrono_literals;
using WatchdogSettings = TaskExecutor::WatchdogSettings;
using testsupport::Gate;
using testsupport::LogCapture;
using testsupport::waitUntil;

// The shortest interval the corrections leave alone with the minimum
// detection time of 2000 ms.
WatchdogSettings quickSettings(bool abortOnHang) {
    WatchdogSettings settings;
    settings.intervalMs = 4001;
    settings.hangDetectionMs = 2000;
    settings.abortOnHang = abortOnHang;
    return settings;
}

TEST(WatchdogTest, PoorSettingsAreCorrectedWithAWarning) {
    struct Case {
        std::int32_t intervalMs;
        std::int32_t hangDetectionMs;
        std::int32_t expectedInterval;
        std::int32_t expectedDetection;
        bool warns;
    };
    // Detection is raised to at least 2000 ms, then an interval not above twice the detection
    // becomes exactly twice it. So 3000/1000 turns into 4000/2000, and 4000/2000 keeps its values
    // but still warns. Raising the detection alone, as in 9000/100, is silent. Doubling INT32_MAX
    // would overflow, so the interval stops at INT32_MAX.
    const Case cases[] = {
        {5000, 2000, 5000, 2000, false}, {3000, 1000, 4000, 2000, true}, {4000, 2000, 4000, 2000, true},
        {9000, 100, 9000, 2000, false},  {-5, -5, 4000, 2000, true},     {5000, INT32_MAX, INT32_MAX, INT32_MAX, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.intervalMs << "/" << c.hangDetectionMs);
        // Declared before the executor, the capture is destroyed after it and outlives its
        // threads' logging.
        LogCapture log;
        TaskExecutor executor;
        executor.setName("wdq");
        executor.start();
        WatchdogSettings settings;
        settings.intervalMs = c.intervalMs;
        settings.hangDetectionMs = c.hangDetectionMs;
        settings.abortOnHang = false;
        executor.startWatchdog(settings);

        const WatchdogSettings applied = executor.watchdogSettings();
        EXPECT_EQ(applied.intervalMs, c.expectedInterval);
        EXPECT_EQ(applied.hangDetectionMs, c.expectedDetection);
        EXPECT_FALSE(applied.abortOnHang);
        const auto warnings = log.find(ILogger::kWarning, "configured poorly");
        if (c.warns) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], "watchdog('wdq') configured poorly, changing to interval of " +
                                       std::to_string(c.expectedInterval) + "ms with detection of " +
                                       std::to_string(c.expectedDetection) + "ms");
        } else {
            EXPECT_TRUE(warnings.empty());
        }

        // A second start changes nothing.
        WatchdogSettings other;
        // No case expects 60000, so a replaced interval could not go unnoticed.
        other.intervalMs = 60000;
        executor.startWatchdog(other);
        EXPECT_EQ(executor.watchdogSettings().intervalMs, c.expectedInterval);
        executor.stop();
    }
}

// Lines written by one watchdog thread, in order.
std::vector<testsupport::LogCapture::Line> linesOfThread(const LogCapture& log, const std::string& threadName) {
    std::vector<LogCapture::Line> found;
    for (const auto& line : log.lines()) {
        // The name is right-aligned after a '-' in the prefix.
        const std::size_t at = line.text.find(threadName + "] ");
        // The character before the match must be padding or the dash; otherwise the name would
        // also match the tail of a longer thread name. Testing at > 0 first keeps the index from
        // wrapping below zero.
        if (at != std::string::npos && at > 0 && (line.text[at - 1] == ' ' || line.text[at - 1] == '-')) {
            found.push_back(line);
        }
    }
    return found;
}

TEST(WatchdogTest, HangIsReportedWithTheTraceStack) {
    LogCapture log;
    // A row of 63 dashes closes each hang report, so it serves below as the end marker.
    const std::string dashes(63, '-');

    // "traced" starts its watchdog from its own worker, so its trace stack is
    // the one printed; "plain" starts it from the test thread (no stack).
    TaskExecutor traced;
    traced.setName("traced");
    traced.start();
    TaskExecutor plain;
    plain.setName("plain");
    plain.start();

    Gate tracedGate;
    Gate plainGate;
    // Waiting here ensures the watchdog was started on the worker before the operation that blocks
    // that worker is queued.
    ASSERT_TRUE(traced.submitAndWait("startWatchdog", [&traced] { traced.startWatchdog(quickSettings(false)); }));
    ASSERT_TRUE(traced.submit("stuckTraced", [&] {
        // Both entries are still on the stack while the gate holds the worker, and the report
        // lists the newest first: beta, then alpha.
        traced.pushTrace("alpha.cpp:10");
        traced.pushTrace("beta.cpp:20");
        tracedGate.pass();
        traced.popTrace();
        traced.popTrace();
    }));
    ASSERT_TRUE(plain.submit("stuckPlain", [&plainGate] { plainGate.pass(); }));
    plain.startWatchdog(quickSettings(false));

    const auto reported = [&](const std::string& thread) {
        for (const auto& line : linesOfThread(log, thread)) {
            if (line.message == dashes) {
                return true;
            }
        }
        return false;
    };
    // The gates open only after both reports are complete, since releasing a worker earlier could
    // end the hang before it is detected.
    ASSERT_TRUE(waitUntil([&] { return reported("traced-WD") && reported("plain-WD"); }));
    tracedGate.open();
    plainGate.open();
    traced.stop();
    plain.stop();

    // Collection ends at the first dashes because a worker that stays blocked may be reported
    // again before its gate opens.
    auto reportOf = [&](const std::string& thread) {
        std::vector<std::string> report;
        for (const auto& line : linesOfThread(log, thread)) {
            if (line.level == ILogger::kFatal) {
                EXPECT_EQ(line.tag, "TE");
                report.push_back(line.message);
                if (line.message == dashes) {
                    break;
                }
            }
        }
        return report;
    };
    EXPECT_EQ(
        reportOf("traced-WD"),
        (std::vector<std::string>{"watchdog('traced') detected hang - depth=1, ops=3, activeOpName='stuckTraced'!",
                                  " --->:beta.cpp:20", " --->:alpha.cpp:10", dashes}));
    EXPECT_EQ(reportOf("plain-WD"),
              (std::vector<std::string>{"watchdog('plain') detected hang - depth=1, ops=1, activeOpName='stuckPlain'!",
                                        "    No operations on the stack", dashes}));
    EXPECT_EQ(log.find(ILogger::kDebug, "starting watchdog('plain')").size(), 1u);
    EXPECT_EQ(log.find(ILogger::kDebug, "watchdog('plain') stopped").size(), 1u);
}

TEST(WatchdogTest, DisabledProbingOnlyWarns) {
    LogCapture log;
    TaskExecutor executor;
    executor.setName("wdoff");
    executor.start();
    executor.startWatchdog(quickSettings(false));
    executor.enableWatchdog(false);

    // Seeing the warning first proves that the watchdog has completed a round while disabled;
    // without that wait, a count of 0 would show nothing.
    ASSERT_TRUE(log.waitFor(ILogger::kWarning, "watchdog('wdoff') is currently disabled"));
    TaskExecutor::Statistics stats;
    executor.getStats(stats);
    EXPECT_EQ(stats.opsExecuted, 0u) << "no probe while disabled";

    executor.enableWatchdog(true);
    // The test submits no operation itself, so a count above 0 can only come from a watchdog
    // probe.
    EXPECT_TRUE(waitUntil([&] {
        executor.getStats(stats);
        return stats.opsExecuted > 0;
    }));
    executor.stop();
    EXPECT_TRUE(log.find(ILogger::kFatal, "detected hang").empty());
}

TEST(WatchdogTest, ExecutorThatIsNotAcceptingIsNotProbed) {
    LogCapture log;
    TaskExecutor executor;
    executor.setName("closed");
    executor.start();
    // Closed before the watchdog starts, so that even its first round finds the executor not
    // accepting.
    executor.setAccepting(false);
    executor.startWatchdog(quickSettings(false));
    // One interval and a full detection time.
    std::this_thread::sleep_for(7s);
    executor.stop();
    // A probe sent after 4001 ms would have used up its 2000 ms at about 6001 ms, inside the 7 s
    // sleep, so a false hang report would be in the log by now.
    EXPECT_TRUE(log.find(ILogger::kFatal, "detected hang").empty());
}

}  // namespace
