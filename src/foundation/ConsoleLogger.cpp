#include "foundation/ConsoleLogger.h"

#include <ondrix/ondrix.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// The ring is the queue: one slot per line it may hold.
constexpr std::uint64_t kRingSlots = ConsoleLogger::kMaxQueuedLines;
static_assert((kRingSlots & (kRingSlots - 1)) == 0, "place numbers wrap with the slots");
// Room made in every slot up front; longer lines grow their slot once.
constexpr std::size_t kSlotReserve = 256;
// Empty looks at the ring, one scheduler yield apart, before a drain ends:
// a line logged meanwhile needs no wake-up, which costs the logging thread
// far more than the line itself.
constexpr int kLingerLooks = 32;
constexpr std::size_t kEnvBufferSize = 1024;
constexpr std::size_t kThreadNameSize = 1024;
constexpr std::size_t kFlushBytes = 64 * 1024;

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Makes the line's first `length` bytes valid UTF-8, as a host that reads
// lines as UTF-8 needs them. Callers escape the texts they quote from outside
// (Utils::escapedForLog); this guards what remains: a character split by the
// line's bound (`cut`) is left out whole, and a byte of ill-formed UTF-8 (a
// system thread name cut short, a text logged without escaping) becomes
// U+FFFD, the line cut again at a character boundary should that lengthen it
// past the bound. Costs a pass over the line, most lines being ASCII.
void keepValidUtf8(std::string& text, std::size_t& length, bool cut) {
    if (cut) {
        std::size_t start = length;
        while (start > 0 && length - start < 3 && isContinuationByte(text[start - 1])) {
            --start;
        }
        if (start > 0) {
            const auto lead = static_cast<unsigned char>(text[start - 1]);
            const std::size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (length - (start - 1) < needed) {
                length = start - 1;
            }
        }
    }
    const std::string_view line(text.data(), length);
    // Eight bytes at a time: ASCII lines, the most, are done here.
    std::uint64_t high = 0;
    std::size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, line.data() + at, 8);
        high |= word;
    }
    for (; at < length; ++at) {
        high |= static_cast<unsigned char>(line[at]);
    }
    if ((high & 0x8080808080808080u) == 0 || Utils::isValidUtf8(line)) {
        return;
    }
    std::string repaired = Utils::replaceInvalidUtf8(line);
    std::size_t kept = std::min(repaired.size(), ConsoleLogger::kMaxLineLength);
    while (kept < repaired.size() && kept > 0 && isContinuationByte(repaired[kept])) {
        --kept;
    }
    if (text.size() < kept) {
        text.resize(kept);
    }
    std::memcpy(text.data(), repaired.data(), kept);
    length = kept;
}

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

// A place of the ring, on a cache line of its own: neighbouring places are
// filled by different threads.
struct alignas(64) ConsoleLogger::Slot {
    std::atomic<std::uint64_t> sequence{0};
    std::int32_t level = 0;
    std::string text;
};

ConsoleLogger::ConsoleLogger(const char* sourceName)
    : sourceName_(sourceName != nullptr ? sourceName : ""),
      processIdText_(std::to_string(Utils::processId())),
      systemLog_(std::make_unique<platform::SystemLog>(sourceName_.c_str())),
      consoleFd_(STDERR_FILENO),
      consoleIsTerminal_(::isatty(STDERR_FILENO) == 1),
      ring_(std::make_unique<Slot[]>(kRingSlots)) {
    for (std::uint64_t k = 0; k < kRingSlots; ++k) {
        ring_[k].text.reserve(kSlotReserve);
        ring_[k].sequence.store(k, std::memory_order_relaxed);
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
    // A drain under way ends after its batch; what it left is written here,
    // in order, now that this thread owns the ring's head.
    executor_.stop();
    waitFilled(ringHead_.load(std::memory_order_relaxed), ringTail_.load(std::memory_order_acquire));
    while (writeReady()) {
    }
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
    return enabled_.load(std::memory_order_relaxed) && level_.load(std::memory_order_relaxed) >= level &&
           ceiling_.load(std::memory_order_relaxed) >= level;
}

void ConsoleLogger::disable() {
    ILogger::disable();
    // Under the mutex: a thread logging right now may be starting the executor.
    std::lock_guard<std::mutex> lock(mutex_);
    executor_.stop();
    // The lines already queued are written here, in order, now that this
    // thread owns the ring's head: the last lines before a shutdown often
    // say why it happened. Lines that take a place from here on wait for the
    // next start.
    waitFilled(ringHead_.load(std::memory_order_relaxed), ringTail_.load(std::memory_order_acquire));
    while (writeReady()) {
    }
    // The stopped executor dropped the wake-up or ended the drain.
    drainScheduled_.store(false, std::memory_order_seq_cst);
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
    if (TaskExecutor::current() == &executor_) {
        return;  // the lines wait for this very thread
    }
    // Under the mutex: disable() cannot stop the executor meanwhile, and no
    // line is being handed to the override.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t tail = ringTail_.load(std::memory_order_acquire);
    waitFilled(ringHead_.load(std::memory_order_acquire), tail);
    if (executor_.isRunning()) {
        // Every line that took its place has a drain under way or queued
        // (see wakeDrain), which writes it and moves written_ past it.
        for (std::uint64_t done = written_.load(std::memory_order_acquire); done < tail;
             done = written_.load(std::memory_order_acquire)) {
            written_.wait(done, std::memory_order_acquire);
        }
        return;
    }
    // Stopped (disabled): no drain comes, and this thread owns the ring's
    // head while it holds the mutex.
    while (writeReady()) {
    }
    flushPending();
}

std::uint64_t ConsoleLogger::queuedLines() const {
    const std::uint64_t head = ringHead_.load(std::memory_order_acquire);
    return ringTail_.load(std::memory_order_acquire) - head;
}

void ConsoleLogger::waitFilled(std::uint64_t from, std::uint64_t tail) const noexcept {
    for (std::uint64_t k = from; k < tail; ++k) {
        // Sequence numbers only grow: a slot freed or reused since holds a
        // larger one.
        while (ring_[k % kRingSlots].sequence.load(std::memory_order_acquire) < k + 1) {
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
// The line is copied into a ring slot rather than handed over with its
// array: the array stays in this thread's cache, where the next line is
// formatted.
struct ConsoleLogger::ThreadLine {
    // The line is written into `text` by position and is its first `length`
    // bytes; `text` only grows, so no line pays for clearing it.
    std::string text;
    std::size_t length = 0;
    std::time_t second = -1;
    char time[64] = {};  // "YYYY-MM-DD hh:mm:ss." of `second` in local time
    std::size_t timeLength = 0;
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

void ConsoleLogger::formatInto(ThreadLine& line, std::int32_t level, const char* tag, const char* format,
                               va_list args) {
    std::string& text = line.text;
    formatPrefix(line, styleOf(level).letter[0], tag);
    // The line, terminator included, fits in kMaxLineLength + 1 bytes.
    constexpr std::size_t kRoom = kMaxLineLength + 1;
    const std::size_t prefix = line.length;
    if (prefix < kMaxLineLength && format != nullptr) {
        const std::size_t bound = kRoom - prefix;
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
        line.length = written > 0 ? std::min(prefix + static_cast<std::size_t>(written), kMaxLineLength) : prefix;
        keepValidUtf8(text, line.length, written > 0 && prefix + static_cast<std::size_t>(written) > kMaxLineLength);
        return;
    }
    keepValidUtf8(text, line.length, false);
}

std::string ConsoleLogger::formatLine(std::int32_t level, const char* tag, const char* format, ...) {
    ThreadLine line;
    va_list args;
    va_start(args, format);
    formatInto(line, level, tag != nullptr ? tag : "", format, args);
    va_end(args);
    return std::string(line.text.data(), line.length);
}

void ConsoleLogger::log(std::int32_t level, const char* tag, const char* format, va_list args) {
    const LevelStyle& style = styleOf(level);
    if (tag == nullptr) {
        tag = "";
    }
    thread_local ThreadLine line;
    std::string& text = line.text;
    formatInto(line, level, tag, format, args);

    // Without an override the line needs neither the logger mutex nor the
    // executor's queue lock: it takes a place of the ring, and only the
    // line that finds no drain under way submits one.
    const std::string_view whole(text.data(), line.length);
    if (!hasOverride_.load(std::memory_order_acquire) && executor_.isRunning()) {
        enqueue(level, style.taskName, whole);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (override_) {
        text.data()[line.length] = '\0';  // within the string, or its own terminator
        override_(level, tag, text.data());
        return;
    }
    if (closing_.load(std::memory_order_acquire)) {
        return;
    }
    if (!executor_.isRunning()) {
        executor_.start(0);
    }
    enqueue(level, style.taskName, whole);
}

void ConsoleLogger::enqueue(std::int32_t level, const char* taskName, std::string_view text) {
    if (closing_.load(std::memory_order_acquire)) {
        return;
    }
    std::uint64_t line = ringTail_.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;) {
        slot = &ring_[line % kRingSlots];
        const std::uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
        if (sequence == line) {
            // Ordered before wakeDrain's look at drainScheduled_ (see there).
            if (ringTail_.compare_exchange_weak(line, line + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                break;
            }
        } else if (sequence < line) {
            // Still holds line - 8192, not yet written: the ring is full.
            droppedLines_.fetch_add(1, std::memory_order_relaxed);
            writeToConsole(kError, kSubmitFailed, sizeof(kSubmitFailed) - 1);
            return;
        } else {
            line = ringTail_.load(std::memory_order_relaxed);  // taken by another caller
        }
    }
    slot->text.assign(text);  // within the slot's capacity once it has held a line this long
    slot->level = level;
    slot->sequence.store(line + 1, std::memory_order_release);
    wakeDrain(taskName);
}

void ConsoleLogger::wakeDrain(const char* taskName) {
    // Seen set, after the line took its place: the drain under way looks at
    // the ring's tail again after clearing it, finds the place taken, and
    // writes the line.
    if (drainScheduled_.load(std::memory_order_seq_cst) || drainScheduled_.exchange(true, std::memory_order_seq_cst)) {
        return;
    }
    if (!executor_.submit(taskName, [this] { drain(); })) {
        // Stopped meanwhile by disable(), which drops the queued lines; a
        // line that raced it waits for the next start.
        drainScheduled_.store(false, std::memory_order_seq_cst);
    }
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
        const int length =
            std::snprintf(line.time, sizeof(line.time), "%4d-%02d-%02d %02d:%02d:%02d.", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        line.timeLength = std::min(static_cast<std::size_t>(std::max(length, 0)), sizeof(line.time) - 1);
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

    const char digits[3] = {static_cast<char>('0' + millisecond / 100), static_cast<char>('0' + millisecond / 10 % 10),
                            static_cast<char>('0' + millisecond % 10)};
    const char levelPart[2] = {letter, '/'};
    const std::string_view parts[] = {{line.time, line.timeLength},
                                      {digits, sizeof(digits)},
                                      line.bracket,
                                      {levelPart, sizeof(levelPart)},
                                      tag,
                                      line.extension,
                                      ": "};
    std::size_t length = 0;
    for (const std::string_view& part : parts) {
        length += part.size();
    }
    length = std::min(length, kMaxLineLength);
    // Room for the prefix and a usual message; longer messages grow it.
    if (line.text.size() < length + kSlotReserve) {
        line.text.resize(length + kSlotReserve);
    }
    char* const out = line.text.data();
    std::size_t at = 0;
    for (const std::string_view& part : parts) {
        const std::size_t size = std::min(part.size(), length - at);
        std::memcpy(out + at, part.data(), size);
        at += size;
    }
    line.length = length;
}

void ConsoleLogger::drain() noexcept {
    int looks = 0;
    while (executor_.isRunning()) {
        if (writeReady()) {
            looks = 0;
            continue;
        }
        const std::uint64_t head = ringHead_.load(std::memory_order_relaxed);
        // A place taken but not filled yet is a caller between the two steps
        // (never blocked there): the drain waits for its line, so that the
        // executor is not idle while a line it took is unwritten.
        if (ringTail_.load(std::memory_order_acquire) != head || ++looks <= kLingerLooks) {
            std::this_thread::yield();
            continue;
        }
        // Cleared before the last look: a caller taking a place after this
        // look sees it cleared and submits a new drain.
        drainScheduled_.store(false, std::memory_order_seq_cst);
        if (ringTail_.load(std::memory_order_seq_cst) == head ||
            drainScheduled_.exchange(true, std::memory_order_seq_cst)) {
            return;  // empty, or a caller has submitted the next drain already
        }
        looks = 0;
    }
}

bool ConsoleLogger::writeReady() noexcept {
    const std::uint64_t first = ringHead_.load(std::memory_order_relaxed);
    // At most one lap, so that a drain fed without pause still sees a stop.
    std::uint64_t head = first;
    for (; head - first < kRingSlots; ++head) {
        Slot& slot = ring_[head % kRingSlots];
        if (slot.sequence.load(std::memory_order_acquire) != head + 1) {
            break;  // not filled yet: later lines wait, so the order stays
        }
        emitLine(slot.level, slot.text);
        slot.sequence.store(head + kRingSlots, std::memory_order_release);
        ringHead_.store(head + 1, std::memory_order_release);
    }
    if (head == first) {
        return false;
    }
    flushPending();
    written_.store(head, std::memory_order_release);
    written_.notify_all();
    return true;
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
