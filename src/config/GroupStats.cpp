/*
 * Writes a group's receive and transmit traffic as JSON for the host and describes both record
 * shapes in the catalog. The outer table covers the report and the inner one a single direction,
 * shared by both directions.
 */
#include "config/GroupStats.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kCounterSchema = recordSchema<TrafficCounter>(
    notReadField("packets", &TrafficCounter::packets),
    notReadField("bytes", &TrafficCounter::bytes),
    notReadField("errors", &TrafficCounter::errors)
        .means("Received: packets the per-talker receive processing refused. Sent: packets that never "
               "left (encryption failed, or the network send failed)."));

// Both directions are nested objects with the same keys, for example
// {"id":"g1","rxTraffic":{"bytes":320,"errors":0,"packets":2},"txTraffic":{...}}.
constexpr auto kStatsSchema = recordSchema<GroupStats>(
    notReadField("id", &GroupStats::id),
    notReadField("rxTraffic", &GroupStats::rxTraffic)
        .means("Copies of the group's counters taken when the report is asked for."),
    notReadField("txTraffic", &GroupStats::txTraffic));
// clang-format on

}  // namespace

std::string GroupStats::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupStats>("groupStats", indent);
}

// nlohmann::json holds the counts as 64-bit integers; a host that parses numbers into doubles gets
// exact values up to 2^53.
void to_json(nlohmann::json& target, const TrafficCounter& record) {
    kCounterSchema.write(target, record);
}

void to_json(nlohmann::json& target, const GroupStats& record) {
    kStatsSchema.write(target, record);
}

// Two entries, since the report's own entry does not explain the keys inside a direction.
void describeGroupStatsRecords(RecordCatalog& catalog) {
    kStatsSchema.describeTo(catalog, "GroupStats",
                            "A group's traffic: the json of onGroupStatsReport, as {\"groupStats\": {...}}.");
    kCounterSchema.describeTo(catalog, "TrafficCounter",
                              "Packets and bytes of one direction since the group last joined.");
}

}  // namespace ConfigurationObjects
