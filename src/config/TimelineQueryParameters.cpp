/*
 * Turns the host's query text into the filter for a group's timeline, by two routes over one table
 * of keys. deserialize is the lenient route, in which a key of the wrong kind takes its default;
 * readForQuery refuses such a text and says why. It sets the constructed values first, lets a
 * blank text or null end there, then checks the document's form and the kinds of its keys before
 * the table assigns anything. The table and the constructor differ in their default order of
 * events, so the two kinds of empty query give opposite orders.
 */
#include "config/TimelineQueryParameters.h"

#include <exception>
#include <string>
#include <string_view>

#include "config/JsonText.h"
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
               "instead of the built one when not empty; its rows come as the report's \"records\". It reads "
               "the whole database: every group's rows and the engine's own table. Untrusted text: a second "
               "statement, a write, or a function that does more than shape values (text, numbers, dates, JSON "
               "but json_patch, aggregates and window functions) is refused; so are a text over 8 KiB, a value "
               "read or made over 16 MiB, a randomblob or zeroblob over 256 KiB or a replace result longer than "
               "both 256 KiB and its text, and like, glob or trim (with a set) whose work over a long text would "
               "take long. Every stored value up to 16 MiB (every host note a report can carry) is read."));
// clang-format on

}  // namespace

void TimelineQueryParameters::clear() {
    resetToConstructed(*this);
}

bool TimelineQueryParameters::deserialize(const char* text) {
    return deserializeAs<TimelineQueryParameters>(text);
}

// On each return of false the record holds clear()'s values and nothing of the text. `error` is
// written only then, so after a success it keeps what the caller had in it.
bool TimelineQueryParameters::readForQuery(const char* text, std::string& error) {
    clear();
    // A string_view must not be built from a null pointer, so null becomes an empty view and takes
    // the blank-text path below.
    const std::string_view view = text != nullptr ? std::string_view(text) : std::string_view();
    // The four characters are the white space JSON allows. An empty view has no other character
    // either, so it too gives npos.
    if (view.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return true;
    }
    nlohmann::json document;
    if (!parseJsonText(view, document)) {
        error = "query parameters are not a JSON text (" + std::to_string(view.size()) + " bytes)";
        return false;
    }
    // The text null keeps clear()'s values and so asks for the newest 50 events first, while {}
    // goes on to the table, whose default makes mostRecentFirst false: the oldest 50 first.
    if (document.is_null()) {
        return true;
    }
    // The key check and the table both go by key, so an array such as [1] or a bare number stops
    // here.
    if (!document.is_object()) {
        error = "query parameters are not a JSON object";
        return false;
    }
    // This has to come before the read, which would put the default in place of a wrong kind
    // without a word: {"onlyType": "3"} would become onlyType 0 and select every type. Here that
    // text fails with onlyType named in the error.
    const std::string_view wrong = kTimelineQueryParametersSchema.firstKeyOfWrongKind(document);
    if (!wrong.empty()) {
        error = "query parameter \"" + std::string(wrong) + "\" has a value of the wrong kind";
        return false;
    }
    try {
        kTimelineQueryParametersSchema.read(document, *this);
    } catch (const std::exception&) {
        // The throw may come after some members were assigned; clearing again leaves no half-read
        // filter behind.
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
