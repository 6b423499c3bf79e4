// The outcome of a request to begin or end a transmission, and the end of a
// transmission, sent to the host in wrapped form with the TX events. A report
// record: written only, never read.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class GroupTxDetail : public ConfigurationObjectBase {
public:
    // Values of `status`.
    static constexpr std::int32_t kStarted = 1;
    static constexpr std::int32_t kEnded = 2;
    static constexpr std::int32_t kNotAudioGroup = -1;
    static constexpr std::int32_t kNotJoined = -2;
    static constexpr std::int32_t kNotConnected = -3;
    // Reported with the TX-started event; localPriority and txId describe the
    // transmission under way.
    static constexpr std::int32_t kAlreadyTransmitting = -4;
    // Invalid TX parameters, or a receive-mute alias specializer asked for
    // without an alias or a specializer.
    static constexpr std::int32_t kInvalidParameters = -5;
    // A transmitter with precedence exists, or took over during transmission;
    // `remotePriority` is written.
    static constexpr std::int32_t kPriorityTooLow = -6;
    // Another talker is or soon will be active, or the receive hang time runs;
    // `nonFdxMsHangRemaining` is written.
    static constexpr std::int32_t kOthersActive = -7;
    static constexpr std::int32_t kAudioSourceUnavailable = -8;
    static constexpr std::int32_t kGroupNotFound = -9;
    static constexpr std::int32_t kAudioSourceFailedToStart = -10;
    static constexpr std::int32_t kBridgedNotMultistream = -11;
    static constexpr std::int32_t kGroupBecameBridged = -12;
    static constexpr std::int32_t kReBeginWithoutTx = -13;

    // {"groupTxDetail":{...}}; "{}" when writing fails.
    std::string serializeWrapped(int indent) const;

    std::string id;
    std::int32_t status = 0;
    // This node's transmit priority; 0 when a begin failed before its
    // parameters were read.
    std::int32_t localPriority = 0;
    // The priority of the transmitter with precedence (status kPriorityTooLow).
    std::int32_t remotePriority = 0;
    // Milliseconds left of the receive hang time (status kOthersActive); 0 when
    // another talker is or soon will be active.
    std::int32_t nonFdxMsHangRemaining = 0;
    // The transmission's identifier; 0 when a begin failed before its
    // parameters were read.
    std::uint32_t txId = 0;
};

void to_json(nlohmann::json& target, const GroupTxDetail& record);

}  // namespace ConfigurationObjects
