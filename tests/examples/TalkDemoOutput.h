// What the talk demo tests share: a loopback of the demo's own, and reading
// the demo's output.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "support/NetworkNamespace.h"

namespace talkdemotest {

// Runs `body` in a network namespace of its own, whose loopback only the
// processes it starts use: the demo picks two free ports and its hosts bind
// them seconds later, which another test running beside could take in
// between. Runs `body` directly where network namespaces are not allowed.
inline void onOwnLoopback(const std::function<void()>& body) {
    if (!testsupport::runInNetworkNamespace("true", body).empty()) {
        body();
    }
}

// The group statistics a role printed last ("<role>: stats of 'talk': {...}"),
// an empty object when there are none.
inline nlohmann::json statsOf(const std::string& out, const std::string& role) {
    const std::string prefix = role + ": stats of 'talk': ";
    const std::size_t at = out.find(prefix);
    if (at == std::string::npos) {
        return nlohmann::json::object();
    }
    const std::size_t start = at + prefix.size();
    const nlohmann::json stats = nlohmann::json::parse(out.substr(start, out.find('\n', start) - start), nullptr, false);
    return stats.is_object() ? stats : nlohmann::json::object();
}

}  // namespace talkdemotest
