// The record layer against the bare JSON library on the same text: reading and
// writing an engine policy "internals" section should cost at most twice a raw
// parse and dump.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "config/EnginePolicyInternals.h"
#include "config/JsonText.h"

namespace {

// Compares reading and writing a configuration record with plain JSON parsing and dumping of the
// same text. The benchmarks come in pairs, record against raw, for the round trip, for reading
// alone and for writing alone. Reading goes from text to a JSON value to the record, and writing
// takes the same path backwards, so the gap within a pair is the cost of the record layer. All of
// them take their input from this one function.
const std::string& internalsText() {
    // Built on the first call, which each benchmark makes before its loop, so the construction is
    // not timed.
    static const std::string text = R"({
  "watchdog": {"enabled": true, "intervalMs": 4000, "hangDetectionMs": 1500, "abortOnHang": false,
               "slowExecutionThresholdMs": 50},
  "housekeeperIntervalMs": 1000, "logTaskQueueStatsIntervalMs": 60000, "maxTxSecs": 120, "maxRxSecs": 0,
  "enableLazySpeakerClosure": true, "vpClusterStrategy": 1, "vpClusterRolloverSecs": 15,
  "rtpExpirationCheckIntervalMs": 250, "vpConnectionTimeoutSecs": 5, "vpTransactionTimeoutMs": 10000,
  "stickyTidHangSecs": 10, "uriStreamingIntervalMs": 60, "delayedMicrophoneClosureSecs": 15,
  "tuning": {"maxPooledRtpMb": 8, "maxPooledRtpObjects": 4096, "maxActiveRtpObjects": 16384,
             "maxPooledBlobMb": 4, "maxPooledBlobObjects": 512, "maxActiveBlobObjects": 2048,
             "maxPooledBufferMb": 16, "maxPooledBufferObjects": 1024, "maxActiveBufferObjects": 8192,
             "maxActiveRtpProcessors": 64},
  "apiCallPacing": {"topology": {"intervalMs": 250, "maxQueueDepth": 512},
                    "transmission": {"intervalMs": 0, "maxQueueDepth": 512},
                    "configuration": {"intervalMs": 0, "maxQueueDepth": 128}}
})";
    return text;
}

void BM_RecordReadWrite(benchmark::State& state) {
    const std::string& text = internalsText();
    for (auto _ : state) {
        // The JSON values and the record are new in each iteration, so their allocation and
        // release count as part of the cost.
        nlohmann::json source;
        ConfigurationObjects::parseJsonText(text, source);
        ConfigurationObjects::EnginePolicyInternals internals;
        from_json(source, internals);
        nlohmann::json target;
        to_json(target, internals);
        // -1 is also the default indent of json::dump(), which the raw counterpart uses.
        benchmark::DoNotOptimize(ConfigurationObjects::dumpJsonText(target, -1));
    }
}
BENCHMARK(BM_RecordReadWrite);

// The baseline for BM_RecordReadWrite: one parse and one dump, with no record between them.
void BM_RawParseDump(benchmark::State& state) {
    const std::string& text = internalsText();
    for (auto _ : state) {
        const nlohmann::json value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value.dump());
    }
}
BENCHMARK(BM_RawParseDump);

void BM_RecordRead(benchmark::State& state) {
    const std::string& text = internalsText();
    for (auto _ : state) {
        nlohmann::json source;
        ConfigurationObjects::parseJsonText(text, source);
        ConfigurationObjects::EnginePolicyInternals internals;
        from_json(source, internals);
        // One field is enough to make the filled record count as used.
        benchmark::DoNotOptimize(internals.tuning.maxActiveRtpProcessors);
    }
}
BENCHMARK(BM_RecordRead);

void BM_RawParse(benchmark::State& state) {
    const std::string& text = internalsText();
    for (auto _ : state) {
        const nlohmann::json value = nlohmann::json::parse(text);
        // size() counts only the 16 top-level members, so it adds next to nothing to the parse.
        benchmark::DoNotOptimize(value.size());
    }
}
BENCHMARK(BM_RawParse);

// The record is filled once before timing; each iteration then builds a new JSON value from it and
// turns that into text.
void BM_RecordWrite(benchmark::State& state) {
    nlohmann::json source = nlohmann::json::parse(internalsText());
    ConfigurationObjects::EnginePolicyInternals internals;
    from_json(source, internals);
    for (auto _ : state) {
        nlohmann::json target;
        to_json(target, internals);
        benchmark::DoNotOptimize(ConfigurationObjects::dumpJsonText(target, -1));
    }
}
BENCHMARK(BM_RecordWrite);

// The baseline for BM_RecordWrite. It dumps a value that already exists, while the record side
// must also build one.
void BM_RawDump(benchmark::State& state) {
    const nlohmann::json value = nlohmann::json::parse(internalsText());
    for (auto _ : state) {
        benchmark::DoNotOptimize(value.dump());
    }
}
BENCHMARK(BM_RawDump);

}  // namespace

BENCHMARK_MAIN();
