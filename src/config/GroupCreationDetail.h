// The outcome of creating a group, creating a bridge and reconfiguring a
// group, sent to the host in wrapped form with the matching success or failure
// event. Three report records with the same two members and one writer:
// written only, never read.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class GroupCreationDetail : public ConfigurationObjectBase {
public:
    // Values of `status`.
    static constexpr std::int32_t kCreated = 1;
    // Its encoder cannot be created, or its bridge mixing encoder cannot start.
    static constexpr std::int32_t kConfigurationFailed = 0;
    static constexpr std::int32_t kEmptyText = -1;
    // Both "veskapoints" and "veskapointCluster" given.
    static constexpr std::int32_t kRelayServersAndCluster = -2;
    static constexpr std::int32_t kAlreadyExists = -3;
    static constexpr std::int32_t kUnreadable = -5;
    static constexpr std::int32_t kEncryptionFailed = -6;
    static constexpr std::int32_t kNoAudioOutput = -8;
    static constexpr std::int32_t kEncoderNotSupported = -9;
    static constexpr std::int32_t kInvalidAppTransport = -11;
    static constexpr std::int32_t kInputDeviceNotRegistered = -12;
    static constexpr std::int32_t kOutputDeviceNotRegistered = -13;

    // {"groupCreationDetail":{...}}; "{}" when writing fails.
    std::string serializeWrapped(int indent) const;

    // Empty when the configuration text was empty or unreadable.
    std::string id;
    std::int32_t status = 0;
};

class BridgeCreationDetail : public ConfigurationObjectBase {
public:
    // Values of `status`.
    static constexpr std::int32_t kCreated = 1;
    static constexpr std::int32_t kEmptyText = -1;
    static constexpr std::int32_t kAlreadyExists = -3;
    static constexpr std::int32_t kUnreadable = -5;
    static constexpr std::int32_t kTooFewGroups = -6;
    static constexpr std::int32_t kTooManyGroups = -7;
    // Compared without regard to case.
    static constexpr std::int32_t kGroupNamedTwice = -8;
    static constexpr std::int32_t kWouldCloseLoop = -9;

    // {"bridgeCreationDetail":{...}}; "{}" when writing fails.
    std::string serializeWrapped(int indent) const;

    // Empty when the configuration text was empty or unreadable.
    std::string id;
    std::int32_t status = 0;
};

class GroupReconfigurationDetail : public ConfigurationObjectBase {
public:
    // Values of `status`.
    static constexpr std::int32_t kReconfigured = 1;
    static constexpr std::int32_t kUnreadable = -3;
    static constexpr std::int32_t kNoAudioOutput = -5;
    static constexpr std::int32_t kGroupNotFound = -6;
    static constexpr std::int32_t kInputChangeWhileTransmitting = -7;
    static constexpr std::int32_t kAudioDisabled = -8;
    static constexpr std::int32_t kNotAudioGroup = -9;

    // {"groupReconfigurationDetail":{...}}; "{}" when writing fails.
    std::string serializeWrapped(int indent) const;

    // The group's identifier as the host gave it.
    std::string id;
    std::int32_t status = 0;
};

void to_json(nlohmann::json& target, const GroupCreationDetail& record);
void to_json(nlohmann::json& target, const BridgeCreationDetail& record);
void to_json(nlohmann::json& target, const GroupReconfigurationDetail& record);

}  // namespace ConfigurationObjects
