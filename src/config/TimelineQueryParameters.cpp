#include "config/TimelineQueryParameters.h"

#include <exception>
#include <string>
#include <string_view>

#include "config/JsonText.h"
#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Query = TimelineQueryParameters;

// clang-format off
constexpr auto kTimelineQueryParametersSchema = recordSchema<Query>(
    optionalField("maxCount", &Query::maxCount, 50)
        .means("Most events returned; 0 or less returns every match."),
    optionalField("mostRecentFirst", &Query::mostRecentFirst, false)
        .means("Descending start time when true."),
    optionalField("startedOnOrAfter", &Query::startedOnOrAfter, 0)
        .means("Bounds in the unit of the events' start and end times; 0 sets none."),
    optionalField("endedOnOrBefore", &Query::endedOnOrBefore, 0),
    optionalField("onlyDirection", &Query::onlyDirection, 0)
        .means("The filters below select everything at 0 or less (texts: when empty)."),
    optionalField("onlyType", &Query::onlyType, 0),
    optionalField("onlyCommitted", &Query::onlyCommitted, true)
        .means("Only events no longer in progress."),
    optionalField("onlyAlias", &Query::onlyAlias),
    optionalField("onlyNodeId", &Query::onlyNodeId),
    optionalField("onlyTxId", &Query::onlyTxId, 0),
    optionalField("sql", &Query::sql)
        .means("A complete query from the host, used instead of the built one when not empty. "
               "Untrusted text: the timeline must never run it as anything but a single read-only "
               "statement, calling only functions that shape values (text, numbers, dates, JSON, "
               "aggregates and window functions)."));
// clang-format on

}  // namespace

void TimelineQueryParameters::clear() {
    resetToConstructed(*this);
}

bool TimelineQueryParameters::deserialize(const char* text) {
    return deserializeAs<TimelineQueryParameters>(text);
}

bool TimelineQueryParameters::readForQuery(const char* text, std::string& error) {
    clear();
    const std::string_view view = text != nullptr ? std::string_view(text) : std::string_view();
    if (view.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return true;
    }
    nlohmann::json document;
    if (!parseJsonText(view, document)) {
        error = "query parameters are not a JSON text (" + std::to_string(view.size()) + " bytes)";
        return false;
    }
    if (document.is_null()) {
        return true;
    }
    if (!document.is_object()) {
        error = "query parameters are not a JSON object";
        return false;
    }
    const std::string_view wrong = kTimelineQueryParametersSchema.firstKeyOfWrongKind(document);
    if (!wrong.empty()) {
        error = "query parameter \"" + std::string(wrong) + "\" has a value of the wrong kind";
        return false;
    }
    try {
        kTimelineQueryParametersSchema.read(document, *this);
    } catch (const std::exception&) {
        clear();
        error = "query parameters cannot be read";
        return false;
    }
    return true;
}

void from_json(const nlohmann::json& source, TimelineQueryParameters& record) {
    kTimelineQueryParametersSchema.read(source, record);
}

void describeTimelineQueryParametersRecords(RecordCatalog& catalog) {
    kTimelineQueryParametersSchema.describeTo(
        catalog, "TimelineQueryParameters",
        "The filter of ondrixQueryGroupTimeline. Unlike other records, a key of the wrong kind is not given its "
        "default: the query fails (\"success\" false, the key named in \"errorMessage\"), as it does for a text "
        "that is not a JSON object. An empty text or null asks for the defaults.");
}

}  // namespace ConfigurationObjects
