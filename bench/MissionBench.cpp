// Sample mission generation for 1, 10, 100 and 1000 audio groups, keyed by a
// P-256 identity. The key material of one attempt (fixed per mission) is
// measured alone, so the per-group cost (draws compared with every earlier
// draw, the document written) is the difference.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "BenchIdentity.h"
#include "crypto/KeyDerivation.h"
#include "discovery/MissionGenerator.h"

namespace {

void BM_GenerateMission(benchmark::State& state) {
    const bench::Identity& identity = bench::identity(false);
    const auto groups = static_cast<std::int32_t>(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string mission =
            MissionGenerator().generate("benchmark key phrase", groups, "relay.example", "Bench",
                                        identity.certificate.c_str(), identity.privateKey.c_str());
        if (mission.empty()) {
            state.SkipWithError("mission generation failed");
            return;
        }
        bytes = mission.size();
        benchmark::DoNotOptimize(mission.data());
    }
    state.counters["docBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GenerateMission)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MissionKeyMaterial(benchmark::State& state) {
    const bench::Identity& identity = bench::identity(false);
    const std::string seed(64, 'A');
    std::vector<std::uint8_t> pool;
    for (auto _ : state) {
        if (!generateKeyMaterial(seed.data(), seed.size(), MissionGenerator::kPoolSize, pool,
                                 identity.certificate.c_str(), identity.privateKey.c_str())) {
            state.SkipWithError("key material failed");
            return;
        }
        benchmark::DoNotOptimize(pool.data());
    }
}
BENCHMARK(BM_MissionKeyMaterial)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
