// ConsoleLogger against spdlog's asynchronous logger, both writing to
// /dev/null: the cost of a line below the level and the caller's cost per
// logged line with 1, 4 and 8 threads. Both drop lines when their queue of
// 8192 is full rather than block the caller.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <memory>

#include "AllocationCounter.h"
#include "foundation/ConsoleLogger.h"
#include "foundation/Logger.h"

namespace {

constexpr std::size_t kQueueDepth = 8192;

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

void BM_OndrixLine(benchmark::State& state) {
    ConsoleLogger& logger = ondrixLogger();
    TaskExecutor::Statistics before;
    if (state.thread_index() == 0) {
        logger.executor().getStats(before);
    }
    const std::uint64_t allocationsBefore = bench::allocationCount();
    int k = 0;
    for (auto _ : state) {
        LOGI("Bench", "value %d of %s", ++k, "a short benchmark line");
    }
    if (state.thread_index() == 0) {
        TaskExecutor::Statistics after;
        logger.executor().getStats(after);
        // Counted over all threads of the run.
        state.counters["dropped"] =
            benchmark::Counter(static_cast<double>(after.mainQueueDrops - before.mainQueueDrops));
        state.counters["allocs/line"] = static_cast<double>(bench::allocationCount() - allocationsBefore) /
                                        static_cast<double>(state.iterations() * state.threads());
    }
}
BENCHMARK(BM_OndrixLine)->Threads(1)->Threads(4)->Threads(8);

void BM_SpdlogLine(benchmark::State& state) {
    spdlog::async_logger& logger = spdLogger();
    const std::uint64_t allocationsBefore = bench::allocationCount();
    int k = 0;
    for (auto _ : state) {
        logger.info("value {} of {}", ++k, "a short benchmark line");
    }
    if (state.thread_index() == 0) {
        state.counters["allocs/line"] = static_cast<double>(bench::allocationCount() - allocationsBefore) /
                                        static_cast<double>(state.iterations() * state.threads());
    }
}
BENCHMARK(BM_SpdlogLine)->Threads(1)->Threads(4)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
