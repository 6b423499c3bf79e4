// A group's error counters, sent to the host in wrapped form when asked for
// and when the group counts an error. A report record: written only, never
// read. Every counter counts since the group last joined and is written as an
// unsigned number.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class GroupHealthReport : public ConfigurationObjectBase {
public:
    // Empties `id` and sets every counter to 0.
    void clear();
    // {"groupHealthReport":{...}}; "{}" when writing fails.
    std::string serializeWrapped(int indent) const;

    std::string id;
    // When the most recent counted error happened, monotonic ms.
    std::uint64_t lastErrorTs = 0;
    std::uint64_t decryptionErrors = 0;
    // Nothing counts into it: kept at 0.
    std::uint64_t encryptionErrors = 0;
    // Received payload types without a decoder.
    std::uint64_t unsupportDecoderErrors = 0;
    std::uint64_t decoderFailures = 0;
    std::uint64_t decoderStartFailures = 0;
    std::uint64_t inboundRtpPacketAllocationFailures = 0;
    std::uint64_t inboundRtpPacketLoadFailures = 0;
    std::uint64_t latePacketsDiscarded = 0;
    std::uint64_t jitterBufferInsertionFailures = 0;
    std::uint64_t presenceDeserializationFailures = 0;
    std::uint64_t notRtpErrors = 0;
    std::uint64_t generalErrors = 0;
    std::uint64_t inboundRtpProcessorAllocationFailures = 0;
    // Received datagrams dropped because too many were already waiting to
    // be processed.
    std::uint64_t inboundPacketsDroppedBacklog = 0;
    // Received data, timeline, talker start and end, and node discovery,
    // rediscovery and departure notifications of this group dropped
    // because too many waited for the host's callbacks.
    std::uint64_t hostNotificationsDropped = 0;
};

void to_json(nlohmann::json& target, const GroupHealthReport& record);

}  // namespace ConfigurationObjects
