#include "foundation/TaskExecutor.h"

#include <ondrix/ondrix.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/Environment.h"
#include "foundation/Logger.h"
#include "foundation/ThreadOwnership.h"

namespace {

constexpr const char* kTag = "TE";
// Main-queue picks allowed in a row while the second queue waits.
constexpr int kRatio = 50;
// A queue whose storage grew past this many slots gives it back once no
// drain has used a quarter of it for kStorageIdleMs: a rare burst does not
// hold memory for good, while recurring bursts keep their storage.
constexpr std::size_t kRetainedSlots = 256;
constexpr std::uint64_t kStorageIdleMs = 10'000;
constexpr int kTimeCriticalLevel = 3;
constexpr std::int32_t kMinHangDetectionMs = 2000;
constexpr std::uint64_t kHangReportPauseMs = 2000;
constexpr std::uint64_t kWatchdogPollMs = 100;

thread_local TaskExecutor* tCurrentExecutor = nullptr;
std::atomic<bool> gOperationTracking{false};

}  // namespace

// Shared by a submitAndWait caller and its two tasks (the work and the
// marker), so that it outlives whichever finishes last: the semaphore is
// notified after its mutex is released, which would touch a dead stack
// frame were it owned by the caller.
struct TaskExecutor::Waiter {
    OndrixSemaphore done;
    std::atomic<int> pending{2};
    std::atomic<bool> taskRan{false};

    // Called once per task, after its callable has run or been dropped and
    // has been destroyed.
    void finish(bool ran) {
        if (ran) {
            taskRan.store(true, std::memory_order_relaxed);
        }
        if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            done.notify();
        }
    }
};

void TaskExecutor::Task::release(bool ran) {
    callable.reset();
    // The extra stays until the record is reused: its name may still be
    // reported for the run that just ended.
    if (extra && extra->waiter) {
        std::shared_ptr<Waiter> waiter = std::move(extra->waiter);
        waiter->finish(ran && !extra->isMarker);
    }
}

// Runs delayed tasks on its own thread: each entry is submitted to the
// executor when due. Destruction drops the entries still pending, so they
// never run. Created and destroyed by the executor (under or after its queue
// lock); its thread never holds the heap lock while submitting.
class TaskExecutor::DelayedTaskScheduler {
public:
    explicit DelayedTaskScheduler(TaskExecutor& owner) : owner_(owner), thread_([this] { run(); }) {}

    ~DelayedTaskScheduler() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        condition_.notify_one();
        thread_.join();
    }

    void add(std::uint64_t delayMs, const char* name, Callable callable, std::uint32_t flags, const void* tag,
             std::int32_t slot) {
        // Clamped to about 34 years so that the time point cannot overflow.
        const auto due =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(delayMs, 1ull << 40));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            heap_.push_back(
                Entry{due, ++sequence_, name != nullptr ? name : "", flags, tag, slot, std::move(callable)});
            std::push_heap(heap_.begin(), heap_.end(), Later{});
            ++changes_;
        }
        condition_.notify_one();
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point due;
        std::uint64_t sequence;
        std::string name;
        std::uint32_t flags;
        const void* tag;
        std::int32_t slot;
        Callable callable;
    };

    // Heap order: earliest due on top, then first added.
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
        }
    };

    void run() {
        PlatformSetThreadName(owner_.name().c_str());
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (heap_.empty()) {
                condition_.wait(lock, [this] { return stop_ || !heap_.empty(); });
                continue;
            }
            const auto due = heap_.front().due;
            if (due > std::chrono::steady_clock::now()) {
                const std::uint64_t seen = changes_;
                condition_.wait_until(lock, due, [this, seen] { return stop_ || changes_ != seen; });
                continue;
            }
            std::pop_heap(heap_.begin(), heap_.end(), Later{});
            Entry entry = std::move(heap_.back());
            heap_.pop_back();
            lock.unlock();
            // Without the heap lock: submitting takes the executor's queue lock.
            std::unique_ptr<TaskExtra> extra;
            try {
                extra = std::make_unique<TaskExtra>();
                extra->ownedName = std::move(entry.name);
            } catch (const std::bad_alloc&) {
                // Submitted under the empty name rather than lost.
                extra.reset();
            }
            owner_.submitTask(extra ? nullptr : "", std::move(extra), entry.callable, entry.flags, entry.tag,
                              entry.slot);
            entry.callable.reset();
            lock.lock();
        }
    }

    TaskExecutor& owner_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool stop_ = false;
    std::uint64_t sequence_ = 0;
    std::uint64_t changes_ = 0;
    std::vector<Entry> heap_;
    std::thread thread_;  // last: starts once everything above exists
};

std::string TaskExecutor::Statistics::toString() const {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "task queue depth=%llu, maxDepth=%llu, opsExecuted=%llu, wakeups=%llu, spuriousWakeups=%llu, "
                  "minExecMs=%.6f, maxExecMs=%.6f, avgExecMs=%.6f",
                  static_cast<unsigned long long>(mainQueueDepth + secondQueueDepth),
                  static_cast<unsigned long long>(maxMainQueueDepth + maxSecondQueueDepth),
                  static_cast<unsigned long long>(opsExecuted), static_cast<unsigned long long>(wakeups),
                  static_cast<unsigned long long>(spuriousWakeups), static_cast<double>(minExecNs) / 1e6,
                  static_cast<double>(maxExecNs) / 1e6, static_cast<double>(avgExecNs) / 1e6);
    return text;
}

TaskExecutor::TaskExecutor() = default;

TaskExecutor::~TaskExecutor() {
    stop();
}

void TaskExecutor::setName(std::string name) {
    name_ = std::move(name);
}

void TaskExecutor::setMaxQueueDepth(std::uint64_t depth) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    maxQueueDepth_ = depth;
}

void TaskExecutor::start(std::int32_t priorityLevel) {
    if (running_.load(std::memory_order_acquire)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        priorityLevel_ = priorityLevel;
        busy_ = false;
        stats_ = Statistics{};
        totalExecNs_ = 0;
        currentTask_ = nullptr;
        workerIdle_ = true;
        running_.store(true, std::memory_order_release);
    }
    wake_.reset();
    started_.reset();
    stopped_.reset();
    worker_ = std::thread(&TaskExecutor::workerThread, this);
    started_.wait();
}

void TaskExecutor::stop() {
    if (tCurrentExecutor == this) {
        LOGE(kTag, "stop of '%s' called on its own worker; ignored", name_.c_str());
        return;
    }
    stopWatchdog();
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            running_.store(false, std::memory_order_release);
        }
        wake_.notify();
        stopped_.wait();
        worker_.join();
    }

    RingDeque<Task> main;
    RingDeque<Task> second;
    std::unique_ptr<DelayedTaskScheduler> scheduler;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        running_.store(false, std::memory_order_release);
        main.swap(mainQueue_);
        second.swap(secondQueue_);
        scheduler = std::move(scheduler_);
    }
    for (RingDeque<Task>* queue : {&main, &second}) {
        for (std::size_t k = 0; k < queue->size(); ++k) {
            queue->at(k).release(false);
        }
    }
    scheduler.reset();
}

bool TaskExecutor::submit(const char* name, Callable callable, std::uint32_t flags, const void* tag,
                          std::int32_t slot) {
    return submitTask(name != nullptr ? name : "?", nullptr, callable, flags, tag, slot);
}

// `name` is the task's name unless `extra` brings an owned one.
bool TaskExecutor::submitTask(const char* name, std::unique_ptr<TaskExtra> extra, Callable& callable,
                              std::uint32_t flags, const void* tag, std::int32_t slot) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (!running_.load(std::memory_order_relaxed)) {
            countDropLocked(flags);
            return false;
        }
        if (!accepting_) {
            return true;
        }
        RingDeque<Task>& queue = (flags & sfSecondQueue) != 0 ? secondQueue_ : mainQueue_;
        if ((flags & sfBounded) != 0 && maxQueueDepth_ != 0 && queue.size() >= maxQueueDepth_) {
            countDropLocked(flags);
            return false;
        }
        // Filled in place: the callable moves once into the queue and once
        // out of it.
        Task& task = (flags & sfFront) != 0 ? queue.frontSlot() : queue.backSlot();
        task.callable = std::move(callable);
        task.name = extra ? extra->ownedName.c_str() : name;
        task.tag = tag;
        task.slot = slot;
        task.extra = std::move(extra);
        wake = std::exchange(workerIdle_, false);
    }
    if (wake) {
        wake_.notify();
    }
    return true;
}

bool TaskExecutor::submitAndWait(const char* name, Callable callable, std::uint32_t flags, const void* tag,
                                 std::int32_t slot) {
    if (tCurrentExecutor == this) {
        LOGE(kTag, "submitAndWait of '%s' on the worker of '%s' would wait for itself; refused",
             name != nullptr ? name : "?", name_.c_str());
        return false;
    }
    auto waiter = std::make_shared<Waiter>();
    Task task;
    task.callable = std::move(callable);
    task.name = name != nullptr ? name : "?";
    task.tag = tag;
    task.slot = slot;
    task.extra = std::make_unique<TaskExtra>();
    task.extra->waiter = waiter;
    Task marker;
    marker.extra = std::make_unique<TaskExtra>();
    marker.extra->ownedName.assign(name != nullptr ? name : "unknown").append(".submitAndWait");
    marker.name = marker.extra->ownedName.c_str();
    marker.tag = tag;
    marker.slot = slot;
    marker.extra->waiter = waiter;
    marker.extra->isMarker = true;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (!running_.load(std::memory_order_relaxed)) {
            countDropLocked(flags);
            return false;
        }
        if (!accepting_) {
            return false;
        }
        RingDeque<Task>& queue = (flags & sfSecondQueue) != 0 ? secondQueue_ : mainQueue_;
        if ((flags & sfBounded) != 0 && maxQueueDepth_ != 0 && queue.size() + 1 >= maxQueueDepth_) {
            countDropLocked(flags);
            return false;
        }
        queue.pushBack(std::move(task));
        queue.pushBack(std::move(marker));
        wake = std::exchange(workerIdle_, false);
    }
    if (wake) {
        wake_.notify();
    }
    waiter->done.wait();
    return waiter->taskRan.load(std::memory_order_relaxed);
}

bool TaskExecutor::submitDelayed(const char* name, std::uint64_t delayMs, Callable callable, std::uint32_t flags,
                                 const void* tag, std::int32_t slot) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (!running_.load(std::memory_order_relaxed)) {
        return false;
    }
    if (!accepting_) {
        return true;
    }
    if (!scheduler_) {
        scheduler_ = std::make_unique<DelayedTaskScheduler>(*this);
    }
    scheduler_->add(delayMs, name, std::move(callable), flags, tag, slot);
    return true;
}

void TaskExecutor::cancelTasksWithTag(const void* tag) {
    std::vector<Task> removed;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        for (RingDeque<Task>* queue : {&mainQueue_, &secondQueue_}) {
            queue->extractIf([tag](const Task& task) { return task.tag == tag; },
                             [&removed](Task&& task) { removed.push_back(std::move(task)); });
        }
    }
    for (Task& task : removed) {
        task.release(false);
    }
}

void TaskExecutor::getStats(Statistics& out) const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    out = stats_;
    // Over the tasks that have finished: the one running has no time yet.
    const std::uint64_t finished = stats_.opsExecuted - (busy_ ? 1 : 0);
    out.avgExecNs = finished != 0 ? totalExecNs_ / finished : 0;
}

void TaskExecutor::setSlowExecutionThreshold(std::uint64_t ms) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    slowThresholdMs_ = ms;
}

void TaskExecutor::setAccepting(bool accepting) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    accepting_ = accepting;
}

bool TaskExecutor::isAccepting() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return accepting_;
}

bool TaskExecutor::isIdle() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return !busy_ && mainQueue_.empty() && secondQueue_.empty();
}

std::uint64_t TaskExecutor::queueDepth() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return mainQueue_.size() + secondQueue_.size();
}

std::string TaskExecutor::activeOpName() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return currentTask_ != nullptr ? currentTask_->name : "";
}

void TaskExecutor::pushTrace(const char* text) {
    ONDRIX_DCHECK_ON(this);
    std::lock_guard<std::mutex> lock(traceMutex_);
    trace_.push_back(text);
}

void TaskExecutor::popTrace() {
    ONDRIX_DCHECK_ON(this);
    std::lock_guard<std::mutex> lock(traceMutex_);
    if (!trace_.empty()) {
        trace_.pop_back();
    }
}

std::vector<const char*> TaskExecutor::copyTrace() const {
    std::lock_guard<std::mutex> lock(traceMutex_);
    return std::vector<const char*>(trace_.rbegin(), trace_.rend());
}

TaskExecutor* TaskExecutor::current() {
    return tCurrentExecutor;
}

void TaskExecutor::setOperationTracking(bool on) {
    gOperationTracking.store(on, std::memory_order_relaxed);
}

bool TaskExecutor::operationTracking() {
    return gOperationTracking.load(std::memory_order_relaxed);
}

TaskExecutor::TraceScope::TraceScope(const char* where)
    : executor_(operationTracking() ? TaskExecutor::current() : nullptr) {
    if (executor_ != nullptr) {
        executor_->pushTrace(where);
    }
}

TaskExecutor::TraceScope::~TraceScope() {
    if (executor_ != nullptr) {
        executor_->popTrace();
    }
}

void TaskExecutor::countDropLocked(std::uint32_t flags) {
    if ((flags & sfSecondQueue) != 0) {
        ++stats_.secondQueueDrops;
    } else {
        ++stats_.mainQueueDrops;
    }
}

void TaskExecutor::workerThread() {
    PlatformSetThreadName(name_.c_str());
    const bool raise = priorityLevel_ == kTimeCriticalLevel;
    const bool raised = raise && Utils::setThreadTimeCritical();
    tCurrentExecutor = this;
    started_.notify();
    if (raise && !raised) {
        LOGD(kTag, "could not raise '%s' to time-critical priority", name_.c_str());
    }

    Task& task = runningTask_;
    int picksLeft = kRatio;
    std::uint64_t lastHighWaterMs[2] = {0, 0};  // per queue: last drain that used a quarter of the storage
    while (running_.load(std::memory_order_acquire)) {
        wake_.wait();
        std::size_t peak[2] = {0, 0};  // largest sizes seen during this drain
        bool firstLook = true;
        bool finished = false;
        std::uint64_t elapsed = 0;
        // One clock read per task: the end of one task is the start of the
        // next (the pick between them counts to the next task's time).
        std::uint64_t begin = 0;
        bool haveBegin = false;
        bool threw = false;
        std::string failure;
        for (;;) {
            bool picked = false;
            std::uint64_t slowMs = 0;
            std::uint64_t thresholdMs = 0;
            std::string finishedName;
            std::unique_ptr<Task[]> surplus[2];
            {
                // One critical section books the task that just ran and picks
                // the next one.
                std::lock_guard<std::mutex> lock(queueMutex_);
                if (finished) {
                    finished = false;
                    busy_ = false;
                    stats_.minExecNs = stats_.opsExecuted == 1 ? elapsed : std::min(stats_.minExecNs, elapsed);
                    stats_.maxExecNs = std::max(stats_.maxExecNs, elapsed);
                    totalExecNs_ += elapsed;
                    slowMs = elapsed / 1'000'000u;
                    if (slowThresholdMs_ != 0 && slowMs >= slowThresholdMs_) {
                        thresholdMs = slowThresholdMs_;
                    }
                    if (thresholdMs != 0 || threw) {
                        finishedName = task.name;
                    }
                    currentTask_ = nullptr;
                }
                const bool wasFirstLook = std::exchange(firstLook, false);
                if (wasFirstLook) {
                    ++stats_.wakeups;
                }
                if (running_.load(std::memory_order_relaxed)) {
                    stats_.mainQueueDepth = mainQueue_.size();
                    stats_.secondQueueDepth = secondQueue_.size();
                    peak[0] = std::max(peak[0], mainQueue_.size());
                    peak[1] = std::max(peak[1], secondQueue_.size());
                    stats_.maxMainQueueDepth = std::max(stats_.maxMainQueueDepth, stats_.mainQueueDepth);
                    stats_.maxSecondQueueDepth = std::max(stats_.maxSecondQueueDepth, stats_.secondQueueDepth);
                    RingDeque<Task>* queue = nullptr;
                    if (!mainQueue_.empty() && (secondQueue_.empty() || picksLeft > 0)) {
                        queue = &mainQueue_;
                        picksLeft = std::max(picksLeft - 1, 0);
                    } else if (!secondQueue_.empty()) {
                        queue = &secondQueue_;
                        picksLeft = kRatio;
                    }
                    if (queue != nullptr) {
                        task = std::move(queue->front());
                        queue->popFront();
                        picked = true;
                        ++stats_.opsExecuted;
                        currentTask_ = &task;
                        busy_ = true;
                    } else {
                        if (wasFirstLook) {
                            ++stats_.spuriousWakeups;
                        }
                        workerIdle_ = true;
                        int k = 0;
                        for (RingDeque<Task>* q : {&mainQueue_, &secondQueue_}) {
                            if (q->capacity() > kRetainedSlots) {
                                const std::uint64_t now = Utils::monotonicMs();
                                if (peak[k] * 4 >= q->capacity()) {
                                    lastHighWaterMs[k] = now;
                                } else if (now - lastHighWaterMs[k] > kStorageIdleMs) {
                                    surplus[k] = q->releaseStorage();
                                }
                            }
                            ++k;
                        }
                    }
                }
            }
            if (threw) {
                threw = false;
                LOGE(kTag, "execution of '%s' on '%s' threw: %s", finishedName.c_str(), name_.c_str(), failure.c_str());
            }
            if (thresholdMs != 0) {
                LOGW(kTag, "execution of '%s' for %llums exceeded slow execution threshold of %llums by %llums",
                     finishedName.c_str(), static_cast<unsigned long long>(slowMs),
                     static_cast<unsigned long long>(thresholdMs),
                     static_cast<unsigned long long>(slowMs - thresholdMs));
            }
            if (!picked) {
                break;
            }

            if (!haveBegin) {
                begin = Utils::monotonicNs();
                haveBegin = true;
            }
            if (task.callable) {
                try {
                    task.callable();
                } catch (const std::exception& e) {
                    threw = true;
                    failure = e.what();
                } catch (...) {
                    threw = true;
                    failure = "unknown exception";
                }
            }
            const std::uint64_t end = Utils::monotonicNs();
            elapsed = end - begin;
            begin = end;
            task.release(true);
            finished = true;
        }
    }
    tCurrentExecutor = nullptr;
    stopped_.notify();
}

void TaskExecutor::startWatchdog() {
    startWatchdogWith(nullptr);
}

void TaskExecutor::startWatchdog(const WatchdogSettings& settings) {
    startWatchdogWith(&settings);
}

void TaskExecutor::startWatchdogWith(const WatchdogSettings* settings) {
    std::lock_guard<std::mutex> lock(watchdogMutex_);
    if (watchdogThread_.joinable()) {
        return;
    }
    WatchdogSettings& own = watchdogSettings_;
    if (settings != nullptr) {
        own = *settings;
    }
    if (own.hangDetectionMs < kMinHangDetectionMs) {
        own.hangDetectionMs = kMinHangDetectionMs;
    }
    // In 64 bits: twice a large detection time does not fit an int32.
    const std::int64_t twiceDetection = 2 * static_cast<std::int64_t>(own.hangDetectionMs);
    if (own.intervalMs <= twiceDetection) {
        own.intervalMs = static_cast<std::int32_t>(std::min<std::int64_t>(twiceDetection, INT32_MAX));
        LOGW(kTag, "watchdog('%s') configured poorly, changing to interval of %dms with detection of %dms",
             name_.c_str(), own.intervalMs, own.hangDetectionMs);
    }
    watchdogRunning_.store(true);
    watchdogWake_.reset();
    traceExecutor_ = tCurrentExecutor;
    watchdogThread_ = std::thread(&TaskExecutor::watchdogThread, this);
    probingEnabled_.store(true);
}

void TaskExecutor::stopWatchdog() {
    std::lock_guard<std::mutex> lock(watchdogMutex_);
    probingEnabled_.store(false);
    if (watchdogThread_.joinable()) {
        watchdogRunning_.store(false);
        watchdogWake_.notify();
        watchdogThread_.join();
    }
}

void TaskExecutor::enableWatchdog(bool enabled) {
    probingEnabled_.store(enabled);
}

TaskExecutor::WatchdogSettings TaskExecutor::watchdogSettings() const {
    std::lock_guard<std::mutex> lock(watchdogMutex_);
    return watchdogSettings_;
}

bool TaskExecutor::watchdogPause(std::uint64_t ms) {
    watchdogWake_.waitFor(ms);
    return watchdogRunning_.load();
}

// Runs on the "<name>-WD" thread. The settings were fixed by startWatchdog
// before this thread began and do not change while it runs.
void TaskExecutor::watchdogThread() {
    PlatformSetThreadName((name_ + "-WD").c_str());
    LOGD(kTag, "starting watchdog('%s')", name_.c_str());
    const std::uint64_t intervalMs = static_cast<std::uint64_t>(watchdogSettings_.intervalMs);
    const std::uint64_t hangMs = static_cast<std::uint64_t>(watchdogSettings_.hangDetectionMs);
    const bool abortOnHang = watchdogSettings_.abortOnHang;

    while (watchdogRunning_.load()) {
        if (!watchdogPause(intervalMs)) {
            break;
        }
        if (!probingEnabled_.load()) {
            LOGW(kTag, "watchdog('%s') is currently disabled", name_.c_str());
            continue;
        }
        // An executor that swallows work would swallow the probe too: that is
        // no hang.
        if (!isAccepting()) {
            continue;
        }
        probeDone_.store(false);
        submit(
            "watchdogThread", [this] { probeDone_.store(true); }, sfFront);
        const std::uint64_t probedAt = Utils::monotonicMs();
        bool stopping = false;
        while (!probeDone_.load()) {
            if (Utils::monotonicMs() - probedAt < hangMs) {
                stopping = !watchdogPause(kWatchdogPollMs);
            } else {
                reportHang();
                stopping = !watchdogPause(kHangReportPauseMs);
                if (stopping || !abortOnHang) {
                    break;
                }
                // Returns only when a debugger resumed the process; a hang
                // that persists is then reported again.
                PlatformAbort();
                stopping = !watchdogPause(kWatchdogPollMs);
            }
            if (stopping) {
                break;
            }
        }
        if (stopping) {
            break;
        }
    }
    LOGD(kTag, "watchdog('%s') stopped", name_.c_str());
}

void TaskExecutor::reportHang() {
    std::uint64_t depth;
    std::uint64_t ops;
    const std::string active = activeOpName();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        depth = stats_.mainQueueDepth + stats_.secondQueueDepth;
        ops = stats_.opsExecuted;
    }
    const std::vector<const char*> trace =
        traceExecutor_ != nullptr ? traceExecutor_->copyTrace() : std::vector<const char*>{};

    LOGF(kTag, "watchdog('%s') detected hang - depth=%llu, ops=%llu, activeOpName='%s'!", name_.c_str(),
         static_cast<unsigned long long>(depth), static_cast<unsigned long long>(ops), active.c_str());
    for (const char* entry : trace) {
        LOGF(kTag, " --->:%s", entry != nullptr ? entry : "?");
    }
    if (trace.empty()) {
        LOGF(kTag, "    No operations on the stack");
    }
    LOGF(kTag, "---------------------------------------------------------------");
}
