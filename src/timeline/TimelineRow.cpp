/*
 * Turns a timeline event into the values of one database row, writes or deletes that row, and
 * estimates the space it takes. An event is first flattened by fromEvent; write then prepares a
 * statement, lets bind fill it and steps it. Results are SQLite codes, and each step runs only if
 * the one before gave SQLITE_OK.
 */
#include "timeline/TimelineRow.h"

#include <sqlite3.h>

#include <utility>

#include "timeline/TimelineEvent.h"

// The metadata comes from the caller, not the event, and is moved in, so a large text isn't copied
// here.
TimelineRow TimelineRow::fromEvent(const TimelineEvent& event, std::string metadata) {
    TimelineRow row;
    row.eventId = event.id;
    row.groupId = event.groupId.value;
    row.type = static_cast<std::int32_t>(event.type);
    row.direction = event.direction.value;
    row.thisNodeId = event.thisNodeId.value;
    row.started = static_cast<std::int64_t>(event.started);
    row.ended = static_cast<std::int64_t>(event.ended);
    row.inProgress = event.inProgress ? 1 : 0;
    row.uri = event.uri;
    // An absent value and a present empty one give the same row.
    row.nodeId = event.nodeId.present ? event.nodeId.value : std::string();
    row.alias = event.alias.present ? event.alias.value : std::string();
    row.rxTxFlags = event.rxTxFlags.value;
    row.metadata = std::move(metadata);
    row.archived = event.archived ? 1 : 0;
    row.txId = static_cast<std::int32_t>(event.txId.value);
    return row;
}

int TimelineRow::bind(DbUtils::Statement& statement) const {
    int result = SQLITE_OK;
    // Keeps the first failure only. Later binders still run, but their codes can't replace it.
    auto check = [&result](int code) {
        if (result == SQLITE_OK) {
            result = code;
        }
    };
    check(statement.bindText(1, eventId));
    check(statement.bindText(2, groupId));
    check(statement.bindInt(3, type));
    check(statement.bindInt(4, direction));
    check(statement.bindText(5, thisNodeId));
    check(statement.bindInt64(6, started));
    check(statement.bindInt64(7, ended));
    check(statement.bindInt(8, inProgress));
    check(statement.bindText(9, uri));
    check(statement.bindText(10, nodeId));
    check(statement.bindText(11, alias));
    check(statement.bindInt(12, rxTxFlags));
    // The row's one large value is bound where it is, not copied: SQLite
    // copies it once more only into the record it stores.
    check(sqlite3_bind_text64(statement.get(), 13, metadata.data(), metadata.size(), SQLITE_STATIC, SQLITE_UTF8));
    check(statement.bindInt(14, archived));
    check(statement.bindInt(15, txId));
    return result;
}

// The local statement ends before the row can, which keeps bind's rule about metadata bound in
// place.
int TimelineRow::write(sqlite3* database) const {
    DbUtils::Statement statement;
    int result = statement.prepare(database, kInsertOrReplace);
    if (result == SQLITE_OK) {
        result = bind(statement);
    }
    if (result == SQLITE_OK) {
        result = statement.step();
    }
    return result;
}

// Deleting an id that has no row also ends in SQLITE_DONE.
int TimelineRow::erase(sqlite3* database, const std::string& eventId) {
    DbUtils::Statement statement;
    int result = statement.prepare(database, kDelete);
    if (result == SQLITE_OK) {
        result = statement.bindText(1, eventId);
    }
    if (result == SQLITE_OK) {
        result = statement.step();
    }
    return result;
}

std::uint64_t TimelineRow::storedBytes(std::uint64_t pageSize) const {
    // Numbers and the record's header.
    constexpr std::uint64_t kFixedBytes = 128;
    const std::uint64_t texts = eventId.size() + groupId.size() + thisNodeId.size() + uri.size() + nodeId.size() +
                                alias.size() + metadata.size();
    // The twelve indexes copy the key columns (ids, alias) and numbers.
    const std::uint64_t indexed = 2 * (eventId.size() + groupId.size() + nodeId.size() + alias.size()) + 64;
    // Keeps the divisor below from being zero or wrapping around.
    if (pageSize <= 4) {
        return texts + kFixedBytes + indexed;
    }
    // An overflow page carries its page less a 4-byte link.
    const std::uint64_t record = texts + kFixedBytes;
    // Rounds up: with 4096-byte pages a 5000-byte record gives 9091 / 4092 = 2 pages, counted as
    // 8192 bytes.
    const std::uint64_t pages = (record + pageSize - 5) / (pageSize - 4);
    return pages * pageSize + indexed;
}
