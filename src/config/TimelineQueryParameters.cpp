#include "config/TimelineQueryParameters.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Query = TimelineQueryParameters;

// clang-format off
constexpr auto kTimelineQueryParametersSchema = recordSchema<Query>(
    optionalField("maxCount", &Query::maxCount, 50),
    optionalField("mostRecentFirst", &Query::mostRecentFirst, false),
    optionalField("startedOnOrAfter", &Query::startedOnOrAfter, 0),
    optionalField("endedOnOrBefore", &Query::endedOnOrBefore, 0),
    optionalField("onlyDirection", &Query::onlyDirection, 0),
    optionalField("onlyType", &Query::onlyType, 0),
    optionalField("onlyCommitted", &Query::onlyCommitted, true),
    optionalField("onlyAlias", &Query::onlyAlias),
    optionalField("onlyNodeId", &Query::onlyNodeId),
    optionalField("onlyTxId", &Query::onlyTxId, 0),
    optionalField("sql", &Query::sql));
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

}  // namespace ConfigurationObjects
