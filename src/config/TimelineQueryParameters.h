// The filter with which the host asks a group's timeline for its recorded
// events. Read only, never written.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class TimelineQueryParameters : public ConfigurationObjectBase {
public:
    // The constructed values: note mostRecentFirst true.
    void clear();
    // Reads `text` after clear(), every key optional. Its default for
    // "mostRecentFirst" is false, so a text without it asks for the oldest
    // events first. False for a null, empty or unparsable text.
    bool deserialize(const char* text);
    // Reads `text` for a query, which must never answer more than it was
    // asked: a null pointer, a blank text or the JSON null asks for no
    // filters (the values after clear()); any other text must be one JSON
    // object, and a key of this record given a value that is neither null
    // nor of the kind it takes fails the read, where deserialize would give
    // it the default and so drop a filter. False with the reason in `error`.
    bool readForQuery(const char* text, std::string& error);

    // Most events returned; 0 or less returns every match.
    std::int32_t maxCount = 50;
    // Descending start time when true.
    bool mostRecentFirst = true;
    // Bounds in milliseconds since 1970 (UTC), the unit of the events' start
    // and end times; 0 sets none.
    std::uint64_t startedOnOrAfter = 0;
    std::uint64_t endedOnOrBefore = 0;
    // The filters below select everything at 0 or less (texts: when empty).
    // Directions and types: config/TimelineRecords.h.
    std::int32_t onlyDirection = 0;
    std::int32_t onlyType = 0;
    // Only events no longer in progress.
    bool onlyCommitted = true;
    std::string onlyAlias;
    std::string onlyNodeId;
    std::int32_t onlyTxId = 0;
    // A complete query from the host, used instead of the built one when not
    // empty. Untrusted text: the timeline must never run it as anything but a
    // single read-only statement.
    std::string sql;
};

void from_json(const nlohmann::json& source, TimelineQueryParameters& record);

}  // namespace ConfigurationObjects
