// Hand-over of log lines to the host's log callback, installed by
// ondrixSetLoggingOutputOverride.
//
// While a host callback is installed, the process logger hands every line to
// internalLoggingHook instead of the console. The hook posts it to
// "apiNotificationQ", whose thread calls the host; before that executor
// exists it keeps the line in the early list, which ondrixInitialize replays
// once the executor is there. A line is held here until it is delivered:
// the lines that executor never delivered (it discards its queue when
// ondrixShutdown stops it) and the early lines go to the host by
// deliverHeldLogLines, so none logged before ondrixShutdown returns is lost.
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
// "apiNotificationQ"; lines logged meanwhile wait behind the early ones, so
// the order holds. When lines were dropped, the warning "%zu early log lines
// were dropped (at most %zu are kept)" follows the replayed ones.
void replayEarlyLogLines();

// While no "apiNotificationQ" exists: hands every held line to the host's
// callback on the calling thread, in the order logged (the lines a stopped
// executor never delivered, then the early ones), with the notices of the
// lines dropped, and forgets them (also without a callback). Nothing while
// that executor exists. ondrixShutdown calls it, under the lifecycle lock,
// once the notification thread has stopped; the library tear-down before it
// drops what is left.
void deliverHeldLogLines();

// Drops the early lines undelivered (library tear-down).
void discardEarlyLogLines();

std::size_t earlyLogLineCount();

// Puts the lines an earlier "apiNotificationQ" left undelivered (its tasks
// were discarded with it) in front of the early lines, for the replay.
// Called before the executor is created.
void requeueWaitingLogLines();

// Lines, and their bytes, posted and not yet delivered or dropped.
std::size_t queuedLogLineCount();
std::size_t queuedLogLineBytes();

}  // namespace OndrixApi
