// Library set-up through its exports: the globals it builds once, the
// switches it reads, the logging exports, the host log hand-over before the
// engine exists, and the standard descriptors it reopens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api/GlobalVars.h"
#include "api/LibrarySetup.h"
#include "api/LoggingHook.h"
#include "certstore/CertStore.h"
#include "crypto/CaCache.h"
#include "group/ArgumentLog.h"
#include "foundation/ConsoleLogger.h"
#include "foundation/Logger.h"
#include "foundation/RecordingLogger.h"
#include "group/RtpTrafficLog.h"

namespace {

using testsupport::RecordingLogger;

// Drives the library's set-up and tear-down inside the test process and checks the process-wide
// state each one leaves behind. Switches go into the environment before ondrixWin32LibraryInit,
// because set-up is what reads them, and the fixture clears the names listed here around each test
// so that no value leaks into the next. Tests of console text point the logger at a memory file
// after set-up and read it after tear-down. The closed-descriptor test does its set-up in a forked
// child, which reports through its exit code.
constexpr const char* kSwitches[] = {"ONDRIX_LOG_LEVEL",           "ONDRIX_LOG_SYSLOG",
                                     "ONDRIX_LOG_ARGS_CLASSES",    "ONDRIX_LOG_ALL_TRAFFIC",
                                     "ONDRIX_TRACK_TE_OPERATIONS", "ONDRIX_TRUSTED_ROOT_CERTIFICATE_LOCATIONS",
                                     "ONDRIX_LOG_USE_COLORS"};

// Reads what the library logger wrote to its console, once the tear-down
// has flushed it.
class ConsoleCapture {
public:
    // This object owns the descriptor and the logger only borrows it. Tests therefore tear the
    // library down themselves while the capture is in scope, as the fixture's TearDown runs after
    // their locals are gone.
    ConsoleCapture() : fd_(memfd_create("console", MFD_CLOEXEC)) {}
    ~ConsoleCapture() { close(fd_); }
    int fd() const { return fd_; }
    std::string text() const {
        std::string out;
        char chunk[4096];
        // Reading by explicit offset leaves the descriptor's own file position alone, so a read
        // does not disturb the writer. A text of 5000 bytes would come as 4096, then 904, and the
        // following 0 ends the loop. An error ends it too, with what was read so far.
        for (off_t at = 0;;) {
            const ssize_t n = pread(fd_, chunk, sizeof(chunk), at);
            if (n <= 0) {
                return out;
            }
            out.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    int fd_;
};

// Neither locked nor cleared by the fixture, so a test that checks it has to empty it first.
std::vector<std::string> gHostLines;
void hostCallback(int32_t /*level*/, const char* /*tag*/, const char* message) {
    gHostLines.push_back(message);
}

class LibraryExportsTest : public ::testing::Test {
protected:
    // Set-up of the library is left to each test, since some call exports before it or set
    // switches for it.
    void SetUp() override { clearSwitches(); }
    void TearDown() override {
        // Also covers a test that a failed ASSERT ended early. After a test's own tear-down this
        // second call does nothing.
        ondrixWin32LibraryDeinit();
        clearSwitches();
    }
    static void clearSwitches() {
        for (const char* name : kSwitches) {
            unsetenv(name);
        }
    }
};

TEST_F(LibraryExportsTest, ASecondInitChangesNothing) {
    ASSERT_EQ(ondrixWin32LibraryInit(), 1);
    GlobalVars* globals = globalVars();
    ASSERT_NE(globals, nullptr);
    void* logger = ondrixGetLoggerNative();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger, processLogger());
    CertStore* store = globals->certStore.get();
    ASSERT_NE(store, nullptr);
    // Set-up creates the store but does not load it.
    EXPECT_FALSE(store->isLoaded());
    EXPECT_EQ(globals->runState, rsStopped);
    EXPECT_TRUE(ProcessFlags::libraryReady);
    EXPECT_TRUE(ProcessFlags::notificationsEnabled);
    EXPECT_FALSE(ProcessFlags::busy);
    // Level 4 differs from the 3 a fresh logger starts with, so a second init that rebuilt or
    // reset the logger would show in the level check below.
    ASSERT_EQ(ondrixSetLogLevel(4), 0);

    ASSERT_EQ(ondrixWin32LibraryInit(), 1);
    EXPECT_EQ(globalVars(), globals);
    EXPECT_EQ(ondrixGetLoggerNative(), logger);
    EXPECT_EQ(globalVars()->certStore.get(), store);
    EXPECT_EQ(processLogger()->getLevel(), 4);

    EXPECT_EQ(ondrixWin32LibraryDeinit(), 1);
    EXPECT_EQ(ondrixGetLoggerNative(), nullptr);
    EXPECT_EQ(globalVars(), nullptr);
    EXPECT_TRUE(ProcessFlags::quiet);
    EXPECT_FALSE(ProcessFlags::busy);
    EXPECT_EQ(ondrixWin32LibraryDeinit(), 1) << "a second tear-down does nothing";

    ASSERT_EQ(ondrixWin32LibraryInit(), 1);
    // Checked only against null: a new object may get the address of the old one, so comparing the
    // pointers would prove nothing.
    EXPECT_NE(globalVars(), nullptr);
    EXPECT_FALSE(ProcessFlags::quiet);
    EXPECT_EQ(processLogger()->getLevel(), 3) << "built afresh";
}

TEST_F(LibraryExportsTest, SwitchesFromTheEnvironment) {
    struct Case {
        const char* argsClasses;  // null: unset
        const char* allTraffic;   // null: unset
        std::string expectedClasses;
        // The answer for "Group" alone. "[group][Bridge]" enables it despite the different case,
        // "[*]" does so without naming it, and "[Bridge]" does not.
        bool groupArgumentsLogged;
        bool expectedAllTraffic;
    };
    // Every set-up reads the switches again.
    const Case cases[] = {
        {nullptr, nullptr, "", false, false},
        {"[group][Bridge]", "yes", "[GROUP][BRIDGE]", true, true},
        {"[*]", "1", "[*]", true, true},
        {"[Bridge]", nullptr, "[BRIDGE]", false, false},
        {"", "no", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argsClasses != nullptr ? c.argsClasses : "(unset)");
        // Without this the "1" of the "[*]" case would still be set in the next one, which leaves
        // the traffic switch unset and expects false.
        clearSwitches();
        if (c.argsClasses != nullptr) {
            setenv("ONDRIX_LOG_ARGS_CLASSES", c.argsClasses, 1);
        }
        if (c.allTraffic != nullptr) {
            setenv("ONDRIX_LOG_ALL_TRAFFIC", c.allTraffic, 1);
        }
        ASSERT_EQ(ondrixWin32LibraryInit(), 1);
        EXPECT_EQ(ArgumentLog::enabledClasses(), c.expectedClasses);
        EXPECT_EQ(ArgumentLog::isLogArgClassEnabled("Group"), c.groupArgumentsLogged);
        EXPECT_EQ(Rtp::trafficLogging(), c.expectedAllTraffic);
        // Needed in each round: an init on a library that is already set up changes nothing, so
        // the next case would see the old switches.
        ondrixWin32LibraryDeinit();
    }
}

TEST_F(LibraryExportsTest, TrustedRootLocationsFromTheEnvironment) {
    ASSERT_EQ(ondrixWin32LibraryInit(), 1);
    // A copy, as it is compared after this set-up has been torn down. Taking the defaults from the
    // library keeps the test independent of what they are.
    const std::vector<std::string> defaults = Crypto::processCaCache().locations();
    ASSERT_FALSE(defaults.empty());
    ondrixWin32LibraryDeinit();

    struct Case {
        const char* value;  // null: unset
        // An empty value counts as unset. Otherwise the value is split at semicolons and empty
        // pieces are dropped, so the four pieces of "/etc/a.pem;;/etc/b;" leave two locations.
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, defaults},
        {"", defaults},
        {"/etc/a.pem;;/etc/b;", {"/etc/a.pem", "/etc/b"}},
        {"ROOT", {"ROOT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr) {
            setenv("ONDRIX_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", c.value, 1);
        } else {
            unsetenv("ONDRIX_TRUSTED_ROOT_CERTIFICATE_LOCATIONS");
        }
        ASSERT_EQ(ondrixWin32LibraryInit(), 1);
        EXPECT_EQ(Crypto::processCaCache().locations(), c.expected);
        ondrixWin32LibraryDeinit();
    }
}

TEST_F(LibraryExportsTest, LogLevelAndSyslogSwitch) {
    EXPECT_EQ(ondrixSetLogLevel(2), 0) << "no logger yet: nothing to change";
    // The range is checked even without a logger, so 5 is refused where 2 was accepted.
    EXPECT_EQ(ondrixSetLogLevel(5), -1);
    EXPECT_EQ(ondrixEnableSyslog(1), 0);

    ASSERT_EQ(ondrixWin32LibraryInit(), 1);
    ILogger* logger = processLogger();
    struct Case {
        int32_t level;
        int32_t result;
        int32_t levelAfter;
    };
    // The cases share one logger and build on each other: 4 is accepted, then 5 and -1 are refused
    // and leave it at 4. The accepted range is 0 to 4.
    const Case cases[] = {{4, 0, 4}, {5, -1, 4}, {-1, -1, 4}, {0, 0, 0}, {3, 0, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(ondrixSetLogLevel(c.level), c.result);
        EXPECT_EQ(logger->getLevel(), c.levelAfter);
    }

    EXPECT_EQ(ondrixEnableSyslog(1), 0);
    EXPECT_TRUE(logger->isSyslogEnabled());
    // Being non-zero is not enough to enable syslog: 2 turns it off, and the call still returns 0.
    EXPECT_EQ(ondrixEnableSyslog(2), 0);
    EXPECT_FALSE(logger->isSyslogEnabled());
    logger->lockSyslogOff();
    // The result stays 0 under the lock, so a caller cannot tell from it that nothing was enabled.
    EXPECT_EQ(ondrixEnableSyslog(1), 0);
    EXPECT_FALSE(logger->isSyslogEnabled()) << "locked off";
}

TEST_F(LibraryExportsTest, LogMsgNeedsAnInitialisedEngine) {
    ASSERT_EQ(ondrixWin32LibraryInit(), 1);
    {
        RecordingLogger lines;
        EXPECT_EQ(ondrixLogMsg(3, "Host", "hello"), -2);
        EXPECT_TRUE(lines.has(ILogger::kWarning, "====OndrixInterface====", "not initialized in ondrixLogMsg"));
        EXPECT_FALSE(lines.mentions("hello"));
    }
    ondrixWin32LibraryDeinit();
    RecordingLogger lines;
    EXPECT_EQ(ondrixLogMsg(3, "Host", "hello"), -2);
    // The missing engine decides the result before the arguments do: a level out of range and null
    // strings also give -2.
    EXPECT_EQ(ondrixLogMsg(9, nullptr, nullptr), -2);
    EXPECT_TRUE(lines.lines().empty()) << "silent once the library is torn down";
}

TEST_F(LibraryExportsTest, TagExtensionFollowsTheTag) {
    EXPECT_EQ(ondrixSetLogTagExtension("-x"), 0) << "no logger yet";
    // Colours are switched off so that the plain text searched for below appears unbroken.
    setenv("ONDRIX_LOG_USE_COLORS", "n", 1);
    ASSERT_EQ(ondrixWin32LibraryInit(), 1);
    ConsoleCapture console;
    libraryLogger()->setConsoleFd(console.fd());

    EXPECT_EQ(ondrixSetLogTagExtension("-ext"), 0);
    LOGI("Tag", "one");
    EXPECT_EQ(ondrixSetLogTagExtension(nullptr), 0);
    LOGI("Tag", "two");
    // Gives the empty string something to remove; otherwise the third line would pass even if ""
    // were ignored.
    ondrixSetLogTagExtension("-again");
    ondrixSetLogTagExtension("");
    LOGI("Tag", "three");
    ondrixWin32LibraryDeinit();

    const std::string text = console.text();
    EXPECT_NE(text.find("I/Tag-ext: one\n"), std::string::npos) << text;
    EXPECT_NE(text.find("I/Tag: two\n"), std::string::npos) << text;
    EXPECT_NE(text.find("I/Tag: three\n"), std::string::npos) << text;
}

// A callback set before the library exists is kept and installed with the
// logger. Before the engine's notification executor exists, lines for the
// host wait in the early list (bounded); removing the callback sends lines
// to the console again and forgets it, and the tear-down drops what waited
// for it.
TEST_F(LibraryExportsTest, HostLogLinesWaitForTheEngine) {
    ASSERT_EQ(libraryLogger(), nullptr);
    EXPECT_EQ(ondrixSetLoggingOutputOverride(hostCallback), 0);
    EXPECT_EQ(OndrixApi::hostLogCallback(), &hostCallback);

    setenv("ONDRIX_LOG_USE_COLORS", "n", 1);
    ASSERT_EQ(ondrixWin32LibraryInit(), 1);
    ConsoleCapture console;
    libraryLogger()->setConsoleFd(console.fd());
    gHostLines.clear();

    // Set-up may log lines of its own, so the counts below are relative to this one.
    const std::size_t keptAtSetUp = OndrixApi::earlyLogLineCount();
    LOGI("Tag", "early one");
    LOGW("Tag", "early two");
    EXPECT_EQ(OndrixApi::earlyLogLineCount(), keptAtSetUp + 2);
    OndrixApi::replayEarlyLogLines();
    EXPECT_EQ(OndrixApi::earlyLogLineCount(), keptAtSetUp + 2) << "kept: still no executor to post to";
    EXPECT_TRUE(gHostLines.empty());

    // The LOGI lines alone offer kMaxEarlyLogLines more on top of those already waiting, so the
    // list must overflow whether or not the debug lines pass the level.
    for (std::size_t k = 0; k < OndrixApi::kMaxEarlyLogLines; ++k) {
        LOGD("Tag", "filler");
        LOGI("Tag", "filler %zu", k);
    }
    EXPECT_EQ(OndrixApi::earlyLogLineCount(), OndrixApi::kMaxEarlyLogLines);

    ASSERT_EQ(ondrixSetLoggingOutputOverride(nullptr), 0);
    LOGI("Tag", "console again");
    ondrixWin32LibraryDeinit();
    EXPECT_EQ(OndrixApi::earlyLogLineCount(), 0u);

    const std::string text = console.text();
    // Lines held for the host must not turn up on the console either.
    EXPECT_EQ(text.find("early one"), std::string::npos);
    EXPECT_NE(text.find("I/Tag: console again\n"), std::string::npos) << text;
    OndrixApi::setHostLogCallback(nullptr);
}

TEST_F(LibraryExportsTest, AttachDetachHandlerReasons) {
    EXPECT_EQ(OndrixApi::libraryAttachDetach(nullptr, OndrixApi::kThreadAttach, nullptr), 1);
    EXPECT_EQ(OndrixApi::libraryAttachDetach(nullptr, OndrixApi::kThreadDetach, nullptr), 1);
    // An unknown reason such as 77 is accepted like the thread reasons, and none of the three
    // builds the globals.
    EXPECT_EQ(OndrixApi::libraryAttachDetach(nullptr, 77, nullptr), 1);
    EXPECT_EQ(globalVars(), nullptr);
    EXPECT_EQ(OndrixApi::libraryAttachDetach(nullptr, OndrixApi::kProcessAttach, nullptr), 1);
    EXPECT_NE(globalVars(), nullptr);
    EXPECT_EQ(OndrixApi::libraryAttachDetach(nullptr, OndrixApi::kProcessDetach, nullptr), 1);
    EXPECT_EQ(globalVars(), nullptr);
    EXPECT_FALSE(ProcessFlags::busy);
}

// A process started with 0-2 closed gets /dev/null there, so the first file
// it opens is not mistaken for standard error.
TEST_F(LibraryExportsTest, ClosedStandardDescriptorsAreReopened) {
    struct stat devNull;
    ASSERT_EQ(stat("/dev/null", &devNull), 0);
    // Closing 0-2 in the test process itself would cut off the runner's output, so a child does
    // it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        if (ondrixWin32LibraryInit() != 1) {
            // The child leaves through _exit, because returning would carry on with the test run
            // in a second process. Its codes name the failed step: 10 for set-up, 20 to 22 for the
            // descriptor, 30 for the last open.
            _exit(10);
        }
        for (int fd = 0; fd <= 2; ++fd) {
            struct stat st;
            // fstat comes first, as st holds nothing usable if it fails. The device number then
            // shows that the descriptor is the null device and not just some open file.
            if (fstat(fd, &st) != 0 || st.st_rdev != devNull.st_rdev || !S_ISCHR(st.st_mode)) {
                _exit(20 + fd);
            }
        }
        // open returns the lowest free number, so anything above 2 proves that 0-2 are all taken.
        const int next = open("/dev/null", O_RDONLY);
        _exit(next > 2 ? 0 : 30);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before the status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
