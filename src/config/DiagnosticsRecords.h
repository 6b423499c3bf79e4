// Diagnosis and test settings of a group's traffic: packet capture to a file
// (PacketCapturer, group keys "rxCapture" and "txCapture"), test impairment of
// a direction (TransportImpairment, "txImpairment" and "rxImpairment"), and
// ranger packets sent ahead of the next packet after a silence
// (RangerPackets, "rangerPackets"). Read and written only inside the group
// definition; each reader resets its record and reads every key as optional.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Capture of one direction's packets. The group names the file from the data
// folder, the group identifier and `filePrefix`; the record does not check
// the prefix.
class PacketCapturer : public ConfigurationObjectBase {
public:
    bool enabled = false;
    // Size limit of the capture file, MB.
    std::uint32_t maxMb = 10;
    std::string filePrefix;
};

// Loss, jitter and errors added to one direction, for tests. Values below 0
// count as 0 where the group applies them.
class TransportImpairment : public ConfigurationObjectBase {
public:
    // Largest random delay added to a packet, ms.
    std::int32_t jitterMs = 0;
    std::int32_t lossPercentage = 0;
    std::int32_t errorPercentage = 0;
};

// After `hangTimerSecs` without sending, the group sends `count` ranger
// packets before its next packet. A group definition without "rangerPackets"
// keeps hangTimerSecs -1 (never), while "rangerPackets": {} reads 11.
class RangerPackets : public ConfigurationObjectBase {
public:
    // No sample values; the record does not enter documenting mode either.
    void initForDocumenting() override {}

    // Below 1: never.
    std::int32_t hangTimerSecs = -1;
    // Below 1: none.
    std::int32_t count = 5;
};

void from_json(const nlohmann::json& source, PacketCapturer& record);
void to_json(nlohmann::json& target, const PacketCapturer& record);
void from_json(const nlohmann::json& source, TransportImpairment& record);
void to_json(nlohmann::json& target, const TransportImpairment& record);
void from_json(const nlohmann::json& source, RangerPackets& record);
void to_json(nlohmann::json& target, const RangerPackets& record);

}  // namespace ConfigurationObjects
