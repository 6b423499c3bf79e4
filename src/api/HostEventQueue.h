// The bounds on what waits for the host on "apiNotificationQ".
//
// A host that falls behind (a slow callback, or a LAN flood faster than any
// callback) must not make the queue grow without end. Each event is of one
// kind (sheddingOf, HostCallbacks.h), and every kind that the network can
// multiply has a room of its own:
//
//   Reports and states (Drop, Refreshes, Latest): at most
//   kMaxSheddableEvents holding kMaxSheddableBytes of copied text. A new one
//   beyond that drops the oldest report first, and the oldest state only
//   when no report is left.
//   A Latest event replaces the queued event of the same slot and id, so one
//   talker list per group waits at most.
//
//   Received data and timeline events (Data): at most kMaxQueuedDataEvents
//   holding kMaxQueuedDataBytes of payload and text. Beyond that the oldest
//   are dropped, a run of at most kDataRunEvents consecutive ones at a time
//   (a run leaves the executor's queue with one cancellation, so a flood
//   costs little more per event than its copy).
//
//   Talker starts and ends (Opens, Closes): at most kMaxQueuedTalkerEvents.
//   A start that finds the room full is not queued, and neither is the end
//   that closes it: the host misses that reception whole, never one half of
//   it. An end whose start was queued is always queued, so a queued start
//   is never left without its end.
//
//   Node discoveries and departures (Opens, Closes) of presence groups: a
//   room of kMaxQueuedNodeEvents that pairs them the same way, by group and
//   node id. A rediscovery (Refreshes) waits with the reports, and is not
//   queued while its node's discovery is withheld: the host hears of no
//   node whose arrival it missed, so it never misses that node's departure.
//
//   Everything else (Keep) is posted as it comes and never dropped: the
//   answers to the host's own requests, the lifecycle of groups, links and
//   the engine. Their number follows the host's calls, not the traffic.
//
// Drops are told in a warning per room, written when the first drop happens
// and then at most once per kDropLogIntervalMs, with the count so far. Data,
// talker and node events dropped for a group are also counted in that
// group's health report ("hostNotificationsDropped").
//
// Delivery order is posting order for everything that is delivered.
//
// Threads: any thread may post; the tasks run on "apiNotificationQ". Lock
// order: this module's mutex, then the API executors' mutex, then the
// executor's queue lock. Nothing logs or calls the engine under the mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/TaskExecutor.h"

namespace OndrixApi {

inline constexpr std::size_t kMaxSheddableEvents = 256;
inline constexpr std::size_t kMaxSheddableBytes = 4u << 20;
inline constexpr std::size_t kMaxQueuedDataEvents = 8192;
inline constexpr std::size_t kMaxQueuedDataBytes = 64u << 20;
inline constexpr std::size_t kDataRunEvents = kMaxQueuedDataEvents / 32;
inline constexpr std::size_t kMaxQueuedTalkerEvents = 8192;
inline constexpr std::size_t kMaxQueuedNodeEvents = 8192;
inline constexpr std::uint64_t kDropLogIntervalMs = 10000;

// Posts `deliver` as task `name` (a literal) for the host event in `slot`;
// `key` is the event's id (a group id, a host; empty for engine events),
// `subject` what a node event is about within its group (the node id; empty
// for every other event) and `bytes` what the task holds in copied texts and
// payload. False when the event is not queued: the executor does not exist
// or refuses (the task destroyed unrun), or a paired event is withheld.
bool postHostEvent(const char* name, std::size_t slot, std::string_view key, std::string_view subject,
                   std::size_t bytes, TaskExecutor::Callable deliver);

// Forgets what an earlier "apiNotificationQ" held (its tasks were discarded
// with it) and restarts the warnings' intervals. Called when the executor is
// created.
void resetHostEventQueue();

}  // namespace OndrixApi
