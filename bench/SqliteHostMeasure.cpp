// What the allocator layer that bounds raw timeline statements
// (RawQueryMemory) costs a host that uses the process's SQLite itself:
//   sqlite_host_measure work plain|layer
// runs a host's small statements on a database in memory, each prepared,
// bound, stepped and finalised on its own (inserts in transactions of 1,000
// rows, then lookups by key), with SQLite's own allocator or with the layer
// under it, and prints the median nanoseconds per insert and per lookup of
// five rounds as one JSON line;
//   sqlite_host_measure takeover
// sets SQLite up as Python's sqlite3 module leaves it (initialised, a
// connection opened and closed) and prints how long RawQueryMemory::takeOver
// took to shut it down and set it up again under the layer.
// scripts/measure-raw-queries.sh runs both.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "timeline/RawQueryMemory.h"

namespace {

using Clock = std::chrono::steady_clock;

int rows() {
    return std::getenv("ONDRIX_BENCH_SMOKE") != nullptr ? 100 : 100000;
}

double nsPer(Clock::time_point from, int count) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from).count()) /
           count;
}

bool run(sqlite3* database, const char* sql, const std::function<void(sqlite3_stmt*)>& bind = nullptr) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK) {
        return false;
    }
    if (bind) {
        bind(statement);
    }
    const int stepped = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return stepped == SQLITE_DONE || stepped == SQLITE_ROW;
}

// One round: ns per insert and per lookup.
bool round(double& insertNs, double& selectNs) {
    sqlite3* database = nullptr;
    if (sqlite3_open(":memory:", &database) != SQLITE_OK ||
        !run(database, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)")) {
        sqlite3_close(database);
        return false;
    }
    const std::string text(40, 't');
    const int count = rows();
    bool ok = true;
    Clock::time_point from = Clock::now();
    for (int i = 0; i < count && ok; ++i) {
        if (i % 1000 == 0) {
            ok = run(database, i == 0 ? "BEGIN" : "COMMIT") && (i == 0 || run(database, "BEGIN"));
        }
        ok = ok && run(database, "INSERT INTO t(a, b) VALUES (?, ?)", [&](sqlite3_stmt* statement) {
                 sqlite3_bind_int(statement, 1, i);
                 sqlite3_bind_text(statement, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
             });
    }
    ok = ok && run(database, "COMMIT");
    insertNs = nsPer(from, count);
    from = Clock::now();
    for (int i = 0; i < count && ok; ++i) {
        ok = run(database, "SELECT b FROM t WHERE a = ?",
                 [&](sqlite3_stmt* statement) { sqlite3_bind_int(statement, 1, (i * 7919) % count); });
    }
    selectNs = nsPer(from, count);
    sqlite3_close(database);
    return ok;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "work" && argc == 3) {
        const bool layer = std::string(argv[2]) == "layer";
        if (layer && !RawQueryMemory::installAllocator()) {
            std::fprintf(stderr, "the layer was not taken\n");
            return 1;
        }
        std::vector<double> inserts;
        std::vector<double> selects;
        for (int i = 0; i < 5; ++i) {
            double insertNs = 0;
            double selectNs = 0;
            if (!round(insertNs, selectNs)) {
                std::fprintf(stderr, "a statement failed\n");
                return 1;
            }
            inserts.push_back(insertNs);
            selects.push_back(selectNs);
        }
        const nlohmann::json figures = {{"allocator", layer ? "layer" : "plain"},
                                        {"inEffect", RawQueryMemory::inEffect()},
                                        {"rows", rows()},
                                        {"insertNs", median(inserts)},
                                        {"selectNs", median(selects)}};
        std::printf("%s\n", figures.dump().c_str());
        return 0;
    }
    if (mode == "takeover") {
        sqlite3* database = nullptr;
        if (sqlite3_open(":memory:", &database) != SQLITE_OK || !run(database, "CREATE TABLE t(a)")) {
            return 1;
        }
        sqlite3_close(database);
        const Clock::time_point from = Clock::now();
        const std::string refused = RawQueryMemory::takeOver();
        const double us = nsPer(from, 1) / 1000;
        const nlohmann::json figures = {
            {"takeOverUs", us}, {"inEffect", RawQueryMemory::inEffect()}, {"refused", refused}};
        std::printf("%s\n", figures.dump().c_str());
        return refused.empty() && RawQueryMemory::inEffect() ? 0 : 1;
    }
    std::fprintf(stderr, "usage: sqlite_host_measure work plain|layer | takeover\n");
    return 2;
}
