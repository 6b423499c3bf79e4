// A minimal host program for tests that need a host in a process of its own
// (killed with SIGKILL, or run in a network or mount namespace of its own).
//
//   ondrix_test_host run <policy file>
//       initialises and starts the engine, prints "started <result>", then
//       waits for the end of standard input, stops, shuts down and prints
//       "shutdown <result>". A failed initialise prints "initialize
//       <result>" instead and shuts down.
//   ondrix_test_host run <policy file> <group json>
//       as run, but once started creates that group and joins it.
//   ondrix_test_host initialize <policy file>
//       prints "initialize <result>", then shuts down.
//   ondrix_test_host notes <policy file> <folder>
//       as run, but once started creates the group "g1" and adds five host
//       notes to its timeline, waits until <folder> holds their five JSON
//       files and prints "notes <files>" before waiting for its input.
//   ondrix_test_host burst <policy file> <count>
//       as run, but once started creates the group "g1" and adds <count>
//       host notes to its timeline at once; prints "stored <event id>" as
//       each one is reported stored (onGroupTimelineEventEnded without
//       "failed"), and "failed <event id>" for each one that is not.
//
// Log lines go to standard error.
#include <dirent.h>
#include <ondrix/ondrix.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "support/WaitLimits.h"

namespace {

constexpr const char* kIdentity = R"({"userId":"host-program","displayName":"Host Program"})";

void report(const char* what, int32_t result) {
    std::printf("%s %d\n", what, result);
    std::fflush(stdout);
}

// The ".json" files in `folder`.
int countJsonFiles(const char* folder) {
    int count = 0;
    if (DIR* dir = opendir(folder)) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            count += name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

void addNotes(const char* folder) {
    ondrixCreateGroup(R"({"type":3,"id":"g1","name":"Notes"})");
    for (int i = 0; i < 5; ++i) {
        const std::string note = "{\"n\":" + std::to_string(i) + "}";
        ondrixAddGroupTimelineEvent("g1", note.c_str(), nullptr, 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (countJsonFiles(folder) < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    report("notes", countJsonFiles(folder));
}

// Each note's end as the engine reports it, a line each.
void onNoteEnded(const char* /*id*/, const char* json, const char* /*extraJson*/) {
    static std::mutex mutex;
    const nlohmann::json event = nlohmann::json::parse(json != nullptr ? json : "", nullptr, false);
    if (!event.is_object()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    std::printf("%s %s\n", event.value("failed", false) ? "failed" : "stored", event.value("id", "").c_str());
    std::fflush(stdout);
}

void addBurst(int count) {
    ondrixCreateGroup(R"({"type":3,"id":"g1","name":"Notes"})");
    for (int i = 0; i < count; ++i) {
        const std::string note = "{\"n\":" + std::to_string(i) + "}";
        ondrixAddGroupTimelineEvent("g1", note.c_str(), nullptr, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool notes = argc == 4 && std::strcmp(argv[1], "notes") == 0;
    const bool burst = argc == 4 && std::strcmp(argv[1], "burst") == 0;
    const bool group = argc == 4 && std::strcmp(argv[1], "run") == 0;
    if (argc != 3 && !notes && !burst && !group) {
        std::fprintf(stderr,
                     "usage: %s run|initialize <policy file> | run <policy file> <group json> | notes <policy file> "
                     "<folder> | burst <policy file> <count>\n",
                     argv[0]);
        return 2;
    }
    if (burst) {
        EventCallbackTable table{};
        table.onGroupTimelineEventEnded = &onNoteEnded;
        ondrixRegisterEventCallbacks(&table);
    }
    std::ifstream file(argv[2]);
    std::stringstream policy;
    policy << file.rdbuf();
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }

    const int32_t initialized = ondrixInitialize(policy.str().c_str(), kIdentity, nullptr);
    if (std::strcmp(argv[1], "initialize") == 0) {
        report("initialize", initialized);
        ondrixShutdown();
        return 0;
    }
    if (initialized != ONDRIX_OK) {
        report("initialize", initialized);
        ondrixShutdown();
        return 1;
    }
    report("started", ondrixStart());
    if (notes) {
        addNotes(argv[3]);
    }
    if (burst) {
        addBurst(std::atoi(argv[3]));
    }
    if (group) {
        ondrixCreateGroup(argv[3]);
        const std::string id = nlohmann::json::parse(argv[3], nullptr, false).value("id", "");
        ondrixJoinGroup(id.c_str());
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), stdin) != nullptr) {
    }
    ondrixStop();
    report("shutdown", ondrixShutdown());
    return 0;
}
