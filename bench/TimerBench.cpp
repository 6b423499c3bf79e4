// Tick lateness of the high-resolution timer: how long after its scheduled
// time (first tick + k x period) each tick's callback starts. A 10 ms timer
// runs for 10 s; the counters give the 50th and 99th percentile and the
// maximum lateness in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/HighResolutionTimer.h"
#include "foundation/OndrixSemaphore.h"
#include "BenchSmoke.h"

namespace {

struct TickLog {
    std::vector<std::uint64_t> atNs;
    std::size_t wanted = 0;
    OndrixSemaphore done;
};

bool onTick(void* user, std::uint64_t /*periodNs*/) {
    auto* log = static_cast<TickLog*>(user);
    log->atNs.push_back(Utils::monotonicNs());
    if (log->atNs.size() == log->wanted) {
        log->done.notify();
        return false;
    }
    return true;
}

double percentileUs(std::vector<std::uint64_t> sorted, double fraction) {
    const std::size_t index = std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()));
    return static_cast<double>(sorted[index]) / 1000.0;
}

void BM_HighResolutionTimerLateness(benchmark::State& state) {
    const std::uint64_t periodNs = static_cast<std::uint64_t>(state.range(0)) * 1'000'000;
    const std::uint64_t runNs = static_cast<std::uint64_t>(state.range(1)) * 1'000'000'000;
    std::vector<std::uint64_t> lateness;
    for (auto _ : state) {
        TickLog log;
        log.wanted = runNs / periodNs + 1;
        log.atNs.reserve(log.wanted);
        HighResolutionTimer timer;
        timer.start(&onTick, periodNs, &log);
        log.done.wait();
        timer.stop();

        const std::uint64_t first = log.atNs[0];
        for (std::size_t k = 1; k < log.atNs.size(); ++k) {
            const std::uint64_t due = first + k * periodNs;
            lateness.push_back(log.atNs[k] > due ? log.atNs[k] - due : 0);
        }
    }
    std::sort(lateness.begin(), lateness.end());
    state.counters["ticks"] = static_cast<double>(lateness.size());
    state.counters["p50_us"] = percentileUs(lateness, 0.50);
    state.counters["p99_us"] = percentileUs(lateness, 0.99);
    state.counters["max_us"] = static_cast<double>(lateness.back()) / 1000.0;
}

// Arguments: period in ms, run time in s.
BENCHMARK(BM_HighResolutionTimerLateness)->Args({10, 10})->Iterations(bench::iterations(1))->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
