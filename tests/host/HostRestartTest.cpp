// Hosts in processes of their own: a host killed with SIGKILL while its
// engine runs, then a restart on the same data folder; a host in a network
// namespace without a usable interface; and hosts whose data folder is a
// read-only mount in a mount namespace of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/HostFixture.h"
#include "host/TestHost.h"
#include "support/FileContents.h"
#include "support/FreePort.h"
#include "support/TestPaths.h"

extern char** environ;

namespace testhost {
namespace {

constexpr const char* kUnexpectedShutdownLine = "database: detected previously unexpected shutdown";

// The test host program running in a child process, its standard input and
// output on pipes, its standard error in a file.
class ChildHost {
public:
    // `folder`: the third argument of the "notes" mode.
    ChildHost(const std::string& mode, const std::string& policyFile, const std::string& errorFile,
              const std::string& folder = "") {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = testpaths::kTestHostProgram;
        char* argv[] = {program.data(), const_cast<char*>(mode.c_str()), const_cast<char*>(policyFile.c_str()),
                        folder.empty() ? nullptr : const_cast<char*>(folder.c_str()), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        input_ = input[1];
        output_ = fdopen(output[0], "r");
    }

    ~ChildHost() {
        closeInput();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (output_ != nullptr) {
            fclose(output_);
        }
    }

    bool running() const { return pid_ > 0 && output_ != nullptr; }

    // The next line the child prints ("" at its end).
    std::string readLine() {
        char buffer[256];
        if (output_ == nullptr || fgets(buffer, sizeof(buffer), output_) == nullptr) {
            return "";
        }
        std::string line = buffer;
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        return line;
    }

    void closeInput() {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
    }

    void killHard() { kill(pid_, SIGKILL); }

    // The child's wait status.
    int wait() {
        int status = 0;
        if (pid_ > 0) {
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        return status;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    FILE* output_ = nullptr;
};

std::string writePolicyFile(const testsupport::ScopedTempDir& folder, const nlohmann::json& policy) {
    const std::string path = folder.file("policy.json");
    std::ofstream(path) << policy.dump();
    return path;
}

using HostRestartTest = HostFixture;

TEST_F(HostRestartTest, RestartAfterAKilledHostReportsTheUnexpectedShutdown) {
    struct Case {
        const char* name;
        bool killed;
        const char* markerAfterChild;
    };
    const Case cases[] = {
        {"killed with SIGKILL", true, "0"},
        {"clean shutdown", false, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().clear();
        testsupport::ScopedTempDir data;
        const nlohmann::json policy = testPolicy(data.path());
        const std::string databaseFile = data.file("ondrix-engine.sqlite");
        {
            ChildHost child("run", writePolicyFile(data, policy), data.file("child.log"));
            ASSERT_TRUE(child.running());
            ASSERT_EQ("started 0", child.readLine());
            EXPECT_EQ("0", databaseValue(databaseFile, "shutdown_ok"));
            if (c.killed) {
                child.killHard();
                const int status = child.wait();
                ASSERT_TRUE(WIFSIGNALED(status));
                EXPECT_EQ(SIGKILL, WTERMSIG(status));
            } else {
                child.closeInput();
                EXPECT_EQ("shutdown 0", child.readLine());
                const int status = child.wait();
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(0, WEXITSTATUS(status));
            }
        }
        EXPECT_EQ(c.markerAfterChild, databaseValue(databaseFile, "shutdown_ok"));

        // This process restarts the engine on the same folder.
        const std::string policyText = policy.dump();
        ASSERT_EQ(ONDRIX_OK, ondrixInitialize(policyText.c_str(), kTestUserIdentity, nullptr));
        ASSERT_EQ(ONDRIX_OK, ondrixStart());
        // Lines and callbacks share one ordered thread: the start's lines are
        // in once onEngineStarted has arrived.
        ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 1));
        EXPECT_EQ(c.killed ? 1u : 0u, Recorder::countContaining(recorder().logLines(), kUnexpectedShutdownLine));
        ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
        EXPECT_EQ("1", databaseValue(databaseFile, "shutdown_ok"));
    }
}

// Timeline notes of a host killed with SIGKILL: the restart rebuilds the
// table from the event files it can read, and names the one it cannot.
TEST_F(HostRestartTest, RestartAfterAKilledHostRebuildsTheTimelineTableFromTheFiles) {
    testsupport::ScopedTempDir data;
    const std::string root = data.file("tl");
    const nlohmann::json policy = testPolicy(data.path(), {{"timelines", {{"enabled", true}, {"storageRoot", root}}}});
    {
        ChildHost child("notes", writePolicyFile(data, policy), data.file("child.log"), root + "/g1");
        ASSERT_TRUE(child.running());
        ASSERT_EQ("started 0", child.readLine());
        ASSERT_EQ("notes 5", child.readLine());
        child.killHard();
        ASSERT_TRUE(WIFSIGNALED(child.wait()));
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/g1")) {
        files.push_back(entry.path().string());
    }
    ASSERT_EQ(files.size(), 5u);
    std::sort(files.begin(), files.end());
    // One file cut short, as a crash in the middle of a write would leave it
    // (written in place, not through the engine's rename).
    const std::string damaged = files[2];
    std::filesystem::resize_file(damaged, std::filesystem::file_size(damaged) / 2);
    std::string expected;
    for (const std::string& file : files) {
        if (file != damaged) {
            expected += std::filesystem::path(file).stem().string() + "\n";
        }
    }

    const std::string policyText = policy.dump();
    ASSERT_EQ(ONDRIX_OK, ondrixInitialize(policyText.c_str(), kTestUserIdentity, nullptr));
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 1));
    EXPECT_EQ(1u, Recorder::countContaining(recorder().logLines(),
                                            "rebuilding timeline database due to maintenance flag set by engine"));
    EXPECT_EQ(1u, Recorder::countContaining(recorder().logLines(),
                                            "E/TimelineManager: database: invalid metadata in file '" + damaged + "'"));
    EXPECT_EQ(expected, runShell(sqliteCommand(data.file("ondrix-engine.sqlite")) +
                                 " 'SELECT event_id FROM timeline_events ORDER BY event_id;'"));
    ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
}

// A host killed with SIGKILL in the middle of a burst of notes: every note
// it heard reported stored is whole on disk, its file and its committed row,
// as the engine's rows are committed in batches; and the restart's rebuild
// gives back a row for every one of them.
TEST_F(HostRestartTest, EveryNoteReportedStoredBeforeAKillIsWhole) {
    testsupport::ScopedTempDir data;
    const std::string root = data.file("tl");
    const nlohmann::json policy = testPolicy(data.path(), {{"timelines", {{"enabled", true}, {"storageRoot", root}}}});
    const std::string database = data.file("ondrix-engine.sqlite");
    std::vector<std::string> stored;
    {
        ChildHost child("burst", writePolicyFile(data, policy), data.file("child.log"), "600");
        ASSERT_TRUE(child.running());
        ASSERT_EQ("started 0", child.readLine());
        // Killed once some batches have been reported, with more to come.
        while (stored.size() < 100) {
            const std::string line = child.readLine();
            ASSERT_EQ(line.rfind("stored ", 0), 0u) << line;
            stored.push_back(line.substr(7));
        }
        child.killHard();
        ASSERT_TRUE(WIFSIGNALED(child.wait()));
        // What it printed before it died.
        for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
            ASSERT_EQ(line.rfind("stored ", 0), 0u) << line;
            stored.push_back(line.substr(7));
        }
    }
    const std::string rows =
        runShell(sqliteCommand(database) + " 'SELECT event_id FROM timeline_events WHERE in_progress = 0;'");
    for (const std::string& id : stored) {
        const std::string file = root + "/g1/" + id + ".json";
        ASSERT_TRUE(std::filesystem::exists(file)) << id;
        EXPECT_TRUE(nlohmann::json::parse(testsupport::readFile(file), nullptr, false).is_object()) << id;
        EXPECT_NE(rows.find(id), std::string::npos) << id;
    }

    const std::string policyText = policy.dump();
    ASSERT_EQ(ONDRIX_OK, ondrixInitialize(policyText.c_str(), kTestUserIdentity, nullptr));
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_TRUE(recorder().waitForCallbacks("onEngineStarted", 1));
    const std::string rebuilt = runShell(sqliteCommand(database) + " 'SELECT event_id FROM timeline_events;'");
    for (const std::string& id : stored) {
        EXPECT_NE(rebuilt.find(id), std::string::npos) << id;
    }
    ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
}

TEST_F(HostRestartTest, NoUsableInterfaceFailsInitializeAndListsTheInterfaces) {
    testsupport::ScopedTempDir data;
    // An empty "defaultNic" asks the library to choose; a new network
    // namespace has only its loopback interface, which is brought up so
    // that it is listed with its address.
    const std::string policyFile =
        writePolicyFile(data, testPolicy(data.path(), {{"networking", {{"defaultNic", ""}}}}));
    int status = 0;
    const std::string probe = runShell("unshare -n ip link set lo up 2>&1", &status);
    if (status != 0) {
        GTEST_SKIP() << "network namespaces are not available here: " << probe;
    }
    const std::string output = runShell(
        "ONDRIX_LOG_LEVEL=4 unshare -n sh -c 'ip link set lo up && exec \"$0\" "
        "initialize \"$1\"' " +
            shellQuote(testpaths::kTestHostProgram) + " " + shellQuote(policyFile) + " 2>&1",
        &status);
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("initialize -4")) << output;
    EXPECT_NE(std::string::npos, output.find("no viable nics found - following nics are present:")) << output;
    EXPECT_NE(std::string::npos, output.find("name='lo' (lo)")) << output;
    EXPECT_NE(std::string::npos, output.find("addresses='127.0.0.1'")) << output;
    EXPECT_NE(std::string::npos, output.find("loopBack=1")) << output;

    // In this process's own namespace, with a policy whose "defaultNic" is
    // set, no interface is examined.
    ASSERT_EQ(ONDRIX_OK, initialize());
    ASSERT_EQ(ONDRIX_OK, ondrixLogMsg(3, "hostTag", "host test marker"));
    ASSERT_TRUE(recorder().waitForLogLine("host test marker"));
    EXPECT_EQ(0u, Recorder::countContaining(recorder().logLines(), "nic: name="));
}

// A data folder on a read-only mount (an installed system's image, say)
// serves an engine that writes nothing there: it initialises, starts and
// stops. One that would write there is refused at ondrixInitialize with a
// line naming the folder it would write in and why.
TEST_F(HostRestartTest, AReadOnlyDataFolderServesAnEngineThatWritesNothingThere) {
    testsupport::ScopedTempDir data;
    testsupport::ScopedTempDir elsewhere;
    // A timeline root an earlier run left in the data folder.
    const std::string timelines = data.file("timelines");
    ASSERT_EQ(0, mkdir(timelines.c_str(), 0700));
    // The host program in a mount namespace of its own, the data folder
    // mounted read-only over itself there.
    const auto runReadOnly = [&](const std::string& environment, const std::string& program,
                                 const std::string& arguments, int* status) {
        return runShell(environment +
                            " unshare -m sh -c 'mount --bind -o ro \"$0\" \"$0\" && exec \"$@\" "
                            "</dev/null' " +
                            shellQuote(data.path()) + " " + shellQuote(program) + " " + arguments + " 2>" +
                            shellQuote(elsewhere.file("host.log")),
                        status);
    };
    int status = 0;
    runReadOnly("", "/bin/true", "", &status);
    if (status != 0) {
        GTEST_SKIP() << "mount namespaces are not available here: "
                     << testsupport::readFile(elsewhere.file("host.log"));
    }
    const std::string started = "started 0\nshutdown 0\n";
    const nlohmann::json endpoint = {{"address", "127.0.0.1"}, {"port", testsupport::freePort(SOCK_DGRAM)}};
    const std::string capture =
        nlohmann::json{
            {"type", 3}, {"id", "cap"}, {"rx", endpoint}, {"tx", endpoint}, {"rxCapture", {{"enabled", true}}}}
            .dump();
    const struct {
        const char* name;
        nlohmann::json patch;
        const char* environment;
        std::string output;
        std::string line;        // the fatal line of a refusal, or the capture's line
        std::string group = "";  // created and joined once started
    } cases[] = {
        {"timelines off, the database in memory", nlohmann::json::object(), "", started, ""},
        {"the database in memory that may page to disk", {{"database", {{"type", 1}}}}, "", started, ""},
        {"the database file, off by the environment",
         {{"database", {{"type", 2}}}},
         "ONDRIX_DISABLE_DATABASE=1",
         started,
         ""},
        {"the database file in another folder",
         {{"database", {{"type", 2}, {"fixedFileName", elsewhere.file("engine.sqlite")}}}},
         "",
         started,
         ""},
        {"timelines in another folder",
         {{"timelines", {{"enabled", true}, {"storageRoot", elsewhere.file("tl")}}}},
         "",
         started,
         ""},
        {"timelines in the data folder",
         {{"timelines", {{"enabled", true}}}},
         "",
         "initialize -4\n",
         "F/Engine: timeline root '" + timelines + "' cannot be written by this user (Read-only file system): refused"},
        {"the database file in the data folder",
         {{"database", {{"type", 2}}}},
         "",
         "initialize -4\n",
         "F/Engine: data directory '" + data.path() +
             "' cannot be written by this user (Read-only file system), and the database file is kept there: "
             "refused"},
        {"a packet capture asked for by a group", nlohmann::json::object(), "", started,
         "E/Group: cannot capture packets of group 'cap' - the folder '" + data.file("capture") +
             "' cannot be made (Read-only file system)",
         capture},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json policy = testPolicy(data.path(), {{"database", {{"type", 0}}}});
        policy.merge_patch(c.patch);
        const std::string policyFile = elsewhere.file("policy.json");
        std::ofstream(policyFile) << policy.dump();
        const std::string arguments =
            std::string("run ").append(shellQuote(policyFile)).append(c.group.empty() ? "" : " ").append(c.group.empty() ? "" : shellQuote(c.group));
        EXPECT_EQ(c.output, runReadOnly(c.environment, testpaths::kTestHostProgram, arguments, &status));
        const std::string log = testsupport::readFile(elsewhere.file("host.log"));
        if (c.output == started) {
            EXPECT_EQ(std::string::npos, log.find(" F/")) << log;
        }
        if (!c.line.empty()) {
            EXPECT_NE(std::string::npos, log.find(c.line)) << log;
        }
    }
}

}  // namespace
}  // namespace testhost
