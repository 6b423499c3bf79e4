// Hand-over of log lines to the host's log callback, installed by
// ondrixSetLoggingOutputOverride.
//
// While a host callback is installed, the process logger hands every line to
// internalLoggingHook instead of the console. The hook posts it to
// "apiNotificationQ", whose thread calls the host; before that executor
// exists it keeps the line in the early list, which ondrixInitialize replays
// once the executor is there.
//
// Lines posted and not yet delivered are bounded: at most kMaxQueuedLogLines
// lines holding at most kMaxQueuedLogBytes of text wait for a host that falls
// behind. A line beyond that drops the oldest waiting lines first (in runs of
// consecutive lines, so that a flood costs one queue search per run), and the
// first line delivered after a drop is preceded by the warning "host log
// callback falls behind: %llu log lines dropped" with the count, so the host
// sees where lines are missing and how many.
//
// Threads: any thread; the early list and the waiting lines share one lock,
// taken before the API executors' locks.
#pragma once

#include <ondrix/ondrix.h>

#include <cstddef>
#include <cstdint>

namespace OndrixApi {

// Early lines kept at most; later ones are dropped until the list is
// replayed or discarded, and counted.
inline constexpr std::size_t kMaxEarlyLogLines = 8192;

// Lines posted to "apiNotificationQ" and not yet delivered, at most: twice
// the early lines, so that replaying all of them and the lines ondrixInitialize
// logs meanwhile drops none.
inline constexpr std::size_t kMaxQueuedLogLines = 2 * kMaxEarlyLogLines;
// Text of those lines, at most (a line holds at most 32 KiB).
inline constexpr std::size_t kMaxQueuedLogBytes = 8u << 20;

// The host's callback, stored process-wide (null: none).
void setHostLogCallback(OndrixLogOutputCallback callback);
OndrixLogOutputCallback hostLogCallback();

// Posts the line as the task "internalLoggingHook" to "apiNotificationQ",
// whose thread calls the host callback installed at that moment (none: the
// line is dropped), dropping the oldest waiting lines when the bound is
// reached; keeps it as an early line while that executor does not exist.
// Runs under the logger's mutex: must not log.
void internalLoggingHook(std::int32_t level, const char* tag, const char* message);

// Posts every early line that the logger still admits (the policy's level
// ceiling is known by now), in the order logged, as internalLoggingHook
// does, then empties the list. ondrixInitialize calls it right after creating
// "apiNotificationQ"; lines logged meanwhile wait, so the order holds. When
// lines were dropped, the warning "%zu early log lines were dropped (at most
// %zu are kept)" follows the replayed ones.
void replayEarlyLogLines();

// Drops the early lines undelivered (library tear-down).
void discardEarlyLogLines();

std::size_t earlyLogLineCount();

// Forgets the lines an earlier "apiNotificationQ" held (its tasks were
// discarded with it). Called before the executor is created.
void resetQueuedLogLines();

// Lines, and their bytes, posted and not yet delivered or dropped.
std::size_t queuedLogLineCount();
std::size_t queuedLogLineBytes();

}  // namespace OndrixApi
