// ConsoleLogger against spdlog's asynchronous logger, both writing to
// /dev/null through a queue of 8192 lines drained by one thread.
//
// - BelowLevel: the cost of a line below the level.
// - Line: the caller's cost per line below saturation. Each iteration logs a
//   burst of 64 lines per thread (timed), then waits, untimed, until the
//   logger has written everything, so neither queue ever fills and neither
//   logger drops a line ("dropped" shows it stayed so).
// - Saturated: every thread logs as fast as it can; "lines/s" is the lines
//   actually written (logged minus dropped) per second of wall time until the
//   logger thread has written the last of them. ConsoleLogger refuses the
//   newest line when its queue is full, spdlog overwrites the oldest one; both
//   count what they lose.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "AllocationCounter.h"
#include "foundation/ConsoleLogger.h"
#include "foundation/Logger.h"

namespace {

constexpr std::size_t kQueueDepth = 8192;
constexpr int kBurst = 64;  // lines per thread and iteration; 8 threads stay far below kQueueDepth

using Clock = std::chrono::steady_clock;

// Published once and kept for the program's life.
ConsoleLogger& ondrixLogger() {
    static ConsoleLogger* logger = [] {
        auto* created = new ConsoleLogger("ondrix-bench");
        created->setConsoleFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        created->setColorsEnabled(false);
        created->setLevel(ILogger::kInfo);
        setProcessLogger(created);
        return created;
    }();
    return *logger;
}

spdlog::async_logger& spdLogger() {
    static std::shared_ptr<spdlog::async_logger> logger = [] {
        spdlog::init_thread_pool(kQueueDepth, 1);
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
        auto created = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                              spdlog::async_overflow_policy::overrun_oldest);
        created->set_pattern("%Y-%m-%d %H:%M:%S.%e [%P/%t] %L/%n: %v");
        created->set_level(spdlog::level::info);
        return created;
    }();
    return *logger;
}

std::uint64_t ondrixDrops() { return ondrixLogger().droppedLines(); }

std::uint64_t spdlogDrops() { return spdlog::thread_pool()->overrun_counter(); }

// Every line taken from the queue and the drain that took them ended (the
// line that starts a drain may still be submitting it while the executor
// looks idle).
void waitOndrixWritten() {
    while (ondrixLogger().queuedLines() != 0 || !ondrixLogger().executor().isIdle()) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// The queue is empty once the worker has taken the last line; give it the
// moment it needs to write that line.
void waitSpdlogWritten() {
    while (spdlog::thread_pool()->queue_size() != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

void logOndrix(int k) { LOGI("Bench", "value %d of %s", k, "a short benchmark line"); }

void logSpdlog(int k) { spdLogger().info("value {} of {}", k, "a short benchmark line"); }

void BM_OndrixBelowLevel(benchmark::State& state) {
    ondrixLogger();
    int k = 0;
    for (auto _ : state) {
        LOGD("Bench", "hidden %d", ++k);
    }
}
BENCHMARK(BM_OndrixBelowLevel);

void BM_SpdlogBelowLevel(benchmark::State& state) {
    spdlog::async_logger& logger = spdLogger();
    int k = 0;
    for (auto _ : state) {
        logger.debug("hidden {}", ++k);
    }
}
BENCHMARK(BM_SpdlogBelowLevel);

// Iteration time is the burst's; "ns/line" divides it by the lines.
template <void (*logLine)(int), void (*waitWritten)(), std::uint64_t (*drops)()>
void lineBelowSaturation(benchmark::State& state) {
    const std::uint64_t dropsBefore = drops();
    const std::uint64_t allocationsBefore = bench::allocationCount();
    int k = 0;
    double burstSeconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (int n = 0; n < kBurst; ++n) {
            logLine(++k);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        burstSeconds += seconds;
        waitWritten();
    }
    const double lines = static_cast<double>(state.iterations()) * kBurst;
    state.counters["ns/line"] = benchmark::Counter(burstSeconds * 1e9 / lines, benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) {
        // Counted over all threads of the run.
        state.counters["dropped"] = static_cast<double>(drops() - dropsBefore);
        state.counters["allocs/line"] =
            static_cast<double>(bench::allocationCount() - allocationsBefore) / (lines * state.threads());
    }
}

void BM_OndrixLine(benchmark::State& state) {
    ondrixLogger();
    lineBelowSaturation<logOndrix, waitOndrixWritten, ondrixDrops>(state);
}
BENCHMARK(BM_OndrixLine)->UseManualTime()->Threads(1)->Threads(4)->Threads(8);

void BM_SpdlogLine(benchmark::State& state) {
    spdLogger();
    lineBelowSaturation<logSpdlog, waitSpdlogWritten, spdlogDrops>(state);
}
BENCHMARK(BM_SpdlogLine)->UseManualTime()->Threads(1)->Threads(4)->Threads(8);

// Every thread starts and ends its loop together (the library's barriers),
// so thread 0 sees the whole run from its start to the last line written.
template <void (*logLine)(int), void (*waitWritten)(), std::uint64_t (*drops)()>
void saturated(benchmark::State& state) {
    std::uint64_t dropsBefore = 0;
    Clock::time_point start;
    int k = 0;
    for (auto _ : state) {
        if (k == 0 && state.thread_index() == 0) {
            dropsBefore = drops();
            start = Clock::now();
        }
        logLine(++k);
    }
    if (state.thread_index() == 0) {
        waitWritten();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double logged = static_cast<double>(state.iterations()) * state.threads();
        const double dropped = static_cast<double>(drops() - dropsBefore);
        state.counters["lines/s"] = (logged - dropped) / seconds;
        state.counters["dropped%"] = 100.0 * dropped / logged;
    }
}

void BM_OndrixSaturated(benchmark::State& state) {
    ondrixLogger();
    saturated<logOndrix, waitOndrixWritten, ondrixDrops>(state);
}
BENCHMARK(BM_OndrixSaturated)->Threads(1)->Threads(4)->Threads(8);

void BM_SpdlogSaturated(benchmark::State& state) {
    spdLogger();
    saturated<logSpdlog, waitSpdlogWritten, spdlogDrops>(state);
}
BENCHMARK(BM_SpdlogSaturated)->Threads(1)->Threads(4)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
