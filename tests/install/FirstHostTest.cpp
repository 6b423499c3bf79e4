// "Your first host" of docs/host-guide.md, done as a newcomer does it: this
// build installed with `cmake --install` into a prefix of the test's own,
// docs/first-host.c compiled with pkg-config's flags, the identity, group key
// and tone made by the guide's own commands, then a listener and a sender on
// a loopback of the test's own. python3 judges what the listener heard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/NetworkNamespace.h"
#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"
#include "support/TestPaths.h"
#include "support/WaitLimits.h"

extern char** environ;

namespace {

using testsupport::runShell;
using testsupport::shellQuote;
using Clock = std::chrono::steady_clock;

// The lines of the guide's "<!-- first-host: NAME -->" shell block.
std::vector<std::string> guideBlock(const std::string& name) {
    std::ifstream in(testpaths::kHostGuide);
    std::vector<std::string> lines;
    std::string line;
    bool marked = false;
    while (std::getline(in, line)) {
        if (line == "<!-- first-host: " + name + " -->") {
            marked = true;
        } else if (marked && line == "```sh") {
            while (std::getline(in, line) && line != "```") {
                lines.push_back(line);
            }
            break;
        }
    }
    return lines;
}

// The line of `lines` that starts with `start`, its trailing comment cut;
// empty (with a failure) when there is none.
std::string lineStarting(const std::vector<std::string>& lines, const std::string& start) {
    for (const std::string& line : lines) {
        if (line.rfind(start, 0) == 0) {
            return std::regex_replace(line, std::regex("\\s+#.*$"), "");
        }
    }
    ADD_FAILURE() << "the guide has no command starting with \"" << start << "\"";
    return "";
}

// A program run through the shell whose standard output and error the test
// reads line by line; ended (SIGTERM, then reaped) if still running when it
// goes.
class HostProcess {
public:
    explicit HostProcess(const std::string& command) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        if (posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        out_ = pipe[0];
    }
    ~HostProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Reads until a line holds `text` (true) or the output ends or the hang
    // limit passes (false).
    bool waitForLine(const std::string& text) {
        const Clock::time_point deadline = Clock::now() + testsupport::kHangLimit;
        while (output_.find(text) == std::string::npos) {
            if (!readSome(deadline)) {
                return false;
            }
        }
        return true;
    }

    // Reads the rest of the output and reaps the program: its exit status,
    // -1 when it did not end within the hang limit.
    int finish() {
        const Clock::time_point deadline = Clock::now() + testsupport::kHangLimit;
        while (readSome(deadline)) {
        }
        if (pid_ <= 0 || Clock::now() >= deadline) {
            return -1;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& output() const { return output_; }

private:
    // False at the end of the output or past `deadline`.
    bool readSome(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wanted{out_, POLLIN, 0};
        if (out_ < 0 || left <= 0 || ::poll(&wanted, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof(chunk));
        if (n <= 0) {
            return false;
        }
        output_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

class FirstHostTest : public ::testing::Test {
protected:
    // Installs the build and makes the first host's folder by the guide's
    // commands, once for the suite.
    static void SetUpTestSuite() {
        work_ = new testsupport::ScopedTempDir;
        prefix_ = work_->file("prefix");
        hosts_ = work_->file("first");
        install_ = runShell(shellQuote(testpaths::kCmakeProgram) + " --install " + shellQuote(testpaths::kBuildDir) +
                            " --prefix " + shellQuote(prefix_) + " 2>&1");
        std::filesystem::create_directories(hosts_);
        std::filesystem::copy_file(testpaths::kFirstHostSource, hosts_ + "/first-host.c");
        // The commands that make the program and its files, as the guide
        // gives them; a sanitizer build's host carries the sanitizer too.
        const std::vector<std::string> steps = guideBlock("make");
        for (const char* start : {"cc ", "openssl req ", "(umask 077; openssl rand ", "sox "}) {
            std::string command = lineStarting(steps, start);
            if (command.rfind("cc ", 0) == 0) {
                command += std::string(" ") + testpaths::kHostBuildFlags;
            }
            made_.push_back(runShell(inHosts(command) + " 2>&1"));
            made_.back().output = command + "\n" + made_.back().output;
        }
    }
    static void TearDownTestSuite() {
        delete work_;
        work_ = nullptr;
    }

    // `command` run in the hosts' folder with the installed library in the
    // paths the guide sets.
    static std::string inHosts(const std::string& command) {
        return "cd " + shellQuote(hosts_) + " && PKG_CONFIG_PATH=" + shellQuote(prefix_ + "/lib/pkgconfig") +
               " LD_LIBRARY_PATH=" + shellQuote(prefix_ + "/lib") + " && export PKG_CONFIG_PATH LD_LIBRARY_PATH && " +
               command;
    }

    static testsupport::ScopedTempDir* work_;
    static std::string prefix_;
    static std::string hosts_;
    static testsupport::ShellResult install_;
    static std::vector<testsupport::ShellResult> made_;
};

testsupport::ScopedTempDir* FirstHostTest::work_ = nullptr;
std::string FirstHostTest::prefix_;
std::string FirstHostTest::hosts_;
testsupport::ShellResult FirstHostTest::install_;
std::vector<testsupport::ShellResult> FirstHostTest::made_;

TEST_F(FirstHostTest, InstallsTheLibraryTheHeaderAndAPkgConfigFileWithoutRunPaths) {
    ASSERT_EQ(install_.exitCode, 0) << install_.output;
    for (const char* file : {"lib/libondrix.so", "include/ondrix/ondrix.h", "lib/pkgconfig/ondrix.pc", "bin/ocstool"}) {
        EXPECT_TRUE(std::filesystem::exists(prefix_ + "/" + file)) << file;
    }
    // Nothing else: no layer library, no internal header.
    const std::regex installable(
        "bin/ocstool|include/ondrix/ondrix\\.h|lib/pkgconfig/ondrix\\.pc|lib/libondrix\\.so[.0-9]*");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix_)) {
        if (!entry.is_directory()) {
            const std::string file = std::filesystem::relative(entry.path(), prefix_).string();
            EXPECT_TRUE(std::regex_match(file, installable)) << file;
        }
    }

    const testsupport::ShellResult flags = runShell(inHosts("pkg-config --cflags --libs ondrix 2>&1"));
    EXPECT_EQ(flags.exitCode, 0) << flags.output;
    EXPECT_EQ(std::regex_replace(flags.output, std::regex("\\s+$"), ""),
              "-I" + prefix_ + "/include -L" + prefix_ + "/lib -londrix");

    for (const char* file : {"lib/libondrix.so", "bin/ocstool"}) {
        const testsupport::ShellResult dynamic = runShell("readelf -d " + shellQuote(prefix_ + "/" + file) + " 2>&1");
        EXPECT_EQ(dynamic.exitCode, 0) << dynamic.output;
        EXPECT_EQ(dynamic.output.find("PATH"), std::string::npos) << file << "\n" << dynamic.output;
    }
}

TEST_F(FirstHostTest, TheGuidesListenerHearsTheTonesItsSenderTransmits) {
    ASSERT_EQ(install_.exitCode, 0) << install_.output;
    for (const testsupport::ShellResult& step : made_) {
        ASSERT_EQ(step.exitCode, 0) << step.output;
    }
    const std::vector<std::string> run = guideBlock("run");
    const std::string listen = lineStarting(run, "./first-host listen");
    const std::string send = lineStarting(run, "./first-host send");

    std::string heardOutput;
    std::string sentOutput;
    int listened = -1;
    int sent = -1;
    // The guide's fixed ports, on a loopback no other test uses; where
    // network namespaces are not allowed, on the machine's own.
    const auto talk = [&] {
        HostProcess listener(inHosts("exec " + listen));
        if (listener.waitForLine("waiting for a talker")) {
            HostProcess sender(inHosts("exec " + send));
            sent = sender.finish();
            sentOutput = sender.output();
        }
        listened = listener.finish();
        heardOutput = listener.output();
    };
    if (!testsupport::runInNetworkNamespace("true", talk).empty()) {
        talk();
    }
    ASSERT_EQ(sent, 0) << sentOutput << heardOutput;
    ASSERT_EQ(listened, 0) << heardOutput;
    EXPECT_NE(heardOutput.find("\"alias\":\"first-host\""), std::string::npos) << heardOutput;
    EXPECT_NE(sentOutput.find("transmission ended 'first' {\"groupTxDetail\":{\"id\":\"first\",\"localPriority\":0,"
                              "\"status\":2"),
              std::string::npos)
        << sentOutput;

    // How long the 10 ms blocks above -40 dBFS last, their level, and the
    // share of their power at the tone's frequency and at one beside it,
    // in 100 ms windows (packet loss concealment may shift the phase).
    const std::string judge =
        "import json, math, struct, sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "s = [v / 32768 for v in struct.unpack('<%dh' % (len(data) // 2), data[:len(data) // 2 * 2])]\n"
        "loud = [s[i:i + 160] for i in range(0, len(s) - 159, 160)\n"
        "        if math.sqrt(sum(v * v for v in s[i:i + 160]) / 160) > 0.01]\n"
        "x = [v for block in loud for v in block]\n"
        "def share(w, hz):\n"
        "    p = sum(v * v for v in w) / len(w)\n"
        "    re = sum(v * math.cos(2 * math.pi * hz * k / 16000) for k, v in enumerate(w))\n"
        "    im = sum(v * math.sin(2 * math.pi * hz * k / 16000) for k, v in enumerate(w))\n"
        "    return 2 * (re * re + im * im) / len(w) ** 2 / p if p > 0 else 0\n"
        "windows = [x[i:i + 1600] for i in range(0, len(x) - 1599, 1600)]\n"
        "mean = lambda hz: sum(share(w, hz) for w in windows) / max(len(windows), 1)\n"
        "print(json.dumps({'seconds': len(x) / 16000, 'rms': math.sqrt(sum(v * v for v in x) / max(len(x), 1)),\n"
        "                  'tone': mean(1000), 'beside': mean(1200)}))\n";
    const testsupport::ShellResult judged =
        runShell("python3 -c " + shellQuote(judge) + " " + shellQuote(hosts_ + "/heard.raw") + " 2>&1");
    const nlohmann::json heard = nlohmann::json::parse(judged.output, nullptr, false);
    ASSERT_TRUE(heard.is_object()) << judged.output;
    // The guide's tone: 3 s of 1000 Hz at half of full scale (RMS 0.354).
    EXPECT_NEAR(heard["seconds"].get<double>(), 3.0, 0.3) << heard;
    EXPECT_GT(heard["tone"].get<double>(), 0.8) << heard;
    EXPECT_LT(heard["beside"].get<double>(), 0.05) << heard;
    EXPECT_GT(heard["rms"].get<double>(), 0.354 / 2) << heard;
    EXPECT_LT(heard["rms"].get<double>(), 0.354 * 2) << heard;

    // Each side kept its talk spurt on its timeline, as a WAVE file the
    // report names.
    for (const auto& [role, output] : {std::pair{"listen", heardOutput}, std::pair{"send", sentOutput}}) {
        const std::string folder = hosts_ + "/" + role + "-data/timelines/first";
        std::vector<std::string> waves;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() == ".wav") {
                waves.push_back(entry.path().string());
            }
        }
        ASSERT_EQ(waves.size(), 1u) << folder;
        EXPECT_NE(output.find("\"uri\":\"file://" + waves[0] + "\""), std::string::npos) << output;
        EXPECT_NE(output.find("\"success\":true"), std::string::npos) << output;
    }
}

}  // namespace
