#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Gone for good: reaped by its parent (a zombie still takes a signal 0).
bool reaped(pid_t pid) {
    errno = 0;
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// A command that writes the pids of what holds it up to a file, run
// through runCommand on a thread of its own; with `cancel`, the cancel is
// set once the pids are there.
struct HeldCommand {
    std::string command;
    std::string pidFile;
    std::size_t pidCount = 1;
    std::uint64_t timeoutMs = 10 * kHangLimitMs;
    bool cancel = false;

    std::vector<pid_t> pids{};
    std::string output{};

    // True when runCommand returned within the hang limit. A runner still
    // held then is freed by killing the pids, so the test ends.
    bool returns(testsupport::RecordingLogger& log) {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> returned{false};
        std::thread runner([&] {
            output = Utils::runCommand(&log, "T", command, timeoutMs, &cancelled);
            returned.store(true);
        });
        const auto readPids = [this] {
            pids.clear();
            std::ifstream in(pidFile);
            for (pid_t pid = 0; in >> pid;) {
                pids.push_back(pid);
            }
            return pids.size() >= pidCount;
        };
        if (cancel) {
            testsupport::waitFor(readPids);
            cancelled.store(true);
        }
        const bool ended = testsupport::waitFor([&] { return returned.load(); });
        readPids();
        if (!ended) {
            for (const pid_t pid : pids) {
                ::kill(pid, SIGKILL);
            }
        }
        runner.join();
        return ended;
    }
};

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
        EXPECT_TRUE(testsupport::waitFor([&] { return reaped(child); })) << "the child was reaped";
        EXPECT_TRUE(testsupport::waitFor([&] { return processGone(grandchild); })) << "the child's group was killed";
    }
}

// A command that leaves its process group, or keeps its output busy from a
// session of its own, and would run for ten minutes: a time-out or a cancel
// still ends it at once. Its own process is killed and reaped wherever it
// moved, the runner never waits for the output of what it left behind, and
// the line says what happened.
TEST(RunCommandTest, AKilledCommandEndsWhereverItMovedAndWhateverHoldsItsOutput) {
    struct Case {
        const char* name;
        const char* command;  // %s: the file it writes its pid (and a helper's) to
        std::size_t pidCount;
        std::uint64_t timeoutMs;
        bool cancel;
        std::int32_t level;
        const char* line;
    };
    // Into its parent's group: no longer in the group the runner kills.
    const char* const leavesItsGroup =
        "python3 -c \"import os, sys, time\n"
        "os.setpgid(0, os.getpgid(os.getppid()))\n"
        "with open(sys.argv[1], 'w') as f: f.write(str(os.getpid()))\n"
        "time.sleep(600)\" %s";
    // The same, telling its pid first: one that a slow machine's time-out
    // kills before it moved is ended all the same.
    const char* const leavesItsGroupLater =
        "python3 -c \"import os, sys, time\n"
        "with open(sys.argv[1], 'w') as f: f.write(str(os.getpid()))\n"
        "os.setpgid(0, os.getpgid(os.getppid()))\n"
        "time.sleep(600)\" %s";
    // A writer in a session of its own keeps the output busy without pause.
    const char* const busyOutput = "sh -c 'setsid yes & echo $$ $! > \"$0\"; exec sleep 600' %s";
    const std::uint64_t never = 10 * kHangLimitMs;
    const Case cases[] = {
        {"left its group, time-out", leavesItsGroupLater, 1, 3000, false, ILogger::kError, "' timed out"},
        {"left its group, cancel", leavesItsGroup, 1, never, true, ILogger::kWarning,
         "' ended before it finished: its caller stopped"},
        {"busy output, cancel", busyOutput, 2, never, true, ILogger::kWarning,
         "' ended before it finished: its caller stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::ScopedTempDir dir;
        ASSERT_TRUE(dir.ok());
        char command[512];
        std::snprintf(command, sizeof(command), c.command, dir.file("pids").c_str());
        HeldCommand held{command, dir.file("pids"), c.pidCount, c.timeoutMs, c.cancel};
        testsupport::RecordingLogger log;
        EXPECT_TRUE(held.returns(log)) << "the runner still waited for its command";
        EXPECT_EQ(held.output, "") << "collected output is discarded";
        EXPECT_TRUE(log.has(c.level, "T", std::string("command '") + command + c.line));
        if (held.pids.empty() && !c.cancel) {
            continue;  // a slow machine's time-out came before it told its pid
        }
        ASSERT_EQ(held.pids.size(), c.pidCount);
        EXPECT_TRUE(testsupport::waitFor([&] { return reaped(held.pids[0]); })) << "the command was killed and reaped";
        for (std::size_t i = 1; i < held.pids.size(); ++i) {
            // Out of the runner's reach, it ends once its output is closed.
            EXPECT_TRUE(testsupport::waitFor([&] { return processGone(held.pids[i]); }));
        }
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
    // Nor when what it left behind writes without pause: what sh wrote
    // comes whole, and the writer ends with the pipe.
    const testsupport::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    HeldCommand busy{"sh -c 'yes & echo $! > \"$0\"; echo sh ended' " + dir.file("pids"), dir.file("pids")};
    EXPECT_TRUE(busy.returns(log)) << "the runner still read what sh left behind";
    EXPECT_NE(busy.output.find("sh ended\n"), std::string::npos);
    ASSERT_EQ(busy.pids.size(), 1u);
    EXPECT_TRUE(testsupport::waitFor([&] { return processGone(busy.pids[0]); }));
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
