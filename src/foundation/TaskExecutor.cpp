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
#include "foundation/StringUtils.h"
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

struct TaskExecutor::RunRecord {
    bool finished = false;  // a task ran and is not booked yet
    std::uint64_t elapsedNs = 0;
    bool threw = false;
    std::string failure;
    // Set by the booking for reportRun, which writes the log lines.
    std::string finishedName;
    std::uint64_t slowMs = 0;
    std::uint64_t thresholdMs = 0;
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
    QueueLock lock(queueMutex_);
    maxQueueDepth_ = depth;
}

void TaskExecutor::start(std::int32_t priorityLevel) {
    if (running_.load(std::memory_order_acquire)) {
        return;
    }
    {
        QueueLock lock(queueMutex_);
        priorityLevel_ = priorityLevel;
        // No worker runs: the tally is published from here.
        publish(Tally{});
        mainQueueDrops_ = 0;
        secondQueueDrops_ = 0;
        batchEnd_ = 0;
        batchNext_.store(0, std::memory_order_relaxed);
        picksLeft_ = kRatio;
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
            QueueLock lock(queueMutex_);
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
        QueueLock lock(queueMutex_);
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
        QueueLock lock(queueMutex_);
        if (!running_.load(std::memory_order_relaxed)) {
            countDropLocked(flags);
            return false;
        }
        if (!accepting_) {
            return true;
        }
        const bool second = (flags & sfSecondQueue) != 0;
        RingDeque<Task>& queue = second ? secondQueue_ : mainQueue_;
        if ((flags & sfBounded) != 0 && wouldOverflowLocked(second, 1)) {
            countDropLocked(flags);
            return false;
        }
        // A task at the front, or any second-queue task, may change which
        // task runs next: the worker's picks ahead are undone.
        if ((flags & (sfFront | sfSecondQueue)) != 0 && unstartedLocked() != 0) {
            returnBatchLocked();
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
        QueueLock lock(queueMutex_);
        if (!running_.load(std::memory_order_relaxed)) {
            countDropLocked(flags);
            return false;
        }
        if (!accepting_) {
            return false;
        }
        const bool second = (flags & sfSecondQueue) != 0;
        RingDeque<Task>& queue = second ? secondQueue_ : mainQueue_;
        if ((flags & sfBounded) != 0 && wouldOverflowLocked(second, 2)) {
            countDropLocked(flags);
            return false;
        }
        if (second && unstartedLocked() != 0) {
            returnBatchLocked();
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
    QueueLock lock(queueMutex_);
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

template <typename Predicate>
std::size_t TaskExecutor::removeQueued(Predicate remove) {
    std::vector<Task> removed;
    {
        QueueLock lock(queueMutex_);
        if (unstartedLocked() != 0) {
            returnBatchLocked();
        }
        for (RingDeque<Task>* queue : {&mainQueue_, &secondQueue_}) {
            queue->extractIf(remove, [&removed](Task&& task) { removed.push_back(std::move(task)); });
        }
    }
    for (Task& task : removed) {
        task.release(false);
    }
    return removed.size();
}

void TaskExecutor::cancelTasksWithTag(const void* tag) {
    removeQueued([tag](const Task& task) { return task.tag == tag; });
}

std::size_t TaskExecutor::discardQueued(const void* kept) {
    return removeQueued(
        [this, kept](const Task& task) { return task.tag != &probeDone_ && (kept == nullptr || task.tag != kept); });
}

void TaskExecutor::getStats(Statistics& out) const {
    QueueLock lock(queueMutex_);
    std::uint64_t totalExecNs = 0;
    bool busy = false;
    readStats(out, totalExecNs, busy);
    out.mainQueueDrops = mainQueueDrops_;
    out.secondQueueDrops = secondQueueDrops_;
    // Over the tasks that have finished: the one running has no time yet.
    const std::uint64_t finished = out.opsExecuted - (busy ? 1 : 0);
    out.avgExecNs = finished != 0 ? totalExecNs / finished : 0;
}

void TaskExecutor::setSlowExecutionThreshold(std::uint64_t ms) {
    slowThresholdMs_.store(ms, std::memory_order_relaxed);
}

void TaskExecutor::setAccepting(bool accepting) {
    QueueLock lock(queueMutex_);
    accepting_ = accepting;
}

bool TaskExecutor::isAccepting() const {
    QueueLock lock(queueMutex_);
    return accepting_;
}

bool TaskExecutor::isIdle() const {
    QueueLock lock(queueMutex_);
    // The worker starts a batched task only under the queue lock or while it
    // is published busy: seen not busy here, it starts none before the lock
    // is let go. Acquire: what the finished tasks did is visible to the
    // caller.
    return mainQueue_.empty() && secondQueue_.empty() && !published_.busy.load(std::memory_order_acquire) &&
           unstartedLocked() == 0;
}

std::uint64_t TaskExecutor::queueDepth() const {
    QueueLock lock(queueMutex_);
    return mainQueue_.size() + secondQueue_.size() + unstartedLocked();
}

std::string TaskExecutor::activeOpName() const {
    // The queue lock keeps the batch's names: slots are refilled under it.
    QueueLock lock(queueMutex_);
    const Task* current = published_.current.load(std::memory_order_acquire);
    return current != nullptr ? current->name : "";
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
        ++secondQueueDrops_;
    } else {
        ++mainQueueDrops_;
    }
}

std::uint32_t TaskExecutor::batchedLocked(bool second) const {
    const std::uint32_t end = batchEnd_;
    if (end == 0) {
        return 0;
    }
    const std::uint32_t next = std::min(batchNext_.load(std::memory_order_relaxed), end);
    const BatchSlot& last = batch_[end - 1];
    const std::uint32_t secondEnd = last.secondBefore + (last.second ? 1u : 0u);
    const std::uint32_t secondLeft = secondEnd - (next < end ? batch_[next].secondBefore : secondEnd);
    return second ? secondLeft : end - next - secondLeft;
}

std::uint32_t TaskExecutor::unstartedLocked() const {
    return batchEnd_ - std::min(batchNext_.load(std::memory_order_relaxed), batchEnd_);
}

bool TaskExecutor::wouldOverflowLocked(bool second, std::uint64_t room) const {
    if (maxQueueDepth_ == 0) {
        return false;
    }
    const std::uint64_t size = (second ? secondQueue_ : mainQueue_).size();
    // Decided without the worker's progress while far from the bound.
    if (size + batchEnd_ + room <= maxQueueDepth_) {
        return false;
    }
    return size + batchedLocked(second) + room > maxQueueDepth_;
}

void TaskExecutor::returnBatchLocked() {
    const std::uint32_t next = batchNext_.exchange(kBatchClosed, std::memory_order_acq_rel);
    for (std::uint32_t k = batchEnd_; k > next; --k) {
        BatchSlot& slot = batch_[k - 1];
        (slot.second ? secondQueue_ : mainQueue_).pushFront(std::move(slot.task));
    }
    batchEnd_ = std::min(batchEnd_, next);
}

std::uint32_t TaskExecutor::refillLocked(std::size_t peak[2]) {
    if (batchEnd_ != 0) {
        picksLeft_ = batch_[batchEnd_ - 1].picksAfter;
    }
    lookMainDepth_ = mainQueue_.size();
    lookSecondDepth_ = secondQueue_.size();
    peak[0] = std::max<std::size_t>(peak[0], lookMainDepth_);
    peak[1] = std::max<std::size_t>(peak[1], lookSecondDepth_);
    // The slots were last written on the producers' cores: their misses
    // overlap when requested together rather than one task at a time.
    const std::size_t ahead = std::min<std::size_t>(lookMainDepth_, kBatchSize);
    for (std::size_t k = 0; k < ahead; ++k) {
        const char* slot = reinterpret_cast<const char*>(&mainQueue_.at(k));
        __builtin_prefetch(slot);
        __builtin_prefetch(slot + sizeof(Task) - 1);
    }
    std::int32_t picks = picksLeft_;
    std::uint16_t seconds = 0;
    std::uint32_t n = 0;
    while (n < kBatchSize) {
        const bool mainWaits = !mainQueue_.empty();
        const bool secondWaits = !secondQueue_.empty();
        bool second;
        if (mainWaits && (!secondWaits || picks > 0)) {
            second = false;
            picks = std::max(picks - 1, 0);
        } else if (secondWaits) {
            // Picked only because the main queue is empty: a main-queue task
            // arriving before this pick would go first, so it is left for the
            // next look.
            if (n != 0 && picks > 0) {
                break;
            }
            second = true;
            picks = kRatio;
        } else {
            break;
        }
        RingDeque<Task>& queue = second ? secondQueue_ : mainQueue_;
        BatchSlot& slot = batch_[n];
        slot.task = std::move(queue.front());
        queue.popFront();
        slot.second = second;
        slot.secondBefore = seconds;
        slot.picksAfter = picks;
        seconds = static_cast<std::uint16_t>(seconds + (second ? 1 : 0));
        ++n;
    }
    batchEnd_ = n;
    batchNext_.store(0, std::memory_order_relaxed);
    return n;
}

void TaskExecutor::book(RunRecord& record, Tally& tally) {
    if (!record.finished) {
        return;
    }
    record.finished = false;
    tally.busy = false;
    const std::uint64_t elapsed = record.elapsedNs;
    Statistics& stats = tally.stats;
    stats.minExecNs = stats.opsExecuted == 1 ? elapsed : std::min(stats.minExecNs, elapsed);
    stats.maxExecNs = std::max(stats.maxExecNs, elapsed);
    tally.totalExecNs += elapsed;
    record.slowMs = elapsed / 1'000'000u;
    const std::uint64_t threshold = slowThresholdMs_.load(std::memory_order_relaxed);
    if (threshold != 0 && record.slowMs >= threshold) {
        record.thresholdMs = threshold;
    }
    if (record.thresholdMs != 0 || record.threw) {
        record.finishedName = tally.current->name;
    }
    tally.current = nullptr;
}

// Called under the queue lock for a batch's first task, and for the others
// while the worker is still published busy with the task before (isIdle
// relies on it).
TaskExecutor::Task* TaskExecutor::claim(Tally& tally, std::uint32_t taken) {
    if (!running_.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    // Fails once returnBatchLocked took the rest: the index is then past
    // any batch end.
    const std::uint32_t next = batchNext_.fetch_add(1, std::memory_order_acq_rel);
    if (next >= taken) {
        return nullptr;
    }
    BatchSlot& slot = batch_[next];
    Statistics& stats = tally.stats;
    // The sizes the worker would have seen had it looked now, but for the
    // arrivals since its look.
    stats.mainQueueDepth = lookMainDepth_ - (next - slot.secondBefore);
    stats.secondQueueDepth = lookSecondDepth_ - slot.secondBefore;
    stats.maxMainQueueDepth = std::max(stats.maxMainQueueDepth, stats.mainQueueDepth);
    stats.maxSecondQueueDepth = std::max(stats.maxSecondQueueDepth, stats.secondQueueDepth);
    ++stats.opsExecuted;
    tally.current = &slot.task;
    tally.busy = true;
    return &slot.task;
}

void TaskExecutor::publish(const Tally& tally) {
    const Statistics& stats = tally.stats;
    PublishedTally& out = published_;
    const std::uint32_t sequence = runSequence_.load(std::memory_order_relaxed);
    runSequence_.store(sequence + 1, std::memory_order_relaxed);
    // Release: a reader that sees any of these sees the odd count too.
    out.secondQueueDepth.store(stats.secondQueueDepth, std::memory_order_release);
    out.maxSecondQueueDepth.store(stats.maxSecondQueueDepth, std::memory_order_release);
    out.mainQueueDepth.store(stats.mainQueueDepth, std::memory_order_release);
    out.maxMainQueueDepth.store(stats.maxMainQueueDepth, std::memory_order_release);
    out.wakeups.store(stats.wakeups, std::memory_order_release);
    out.spuriousWakeups.store(stats.spuriousWakeups, std::memory_order_release);
    out.opsExecuted.store(stats.opsExecuted, std::memory_order_release);
    out.minExecNs.store(stats.minExecNs, std::memory_order_release);
    out.maxExecNs.store(stats.maxExecNs, std::memory_order_release);
    out.totalExecNs.store(tally.totalExecNs, std::memory_order_release);
    out.busy.store(tally.busy, std::memory_order_release);
    out.current.store(tally.current, std::memory_order_release);
    runSequence_.store(sequence + 2, std::memory_order_release);
}

void TaskExecutor::readStats(Statistics& out, std::uint64_t& totalExecNs, bool& busy) const {
    const PublishedTally& in = published_;
    for (;;) {
        const std::uint32_t before = runSequence_.load(std::memory_order_acquire);
        if ((before & 1u) == 0) {
            // Acquire loads: the closing count load cannot move above them.
            out.secondQueueDepth = in.secondQueueDepth.load(std::memory_order_acquire);
            out.maxSecondQueueDepth = in.maxSecondQueueDepth.load(std::memory_order_acquire);
            out.mainQueueDepth = in.mainQueueDepth.load(std::memory_order_acquire);
            out.maxMainQueueDepth = in.maxMainQueueDepth.load(std::memory_order_acquire);
            out.wakeups = in.wakeups.load(std::memory_order_acquire);
            out.spuriousWakeups = in.spuriousWakeups.load(std::memory_order_acquire);
            out.opsExecuted = in.opsExecuted.load(std::memory_order_acquire);
            out.minExecNs = in.minExecNs.load(std::memory_order_acquire);
            out.maxExecNs = in.maxExecNs.load(std::memory_order_acquire);
            totalExecNs = in.totalExecNs.load(std::memory_order_acquire);
            busy = in.busy.load(std::memory_order_acquire);
            if (runSequence_.load(std::memory_order_relaxed) == before) {
                return;
            }
        }
        // The worker is inside a window (a few stores, unless preempted).
        std::this_thread::yield();
    }
}

void TaskExecutor::reportRun(RunRecord& record) {
    if (record.threw) {
        record.threw = false;
        LOGE(kTag, "execution of '%s' on '%s' threw: %s", record.finishedName.c_str(), name_.c_str(),
             Utils::escapedForLog(record.failure, 1024).c_str());
    }
    if (record.thresholdMs != 0) {
        LOGW(kTag, "execution of '%s' for %llums exceeded slow execution threshold of %llums by %llums",
             record.finishedName.c_str(), static_cast<unsigned long long>(record.slowMs),
             static_cast<unsigned long long>(record.thresholdMs),
             static_cast<unsigned long long>(record.slowMs - record.thresholdMs));
        record.thresholdMs = 0;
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

    RunRecord record;
    Tally tally;
    std::uint32_t taken = 0;                    // size of the batch at its look
    std::uint64_t lastHighWaterMs[2] = {0, 0};  // per queue: last drain that used a quarter of the storage
    while (running_.load(std::memory_order_acquire)) {
        wake_.wait();
        std::size_t peak[2] = {0, 0};  // largest sizes seen during this drain
        bool firstLook = true;
        // One clock read per task: the end of one task is the start of the
        // next (the pick between them counts to the next task's time).
        std::uint64_t begin = 0;
        bool haveBegin = false;
        for (;;) {
            Task* task = nullptr;
            std::unique_ptr<Task[]> surplus[2];
            {
                // One critical section books the task that just ran, takes
                // the next batch and starts its first task.
                QueueLock lock(queueMutex_);
                book(record, tally);
                const bool wasFirstLook = std::exchange(firstLook, false);
                if (wasFirstLook) {
                    ++tally.stats.wakeups;
                }
                if (running_.load(std::memory_order_relaxed)) {
                    taken = refillLocked(peak);
                    if (taken != 0) {
                        task = claim(tally, taken);
                    } else {
                        tally.stats.mainQueueDepth = 0;
                        tally.stats.secondQueueDepth = 0;
                        if (wasFirstLook) {
                            ++tally.stats.spuriousWakeups;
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
                publish(tally);
            }
            reportRun(record);
            if (task == nullptr) {
                break;
            }
            // The rest of the batch runs without the queue lock.
            while (task != nullptr) {
                if (!haveBegin) {
                    begin = Utils::monotonicNs();
                    haveBegin = true;
                }
                if (task->callable) {
                    try {
                        task->callable();
                    } catch (const std::exception& e) {
                        record.threw = true;
                        record.failure = e.what();
                    } catch (...) {
                        record.threw = true;
                        record.failure = "unknown exception";
                    }
                }
                const std::uint64_t end = Utils::monotonicNs();
                record.elapsedNs = end - begin;
                begin = end;
                task->release(true);
                record.finished = true;
                book(record, tally);
                task = claim(tally, taken);
                publish(tally);
                reportRun(record);
            }
        }
    }
    {
        // Tasks taken but not started stay queued for stop to discard.
        QueueLock lock(queueMutex_);
        returnBatchLocked();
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
        // Tagged so that discardQueued leaves it.
        submit(
            "watchdogThread", [this] { probeDone_.store(true); }, sfFront, &probeDone_);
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
        Statistics stats;
        std::uint64_t totalExecNs = 0;
        bool busy = false;
        readStats(stats, totalExecNs, busy);
        depth = stats.mainQueueDepth + stats.secondQueueDepth;
        ops = stats.opsExecuted;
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
