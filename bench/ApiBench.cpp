// The C interface as a host drives it: initialise-to-started and
// stop-to-stopped latency through the lifecycle exports, the latency from
// an engine event to the host's callback (p50/p99), and the cost of handing
// a paced API call to the pacer the way an export does.
#include <benchmark/benchmark.h>
#include <ondrix/ondrix.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/NotificationSubscribers.h"
#include "engine/ApiCallPacer.h"
#include "BenchSmoke.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string escapeJson(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += c;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// A data folder and a policy like the tests' (loopback interface, watchdog,
// timelines and audio off, a database file), with an identity made by the
// openssl command-line tool. The folder is removed at exit.
class BenchSetup {
public:
    static const BenchSetup& instance() {
        static const BenchSetup setup;
        return setup;
    }

    ~BenchSetup() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    const char* policy() const { return policy_.c_str(); }

private:
    BenchSetup() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ondrix-apibench-XXXXXX").string();
        folder_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string("/tmp");
        const std::string key = folder_ + "/key.pem";
        const std::string certificate = folder_ + "/cert.pem";
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=ondrix-api-bench -keyout '" +
            key + "' -out '" + certificate + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            fprintf(stderr, "openssl failed: the engine will refuse the policy\n");
        }
        policy_ = "{\"dataDirectory\":\"" + escapeJson(folder_) +
                  "\",\"security\":{\"certificate\":{\"certificate\":\"" + escapeJson(readFile(certificate)) +
                  "\",\"key\":\"" + escapeJson(readFile(key)) +
                  "\"}},\"networking\":{\"defaultNic\":\"lo\"},\"audio\":{\"enabled\":false,\"hardwareEnabled\":"
                  "false},\"timelines\":{\"enabled\":false},\"database\":{\"type\":2},\"internals\":{\"watchdog\":"
                  "{\"enabled\":false}}}";
    }

    std::string folder_;
    std::string policy_;
};

constexpr const char* kIdentity = R"({"userId":"bench","displayName":"Api Bench"})";

// What the host's callbacks saw: counts, and the time the last one ran.
std::atomic<std::uint64_t> gStarted{0};
std::atomic<std::uint64_t> gStopped{0};
std::atomic<std::uint64_t> gJoined{0};
std::atomic<std::int64_t> gJoinedAtNs{0};

EventCallbackTable benchTable() {
    EventCallbackTable table{};
    table.onEngineStarted = [](const char*) { gStarted.fetch_add(1); };
    table.onEngineStopped = [](const char*) { gStopped.fetch_add(1); };
    table.onGroupJoined = [](const char*, const char*) {
        gJoinedAtNs.store(nowNs());
        gJoined.fetch_add(1);
    };
    return table;
}

void waitUntilAtLeast(const std::atomic<std::uint64_t>& counter, std::uint64_t value) {
    while (counter.load() < value) {
        std::this_thread::yield();
    }
}

// Library set up once, quiet (fatal lines only), with the bench's callbacks.
void prepareLibrary() {
    static const bool prepared = [] {
        ondrixWin32LibraryInit();
        ondrixSetLogLevel(0);
        static const EventCallbackTable table = benchTable();
        ondrixRegisterEventCallbacks(&table);
        return true;
    }();
    benchmark::DoNotOptimize(prepared);
}

bool initializeAndStart(benchmark::State& state) {
    if (ondrixInitialize(BenchSetup::instance().policy(), kIdentity, nullptr) != ONDRIX_OK ||
        ondrixStart() != ONDRIX_OK) {
        state.SkipWithError("the engine did not start");
        ondrixShutdown();
        return false;
    }
    ondrixSetLogLevel(0);
    return true;
}

// ondrixInitialize through ondrixStart's return (the engine is started).
void BM_InitializeToStarted(benchmark::State& state) {
    prepareLibrary();
    for (auto _ : state) {
        const std::int64_t begin = nowNs();
        if (ondrixInitialize(BenchSetup::instance().policy(), kIdentity, nullptr) != ONDRIX_OK ||
            ondrixStart() != ONDRIX_OK) {
            state.SkipWithError("the engine did not start");
            ondrixShutdown();
            break;
        }
        state.SetIterationTime(static_cast<double>(nowNs() - begin) / 1e9);
        ondrixShutdown();
    }
}
BENCHMARK(BM_InitializeToStarted)->UseManualTime()->Iterations(bench::iterations(20))->Unit(benchmark::kMillisecond);

// ondrixStop until the host's onEngineStopped callback has run.
void BM_StopToStopped(benchmark::State& state) {
    prepareLibrary();
    if (!initializeAndStart(state)) {
        return;
    }
    for (auto _ : state) {
        const std::uint64_t stopped = gStopped.load();
        const std::int64_t begin = nowNs();
        ondrixStop();
        waitUntilAtLeast(gStopped, stopped + 1);
        state.SetIterationTime(static_cast<double>(nowNs() - begin) / 1e9);
        // onEngineStopped comes before the state is rsStopped; a start made
        // meanwhile queues behind the stop.
        ondrixStart();
    }
    ondrixShutdown();
}
BENCHMARK(BM_StopToStopped)->UseManualTime()->Iterations(bench::iterations(20))->Unit(benchmark::kMillisecond);

// An engine event (the subscriber call the engine's relay makes) until the
// host's callback runs on "apiNotificationQ", one event at a time.
void BM_CallbackDispatchLatency(benchmark::State& state) {
    prepareLibrary();
    if (!initializeAndStart(state)) {
        return;
    }
    std::vector<double> latenciesUs;
    latenciesUs.reserve(1 << 16);
    for (auto _ : state) {
        const std::uint64_t joined = gJoined.load();
        const std::int64_t begin = nowNs();
        OndrixApi::myGroupNotifications().onGroupJoined("{bench-group-id}", "");
        waitUntilAtLeast(gJoined, joined + 1);
        const double us = static_cast<double>(gJoinedAtNs.load() - begin) / 1e3;
        latenciesUs.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    ondrixShutdown();
    if (!latenciesUs.empty()) {
        std::sort(latenciesUs.begin(), latenciesUs.end());
        const auto percentile = [&](double p) {
            return latenciesUs[std::min(latenciesUs.size() - 1, static_cast<std::size_t>(p * latenciesUs.size()))];
        };
        state.counters["p50_us"] = percentile(0.50);
        state.counters["p99_us"] = percentile(0.99);
    }
}
BENCHMARK(BM_CallbackDispatchLatency)->UseManualTime()->Iterations(bench::iterations(20000))->Unit(benchmark::kMicrosecond);

// What a paced export does after its checks: copy the id and hand a closure
// to the process pacer, whose topology lane is unpaced by the default policy
// and goes straight to "apiCallQ".
void BM_PacedExportSubmit(benchmark::State& state) {
    prepareLibrary();
    if (!initializeAndStart(state)) {
        return;
    }
    const char* id = "{6f0d7c1e-93a4-4f7e-9f3b-0c1d2e3f4a5b}";
    std::atomic<std::uint64_t> ran{0};
    std::uint64_t submitted = 0;
    for (auto _ : state) {
        const bool accepted =
            submitPacedApiCall("ondrixJoinGroup", ApiCallPacer::lidTopology, [groupId = std::string(id), &ran] {
                benchmark::DoNotOptimize(groupId.data());
                ran.fetch_add(1, std::memory_order_relaxed);
            });
        if (!accepted) {
            state.SkipWithError("the pacer refused the call");
            break;
        }
        if ((++submitted & 4095) == 0) {
            // Keep the queue short, outside the timing.
            state.PauseTiming();
            waitUntilAtLeast(ran, submitted);
            state.ResumeTiming();
        }
    }
    waitUntilAtLeast(ran, submitted);
    ondrixShutdown();
}
BENCHMARK(BM_PacedExportSubmit);

}  // namespace

BENCHMARK_MAIN();
