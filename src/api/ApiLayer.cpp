#include "api/ApiLayer.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "api/GlobalVars.h"
#include "api/HostEventQueue.h"
#include "api/LoggingHook.h"
#include "api/NotificationSubscribers.h"
#include "engine/Engine.h"
#include "foundation/Logger.h"
#include "foundation/ThreadOwnership.h"

namespace OndrixApi {

namespace {

constexpr std::int32_t kNormalPriority = 0;
constexpr auto kStopPollInterval = std::chrono::milliseconds(10);
constexpr const char* kNotificationQueueName = "apiNotificationQ";

// Guards the two executor pointers only; never held while logging, waiting
// or running a task.
std::mutex gExecutorMutex;
std::shared_ptr<TaskExecutor> gApiCallQ;
std::shared_ptr<TaskExecutor> gNotificationQ;

// Owned here; created and destroyed on "apiCallQ". Published atomically for
// the readers on other threads.
std::atomic<Engine*> gEngine{nullptr};
std::atomic<bool> gEngineUsable{false};

std::shared_ptr<TaskExecutor> startExecutor(const char* name) {
    auto executor = std::make_shared<TaskExecutor>();
    executor->setName(name);
    executor->start(kNormalPriority);
    return executor;
}

}  // namespace

bool apiExecutorsRunning() {
    std::lock_guard<std::mutex> lock(gExecutorMutex);
    return gApiCallQ != nullptr && gNotificationQ != nullptr;
}

bool layerInitialized() {
    return ProcessFlags::globalsInitialised.load() && apiExecutorsRunning();
}

std::shared_ptr<TaskExecutor> apiCallExecutor() {
    std::lock_guard<std::mutex> lock(gExecutorMutex);
    return gApiCallQ;
}

std::shared_ptr<TaskExecutor> notificationExecutor() {
    std::lock_guard<std::mutex> lock(gExecutorMutex);
    return gNotificationQ;
}

bool createApiExecutors() {
    if (apiCallExecutor() != nullptr || notificationExecutor() != nullptr) {
        return false;
    }
    // Started outside the mutex: starting may log, and the logger's output
    // hook posts through it.
    resetHostEventQueue();
    requeueWaitingLogLines();
    std::shared_ptr<TaskExecutor> apiCalls = startExecutor("apiCallQ");
    std::shared_ptr<TaskExecutor> notifications = startExecutor(kNotificationQueueName);
    {
        std::lock_guard<std::mutex> lock(gExecutorMutex);
        if (gApiCallQ == nullptr && gNotificationQ == nullptr) {
            gApiCallQ = std::move(apiCalls);
            gNotificationQ = std::move(notifications);
            return true;
        }
    }
    apiCalls->stop();
    notifications->stop();
    return false;
}

void destroyApiCallExecutor() {
    std::shared_ptr<TaskExecutor> executor;
    {
        std::lock_guard<std::mutex> lock(gExecutorMutex);
        executor = std::move(gApiCallQ);
    }
    if (executor != nullptr) {
        executor->stop();
    }
}

std::shared_ptr<TaskExecutor> releaseNotificationExecutor() {
    std::lock_guard<std::mutex> lock(gExecutorMutex);
    return std::move(gNotificationQ);
}

bool onThreadALifecycleHolderMayAwait() {
    // By name rather than by the current executor: a released one is still
    // a notification thread while its last callback runs.
    const TaskExecutor* current = TaskExecutor::current();
    return current != nullptr && current->name() != kNotificationQueueName;
}

bool postNotification(const char* taskName, TaskExecutor::Callable task, const void* tag) {
    std::lock_guard<std::mutex> lock(gExecutorMutex);
    // Submitted under the lock so that a shutdown cannot stop the executor
    // between the look-up and the submission; submit neither logs nor waits.
    return gNotificationQ != nullptr && gNotificationQ->submit(taskName, std::move(task), 0, tag);
}

void cancelNotifications(const void* tag) {
    if (tag == nullptr) {
        return;
    }
    // The removed tasks are destroyed by the canceller, outside the mutex.
    if (const std::shared_ptr<TaskExecutor> executor = notificationExecutor()) {
        executor->cancelTasksWithTag(tag);
    }
}

bool submitApiCall(const char* taskName, TaskExecutor::Callable task, std::uint32_t flags) {
    std::lock_guard<std::mutex> lock(gExecutorMutex);
    return gApiCallQ != nullptr && gApiCallQ->submit(taskName, std::move(task), flags);
}

bool runApiCallAndWait(const char* taskName, TaskExecutor::Callable task) {
    const std::shared_ptr<TaskExecutor> executor = apiCallExecutor();
    return executor != nullptr && executor->submitAndWait(taskName, std::move(task));
}

Engine* engine() {
    return gEngine.load(std::memory_order_acquire);
}

void replaceEngine(std::unique_ptr<Engine> engine) {
    ONDRIX_DCHECK_ON_NAMED("apiCallQ");
    std::unique_ptr<Engine> previous(gEngine.exchange(engine.release(), std::memory_order_acq_rel));
}

bool engineUsable() {
    return gEngineUsable.load(std::memory_order_acquire);
}

void setEngineUsable(bool usable) {
    gEngineUsable.store(usable, std::memory_order_release);
}

RunState runState() {
    const GlobalVars* globals = globalVars();
    return globals != nullptr ? static_cast<RunState>(globals->runState.load()) : rsStopped;
}

void setRunState(RunState state) {
    GlobalVars* globals = globalVars();
    if (globals == nullptr) {
        return;
    }
    const std::uint32_t previous = globals->runState.load();
    if (previous == state) {
        return;
    }
    if (!ProcessFlags::quiet) {
        LOGI(kInterfaceTag, "run state transitioning from %s to %s", runStateName(previous), runStateName(state));
    }
    globals->runState.store(state);
}

void finishStopping() {
    GlobalVars* globals = globalVars();
    std::uint32_t expected = rsStopping;
    if (globals == nullptr || !globals->runState.compare_exchange_strong(expected, rsStopped)) {
        return;
    }
    if (!ProcessFlags::quiet) {
        LOGI(kInterfaceTag, "run state transitioning from %s to %s", runStateName(rsStopping), runStateName(rsStopped));
    }
}

ApiResult internalStop(bool wait) {
    LOGD(kInterfaceTag, "_internal_ondrixStop");
    if (!layerInitialized()) {
        return arNotInitialized;
    }
    const RunState state = runState();
    if (state == rsStopped || state == rsStopping) {
        return arNotStarted;
    }
    setRunState(rsStopping);
    // The engine's own stop reports rsStopped before this task is over; a
    // waiting caller (the library tear-down deletes the globals next) also
    // waits for the task's last touch of the run state.
    auto taskDone = std::make_shared<std::atomic<bool>>(false);
    const bool queued = submitApiCall("_internal_ondrixStop", [taskDone] {
        if (Engine* current = engine(); current != nullptr) {
            current->deleteAllGroups();
            current->stop();
        }
        finishStopping();
        taskDone->store(true, std::memory_order_release);
    });
    if (!queued) {
        // Nothing will ever run the stop: release anyone waiting for it.
        finishStopping();
        taskDone->store(true, std::memory_order_release);
    }
    if (wait) {
        // A task that an executor being deleted discarded never sets its flag.
        while (runState() != rsStopped ||
               (!taskDone->load(std::memory_order_acquire) && apiCallExecutor() != nullptr)) {
            LOGD(kInterfaceTag, "_internal_ondrixStop waiting for stopped state");
            std::this_thread::sleep_for(kStopPollInterval);
        }
    }
    return arOk;
}

void notifyEngineStopped() {
    myEngineNotifications().onEngineStopped("");
    finishStopping();
}

void countDroppedHostNotifications(const std::string& groupId, std::uint64_t count) {
    if (Engine* current = engine(); current != nullptr) {
        current->countHostNotificationsDropped(groupId, count);
    }
}

void requestDatabaseCleanup() {
    if (Engine* current = engine(); current != nullptr) {
        current->requestDatabaseCleanup();
    }
}

}  // namespace OndrixApi
