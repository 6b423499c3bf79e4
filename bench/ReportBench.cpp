// Writing a group's talker list as the group reports it (compact text) with
// 1, 16 and 128 talkers: the time per talker should stay flat.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "config/GroupTalkers.h"

namespace {

ConfigurationObjects::GroupTalkers talkers(int count) {
    ConfigurationObjects::GroupTalkers list;
    for (int i = 0; i < count; ++i) {
        ConfigurationObjects::TalkerInformation& talker = list.list.emplace_back();
        talker.alias = "talker-" + std::to_string(i);
        // Adding to a twelve-digit base keeps the last group twelve digits wide without padding: i
        // = 127 gives 100000000127.
        talker.nodeId = "{00112233-4455-6677-8899-" + std::to_string(100000000000 + i) + "}";
        talker.rxFlags = static_cast<std::uint16_t>(i);
        talker.txPriority = i % 256;
        talker.txId = 1000u + static_cast<std::uint32_t>(i);
        talker.aliasSpecializer = 3;
        talker.ssrc = 0x10000000u + static_cast<std::uint32_t>(i);
    }
    return list;
}

void BM_GroupTalkersSerialize(benchmark::State& state) {
    // Built before the timed loop, so filling the list is not measured.
    const ConfigurationObjects::GroupTalkers list = talkers(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = list.serialize(-1);
        // Summed over all iterations because SetBytesProcessed expects the run's total, not the
        // size of one text.
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // The counter is given the talkers of one iteration; the flag multiplies by the iteration
    // count and divides by elapsed time.
    state.counters["talkers/s"] =
        benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
// Fits the times of the three sizes to a linear curve, using the N set by SetComplexityN.
BENCHMARK(BM_GroupTalkersSerialize)->Arg(1)->Arg(16)->Arg(128)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
