// A measure program that runs the engine as a host does, through
// libondrix.so: its policy and its start.
#pragma once

#include <ondrix/ondrix.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "BenchIdentity.h"

namespace bench {

// The default policy but for what a measure needs: its data in `folder`,
// the benchmark identity, loopback as its interface and no audio.
inline nlohmann::json hostPolicy(const std::string& folder) {
    const Identity& id = identity(false);
    return {
        {"dataDirectory", folder},
        {"security", {{"certificate", {{"certificate", id.certificate}, {"key", id.privateKey}}}}},
        {"networking", {{"defaultNic", "lo"}}},
        {"audio", {{"enabled", false}, {"hardwareEnabled", false}}},
    };
}

// ondrixInitialize with `policy` and the node id `nodeId`, then ondrixStart;
// false, with a line on stderr, when the engine did not start.
inline bool startHost(const nlohmann::json& policy, const char* nodeId) {
    const std::string identityJson = std::string(R"({"nodeId":")") + nodeId + "\"}";
    if (ondrixInitialize(policy.dump().c_str(), identityJson.c_str(), "") != ONDRIX_OK || ondrixStart() != ONDRIX_OK) {
        std::fprintf(stderr, "the engine did not start\n");
        return false;
    }
    return true;
}

}  // namespace bench
