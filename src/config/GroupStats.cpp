#include "config/GroupStats.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kCounterSchema = recordSchema<TrafficCounter>(
    notReadField("packets", &TrafficCounter::packets),
    notReadField("bytes", &TrafficCounter::bytes),
    notReadField("errors", &TrafficCounter::errors));

constexpr auto kStatsSchema = recordSchema<GroupStats>(
    notReadField("id", &GroupStats::id),
    notReadField("rxTraffic", &GroupStats::rxTraffic),
    notReadField("txTraffic", &GroupStats::txTraffic));
// clang-format on

}  // namespace

std::string GroupStats::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupStats>("groupStats", indent);
}

void to_json(nlohmann::json& target, const TrafficCounter& record) {
    kCounterSchema.write(target, record);
}

void to_json(nlohmann::json& target, const GroupStats& record) {
    kStatsSchema.write(target, record);
}

}  // namespace ConfigurationObjects
