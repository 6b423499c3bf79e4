// What a host's large notes cost the timeline database, through
// libondrix.so as a host runs it (the default policy: timelines on, the
// database in memory, the watchdog on):
//   timeline_store_measure [NOTES [BYTES [MAX_MEM_MB [memory|file [LAST]]]]]
// (default 1364 notes of 2,000,000 bytes of JSON text, the policy's own
// "maxMemMb", the database in memory; with LAST, one more note of LAST
// bytes, whose time from add to end report is printed as "lastEndMs": a
// large note after many small ones makes room by grooming many of them).
// The host adds the notes to one
// group, at most 8 waiting at a time, and counts what it hears: notes
// reported ended as stored, ended as failed, and groomed. Every 100 notes
// (and at the end) it prints one JSON line: the notes so far, the process's
// resident memory now and at its peak (VmRSS, VmHWM), the mean and longest
// time from a note's add to its end report, and how long the longest pass
// that made room took (the engine's line). At the end it asks a raw query
// for the stored rows and prints how many notes were reported stored but
// are neither in the database nor groomed: "silentlyLost".
#include <ondrix/ondrix.h>

#include <algorithm>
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
#include "BenchIdentity.h"
#include "ProcessStatus.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kInFlight = 8;

struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    bool created = false;
    std::set<std::string> stored;
    std::set<std::string> failed;
    std::set<std::string> groomed;
    std::string firstFailure;
    std::string report;
    double longestRoomMs = 0;
    std::size_t roomLines = 0;
    // When each note was added; notes end in the order they were added.
    std::vector<Clock::time_point> added;
    double totalEndMs = 0;
    double longestEndMs = 0;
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

void onEnded(const char*, const char* text, const char*) {
    const json event = json::parse(text, nullptr, false);
    std::lock_guard<std::mutex> lock(heard().mutex);
    const std::string id = event.value("id", "");
    if (event.value("failed", false)) {
        heard().failed.insert(id);
        if (heard().firstFailure.empty()) {
            heard().firstFailure = event.value("errorMessage", "");
        }
    } else {
        heard().stored.insert(id);
    }
    const std::size_t ended = heard().stored.size() + heard().failed.size();
    if (ended <= heard().added.size()) {
        const double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - heard().added[ended - 1]).count();
        heard().totalEndMs += ms;
        heard().longestEndMs = std::max(heard().longestEndMs, ms);
    }
    heard().changed.notify_all();
}

void onGroomed(const char*, const char* text, const char*) {
    const json groomed = json::parse(text, nullptr, false);
    std::lock_guard<std::mutex> lock(heard().mutex);
    for (const json& id : groomed.value("events", json::array())) {
        heard().groomed.insert(id.get<std::string>());
    }
}

void onReport(const char*, const char* text, const char*) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    heard().report = text;
    heard().changed.notify_all();
}

// The engine's line for a pass that made room: "... in <ms> ms to make room".
void onLog(int32_t, const char*, const char* message) {
    const char* at = std::strstr(message, " oldest events in ");
    if (at == nullptr) {
        return;
    }
    const double ms = std::atof(at + std::strlen(" oldest events in "));
    std::lock_guard<std::mutex> lock(heard().mutex);
    heard().longestRoomMs = std::max(heard().longestRoomMs, ms);
    ++heard().roomLines;
}

}  // namespace

int main(int argc, char** argv) {
    const int notes = argc > 1 ? std::atoi(argv[1]) : 1364;
    const std::size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000000;
    const int maxMemMb = argc > 3 ? std::atoi(argv[3]) : 0;
    const bool file = argc > 4 && std::string(argv[4]) == "file";
    const std::size_t lastBytes = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 0;

    json policy = bench::hostPolicy(bench::folder("timeline-store"));
    if (maxMemMb > 0) {
        policy["timelines"]["maxMemMb"] = maxMemMb;
    }
    if (file) {
        policy["database"]["type"] = 2;
    }
    EventCallbackTable table{};
    table.onGroupCreated = &onCreated;
    table.onGroupTimelineEventEnded = &onEnded;
    table.onGroupTimelineGroomed = &onGroomed;
    table.onGroupTimelineReport = &onReport;
    ondrixRegisterEventCallbacks(&table);
    ondrixSetLoggingOutputOverride(&onLog);
    ondrixSetLogLevel(3);
    if (!bench::startHost(policy, "{00000000-0000-4000-8000-00000000abcd}")) {
        return 1;
    }
    ondrixCreateGroup(R"({"type":3,"id":"notes"})");
    {
        std::unique_lock<std::mutex> lock(heard().mutex);
        heard().changed.wait(lock, [] { return heard().created; });
    }

    const std::string note = json{{"note", std::string(bytes > 11 ? bytes - 11 : 1, 'n')}}.dump();
    const long startKb = bench::statusKb("VmRSS:");
    const auto ended = [] { return heard().stored.size() + heard().failed.size(); };
    const auto print = [&](int added) {
        std::lock_guard<std::mutex> lock(heard().mutex);
        const json line = {{"notes", added},
                           {"noteBytes", note.size()},
                           {"reportedStored", heard().stored.size()},
                           {"reportedFailed", heard().failed.size()},
                           {"groomed", heard().groomed.size()},
                           {"rssMb", bench::statusKb("VmRSS:") / 1024},
                           {"peakRssMb", bench::statusKb("VmHWM:") / 1024},
                           {"startRssMb", startKb / 1024},
                           {"meanEndMs", ended() > 0 ? heard().totalEndMs / static_cast<double>(ended()) : 0.0},
                           {"longestEndMs", heard().longestEndMs},
                           {"longestRoomPassMs", heard().longestRoomMs}};
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
    };
    for (int i = 0; i < notes; ++i) {
        {
            std::unique_lock<std::mutex> lock(heard().mutex);
            heard().changed.wait(lock, [&] { return static_cast<int>(ended()) + kInFlight > i; });
            heard().added.push_back(Clock::now());
        }
        ondrixAddGroupTimelineEvent("notes", note.c_str(), nullptr, 0);
        if ((i + 1) % 100 == 0) {
            print(i + 1);
        }
    }
    {
        std::unique_lock<std::mutex> lock(heard().mutex);
        heard().changed.wait(lock, [&] { return static_cast<int>(ended()) == notes; });
    }
    print(notes);
    double lastEndMs = 0;
    if (lastBytes > 0) {
        const std::string last = json{{"note", std::string(lastBytes > 11 ? lastBytes - 11 : 1, 'l')}}.dump();
        const auto began = Clock::now();
        ondrixAddGroupTimelineEvent("notes", last.c_str(), nullptr, 0);
        std::unique_lock<std::mutex> lock(heard().mutex);
        heard().changed.wait(lock, [&] { return static_cast<int>(ended()) == notes + 1; });
        lastEndMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    }

    ondrixQueryGroupTimeline("notes", R"({"sql":"SELECT event_id FROM timeline_events"})");
    std::set<std::string> rows;
    {
        std::unique_lock<std::mutex> lock(heard().mutex);
        heard().changed.wait(lock, [] { return !heard().report.empty(); });
        const json report = json::parse(heard().report, nullptr, false);
        for (const json& record : report.value("records", json::array())) {
            rows.insert(record.value("event_id", ""));
        }
        std::size_t lost = 0;
        for (const std::string& id : heard().stored) {
            lost += rows.count(id) == 0 && heard().groomed.count(id) == 0;
        }
        const json summary = {{"rows", rows.size()},
                              {"querySuccess", report.value("success", false)},
                              {"silentlyLost", lost},
                              {"firstFailure", heard().firstFailure},
                              {"lastEndMs", lastEndMs},
                              {"groomedTotal", heard().groomed.size()},
                              {"roomLines", heard().roomLines}};
        std::printf("%s\n", summary.dump().c_str());
    }
    ondrixStop();
    ondrixShutdown();
    return 0;
}
