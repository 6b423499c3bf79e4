// Hand-over of log lines to the host's log callback, installed by
// ondrixSetLoggingOutputOverride.
//
// While a host callback is installed, the process logger hands every line to
// internalLoggingHook instead of the console. The hook posts it to
// "apiNotificationQ", whose thread calls the host; before that executor
// exists it keeps the line in the early list, which ondrixInitialize replays
// once the executor is there. Any thread; the early list has its own lock.
#pragma once

#include <ondrix/ondrix.h>

#include <cstddef>
#include <cstdint>

namespace OndrixApi {

// Early lines kept at most; later ones are dropped until the list is
// replayed or discarded, and counted.
inline constexpr std::size_t kMaxEarlyLogLines = 8192;

// The host's callback, stored process-wide (null: none).
void setHostLogCallback(OndrixLogOutputCallback callback);
OndrixLogOutputCallback hostLogCallback();

// Posts the line as the task "internalLoggingHook" to "apiNotificationQ",
// whose thread calls the host callback installed at that moment (none: the
// line is dropped); keeps it as an early line while that executor does not
// exist. Runs under the logger's mutex: must not log.
void internalLoggingHook(std::int32_t level, const char* tag, const char* message);

// Posts every early line, in the order logged, as internalLoggingHook does,
// then empties the list. ondrixInitialize calls it right after creating
// "apiNotificationQ"; lines logged meanwhile wait, so the order holds. When
// lines were dropped, the warning "%zu early log lines were dropped (at most
// %zu are kept)" follows the replayed ones.
void replayEarlyLogLines();

// Drops the early lines undelivered (library tear-down).
void discardEarlyLogLines();

std::size_t earlyLogLineCount();

}  // namespace OndrixApi
