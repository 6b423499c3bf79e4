// How long a host waits for the engine to stop, through libondrix.so as a
// host runs it (the default policy: the watchdog on), in the cases that
// once held a stop up:
//   stop_measure report [CMD [S]] the status report every second, its command
//                                 CMD (default "sleep 3") slower than that
//                                 (or one that leaves its process group, or
//                                 keeps its output busy); the stop comes S s
//                                 (default 4) after the start
//   stop_measure slowdb [NOTES [HOLD]]
//                                 the database in a file that another process
//                                 keeps locked, as a disk that does not keep
//                                 up: it holds the lock HOLD ms (default 300)
//                                 and lets it go for 100 ms, over and over,
//                                 so that each row waits for it (HOLD 0: held
//                                 for good, each row fails after SQLite's
//                                 busy time-out); NOTES notes (default 50)
//                                 are added, and the stop comes once the
//                                 engine has taken them (their rows wait)
//   stop_measure rawfile [upper|json|sort]
//                                 the database in a file holding a note of
//                                 16 MB, and a raw statement that runs past
//                                 its limit: "upper" (the default) the
//                                 note's text upper-cased some 250 times in
//                                 each of three rows, "json" read as JSON
//                                 some 350 times in each, "sort" three
//                                 million rows sorted at once; the stop
//                                 comes once it is answered
// Each prints one JSON line: "stopMs", from ondrixStop to onEngineStopped,
// and "shutdownMs", the ondrixShutdown after it; with "shutdown" as the
// last argument, ondrixShutdown alone instead ("shutdownMs" only). Beside
// them what the host heard: notes reported stored and failed before the
// engine stopped, timeline answers, and the engine's stop lines. With
// ONDRIX_STOP_MEASURE_LOG set, every log line (to debug level) goes to
// stderr as well.
#include <ondrix/ondrix.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "BenchFolder.h"
#include "BenchHost.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    bool created = false;
    bool stopped = false;
    bool noGroupAnswered = false;
    std::size_t stored = 0;
    std::size_t failed = 0;
    std::size_t storedBeforeStop = 0;
    std::size_t failedBeforeStop = 0;
    std::vector<std::string> answers;
    std::vector<std::string> stopLines;
};

Heard& heard() {
    static Heard instance;
    return instance;
}

void onCreated(const char*, const char*) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    heard().created = true;
    heard().changed.notify_all();
}

void onStopped(const char*) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    heard().stopped = true;
    heard().storedBeforeStop = heard().stored;
    heard().failedBeforeStop = heard().failed;
    heard().changed.notify_all();
}

void onEnded(const char*, const char* text, const char*) {
    const json event = json::parse(text, nullptr, false);
    std::lock_guard<std::mutex> lock(heard().mutex);
    ++(event.value("failed", false) ? heard().failed : heard().stored);
    heard().changed.notify_all();
}

void onReportFailed(const char*, const char*) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    heard().noGroupAnswered = true;
    heard().changed.notify_all();
}

void onReport(const char*, const char* text, const char*) {
    const json report = json::parse(text, nullptr, false);
    std::lock_guard<std::mutex> lock(heard().mutex);
    heard().answers.push_back(report.value("success", false) ? "success" : report.value("errorMessage", ""));
    heard().changed.notify_all();
}

void onLog(int32_t, const char*, const char* message) {
    static const bool verbose = std::getenv("ONDRIX_STOP_MEASURE_LOG") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "%s\n", message);
    }
    for (const char* line :
         {"stop: ", "status report skipped", "ended before it finished", "had not ended", "' timed out"}) {
        if (std::strstr(message, line) != nullptr) {
            std::lock_guard<std::mutex> lock(heard().mutex);
            heard().stopLines.emplace_back(message);
        }
    }
}

template <typename Condition>
void waitFor(Condition condition) {
    std::unique_lock<std::mutex> lock(heard().mutex);
    heard().changed.wait(lock, condition);
}

double msSince(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// A python3 process that holds `database` locked (an exclusive transaction)
// `holdMs` at a time with pauses of 100 ms (0: for good) until it is
// killed; its pid once it holds the lock the first time.
pid_t lockDatabase(const std::string& database, int holdMs) {
    int ready[2];
    if (pipe(ready) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(ready[1], STDOUT_FILENO);
        const std::string hold = std::to_string(holdMs);
        execlp("python3", "python3", "-c",
               "import sqlite3, sys, time\n"
               "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)\n"
               "hold = int(sys.argv[2]) / 1000 or 3600\n"
               "c.execute('BEGIN EXCLUSIVE')\n"
               "print('locked', flush=True)\n"
               "while True:\n"
               "    time.sleep(hold)\n"
               "    c.execute('COMMIT')\n"
               "    time.sleep(0.1)\n"
               "    c.execute('BEGIN EXCLUSIVE')\n",
               database.c_str(), hold.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    char buffer[16] = {};
    const bool locked = read(ready[0], buffer, sizeof(buffer) - 1) > 0 && std::strncmp(buffer, "locked", 6) == 0;
    close(ready[0]);
    return locked ? pid : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "report" && mode != "slowdb" && mode != "rawfile") {
        std::fprintf(
            stderr,
            "usage: stop_measure report [CMD [S]] | slowdb [NOTES [HOLD]] | rawfile [upper|json|sort]  [shutdown]\n");
        return 2;
    }
    const bool shutdownOnly = std::string(argv[argc - 1]) == "shutdown";
    const std::string folder = bench::folder("stop-measure");
    json policy = bench::hostPolicy(folder);
    if (mode == "report") {
        const std::string command = argc > 2 && std::string(argv[2]) != "shutdown" ? argv[2] : "sleep 3";
        policy["statusReport"] = {
            {"enabled", true}, {"intervalSecs", 1}, {"fileName", folder + "/report.json"}, {"runCmd", command}};
    } else {
        policy["database"]["type"] = 2;
    }
    EventCallbackTable table{};
    table.onGroupCreated = &onCreated;
    table.onEngineStopped = &onStopped;
    table.onGroupTimelineEventEnded = &onEnded;
    table.onGroupTimelineReport = &onReport;
    table.onGroupTimelineReportFailed = &onReportFailed;
    ondrixRegisterEventCallbacks(&table);
    ondrixSetLoggingOutputOverride(&onLog);
    ondrixSetLogLevel(std::getenv("ONDRIX_STOP_MEASURE_LOG") != nullptr ? 4 : 3);
    if (!bench::startHost(policy, "{00000000-0000-4000-8000-00000000abce}")) {
        return 1;
    }

    json figures = {{"mode", mode}};
    pid_t locker = -1;
    if (mode == "report") {
        figures["command"] = policy["statusReport"]["runCmd"];
        const int seconds = argc > 3 && std::string(argv[3]) != "shutdown" ? std::atoi(argv[3]) : 4;
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    } else {
        ondrixCreateGroup(R"({"type":3,"id":"notes"})");
        waitFor([] { return heard().created; });
        const std::size_t noteBytes = mode == "rawfile" ? 16000000 : 100;
        const std::string note = json{{"note", std::string(noteBytes, 'n')}}.dump();
        ondrixAddGroupTimelineEvent("notes", note.c_str(), nullptr, 0);
        waitFor([] { return heard().stored + heard().failed == 1; });
        if (mode == "slowdb") {
            const int notes = argc > 2 && std::string(argv[2]) != "shutdown" ? std::atoi(argv[2]) : 50;
            const int holdMs = argc > 3 && std::string(argv[3]) != "shutdown" ? std::atoi(argv[3]) : 300;
            figures["notes"] = notes;
            figures["holdMs"] = holdMs;
            locker = lockDatabase(folder + "/ondrix-engine.sqlite", holdMs);
            if (locker < 0) {
                std::fprintf(stderr, "the database could not be locked\n");
                return 1;
            }
            for (int i = 0; i < notes; ++i) {
                ondrixAddGroupTimelineEvent("notes", R"({"n":1})", nullptr, 0);
            }
            // Once the engine has taken every note (their files written),
            // only their rows wait: a request behind them is answered.
            ondrixQueryGroupTimeline("none", "{}");
            waitFor([] { return heard().noGroupAnswered; });
        } else {
            const std::string statement = argc > 2 && std::string(argv[2]) != "shutdown" ? argv[2] : "upper";
            figures["statement"] = statement;
            std::string sql;
            if (statement == "sort") {
                // Millions of rows sorted in one step.
                sql =
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT x "
                    "AS v FROM c ORDER BY random() LIMIT 1";
            } else {
                // Many passes over the note's text in one row.
                const std::string pass = statement == "json" ? " + json_valid(metadata)" : " + length(upper(metadata))";
                const std::string from =
                    " AS v FROM timeline_events, (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3) WHERE type = 3";
                sql = "SELECT 0";
                while (sql.size() + pass.size() + from.size() <= 8192) {
                    sql += pass;
                }
                sql += from;
            }
            const auto asked = Clock::now();
            ondrixQueryGroupTimeline("notes", json{{"sql", sql}}.dump().c_str());
            waitFor([] { return !heard().answers.empty(); });
            figures["answeredMs"] = msSince(asked);
        }
    }

    if (!shutdownOnly) {
        const auto stopping = Clock::now();
        ondrixStop();
        waitFor([] { return heard().stopped; });
        figures["stopMs"] = msSince(stopping);
    }
    const auto shuttingDown = Clock::now();
    ondrixShutdown();
    figures["shutdownMs"] = msSince(shuttingDown);
    if (locker > 0) {
        kill(locker, SIGKILL);
        waitpid(locker, nullptr, 0);
    }
    std::lock_guard<std::mutex> lock(heard().mutex);
    if (mode != "report") {
        figures["storedBeforeStop"] = heard().storedBeforeStop;
        figures["failedBeforeStop"] = heard().failedBeforeStop;
        figures["stored"] = heard().stored;
        figures["failed"] = heard().failed;
        figures["answers"] = heard().answers;
    }
    figures["lines"] = heard().stopLines;
    std::printf("%s\n", figures.dump().c_str());
    return 0;
}
