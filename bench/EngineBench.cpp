// Lifecycle latency of the Engine object, the way the C-interface layer
// drives it: initialise-to-started (construction with its executors,
// performInitialization, the policy, start with its waited start task) and
// stop-to-stopped (the stop with its waited stop task). Each iteration builds
// and tears down one engine; clean-up and destruction are not timed.
//
// The policy is the tests' baseline: watchdog, timelines and audio off, an
// in-memory database, no process logger (no log output).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/Engine.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string benchPolicy(const std::string& dataDirectory) {
    // The policy needs an identity certificate text; the bench never uses it.
    const nlohmann::json policy = {
        {"dataDirectory", dataDirectory},
        {"security", {{"certificate", {{"certificate", "bench-certificate"}, {"key", "bench-key"}}}}},
        {"networking", {{"defaultNic", "lo"}}},
        {"audio", {{"enabled", false}, {"hardwareEnabled", false}}},
        {"timelines", {{"enabled", false}}},
        {"database", {{"type", 0}}},
        {"internals", {{"watchdog", {{"enabled", false}}}}},
    };
    return policy.dump();
}

std::string benchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ondrix-engine-bench-XXXXXX").string();
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string("/tmp");
}

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

void tearDown(std::unique_ptr<Engine>& engine) {
    engine->performCleanup();
    engine.reset();
}

void BM_EngineInitializeToStarted(benchmark::State& state) {
    const std::string folder = benchFolder();
    const std::string policy = benchPolicy(folder);
    for (auto _ : state) {
        const Clock::time_point begin = Clock::now();
        auto engine = std::make_unique<Engine>();
        engine->performInitialization();
        engine->setIdentity("{}");
        engine->setPolicy(policy.c_str());
        engine->start();
        state.SetIterationTime(seconds(Clock::now() - begin));

        engine->stop();
        tearDown(engine);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_EngineInitializeToStarted)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_EngineStopToStopped(benchmark::State& state) {
    const std::string folder = benchFolder();
    const std::string policy = benchPolicy(folder);
    for (auto _ : state) {
        auto engine = std::make_unique<Engine>();
        engine->performInitialization();
        engine->setIdentity("{}");
        engine->setPolicy(policy.c_str());
        engine->start();

        const Clock::time_point begin = Clock::now();
        engine->stop();
        state.SetIterationTime(seconds(Clock::now() - begin));

        tearDown(engine);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_EngineStopToStopped)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A start and a stop of one engine, repeated: the restart cost a host pays
// after ondrixStop.
void BM_EngineRestart(benchmark::State& state) {
    const std::string folder = benchFolder();
    const std::string policy = benchPolicy(folder);
    auto engine = std::make_unique<Engine>();
    engine->performInitialization();
    engine->setIdentity("{}");
    engine->setPolicy(policy.c_str());
    for (auto _ : state) {
        engine->start();
        engine->stop();
    }
    tearDown(engine);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_EngineRestart)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
