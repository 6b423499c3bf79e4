// Reading the talk demo's output.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace talkdemotest {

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
