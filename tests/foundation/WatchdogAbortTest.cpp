/*
 * Death test for a watchdog set to abort: a child process blocks its executor's only submitted
 * operation, and the parent expects SIGABRT and the fatal hang line on stderr.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "foundation/ConsoleLogger.h"
#include "foundation/TaskExecutor.h"
#include "support/WaitLimits.h"

namespace {

// Runs in the death-test child: hangs an executor whose watchdog aborts.
void hangWithAbortingWatchdog() {
    // A zero core limit keeps the intended abort from leaving a core file behind.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    auto* logger = new ConsoleLogger("ondrix-test");
    logger->setColorsEnabled(false);
    setProcessLogger(logger);

    auto* executor = new TaskExecutor;
    executor->setName("stuck");
    executor->start();
    executor->submit("blocker", [] { std::this_thread::sleep_for(2 * testsupport::kHangLimit); });
    TaskExecutor::WatchdogSettings settings;
    settings.intervalMs = 4001;
    settings.hangDetectionMs = 2000;
    settings.abortOnHang = true;
    executor->startWatchdog(settings);
    // The watchdog ends the process long before this.
    std::this_thread::sleep_for(testsupport::kHangLimit);
    // Reached only if no abort came; a normal exit does not satisfy KilledBySignal, so the test
    // fails.
    std::_Exit(0);
}

TEST(WatchdogAbortDeathTest, HangWithAbortOnHangEndsTheProcess) {
    // This style runs the test binary afresh for the child instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hangWithAbortingWatchdog(), testing::KilledBySignal(SIGABRT),
                "F/TE: watchdog\\('stuck'\\) detected hang - depth=1, ops=1, activeOpName='blocker'!");
}

}  // namespace
