// Housekeeping at the policy interval, the status report file and the command
// run after each report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/EngineFixture.h"
#include "engine/EngineVersion.h"
#include "engine/StatusReportCommand.h"
#include "support/FileContents.h"
#include "support/FileModes.h"

namespace {

using enginetest::EngineFixture;
using enginetest::readFile;
using enginetest::waitFor;
using nlohmann::json;

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

class EngineHousekeepingTest : public EngineFixture {
protected:
    // Starts with a status report every second into report.json.
    void startReporting(const json& statusReport) {
        json settings = {{"enabled", true}, {"intervalSecs", 1}, {"fileName", reportFile()}};
        settings.merge_patch(statusReport);
        startEngine({{"statusReport", settings}});
    }

    std::string reportFile() const { return folder_.file("status report.json"); }

    // The report once the file exists and parses.
    json waitForReport() {
        json report;
        EXPECT_TRUE(waitFor([&] {
            report = json::parse(readFile(reportFile()), nullptr, false);
            return report.is_object();
        }));
        return report;
    }
};

TEST_F(EngineHousekeepingTest, PassesRunAtThePolicyInterval) {
    using std::chrono::steady_clock;
    const steady_clock::time_point beforeStart = steady_clock::now();
    startEngine({{"internals", {{"housekeeperIntervalMs", 100}, {"logTaskQueueStatsIntervalMs", 1}}}});
    // Each pass logs its statistics line. At the policy's 100 ms, not the
    // default second: more passes come than a pass a second could have
    // made since before the start, however late a loaded machine runs them.
    ASSERT_TRUE(waitFor([&] {
        const std::size_t passes = countLines("task queue depth=");
        return passes >= 10 &&
               passes > static_cast<std::size_t>((steady_clock::now() - beforeStart) / std::chrono::seconds(1)) + 1;
    }));
    engine_->stop();
    const auto running = steady_clock::now() - beforeStart;

    // Never more often than the interval.
    const std::size_t passes = countLines("task queue depth=");
    EXPECT_LE(passes, static_cast<std::size_t>(running / std::chrono::milliseconds(100)) + 1);

    // No pass runs once stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(countLines("task queue depth="), passes);
}

TEST_F(EngineHousekeepingTest, StatisticsLinesAreOffByDefault) {
    startEngine();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    engine_->stop();
    EXPECT_EQ(countLines("task queue depth="), 0u);
}

TEST_F(EngineHousekeepingTest, ReportCarriesTheDetailsThePolicyAsksFor) {
    struct Case {
        bool memory;
        bool taskQueues;
    };
    for (const Case c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(std::string("memory ") + (c.memory ? "on" : "off") + ", taskQueues " +
                     (c.taskQueues ? "on" : "off"));
        unlink(reportFile().c_str());
        startReporting({{"includeMemoryDetail", c.memory}, {"includeTaskQueueDetail", c.taskQueues}});
        const json report = waitForReport();
        EXPECT_EQ(report.value("nodeId", ""), engine_->nodeId());
        EXPECT_EQ(report.value("version", ""), kEngineVersion);
        EXPECT_EQ(report.value("tsNext", 0ull) - report.value("ts", 0ull), 1u);
        EXPECT_LE(report.value("uptime", 999ull), static_cast<unsigned long long>(testsupport::kHangLimitSeconds));
        EXPECT_TRUE(report["systemCpuLoad"].is_number());
        EXPECT_EQ(report.contains("memory"), c.memory);
        EXPECT_EQ(report.contains("taskQueues"), c.taskQueues);
        if (c.memory) {
            for (const char* pool :
                 {"rtpPacketPool", "inboundPacketBufferPool", "blobPacketPool", "inputAudioBufferPool"}) {
                EXPECT_EQ(report["memory"][pool].value("maxActiveObjects", 0u), 4096u) << pool;
                EXPECT_EQ(report["memory"][pool].value("maxPooledBytes", 0u), 4u * 1048576u) << pool;
                EXPECT_TRUE(report["memory"][pool]["hitPercentage"].is_number()) << pool;
            }
            EXPECT_TRUE(report["memory"]["rtpProcessors"].contains("activeObjects"));
            // The policy leaves the ceiling at 0: the built-in one is in force.
            EXPECT_EQ(report["memory"]["rtpProcessors"].value("maxActiveObjects", 0u), 256u);
        }
        if (c.taskQueues) {
            EXPECT_GE(report["taskQueues"]["main"].value("wakeUps", 0u), 1u);
            EXPECT_TRUE(report["taskQueues"]["main"].contains("normalPriorityQueueMaxDepth"));
        }
        destroyEngine();
    }
}

TEST_F(EngineHousekeepingTest, DisabledReportWritesNothing) {
    startEngine({{"statusReport", {{"enabled", false}, {"intervalSecs", 1}, {"fileName", reportFile()}}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    engine_->stop();
    EXPECT_FALSE(exists(reportFile()));
}

TEST_F(EngineHousekeepingTest, ReportIsRewrittenEveryInterval) {
    startReporting(json::object());
    const json first = waitForReport();
    EXPECT_TRUE(waitFor([&] {
        const json next = json::parse(readFile(reportFile()), nullptr, false);
        return next.is_object() && next.value("ts", 0ull) > first.value("ts", 0ull);
    }));
}

// The report is its owner's alone, as every file the engine writes, whatever
// the umask and the bits of the file it replaces.
TEST_F(EngineHousekeepingTest, ReportFileIsPrivate) {
    testsupport::ScopedUmask permissive(0);
    testsupport::writeFile(reportFile(), "an older report");
    ASSERT_EQ(::chmod(reportFile().c_str(), 0644), 0);
    startReporting(json::object());
    waitForReport();
    EXPECT_EQ(testsupport::permissionBits(reportFile()), 0600);
}

TEST_F(EngineHousekeepingTest, UnwritableReportFileIsLogged) {
    const std::string file = folder_.file("missing-folder/report.json");
    startEngine({{"statusReport", {{"enabled", true}, {"fileName", file}, {"runCmd", "touch " + file + ".ran"}}}});
    EXPECT_TRUE(waitFor([&] { return log_.mentions("failed to write status report to '" + file + "'"); }));
    engine_->stop();
    EXPECT_FALSE(exists(file + ".ran"));
}

TEST_F(EngineHousekeepingTest, CommandRunsAfterEachReportWithoutAShell) {
    // python3 records the arguments it was given: ';' and a quoted blank
    // stay inside their arguments, and the file name (which holds a blank)
    // is one argument.
    const std::string argsFile = folder_.file("args.json");
    const std::string script = "import json,sys; open(sys.argv[1], 'a').write(json.dumps(sys.argv[2:]) + '\\n')";
    startReporting({{"runCmd", "python3 -c \"" + script + "\" '" + argsFile + "' ${fn} 'a;b' \"c d\" $HOME"}});
    EXPECT_TRUE(waitFor([&] { return readFile(argsFile).find('\n') != std::string::npos; }));
    engine_->stop();

    const std::string firstLine = readFile(argsFile).substr(0, readFile(argsFile).find('\n'));
    const json args = json::parse(firstLine, nullptr, false);
    EXPECT_EQ(args, (json{reportFile(), "a;b", "c d", "$HOME"}));
    EXPECT_TRUE(log_.mentions("launching '"));
}

// A report command that moved itself out of the process group it was started
// in, and would sleep for ten minutes: the stop ends it all the same (its own
// process killed and reaped) and returns without waiting for it.
TEST_F(EngineHousekeepingTest, StopEndsACommandThatLeftItsProcessGroup) {
    const std::string pidFile = folder_.file("command.pid");
    startReporting({{"runCmd",
                     "python3 -c \"import os, sys, time\n"
                     "os.setpgid(0, os.getpgid(os.getppid()))\n"
                     "with open(sys.argv[1], 'w') as f: f.write(str(os.getpid()))\n"
                     "time.sleep(600)\" '" +
                         pidFile + "'"}});
    pid_t command = 0;
    ASSERT_TRUE(waitFor([&] { return (command = std::atoi(readFile(pidFile).c_str())) > 0; }));

    // A stop held by the command is freed by killing it, so the test ends.
    std::atomic<bool> stopped{false};
    std::atomic<bool> held{false};
    std::thread guard([&] {
        if (!waitFor([&] { return stopped.load(); })) {
            held.store(true);
            ::kill(command, SIGKILL);
        }
    });
    engine_->stop();
    stopped.store(true);
    guard.join();
    EXPECT_FALSE(held.load()) << "the stop waited for the command";
    EXPECT_TRUE(log_.mentions("ended before it finished: its caller stopped"));
    EXPECT_TRUE(waitFor([&] {
        errno = 0;
        return ::kill(command, 0) == -1 && errno == ESRCH;
    })) << "the command was killed and reaped";
}

TEST(StatusReportCommandTest, FileNameAndEnvironmentStayInsideTheirArguments) {
    setenv("ONDRIX_TEST_REPORT_TOOL", "/usr/bin/report tool", 1);
    struct Case {
        const char* runCmd;
        const char* fileName;
        const char* expected;
    };
    const Case cases[] = {
        {"touch ${fn}.done", "/tmp/r.json", "'touch' '/tmp/r.json.done'"},
        {"cp ${fn} /backup/", "/tmp/a b;rm -rf x", "'cp' '/tmp/a b;rm -rf x' '/backup/'"},
        {"echo ${fn}", "/tmp/it's", "'echo' '/tmp/it'\\''s'"},
        {"\"$@{ONDRIX_TEST_REPORT_TOOL}\" ${fn}", "/r", "'/usr/bin/report tool' '/r'"},
        {"echo 'unterminated", "/r", "echo 'unterminated"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(buildStatusReportCommand(c.runCmd, c.fileName), c.expected) << c.runCmd;
    }
    unsetenv("ONDRIX_TEST_REPORT_TOOL");
}

}  // namespace
