// The texts of a group's timeline as the host gets them: one event
// (TimelineEventRecord, with its audio in TimelineEventAudio), and the
// numbers of an event's "type" and "direction", which a query's "onlyType"
// and "onlyDirection" select. Report records: written only, never read. The
// timeline writes every event it reports or stores through
// TimelineEventRecord (only the description it makes up for a WAVE file
// that carries none is written by hand); it streams a query's report
// straight into its text, and the report's table (in TimelineRecords.cpp,
// for docs/records.md) is checked against real reports by the timeline's
// tests.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"
#include "config/JsonValue.h"

namespace ConfigurationObjects {

// An event's "type". The meanings in TimelineRecords.cpp and
// TimelineQueryParameters.cpp name these numbers.
enum TimelineEventType : std::uint32_t {
    kTimelineTalkSpurt = 1,
    kTimelineHostNote = 3,
};

// An event's "direction".
enum TimelineEventDirection : std::int32_t {
    kTimelineFromHost = 0,
    kTimelineReceived = 1,
    kTimelineSent = 2,
    // A WAVE file found in a timeline folder without an event in it,
    // described from the file when the database is rebuilt.
    kTimelineUndescribedFile = 4,
};

// The "audio" of an event whose talk spurt was recorded.
class TimelineEventAudio : public ConfigurationObjectBase {
public:
    double ms = 0;
    std::uint64_t samples = 0;
};

class TimelineEventRecord : public ConfigurationObjectBase {
public:
    std::string id;
    std::uint32_t type = 0;
    // Milliseconds since 1970 (UTC); `ended` 0 (not written) while not ended.
    std::uint64_t started = 0;
    std::uint64_t ended = 0;
    // Each written only when true.
    bool inProgress = false;
    bool archived = false;
    // Written only when not empty, like blobAttachment.
    std::string uri;

    // The members below are written only with their flag set.
    std::int32_t direction = 0;
    bool withDirection = false;
    std::string thisNodeId;
    bool withThisNodeId = false;
    std::string groupId;
    bool withGroupId = false;
    std::string groupName;
    bool withGroupName = false;
    std::string alias;
    bool withAlias = false;
    std::string nodeId;
    bool withNodeId = false;
    std::uint16_t rxTxFlags = 0;
    bool withRxTxFlags = false;
    std::uint16_t rxTxPriority = 0;
    bool withRxTxPriority = false;
    std::uint16_t rxTxSubchannelTag = 0;
    bool withRxTxSubchannelTag = false;
    std::uint32_t txId = 0;
    bool withTxId = false;
    TimelineEventAudio audio;
    bool withAudio = false;
    JsonValue jsonAttachment;
    bool withJsonAttachment = false;

    // Upper-case hexadecimal.
    std::string blobAttachment;

    // Written only in the end report of an event that could not be stored:
    // `failed` true and why.
    bool failed = false;
    std::string errorMessage;
};

void to_json(nlohmann::json& target, const TimelineEventAudio& record);
void to_json(nlohmann::json& target, const TimelineEventRecord& record);

}  // namespace ConfigurationObjects
