// The C-interface layer's process-wide state: its two executors ("apiCallQ"
// for engine requests, "apiNotificationQ" for calls into the host), the one
// Engine, and the run state, together with the stop sequence that the
// lifecycle exports and the library tear-down share.
//
// Threads: the lifecycle exports create and destroy the executors and the
// engine, one at a time under the lifecycle lock (LifecycleLock.h);
// everything else here may be used from any thread. The engine is created,
// started, stopped and destroyed only by tasks on "apiCallQ". Nothing here
// logs while holding a lock, so the logger's output hook may post through
// it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/ApiResult.h"
#include "foundation/TaskExecutor.h"

class Engine;

namespace OndrixApi {

// The process globals are built and both API executors exist.
bool layerInitialized();

// Both API executors exist (whether or not the globals do).
bool apiExecutorsRunning();

// The executors, or null. The returned reference keeps the executor alive
// while a caller waits on it; it may have been stopped meanwhile.
std::shared_ptr<TaskExecutor> apiCallExecutor();
std::shared_ptr<TaskExecutor> notificationExecutor();

// Creates and starts "apiCallQ" and "apiNotificationQ" (normal priority),
// both or neither: false, and nothing changed, when either exists already.
// Called by ondrixInitialize under the lifecycle lock.
bool createApiExecutors();

// Forgets "apiCallQ", then stops it (the task in hand finishes, queued tasks
// are discarded) and releases it. Called by ondrixShutdown.
void destroyApiCallExecutor();

// Forgets "apiNotificationQ" (nothing more is posted to it) and hands it to
// the caller, who stops it. ondrixShutdown stops it after releasing the
// lifecycle lock: a callback in progress may be waiting for that lock.
std::shared_ptr<TaskExecutor> releaseNotificationExecutor();

// True on a thread of the engine or of this layer other than a notification
// thread: a lifecycle call there must not wait for the lifecycle lock, whose
// holder may be waiting for that thread's work. A notification thread is
// never waited for under the lock, also once ondrixShutdown has released it
// and before it stops it, so a callback there may wait.
bool onThreadALifecycleHolderMayAwait();

// Posts `task` as `taskName` (a literal) to "apiNotificationQ". False, and
// the task destroyed unrun, when that executor does not exist or refuses.
// Never logs.
bool postNotification(const char* taskName, TaskExecutor::Callable task, const void* tag = nullptr);

// Removes the queued notifications posted with `tag` (not null) unrun.
void cancelNotifications(const void* tag);

// Plain submission to "apiCallQ"; false when it does not exist or refuses.
bool submitApiCall(const char* taskName, TaskExecutor::Callable task, std::uint32_t flags = 0);

// Runs `task` on "apiCallQ" and waits for it; false when it did not run.
bool runApiCallAndWait(const char* taskName, TaskExecutor::Callable task);

// The engine. Used by tasks on "apiCallQ" (which alone create and destroy
// it) and, for read-only checks, by benchmarks and tests; null when none.
Engine* engine();
// Called on "apiCallQ": takes ownership of a new engine, or destroys the
// current one (null).
void replaceEngine(std::unique_ptr<Engine> engine);

// Whether the engine's initialisation succeeded: false from a failed
// ondrixInitialize task until ondrixShutdown, and while no engine exists.
bool engineUsable();
void setEngineUsable(bool usable);

// The run state of GlobalVars (rsStopped while the globals do not exist).
RunState runState();
// The only writer of the run state: logs "run state transitioning from %s
// to %s" (unless the library is being torn down) and stores the new state;
// nothing when it equals the current one.
void setRunState(RunState state);
// rsStopping -> rsStopped as setRunState, and nothing in any other state:
// the end of a stop never overwrites an ondrixStart made meanwhile, whose
// rsStarting must lead to rsStarted.
void finishStopping();

// _internal_ondrixStop: queues the engine's stop on "apiCallQ" (leave and
// delete every group, stop) and, with `wait`, polls every 10 ms until the
// run state is rsStopped and the stop task has ended (or "apiCallQ" is
// gone). -2 when not initialised, -5 when stopped or stopping (neither
// logged), else 0.
ApiResult internalStop(bool wait);

// Called by the engine at the end of a stop task that stopped a running
// engine (on "engineMainQ"): posts onEngineStopped to the host, then
// finishStopping.
void notifyEngineStopped();

// Tells the engine, when one exists, that `count` notifications of group
// `groupId` were dropped on their way to the host, for the group's health
// report. Called by the host event queue on the thread that posts the
// group's events: "engineMainQ", whose engine outlives the call.
void countDroppedHostNotifications(const std::string& groupId, std::uint64_t count);

// Asks the engine, when one exists, for a database clean-up at its next
// housekeeping. Any thread (the timeline storage calls it).
void requestDatabaseCleanup();

}  // namespace OndrixApi
