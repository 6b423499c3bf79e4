// Helpers for the Engine tests: a test identity made by the openssl CLI, a
// policy builder with the settings every engine test uses, thread names of
// the process and a polling wait.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "engine/EngineDbTestSupport.h"
#include "foundation/CommandRunner.h"

namespace enginetest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A self-signed P-256 certificate and its key, made once per process by the
// openssl CLI.
struct TestIdentity {
    std::string certificatePem;
    std::string keyPem;
};

inline const TestIdentity& testIdentity() {
    static const TestIdentity identity = [] {
        TestIdentity made;
        enginedbtest::TempFolder folder;
        const std::string key = folder.file("key.pem");
        const std::string certificate = folder.file("cert.pem");
        Utils::runCommand(nullptr, "test",
                          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=ondrix-engine-test -keyout '" +
                              key + "' -out '" + certificate + "'",
                          30000);
        made.certificatePem = readFile(certificate);
        made.keyPem = readFile(key);
        return made;
    }();
    return identity;
}

// A policy for tests: data in `dataDirectory`, "lo" as the interface, the
// watchdog, timelines and audio off, an in-memory database, housekeeping
// every 50 ms, the test identity. `patch` is merged over it.
inline std::string testPolicy(const std::string& dataDirectory,
                              const nlohmann::json& patch = nlohmann::json::object()) {
    const TestIdentity& identity = testIdentity();
    nlohmann::json policy = {
        {"dataDirectory", dataDirectory},
        {"security", {{"certificate", {{"certificate", identity.certificatePem}, {"key", identity.keyPem}}}}},
        {"networking", {{"defaultNic", "lo"}}},
        {"audio", {{"enabled", false}, {"hardwareEnabled", false}}},
        {"timelines", {{"enabled", false}}},
        {"database", {{"type", 0}}},
        {"internals", {{"watchdog", {{"enabled", false}}}, {"housekeeperIntervalMs", 50}}},
    };
    policy.merge_patch(patch);
    return policy.dump();
}

// Names of the process's threads now (as the kernel keeps them: at most 15
// characters).
inline std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string name = readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        names.insert(name);
    }
    closedir(tasks);
    return names;
}

inline std::size_t threadCount(const std::string& name) {
    return threadNames().count(name);
}

// Polls `condition` every 10 ms until it holds or `timeoutMs` passes.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace enginetest
