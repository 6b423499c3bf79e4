#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "RecordingLogger.h"
#include "foundation/CommandRunner.h"
#include "support/ProcessThreads.h"
#include "support/ScopedTempDir.h"
#include "support/WaitLimits.h"

namespace {

using testsupport::kHangLimitMs;

TEST(SplitCommandLineTest, WordsQuotesAndEscapes) {
    struct Case {
        const char* line;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"ls -l  /tmp", {"ls", "-l", "/tmp"}},
        {"  \tprog\n", {"prog"}},
        {"echo 'a b' \"c d\"", {"echo", "a b", "c d"}},
        {"echo 'it''s'", {"echo", "its"}},
        {"echo \"say \\\"hi\\\" \\\\ \\n\"", {"echo", "say \"hi\" \\ \\n"}},
        {"echo a\\ b \\'x", {"echo", "a b", "'x"}},
        {"echo '$HOME;ls' $PATH", {"echo", "$HOME;ls", "$PATH"}},
        {"echo ''", {"echo", ""}},
        {"a\"b\"'c'", {"abc"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv;
        EXPECT_TRUE(Utils::splitCommandLine(c.line, argv)) << c.line;
        EXPECT_EQ(argv, c.argv) << c.line;
    }
    for (const char* bad : {"", "   ", "echo 'open", "echo \"open", "echo \\"}) {
        std::vector<std::string> argv;
        EXPECT_FALSE(Utils::splitCommandLine(bad, argv)) << bad;
    }
}

TEST(RunCommandTest, CollectsStandardOutputAndError) {
    testsupport::RecordingLogger log;
    EXPECT_EQ(Utils::runCommand(&log, "T", "printf hello", kHangLimitMs), "hello");
    const std::string both = Utils::runCommand(&log, "T", "sh -c 'echo out; echo err >&2'", kHangLimitMs);
    EXPECT_NE(both.find("out\n"), std::string::npos) << both;
    EXPECT_NE(both.find("err\n"), std::string::npos) << both;
    EXPECT_EQ(Utils::runCommand(&log, "T", "printf 'ab\\000cd'", kHangLimitMs), "ab");
    EXPECT_TRUE(log.lines().empty());
}

TEST(RunCommandTest, NoShellInterpretsTheLine) {
    const std::string output = Utils::runCommand(nullptr, "T", "echo $HOME;false `id` >/dev/null", kHangLimitMs);
    EXPECT_EQ(output, "$HOME;false `id` >/dev/null\n");
}

TEST(RunCommandTest, DrainsLargeOutputWhileTheCommandRuns) {
    // Far more than a pipe holds: the child would block if nobody read.
    const std::string output =
        Utils::runCommand(nullptr, "T", "sh -c 'head -c 1000000 /dev/zero | tr \"\\\\0\" x'", kHangLimitMs);
    EXPECT_EQ(output.size(), 1000000u);
    EXPECT_EQ(output.find_first_not_of('x'), std::string::npos);
}

TEST(RunCommandTest, StandardInputIsEmpty) {
    testsupport::RecordingLogger log;
    EXPECT_EQ(Utils::runCommand(&log, "T", "cat", kHangLimitMs), "");
    EXPECT_TRUE(log.lines().empty()) << "cat ended at once instead of timing out";
}

TEST(RunCommandTest, StartFailuresAreLogged) {
    testsupport::RecordingLogger log;
    EXPECT_EQ(Utils::runCommand(&log, "Engine", "no-such-program-for-ondrix --x", kHangLimitMs), "");
    EXPECT_TRUE(log.has(ILogger::kError, "Engine",
                        "CreateProcessA() failed with error 2 for 'no-such-program-for-ondrix --x'"));
    EXPECT_EQ(Utils::runCommand(&log, "Engine", "echo 'unterminated", kHangLimitMs), "");
    EXPECT_TRUE(log.has(ILogger::kError, "Engine", "CreateProcessA() failed with error 22 for 'echo 'unterminated'"));
    EXPECT_EQ(Utils::runCommand(nullptr, "Engine", "", kHangLimitMs), "");
}

TEST(RunCommandTest, ZeroTimeOutTimesOutAtTheFirstCheck) {
    testsupport::RecordingLogger log;
    EXPECT_EQ(Utils::runCommand(&log, "T", "printf x", 0), "");
    EXPECT_TRUE(log.has(ILogger::kError, "T", "command 'printf x' timed out"));
}

bool processGone(pid_t pid) {
    // Gone, or a zombie waiting for its new parent to reap it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A command that does not end by itself, ended by its time-out or by its
// caller's cancel: its whole process group is killed and reaped.
TEST(RunCommandTest, TimeOutOrCancelKillsAndReapsTheWholeProcessGroup) {
    struct Case {
        const char* name;
        std::uint64_t timeoutMs;
        bool cancel;
        std::int32_t level;
        const char* line;
    };
    const Case cases[] = {
        {"time-out", 1500, false, ILogger::kError, "' timed out"},
        {"cancel", kHangLimitMs, true, ILogger::kWarning, "' ended before it finished: its caller stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::ScopedTempDir dir;
        ASSERT_TRUE(dir.ok());
        const std::string pids = dir.file("pids");
        const std::string command =
            "sh -c 'echo $$ > " + pids + "; sleep 60 & echo $! >> " + pids + "; echo started; wait'";
        const auto bothStarted = [&pids] {
            std::ifstream in(pids);
            pid_t child = 0, grandchild = 0;
            return static_cast<bool>(in >> child >> grandchild);
        };

        std::atomic<bool> cancel{false};
        std::thread canceller;
        if (c.cancel) {
            canceller = std::thread([&] {
                testsupport::waitFor(bothStarted);
                cancel.store(true);
            });
        }
        testsupport::RecordingLogger log;
        EXPECT_EQ(Utils::runCommand(&log, "T", command, c.timeoutMs, &cancel), "") << "collected output is discarded";
        if (canceller.joinable()) {
            canceller.join();
        }
        EXPECT_TRUE(log.has(c.level, "T", "command '" + command + c.line));

        std::ifstream in(pids);
        pid_t child = 0, grandchild = 0;
        in >> child >> grandchild;
        ASSERT_GT(child, 0);
        ASSERT_GT(grandchild, 0);
        errno = 0;
        EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD) << "the child was reaped";
        EXPECT_TRUE(processGone(child));
        EXPECT_TRUE(testsupport::waitFor([&] { return processGone(grandchild); })) << "the child's group was killed";
    }
}

// A caller that has stopped already starts nothing.
TEST(RunCommandTest, ACancelledCallerStartsNoCommand) {
    const testsupport::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::atomic<bool> cancel{true};
    testsupport::RecordingLogger log;
    EXPECT_EQ(Utils::runCommand(&log, "T", "touch " + dir.file("ran"), kHangLimitMs, &cancel), "");
    EXPECT_EQ(::access(dir.file("ran").c_str(), F_OK), -1);
    EXPECT_TRUE(
        log.has(ILogger::kDebug, "T", "command 'touch " + dir.file("ran") + "' not started: its caller stopped"));
}

TEST(RunCommandTest, EndsWhenTheChildEndsEvenIfItsOutputLivesOn) {
    testsupport::RecordingLogger log;
    // The background sleep keeps the pipe open after sh has ended, for longer
    // than the time-out.
    const std::string sleeper = Utils::runCommand(
        &log, "T", "sh -c 'sleep " + std::to_string(2 * kHangLimitMs / 1000) + " & echo $!'", kHangLimitMs);
    const pid_t pid = std::atoi(sleeper.c_str());
    ASSERT_GT(pid, 0) << sleeper;
    ::kill(pid, SIGKILL);
    // A child that closes its output and goes on running is waited for.
    EXPECT_EQ(Utils::runCommand(&log, "T", "sh -c 'exec >&- 2>&-; sleep 1'", kHangLimitMs), "");
    EXPECT_TRUE(log.lines().empty());
}

TEST(RunCommandTest, TheChildInheritsNoOtherDescriptor) {
    const int opened = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    const int leaked = ::fcntl(opened, F_DUPFD, 50);
    ::close(opened);
    ASSERT_GE(leaked, 50);
    const std::string listing = Utils::runCommand(nullptr, "T", "ls /proc/self/fd", kHangLimitMs);
    ::close(leaked);
    std::istringstream names(listing);
    std::string name;
    std::vector<std::string> descriptors;
    while (names >> name) {
        descriptors.push_back(name);
    }
    // 0-2, and the descriptor ls itself opened to read the folder.
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2", "3"})) << listing;
}

}  // namespace
