// What a host's notes cost, through libondrix.so as a host runs it (the
// default policy: the watchdog on), on a disk made slow by this program's own
// fsync and fdatasync, which wait FSYNC_MS before the system's do their work:
//   note_measure stop NOTES [FSYNC_MS] [shutdown]
//       the database in a file; NOTES notes added at once, then ondrixStop
//       (with "shutdown", ondrixShutdown alone): how long it takes, and how
//       many notes were reported stored and failed
//   note_measure hold MB [COUNT [FSYNC_MS [string|array]]]
//       COUNT notes (default 1) of MB megabytes each added at once (one
//       string, or an array of zeros: {"x":[0,0,...]}), the
//       engine's slow-task threshold at 5 ms: the longest any task held the
//       engine's thread ("engineMainQ") meanwhile, and from the first add to
//       the last note reported ended
//   note_measure spurts GROUPS SECONDS [FSYNC_MS] [shutdown]
//       the database in a file; GROUPS audio groups on 127.0.0.1 keep
//       timelines while this program talks to each from a new SSRC every
//       200 ms (spurts of 160 ms of G.711), then the stop (or ondrixShutdown
//       alone): spurts reported stored and failed, and what the database
//       holds afterwards: rows still in progress, and rows of spurts
//       reported failed
// Each prints one JSON line.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <ondrix/ondrix.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchFolder.h"
#include "BenchHost.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::atomic<int> gFsyncDelayMs{0};

void slowDisk() {
    if (const int delay = gFsyncDelayMs.load(std::memory_order_relaxed); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
}

struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    int created = 0;
    int joined = 0;
    bool stopped = false;
    std::set<std::string> failedIds;
    std::size_t stored = 0;
    std::size_t failed = 0;
    std::uint64_t longestEngineTaskMs = 0;
    std::string longestEngineTask;
    std::vector<std::string> stopLines;
};

Heard& heard() {
    static Heard instance;
    return instance;
}

void onCreated(const char*, const char*) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    ++heard().created;
    heard().changed.notify_all();
}

void onJoined(const char*, const char*) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    ++heard().joined;
    heard().changed.notify_all();
}

void onStopped(const char*) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    heard().stopped = true;
    heard().changed.notify_all();
}

void onEnded(const char*, const char* text, const char*) {
    const json event = json::parse(text, nullptr, false);
    std::lock_guard<std::mutex> lock(heard().mutex);
    const bool failed = event.value("failed", false);
    ++(failed ? heard().failed : heard().stored);
    if (failed) {
        heard().failedIds.insert(event.value("id", ""));
    }
    heard().changed.notify_all();
}

// "execution of '<task>' for <N>ms exceeded slow execution threshold ..."
// of engineMainQ's executor; and the stop's own lines.
void onLog(int32_t, const char* tag, const char* message) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    if (std::strstr(message, "stop: ") != nullptr) {
        heard().stopLines.emplace_back(message);
    }
    const char* execution = std::strstr(message, "execution of '");
    if (execution == nullptr || std::strcmp(tag, "TE") != 0 || std::strstr(message, "slow execution") == nullptr) {
        return;
    }
    const char* name = execution + std::strlen("execution of '");
    const char* nameEnd = std::strchr(name, '\'');
    const char* forText = nameEnd != nullptr ? std::strstr(nameEnd, "' for ") : nullptr;
    if (forText == nullptr) {
        return;
    }
    const std::uint64_t ms = std::strtoull(forText + std::strlen("' for "), nullptr, 10);
    if (ms > heard().longestEngineTaskMs) {
        heard().longestEngineTaskMs = ms;
        heard().longestEngineTask.assign(name, nameEnd);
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

// Talks to GROUPS groups on ports from `basePort` for `seconds`: every
// 200 ms a new SSRC in each, 8 packets of 20 ms of G.711 (payload type 0)
// 20 ms apart.
void talk(int groups, int basePort, double seconds) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return;
    }
    std::uint8_t packet[12 + 160];
    std::memset(packet + 12, 0xff, 160);
    std::uint32_t ssrc = 0x10000;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::uint32_t> talkers(static_cast<std::size_t>(groups));
    for (int step = 0; Clock::now() < until; ++step) {
        const int inSpurt = step % 10;
        for (int g = 0; g < groups; ++g) {
            if (inSpurt == 0) {
                talkers[static_cast<std::size_t>(g)] = ++ssrc;
            }
            if (inSpurt >= 8) {
                continue;
            }
            const std::uint32_t talker = talkers[static_cast<std::size_t>(g)];
            const std::uint16_t sequence = static_cast<std::uint16_t>(inSpurt + 1);
            const std::uint32_t timestamp = static_cast<std::uint32_t>(inSpurt) * 160;
            packet[0] = 0x80;
            packet[1] = inSpurt == 0 ? 0x80 : 0x00;
            packet[2] = static_cast<std::uint8_t>(sequence >> 8);
            packet[3] = static_cast<std::uint8_t>(sequence);
            for (int i = 0; i < 4; ++i) {
                packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
                packet[8 + i] = static_cast<std::uint8_t>(talker >> (24 - 8 * i));
            }
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(basePort + g));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
}

// Rows of the database file still in progress, and rows of `failedIds`.
json rowsLeft(const std::string& database, const std::set<std::string>& failedIds) {
    sqlite3* connection = nullptr;
    json left = {{"inProgressRows", -1}, {"failedRows", -1}};
    if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        int inProgress = 0;
        int failed = 0;
        if (sqlite3_prepare_v2(connection, "SELECT event_id, in_progress FROM timeline_events", -1, &statement,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
                inProgress += sqlite3_column_int(statement, 1) != 0 ? 1 : 0;
                failed += id != nullptr && failedIds.count(id) != 0 ? 1 : 0;
            }
            left = {{"inProgressRows", inProgress}, {"failedRows", failed}};
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(connection);
    return left;
}

}  // namespace

// Every event file's write and every database sync ends here: first the
// wait of a slow disk.
extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
    slowDisk();
    return real != nullptr ? real(fd) : 0;
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdatasync"));
    slowDisk();
    return real != nullptr ? real(fd) : 0;
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode != "stop" && mode != "hold" && mode != "spurts") || argc < 3) {
        std::fprintf(stderr,
                     "usage: note_measure stop NOTES [FSYNC_MS] [shutdown] | hold MB [COUNT [FSYNC_MS [string|array]]] | "
                     "spurts GROUPS SECONDS [FSYNC_MS] [shutdown]\n");
        return 2;
    }
    const bool shutdownOnly = std::string(argv[argc - 1]) == "shutdown";
    const std::string folder = bench::folder("note-measure");
    json policy = bench::hostPolicy(folder);
    if (mode == "spurts") {
        policy["audio"] = {{"enabled", true}, {"hardwareEnabled", false}};
    }
    if (mode != "hold") {
        policy["database"]["type"] = 2;
    } else {
        policy["internals"]["watchdog"]["slowExecutionThresholdMs"] = 5;
    }
    EventCallbackTable table{};
    table.onGroupCreated = &onCreated;
    table.onGroupJoined = &onJoined;
    table.onEngineStopped = &onStopped;
    table.onGroupTimelineEventEnded = &onEnded;
    ondrixRegisterEventCallbacks(&table);
    ondrixSetLoggingOutputOverride(&onLog);
    ondrixSetLogLevel(3);
    if (!bench::startHost(policy, "{00000000-0000-4000-8000-00000000abcf}")) {
        return 1;
    }
    ondrixCreateGroup(R"({"type":3,"id":"notes"})");
    waitFor([] { return heard().created == 1; });

    json figures = {{"mode", mode}};
    if (mode == "spurts") {
        const int groups = std::max(std::atoi(argv[2]), 1);
        const double seconds = argc > 3 ? std::atof(argv[3]) : 10;
        const int fsyncMs = argc > 4 && std::string(argv[4]) != "shutdown" ? std::atoi(argv[4]) : 0;
        constexpr int kBasePort = 47100;
        for (int g = 0; g < groups; ++g) {
            const json group = {{"type", 1},
                                {"id", "g" + std::to_string(g)},
                                {"rx", {{"address", "127.0.0.1"}, {"port", kBasePort + g}}},
                                {"tx", {{"address", "127.0.0.1"}, {"port", 9}}},
                                {"txAudio", {{"enabled", false}}},
                                {"audio", {{"inputId", -1}, {"outputId", -1}}},
                                {"timeline", {{"enabled", true}}}};
            ondrixCreateGroup(group.dump().c_str());
            waitFor([g] { return heard().created == g + 2; });
            ondrixJoinGroup(("g" + std::to_string(g)).c_str());
            waitFor([g] { return heard().joined == g + 1; });
        }
        figures["groups"] = groups;
        figures["seconds"] = seconds;
        figures["fsyncMs"] = fsyncMs;
        gFsyncDelayMs.store(fsyncMs);
        talk(groups, kBasePort, seconds);
        if (!shutdownOnly) {
            const auto stopping = Clock::now();
            ondrixStop();
            waitFor([] { return heard().stopped; });
            figures["stopMs"] = msSince(stopping);
        }
        const auto shuttingDown = Clock::now();
        ondrixShutdown();
        figures["shutdownMs"] = msSince(shuttingDown);
        gFsyncDelayMs.store(0);
        std::lock_guard<std::mutex> lock(heard().mutex);
        figures.update(rowsLeft(folder + "/ondrix-engine.sqlite", heard().failedIds));
    } else if (mode == "stop") {
        const int notes = std::atoi(argv[2]);
        const int fsyncMs = argc > 3 && std::string(argv[3]) != "shutdown" ? std::atoi(argv[3]) : 0;
        figures["notes"] = notes;
        figures["fsyncMs"] = fsyncMs;
        gFsyncDelayMs.store(fsyncMs);
        for (int i = 0; i < notes; ++i) {
            ondrixAddGroupTimelineEvent("notes", R"({"note":"before the stop"})", nullptr, 0);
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
    } else {
        const double megabytes = std::atof(argv[2]);
        const int count = argc > 3 ? std::max(std::atoi(argv[3]), 1) : 1;
        const int fsyncMs = argc > 4 ? std::atoi(argv[4]) : 0;
        figures["noteMB"] = megabytes;
        figures["notes"] = count;
        figures["fsyncMs"] = fsyncMs;
        gFsyncDelayMs.store(fsyncMs);
        const bool array = argc > 5 && std::string(argv[5]) == "array";
        const auto bytes = static_cast<std::size_t>(megabytes * 1000000);
        std::string note;
        if (array) {
            note.reserve(bytes + 16);
            note = R"({"x":[0)";
            while (note.size() < bytes) {
                note += ",0";
            }
            note += "]}";
        } else {
            note = json{{"note", std::string(bytes, 'n')}}.dump();
        }
        figures["kind"] = array ? "array" : "string";
        const auto adding = Clock::now();
        for (int i = 0; i < count; ++i) {
            ondrixAddGroupTimelineEvent("notes", note.c_str(), nullptr, 0);
        }
        figures["addMs"] = msSince(adding);
        waitFor([count] { return heard().stored + heard().failed == static_cast<std::size_t>(count); });
        figures["endedMs"] = msSince(adding);
        ondrixShutdown();
    }
    std::lock_guard<std::mutex> lock(heard().mutex);
    figures["stored"] = heard().stored;
    figures["failed"] = heard().failed;
    if (mode == "hold") {
        // 0: no task of the engine's thread ran 5 ms or more.
        figures["longestEngineTaskMs"] = heard().longestEngineTaskMs;
        figures["longestEngineTask"] = heard().longestEngineTask;
    } else {
        figures["lines"] = heard().stopLines;
    }
    std::printf("%s\n", figures.dump().c_str());
    return 0;
}
