#include "foundation/ConsoleLogger.h"

#include <ondrix/ondrix.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/Clock.h"
#include "foundation/Environment.h"
#include "foundation/StringUtils.h"
#include "platform/Syslog.h"
#include "platform/Thread.h"

namespace {

struct LevelStyle {
    const char* letter;
    const char* taskName;
    const char* color;
    const char* emoji;
};

constexpr LevelStyle kStyles[] = {
    {"F", "f", "\033[37;1;41m", " \xF0\x9F\x92\x94 "},       // U+1F494
    {"E", "e", "\033[31;1m", " \xE2\x9D\xA4\xEF\xB8\x8F "},  // U+2764 U+FE0F
    {"W", "w", "\033[33;1m", " \xF0\x9F\x92\x9B "},          // U+1F49B
    {"I", "i", "\033[32;1m", " \xF0\x9F\x92\x9A "},          // U+1F49A
    {"D", "d", "\033[37m", " \xF0\x9F\x92\x99 "},            // U+1F499
};
constexpr char kColorReset[] = "\033[0m";
constexpr char kSubmitFailed[] = "Logger failed to submit the i/o task";
constexpr std::size_t kLineBufferSize = ConsoleLogger::kMaxLineLength + 2;
constexpr std::size_t kEnvBufferSize = 1024;
constexpr std::size_t kThreadNameSize = 1024;
constexpr std::size_t kFlushBytes = 64 * 1024;

const LevelStyle& styleOf(std::int32_t level) {
    return kStyles[level >= ILogger::kFatal && level <= ILogger::kDebug ? level : ILogger::kError];
}

// "Set and not empty, first character Y or y"; unset or empty keeps `current`.
bool yesSwitch(const char* name, bool current) {
    char value[kEnvBufferSize];
    if (!Utils::getEnv(name, value, sizeof(value)) || value[0] == '\0') {
        return current;
    }
    return value[0] == 'Y' || value[0] == 'y';
}

// Writes every iovec completely; false at the first failed or short write.
bool writeAll(int fd, const iovec* parts, int count) {
    std::size_t total = 0;
    for (int k = 0; k < count; ++k) {
        total += parts[k].iov_len;
    }
    ssize_t written;
    do {
        written = ::writev(fd, parts, count);
    } while (written < 0 && errno == EINTR);
    return written >= 0 && static_cast<std::size_t>(written) == total;
}

bool writeByte(int fd, char byte) {
    ssize_t written;
    do {
        written = ::write(fd, &byte, 1);
    } while (written < 0 && errno == EINTR);
    return written == 1;
}

// Writes everything, resuming after partial writes; stops at an error.
void writeFully(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

bool writeBytes(int fd, const char* data, std::size_t length) {
    ssize_t written;
    do {
        written = ::write(fd, data, length);
    } while (written < 0 && errno == EINTR);
    return written >= 0 && static_cast<std::size_t>(written) == length;
}

// Appends to a buffer of fixed room, cutting what does not fit.
class PrefixWriter {
public:
    PrefixWriter(char* buffer, std::size_t room) : buffer_(buffer), room_(room) {}
    void put(const char* text, std::size_t length) {
        const std::size_t n = std::min(length, room_ - length_);
        std::memcpy(buffer_ + length_, text, n);
        length_ += n;
    }
    void put(const char* text) { put(text, std::strlen(text)); }
    std::size_t length() const { return length_; }

private:
    char* buffer_;
    std::size_t room_;
    std::size_t length_ = 0;
};

}  // namespace

ConsoleLogger::ConsoleLogger(const char* sourceName)
    : sourceName_(sourceName != nullptr ? sourceName : ""),
      processIdText_(std::to_string(Utils::processId())),
      systemLog_(std::make_unique<platform::SystemLog>(sourceName_.c_str())),
      consoleFd_(STDERR_FILENO),
      consoleIsTerminal_(::isatty(STDERR_FILENO) == 1),
      lineBuffer_(std::make_unique<char[]>(kLineBufferSize)) {
    level_.store(kInfo, std::memory_order_relaxed);
    colors_.store(yesSwitch("ONDRIX_LOG_USE_COLORS", true), std::memory_order_relaxed);
    emoji_.store(yesSwitch("ONDRIX_LOG_USE_EMOJI", false), std::memory_order_relaxed);
    applyLevelFromEnvironment();
    executor_.setName("logger");
    executor_.setMaxQueueDepth(kMaxQueuedLines);
    pending_.reserve(kFlushBytes + kLineBufferSize + 64);
}

ConsoleLogger::~ConsoleLogger() {
    executor_.setAccepting(false);
    while (executor_.isRunning() && !executor_.isIdle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    executor_.stop();
    flushPending();
}

void ConsoleLogger::applyLevelFromEnvironment() {
    char value[kEnvBufferSize];
    if (!Utils::getEnv("ONDRIX_LOG_LEVEL", value, sizeof(value)) || value[0] == '\0') {
        return;
    }
    const std::int32_t level = Utils::toIntOr(value, 0);
    if (level >= kFatal && level <= kDebug) {
        setLevel(level);
    }
}

void ConsoleLogger::setConsoleFd(int fd) {
    consoleIsTerminal_.store(::isatty(fd) == 1, std::memory_order_relaxed);
    consoleFd_.store(fd, std::memory_order_relaxed);
}

bool ConsoleLogger::isLoggable(std::int32_t level) const {
    return enabled_.load(std::memory_order_relaxed) && level_.load(std::memory_order_relaxed) >= level;
}

void ConsoleLogger::disable() {
    ILogger::disable();
    // Under the mutex: a thread logging right now may be starting the executor.
    std::lock_guard<std::mutex> lock(mutex_);
    executor_.stop();
    flushPending();
}

#define ONDRIX_CONSOLE_LOGGER_LEVEL(method, level)                         \
    void ConsoleLogger::method(const char* tag, const char* format, ...) { \
        if (!isLoggable(level)) {                                          \
            return;                                                        \
        }                                                                  \
        va_list args;                                                      \
        va_start(args, format);                                            \
        log(level, tag, format, args);                                     \
        va_end(args);                                                      \
    }

ONDRIX_CONSOLE_LOGGER_LEVEL(d, kDebug)
ONDRIX_CONSOLE_LOGGER_LEVEL(i, kInfo)
ONDRIX_CONSOLE_LOGGER_LEVEL(w, kWarning)
ONDRIX_CONSOLE_LOGGER_LEVEL(e, kError)
ONDRIX_CONSOLE_LOGGER_LEVEL(f, kFatal)

#undef ONDRIX_CONSOLE_LOGGER_LEVEL

void ConsoleLogger::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
}

void ConsoleLogger::setOutputOverride(OutputOverride override) {
    OutputOverride old;  // destroyed once the mutex is released
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::exchange(override_, std::move(override));
    }
}

void ConsoleLogger::log(std::int32_t level, const char* tag, const char* format, va_list args) {
    const LevelStyle& style = styleOf(level);
    if (tag == nullptr) {
        tag = "";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    char* buffer = lineBuffer_.get();
    // The line, terminator included, fits in kMaxLineLength + 1 bytes.
    constexpr std::size_t kRoom = kMaxLineLength + 1;
    std::size_t length = formatPrefix(style.letter[0], tag);
    if (length < kMaxLineLength && format != nullptr) {
        const int written = std::vsnprintf(buffer + length, kRoom - length, format, args);
        if (written > 0) {
            length = std::min(length + static_cast<std::size_t>(written), kMaxLineLength);
        }
    }
    buffer[length] = '\0';

    if (override_) {
        override_(level, tag, buffer);
        return;
    }
    if (!executor_.isRunning()) {
        executor_.start(0);
    }
    const bool queued = executor_.submit(
        style.taskName, [this, level, line = std::string(buffer, length)] { emitLine(level, line); },
        TaskExecutor::sfBounded);
    if (!queued) {
        writeToConsole(kError, kSubmitFailed, sizeof(kSubmitFailed) - 1);
    }
}

// Writes "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08x-%16s] %s/%s%s: " by
// hand: the date and time text changes once a second and the process id
// never, so printf runs once a second instead of once a line.
std::size_t ConsoleLogger::formatPrefix(char letter, const char* tag) {
    const std::uint64_t now100ns = Utils::epoch100ns();
    const std::time_t second = static_cast<std::time_t>(now100ns / 10'000'000u);
    const unsigned millisecond = static_cast<unsigned>((now100ns / 10'000u) % 1000u);
    if (second != cachedSecond_) {
        std::tm local{};
        localtime_r(&second, &local);
        std::snprintf(cachedTime_, sizeof(cachedTime_), "%4d-%02d-%02d %02d:%02d:%02d.", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        cachedSecond_ = second;
    }
    char threadName[kThreadNameSize];
    PlatformGetThreadName(threadName, sizeof(threadName));

    PrefixWriter out(lineBuffer_.get(), kMaxLineLength);
    out.put(cachedTime_);
    const char digits[3] = {static_cast<char>('0' + millisecond / 100), static_cast<char>('0' + millisecond / 10 % 10),
                            static_cast<char>('0' + millisecond % 10)};
    out.put(digits, sizeof(digits));
    out.put(" [");
    out.put(processIdText_.data(), processIdText_.size());
    out.put("/0x");
    char hex[8];
    const std::uint32_t tid = platform::currentThreadId();
    for (int k = 0; k < 8; ++k) {
        hex[k] = "0123456789abcdef"[(tid >> (28 - 4 * k)) & 0xF];
    }
    out.put(hex, sizeof(hex));
    out.put("-");
    const std::size_t nameLength = std::strlen(threadName);
    for (std::size_t k = nameLength; k < 16; ++k) {
        out.put(" ");
    }
    out.put(threadName, nameLength);
    out.put("] ");
    out.put(&letter, 1);
    out.put("/");
    out.put(tag);
    out.put(tagExtension_.data(), tagExtension_.size());
    out.put(": ");
    return out.length();
}

void ConsoleLogger::emitLine(std::int32_t level, const std::string& line) noexcept {
    if (getOutputFd() != -1) {
        flushPending();
        writeToConsole(level, line.c_str(), line.size());
    } else {
        const LevelStyle& style = styleOf(level);
        if (!colorsEnabled()) {
            if (emojiEnabled()) {
                pending_.append(style.emoji);
            }
            pending_.append(line).push_back('\n');
        } else if (consoleIsTerminal_.load(std::memory_order_relaxed)) {
            pending_.append(style.color).append(line).append(kColorReset).push_back('\n');
        } else {
            pending_.append(line).push_back('\n');
        }
        if (pending_.size() >= kFlushBytes || executor_.queueDepth() == 0) {
            flushPending();
        }
    }
    if (isSyslogEnabled()) {
        systemLog_->write(level, line.c_str());
    }
}

void ConsoleLogger::flushPending() noexcept {
    if (!pending_.empty()) {
        std::lock_guard<std::mutex> lock(consoleMutex_);
        writeFully(consoleFd_.load(std::memory_order_relaxed), pending_.data(), pending_.size());
        pending_.clear();
    }
}

void ConsoleLogger::writeToConsole(std::int32_t level, const char* line, std::size_t length) noexcept {
    const LevelStyle& style = styleOf(level);
    std::lock_guard<std::mutex> lock(consoleMutex_);
    const int outputFd = getOutputFd();
    if (outputFd != -1) {
        // Framed for the reader; committed only when the whole frame went out.
        if (writeByte(outputFd, 0x02) && writeBytes(outputFd, line, length) && writeByte(outputFd, 0x03)) {
            ::fsync(outputFd);
        }
        return;
    }
    const int fd = consoleFd_.load(std::memory_order_relaxed);
    char newline = '\n';
    iovec parts[4];
    int count = 0;
    auto add = [&parts, &count](const char* data, std::size_t size) {
        parts[count].iov_base = const_cast<char*>(data);
        parts[count].iov_len = size;
        ++count;
    };
    if (!colorsEnabled()) {
        if (emojiEnabled()) {
            add(style.emoji, std::strlen(style.emoji));
        }
        add(line, length);
    } else if (consoleIsTerminal_.load(std::memory_order_relaxed)) {
        add(style.color, std::strlen(style.color));
        add(line, length);
        add(kColorReset, sizeof(kColorReset) - 1);
    } else {
        add(line, length);
    }
    add(&newline, 1);
    writeAll(fd, parts, count);
}
