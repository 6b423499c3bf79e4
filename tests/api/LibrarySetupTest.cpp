/*
 * Checks the process-wide set-up and tear-down pair, initGlobals and deinitGlobals, mostly through
 * the logger that processLogger hands out between the two calls. Where environment switches
 * matter, a test sets them before initGlobals, which takes them up, and then looks at the logger's
 * state or at what reached standard error. The fixture tears the globals down and clears the
 * variables after each test, so a logger or switch does not carry over into the next one.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "api/LibrarySetup.h"
#include "foundation/ConsoleLogger.h"
#include "foundation/Logger.h"
#include "foundation/TaskExecutor.h"

namespace {

// A test that sets a further variable needs it listed here, or the value stays in the process
// environment for the tests that follow.
constexpr const char* kSwitches[] = {"ONDRIX_LOG_LEVEL", "ONDRIX_LOG_SYSLOG", "ONDRIX_TRACK_TE_OPERATIONS",
                                     "ONDRIX_LOG_USE_COLORS"};

class LibrarySetupTest : public ::testing::Test {
protected:
    void SetUp() override { clearSwitches(); }
    // Runs even when an ASSERT left the test early, and often after the test has already torn
    // down, so it relies on a repeated deinitGlobals being harmless.
    void TearDown() override {
        deinitGlobals();
        clearSwitches();
        // The tracking flag is static and outlives deinitGlobals, so it is reset by hand.
        TaskExecutor::setOperationTracking(false);
    }
    static void clearSwitches() {
        for (const char* name : kSwitches) {
            unsetenv(name);
        }
    }
};

TEST_F(LibrarySetupTest, LoggingSwitchesFromTheEnvironment) {
    struct Case {
        const char* level;   // null: unset
        const char* syslog;  // null: unset
        std::int32_t expectedLevel;
        bool expectedSyslog;
    };
    // Levels outside the accepted range, 7 and -1, and the empty text give the default 3, while
    // "letters" reads as 0. For syslog, "yes" and "Y" switch it on; "1" and "true" do not.
    const Case cases[] = {
        {nullptr, nullptr, 3, false}, {"2", "yes", 2, true}, {"letters", "Y", 0, true}, {"7", "1", 3, false},
        {"-1", "true", 3, false},     {"", "", 3, false},    {"4", "no", 4, false},     {"0", nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << (c.level != nullptr ? c.level : "(unset)") << ", syslog "
                                        << (c.syslog != nullptr ? c.syslog : "(unset)"));
        // A null column must mean unset: without this the last row would still see "no" from the
        // row before it.
        clearSwitches();
        if (c.level != nullptr) {
            setenv("ONDRIX_LOG_LEVEL", c.level, 1);
        }
        if (c.syslog != nullptr) {
            setenv("ONDRIX_LOG_SYSLOG", c.syslog, 1);
        }
        ASSERT_TRUE(initGlobals());
        ILogger* logger = processLogger();
        ASSERT_NE(logger, nullptr);
        EXPECT_NE(dynamic_cast<ConsoleLogger*>(logger), nullptr);
        EXPECT_TRUE(logger->isEnabled());
        EXPECT_EQ(logger->getLevel(), c.expectedLevel);
        EXPECT_EQ(logger->isSyslogEnabled(), c.expectedSyslog);
        deinitGlobals();
        EXPECT_EQ(processLogger(), nullptr);
    }
}

TEST_F(LibrarySetupTest, SetUpRunsOnceUntilTheTearDown) {
    ASSERT_TRUE(initGlobals());
    ILogger* first = processLogger();
    // Moves the level off its default, so that a second set-up which rebuilt or reconfigured the
    // logger would show.
    first->setLevel(ILogger::kDebug);
    ASSERT_TRUE(initGlobals());
    EXPECT_EQ(processLogger(), first);
    EXPECT_EQ(first->getLevel(), ILogger::kDebug) << "the second set-up changed nothing";

    deinitGlobals();
    deinitGlobals();
    EXPECT_EQ(processLogger(), nullptr);
    ASSERT_TRUE(initGlobals());
    ASSERT_NE(processLogger(), nullptr);
    EXPECT_EQ(processLogger()->getLevel(), ILogger::kInfo);
}

TEST_F(LibrarySetupTest, ConcurrentSetUpsBuildOneLogger) {
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    ILogger* seen[4] = {};
    std::thread threads[4];
    for (int k = 0; k < 4; ++k) {
        threads[k] = std::thread([&seen, k] {
            if (initGlobals()) {
                seen[k] = processLogger();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (ILogger* logger : seen) {
        EXPECT_NE(logger, nullptr);
        EXPECT_EQ(logger, seen[0]);
    }
}

// Standard error redirected to an in-memory file while in scope.
class CapturedStderr {
public:
    // The members initialise in declaration order, so saved_ duplicates the real standard error
    // before dup2 replaces it.
    CapturedStderr() : file_(memfd_create("stderr", MFD_CLOEXEC)), saved_(dup(STDERR_FILENO)) {
        dup2(file_, STDERR_FILENO);
    }
    ~CapturedStderr() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(file_);
    }
    std::string contents() const {
        std::string text;
        char chunk[4096];
        // Descriptors made by dup2 share one file offset, so pread with its own offset reads
        // without moving the position for writes.
        for (off_t offset = 0;;) {
            const ssize_t n = pread(file_, chunk, sizeof(chunk), offset);
            if (n <= 0) {
                return text;
            }
            text.append(chunk, static_cast<std::size_t>(n));
            offset += n;
        }
    }

private:
    int file_;
    int saved_;
};

TEST_F(LibrarySetupTest, OperationTrackingSwitchWarns) {
    const std::string warning =
        "W/====OndrixInterface====: TaskExecutor tracking operations is enabled - performance may be degraded\n";
    for (const char* value : {"yes", "0"}) {
        SCOPED_TRACE(value);
        setenv("ONDRIX_TRACK_TE_OPERATIONS", value, 1);
        // The expected line is compared as plain text, so colours are switched off.
        setenv("ONDRIX_LOG_USE_COLORS", "n", 1);
        std::string text;
        {
            CapturedStderr captured;
            ASSERT_TRUE(initGlobals());
            // The tear-down writes the queued lines before it returns.
            deinitGlobals();
            text = captured.contents();
        }
        const bool on = value[0] == 'y';
        EXPECT_EQ(TaskExecutor::operationTracking(), on);
        EXPECT_EQ(text.find(warning) != std::string::npos, on) << text;
    }
}

}  // namespace
