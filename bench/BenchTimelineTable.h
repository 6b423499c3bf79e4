// The engine's `timeline_events` table and its index, for benchmark programs
// that put the timeline parts together without the engine.
#pragma once

namespace bench {

inline constexpr const char* kCreateTimelineTable =
    "CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT NULL, "
    "type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT NULL, ts_ended "
    "DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, "
    "rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_timeline_events_gts ON timeline_events(group_id, ts_started);";

}  // namespace bench
