// TimelineRow: the values of one `timeline_events` row, as an event's save
// and the table's rebuild write them.
//
// Columns and values: event_id (id), group_id ("groupId" value, present or
// not), type, direction ("direction" value), this_node_id ("thisNodeId"
// value), ts_started and ts_ended (ms since 1970), in_progress (0/1),
// file_uri (uri), node_id and alias (their values when present, else ""),
// rxtx_flags, metadata (the text written to the event's file: a JSON file's
// whole text, or a WAVE file's wrapped event JSON), archived (0/1), tx_id.
// A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "timeline/DbUtils.h"

struct sqlite3;

class TimelineEvent;

struct TimelineRow {
    // Replaces the row of the same event id (an event saved again).
    static constexpr const char* kInsertOrReplace =
        "INSERT OR REPLACE INTO timeline_events         (event_id, group_id, type, direction, this_node_id, "
        "ts_started, ts_ended, in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id)  "
        "VALUES (?1,       ?2,       ?3,   ?4,        ?5,           ?6,         ?7,       ?8,          ?9,       "
        "?10,     ?11,   ?12,        ?13,      ?14,      ?15)";
    // Fails on an event id already in the table (two files of one event).
    static constexpr const char* kInsert =
        "INSERT INTO timeline_events         (event_id, group_id, type, direction, this_node_id, ts_started, "
        "ts_ended, in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id)  VALUES (?1,       "
        "?2,       ?3,   ?4,        ?5,           ?6,         ?7,       ?8,          ?9,       ?10,     ?11,   ?12,  "
        "      ?13,      ?14,      ?15)";

    // Deletes the row of event ?1, if any.
    static constexpr const char* kDelete = "DELETE FROM timeline_events WHERE event_id = ?1;";

    static TimelineRow fromEvent(const TimelineEvent& event, std::string metadata);

    // Binds the 15 parameters of either statement. The metadata is bound in
    // place, without a copy: the row must stay as it is until the statement
    // has been stepped, and the statement must be bound again (or cleared)
    // before it is stepped once the row is gone. The first failing binder's
    // SQLite result code, or SQLITE_OK.
    int bind(DbUtils::Statement& statement) const;

    // Prepares, binds and steps kInsertOrReplace on `database`: SQLITE_DONE
    // when written, otherwise the first failing call's result code.
    int write(sqlite3* database) const;
    // Deletes the row of `eventId`, if any: SQLITE_DONE, or the failing
    // call's result code.
    static int erase(sqlite3* database, const std::string& eventId);

    // About how many bytes of the database the row takes: its values, the
    // pages their overflow fills, and its index entries (not the pages a
    // split of a full page adds).
    std::uint64_t storedBytes(std::uint64_t pageSize) const;

    std::string eventId;
    std::string groupId;
    std::int32_t type = 0;
    std::int32_t direction = 0;
    std::string thisNodeId;
    std::int64_t started = 0;
    std::int64_t ended = 0;
    std::int32_t inProgress = 0;
    std::string uri;
    std::string nodeId;
    std::string alias;
    std::int32_t rxTxFlags = 0;
    std::string metadata;
    std::int32_t archived = 0;
    std::int32_t txId = 0;
};
