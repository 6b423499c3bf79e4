// Helpers for the timeline tests: a database file with the engine's
// `timeline_events` table, the sqlite3 CLI and jq as judges, a notifier that
// records what timelines report, and a "slowIo" executor.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/TaskExecutor.h"
#include "support/FileContents.h"
#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"
#include "support/TestPolicy.h"
#include "support/WaitLimits.h"
#include "timeline/DbUtils.h"
#include "timeline/IGroupTimelineEventNotifier.h"
#include "timeline/IQuotaManager.h"
#include "timeline/RawQueryMemory.h"

namespace timelinetest {

using testsupport::readFile;
using testsupport::runShell;
using testsupport::shellQuote;

// The table as the engine creates it.
inline constexpr const char* kCreateTimelineTable =
    "CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT NULL, "
    "type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT NULL, ts_ended "
    "DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, "
    "rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT NULL);";

// SQLite's allocator as the engine sets it up before SQLite's first use,
// which bounds raw statements' memory.
inline const bool kRawQueryMemoryInPlace = RawQueryMemory::installAllocator();

// Opens (creating) the database file in serialised mode with the table;
// ":memory:" is a database in memory as the engine opens one.
inline sqlite3* openDatabase(const std::string& path) {
    sqlite3* database = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    EXPECT_EQ(path == ":memory:" ? DbUtils::openMemoryDatabase(&database)
                                 : sqlite3_open_v2(path.c_str(), &database, flags, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(database, 3000);
    EXPECT_EQ(sqlite3_exec(database, kCreateTimelineTable, nullptr, nullptr, nullptr), SQLITE_OK);
    return database;
}

// What the sqlite3 CLI prints for `sql` on the file (list mode, '|'
// between columns), without the last newline.
inline std::string sqliteCli(const std::string& databaseFile, const std::string& sql) {
    testsupport::ShellResult result =
        runShell("sqlite3 -batch " + shellQuote(databaseFile) + " " + shellQuote(sql) + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << sql << "\n" << result.output;
    while (!result.output.empty() && result.output.back() == '\n') {
        result.output.pop_back();
    }
    return result.output;
}

inline std::size_t rowCount(const std::string& databaseFile) {
    return std::stoul(sqliteCli(databaseFile, "SELECT COUNT(*) FROM timeline_events;"));
}

// jq's output for `filter` over the file (raw, compact).
inline std::string jq(const std::string& file, const std::string& filter) {
    testsupport::ShellResult result = runShell("jq -r -c " + shellQuote(filter) + " " + shellQuote(file) + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << filter << "\n" << result.output;
    while (!result.output.empty() && result.output.back() == '\n') {
        result.output.pop_back();
    }
    return result.output;
}

// Polls until `condition` holds or the hang limit passes.
template <typename Condition>
bool waitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Waits until the executor has run everything queued.
inline void drain(TaskExecutor& executor) {
    ASSERT_TRUE(waitFor([&] { return executor.isIdle(); }));
}

// Records every report, in order. Thread-safe.
class RecordingNotifier : public IGroupTimelineEventNotifier {
public:
    struct Report {
        std::string kind;  // "started", "updated", "ended", "groomed"
        std::string groupId;
        std::string json;
    };

    void onGroupTimelineEventStarted(const char* id, const char* json, const char*) override {
        add("started", id, json);
    }
    void onGroupTimelineEventUpdated(const char* id, const char* json, const char*) override {
        add("updated", id, json);
    }
    void onGroupTimelineEventEnded(const char* id, const char* json, const char*) override { add("ended", id, json); }
    void onGroupTimelineGroomed(const char* id, const char* json, const char*) override { add("groomed", id, json); }

    std::vector<Report> reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.clear();
    }
    std::vector<Report> reportsOf(const std::string& kind) const {
        std::vector<Report> out;
        for (const Report& report : reports()) {
            if (report.kind == kind) {
                out.push_back(report);
            }
        }
        return out;
    }

private:
    void add(const char* kind, const char* id, const char* json) {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back({kind, id != nullptr ? id : "", json != nullptr ? json : ""});
    }

    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

// A quota of `limit` bytes that counts what is out.
class CountingQuota : public IQuotaManager {
public:
    explicit CountingQuota(std::size_t limit) : limit_(limit) {}

    std::size_t allocateQuotaBytes(std::size_t bytes) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t granted = std::min(bytes, limit_ - inUse_);
        inUse_ += granted;
        return granted;
    }
    void releaseQuotaBytes(std::size_t bytes) override {
        std::lock_guard<std::mutex> lock(mutex_);
        inUse_ -= bytes;
    }
    bool isSpent() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return inUse_ >= limit_;
    }
    std::size_t inUse() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return inUse_;
    }

private:
    mutable std::mutex mutex_;
    const std::size_t limit_;
    std::size_t inUse_ = 0;
};

// A started executor named "slowIo".
inline std::unique_ptr<TaskExecutor> startSlowIo() {
    auto executor = std::make_unique<TaskExecutor>();
    executor->setName("slowIo");
    executor->start();
    return executor;
}

// The public key of the test identity, for the openssl CLI.
inline std::string writeTestPublicKey(const testsupport::ScopedTempDir& folder) {
    const std::string certificate = folder.file("identity-cert.pem");
    const std::string key = folder.file("identity-pub.pem");
    testsupport::writeFile(certificate, testsupport::testIdentity().certificatePem);
    runShell("openssl x509 -pubkey -noout -in " + shellQuote(certificate) + " > " + shellQuote(key));
    return key;
}

}  // namespace timelinetest
