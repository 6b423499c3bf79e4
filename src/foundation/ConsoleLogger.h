// The process logger's implementation: formats each line with the fixed
// prefix "YYYY-MM-DD hh:mm:ss.mmm [pid/0xtid-threadname] L/TagExt: " and
// either hands it synchronously to an output override or queues it (at most
// 8192 queued lines) for its own "logger" executor, whose worker writes it to
// the console (standard error) or to an output descriptor and, when system
// logging is on, to syslog.
//
// Console lines end with a newline. With colours on (ONDRIX_LOG_USE_COLORS,
// default on) and the console a terminal, a line is wrapped in its level's
// ANSI colour and a reset; with colours off and emoji on
// (ONDRIX_LOG_USE_EMOJI, default off) it starts with its level's emoji.
// With an output descriptor set, each line goes there framed by 0x02 and 0x03
// (no newline), followed by fsync, and nothing reaches the console.
//
// Every line is valid UTF-8: a character that the line's bound would split
// is left out whole, and a byte of ill-formed UTF-8 becomes U+FFFD. Texts
// received from outside are escaped by the caller (Utils::escapedForLog);
// this is the guard behind it.
//
// Threads: any thread may log. Each thread formats its line into a buffer of
// its own, outside the logger mutex, reusing its thread-name and time texts
// while they stay valid. With an override installed, the line goes to it
// under the logger mutex, one line at a time, in order. Otherwise the line
// takes the next place of a preallocated ring of 8192 slots without any lock
// and is copied into it; the ring is the queue and its size the bound: a
// line that finds every slot taken is refused, and the caller writes the
// notice "Logger failed to submit the i/o task" in its place. A caller queues
// a task on the "logger" executor only to wake it: when no drain is under
// way, the line that starts one submits it. The drain task writes the lines
// ready in the ring, in ring order, one write per batch (or per 64 KB), and
// keeps going until the ring stays empty; then it ends, and the next line
// submits the next drain.
// Console, descriptor and syslog writes of queued lines happen on the
// "logger" thread (and in the destructor, once the executor has stopped).
// Every console and descriptor write holds the console lock, so a notice
// written by a caller never lands inside a batch that a pipe takes in pieces.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/Logger.h"
#include "foundation/TaskExecutor.h"

namespace platform {
class SystemLog;
}

class ConsoleLogger final : public ILogger {
public:
    // Receives (level, tag, whole line) in place of the console.
    using OutputOverride = std::function<void(std::int32_t level, const char* tag, const char* line)>;

    static constexpr std::uint64_t kMaxQueuedLines = 8192;
    // Longest line, prefix included.
    static constexpr std::size_t kMaxLineLength = 32767;

    // Level 3, then the ONDRIX_LOG_USE_COLORS, ONDRIX_LOG_USE_EMOJI and
    // ONDRIX_LOG_LEVEL switches. Opens the system log under `sourceName`.
    explicit ConsoleLogger(const char* sourceName);
    // Drops new lines quietly and stops the executor (a drain under way
    // ends after its batch), then writes the lines still queued on the
    // calling thread.
    ~ConsoleLogger() override;

    // Only reads the enabled flag, the level and the ceiling: a line below
    // them costs this one virtual call.
    bool isLoggable(std::int32_t level) const override;
    // Also stops the executor, then writes the lines still queued on the
    // calling thread. The next line after enable() starts it again.
    void disable() override;

    void d(const char* tag, const char* format, ...) override ONDRIX_PRINTF_FORMAT(3, 4);
    void i(const char* tag, const char* format, ...) override ONDRIX_PRINTF_FORMAT(3, 4);
    void w(const char* tag, const char* format, ...) override ONDRIX_PRINTF_FORMAT(3, 4);
    void e(const char* tag, const char* format, ...) override ONDRIX_PRINTF_FORMAT(3, 4);
    void f(const char* tag, const char* format, ...) override ONDRIX_PRINTF_FORMAT(3, 4);

    // Returns once every line queued before the call has been written (to
    // the console or the output descriptor, and to syslog), and a line
    // another thread is handing over to the override has been handed over.
    // Waits for the "logger" thread; writes the lines itself while that
    // executor is stopped. On the "logger" thread it returns at once.
    void flush() override;

    // The line this logger would write for the message, prefix included,
    // without writing it (for lines handed to a host by other means). Any
    // thread that does not hold the logger's mutex.
    std::string formatLine(std::int32_t level, const char* tag, const char* format, ...) ONDRIX_PRINTF_FORMAT(4, 5);

    // Lines queued and not yet taken by the "logger" thread, at the moment
    // of the call.
    std::uint64_t queuedLines() const;
    // Lines refused because the queue was full, since construction.
    std::uint64_t droppedLines() const { return droppedLines_.load(std::memory_order_relaxed); }

    // Installs (or, with an empty function, removes) the output override.
    // The override runs under the logger mutex and must not log.
    void setOutputOverride(OutputOverride override);

    // Applies ONDRIX_LOG_LEVEL: when set and not empty, a whole decimal
    // number from 0 to 4 becomes the level, text that is not a whole decimal
    // number counts as 0, and any other number keeps the level.
    void applyLevelFromEnvironment();

    void setColorsEnabled(bool on) { colors_.store(on, std::memory_order_relaxed); }
    bool colorsEnabled() const { return colors_.load(std::memory_order_relaxed); }
    void setEmojiEnabled(bool on) { emoji_.store(on, std::memory_order_relaxed); }
    bool emojiEnabled() const { return emoji_.load(std::memory_order_relaxed); }

    // The descriptor that stands for the console; standard error by default.
    // Tests point it at a file, pipe or pseudo-terminal. Not owned.
    void setConsoleFd(int fd);

    // The "logger" executor, for statistics and tests. Its tasks are drains,
    // one per burst of lines, not one per line.
    TaskExecutor& executor() { return executor_; }

private:
    struct ThreadLine;
    struct Slot;

    void log(std::int32_t level, const char* tag, const char* format, va_list args);
    // Formats the whole line (prefix and message) into `line`; its first
    // line.length bytes. Outside the logger mutex.
    void formatInto(ThreadLine& line, std::int32_t level, const char* tag, const char* format, va_list args);
    // Writes the prefix at the start of the calling thread's line and sets
    // the line's length to it. Outside the logger mutex.
    void formatPrefix(ThreadLine& line, char letter, const char* tag);
    // Copies the line into the next free slot of the ring and wakes the
    // drain (a task named `taskName`), or, with every slot taken, writes the
    // notice instead. Drops the line quietly once closing. Any thread; takes
    // no lock but the console lock for the notice.
    void enqueue(std::int32_t level, const char* taskName, std::string_view text);
    // Submits the drain task unless a drain is under way. Called after a
    // line has taken its place.
    void wakeDrain(const char* taskName);
    // The drain task, on the "logger" thread: writes the lines ready in the
    // ring until it stays empty or the executor stops.
    void drain() noexcept;
    // Writes the ready lines from the ring's head onwards and frees their
    // slots; false when none was ready. On the "logger" thread, or on the
    // destructor's thread once the executor has stopped.
    bool writeReady() noexcept;
    // Waits until every place numbered from `from` to below `tail` holds its
    // line. Callers never block between taking a place and filling it.
    void waitFilled(std::uint64_t from, std::uint64_t tail) const noexcept;
    // Writes one queued line (or gathers it in pending_). On the "logger"
    // thread, or on the destructor's once the executor has stopped.
    void emitLine(std::int32_t level, const std::string& line) noexcept;
    // Writes one finished line to the output descriptor or the console.
    void writeToConsole(std::int32_t level, const char* line, std::size_t length) noexcept;
    // Writes the console text gathered by emitLine. On the "logger" thread,
    // or on any thread once the executor has stopped.
    void flushPending() noexcept;

    std::string sourceName_;
    // Read once: a forked child keeps no logger thread, so it builds its
    // own logger rather than reuse this one.
    const std::string processIdText_;
    std::unique_ptr<platform::SystemLog> systemLog_;
    std::atomic<bool> colors_{true};
    std::atomic<bool> emoji_{false};
    std::atomic<int> consoleFd_;
    std::atomic<bool> consoleIsTerminal_;  // isatty(consoleFd_), checked when the descriptor is set

    // Guarded by mutex_ (declared in ILogger).
    OutputOverride override_;
    // Mirrors whether override_ is set, for callers that skip mutex_.
    std::atomic<bool> hasOverride_{false};

    // Queued lines, numbered in the order they took their places; line n
    // lives in slot n % 8192. A slot's sequence number tells its state: n
    // when it is free for line n, n + 1 once line n is in it (the caller
    // that took place n fills it and then stores this), n + 8192 once the
    // "logger" thread has written line n and freed the slot for line
    // n + 8192. A caller takes place ringTail_ (compare-and-swap) only when
    // its slot is free for it, so at most 8192 lines are ever queued. The
    // "logger" thread writes lines in order from ringHead_, waiting at a
    // place taken but not filled yet. A slot's line belongs to the caller that
    // took its place until filled, then to the "logger" thread until freed.
    // The slots keep their arrays (a longer line grows its slot once), so
    // steady logging allocates nothing.
    std::unique_ptr<Slot[]> ring_;
    alignas(64) std::atomic<std::uint64_t> ringTail_{0};
    // Moves on the "logger" thread, or while the executor is stopped.
    alignas(64) std::atomic<std::uint64_t> ringHead_{0};
    // The lines numbered below it have been written, not only taken from
    // the ring. Moves with ringHead_ once a batch is out; flush() waits on
    // it (notified after every batch).
    std::atomic<std::uint64_t> written_{0};
    // True from the caller that submits a drain task until that drain finds
    // the ring empty and ends. A caller that sees it true after taking its
    // place needs no wake-up: the drain looks at ringTail_ again after
    // clearing it (both sides order their store before their load), so one
    // of the two always sees the other.
    alignas(64) std::atomic<bool> drainScheduled_{false};
    std::atomic<bool> closing_{false};  // set by the destructor: new lines are dropped quietly
    // Counted by refused callers, apart from what every caller reads.
    alignas(64) std::atomic<std::uint64_t> droppedLines_{0};

    // Console text of lines already taken from the queue, written in one
    // call once no further line is ready (or it holds kFlushBytes). Owned by
    // the "logger" thread, or by the thread that stopped the executor.
    alignas(64) std::string pending_;
    // Held by every write to the console or the output descriptor. Taken
    // after mutex_ when both are held, never before it.
    std::mutex consoleMutex_;

    TaskExecutor executor_;
};
