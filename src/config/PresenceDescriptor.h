// Presence: a group's presence settings (Presence, group key "presence") and
// the descriptor nodes of a presence group exchange to say who they are
// (PresenceDescriptor), with its parts: per-group aliases
// (PresenceDescriptorGroupItem), location, connectivity and power.
//
// The descriptor comes from the host as text, travels on the network as
// compact text and reaches the host again for every node discovered. Location,
// Connectivity and Power write nothing (their JSON value stays null) unless
// they hold a value, so a descriptor carries "location": null and the like.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/Identity.h"

namespace ConfigurationObjects {

// Format of the presence data; no value is named. An enumeration so that a
// JSON boolean is refused.
enum PresenceFormat : std::int32_t {};

// How often, and whether, the node sends its descriptor. The constructed
// format is 0 but the reader's default is 1: a group without "presence" keeps
// 0, while "presence": {} reads 1.
class Presence : public ConfigurationObjectBase {
public:
    PresenceFormat format{};
    // Base interval between two sent descriptors, s; the group adds a second
    // per full 50 nodes it knows and a random part below a second.
    std::int32_t intervalSecs = 30;
    // Receive descriptors, never send one.
    bool listenOnly = false;
    // Least time between two sent descriptors, s.
    std::int32_t minIntervalSecs = 5;
    // A change of the descriptor does not bring the next send forward.
    bool reduceImmediacy = false;
};

// The node's alias and status in one group.
class PresenceDescriptorGroupItem : public ConfigurationObjectBase {
public:
    // Sample values; `documenting` stays false.
    void initForDocumenting() override;

    std::string groupId;
    std::string alias;
    std::uint16_t status = 0;
};

// Where the node is. kMissing (compared as that exact double) marks a value
// not given. Written only when both latitude and longitude are given, and then
// without the members that are missing (ts 0 counts as missing). Reading
// requires "latitude" and "longitude" as numbers: a missing one ends the read
// where it stands, leaving the location unwritten.
class Location : public ConfigurationObjectBase {
public:
    static constexpr double kMissing = -999.999;

    // Sample values; `documenting` stays false.
    void initForDocumenting() override;

    // When the position was taken, s since 1970 UTC; 0: not given.
    std::uint32_t ts = 0;
    double latitude = kMissing;
    double longitude = kMissing;
    double altitude = kMissing;
    double direction = kMissing;
    double speed = kMissing;
};

// The node's network connectivity; written only when `type` is not 0 (none
// known), then with all three members.
class Connectivity : public ConfigurationObjectBase {
public:
    // Sample values (1, 2, 3); `documenting` stays false.
    void initForDocumenting() override;

    std::int32_t type = 0;
    std::int32_t strength = 0;
    std::int32_t rating = 0;
};

// The node's power supply; written only when all three members are non-zero.
class Power : public ConfigurationObjectBase {
public:
    // No sample values; the record does not enter documenting mode either.
    void initForDocumenting() override {}

    std::int32_t source = 0;
    std::int32_t state = 0;
    std::int32_t level = 0;
};

// The descriptor of one node. Every key is read if present and none is
// required, so deserialize fails only on a text that does not parse.
class PresenceDescriptor : public ConfigurationObjectBase {
public:
    // clear(), then sample values in every member ("self" true, a power that
    // writes null); `documenting` stays false.
    void initForDocumenting() override;

    // Every member to its constructed value, the identity by its own clear().
    void clear();
    // False for a null, empty or unparsable text (record untouched).
    bool deserialize(const char* text) { return deserializeAs<PresenceDescriptor>(text); }
    // Compact text for indent < 0; "{}" on failure (a text that is not UTF-8).
    std::string serialize(int indent) const { return serializeAs<PresenceDescriptor>(indent); }

    // Marks the node's own descriptor in what the engine reports to the host;
    // written only when true. A descriptor sent on the network never has it.
    bool self = false;
    // When the descriptor was sent, s since 1970 UTC; set by the group.
    std::uint32_t ts = 0;
    // When the sender's next descriptor is due, same unit; 0: not announced.
    std::uint32_t nextUpdate = 0;
    Identity identity;
    std::string comment;
    // Passed on unchanged.
    std::uint32_t disposition = 0;
    // One element per group identifier.
    std::vector<PresenceDescriptorGroupItem> groupAliases;
    Location location;
    // Application text passed on unchanged.
    std::string custom;
    // Asks every receiver to answer with its own descriptor; the group sets it
    // on its first send only.
    bool announceOnReceive = false;
    Connectivity connectivity;
    Power power;
};

void from_json(const nlohmann::json& source, Presence& record);
void to_json(nlohmann::json& target, const Presence& record);
void from_json(const nlohmann::json& source, PresenceDescriptorGroupItem& record);
void to_json(nlohmann::json& target, const PresenceDescriptorGroupItem& record);
void from_json(const nlohmann::json& source, Location& record);
void to_json(nlohmann::json& target, const Location& record);
void from_json(const nlohmann::json& source, Connectivity& record);
void to_json(nlohmann::json& target, const Connectivity& record);
void from_json(const nlohmann::json& source, Power& record);
void to_json(nlohmann::json& target, const Power& record);
void from_json(const nlohmann::json& source, PresenceDescriptor& record);
void to_json(nlohmann::json& target, const PresenceDescriptor& record);

}  // namespace ConfigurationObjects
