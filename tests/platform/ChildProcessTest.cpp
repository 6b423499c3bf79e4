// Ending a child process: what `kill` reaches and what it reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "support/ProcessThreads.h"

namespace {

using platform::ChildProcess;

// The process's state letter from /proc ('Z' for a zombie); 0 once gone.
char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return 0;
    }
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Gone for good: reaped (a zombie still takes a signal 0).
bool reaped(pid_t pid) {
    errno = 0;
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

TEST(ChildProcessTest, KillEndsTheChildWhereverItMovedOrLeavesItToBeReaped) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool (*ready)(pid_t);  // the state to kill it in
        int waitMs;
        std::vector<ChildProcess::End> expected;
    };
    const auto running = [](pid_t) { return true; };
    const auto ended = [](pid_t pid) { return processState(pid) == 'Z'; };
    // Moved into its parent's group: the kill of its own group misses it.
    const auto moved = [](pid_t pid) { return ::getpgid(pid) != pid; };
    const Case cases[] = {
        {"running", {"sleep", "600"}, running, ChildProcess::kDestroyWaitMs, {ChildProcess::End::kKilled}},
        {"ended by itself", {"true"}, ended, ChildProcess::kDestroyWaitMs, {ChildProcess::End::kFinished}},
        {"left its group",
         {"python3", "-c", "import os, time; os.setpgid(0, os.getpgid(os.getppid())); time.sleep(600)"},
         moved,
         ChildProcess::kDestroyWaitMs,
         {ChildProcess::End::kKilled}},
        // Not waited for at all: left to the reaper (unless it ended between
        // the kill and the first look).
        {"no wait", {"sleep", "600"}, running, 0, {ChildProcess::End::kPending, ChildProcess::End::kKilled}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child;
        ASSERT_EQ(child.start(c.argv), 0);
        const pid_t pid = child.pid();
        ASSERT_TRUE(testsupport::waitFor([&] { return c.ready(pid); }));
        const ChildProcess::End end = child.kill(c.waitMs);
        EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), end), c.expected.end())
            << "kill reported " << static_cast<int>(end);
        EXPECT_TRUE(child.hasExited()) << "the object no longer owns the child";
        if (end != ChildProcess::End::kPending) {
            EXPECT_TRUE(reaped(pid));
        }
        EXPECT_TRUE(testsupport::waitFor([&] { return reaped(pid); })) << "left a zombie";
    }
}

}  // namespace
