// Helpers for the Engine tests: the shared test identity and a policy builder
// with the settings every engine test uses, thread names of the process and
// a polling wait.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "engine/EngineDbTestSupport.h"
#include "support/FileContents.h"
#include "support/ProcessThreads.h"
#include "support/TestPolicy.h"

namespace enginetest {

using testsupport::readFile;
using testsupport::testIdentity;
using testsupport::threadNames;

// A policy for tests: the shared base settings, an in-memory database,
// housekeeping every 50 ms. `patch` is merged over it.
inline std::string testPolicy(const std::string& dataDirectory,
                              const nlohmann::json& patch = nlohmann::json::object()) {
    nlohmann::json policy = testsupport::basePolicy(dataDirectory);
    policy["database"] = {{"type", 0}};
    policy["internals"]["housekeeperIntervalMs"] = 50;
    policy.merge_patch(patch);
    return policy.dump();
}

inline std::size_t threadCount(const std::string& name) {
    return threadNames().count(name);
}

// Polls `condition` every 10 ms until it holds or `timeoutMs` passes.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = testsupport::kHangLimitMs) {
    return testsupport::waitFor(condition, timeoutMs);
}

}  // namespace enginetest
