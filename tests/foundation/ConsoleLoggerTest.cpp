/*
 * Drives a real `ConsoleLogger` and checks the exact bytes that reach its descriptors: an
 * in-memory file, a pseudo-terminal, a pipe or an override callback. Logging calls queue lines
 * that the logger's executor writes later, so the tests wait for that executor, or call `disable`,
 * `flush` or the destructor, before they read the output. Override lines are delivered during the
 * logging call and need no wait. Gates that block the executor, slow readers and bursts of threads
 * bring about full queues and races on purpose. The descriptors outlive the loggers that write to
 * them, because a logger may still write queued lines while it is destroyed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>
#include <poll.h>
#include <regex.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ConsoleLogger.h"
#include "foundation/ExecutorTestSupport.h"
#include "foundation/StringUtils.h"
#include "platform/Thread.h"

namespace {

using namespace std::chrono_literals;
using testsupport::escapeRegex;
using testsupport::fullMatch;
using testsupport::Gate;
using testsupport::waitUntil;

// An in-memory file standing in for the console (not a terminal).
class MemoryFile {
public:
    // A memfd is a regular file without a path, so isatty is false for it and the logger leaves
    // out colours even when they are enabled.
    MemoryFile() : fd_(memfd_create("console", MFD_CLOEXEC)) {}
    // The logger is handed the bare descriptor number, so declare the file before the logger:
    // locals are destroyed in reverse order, and the logger's last lines still find it open.
    ~MemoryFile() { close(fd_); }
    int fd() const { return fd_; }

    // Reads with pread at an offset of its own. The logger's writes move the descriptor's shared
    // offset, so a plain read would start at the end of the text, and rewinding would make later
    // writes overwrite earlier lines.
    std::string contents() const {
        std::string text;
        char chunk[65536];
        off_t offset = 0;
        for (;;) {
            const ssize_t n = pread(fd_, chunk, sizeof(chunk), offset);
            // Zero means the end of the file and a negative value an error; both return what was
            // gathered so far.
            if (n <= 0) {
                return text;
            }
            text.append(chunk, static_cast<std::size_t>(n));
            offset += n;
        }
    }

    // Splits at newlines and leaves them out. Text after the last newline is not returned: "a\nb"
    // gives just "a", so a line counts once it is complete.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string text = contents();
        std::size_t from = 0;
        for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
            out.push_back(text.substr(from, nl - from));
        }
        return out;
    }

private:
    int fd_;
};

// Saves the logger switches of the environment and clears them, so every
// test starts from the defaults.
class ConsoleLoggerTest : public ::testing::Test {
protected:
    // Runs before the test body constructs its logger, so a developer's own settings can't change
    // the default level, colours or emoji the tests count on.
    void SetUp() override {
        for (const char* name : kSwitches) {
            unsetenv(name);
        }
    }
    // Leaves the switches unset, so that nothing a test sets reaches the next one in the same
    // process.
    void TearDown() override {
        for (const char* name : kSwitches) {
            unsetenv(name);
        }
    }

    // Waits until the "logger" thread has written everything queued.
    static bool written(ConsoleLogger& logger) {
        // Lines are written by the executor, so the console may still lack the newest ones just
        // after a logging call. Assert the result before reading: false means the wait ended with
        // work still pending.
        return waitUntil([&] { return logger.executor().isIdle(); });
    }

    // A switch that is not listed here would leak from the surrounding environment into each test.
    static constexpr const char* kSwitches[] = {"ONDRIX_LOG_LEVEL", "ONDRIX_LOG_USE_COLORS", "ONDRIX_LOG_USE_EMOJI"};
};

// Call it on the thread that logs, since it puts the caller's thread id in the text. `%16s` pads
// short names on the left to 16 characters and does not cut longer ones: "twenty-char-name-xyz"
// appears with all its 20 characters.
std::string expectedBracket(const char* threadName) {
    char text[128];
    std::snprintf(text, sizeof(text), "[%d/0x%08x-%16s]", getpid(), platform::currentThreadId(), threadName);
    return text;
}

TEST_F(ConsoleLoggerTest, PrefixShowsTimeProcessThreadLevelTagAndExtension) {
    MemoryFile console;
    ConsoleLogger logger("ondrix-test");
    logger.setConsoleFd(console.fd());
    logger.setColorsEnabled(false);
    logger.setTagExtension("-x");

    struct Logged {
        std::string bracket;
        char letter;
    };
    std::vector<Logged> expected;
    std::thread unnamed([&] {
        // Built on the logging thread because the bracket holds that thread's id.
        expected.push_back({expectedBracket(""), 'I'});
        logger.i("Engine", "hello %d", 1);
        // The default level is 3, info, so this line must not appear; the count of two lines below
        // proves it.
        logger.d("Engine", "hidden at level 3");
    });
    // Joined before the second thread starts, which fixes the order of the two lines and lets both
    // threads use `expected` without a lock.
    unnamed.join();
    std::thread named([&] {
        PlatformSetThreadName("twenty-char-name-xyz");
        expected.push_back({expectedBracket("twenty-char-name-xyz"), 'W'});
        logger.w("Engine", "hello %d", 2);
    });
    named.join();
    ASSERT_TRUE(written(logger));

    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        // The bracket goes through `escapeRegex` because its square brackets would otherwise form
        // a character class. The message number is `k + 1`: the first line says "hello 1", the
        // second "hello 2".
        const std::string whole = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} " +
                                  escapeRegex(expected[k].bracket) + " " + expected[k].letter + "/Engine-x: hello " +
                                  std::to_string(k + 1);
        EXPECT_TRUE(fullMatch(lines[k], whole)) << lines[k];
    }
    EXPECT_NE(lines[0].find("-" + std::string(16, ' ') + "] I/"), std::string::npos) << "16 spaces for no name";

    // A null extension removes the earlier "-x", so the tag is followed directly by the colon.
    logger.setTagExtension(nullptr);
    logger.f("Tag", "no extension");
    ASSERT_TRUE(written(logger));
    EXPECT_NE(console.contents().find("] F/Tag: no extension\n"), std::string::npos) << console.contents();
}

// Lines from several threads, whose names and the tag extension change
// between lines and whose messages outgrow any buffer reused across lines,
// equal byte for byte the line printf makes from the prefix format, the
// time fields taken from the line itself.
TEST_F(ConsoleLoggerTest, LinesEqualTheirFormatWhileNamesExtensionsAndLengthsChange) {
    MemoryFile console;
    ConsoleLogger logger("ondrix-test");
    logger.setConsoleFd(console.fd());
    logger.setColorsEnabled(false);

    constexpr int kThreads = 3;
    constexpr int kRounds = 40;
    // Sized before the threads start. Each thread appends only to its own inner vector, so the
    // outer one never moves while they run.
    std::vector<std::vector<std::string>> expected(kThreads);
    std::mutex extensionOrder;  // an extension change and the lines that show it stay together
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string tag = "T" + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                std::string name;
                // Renames the thread in rounds 3, 10, 17 and so on. The precision `round % 3 * 9`
                // varies the length: round 3 adds nothing and gives "worker-0-3" with 10
                // characters, round 10 adds nine and gives 20, so names fall on both sides of the
                // 16-character padding.
                if (round % 7 == 3) {
                    char made[64];
                    std::snprintf(made, sizeof(made), "worker-%d-%d%.*s", t, round, round % 3 * 9, "nnnnnnnnnnnnnnnnnn");
                    name = made;
                    PlatformSetThreadName(name.c_str());
                } else {
                    // In the other rounds the name in force is read back: the thread's initial one
                    // until round 3, afterwards the one set last.
                    char current[1024];
                    PlatformGetThreadName(current, sizeof(current));
                    name = current;
                }
                // Lengths rise by 97 a round and wrap at 900: thread 0 goes from 873 in round 9 to
                // 70 in round 10. A short line after a long one shows whether the tail of a reused
                // buffer gets into the output.
                const std::string message(static_cast<std::size_t>((round * 97 + t * 31) % 900), 'a' + t);
                // The extension belongs to the shared logger, not to the thread. Without the lock
                // another thread could change it between `setTagExtension` and the logging call,
                // and the expected text would be wrong.
                std::lock_guard<std::mutex> lock(extensionOrder);
                const char* const extensions[] = {"", "#1", "#2", "#3", "#4"};
                const std::string extension = extensions[round % 5];
                logger.setTagExtension(extension.c_str());
                char head[256];
                std::snprintf(head, sizeof(head), " [%d/0x%08x-%16s] %s/%s%s: ", getpid(), platform::currentThreadId(),
                              name.c_str(), "W", tag.c_str(), extension.c_str());
                expected[t].push_back(head + std::to_string(round) + " " + message);
                logger.w(tag.c_str(), "%d %s", round, message.c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(written(logger));

    // The threads' lines interleave freely on the console, but each thread's own lines must keep
    // their order. `next[t]` is the index of the line expected next from thread `t`.
    std::vector<std::size_t> next(kThreads, 0);
    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRounds));
    for (const std::string& line : lines) {
        ASSERT_GT(line.size(), 23u);
        // "YYYY-MM-DD HH:MM:SS.mmm" takes 23 characters; the expected text starts with the space
        // after it.
        const std::string time = line.substr(0, 23);
        int year, month, day, hour, minute, second, millisecond;
        ASSERT_EQ(std::sscanf(time.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d", &year, &month, &day, &hour, &minute,
                              &second, &millisecond),
                  7)
            << line;
        char printed[32];
        // Scanning accepts a field without its leading zero, printing does not produce one: "9:05"
        // would be read without complaint but come back as "09:05" and differ.
        std::snprintf(printed, sizeof(printed), "%4d-%02d-%02d %02d:%02d:%02d.%03d", year, month, day, hour, minute,
                      second, millisecond);
        EXPECT_EQ(time, printed);
        const std::size_t tagAt = line.find("] W/T");
        ASSERT_NE(tagAt, std::string::npos) << line;
        // "] W/T" is five characters long, so the digit after it is the thread number. One digit
        // is enough while `kThreads` stays below ten.
        const int t = line[tagAt + 5] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_LT(next[t], expected[t].size());
        EXPECT_EQ(line.substr(23), expected[t][next[t]]) << "thread " << t << " line " << next[t];
        ++next[t];
    }
}

TEST_F(ConsoleLoggerTest, LevelsFilterAndCarryTheirLetters) {
    MemoryFile console;
    ConsoleLogger logger("ondrix-test");
    logger.setConsoleFd(console.fd());
    logger.setColorsEnabled(false);
    EXPECT_EQ(logger.getLevel(), ILogger::kInfo);
    // Everything is queued while the level keeps changing, so the test also shows that the level
    // in force at the call decides, not the one at the time of writing.
    for (std::int32_t level = ILogger::kFatal; level <= ILogger::kDebug; ++level) {
        logger.setLevel(level);
        logger.f("T", "level %d", level);
        logger.e("T", "level %d", level);
        logger.w("T", "level %d", level);
        logger.i("T", "level %d", level);
        logger.d("T", "level %d", level);
    }
    ASSERT_TRUE(written(logger));
    std::string letters;
    for (const std::string& line : console.lines()) {
        const std::size_t at = line.find("] ");
        ASSERT_NE(at, std::string::npos);
        // Collects two characters a line, the level letter and the level number that ends the
        // message. Level 0 gives "F0", level 1 "F1E1", up to five pairs at level 4.
        letters += line[at + 2];
        letters += line.back();
    }
    EXPECT_EQ(letters, "F0F1E1F2E2W2F3E3W3I3F4E4W4I4D4");

    // Disabling goes further than the lowest level, which still lets fatal lines through.
    logger.disable();
    EXPECT_FALSE(logger.isLoggable(ILogger::kFatal));
}

TEST_F(ConsoleLoggerTest, EnvironmentSwitches) {
    struct Case {
        const char* name;
        const char* value;
        std::int32_t level;
        bool colors;
        bool emoji;
    };
    // Levels outside 0 to 4, such as "9" and "-1", fall back to the default 3, as does an empty
    // value. Text that is not a whole number, "x" or "2x", and the overflowing "99999999999" give
    // 0, while a leading space is accepted. For the two flags "yes" and "Y" mean on, "true", "n"
    // and "1" mean off, and an empty value keeps the default: colours on, emoji off.
    const Case cases[] = {
        {"ONDRIX_LOG_LEVEL", nullptr, 3, true, false},       {"ONDRIX_LOG_LEVEL", "2", 2, true, false},
        {"ONDRIX_LOG_LEVEL", " 4", 4, true, false},          {"ONDRIX_LOG_LEVEL", "9", 3, true, false},
        {"ONDRIX_LOG_LEVEL", "-1", 3, true, false},          {"ONDRIX_LOG_LEVEL", "x", 0, true, false},
        {"ONDRIX_LOG_LEVEL", "2x", 0, true, false},          {"ONDRIX_LOG_LEVEL", "", 3, true, false},
        {"ONDRIX_LOG_LEVEL", "99999999999", 0, true, false}, {"ONDRIX_LOG_USE_COLORS", "true", 3, false, false},
        {"ONDRIX_LOG_USE_COLORS", "yes", 3, true, false},    {"ONDRIX_LOG_USE_COLORS", "n", 3, false, false},
        {"ONDRIX_LOG_USE_COLORS", "", 3, true, false},       {"ONDRIX_LOG_USE_EMOJI", "Y", 3, true, true},
        {"ONDRIX_LOG_USE_EMOJI", "1", 3, true, false},       {"ONDRIX_LOG_USE_EMOJI", "", 3, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << "=" << (c.value != nullptr ? c.value : "(unset)"));
        // A null value stands for a variable that is not set at all, which differs from one set to
        // an empty string.
        if (c.value != nullptr) {
            setenv(c.name, c.value, 1);
        }
        // Constructed after setenv, and anew for each case, so that it starts from the environment
        // of that case.
        ConsoleLogger logger("ondrix-test");
        EXPECT_EQ(logger.getLevel(), c.level);
        EXPECT_EQ(logger.colorsEnabled(), c.colors);
        EXPECT_EQ(logger.emojiEnabled(), c.emoji);
        unsetenv(c.name);
    }
}

// The master side of a pseudo-terminal, whose slave side is a real terminal
// for isatty.
class PseudoTerminal {
public:
    PseudoTerminal() {
        // O_NOCTTY, here and for the slave, keeps the terminal from becoming the controlling
        // terminal of the test process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave can be opened only after grantpt and unlockpt. On failure `slave_` stays -1,
        // which `ok` reports; the destructor still closes a master that was opened.
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            return;
        }
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        termios raw{};
        if (slave_ >= 0 && tcgetattr(slave_, &raw) == 0) {
            // Raw mode turns off output processing. Otherwise the terminal would turn each "\n"
            // into "\r\n", and the comparisons byte for byte would fail.
            cfmakeraw(&raw);
            tcsetattr(slave_, TCSANOW, &raw);
        }
    }
    ~PseudoTerminal() {
        if (slave_ >= 0) {
            close(slave_);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    bool ok() const { return slave_ >= 0; }
    int terminal() const { return slave_; }

    // Reads what arrived until `until` is in it or a second passes quietly.
    std::string read(const std::string& until) {
        std::string text;
        // Searches all the text gathered so far, so a marker split over two reads is still found.
        // On a quiet second or an error the partial text is returned, and the caller's check then
        // fails and shows it.
        while (text.find(until) == std::string::npos) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) {
                break;
            }
            char chunk[4096];
            // The global qualifier is needed because the member function `read` hides the system
            // call.
            const ssize_t n = ::read(master_, chunk, sizeof(chunk));
            if (n <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(ConsoleLoggerTest, ColoursOnlyOnATerminalAndEmojiOnlyWithoutColours) {
    PseudoTerminal tty;
    ASSERT_TRUE(tty.ok());
    struct Case {
        bool colors;
        bool emoji;
        bool terminal;
        const char* before;  // the level's decoration before the line
        const char* after;
    };
    // Enabled colours rule out emoji even where no colour can be shown: the second case, colours
    // and emoji on a plain file, expects neither. With colours off, emoji appear on a terminal and
    // on a file alike.
    const Case cases[] = {
        {true, true, true, "\033[32;1m", "\033[0m\n"},
        {true, true, false, "", "\n"},
        {false, true, false, " \xF0\x9F\x92\x9A ", "\n"},
        {false, true, true, " \xF0\x9F\x92\x9A ", "\n"},
        {false, false, true, "", "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "colors " << c.colors << ", emoji " << c.emoji << ", tty " << c.terminal);
        MemoryFile file;
        ConsoleLogger logger("ondrix-test");
        logger.setColorsEnabled(c.colors);
        logger.setEmojiEnabled(c.emoji);
        logger.setConsoleFd(c.terminal ? tty.terminal() : file.fd());
        logger.i("Tag", "coloured?");
        ASSERT_TRUE(written(logger));
        // Reading the terminal consumes its text, so the next case on the same terminal starts
        // from empty; the file is new for each case.
        const std::string out = c.terminal ? tty.read("\n") : file.contents();
        EXPECT_EQ(out.substr(0, std::string(c.before).size()), c.before);
        const std::string tail = std::string("I/Tag: coloured?") + c.after;
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    }

    ConsoleLogger logger("ondrix-test");
    logger.setColorsEnabled(true);
    logger.setConsoleFd(tty.terminal());
    logger.f("Tag", "fatal");
    logger.d("Tag", "hidden");
    logger.setLevel(ILogger::kDebug);
    logger.d("Tag", "debug");
    ASSERT_TRUE(written(logger));
    // Waits for the end of the last line, colour reset included, so that both visible lines are in
    // `out`.
    const std::string out = tty.read("debug\033[0m\n");
    EXPECT_EQ(out.rfind("\033[37;1;41m", 0), 0u) << out;
    // The debug colour must follow directly on the fatal line's newline, which proves that
    // "hidden" left no bytes in between.
    EXPECT_NE(out.find("fatal\033[0m\n\033[37m"), std::string::npos) << out;
}

TEST_F(ConsoleLoggerTest, OutputDescriptorGetsFramedLinesAndTheConsoleNothing) {
    MemoryFile console;
    MemoryFile output;
    ConsoleLogger logger("ondrix-test");
    logger.setConsoleFd(console.fd());
    logger.setOutputFd(output.fd());
    logger.i("Tag", "first");
    logger.e("Tag", "second");
    ASSERT_TRUE(written(logger));
    const std::string text = output.contents();
    // Each line is enclosed in the bytes 0x02 and 0x03 instead of ending in a newline. The
    // character classes exclude both marks and the newline, so a nested, merged or broken frame
    // does not match.
    EXPECT_TRUE(fullMatch(text, "\x02[^\x02\x03\n]*I/Tag: first\x03\x02[^\x02\x03\n]*E/Tag: second\x03")) << text;
    EXPECT_EQ(console.contents(), "");

    // A negative descriptor switches back to the console, where "third" must be the only line.
    logger.setOutputFd(-1);
    logger.i("Tag", "third");
    ASSERT_TRUE(written(logger));
    EXPECT_EQ(console.lines().size(), 1u);
}

TEST_F(ConsoleLoggerTest, OverrideReceivesExactlyTheConsoleText) {
    MemoryFile console;
    ConsoleLogger logger("ondrix-test");
    logger.setConsoleFd(console.fd());
    logger.setColorsEnabled(false);
    logger.setTagExtension("#1");

    struct Received {
        std::int32_t level;
        std::string tag;
        std::string line;
    };
    std::vector<Received> received;
    // Called within the logging call on the same thread, so `received` needs neither a lock nor a
    // wait.
    logger.setOutputOverride([&received](std::int32_t level, const char* tag, const char* line) {
        received.push_back({level, tag, line});
    });
    logger.w("Engine", "value %s=%d", "x", 5);
    logger.d("Engine", "below the level");
    EXPECT_FALSE(logger.executor().isRunning()) << "overridden lines never start the executor";
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].level, ILogger::kWarning);
    EXPECT_EQ(received[0].tag, "Engine");

    // A null override restores the console. The same message is logged again so that both routes
    // can be compared.
    logger.setOutputOverride(nullptr);
    logger.w("Engine", "value %s=%d", "x", 5);
    ASSERT_TRUE(written(logger));
    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Equal but for the time stamp.
    constexpr std::size_t kTimeStamp = 23;
    ASSERT_GT(received[0].line.size(), kTimeStamp);
    // The time stamps are skipped because the two calls may fall in different milliseconds.
    EXPECT_EQ(received[0].line.substr(kTimeStamp), lines[0].substr(kTimeStamp));
    EXPECT_NE(lines[0].find("] W/Engine#1: value x=5"), std::string::npos) << lines[0];
}

TEST_F(ConsoleLoggerTest, AFullQueueDropsLinesWithANotice) {
    MemoryFile console;
    ConsoleLogger logger("ondrix-test");
    logger.setConsoleFd(console.fd());
    logger.setColorsEnabled(false);
    // Starts the executor and lets the queue run empty, so the flood below has the full capacity
    // to itself.
    logger.i("Tag", "start");
    ASSERT_TRUE(written(logger));

    Gate gate;
    // Occupies the executor until the gate opens, so no flood line is taken from the queue and the
    // number refused is exactly `kExtra`.
    ASSERT_TRUE(logger.executor().submit("block", [&gate] { gate.pass(); }));
    ASSERT_TRUE(gate.waitArrived());
    constexpr int kExtra = 7;
    for (int k = 0; k < static_cast<int>(ConsoleLogger::kMaxQueuedLines) + kExtra; ++k) {
        logger.i("Tag", "flood %d", k);
    }
    const std::string notice = "Logger failed to submit the i/o task";
    auto count = [&](const std::string& part) {
        int n = 0;
        for (const std::string& line : console.lines()) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    };
    // The notices are on the console while the executor is still blocked, so they don't pass
    // through the queue that is full.
    EXPECT_EQ(count(notice), kExtra);
    EXPECT_EQ(count("flood"), 0);
    gate.open();
    ASSERT_TRUE(written(logger));
    EXPECT_EQ(count("flood"), static_cast<int>(ConsoleLogger::kMaxQueuedLines));
    // The last line kept is number `kMaxQueuedLines - 1`: a full queue refuses the newest lines
    // and keeps the older ones.
    EXPECT_EQ(count("flood " + std::to_string(ConsoleLogger::kMaxQueuedLines - 1)), 1);
    EXPECT_EQ(count(notice), kExtra);
    // A notice must stand alone on its line, not be joined to a log line.
    for (const std::string& line : console.lines()) {
        if (line.find(notice) != std::string::npos) {
            EXPECT_EQ(line, notice);
        }
    }
}

TEST_F(ConsoleLoggerTest, TheQueueFullNoticeNeverCutsALineOnAPipe) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // A one-page pipe read slowly: a batch of lines goes out in many pieces.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::string received;
    std::thread reader;
    {
        // The inner scope destroys the logger, which still writes its queued lines, while the pipe
        // is open and being read.
        ConsoleLogger logger("ondrix-test");
        logger.setConsoleFd(fds[1]);
        logger.setColorsEnabled(false);
        constexpr int kLines = static_cast<int>(ConsoleLogger::kMaxQueuedLines) + 2000;
        std::thread flood([&logger] {
            // With 100 bytes of padding a 4096-byte pipe holds at most 40 lines, so batches don't
            // fit and are written in pieces.
            const std::string padding(100, 'x');
            for (int k = 0; k < kLines; ++k) {
                logger.i("Flood", "flood %d %s", k, padding.c_str());
            }
        });
        // Nothing reads yet: the logger thread blocks inside a batch and the
        // queue fills behind it, so refused lines and their notices race
        // with the rest of that batch and the next ones. Then the pipe is
        // widened and drained quickly.
        // The queue is full once a line has been refused; the drain may
        // already hold a batch it took before blocking, so the count of
        // queued lines alone never says so.
        EXPECT_TRUE(waitUntil([&] { return logger.droppedLines() > 0; }));
        reader = std::thread([&] {
            std::vector<char> chunk(1 << 16);
            for (int reads = 0;; ++reads) {
                // The first 32 reads take at most one page each with a pause of 2 ms, which keeps
                // the writer blocked in mid-batch while lines are being refused. Read 33 then
                // widens the pipe to 1 MiB and the rest is drained at full speed.
                const bool slow = reads < 32;
                const ssize_t n = read(fds[0], chunk.data(), slow ? 4096 : chunk.size());
                if (n <= 0) {
                    return;
                }
                received.append(chunk.data(), static_cast<std::size_t>(n));
                if (slow) {
                    std::this_thread::sleep_for(2ms);
                } else if (reads == 32) {
                    fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
                }
            }
        });
        // Joined inside the scope because the thread still uses the logger; the reader is already
        // draining, so a blocked writer can go on.
        flood.join();
    }
    // The reader stops when read returns zero, which needs the write end closed. Joining it first
    // would wait forever.
    close(fds[1]);
    reader.join();
    close(fds[0]);

    const std::string notice = "Logger failed to submit the i/o task";
    // Compiled once: the output holds thousands of lines.
    regex_t whole;
    ASSERT_EQ(regcomp(&whole,
                      "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\[[^]]*\\] I/Flood: "
                      "flood [0-9]+ x{100}$",
                      REG_EXTENDED | REG_NOSUB),
              0);
    std::size_t notices = 0;
    std::size_t cut = 0;
    std::size_t from = 0;
    for (std::size_t nl; (nl = received.find('\n', from)) != std::string::npos; from = nl + 1) {
        const std::string text = received.substr(from, nl - from);
        if (text == notice) {
            // `cut` goes up only for text that is neither a notice nor a whole line. All of these
            // are counted, but only the first three are printed.
            ++notices;
        } else if (regexec(&whole, text.c_str(), 0, nullptr, 0) != 0 && ++cut <= 3) {
            ADD_FAILURE() << "cut line: " << text;
        }
    }
    regfree(&whole);
    EXPECT_EQ(cut, 0u);
    // `from` stands just after the last newline, so it equals the size only when nothing
    // incomplete follows.
    EXPECT_EQ(from, received.size()) << "the output ends with a whole line";
    // Without a notice the race was not exercised and the checks above would prove little.
    EXPECT_GT(notices, 0u);
}

// Threads log in bursts with pauses of varied length, so lines keep arriving
// while the "logger" thread finds the queue empty and ends its drain. Every
// line is written exactly once, each thread's lines in their order.
TEST_F(ConsoleLoggerTest, LinesRacingTheEndOfADrainAreWrittenOnceInOrder) {
    MemoryFile console;
    ConsoleLogger logger("ondrix-test");
    logger.setConsoleFd(console.fd());
    logger.setColorsEnabled(false);

    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    // With 8 threads of 1000 lines, even a queue that is never drained has to hold all 8000, so a
    // missing line can't be blamed on a full queue.
    static_assert(kThreads * kLines <= static_cast<int>(ConsoleLogger::kMaxQueuedLines), "no line may be refused");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
            for (int k = 0; k < kLines; ++k) {
                logger.i("Race", "%d %d", t, k);
                // The threads pause in different rhythms: thread 0 for 30 microseconds at every
                // second line, thread 7 for 240 at every ninth. The queue therefore runs empty at
                // many different moments.
                if (k % (t + 2) == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(30 * (t + 1)));
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(written(logger));

    std::vector<int> next(kThreads, 0);
    for (const std::string& line : console.lines()) {
        int t = -1;
        int k = -1;
        const std::size_t at = line.find("] I/Race: ");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "] I/Race: %d %d", &t, &k), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // A lost, repeated or swapped line makes `k` differ from the next number expected of its
        // thread; the final comparison finds lines missing at the end.
        ASSERT_EQ(k, next[t]) << "thread " << t;
        ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// Disabling at shutdown must not lose the last lines: they often say why
// the process is going down.
TEST_F(ConsoleLoggerTest, DisableWritesQueuedLinesAndEnableRestartsTheExecutor) {
    MemoryFile console;
    ConsoleLogger logger("ondrix-test");
    logger.setConsoleFd(console.fd());
    constexpr int kQueued = 500;
    for (int k = 0; k < kQueued; ++k) {
        logger.i("Tag", "before %d", k);
    }
    EXPECT_TRUE(logger.executor().isRunning());

    // Called with lines possibly still queued and without `written`: `disable` itself has to write
    // them before it stops the executor.
    logger.disable();
    EXPECT_FALSE(logger.executor().isRunning());
    std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kQueued)) << "written by the time disable returns";
    for (int k = 0; k < kQueued; ++k) {
        EXPECT_NE(lines[static_cast<std::size_t>(k)].find("before " + std::to_string(k)), std::string::npos);
    }
    // Even a fatal line is dropped while disabled, not kept for later; the final count allows for
    // "after" alone.
    logger.f("Tag", "while disabled");

    logger.enable();
    EXPECT_FALSE(logger.executor().isRunning()) << "started by the next line";
    logger.i("Tag", "after");
    EXPECT_TRUE(logger.executor().isRunning());
    ASSERT_TRUE(written(logger));
    lines = console.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kQueued) + 1);
    EXPECT_NE(lines.back().find("after"), std::string::npos);
}

// Whether thread `tid` of this process is asleep (waiting), as the kernel
// reports it.
bool threadSleeps(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "r");
    // A thread that has ended has no such file and counts as not asleep.
    if (file == nullptr) {
        return false;
    }
    char text[512] = {};
    const std::size_t got = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    // "tid (name) S ...": the state follows the name's closing parenthesis.
    const char* close = std::strrchr(text, ')');
    // The last closing parenthesis is searched because the thread name may contain some itself.
    // Testing `close[1]` first keeps `close[2]` inside the terminated text.
    return got > 0 && close != nullptr && close[1] == ' ' && close[2] == 'S';
}

// flush() is what a process calls before it goes: once it returns, the lines
// logged before it are on the console, also while the "logger" thread is
// still busy with something else.
TEST_F(ConsoleLoggerTest, FlushReturnsOnceTheLinesLoggedBeforeAreWritten) {
    MemoryFile console;
    ConsoleLogger logger("ondrix-test");
    logger.setConsoleFd(console.fd());
    constexpr std::size_t kQueued = 300;
    logger.i("Tag", "start");  // starts the executor
    ASSERT_TRUE(written(logger));

    Gate gate;
    // Holds the executor, so the lines below stay queued and `flush` has something to wait for.
    ASSERT_TRUE(logger.executor().submit("busy", [&gate] { gate.pass(); }));
    ASSERT_TRUE(gate.waitArrived());
    for (std::size_t k = 0; k < kQueued; ++k) {
        logger.i("Tag", "queued %zu", k);
    }
    // Zero means that the thread has not yet published its id, and the wait below does not look up
    // its state before then.
    std::atomic<pid_t> flusher{0};
    std::atomic<bool> returned{false};
    std::size_t seen = 0;
    std::thread thread([&] {
        flusher = static_cast<pid_t>(::gettid());
        logger.flush();
        // Counted on the flushing thread right after `flush` returns, before anything else could
        // give the lines more time. The main thread reads `seen` only after the join.
        seen = console.lines().size();
        returned = true;
    });
    // Either flush returned at once, or it waits for the busy thread, which
    // is then let go.
    EXPECT_TRUE(waitUntil([&] { return returned || (flusher != 0 && threadSleeps(flusher)); }));
    gate.open();
    thread.join();
    // The 300 queued lines and "start" make 301.
    EXPECT_EQ(seen, kQueued + 1) << "written by the time flush returns";
}

TEST_F(ConsoleLoggerTest, LongMessagesAreCutAndQueuedLinesSurviveDestruction) {
    MemoryFile console;
    {
        ConsoleLogger logger("ondrix-test");
        logger.setConsoleFd(console.fd());
        // Longer than a line may be. The limit covers the whole line, prefix included, so the line
        // ends in an 'a' at exactly `kMaxLineLength` bytes.
        const std::string huge(40000, 'a');
        logger.i("Tag", "%s", huge.c_str());
        for (int k = 0; k < 1000; ++k) {
            logger.i("Tag", "line %d", k);
        }
    }
    const std::vector<std::string> lines = console.lines();
    // There is no wait before this count: the destructor at the end of the scope must have written
    // the cut line and the 1000 short ones.
    ASSERT_EQ(lines.size(), 1001u);
    EXPECT_EQ(lines[0].size(), ConsoleLogger::kMaxLineLength);
    EXPECT_EQ(lines[0].back(), 'a');
    EXPECT_NE(lines[1000].find("line 999"), std::string::npos);
}

TEST_F(ConsoleLoggerTest, EveryLineIsValidUtf8) {
    ConsoleLogger logger("ondrix-test");
    std::vector<std::string> received;
    logger.setOutputOverride([&received](std::int32_t, const char*, const char* line) { received.push_back(line); });
    const std::string euro = "\xE2\x82\xAC";
    std::string euros;
    // The message alone reaches the limit, so with the prefix before it the cut falls within the
    // three-byte characters.
    while (euros.size() < ConsoleLogger::kMaxLineLength) {
        euros += euro;
    }
    struct Case {
        std::string message;
        std::string expectedEnd;  // how the line ends
    };
    // Each invalid byte becomes the three-byte U+FFFD, so the encoded surrogate ED A0 80 gives
    // three of them. The last case triples in size by this, so the limit has to hold after the
    // replacement. The literals are split because a hex escape would take the following "b" as
    // another digit.
    const Case cases[] = {
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // well-formed text stays
        {"a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"\xED\xA0\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
        {euros, euro},  // the bound falls inside a character: it is left out whole
        {std::string(ConsoleLogger::kMaxLineLength, '\xFF'), "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        received.clear();
        logger.i("Tag", "%s", c.message.c_str());
        ASSERT_EQ(received.size(), 1u);
        const std::string& line = received[0];
        EXPECT_TRUE(Utils::isValidUtf8(line)) << line.substr(0, 200);
        EXPECT_LE(line.size(), ConsoleLogger::kMaxLineLength);
        if (c.message.size() > 1000) {
            // Applies to the two oversized messages: at most three bytes below the limit may stay
            // unused.
            EXPECT_GT(line.size(), ConsoleLogger::kMaxLineLength - 4) << "cut no more than a character";
        }
        ASSERT_GE(line.size(), c.expectedEnd.size());
        EXPECT_EQ(line.substr(line.size() - c.expectedEnd.size()), c.expectedEnd);
    }
}

}  // namespace
