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
// One slot more than the bound: the batch being written keeps its slots
// until it is out.
constexpr std::size_t kRingSlots = ConsoleLogger::kMaxQueuedLines + 1;
// Room made in every slot up front; longer lines grow their slot once.
constexpr std::size_t kSlotReserve = 256;
// Empty looks at the ring, one scheduler yield apart, before the "logger"
// thread goes back to its executor.
constexpr int kLingerLooks = 32;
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

}  // namespace

ConsoleLogger::ConsoleLogger(const char* sourceName)
    : sourceName_(sourceName != nullptr ? sourceName : ""),
      processIdText_(std::to_string(Utils::processId())),
      systemLog_(std::make_unique<platform::SystemLog>(sourceName_.c_str())),
      consoleFd_(STDERR_FILENO),
      consoleIsTerminal_(::isatty(STDERR_FILENO) == 1),
      ringLines_(std::make_unique<std::string[]>(kRingSlots)),
      ringLevels_(std::make_unique<std::int32_t[]>(kRingSlots)),
      ringResolved_(std::make_unique<std::atomic<std::uint64_t>[]>(kRingSlots)) {
    for (std::size_t k = 0; k < kRingSlots; ++k) {
        ringLines_[k].reserve(kSlotReserve);
        ringResolved_[k].store(0, std::memory_order_relaxed);
    }
    level_.store(kInfo, std::memory_order_relaxed);
    colors_.store(yesSwitch("ONDRIX_LOG_USE_COLORS", true), std::memory_order_relaxed);
    emoji_.store(yesSwitch("ONDRIX_LOG_USE_EMOJI", false), std::memory_order_relaxed);
    applyLevelFromEnvironment();
    executor_.setName("logger");
    executor_.setMaxQueueDepth(kMaxQueuedLines);
    pending_.reserve(kFlushBytes + kLineBufferSize + 64);
}

ConsoleLogger::~ConsoleLogger() {
    closing_.store(true, std::memory_order_seq_cst);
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
    // Lines still being placed resolve at once: the executor refuses them.
    const std::uint64_t tail = ringTail_.load(std::memory_order_acquire);
    waitResolved(ringHead_.load(std::memory_order_relaxed), tail);
    ringHead_.store(tail, std::memory_order_release);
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
    waitResolved(ringHead_.load(std::memory_order_acquire), ringTail_.load(std::memory_order_acquire));
}

void ConsoleLogger::waitResolved(std::uint64_t from, std::uint64_t tail) const noexcept {
    for (std::uint64_t k = from; k < tail; ++k) {
        // A slot reused by a later line has resolved this one long ago.
        while ((ringResolved_[k % kRingSlots].load(std::memory_order_acquire) >> 1) < k + 1) {
            std::this_thread::yield();
        }
    }
}

void ConsoleLogger::setOutputOverride(OutputOverride override) {
    OutputOverride old;  // destroyed once the mutex is released
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::exchange(override_, std::move(override));
        hasOverride_.store(static_cast<bool>(override_), std::memory_order_release);
    }
}

// The calling thread's line and the parts of its prefix that rarely change.
// The line's array travels: it is swapped into a ring slot and the slot's old
// array comes back, so steady logging allocates nothing.
struct ConsoleLogger::ThreadLine {
    std::string text;
    std::time_t second = -1;
    char time[64] = {};  // "YYYY-MM-DD hh:mm:ss." of `second` in local time
    // " [pid/0xtid-            name] " for `bracketLogger` at name generation
    // `nameGeneration`.
    std::string bracket;
    const ConsoleLogger* bracketLogger = nullptr;
    std::string bracketPid;  // a logger built at a reused address may hold another process id
    std::uint64_t nameGeneration = ~std::uint64_t{0};
    // The tag extension of `extensionLogger` at `extensionVersion`.
    std::string extension;
    const ConsoleLogger* extensionLogger = nullptr;
    std::uint64_t extensionVersion = 0;
};

void ConsoleLogger::log(std::int32_t level, const char* tag, const char* format, va_list args) {
    const LevelStyle& style = styleOf(level);
    if (tag == nullptr) {
        tag = "";
    }
    thread_local ThreadLine line;
    std::string& text = line.text;
    formatPrefix(line, style.letter[0], tag);
    // The line, terminator included, fits in kMaxLineLength + 1 bytes.
    constexpr std::size_t kRoom = kMaxLineLength + 1;
    const std::size_t prefix = text.size();
    if (prefix < kMaxLineLength && format != nullptr) {
        const std::size_t bound = kRoom - prefix;
        text.resize(std::max(text.capacity(), prefix + kSlotReserve));
        std::size_t room = std::min(bound, text.size() - prefix + 1);  // the string's terminator slot is writable
        va_list first;
        va_copy(first, args);
        int written = std::vsnprintf(text.data() + prefix, room, format, first);
        va_end(first);
        if (written > 0 && static_cast<std::size_t>(written) >= room && room < bound) {
            room = std::min(bound, static_cast<std::size_t>(written) + 1);
            text.resize(prefix + room - 1);
            written = std::vsnprintf(text.data() + prefix, room, format, args);
        }
        text.resize(written > 0 ? std::min(prefix + static_cast<std::size_t>(written), kMaxLineLength) : prefix);
    }

    // Without an override the line only needs the ring (and its task), not
    // the logger mutex: callers on many threads do not queue behind it.
    if (!hasOverride_.load(std::memory_order_acquire) && executor_.isRunning()) {
        switch (enqueue(level, style.taskName, text)) {
            case Enqueued::kQueued:
            case Enqueued::kClosing:
                return;
            case Enqueued::kRefused:
                if (executor_.isRunning()) {
                    writeToConsole(kError, kSubmitFailed, sizeof(kSubmitFailed) - 1);
                    return;
                }
                break;  // stopped meanwhile: started again below, as for a first line
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (override_) {
        override_(level, tag, text.c_str());
        return;
    }
    if (!executor_.isRunning()) {
        executor_.start(0);
    }
    if (enqueue(level, style.taskName, text) == Enqueued::kRefused) {
        writeToConsole(kError, kSubmitFailed, sizeof(kSubmitFailed) - 1);
    }
}

ConsoleLogger::Enqueued ConsoleLogger::enqueue(std::int32_t level, const char* taskName, std::string& text) {
    if (closing_.load(std::memory_order_acquire)) {
        return Enqueued::kClosing;
    }
    std::uint64_t line = ringTail_.load(std::memory_order_relaxed);
    do {
        // Never full while every line has its task; checked as a bound.
        if (line - ringHead_.load(std::memory_order_acquire) >= kRingSlots) {
            return Enqueued::kRefused;
        }
    } while (!ringTail_.compare_exchange_weak(line, line + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    const std::size_t slot = line % kRingSlots;
    ringLines_[slot].swap(text);
    ringLevels_[slot] = level;
    // The task may run before the slot is resolved: it waits for it.
    const bool queued =
        executor_.submit(taskName, [this, line] { writeQueued(line); }, TaskExecutor::sfBounded);
    if (!queued) {
        // The caller keeps its line (it may try again); the place is skipped.
        ringLines_[slot].swap(text);
    }
    ringResolved_[slot].store(((line + 1) << 1) | (queued ? 0u : 1u), std::memory_order_release);
    return queued ? Enqueued::kQueued : Enqueued::kRefused;
}

// Writes "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08x-%16s] %s/%s%s: " by
// hand from the thread's cached parts: the date and time text changes once
// a second, the bracket when a thread name changes, the extension when it is
// replaced.
void ConsoleLogger::formatPrefix(ThreadLine& line, char letter, const char* tag) {
    const std::uint64_t now100ns = Utils::epoch100ns();
    const std::time_t second = static_cast<std::time_t>(now100ns / 10'000'000u);
    const unsigned millisecond = static_cast<unsigned>((now100ns / 10'000u) % 1000u);
    if (second != line.second) {
        std::tm local{};
        localtime_r(&second, &local);
        std::snprintf(line.time, sizeof(line.time), "%4d-%02d-%02d %02d:%02d:%02d.", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        line.second = second;
    }
    const std::uint64_t generation = platform::threadNameGeneration();
    if (line.bracketLogger != this || line.nameGeneration != generation || line.bracketPid != processIdText_) {
        char threadName[kThreadNameSize];
        PlatformGetThreadName(threadName, sizeof(threadName));
        char hex[8];
        const std::uint32_t tid = platform::currentThreadId();
        for (int k = 0; k < 8; ++k) {
            hex[k] = "0123456789abcdef"[(tid >> (28 - 4 * k)) & 0xF];
        }
        std::string& bracket = line.bracket;
        bracket.assign(" [").append(processIdText_).append("/0x").append(hex, sizeof(hex)).push_back('-');
        const std::size_t nameLength = std::strlen(threadName);
        if (nameLength < 16) {
            bracket.append(16 - nameLength, ' ');
        }
        bracket.append(threadName, nameLength).append("] ");
        line.bracketLogger = this;
        line.bracketPid = processIdText_;
        line.nameGeneration = generation;
    }
    const std::uint64_t version = tagExtensionVersion_.load(std::memory_order_acquire);
    if (line.extensionLogger != this || line.extensionVersion != version) {
        std::lock_guard<std::mutex> lock(mutex_);
        line.extension = tagExtension_;
        line.extensionLogger = this;
        line.extensionVersion = tagExtensionVersion_.load(std::memory_order_relaxed);
    }

    std::string& out = line.text;
    const char digits[3] = {static_cast<char>('0' + millisecond / 100), static_cast<char>('0' + millisecond / 10 % 10),
                            static_cast<char>('0' + millisecond % 10)};
    out.assign(line.time).append(digits, sizeof(digits)).append(line.bracket);
    out.push_back(letter);
    out.push_back('/');
    out.append(tag).append(line.extension).append(": ");
    if (out.size() > kMaxLineLength) {
        out.resize(kMaxLineLength);
    }
}

void ConsoleLogger::writeQueued(std::uint64_t line) noexcept {
    const std::uint64_t head = ringHead_.load(std::memory_order_relaxed);
    if (line < head) {
        return;  // written with an earlier line's batch
    }
    const std::uint64_t tail = ringTail_.load(std::memory_order_acquire);
    for (std::uint64_t k = head; k != tail; ++k) {
        const std::size_t slot = k % kRingSlots;
        std::uint64_t resolved;
        // A place taken but not yet resolved is a caller between taking it
        // and queuing its task: a short wait, and the order stays.
        while (((resolved = ringResolved_[slot].load(std::memory_order_acquire)) >> 1) != k + 1) {
            std::this_thread::yield();
        }
        if ((resolved & 1u) == 0) {
            emitLine(ringLevels_[slot], ringLines_[slot]);
        }
    }
    flushPending();
    ringHead_.store(tail, std::memory_order_release);
    // Stays busy a little while for the next line: one logged meanwhile
    // needs no wake-up, which costs the logging thread far more than the line
    // itself. Its own task writes it.
    for (int look = 0; look < kLingerLooks; ++look) {
        std::this_thread::yield();
        if (ringTail_.load(std::memory_order_relaxed) != tail) {
            return;
        }
    }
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
        if (pending_.size() >= kFlushBytes) {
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
