// Raw timeline queries in hosts that use the process's SQLite themselves,
// before the engine does: this program, a C host linked against
// libondrix.so that opens and keeps its own database before
// ondrixInitialize (the only case here that runs the engine in this
// process, so nothing else sets SQLite up first), and Python hosts
// (sqlite_host.py, through ctypes) that import sqlite3 before loading the
// library. Their raw queries stay within their bounds, and the host's own
// database stays whole and usable, judged by the sqlite3 CLI.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <ondrix/ondrix.h>
#include <sqlite3.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "host/HostFixture.h"
#include "host/TestHost.h"
#include "support/FileContents.h"
#include "support/TestPaths.h"

namespace testhost {
namespace {

using nlohmann::json;

constexpr std::size_t kNoteBytes = 4 * 1024 * 1024;
const std::string kOverBound = "raw query needed more memory than its bound of 134217728 bytes [dberror=7]";
const std::string kOverTime = "query ran longer than its limit of ";

// A note of kNoteBytes, raw: one record with its length and the note.
const json kReadNote = {{"sql", "SELECT length(metadata) AS n, metadata FROM timeline_events WHERE type = 3"}};

// Ten copies of a value of 16 MB in one row: past the memory bound.
json copiesOfABigValue() {
    std::string sql = "WITH v(s) AS (SELECT printf('%.*c', 16000000, 'x')) SELECT s AS c0";
    for (int i = 1; i < 10; ++i) {
        sql += ", s AS c" + std::to_string(i);
    }
    return {{"sql", sql + " FROM v"}};
}

json jsonOf(const Callback& callback) {
    const std::size_t from = callback.args.find('|') + 1;
    return json::parse(callback.args.substr(from, callback.args.rfind('|') - from), nullptr, false);
}

class HostSqliteTest : public HostFixture {
protected:
    json timelinePolicy() const { return {{"timelines", {{"enabled", true}, {"storageRoot", folder_.file("tl")}}}}; }

    // The sqlite3 CLI's answer over `file`, without its last newline.
    static std::string cli(const std::string& file, const std::string& sql) {
        std::string out = runShell(sqliteCommand(file) + " " + shellQuote(sql) + " 2>&1");
        if (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }

    // One statement on the host's connection; false with a test failure
    // when SQLite refuses it.
    static bool exec(sqlite3* database, const std::string& sql) {
        char* error = nullptr;
        const int result = sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(result, SQLITE_OK) << sql << ": " << (error != nullptr ? error : "");
        sqlite3_free(error);
        return result == SQLITE_OK;
    }

    static std::string count(sqlite3* database) {
        std::string counted;
        sqlite3_exec(
            database, "SELECT COUNT(*) FROM host_rows",
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) = values[0];
                return 0;
            },
            &counted, nullptr);
        return counted;
    }

    static bool insertRows(sqlite3* database, const std::string& label) {
        return exec(database,
                    "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 100) "
                    "INSERT INTO host_rows(text) SELECT '" +
                        label + " ' || i FROM k");
    }

    json report(const json& query, std::size_t n) {
        EXPECT_EQ(ONDRIX_OK, ondrixQueryGroupTimeline("notes", query.dump().c_str()));
        EXPECT_TRUE(recorder().waitForCallbacks("onGroupTimelineReport", n)) << query.dump().substr(0, 100);
        const auto reports = recorder().callbacksNamed("onGroupTimelineReport");
        return reports.size() < n ? json::object() : jsonOf(reports[n - 1]);
    }
};

// The host opens its database, writes to it and keeps it open before
// ondrixInitialize, and writes to it while the engine runs and after the
// shutdown: a raw read of a note of megabytes is answered whole, a raw
// statement past the memory bound fails with the bound as its reason.
TEST_F(HostSqliteTest, AHostThatKeepsItsOwnDatabaseOpenGetsBoundedRawQueries) {
    const std::string hostFile = folder_.file("host.sqlite");
    sqlite3* host = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(hostFile.c_str(), &host,
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr));
    ASSERT_TRUE(exec(host, "CREATE TABLE host_rows(n INTEGER PRIMARY KEY, text TEXT)"));
    ASSERT_TRUE(insertRows(host, "before"));

    ASSERT_EQ(ONDRIX_OK, initialize(timelinePolicy()));
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(R"({"type":3,"id":"notes","name":"Notes"})"));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 1));
    const std::string attachment = json{{"note", std::string(kNoteBytes - 1, 'n') + "z"}}.dump();
    ASSERT_EQ(ONDRIX_OK, ondrixAddGroupTimelineEvent("notes", attachment.c_str(), nullptr, 0));
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupTimelineEventEnded", 1));
    ASSERT_TRUE(insertRows(host, "during"));

    const json read = report(kReadNote, 1);
    ASSERT_EQ(read["success"], true) << read.dump().substr(0, 300);
    ASSERT_EQ(read["count"], 1);
    const std::string metadata = read["records"][0].value("metadata", "");
    EXPECT_EQ(read["records"][0]["n"], std::to_string(metadata.size()));
    EXPECT_NE(metadata.find(attachment), std::string::npos);
    // As below: the time limit may come first on busy processors, which
    // says nothing of the bound; the statement is asked again.
    json over;
    for (std::size_t n = 2; n <= 4; ++n) {
        over = report(copiesOfABigValue(), n);
        if (over.value("errorMessage", "").rfind(kOverTime, 0) != 0) {
            break;
        }
    }
    EXPECT_EQ(over["success"], false);
    EXPECT_EQ(over.value("errorMessage", ""), kOverBound);
    EXPECT_EQ(count(host), "200");

    ASSERT_EQ(ONDRIX_OK, ondrixShutdown());
    ASSERT_TRUE(insertRows(host, "after"));
    EXPECT_EQ(sqlite3_close(host), SQLITE_OK);
    EXPECT_EQ(cli(hostFile, "PRAGMA integrity_check; SELECT COUNT(*), MAX(text) FROM host_rows;"), "ok\n300|during 99");
}

// A Python host that imported sqlite3, and used it, before loading the
// library: while SQLite holds nothing at ondrixInitialize, or the library
// was loaded first, raw queries are answered and bounded. Where the layer
// cannot be shown safe (a connection open since before the library was
// loaded, SQLite counting no memory, an allocator the host put in the
// layer's place) every raw query is refused with the reason, logged as a
// warning; filtered queries are answered and the host's database stays
// whole. The host's own SQLite settings outlive ondrixInitialize.
TEST_F(HostSqliteTest, PythonHostsThatUsedSqliteFirst) {
    const std::string policyFile = folder_.file("policy.json");
    testsupport::writeFile(policyFile, testPolicy(folder_.path(), timelinePolicy()).dump());
    // The interpreter itself: a launcher in front of it (pyenv's) is no
    // program to preload a sanitizer's runtime into.
    std::string python = runShell("python3 -c 'import sys; print(sys.executable)'");
    python = python.substr(0, python.find('\n'));
    ASSERT_FALSE(python.empty());
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string environment =
        std::string(testpaths::kSanitizerRuntimes).empty()
            ? ""
            : "LD_PRELOAD=" + shellQuote(testpaths::kSanitizerRuntimes) +
                  " ASAN_OPTIONS=" + shellQuote(std::string(options != nullptr ? options : "") + ":detect_leaks=0") +
                  " ";
    const struct {
        const char* name;
        int hostRows;
        const char* refusal;  // null: bounded
    } cases[] = {
        {"imported", 200, nullptr},
        {"closed", 300, nullptr},
        {"loadfirst", 300, nullptr},
        {"kept", 300, "SQLite was set up before the library was loaded and holds "},
        {"nostats", 300, "SQLite was set up before the library was loaded and keeps no count of its memory"},
        {"replaced", 200, "the host gave SQLite an allocator of its own after the library was loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement past the memory bound races the query's time limit
        // of 5 s: in a sanitizer build on processors that the rest of the
        // suite keeps busy it can lose, which says nothing of the bound, so
        // such a host runs again, with a database and an engine folder of
        // its own (the shared timeline's notes would outgrow a report).
        std::string hostFile;
        std::string out;
        json run;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            const std::string name = std::string(c.name) + "-" + std::to_string(attempt);
            hostFile = folder_.file(name + ".sqlite");
            std::string policy = policyFile;
            if (attempt > 1) {
                const std::string own = folder_.file(name);
                ASSERT_EQ(::mkdir(own.c_str(), 0700), 0) << own;
                policy = own + "/policy.json";
                testsupport::writeFile(
                    policy, testPolicy(own, {{"timelines", {{"enabled", true}, {"storageRoot", own + "/tl"}}}}).dump());
            }
            out = runShell(environment + shellQuote(python) + " " + shellQuote(testpaths::kSqliteHostScript) + " " +
                           shellQuote(testpaths::kOndrixSharedLibrary) + " " + shellQuote(policy) + " " +
                           shellQuote(hostFile) + " " + c.name + " 2>" + shellQuote(folder_.file(name + ".log")));
            run = json::parse(out, nullptr, false);
            ASSERT_TRUE(run.is_object()) << out << testsupport::readFile(folder_.file(name + ".log"));
            const bool timedOut = c.refusal == nullptr && run["reports"].size() == 3 &&
                                  run["reports"][1].value("errorMessage", "").rfind(kOverTime, 0) == 0;
            if (!timedOut) {
                break;
            }
        }
        ASSERT_EQ(run["reports"].size(), 3u) << out;
        const json& read = run["reports"][0];
        const json& over = run["reports"][1];
        const json& filtered = run["reports"][2];
        if (c.refusal == nullptr) {
            ASSERT_EQ(read["success"], true) << read.dump();
            EXPECT_EQ(run["noteReadWhole"], true);
            EXPECT_EQ(over.value("errorMessage", ""), kOverBound);
            EXPECT_EQ(run["warnings"].dump().find("raw"), std::string::npos) << run["warnings"].dump();
        } else {
            const std::string refused = std::string("raw queries cannot be bounded: ") + c.refusal;
            EXPECT_EQ(read.value("errorMessage", "").rfind(refused, 0), 0u) << read.dump();
            EXPECT_EQ(over.value("errorMessage", "").rfind(refused, 0), 0u) << over.dump();
            EXPECT_NE(run["warnings"].dump().find(std::string("raw timeline queries will be refused: ") + c.refusal),
                      std::string::npos)
                << run["warnings"].dump();
        }
        EXPECT_EQ(run["settings"], json::parse(R"({"softHeapLimit":1073741824,"defaultVfs":"unix-none"})"));
        ASSERT_EQ(filtered["success"], true) << filtered.dump();
        EXPECT_EQ(filtered["count"], 1);
        EXPECT_EQ(run["integrity"], "ok");
        EXPECT_EQ(run["rows"], c.hostRows);
        EXPECT_EQ(cli(hostFile, "PRAGMA integrity_check; SELECT COUNT(*) FROM host_rows;"),
                  "ok\n" + std::to_string(c.hostRows));
    }
}

}  // namespace
}  // namespace testhost
