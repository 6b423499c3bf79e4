// The bound on what waits for the host on "apiNotificationQ".
//
// A host that falls behind (or a flood of talkers) must not make the queue
// grow without end. Events that may be shed (sheddingOf, HostCallbacks.h)
// are tracked here: at most `maxEvents` of them, holding at most `maxBytes`
// of copied text, wait at once; a new one beyond that drops the oldest
// reports first, and the oldest latest states only when no report is left,
// with a rate-limited warning that gives the count. A Latest event replaces
// the queued event of the same slot and id, so one talker list per group
// waits at most. Events that are kept are posted as they come and never
// counted.
//
// Delivery order is posting order for everything that is delivered.
//
// Threads: any thread may post; the tasks run on "apiNotificationQ". Lock
// order: this module's mutex, then the API executors' mutex, then the
// executor's queue lock. Nothing logs under the mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/TaskExecutor.h"

namespace OndrixApi {

inline constexpr std::size_t kDefaultMaxSheddableEvents = 256;
inline constexpr std::size_t kDefaultMaxSheddableBytes = 4u << 20;

// Posts `deliver` as task `name` (a literal) for the host event in `slot`;
// `key` is the event's id (a group id, a host; empty for engine events) and
// `bytes` what the task holds in copied texts. False when the executor does
// not exist or refuses (the task destroyed unrun).
bool postHostEvent(const char* name, std::size_t slot, std::string_view key, std::size_t bytes,
                   TaskExecutor::Callable deliver);

struct HostEventQueueStats {
    // Sheddable events waiting now, and the text they hold.
    std::uint64_t queued = 0;
    std::uint64_t queuedBytes = 0;
    // Since the process started: dropped for room, replaced by a newer one.
    std::uint64_t dropped = 0;
    std::uint64_t superseded = 0;
};
HostEventQueueStats hostEventQueueStats();

// The bounds (defaults above). For tests and hosts that tune them.
void setHostEventQueueLimits(std::size_t maxEvents, std::size_t maxBytes);

}  // namespace OndrixApi
