// The lifecycle exports as a host sees them through libondrix.so: result
// codes, run-state transitions, waited tasks, the engine's threads, host
// callbacks on "apiNotificationQ", the log callback and the notification
// switches.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/HostFixture.h"
#include "host/TestHost.h"
#include "support/FileContents.h"
#include "support/FreePort.h"

namespace testhost {
namespace {

constexpr const char* kNotificationThread = "apiNotificationQ";

std::string transition(const char* from, const char* to) {
    return std::string("run state transitioning from ") + from + " to " + to;
}

// The indices of `texts` in `lines`, each searched after the previous one;
// -1 from the first that is not found on.
std::vector<long> indicesInOrder(const std::vector<LogLine>& lines, const std::vector<std::string>& texts) {
    std::vector<long> found;
    long from = 0;
    for (const std::string& text : texts) {
        const long index = from < 0 ? -1 : Recorder::indexOf(lines, text, from);
        found.push_back(index);
        from = index < 0 ? -1 : index + 1;
    }
    return found;
}

void expectInOrder(const std::vector<LogLine>& lines, const std::vector<std::string>& texts) {
    const std::vector<long> found = indicesInOrder(lines, texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_GE(found[i], 0) << "missing or out of order: '" << texts[i] << "'";
    }
}

using HostLifecycleTest = HostFixture;

TEST_F(HostLifecycleTest, LinesLoggedBeforeInitializeReachTheLogCallbackInOrder) {
    EXPECT_EQ(ONDRIX_NOT_INITIALIZED, ondrixStart());
    EXPECT_EQ(ONDRIX_NOT_INITIALIZED, ondrixLogMsg(3, "hostTag", "early host line"));
    EXPECT_EQ(ONDRIX_NOT_INITIALIZED, ondrixStop());
    // Nothing reaches the host before the notification thread exists (an
    // ondrixShutdown now would hand the lines over on this thread).
    EXPECT_TRUE(recorder().logLines().empty());

    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_TRUE(recorder().waitForLogLine("Ondrix Engine version"));
    ASSERT_EQ(ONDRIX_OK, ondrixLogMsg(3, "hostTag", "late host line"));
    ASSERT_TRUE(recorder().waitForLogLine("late host line"));

    const std::vector<LogLine> lines = recorder().logLines();
    expectInOrder(lines,
                  {"not initialized in ondrixStart", "not initialized in ondrixLogMsg", "not initialized in ondrixStop",
                   "ondrixInitialize", "Ondrix Engine version", "late host line"});
    const long version = Recorder::indexOf(lines, "Ondrix Engine version");
    ASSERT_GE(version, 0);
    EXPECT_NE(std::string::npos, lines[version].message.find(" for linux_x64 v"));
    EXPECT_EQ("====OndrixInterface====", lines[version].tag);
    const long late = Recorder::indexOf(lines, "late host line");
    EXPECT_EQ("hostTag", lines[late].tag);
    EXPECT_EQ(3, lines[late].level);
    for (const LogLine& line : lines) {
        EXPECT_EQ(kNotificationThread, line.thread) << line.message;
    }
}

TEST_F(HostLifecycleTest, EarlyLinesBeyondTheCapAreCountedOnReplay) {
    // Warnings only, so ondrixInitialize adds no line of its own before its
    // notification thread exists: each refused ondrixLogMsg keeps one.
    ASSERT_EQ(ONDRIX_OK, ondrixSetLogLevel(2));
    constexpr int kKept = 8192;
    constexpr int kDropped = 100;
    for (int k = 0; k < kKept + kDropped; ++k) {
        ASSERT_EQ(ONDRIX_NOT_INITIALIZED, ondrixLogMsg(2, "hostTag", "early"));
    }
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_TRUE(recorder().waitForLogLine("early log lines were dropped"));

    const std::vector<LogLine> lines = recorder().logLines();
    EXPECT_EQ(static_cast<std::size_t>(kKept), Recorder::countContaining(lines, "not initialized in ondrixLogMsg"));
    const long notice = Recorder::indexOf(lines, "early log lines were dropped");
    EXPECT_EQ(kKept, notice) << "right after the kept lines";
    EXPECT_NE(std::string::npos, lines[notice].message.find(": 100 early log lines were dropped (at most 8192 are kept)"))
        << lines[notice].message;
    EXPECT_EQ(2, lines[notice].level);
    EXPECT_EQ(1u, Recorder::countContaining(lines, "early log lines were dropped"));
}

TEST_F(HostLifecycleTest, UnreadableTextsReturnGeneralFailureAndCreateNothing) {
    const std::string goodPolicy = testPolicy(folder_.path()).dump();
    // A policy cut short in the middle of its private key.
    const std::string truncatedPolicy = goodPolicy.substr(0, goodPolicy.find("PRIVATE KEY") + 30);
    struct Case {
        const char* name;
        const char* policy;
        const char* identity;
        const char* line;
    };
    const Case cases[] = {
        {"null policy", nullptr, kTestUserIdentity, "cannot deserialize engine policy ''"},
        {"empty policy", "", kTestUserIdentity, "cannot deserialize engine policy ''"},
        {"truncated policy", truncatedPolicy.c_str(), kTestUserIdentity, "cannot deserialize engine policy '<"},
        {"null identity", goodPolicy.c_str(), nullptr, "cannot deserialize user identity ''"},
        {"broken identity", goodPolicy.c_str(), "{\"userId\":", "cannot deserialize user identity '<"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ONDRIX_GENERAL_FAILURE, ondrixInitialize(c.policy, c.identity, nullptr));
        // Nothing was created: the layer is still not initialised.
        EXPECT_EQ(ONDRIX_NOT_INITIALIZED, ondrixStart());
    }
    EXPECT_EQ(0u, processThreadNames().count("apiCallQ"));

    // A corrected call succeeds and delivers the lines kept meanwhile.
    ASSERT_EQ(ONDRIX_OK, ondrixInitialize(goodPolicy.c_str(), kTestUserIdentity, nullptr));
    ASSERT_EQ(ONDRIX_OK, ondrixLogMsg(3, "hostTag", "host test marker"));
    ASSERT_TRUE(recorder().waitForLogLine("host test marker"));
    const std::vector<LogLine> lines = recorder().logLines();
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        expected.push_back(c.line);
    }
    expectInOrder(lines, expected);
    ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
}

TEST_F(HostLifecycleTest, NoLogLineShowsThePrivateKey) {
    const std::string goodPolicy = testPolicy(folder_.path()).dump();
    const std::string truncatedPolicy = goodPolicy.substr(0, goodPolicy.find("PRIVATE KEY") + 60);
    EXPECT_EQ(ONDRIX_GENERAL_FAILURE, ondrixInitialize(truncatedPolicy.c_str(), kTestUserIdentity, nullptr));
    EXPECT_EQ(ONDRIX_GENERAL_FAILURE, ondrixInitialize(goodPolicy.c_str(), "{", nullptr));
    ASSERT_EQ(ONDRIX_OK, ondrixInitialize(goodPolicy.c_str(), kTestUserIdentity, nullptr));
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 1));
    ASSERT_EQ(ONDRIX_OK, ondrixShutdown());

    // A line of the key's body, long enough to be unique.
    const std::string& key = testIdentity().keyPem;
    const std::size_t body = key.find('\n') + 1;
    const std::string keyLine = key.substr(body, key.find('\n', body) - body);
    ASSERT_GE(keyLine.size(), 40u);
    const std::vector<LogLine> lines = recorder().logLines();
    ASSERT_FALSE(lines.empty());
    for (const LogLine& line : lines) {
        EXPECT_EQ(std::string::npos, line.message.find(keyLine)) << line.message;
    }
}

TEST_F(HostLifecycleTest, SecondInitializeIsRefusedUntilShutdownThenWorks) {
    ASSERT_EQ(ONDRIX_OK, initialize());
    EXPECT_EQ(ONDRIX_ALREADY_INITIALIZED, initialize());
    ASSERT_TRUE(recorder().waitForLogLine("already initialized"));
    ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
    EXPECT_EQ(ONDRIX_NOT_INITIALIZED, ondrixShutdown());
    EXPECT_EQ(ONDRIX_NOT_INITIALIZED, ondrixStart());

    // A second engine in the same process starts and reports as the first.
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 1));
    ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
}

TEST_F(HostLifecycleTest, StartAndStopMoveTheRunStateAndReportOnTheNotificationThread) {
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    EXPECT_EQ(ONDRIX_ALREADY_STARTED, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 1));

    ASSERT_EQ(ONDRIX_OK, ondrixStop());
    EXPECT_EQ(ONDRIX_NOT_STARTED, ondrixStop());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStopped", 1));
    ASSERT_TRUE(recorder().waitForLogLine(transition("rsStopping", "rsStopped")));
    EXPECT_EQ(ONDRIX_NOT_STARTED, ondrixStop());

    // A restart reports again.
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 2));

    for (const Callback& callback : recorder().callbacks()) {
        EXPECT_EQ(kNotificationThread, callback.thread) << callback.name;
        EXPECT_EQ("", callback.args) << callback.name;
    }
    const std::vector<Callback> callbacks = recorder().callbacks();
    ASSERT_EQ(3u, callbacks.size());
    EXPECT_EQ("onEngineStarted", callbacks[0].name);
    EXPECT_EQ("onEngineStopped", callbacks[1].name);
    EXPECT_EQ("onEngineStarted", callbacks[2].name);

    ASSERT_TRUE(recorder().waitForLogLine("already stopped or stopping in ondrixStop"));
    const std::vector<LogLine> lines = recorder().logLines();
    EXPECT_EQ(1u, Recorder::countContaining(lines, "already started or starting in ondrixStart"));
    // ondrixStart waits for the engine's start; the stop is queued and the
    // engine stops before the state becomes rsStopped.
    expectInOrder(lines, {transition("rsStopped", "rsStarting"), "engine started",
                          transition("rsStarting", "rsStarted"), transition("rsStarted", "rsStopping"),
                          "engine stopped @ _internal_stop", transition("rsStopping", "rsStopped"),
                          transition("rsStopped", "rsStarting"), transition("rsStarting", "rsStarted")});
    const long started = Recorder::indexOf(lines, "onEngineStarted");
    ASSERT_GE(started, 0);
    EXPECT_EQ("MyEngineNotifications", lines[started].tag);
}

TEST_F(HostLifecycleTest, ExecutorsLiveFromInitializeToShutdown) {
    const std::multiset<std::string> before = processThreadNames();
    ASSERT_EQ(ONDRIX_OK, initialize());
    std::multiset<std::string> during = processThreadNames();
    // The kernel keeps 15 characters of a thread's name.
    for (const char* name : {"apiCallQ", "apiNotification", "engineMainQ", "slowIo"}) {
        EXPECT_EQ(before.count(name) + 1, during.count(name)) << name;
    }
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 1));
    ASSERT_EQ(ONDRIX_OK, ondrixShutdown());

    // No callback runs once ondrixShutdown has returned.
    const std::size_t delivered = recorder().callbacks().size();
    EXPECT_TRUE(waitFor([&] {
        const std::multiset<std::string> after = processThreadNames();
        for (const char* name : {"apiCallQ", "apiNotification", "engineMainQ", "slowIo"}) {
            if (after.count(name) != before.count(name)) {
                return false;
            }
        }
        return true;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(delivered, recorder().callbacks().size());
}

TEST_F(HostLifecycleTest, StartWhileStoppingRunsAfterTheStop) {
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_EQ(ONDRIX_OK, ondrixStop());
    // Accepted while the stop is queued or running; it waits for it.
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 2));

    const std::vector<Callback> callbacks = recorder().callbacks();
    ASSERT_EQ(3u, callbacks.size());
    EXPECT_EQ("onEngineStarted", callbacks[0].name);
    EXPECT_EQ("onEngineStopped", callbacks[1].name);
    EXPECT_EQ("onEngineStarted", callbacks[2].name);
    // The end of the stop did not overwrite the new start: the engine counts
    // as started.
    EXPECT_EQ(ONDRIX_ALREADY_STARTED, ondrixStart());
    EXPECT_EQ(ONDRIX_OK, ondrixStop());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStopped", 2));
}

TEST_F(HostLifecycleTest, FailedInitializeLeavesAnEngineThatStartRefusesUntilShutdown) {
    // No identity certificate: the engine rejects the policy.
    ASSERT_EQ(ONDRIX_REQUEST_FAILED, initialize({{"security", nullptr}}));
    EXPECT_EQ(ONDRIX_REQUEST_FAILED, ondrixStart());
    EXPECT_EQ(ONDRIX_REQUEST_FAILED, ondrixStart());
    EXPECT_EQ(ONDRIX_NOT_STARTED, ondrixStop());
    EXPECT_EQ(ONDRIX_ALREADY_INITIALIZED, initialize());
    EXPECT_EQ(1u, processThreadNames().count("engineMainQ"));
    ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
    EXPECT_TRUE(waitFor([] { return processThreadNames().count("engineMainQ") == 0; }));
    EXPECT_TRUE(recorder().callbacksNamed("onEngineStarted").empty());

    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 1));
}

// A data folder every user may write fails ondrixInitialize as a rejected
// policy does, with the folder named in the log; made private, it is used.
TEST_F(HostLifecycleTest, ADataFolderOpenToEveryUserFailsInitializeAsARejectedPolicy) {
    ASSERT_EQ(::chmod(folder_.path().c_str(), 0777), 0);
    EXPECT_EQ(ONDRIX_REQUEST_FAILED, initialize());
    EXPECT_TRUE(recorder().waitForLogLine("data directory '" + folder_.path() +
                                          "' may be written by every user (mode 0777): refused"));
    EXPECT_EQ(ONDRIX_REQUEST_FAILED, ondrixStart());
    ASSERT_EQ(ONDRIX_OK, ondrixShutdown());

    ASSERT_EQ(::chmod(folder_.path().c_str(), 0700), 0);
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 1));
}

TEST_F(HostLifecycleTest, NotificationsSwitchedOffAreDroppedWithAWarning) {
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixEnableNotifications(0));
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForLogLine("abort notifyConsumer(onEngineStarted)"));
    EXPECT_TRUE(recorder().callbacks().empty());

    // Switched on again: nothing is replayed, later events arrive.
    ASSERT_EQ(ONDRIX_OK, ondrixEnableNotifications(1));
    ASSERT_EQ(ONDRIX_OK, ondrixStop());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStopped", 1));
    const std::vector<Callback> callbacks = recorder().callbacks();
    ASSERT_EQ(1u, callbacks.size());
    EXPECT_EQ("onEngineStopped", callbacks[0].name);
    const std::vector<LogLine> lines = recorder().logLines();
    const long warning = Recorder::indexOf(lines, "abort notifyConsumer(onEngineStarted)");
    EXPECT_EQ("====OndrixInterface====", lines[warning].tag);
    EXPECT_EQ(2, lines[warning].level);
}

TEST_F(HostLifecycleTest, ANullSlotSilencesItsEventWithoutAWarning) {
    EventCallbackTable table = recordingTable();
    table.onEngineStarted = nullptr;
    // Registered before ondrixInitialize: the table is process-wide.
    ASSERT_EQ(ONDRIX_OK, ondrixRegisterEventCallbacks(&table));
    // Later changes to the host's copy have no effect.
    table.onEngineStopped = nullptr;
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_EQ(ONDRIX_OK, ondrixStop());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStopped", 1));
    EXPECT_TRUE(recorder().callbacksNamed("onEngineStarted").empty());
    EXPECT_EQ(0u, Recorder::countContaining(recorder().logLines(), "abort notifyConsumer"));

    // A new registration replaces every slot, a null table clears them all.
    ASSERT_EQ(ONDRIX_OK, ondrixRegisterEventCallbacks(nullptr));
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_EQ(ONDRIX_OK, ondrixStop());
    // The stopped state is logged after onEngineStopped was posted, and
    // lines and events share one ordered thread.
    ASSERT_TRUE(waitFor(
        [] { return Recorder::countContaining(recorder().logLines(), transition("rsStopping", "rsStopped")) == 2; }));
    ASSERT_EQ(ONDRIX_OK, ondrixRegisterEventCallbacks(&recordingTable()));
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 1));
    EXPECT_EQ(1u, recorder().callbacksNamed("onEngineStopped").size());
}

TEST_F(HostLifecycleTest, DatabaseRecordsACleanShutdown) {
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 1));
    // While the engine runs the marker says an unclean end.
    EXPECT_EQ("0", databaseValue(databaseFile(), "shutdown_ok"));
    ASSERT_EQ(ONDRIX_OK, ondrixStop());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStopped", 1));
    ASSERT_TRUE(recorder().waitForLogLine(transition("rsStopping", "rsStopped")));
    EXPECT_EQ("1", databaseValue(databaseFile(), "shutdown_ok"));
    ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
    EXPECT_EQ("1", databaseValue(databaseFile(), "shutdown_ok"));
    EXPECT_EQ(0u, Recorder::countContaining(recorder().logLines(), "unexpected shutdown"));
}

// A status report command slower than the report interval: no report is
// queued behind the one whose command still runs, and a stop ends that
// command (its process killed and reaped) and returns, as does the shutdown
// after it.
TEST_F(HostLifecycleTest, AStopEndsAStatusReportCommandSlowerThanItsInterval) {
    const std::string pids = folder_.file("pids");
    const nlohmann::json statusReport = {{"enabled", true},
                                         {"intervalSecs", 1},
                                         {"fileName", folder_.file("report.json")},
                                         {"runCmd", "sh -c 'echo $$ >> \"" + pids + "\"; exec sleep 30'"}};
    ASSERT_EQ(ONDRIX_OK, initialize({{"statusReport", statusReport}}));
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(
        recorder().waitForLogLine("status report skipped: the last one is still being written or its command "
                                  "still runs"));
    ASSERT_EQ(ONDRIX_OK, ondrixStop());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStopped", 1));
    EXPECT_EQ(ONDRIX_OK, ondrixShutdown());

    std::istringstream started(testsupport::readFile(pids));
    std::vector<pid_t> commands;
    for (pid_t pid = 0; started >> pid;) {
        commands.push_back(pid);
    }
    EXPECT_EQ(commands.size(), 1u);
    for (const pid_t pid : commands) {
        errno = 0;
        EXPECT_EQ(::kill(pid, 0), -1) << pid;
        EXPECT_EQ(errno, ESRCH) << "command " << pid << " still exists";
    }
}

TEST_F(HostLifecycleTest, LibraryTearDownStopsARunningEngineAndWaits) {
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 1));
    ASSERT_EQ(1, ondrixWin32LibraryDeinit());
    // Returned only once the engine had stopped and closed its database.
    EXPECT_EQ("1", databaseValue(databaseFile(), "shutdown_ok"));
    EXPECT_TRUE(recorder().waitForCallbacks("onEngineStopped", 1));

    // The engine and its threads stay until the host shuts them down, which
    // needs the library again.
    EXPECT_EQ(1u, processThreadNames().count("apiCallQ"));
    EXPECT_EQ(ONDRIX_NOT_INITIALIZED, ondrixShutdown());
    ASSERT_EQ(1, ondrixWin32LibraryInit());
    EXPECT_EQ(ONDRIX_OK, ondrixShutdown());
    EXPECT_TRUE(waitFor([] { return processThreadNames().count("apiCallQ") == 0; }));
}

std::atomic<int32_t> gShutdownResultInCallback{1};

TEST_F(HostLifecycleTest, ShutdownFromACallbackIsRefused) {
    // The notification thread cannot stop and delete its own executor.
    EventCallbackTable table = recordingTable();
    table.onEngineStarted = [](const char*) {
        gShutdownResultInCallback = ondrixShutdown();
        Recorder::instance().addCallback({"onEngineStarted", currentThreadName(), ""});
    };
    ASSERT_EQ(ONDRIX_OK, ondrixRegisterEventCallbacks(&table));
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 1));
    EXPECT_EQ(ONDRIX_GENERAL_FAILURE, gShutdownResultInCallback.load());
    EXPECT_EQ(ONDRIX_ALREADY_STARTED, ondrixStart());
    EXPECT_EQ(ONDRIX_OK, ondrixShutdown());
}

std::atomic<int32_t> gDeinitResultInCallback{1};
std::atomic<int32_t> gDeinitResultInTimer{1};

// The library tear-down from a callback or from the host timer (an engine
// thread) would stop the engine under threads that can then never be freed:
// it is refused and tears nothing down, so the engine still serves the host,
// whose own thread shuts it down and tears the library down (a leak checker
// finds nothing left).
TEST_F(HostLifecycleTest, LibraryTearDownFromACallbackOrAnEngineThreadIsRefused) {
    const std::string refusal =
        "ondrixWin32LibraryDeinit cannot be called from a callback or an engine thread";
    EventCallbackTable table = recordingTable();
    table.onGroupConnected = [](const char* id, const char* extra) {
        gDeinitResultInCallback = ondrixWin32LibraryDeinit();
        recordingTable().onGroupConnected(id, extra);
    };
    ASSERT_EQ(ONDRIX_OK, ondrixRegisterEventCallbacks(&table));
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    const int port = testsupport::freePort(SOCK_DGRAM);
    const std::string group = nlohmann::json{{"type", 3},
                                             {"id", "torn"},
                                             {"rx", {{"address", "127.0.0.1"}, {"port", port}}},
                                             {"tx", {{"address", "127.0.0.1"}, {"port", port}}}}
                                  .dump();
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(group.c_str()));
    ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup("torn"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupConnected", 1));
    EXPECT_EQ(ONDRIX_GENERAL_FAILURE, gDeinitResultInCallback.load());
    EXPECT_TRUE(recorder().waitForLogLine(refusal));

    ASSERT_EQ(ONDRIX_OK, ondrixRegisterForHighResolutionTimerNative(5, [](int32_t code, uint64_t) {
                  if (code == 2 && gDeinitResultInTimer.load() == 1) {
                      gDeinitResultInTimer = ondrixWin32LibraryDeinit();
                  }
              }));
    ASSERT_TRUE(waitFor([] { return gDeinitResultInTimer.load() != 1; }));
    EXPECT_EQ(ONDRIX_GENERAL_FAILURE, gDeinitResultInTimer.load());
    EXPECT_EQ(ONDRIX_OK, ondrixUnregisterFromHighResolutionTimerNative());
    EXPECT_TRUE(waitFor([&] { return Recorder::countContaining(recorder().logLines(), refusal) == 2; }));

    // The engine runs on.
    ASSERT_EQ(ONDRIX_OK, ondrixLeaveGroup("torn"));
    EXPECT_TRUE(recorder().waitForCallbacks("onGroupLeft", 1));
    EXPECT_EQ(ONDRIX_OK, ondrixShutdown());
    EXPECT_EQ("1", databaseValue(databaseFile(), "shutdown_ok"));
    EXPECT_EQ(1, ondrixWin32LibraryDeinit());
    EXPECT_TRUE(waitFor([] { return processThreadNames().count("apiCallQ") == 0; }));
}

// Results each lifecycle export may give while other host threads make
// lifecycle calls of their own.
struct LifecycleResults {
    std::mutex mutex;
    std::vector<std::pair<std::string, int32_t>> unexpected;

    void check(const char* call, int32_t result, std::initializer_list<int32_t> allowed) {
        if (std::find(allowed.begin(), allowed.end(), result) == allowed.end()) {
            std::lock_guard<std::mutex> lock(mutex);
            unexpected.emplace_back(call, result);
        }
    }
};

LifecycleResults* gLifecycleResults = nullptr;

TEST_F(HostLifecycleTest, LifecycleCallsFromManyThreadsAtOnceLeaveAWorkingLibrary) {
    LifecycleResults results;
    gLifecycleResults = &results;
    // A host that stops the engine from its start event: a lifecycle call on
    // the notification thread while other threads hold the lifecycle.
    EventCallbackTable table = recordingTable();
    table.onEngineStarted = [](const char*) {
        gLifecycleResults->check("ondrixStop in onEngineStarted", ondrixStop(),
                                 {ONDRIX_OK, ONDRIX_NOT_INITIALIZED, ONDRIX_NOT_STARTED});
    };
    ASSERT_EQ(ONDRIX_OK, ondrixRegisterEventCallbacks(&table));
    // The tear-down's lines are many; the host keeps only what it needs.
    ASSERT_EQ(ONDRIX_OK, ondrixSetLogLevel(2));
    const std::string policy = testPolicy(folder_.path()).dump();

    constexpr int kThreads = 8;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::atomic<int> cycles{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t) + 1);
            // Two seconds of calls, and at least one shutdown however slowly
            // the threads get going.
            while (std::chrono::steady_clock::now() < deadline || cycles.load() == 0) {
                switch (random() % 4) {
                    case 0:
                        results.check("ondrixInitialize", ondrixInitialize(policy.c_str(), kTestUserIdentity, nullptr),
                                      {ONDRIX_OK, ONDRIX_ALREADY_INITIALIZED});
                        break;
                    case 1:
                        results.check("ondrixStart", ondrixStart(),
                                      {ONDRIX_OK, ONDRIX_NOT_INITIALIZED, ONDRIX_ALREADY_STARTED});
                        break;
                    case 2:
                        results.check("ondrixStop", ondrixStop(),
                                      {ONDRIX_OK, ONDRIX_NOT_INITIALIZED, ONDRIX_NOT_STARTED});
                        break;
                    default:
                        results.check("ondrixShutdown", ondrixShutdown(), {ONDRIX_OK, ONDRIX_NOT_INITIALIZED});
                        ++cycles;
                        break;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const int32_t finalShutdown = ondrixShutdown();
    EXPECT_TRUE(finalShutdown == ONDRIX_OK || finalShutdown == ONDRIX_NOT_INITIALIZED) << finalShutdown;
    for (const auto& [call, result] : results.unexpected) {
        ADD_FAILURE() << call << " returned " << result;
    }
    EXPECT_GT(cycles.load(), 0);

    // One clean cycle afterwards, with its events.
    ASSERT_EQ(ONDRIX_OK, ondrixRegisterEventCallbacks(&recordingTable()));
    ASSERT_EQ(ONDRIX_OK, ondrixSetLogLevel(4));
    recorder().clear();
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 1));
    ASSERT_EQ(ONDRIX_OK, ondrixStop());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStopped", 1));
    ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
    EXPECT_EQ(2u, recorder().callbacks().size());
    EXPECT_EQ("1", databaseValue(databaseFile(), "shutdown_ok"));
    gLifecycleResults = nullptr;
}

std::atomic<bool> gTimerEntered{false};
std::atomic<int32_t> gStopResultInTimer{1};

TEST_F(HostLifecycleTest, LifecycleCallOnAnEngineThreadIsRefusedWhileAnotherWaitsForThatThread) {
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    // The host timer runs on the engine's main thread. Once the host's
    // shutdown holds the lifecycle and waits for the engine's stop, which
    // needs that thread, the timer asks for a stop: waiting there would
    // never end.
    ASSERT_EQ(ONDRIX_OK, ondrixRegisterForHighResolutionTimerNative(5, [](int32_t code, uint64_t) {
                  if (code != 2 || gTimerEntered.exchange(true)) {
                      return;
                  }
                  Recorder::instance().waitForLogLine("ondrixShutdown");
                  gStopResultInTimer = ondrixStop();
              }));
    ASSERT_TRUE(waitFor([] { return gTimerEntered.load(); }));
    EXPECT_EQ(ONDRIX_OK, ondrixShutdown());
    EXPECT_EQ(ONDRIX_GENERAL_FAILURE, gStopResultInTimer.load());
    EXPECT_EQ("1", databaseValue(databaseFile(), "shutdown_ok"));
}

}  // namespace
}  // namespace testhost
