// TaskExecutor against a bare mutex/condition-variable queue of
// std::function: submission cost, submit-to-run latency, throughput with one
// and four producers, and allocations per task in steady state. Both run the
// same task bodies from the same producers. On a shared machine compare them
// with --benchmark_enable_random_interleaving=true and repetitions, so that
// load changing over the run falls on both alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "foundation/Clock.h"
#include "foundation/TaskExecutor.h"

namespace {

// The reference: one worker, one mutex, one condition variable.
class BareQueue {
public:
    BareQueue() : worker_([this] { run(); }) {}
    ~BareQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        condition_.notify_one();
        worker_.join();
    }

    void submit(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        condition_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            condition_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (stop_) {
                return;
            }
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread worker_;
};

struct OndrixQueue {
    TaskExecutor executor;
    OndrixQueue() {
        executor.setName("bench");
        executor.start();
    }
    template <typename F>
    void submit(F&& task) {
        executor.submit("bench", std::forward<F>(task));
    }
};

void waitFor(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
    while (counter.load(std::memory_order_acquire) < target) {
        std::this_thread::yield();
    }
}

// Cost of one submission of an empty task while the worker drains; every
// 64 submissions wait for the worker, so the queue stays short and the
// records come from the free list.
template <typename Queue>
void BM_Submit(benchmark::State& state) {
    Queue queue;
    std::atomic<std::uint64_t> done{0};
    std::uint64_t submitted = 0;
    const std::uint64_t allocationsBefore = bench::allocationCount();
    for (auto _ : state) {
        queue.submit([&done] { done.fetch_add(1, std::memory_order_release); });
        if (++submitted % 64 == 0) {
            state.PauseTiming();
            waitFor(done, submitted);
            state.ResumeTiming();
        }
    }
    waitFor(done, submitted);
    state.counters["allocs/task"] =
        static_cast<double>(bench::allocationCount() - allocationsBefore) / static_cast<double>(submitted);
}
BENCHMARK_TEMPLATE(BM_Submit, OndrixQueue);
BENCHMARK_TEMPLATE(BM_Submit, BareQueue);

// Submit-to-run latency with an idle worker (it sleeps between tasks).
template <typename Queue>
void BM_Latency(benchmark::State& state) {
    Queue queue;
    std::atomic<std::uint64_t> done{0};
    std::vector<std::uint64_t> latencies;
    latencies.reserve(1 << 20);
    std::uint64_t submitted = 0;
    for (auto _ : state) {
        const std::uint64_t t0 = Utils::monotonicNs();
        std::uint64_t* slot = &latencies.emplace_back(0);
        queue.submit([&done, slot, t0] {
            *slot = Utils::monotonicNs() - t0;
            done.fetch_add(1, std::memory_order_release);
        });
        waitFor(done, ++submitted);
        if (latencies.size() == latencies.capacity()) {
            latencies.clear();
        }
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["p50_ns"] = static_cast<double>(latencies[latencies.size() / 2]);
        state.counters["p99_ns"] = static_cast<double>(latencies[latencies.size() * 99 / 100]);
    }
}
BENCHMARK_TEMPLATE(BM_Latency, OndrixQueue)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Latency, BareQueue)->UseRealTime();

// Tasks per second: `producers` threads submit kTasks each, and the
// iteration ends when the worker has run them all. Producers may outrun the
// worker: the queue grows in the first iteration and keeps its storage.
template <typename Queue>
void BM_Throughput(benchmark::State& state) {
    constexpr std::uint64_t kTasks = 20000;
    const int producers = static_cast<int>(state.range(0));
    Queue queue;
    std::atomic<std::uint64_t> done{0};
    std::uint64_t expected = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t before = bench::allocationCount();
        std::vector<std::thread> threads;
        threads.reserve(static_cast<std::size_t>(producers));
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&queue, &done] {
                for (std::uint64_t k = 0; k < kTasks; ++k) {
                    queue.submit([&done] { done.fetch_add(1, std::memory_order_relaxed); });
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        expected += kTasks * static_cast<std::uint64_t>(producers);
        waitFor(done, expected);
        allocations += bench::allocationCount() - before;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(expected));
    state.counters["allocs/task"] = static_cast<double>(allocations) / static_cast<double>(expected);
}
BENCHMARK_TEMPLATE(BM_Throughput, OndrixQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Throughput, BareQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
