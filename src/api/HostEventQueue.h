// The bound on what waits for the host on "apiNotificationQ".
//
// A host that falls behind (or a flood of talkers) must not make the queue
// grow without end. Events that may be shed (sheddingOf, HostCallbacks.h)
// are tracked here: at most kMaxSheddableEvents of them, holding at most
// kMaxSheddableBytes of copied text, wait at once. A new one beyond that
// drops the oldest reports first, and the oldest latest states only when no
// report is left, with a rate-limited warning that gives the count so far.
// A Latest event replaces the queued event of the same slot and id, so one
// talker list per group waits at most. Events that are kept are posted as
// they come and never counted.
//
// Delivery order is posting order for everything that is delivered.
//
// Threads: any thread may post; the tasks run on "apiNotificationQ". Lock
// order: this module's mutex, then the API executors' mutex, then the
// executor's queue lock. Nothing logs under the mutex.
#pragma once

#include <cstddef>
#include <string_view>

#include "foundation/TaskExecutor.h"

namespace OndrixApi {

inline constexpr std::size_t kMaxSheddableEvents = 256;
inline constexpr std::size_t kMaxSheddableBytes = 4u << 20;

// Posts `deliver` as task `name` (a literal) for the host event in `slot`;
// `key` is the event's id (a group id, a host; empty for engine events) and
// `bytes` what the task holds in copied texts. False when the executor does
// not exist or refuses (the task destroyed unrun).
bool postHostEvent(const char* name, std::size_t slot, std::string_view key, std::size_t bytes,
                   TaskExecutor::Callable deliver);

// Forgets what an earlier "apiNotificationQ" held (its tasks were discarded
// with it) and restarts the warning's interval. Called when the executor is
// created.
void resetHostEventQueue();

}  // namespace OndrixApi
