// A named queue of tasks served by exactly one worker thread.
//
// Every subsystem that changes shared state does so in tasks on the executor
// that owns the state ("apiCallQ", "engineMainQ", "slowIo", "leafQ",
// "logger"). Tasks run one at a time in queue order, outside the queue lock.
// Two queues: the main queue, and a second queue that gets one pick after
// every 50 main-queue picks while both hold work.
//
// An executor also runs delayed tasks (one extra thread, named like the
// executor, created by the first submitDelayed), keeps statistics, warns
// about slow tasks, keeps an operation trace stack for hang reports, and can
// carry a watchdog thread ("<name>-WD") that probes the worker for hangs.
//
// The worker takes up to a batch of tasks from the queues per acquisition of
// the queue lock (in the order the picking rule gives), so that producers
// and worker meet once per batch rather than once per task. Tasks taken into
// the batch and not yet started still count as queued, in the queue they
// came from: sizes, bounds, isIdle and the statistics see them there, and
// whatever could change their order or their fate (a submission at the
// front or on the second queue, cancelTasksWithTag, stop) first puts them
// back at the front of their queues. No caller can tell the batch apart
// from a worker that takes one task at a time.
//
// Threads: submissions, cancelTasksWithTag, getStats and the setters may come
// from any thread. start and stop come from the owner, never concurrently
// with each other and never from the executor's own worker. Log lines use
// the tag "TE" and are never written while the queue lock is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/OndrixSemaphore.h"
#include "foundation/RingDeque.h"
#include "foundation/UniqueFunction.h"
#include "platform/Thread.h"

class TaskExecutor {
public:
    using Callable = UniqueFunction<void()>;

    // Submit flags, combined as a bit set; 0 is the usual value (main queue,
    // unbounded, at the back).
    enum SubmitFlags : std::uint32_t {
        sfSecondQueue = 1,  // queue on the second queue
        sfBounded = 2,      // refuse when the chosen queue holds maxQueueDepth tasks
        sfFront = 4,        // put at the front of the chosen queue
    };

    // What the watchdog applies. Owners that configure executors from a
    // record copy its members here.
    struct WatchdogSettings {
        // Period of the watchdog's probe task, ms.
        std::int32_t intervalMs = 5000;
        // A probe that has not run after this many ms counts as a hang.
        std::int32_t hangDetectionMs = 2000;
        // End the process (PlatformAbort) when a hang is detected.
        bool abortOnHang = true;
    };

    struct Statistics {
        // Queue sizes when the worker took its current or last task (that task
        // included; 0 after it found both empty), and their maxima. The
        // worker looks at its queues once per batch: later arrivals show from
        // its next look on.
        std::uint64_t secondQueueDepth = 0;
        std::uint64_t maxSecondQueueDepth = 0;
        std::uint64_t mainQueueDepth = 0;
        std::uint64_t maxMainQueueDepth = 0;
        std::uint64_t wakeups = 0;
        std::uint64_t spuriousWakeups = 0;   // wake-ups that found nothing to run
        std::uint64_t secondQueueDrops = 0;  // refused submissions per queue
        std::uint64_t mainQueueDrops = 0;
        std::uint64_t opsExecuted = 0;
        std::uint64_t minExecNs = 0;  // 0 until the first task has run
        std::uint64_t maxExecNs = 0;
        std::uint64_t avgExecNs = 0;

        // "task queue depth=%llu, maxDepth=%llu, opsExecuted=%llu, ..." as the
        // engine prints it: depths summed over both queues, times in ms.
        std::string toString() const;
    };

    TaskExecutor();
    // Stops the executor (and its watchdog) first.
    virtual ~TaskExecutor();
    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;

    // Set by the owner before start; names the worker, scheduler and
    // watchdog threads and appears in watchdog messages.
    void setName(std::string name);
    const std::string& name() const { return name_; }

    // Bound for sfBounded submissions; 0 means none. Default 512.
    void setMaxQueueDepth(std::uint64_t depth);

    // Starts the worker and returns once it runs; does nothing when running.
    // Priority level 3 raises the worker to time-critical priority (a failure
    // is logged at debug level); other levels change nothing.
    void start(std::int32_t priorityLevel = 0);

    // Stops the watchdog, lets the worker finish the task in hand, joins it,
    // then discards every queued task and every pending delayed task. Safe
    // when not running. The executor may be started again afterwards.
    void stop();

    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // Queues a task. `name` must stay valid for the task's life (callers pass
    // literals); null shows as "?". False when the executor is not running or
    // a bounded queue is full (a drop is counted and the callable destroyed
    // unrun). While not accepting, the callable is destroyed unrun and the
    // result is true.
    bool submit(const char* name, Callable callable, std::uint32_t flags = 0, const void* tag = nullptr,
                std::int32_t slot = -1);

    // Queues the task and a marker task ("<name>.submitAndWait") behind it on
    // the same queue, and blocks until the marker has run or been dropped and
    // the task is no longer running. True only when the task ran: false when
    // not running, not accepting, refused by a full bounded queue (room for
    // two is needed), or when the task was cancelled or discarded by stop.
    // sfFront is ignored. Refused (false, error line) on the executor's own
    // worker, where it would wait for itself.
    bool submitAndWait(const char* name, Callable callable, std::uint32_t flags = 0, const void* tag = nullptr,
                       std::int32_t slot = -1);

    // Submits the task with `flags` once `delayMs` has passed; the name is
    // copied (null becomes ""). False only when not running; while not
    // accepting nothing is scheduled and the result is true. A task whose
    // final submission is refused is lost; pending tasks never run after stop.
    bool submitDelayed(const char* name, std::uint64_t delayMs, Callable callable, std::uint32_t flags = 0,
                       const void* tag = nullptr, std::int32_t slot = -1);

    // Removes every queued task posted with `tag` (null matches untagged
    // tasks) from both queues, keeping the others in order. A submitAndWait
    // whose task is removed returns false; the running task is not affected
    // (a caller waiting for it still waits, and gets true).
    void cancelTasksWithTag(const void* tag);

    // Removes every queued task from both queues (the watchdog's probe
    // excepted, and the tasks posted with `kept` when it is not null) and
    // destroys it unrun, as stop does, while the worker goes on: the running
    // task is not affected, and a submitAndWait whose task is removed
    // returns false. The number removed. Any thread.
    std::size_t discardQueued(const void* kept = nullptr);

    void getStats(Statistics& out) const;

    // Tasks running at least this long log a warning; 0 (the default) turns
    // the check off.
    void setSlowExecutionThreshold(std::uint64_t ms);

    // While not accepting, submit and submitDelayed succeed without effect
    // and submitAndWait returns false. Independent of running; executors
    // start accepting.
    void setAccepting(bool accepting);
    bool isAccepting() const;

    // True when the worker runs no task and both queues are empty.
    bool isIdle() const;
    // Tasks waiting in both queues now (the batched ones included), the
    // running one excluded.
    std::uint64_t queueDepth() const;

    // Name of the task being run, or "" when none.
    std::string activeOpName() const;

    // Operation trace stack, newest at the front. Push and pop run on the
    // executor's own worker (checked); `text` must be static (the stack keeps
    // the pointer). copyTrace: any thread.
    void pushTrace(const char* text);
    void popTrace();
    std::vector<const char*> copyTrace() const;

    // The executor whose worker is the calling thread, or null. The thread
    // ownership checks (foundation/ThreadOwnership.h) build on it.
    static TaskExecutor* current();

    // Process-wide switch (ONDRIX_TRACK_TE_OPERATIONS): while off, TraceScope
    // pushes nothing.
    static void setOperationTracking(bool on);
    static bool operationTracking();

    // Pushes a source location on the current executor's trace stack for the
    // scope's life, while tracking is on and the caller runs on a worker.
    class TraceScope {
    public:
        explicit TraceScope(const char* where);
        ~TraceScope();
        TraceScope(const TraceScope&) = delete;
        TraceScope& operator=(const TraceScope&) = delete;

    private:
        TaskExecutor* executor_;
    };

    // Watchdog. startWatchdog, when none runs: copies the settings (none
    // keeps the executor's copy), raises hangDetectionMs to at least 2000 and
    // intervalMs above twice the detection (with a warning), starts the
    // watchdog thread and switches probing on. Does nothing when one runs.
    void startWatchdog();
    void startWatchdog(const WatchdogSettings& settings);
    // Switches probing off and ends the watchdog thread. Any thread but the
    // watchdog's own.
    void stopWatchdog();
    // Probing on or off, read by the watchdog at its next interval; while
    // off it only warns once per interval.
    void enableWatchdog(bool enabled);
    // The executor's copy of the settings (corrected once started).
    WatchdogSettings watchdogSettings() const;

private:
    struct Waiter;
    class DelayedTaskScheduler;

    // What the executor owns for the few tasks that need more than a
    // literal name: submitAndWait's two tasks and delayed tasks.
    struct TaskExtra {
        std::string ownedName;
        // Set on both tasks of a submitAndWait: the work and its marker.
        std::shared_ptr<Waiter> waiter;
        bool isMarker = false;
    };

    // One queued task, kept small: queues hold tasks by value in reused ring
    // slots, filled in place under the lock and moved out once by the worker.
    struct Task {
        Callable callable;
        // The poster's literal, "?" for none, or extra's owned name.
        const char* name = "?";
        const void* tag = nullptr;
        std::unique_ptr<TaskExtra> extra;
        std::int32_t slot = -1;

        // Destroys the callable and releases the waiter; outside the queue
        // lock, since destructors of captured objects may submit here.
        void release(bool ran);
    };

    // A task the worker took ahead of running it, and what putting it back
    // at the front of its queue needs.
    struct BatchSlot {
        Task task;
        // Second-queue tasks in the earlier slots of the batch.
        std::uint16_t secondBefore = 0;
        bool second = false;
        // The pick counter once this task was picked.
        std::int32_t picksAfter = 0;
    };
    static constexpr std::uint32_t kBatchSize = 32;
    static constexpr std::size_t kCacheLine = 64;

    // What the worker carries from running a task to booking and reporting it.
    struct RunRecord;
    // The worker's own count of what it publishes.
    struct Tally {
        Statistics stats;  // avgExecNs and the drops unused
        std::uint64_t totalExecNs = 0;
        bool busy = false;
        const Task* current = nullptr;
    };
    // The published copy of a Tally: written by the worker alone, inside a
    // window during which runSequence_ is odd, and read whole by readStats
    // (busy and current also alone).
    struct PublishedTally {
        std::atomic<std::uint64_t> secondQueueDepth{0};
        std::atomic<std::uint64_t> maxSecondQueueDepth{0};
        std::atomic<std::uint64_t> mainQueueDepth{0};
        std::atomic<std::uint64_t> maxMainQueueDepth{0};
        std::atomic<std::uint64_t> wakeups{0};
        std::atomic<std::uint64_t> spuriousWakeups{0};
        std::atomic<std::uint64_t> opsExecuted{0};
        std::atomic<std::uint64_t> minExecNs{0};
        std::atomic<std::uint64_t> maxExecNs{0};
        std::atomic<std::uint64_t> totalExecNs{0};
        std::atomic<bool> busy{false};
        std::atomic<const Task*> current{nullptr};
    };

    bool submitTask(const char* name, std::unique_ptr<TaskExtra> extra, Callable& callable, std::uint32_t flags,
                    const void* tag, std::int32_t slot);
    // Removes the queued tasks `remove` picks, keeping the others in order,
    // and destroys them unrun; how many.
    template <typename Predicate>
    std::size_t removeQueued(Predicate remove);
    void startWatchdogWith(const WatchdogSettings* settings);
    void countDropLocked(std::uint32_t flags);
    // queueMutex_ held. Batched tasks of one queue, or of both, not started.
    std::uint32_t batchedLocked(bool second) const;
    std::uint32_t unstartedLocked() const;
    // queueMutex_ held. Whether `room` more tasks would take the queue past
    // maxQueueDepth_.
    bool wouldOverflowLocked(bool second, std::uint64_t room) const;
    // queueMutex_ held. Puts the tasks not started back at the front of
    // their queues, in order; the worker starts none of them afterwards.
    void returnBatchLocked();
    // Worker, queueMutex_ held. Takes the next batch; its size.
    std::uint32_t refillLocked(std::size_t peak[2]);
    // Worker. Books the task that just ran into the tally; starts the next
    // of the `taken` batched tasks (null when there is none left or the
    // executor is stopping).
    void book(RunRecord& record, Tally& tally);
    Task* claim(Tally& tally, std::uint32_t taken);
    void publish(const Tally& tally);
    // A consistent copy of the published tally, from any thread.
    void readStats(Statistics& out, std::uint64_t& totalExecNs, bool& busy) const;
    void reportRun(RunRecord& record);
    void workerThread();
    void watchdogThread();
    void reportHang();
    // Waits on the watchdog semaphore; false once the watchdog is stopping.
    bool watchdogPause(std::uint64_t ms);

    std::string name_;

    // Producers meet the worker here once per batch; the worker's refill
    // holds it for a few hundred nanoseconds, which a spin outlasts more
    // cheaply than a sleep.
    mutable platform::AdaptiveMutex queueMutex_;
    using QueueLock = std::lock_guard<platform::AdaptiveMutex>;
    // Guarded by queueMutex_.
    std::int32_t priorityLevel_ = 0;
    bool accepting_ = true;
    // Set by the worker when it found nothing to run and is going to wait:
    // only then does a submission notify wake_.
    bool workerIdle_ = false;
    RingDeque<Task> mainQueue_;
    RingDeque<Task> secondQueue_;
    std::uint64_t maxQueueDepth_ = 512;
    std::uint64_t mainQueueDrops_ = 0;
    std::uint64_t secondQueueDrops_ = 0;
    std::unique_ptr<DelayedTaskScheduler> scheduler_;

    // The batch: slots [0, batchEnd_) were taken at the worker's last look
    // (under queueMutex_, which guards batchEnd_ and the slots' places);
    // those from batchNext_ on have not started. The worker starts a slot by
    // raising batchNext_, with no lock; returnBatchLocked takes the rest by
    // exchanging it. Each slot belongs to whichever side took it.
    std::uint32_t batchEnd_ = 0;
    // Worker side from here on, apart from the lines of running_: the
    // producers write the lines above.
    alignas(kCacheLine) BatchSlot batch_[kBatchSize];
    // What the worker writes for every task.
    alignas(kCacheLine) std::atomic<std::uint32_t> batchNext_{0};
    // Above any batch end: no slot can be started.
    static constexpr std::uint32_t kBatchClosed = 2 * kBatchSize;
    // The pick counter before the batch's first pick.
    std::int32_t picksLeft_ = 0;
    // Queue sizes at the look that took the batch, its tasks included.
    // Worker only.
    std::uint64_t lookMainDepth_ = 0;
    std::uint64_t lookSecondDepth_ = 0;
    std::atomic<std::uint32_t> runSequence_{0};
    PublishedTally published_;

    // Read for every task and every submission, written rarely: a line of
    // their own. running_ is written under queueMutex_.
    alignas(kCacheLine) std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> slowThresholdMs_{0};

    alignas(kCacheLine) OndrixSemaphore wake_;
    OndrixSemaphore started_;
    OndrixSemaphore stopped_;
    std::thread worker_;

    mutable std::mutex traceMutex_;
    std::vector<const char*> trace_;  // newest at the back; guarded by traceMutex_

    // Watchdog. watchdogMutex_ serialises start and stop; the settings and
    // the trace executor are written before the watchdog thread starts.
    mutable std::mutex watchdogMutex_;
    WatchdogSettings watchdogSettings_;
    TaskExecutor* traceExecutor_ = nullptr;
    std::atomic<bool> watchdogRunning_{false};
    std::atomic<bool> probingEnabled_{false};
    std::atomic<bool> probeDone_{false};
    OndrixSemaphore watchdogWake_;
    std::thread watchdogThread_;
};

#define ONDRIX_TE_STRINGIFY_(x) #x
#define ONDRIX_TE_STRINGIFY(x) ONDRIX_TE_STRINGIFY_(x)
// Records "file:line" on the current executor's trace stack until the end of
// the enclosing scope (only while operation tracking is on).
#define ONDRIX_TRACE_OPERATION() TaskExecutor::TraceScope ondrixTraceScope_(__FILE__ ":" ONDRIX_TE_STRINGIFY(__LINE__))
