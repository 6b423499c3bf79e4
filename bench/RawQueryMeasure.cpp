// What one raw timeline statement costs the host, on the engine's database
// as the engine opens it (in memory, or in a file), through the timeline
// manager and its "slowIo" executor:
//   raw_query_measure memory|file ATTACK [alone|answer|shutdown]
// "alone" (the default): the raw query alone. "answer": a filtered query of
// another group is asked behind it on the executor; prints when each was
// answered. "shutdown": the timelines are stopped and the database closed
// one second into the raw query; prints how long that took. Each prints the
// process's peak resident memory above what it held before the query (its
// heap trimmed first, so the query cannot hide in memory freed earlier) and
// the peak of what the statement held in SQLite as RawQueryMemory counts
// it, both in MiB, and the bytes the process wrote while the query ran
// (/proc/self/io), as one JSON line, with when the statement ended
// ("stragglerEndedMs") beside the query's time limit ("limitMs"). A group's
// host note of 16,000,000 bytes is stored first. ATTACK: one of the names
// --list prints.
// scripts/measure-raw-queries.sh runs them all.
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "BenchFolder.h"
#include "config/EnginePolicy.h"
#include "engine/EngineDatabase.h"
#include "foundation/TaskExecutor.h"
#include "platform/Process.h"
#include "timeline/RawQueryMemory.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineManager.h"

namespace {

using Clock = std::chrono::steady_clock;

// A value built by the statement, as long as a stored one may be read.
const std::string kBuilt = "printf('%.*c', 16000000, 'x')";

// The value copied into `n` columns (0: as many as 8 KiB of statement and
// SQLite's 2,000 columns allow).
std::string columns(int n) {
    std::string sql = "WITH v(s) AS (SELECT " + kBuilt + ") SELECT s";
    for (int i = 1; n == 0 ? sql.size() + 2 + 7 <= 8192 && i < 2000 : i < n; ++i) {
        sql += ",s";
    }
    return sql + " FROM v";
}

// As many `term`s added up as 8 KiB of statement holds, over `from`.
std::string repeated(const std::string& with, const std::string& term, const std::string& from) {
    std::string sql = with + "SELECT 0";
    while (sql.size() + term.size() + 3 + from.size() <= 8192) {
        sql += " + " + term;
    }
    return sql + from;
}

std::map<std::string, std::string> attacks() {
    const std::string two = "WITH v(s, t) AS (SELECT " + kBuilt + ", " + kBuilt + " || '') ";
    return {
        {"columns10", columns(10)},
        {"columns40", columns(40)},
        {"columns150", columns(150)},
        {"columnsMost", columns(0)},
        {"sort", "WITH RECURSIVE r(i, s) AS (SELECT 1, " + kBuilt +
                     " UNION ALL SELECT i + 1, s FROM r WHERE i < 100) SELECT i, length(s) AS n FROM r ORDER BY "
                     "s || i LIMIT 1"},
        {"upperNote", repeated("", "length(upper(metadata))", " AS v FROM timeline_events WHERE type = 3")},
        {"compare", repeated(two, "(s = t)", " AS v FROM v")},
        {"compareMaterialized", repeated("WITH v(s, t) AS MATERIALIZED (SELECT " + kBuilt + ", " + kBuilt + " || '') ",
                                         "(s = t)", " AS v FROM v")},
        {"length", repeated("WITH v(s) AS (SELECT " + kBuilt + ") ", "length(s)", " AS v FROM v")},
        {"lengthNote", repeated("", "length(metadata)", " AS v FROM timeline_events WHERE type = 3")},
        {"likeNote", repeated("", "(metadata LIKE 'nq')", " AS v FROM timeline_events WHERE type = 3")},
        // The functions whose work could grow faster than their values, each
        // called over the note as often as 8 KiB of statement allows: when
        // each ends against its limit ("stragglerEndedMs", "limitMs").
        {"instrNote", repeated("", "instr(metadata, 'nnnnq')", " AS v FROM timeline_events WHERE type = 3")},
        {"replaceNote",
         repeated("", "length(replace(metadata, 'nnq', 'x'))", " AS v FROM timeline_events WHERE type = 3")},
        {"trimNote", repeated("", "length(trim(metadata, 'x'))", " AS v FROM timeline_events WHERE type = 3")},
        {"rtrimNote", repeated("", "length(rtrim(metadata, 'é'))", " AS v FROM timeline_events WHERE type = 3")},
        {"globNote", repeated("", "(metadata GLOB 'nq')", " AS v FROM timeline_events WHERE type = 3")},
        {"sortMany",
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) SELECT x AS v "
         "FROM c ORDER BY random()"},
        {"sortMost",
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT x AS v "
         "FROM c ORDER BY random()"},
        {"count", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS v FROM c"},
        {"readNote", "SELECT * FROM timeline_events WHERE type = 3"},
        // The note sorted by a small key, as a host may read it.
        {"readSortedNote",
         "SELECT length(metadata) AS n, metadata FROM timeline_events WHERE type = 3 ORDER BY typeof(metadata), n "
         "DESC"},
        // The note handed out while a sort holds nearly all of the bound:
        // the statement's memory and the report's copies at their largest
        // at once.
        {"noteBesideSort",
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) SELECT m FROM (SELECT "
         "metadata AS m, 0 AS k FROM timeline_events WHERE type = 3 UNION ALL SELECT NULL, x FROM c) ORDER BY k"},
    };
}

long procValue(const char* file, const char* key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atol(line.c_str() + std::strlen(key));
        }
    }
    return 0;
}

// Waits for one report.
struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    Clock::time_point at;
    std::string report;

    void set(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        at = Clock::now();
        report = text;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return done; });
    }
};

double msSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--list") {
        for (const auto& [name, sql] : attacks()) {
            std::printf("%s\n", name.c_str());
        }
        return 0;
    }
    if (argc < 3 || attacks().count(argv[2]) == 0) {
        std::fprintf(stderr, "usage: raw_query_measure memory|file ATTACK [alone|answer|shutdown]\n");
        return 2;
    }
    const bool file = std::string(argv[1]) == "file";
    const std::string sql = attacks()[argv[2]];
    const std::string mode = argc > 3 ? argv[3] : "alone";
    const bool shutdown = mode == "shutdown";
    const std::string folder = bench::folder("raw-query-measure");

    TaskExecutor slowIo;
    slowIo.setName("slowIo");
    slowIo.start();
    EngineDatabase database;
    database.setCleanupExecutor(&slowIo);
    if (!database.open(file ? folder + "/engine.sqlite" : EngineDatabase::kMemoryPath, false)) {
        std::fprintf(stderr, "database not opened\n");
        return 1;
    }
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = folder + "/timelines";
    policy.disableSigningAndVerification = true;
    auto manager = std::make_unique<TimelineManager>();
    manager->setExecutor(&slowIo);
    manager->setDatabaseCleanupRequest([&database] { database.requestCleanup(); });
    manager->configure(&policy, database.handle(), false);
    manager->start();
    RefPtr<Timeline> noted = manager->getOrCreateTimeline("noted", "noted");
    RefPtr<Timeline> asking = manager->getOrCreateTimeline("asking", "asking");
    const std::string note = nlohmann::json{{"note", std::string(16000000, 'n')}}.dump();
    noted->addApplicationEvent(note.c_str(), nullptr, 0);
    while (!slowIo.isIdle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    database.cleanIfPending();
    while (!slowIo.isIdle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Timeline::waitForRawQueryStraggler();

    // The peak from here on, over a heap that holds no free memory a query
    // could take without the process growing.
    platform::releaseFreeMemory();
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rssBefore = procValue("/proc/self/status", "VmRSS:");
    const long writtenBefore = procValue("/proc/self/io", "write_bytes:");
    const long charsBefore = procValue("/proc/self/io", "wchar:");
    RawQueryMemory::takePeakBytesHeld();
    Answer raw;
    Answer other;
    const Clock::time_point asked = Clock::now();
    asking->submitQuery(nlohmann::json{{"sql", sql}}.dump(), [&raw](const std::string& report) { raw.set(report); });
    nlohmann::json figures = {{"database", file ? "file" : "memory"}, {"attack", argv[2]}};
    if (shutdown) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Clock::time_point stopping = Clock::now();
        manager->stop();
        noted.reset();
        asking.reset();
        manager.reset();
        database.close();
        figures["shutdownMs"] = msSince(stopping, Clock::now());
        raw.wait();
    } else if (mode == "answer") {
        noted->submitQuery(R"({"onlyType":3,"maxCount":1})",
                           [&other](const std::string& report) { other.set(report); });
        raw.wait();
        other.wait();
    } else {
        raw.wait();
    }
    Timeline::waitForRawQueryStraggler();
    figures["stragglerEndedMs"] = msSince(asked, Clock::now());
    figures["limitMs"] = TimelineQueryLimits{}.maxRunMs;
    // Before the reports are read here.
    figures["peakRssAboveMb"] = (procValue("/proc/self/status", "VmHWM:") - rssBefore) / 1024.0;
    figures["countedPeakMb"] = RawQueryMemory::takePeakBytesHeld() / 1048576.0;
    if (mode == "answer") {
        figures["otherMs"] = msSince(asked, other.at);
        const nlohmann::json report = nlohmann::json::parse(other.report, nullptr, false);
        figures["otherBytes"] = report.is_object() ? report.dump().size() : 0;
    }
    figures["rawMs"] = msSince(asked, raw.at);
    const nlohmann::json report = nlohmann::json::parse(raw.report, nullptr, false);
    figures["rawAnswer"] = report.is_object() && report.value("success", false)
                               ? "success, " + std::to_string(raw.report.size()) + " bytes"
                           : report.is_object() ? report.value("errorMessage", "")
                                                : raw.report.substr(0, 100);
    figures["diskWrittenMb"] = (procValue("/proc/self/io", "write_bytes:") - writtenBefore) / 1e6;
    figures["writeCallsMb"] = (procValue("/proc/self/io", "wchar:") - charsBefore) / 1e6;
    std::printf("%s\n", figures.dump().c_str());
    if (manager != nullptr) {
        manager->stop();
    }
    slowIo.stop();
    return 0;
}
