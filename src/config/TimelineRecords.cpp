/*
 * Defines which keys an event of a group's timeline shows the host and when they are written, and
 * describes the report that answers a query. For events and their audio, to_json hands the record
 * to its table, which applies a field's condition where it has one. The report's table serves only
 * the catalog here, so its class has no conversion. The fields are marked as not read, and there
 * are no readers. A change to an event's key or condition thus alters both the text and its
 * description; for a report it alters the description alone.
 */
#include "config/TimelineRecords.h"

#include <vector>

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using EventRecord = TimelineEventRecord;

// The meanings below name these numbers.
static_assert(kTimelineTalkSpurt == 1 && kTimelineHostNote == 3);
// A direction of 0 is a real value, that of a host note, so a record needs withDirection to tell
// it from a direction that was not set.
static_assert(kTimelineFromHost == 0 && kTimelineReceived == 1 && kTimelineSent == 2 && kTimelineUndescribedFile == 4);

// clang-format off
constexpr auto kTimelineEventAudioSchema = recordSchema<TimelineEventAudio>(
    notReadField("ms", &TimelineEventAudio::ms)
        .means("The audio's length in milliseconds: samples / sample rate / channels x 1000."),
    notReadField("samples", &TimelineEventAudio::samples)
        .means("The samples recorded, those of every channel counted."));

// A condition takes the whole record, which allows three patterns. Some fields are tested by their
// own value: an `ended` of 0 or an empty uri is left out. Others depend on a separate flag, so
// that a value of 0 or an empty text can still be written: an alias that changed to an empty text
// has withAlias true and gives "alias": "". errorMessage depends on `failed`, so the two come
// together. Whoever fills the record must set value and flag both: rxTxPriority 5 with
// withRxTxPriority false writes nothing for that key.
constexpr auto kTimelineEventSchema = recordSchema<EventRecord>(
    notReadField("id", &EventRecord::id)
        .means("The event's identifier, a braced lower-case GUID."),
    notReadField("type", &EventRecord::type)
        .means("1 a talk spurt sent or received, 3 a note the host added with ondrixAddGroupTimelineEvent."),
    notReadField("started", &EventRecord::started)
        .means("When the event began, in milliseconds since 1970 (UTC)."),
    notReadField("ended", &EventRecord::ended)
        .writtenWhen([](const EventRecord& e) { return e.ended != 0; })
        .means("When it ended, in milliseconds since 1970 (UTC). Written once the event has ended."),
    notReadField("inProgress", &EventRecord::inProgress)
        .writtenWhen([](const EventRecord& e) { return e.inProgress; })
        .means("Written, as true, while the event is in progress: in onGroupTimelineEventStarted and "
               "onGroupTimelineEventUpdated, and for such events in a report asked with \"onlyCommitted\" "
               "false."),
    notReadField("archived", &EventRecord::archived)
        .writtenWhen([](const EventRecord& e) { return e.archived; })
        .means("Written, as true, for an event stored as archived; this engine archives none."),
    notReadField("uri", &EventRecord::uri)
        .writtenWhen([](const EventRecord& e) { return !e.uri.empty(); })
        .means("\"file://\" and the path of the event's file: a WAVE file carrying the event for a talk spurt "
               "whose audio was recorded, a JSON file {\"ondrixEvent\": {...}} otherwise. Written when the "
               "timeline keeps files."),
    notReadField("direction", &EventRecord::direction)
        .writtenWhen([](const EventRecord& e) { return e.withDirection; })
        .means("0 a note the host added, 1 a talk spurt received, 2 a talk spurt sent, 4 a WAVE file found in "
               "the timeline's folder without an event in it, described from the file when the database was "
               "rebuilt (\"started\" is then its modification time less its length). Written for every event "
               "this engine makes."),
    notReadField("thisNodeId", &EventRecord::thisNodeId)
        .writtenWhen([](const EventRecord& e) { return e.withThisNodeId; })
        .means("This node's identifier. Written for every event this engine makes."),
    notReadField("groupId", &EventRecord::groupId)
        .writtenWhen([](const EventRecord& e) { return e.withGroupId; })
        .means("The group's identifier. Written for every event this engine makes."),
    notReadField("groupName", &EventRecord::groupName)
        .writtenWhen([](const EventRecord& e) { return e.withGroupName; })
        .means("The group's name. Written for every event this engine makes."),
    notReadField("alias", &EventRecord::alias)
        .writtenWhen([](const EventRecord& e) { return e.withAlias; })
        .means("The talker's alias: the sender's for a talk spurt received, the transmission's for one sent. "
               "Written when not empty, or once it changed during the spurt."),
    notReadField("nodeId", &EventRecord::nodeId)
        .writtenWhen([](const EventRecord& e) { return e.withNodeId; })
        .means("The talker's node identifier (this node's for a talk spurt sent). Written when known."),
    notReadField("rxTxFlags", &EventRecord::rxTxFlags)
        .writtenWhen([](const EventRecord& e) { return e.withRxTxFlags; })
        .means("The transmission's flags (of a spurt received, those of the talker's last header "
               "extension: 64, the start flag, for a talker of this engine whose audio carries none). "
               "Written when not 0, or once they changed during the spurt."),
    notReadField("rxTxPriority", &EventRecord::rxTxPriority)
        .writtenWhen([](const EventRecord& e) { return e.withRxTxPriority; })
        .means("The transmission's priority. Written when not 0, or once it changed during the spurt."),
    notReadField("rxTxSubchannelTag", &EventRecord::rxTxSubchannelTag)
        .writtenWhen([](const EventRecord& e) { return e.withRxTxSubchannelTag; })
        .means("The subchannel tag of a transmission sent. Written when not 0."),
    notReadField("txId", &EventRecord::txId)
        .writtenWhen([](const EventRecord& e) { return e.withTxId; })
        .means("The transmission's identifier. Written when not 0."),
    notReadField("audio", &EventRecord::audio)
        .writtenWhen([](const EventRecord& e) { return e.withAudio; })
        .means("The recorded audio. Written for a talk spurt of a group whose timeline records audio "
               "(\"recordAudio\")."),
    notReadField("jsonAttachment", &EventRecord::jsonAttachment)
        .writtenWhen([](const EventRecord& e) { return e.withJsonAttachment; })
        .means("The JSON text a host note was added with, as a value. Written when that text parsed."),
    notReadField("blobAttachment", &EventRecord::blobAttachment)
        .writtenWhen([](const EventRecord& e) { return !e.blobAttachment.empty(); })
        .means("The bytes a host note was added with, as upper-case hexadecimal. Written when there were "
               "any."),
    notReadField("failed", &EventRecord::failed)
        .writtenWhen([](const EventRecord& e) { return e.failed; })
        .means("Written, as true, in the onGroupTimelineEventEnded of an event that could not be stored (the "
               "timeline database could not hold it, its file or row could not be written, its save was "
               "dropped, or a talker's spurt found the backlog of saves full, or the recording budget spent while "
               "other saves' audio waited): nothing of it is kept, no file and no row, and no query finds it. An "
               "end report without it comes once the event's file and row are stored."),
    notReadField("errorMessage", &EventRecord::errorMessage)
        .writtenWhen([](const EventRecord& e) { return e.failed; })
        .means("Why the event could not be stored. Written with \"failed\"."));
// clang-format on

// The report of a timeline query. The timeline streams it straight into its
// text (keys in ascending order); this table describes that text, and the
// timeline's tests hold real reports to it.
class TimelineReport : public ConfigurationObjectBase {
public:
    // False at first, so an untouched report counts as a failure. It governs every other key but
    // "execMs": a failure shows "success", "errorMessage" and "execMs"; a success drops the
    // message and shows "count" with either "events" or "records".
    bool success = false;
    // Tied to `success` and not to its own content, so a failure without a reason still shows the
    // key, with an empty text.
    std::string errorMessage;
    // Shown on any success, also at 0: a filtered query that matches nothing gives "count": 0 and
    // an empty "events", without "started" and "ended".
    std::uint64_t count = 0;
    // The smallest start, whatever the order of the events: starts of 5000 and 2000 give 2000.
    // Without events there is no start to give, so the condition looks at the list and not for a 0
    // here.
    std::uint64_t started = 0;
    // Unlike an event's own "ended", a 0 is written here: a single event started at 2000 and still
    // in progress gives "started": 2000 and "ended": 0.
    std::uint64_t ended = 0;
    // Empty for an "sql" query, which is what keeps "started" and "ended" out of such a report, as
    // their conditions do not test fromSql.
    std::vector<TimelineEventRecord> events;
    // An "sql" query chooses its own columns, so a row is held as a general JSON value and not as
    // an event record.
    std::vector<JsonValue> records;
    // Has no condition, so a refused query shows it too. Being a double, it can hold parts of a
    // millisecond.
    double execMs = 0;
    // The query was a raw "sql" one: "records" instead of "events".
    bool fromSql = false;
};

// clang-format off
constexpr auto kTimelineReportSchema = recordSchema<TimelineReport>(
    notReadField("success", &TimelineReport::success)
        .means("Whether the query ran to its end within its limits."),
    notReadField("errorMessage", &TimelineReport::errorMessage)
        .writtenWhen([](const TimelineReport& r) { return !r.success; })
        .means("Why the query was refused or failed: the database's message or the limit it ran past (time or "
               "size), then \" [dberror=N]\" with the result code. Written on failure."),
    notReadField("count", &TimelineReport::count)
        .writtenWhen([](const TimelineReport& r) { return r.success; })
        .means("How many events (or records) the report holds; stored events that cannot be read are left out "
               "and not counted. Written on success."),
    notReadField("started", &TimelineReport::started)
        .writtenWhen([](const TimelineReport& r) { return r.success && !r.events.empty(); })
        .means("The earliest \"started\" of the events, in milliseconds since 1970 (UTC). Written on success "
               "of a filtered query with at least one event."),
    notReadField("ended", &TimelineReport::ended)
        .writtenWhen([](const TimelineReport& r) { return r.success && !r.events.empty(); })
        .means("The latest \"ended\" of the events, in milliseconds since 1970 (UTC); 0 when none has ended. "
               "Written with \"started\"."),
    notReadField("events", &TimelineReport::events)
        .writtenWhen([](const TimelineReport& r) { return r.success && !r.fromSql; })
        .means("The events in the query's order. Written on success of a filtered query (no \"sql\")."),
    notReadField("records", &TimelineReport::records)
        .writtenWhen([](const TimelineReport& r) { return r.success && r.fromSql; })
        .means("One object per row of an \"sql\" query: each column's name with its value as text (\"\" for "
               "NULL). Written on success of an \"sql\" query."),
    notReadField("execMs", &TimelineReport::execMs)
        .means("How long the query ran, in milliseconds."));
// clang-format on

}  // namespace

// Neither audio field has a condition of its own. Whether an event shows its audio at all is
// decided one level up, by withAudio.
void to_json(nlohmann::json& target, const TimelineEventAudio& record) {
    kTimelineEventAudioSchema.write(target, record);
}

// Goes by the table's conditions alone and does not compare members with each other: a record with
// inProgress true and a non-zero `ended` shows both keys.
void to_json(nlohmann::json& target, const TimelineEventRecord& record) {
    kTimelineEventSchema.write(target, record);
}

void describeTimelineRecords(RecordCatalog& catalog) {
    // The catalog name differs from the class name TimelineEventRecord. The description of the
    // audio below refers to the event by the catalog name, so the two change together.
    kTimelineEventSchema.describeTo(
        catalog, "TimelineEvent",
        "One event of a group's timeline: a talk spurt sent or received, or a note the host added. The json of "
        "onGroupTimelineEventStarted, onGroupTimelineEventUpdated (a received spurt's talker details changed) "
        "and onGroupTimelineEventEnded (once the event is stored, or with \"failed\" when it could not be), and "
        "each element of a TimelineReport's \"events\". The event's file carries it as {\"ondrixEvent\": "
        "{...}}.");
    kTimelineEventAudioSchema.describeTo(catalog, "TimelineEventAudio", "The \"audio\" of a TimelineEvent.");
    // The 5 s and 16 MiB are plain text, with no assertion to tie them to constants as the type
    // and direction numbers have, so they are changed by hand when the limits change.
    kTimelineReportSchema.describeTo(
        catalog, "TimelineReport",
        "The json of onGroupTimelineReport: the answer to ondrixQueryGroupTimeline, keys in ascending order. A "
        "query refused or failed (a database error, or past its limits of 5 s and 16 MiB) is answered this way "
        "too, with \"success\" false; onGroupTimelineReportFailed (no json) means the group is missing or keeps "
        "no timeline.");
}

}  // namespace ConfigurationObjects
