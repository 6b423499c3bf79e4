// The process logger's implementation: formats each line with the fixed
// prefix "YYYY-MM-DD hh:mm:ss.mmm [pid/0xtid-threadname] L/TagExt: " and
// either hands it synchronously to an output override or queues it on its
// own "logger" executor (at most 8192 queued lines), whose worker writes it to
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
// Threads: any thread may log. Each thread formats its line into a buffer of
// its own, outside the logger mutex, reusing its thread-name and time texts
// while they stay valid. Under the logger mutex the line then goes to the
// override (one line at a time, in order); without an override it takes the
// next place of a preallocated ring (no lock), is swapped into that slot,
// and one task per line is queued on the "logger" executor; the executor's
// bound of 8192 tasks is the bound of queued lines. Console,
// descriptor and syslog writes happen on the "logger" thread, in order: the
// first task of a burst writes every line queued by then in one write, and
// the tasks of those lines find nothing left. The one write made elsewhere,
// the notice for a line the full queue refused, comes from the calling
// thread; every console and descriptor write holds the console lock, so the
// notice never lands inside a batch that a pipe takes in pieces.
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
    // Writes the lines still queued (new ones are dropped quietly), then
    // stops the executor.
    ~ConsoleLogger() override;

    // Only reads the enabled flag and the level: a line below the level
    // costs this one virtual call.
    bool isLoggable(std::int32_t level) const override;
    // Also stops the executor: lines queued but not yet written are lost.
    // The next line after enable() starts it again.
    void disable() override;

    void d(const char* tag, const char* format, ...) override ONDRIX_PRINTF_FORMAT(3, 4);
    void i(const char* tag, const char* format, ...) override ONDRIX_PRINTF_FORMAT(3, 4);
    void w(const char* tag, const char* format, ...) override ONDRIX_PRINTF_FORMAT(3, 4);
    void e(const char* tag, const char* format, ...) override ONDRIX_PRINTF_FORMAT(3, 4);
    void f(const char* tag, const char* format, ...) override ONDRIX_PRINTF_FORMAT(3, 4);

    // Returns once a line another thread is handing over (to the override or
    // the queue) has been handed over; does not wait for queued lines to be
    // written.
    void flush() override;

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

    // The "logger" executor, for statistics and tests.
    TaskExecutor& executor() { return executor_; }

private:
    struct ThreadLine;
    enum class Enqueued { kQueued, kRefused, kClosing };

    void log(std::int32_t level, const char* tag, const char* format, va_list args);
    // Writes the prefix into the calling thread's line; its length is the
    // line's length afterwards. Outside the logger mutex.
    void formatPrefix(ThreadLine& line, char letter, const char* tag);
    // The executor task of queued line number `line`, on the "logger"
    // thread: unless an earlier task wrote it, writes every line queued so
    // far, then frees their slots.
    void writeQueued(std::uint64_t line) noexcept;
    // Queues the line's task and swaps the line into the ring; `text` gets
    // the slot's old array back.
    Enqueued enqueue(std::int32_t level, const char* taskName, std::string& text);
    // Waits until every line numbered below `tail` has been resolved.
    void waitResolved(std::uint64_t from, std::uint64_t tail) const noexcept;
    // Runs on the "logger" thread.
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

    // Queued lines, numbered in the order they took their places. A caller
    // takes number ringTail_ (compare-and-swap, refused while the ring is
    // full), swaps its line into that slot, queues the line's task and then
    // resolves the slot in ringResolved_: queued, or refused (the line is
    // skipped). Lines from ringHead_ to ringTail_ are not written yet; each
    // has its own queued task until the task that writes it runs, so the
    // executor's bound keeps the ring from overflowing (one slot more than
    // the bound covers the batch being written). Writing follows the
    // numbers, waiting for places taken but not yet resolved. The slots keep
    // their arrays: lines are swapped in and out. ringHead_ moves on the
    // "logger" thread (or in disable() once the executor has stopped); a
    // slot's contents belong to its caller until resolved, then to the
    // "logger" thread until ringHead_ passes it.
    std::atomic<bool> closing_{false};  // set by the destructor: new lines are dropped quietly
    std::unique_ptr<std::string[]> ringLines_;
    std::unique_ptr<std::int32_t[]> ringLevels_;
    // Per slot: ((number + 1) << 1) | refused, of the last line resolved there.
    std::unique_ptr<std::atomic<std::uint64_t>[]> ringResolved_;
    std::atomic<std::uint64_t> ringHead_{0};
    std::atomic<std::uint64_t> ringTail_{0};

    // Console text of lines already taken from the queue, written in one
    // call once no further line waits (or it holds kFlushBytes). Owned by
    // the "logger" thread.
    std::string pending_;
    // Held by every write to the console or the output descriptor. Taken
    // after mutex_ when both are held, never before it.
    std::mutex consoleMutex_;

    TaskExecutor executor_;
};
