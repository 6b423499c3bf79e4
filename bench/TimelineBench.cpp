// Timelines:
// - BM_BufferWriteGrowing / BM_BufferWriteFull: one 20 ms block (16000 Hz
//   stereo, 640 samples) into an audio recording buffer while it grows in
//   five-second steps, and into a reserved buffer that is full, so every
//   block drops the oldest audio. Arg: the buffer's duration in seconds.
//   Target: well under 1 % of a block's 20 ms (200 us).
// - BM_Query: Timeline::query of the newest N committed events of a group
//   (N rows of its own among 2N), the report included, beside
//   BM_QuerySqliteCli, the sqlite3 CLI's time (".timer on", real) for the
//   same SELECT with the same values inlined. Arg: N (50, 1000, 10000).
// - BM_Rebuild: TimelineManager::rebuildDatabase over 1,000 JSON event
//   files in ten group folders (the table emptied and filled in one
//   exclusive transaction).
// - BM_QuotaDuringGroom: one allocateQuotaBytes + releaseQuotaBytes pair,
//   as a talker's growing buffer makes it, called again and again while a
//   grooming run deletes N aged event files and their rows (N files in ten
//   group folders, made anew for every run). Time: the mean pair; counters:
//   the slowest pair ("max_us"), the pairs made per run and the run's length
//   ("groom_ms"). Arg: N. Target: the slowest pair far below a 20 ms block,
//   whatever the length of the run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchFolder.h"
#include "BenchTimelineTable.h"
#include "config/EnginePolicy.h"
#include "foundation/TaskExecutor.h"
#include "timeline/AudioRecordingBuffer.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineManager.h"
#include "BenchSmoke.h"

namespace {

constexpr std::int32_t kRate = 16000;
constexpr std::int32_t kChannels = 2;
constexpr std::size_t kBlockSamples = kRate * kChannels / 50;  // 20 ms

using bench::kCreateTimelineTable;

// A folder for the files, removed at exit.
const std::string& folder() { return bench::folder("timeline-bench"); }

std::vector<std::int16_t> block() {
    std::vector<std::int16_t> samples(kBlockSamples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>((i * 7919) & 0x7FFF);
    }
    return samples;
}

void perBlock(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel(std::to_string(state.range(0)) + " s buffer, 640-sample blocks");
}

void BM_BufferWriteGrowing(benchmark::State& state) {
    const std::vector<std::int16_t> samples = block();
    const std::int64_t blocksPerBuffer = state.range(0) * 50;
    auto buffer = RefPtr<AudioRecordingBuffer>(new AudioRecordingBuffer());
    buffer->setFormat(kRate, kChannels);
    std::int64_t written = 0;
    for (auto _ : state) {
        buffer->write(samples.data(), samples.size());
        if (++written == blocksPerBuffer) {
            state.PauseTiming();
            buffer = RefPtr<AudioRecordingBuffer>(new AudioRecordingBuffer());
            buffer->setFormat(kRate, kChannels);
            written = 0;
            state.ResumeTiming();
        }
    }
    perBlock(state);
}
BENCHMARK(BM_BufferWriteGrowing)->Arg(10)->Arg(60);

void BM_BufferWriteFull(benchmark::State& state) {
    const std::vector<std::int16_t> samples = block();
    auto buffer = RefPtr<AudioRecordingBuffer>(new AudioRecordingBuffer());
    buffer->setFormat(kRate, kChannels);
    buffer->reserve(static_cast<std::uint64_t>(state.range(0)) * 1000);
    for (std::int64_t i = 0; i < state.range(0) * 50 + 1; ++i) {
        buffer->write(samples.data(), samples.size());
    }
    for (auto _ : state) {
        buffer->write(samples.data(), samples.size());
    }
    perBlock(state);
}
BENCHMARK(BM_BufferWriteFull)->Arg(10)->Arg(60);

// A database file with `rows` committed events of group "g1" and as many of
// "g2", their metadata as a saved talk spurt's; made once per size.
std::string queryDatabase(std::int64_t rows) {
    const std::string path = folder() + "/query-" + std::to_string(rows) + ".sqlite";
    if (std::filesystem::exists(path)) {
        return path;
    }
    sqlite3* database = nullptr;
    sqlite3_open(path.c_str(), &database);
    sqlite3_exec(database, kCreateTimelineTable, nullptr, nullptr, nullptr);
    sqlite3_exec(database, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(database,
                       "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, ts_ended, "
                       "in_progress, alias, metadata) VALUES (?1, ?2, 1, 2, ?3, ?4, 0, 'ALPHA-1', ?5);",
                       -1, &insert, nullptr);
    for (std::int64_t i = 0; i < 2 * rows; ++i) {
        char id[64];
        std::snprintf(id, sizeof(id), "{%08llx-0000-4000-8000-000000000000}", static_cast<unsigned long long>(i));
        const std::string group = i % 2 == 0 ? "g1" : "g2";
        const std::uint64_t started = 1765700000000ULL + static_cast<std::uint64_t>(i) * 1000;
        const std::string metadata =
            std::string(R"({"ondrixEvent":{"alias":"ALPHA-1","audio":{"ms":2500.0,"samples":80000},"direction":2,)") +
            R"("ended":)" + std::to_string(started + 2500) + R"(,"groupId":")" + group +
            R"(","groupName":"Alpha","id":")" + id + R"(","started":)" + std::to_string(started) +
            R"(,"thisNodeId":"{11111111-2222-4333-8444-555555555555}","type":1,"uri":"file:///var/lib/t/)" + group +
            "/" + id + R"(.wav"}})";
        sqlite3_bind_text(insert, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, group.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(started));
        sqlite3_bind_int64(insert, 4, static_cast<sqlite3_int64>(started + 2500));
        sqlite3_bind_text(insert, 5, metadata.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(database, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(database);
    return path;
}

void BM_Query(benchmark::State& state) {
    const std::string path = queryDatabase(state.range(0));
    sqlite3* database = nullptr;
    sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    auto timeline = RefPtr<Timeline>(new Timeline("g1", "Alpha"));
    TimelineSettings settings;
    settings.database = database;
    timeline->configure(std::move(settings));
    const std::string parameters = "{\"maxCount\":" + std::to_string(state.range(0)) + ",\"mostRecentFirst\":true}";
    for (auto _ : state) {
        std::string report = timeline->query(parameters.c_str());
        benchmark::DoNotOptimize(report);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
    timeline.reset();
    sqlite3_close_v2(database);
}
BENCHMARK(BM_Query)->Arg(50)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The CLI's own "Run Time: real" for the SELECT (1 ms resolution), its rows
// written to /dev/null.
void BM_QuerySqliteCli(benchmark::State& state) {
    const std::string path = queryDatabase(state.range(0));
    // The script goes to the CLI's standard input: its timer reports only
    // statements read from there.
    const std::string script = folder() + "/query-" + std::to_string(state.range(0)) + ".sql";
    if (FILE* file = std::fopen(script.c_str(), "w")) {
        std::fprintf(file,
                     ".timer on\n.once /dev/null\nSELECT metadata FROM timeline_events WHERE group_id = 'g1' AND NOT "
                     "in_progress ORDER BY ts_started DESC LIMIT %lld;\n",
                     static_cast<long long>(state.range(0)));
        std::fclose(file);
    }
    const std::string command = "sqlite3 -batch '" + path + "' < '" + script + "' 2>&1";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        double seconds = -1;
        char line[256];
        while (pipe != nullptr && std::fgets(line, sizeof(line), pipe) != nullptr) {
            std::sscanf(line, "Run Time: real %lf", &seconds);
        }
        if (pipe != nullptr) {
            pclose(pipe);
        }
        if (seconds < 0) {
            state.SkipWithError("no timing from the sqlite3 CLI");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_QuerySqliteCli)->Arg(50)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The i-th JSON event file under `root`: one of ten group folders (made
// here), its event id and path.
struct EventFile {
    std::string group;
    std::string id;
    std::string path;
};
EventFile eventFile(const std::string& root, std::int64_t i) {
    EventFile file;
    char group[16];
    std::snprintf(group, sizeof(group), "g%d", static_cast<int>(i % 10));
    file.group = group;
    std::filesystem::create_directories(root + "/" + file.group);
    char id[64];
    std::snprintf(id, sizeof(id), "{%08llx-0000-4000-8000-000000000001}", static_cast<unsigned long long>(i));
    file.id = id;
    file.path = root + "/" + file.group + "/" + file.id + ".json";
    return file;
}

void BM_Rebuild(benchmark::State& state) {
    const std::string root = folder() + "/rebuild";
    const std::int64_t files = state.range(0);
    for (std::int64_t i = 0; i < files; ++i) {
        const EventFile event = eventFile(root, i);
        FILE* file = std::fopen(event.path.c_str(), "w");
        std::fprintf(file,
                     "{\"ondrixEvent\":{\"direction\":0,\"ended\":1765700000001,\"groupId\":\"%s\",\"id\":\"%s\","
                     "\"jsonAttachment\":{\"note\":\"bench\"},\"started\":1765700000000,\"type\":3,"
                     "\"uri\":\"file://%s\"}}",
                     event.group.c_str(), event.id.c_str(), event.path.c_str());
        std::fclose(file);
    }
    const std::string path = folder() + "/rebuild.sqlite";
    sqlite3* database = nullptr;
    sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                    nullptr);
    sqlite3_exec(database, kCreateTimelineTable, nullptr, nullptr, nullptr);
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = root;
    TimelineManager manager;
    manager.configure(&policy, database, false);
    for (auto _ : state) {
        manager.rebuildDatabase();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(database, "SELECT COUNT(*) FROM timeline_events;", -1, &count, nullptr);
    if (sqlite3_step(count) != SQLITE_ROW || sqlite3_column_int64(count, 0) != files) {
        state.SkipWithError("the rebuild did not restore every file's row");
    }
    sqlite3_finalize(count);
    sqlite3_close_v2(database);
}
BENCHMARK(BM_Rebuild)->Arg(1000)->Unit(benchmark::kMillisecond);

// N JSON event files dated two hours back under `root`, in ten group
// folders, with their rows.
void makeAgedEvents(const std::string& root, sqlite3* database, std::int64_t files) {
    const auto aged = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    sqlite3_exec(database, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(database,
                       "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress) "
                       "VALUES (?1, ?2, 3, 0, 1, 0);",
                       -1, &insert, nullptr);
    for (std::int64_t i = 0; i < files; ++i) {
        const EventFile event = eventFile(root, i);
        if (FILE* file = std::fopen(event.path.c_str(), "w")) {
            std::fputs("{}", file);
            std::fclose(file);
        }
        std::filesystem::last_write_time(event.path, aged);
        sqlite3_bind_text(insert, 1, event.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, event.group.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(database, "COMMIT;", nullptr, nullptr, nullptr);
}

void BM_QuotaDuringGroom(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::string root = folder() + "/groom";
    const std::string path = folder() + "/groom.sqlite";
    sqlite3* database = nullptr;
    sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                    nullptr);
    sqlite3_exec(database, kCreateTimelineTable, nullptr, nullptr, nullptr);
    TaskExecutor slowIo;
    slowIo.setName("slowIo");
    slowIo.start();
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = root;
    policy.maxEventAgeSecs = 3600;
    policy.groomingIntervalSecs = 0;
    TimelineManager manager;
    manager.setExecutor(&slowIo);
    manager.configure(&policy, database, false);
    manager.start();

    Clock::duration slowest{};
    std::int64_t pairs = 0;
    double groomSeconds = 0;
    for (auto _ : state) {
        makeAgedEvents(root, database, state.range(0));
        std::atomic<bool> groomed{false};
        const Clock::time_point started = Clock::now();
        manager.groomEvents();
        slowIo.submit("groomed", [&groomed] { groomed.store(true, std::memory_order_release); });
        Clock::duration spent{};
        std::int64_t runPairs = 0;
        while (!groomed.load(std::memory_order_acquire)) {
            const Clock::time_point before = Clock::now();
            benchmark::DoNotOptimize(manager.allocateQuotaBytes(160000));
            manager.releaseQuotaBytes(160000);
            const Clock::duration pair = Clock::now() - before;
            spent += pair;
            slowest = std::max(slowest, pair);
            ++runPairs;
        }
        groomSeconds += std::chrono::duration<double>(Clock::now() - started).count();
        pairs += runPairs;
        state.SetIterationTime(std::chrono::duration<double>(spent).count() /
                               static_cast<double>(std::max<std::int64_t>(runPairs, 1)));
    }
    const double runs = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["max_us"] = std::chrono::duration<double, std::micro>(slowest).count();
    state.counters["pairs"] = static_cast<double>(pairs) / runs;
    state.counters["groom_ms"] = groomSeconds * 1000.0 / runs;
    state.SetLabel(std::to_string(state.range(0)) + " files groomed per run");
    manager.stop();
    slowIo.stop();
    sqlite3_close_v2(database);
}
BENCHMARK(BM_QuotaDuringGroom)->Arg(3000)->Iterations(bench::iterations(10))->UseManualTime()->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
