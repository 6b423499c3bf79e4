// A group's traffic statistics, sent to the host in wrapped form when asked
// for. Report records: written only, never read.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Packets and bytes of one direction since the group last joined, written as
// unsigned numbers.
class TrafficCounter : public ConfigurationObjectBase {
public:
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    // Received: packets the per-talker receive processing refused. Sent:
    // packets that never left (encryption failed, or the network send failed).
    std::uint64_t errors = 0;
};

class GroupStats : public ConfigurationObjectBase {
public:
    // {"groupStats":{...}}; "{}" when writing fails.
    std::string serializeWrapped(int indent) const;

    std::string id;
    // Copies of the group's counters taken when the report is asked for.
    TrafficCounter rxTraffic;
    TrafficCounter txTraffic;
};

void to_json(nlohmann::json& target, const TrafficCounter& record);
void to_json(nlohmann::json& target, const GroupStats& record);

}  // namespace ConfigurationObjects
