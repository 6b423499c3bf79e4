// Cost of submitting an API call through the ApiCallPacer: an unpaced lane
// (straight to "apiCallQ") against a bare executor submission, a paced lane
// (queued for a later drain), and a refusal by a full lane.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <thread>

#include "config/EnginePolicyInternals.h"
#include "engine/ApiCallPacer.h"
#include "foundation/TaskExecutor.h"

namespace {

// Calls held in a paced lane between two timing pauses.
constexpr std::int64_t kPacedBatch = 4096;

// An export's closure: the engine pointer and a copied id.
struct FakeCall {
    void* engine;
    std::uint64_t id;
    void operator()() const { benchmark::DoNotOptimize(engine); }
};

ConfigurationObjects::ApiCallPacingSettings topology(std::int32_t intervalMs, std::uint32_t maxQueueDepth) {
    ConfigurationObjects::ApiCallPacingSettings settings;
    settings.topology.intervalMs = intervalMs;
    settings.topology.maxQueueDepth = maxQueueDepth;
    return settings;
}

class ApiCallQ {
public:
    ApiCallQ() {
        executor.setName("apiCallQ");
        executor.start();
        pacer.setExecutor(&executor);
    }
    ~ApiCallQ() {
        pacer.shutdown();
        executor.stop();
    }

    ApiCallPacer pacer;
    TaskExecutor executor;
};

void BM_ExecutorSubmitBaseline(benchmark::State& state) {
    ApiCallQ q;
    std::uint64_t id = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(q.executor.submit("ondrixJoinGroup", FakeCall{&q, ++id}));
    }
}
BENCHMARK(BM_ExecutorSubmitBaseline);

void BM_PacerSubmitUnpaced(benchmark::State& state) {
    ApiCallQ q;
    q.pacer.configure(topology(0, 0));
    std::uint64_t id = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(q.pacer.submit("ondrixJoinGroup", ApiCallPacer::lidTopology, FakeCall{&q, ++id}));
    }
}
BENCHMARK(BM_PacerSubmitUnpaced);

void BM_PacerSubmitPaced(benchmark::State& state) {
    ApiCallQ q;
    // A long interval: the calls stay queued while they are timed.
    const auto settings = topology(60000, std::numeric_limits<std::uint32_t>::max());
    q.pacer.configure(settings);
    std::uint64_t id = 0;
    std::int64_t inBatch = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(q.pacer.submit("ondrixJoinGroup", ApiCallPacer::lidTopology, FakeCall{&q, ++id}));
        if (++inBatch == kPacedBatch) {
            state.PauseTiming();
            q.pacer.shutdown();
            q.pacer.configure(settings);
            inBatch = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_PacerSubmitPaced);

void BM_PacerSubmitRefusedFullLane(benchmark::State& state) {
    ApiCallQ q;
    q.pacer.configure(topology(60000, 1));
    // The first call leaves at once; the second waits out the interval and
    // fills the lane.
    q.pacer.submit("first", ApiCallPacer::lidTopology, FakeCall{&q, 0});
    while (q.pacer.queuedCalls(ApiCallPacer::lidTopology) != 0) {
        std::this_thread::yield();
    }
    q.pacer.submit("second", ApiCallPacer::lidTopology, FakeCall{&q, 0});
    std::uint64_t id = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(q.pacer.submit("ondrixJoinGroup", ApiCallPacer::lidTopology, FakeCall{&q, ++id}));
    }
}
BENCHMARK(BM_PacerSubmitRefusedFullLane);

}  // namespace

BENCHMARK_MAIN();
