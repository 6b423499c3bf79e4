#include "config/TimelineQueryParameters.h"

#include "config/RecordSchema.h"
#include "config/TimelineRecords.h"

namespace ConfigurationObjects {
namespace {

using Query = TimelineQueryParameters;

// The meanings of "onlyDirection" and "onlyType" name these numbers.
static_assert(kTimelineTalkSpurt == 1 && kTimelineHostNote == 3);
static_assert(kTimelineFromHost == 0 && kTimelineReceived == 1 && kTimelineSent == 2 && kTimelineUndescribedFile == 4);

// clang-format off
constexpr auto kTimelineQueryParametersSchema = recordSchema<Query>(
    optionalField("maxCount", &Query::maxCount, 50)
        .means("Most events returned; 0 or less returns every match."),
    optionalField("mostRecentFirst", &Query::mostRecentFirst, false)
        .means("Descending start time when true. A text without the key asks for the oldest first; an empty "
               "query text for the newest first."),
    optionalField("startedOnOrAfter", &Query::startedOnOrAfter, 0)
        .means("Only events that started at or after this time, in milliseconds since 1970 (UTC), the unit of "
               "the events' \"started\"; 0 sets no bound."),
    optionalField("endedOnOrBefore", &Query::endedOnOrBefore, 0)
        .means("Only events that ended at or before this time, in milliseconds since 1970 (UTC), the unit of "
               "the events' \"ended\"; 0 sets no bound. An event still in progress counts as ended at 0."),
    optionalField("onlyDirection", &Query::onlyDirection, 0)
        .means("Only events of this \"direction\": 1 talk spurts received, 2 talk spurts sent, 4 WAVE files "
               "described when the database was rebuilt. 0 or less selects every direction (notes the host "
               "added, direction 0, are chosen with \"onlyType\" 3)."),
    optionalField("onlyType", &Query::onlyType, 0)
        .means("Only events of this \"type\": 1 talk spurts, 3 notes the host added. 0 or less selects every "
               "type."),
    optionalField("onlyCommitted", &Query::onlyCommitted, true)
        .means("Only events no longer in progress."),
    optionalField("onlyAlias", &Query::onlyAlias)
        .means("Only events of the talker with this alias; empty selects every alias."),
    optionalField("onlyNodeId", &Query::onlyNodeId)
        .means("Only events of the talker with this node identifier; empty selects every node."),
    optionalField("onlyTxId", &Query::onlyTxId, 0)
        .means("Only events of the transmission with this identifier; 0 or less selects every transmission."),
    optionalField("sql", &Query::sql)
        .means("A complete query (one read-only SQL statement; the events are rows of timeline_events) run "
               "instead of the built one when not empty; its rows come as the report's \"records\". A second "
               "statement or a write is refused."));
// clang-format on

}  // namespace

void TimelineQueryParameters::clear() {
    resetToConstructed(*this);
}

bool TimelineQueryParameters::deserialize(const char* text) {
    return deserializeAs<TimelineQueryParameters>(text);
}

void from_json(const nlohmann::json& source, TimelineQueryParameters& record) {
    kTimelineQueryParametersSchema.read(source, record);
}

void describeTimelineQueryParametersRecords(RecordCatalog& catalog) {
    kTimelineQueryParametersSchema.describeTo(catalog, "TimelineQueryParameters",
                                              "The filter of ondrixQueryGroupTimeline.");
}

}  // namespace ConfigurationObjects
