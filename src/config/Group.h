// The group definition: the JSON text a host hands the engine to create or
// reconfigure a talk group, and that discovery writes for the groups it finds.
// The group object keeps its own copy and reads every setting from it.
//
// Only "type" (a number) and "id" (a text) are required: when either is
// missing or of another kind, deserialize is false and the engine refuses the
// group. Every other key fails alone, giving its member the default or the
// cleared value. Group texts carry secrets ("cryptoPassword", relay keys): log
// them only through config/Redaction.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/DiagnosticsRecords.h"
#include "config/NetworkAddress.h"
#include "config/PresenceDescriptor.h"
#include "config/RtpProfile.h"
#include "config/TransmissionRecords.h"
#include "config/TxAudio.h"
#include "config/Veskapoint.h"

namespace ConfigurationObjects {

enum GroupType : std::int32_t {
    gtNone = 0,
    // Push-to-talk speech, blobs, RTP payloads.
    gtAudio = 1,
    // Exchange of presence descriptors (and blobs).
    gtPresence = 2,
    // Opaque application payloads.
    gtRaw = 3,
};

// How an audio group transmits the audio a bridge brings into it. In modes
// other than bomMultistream a group with bridged peers refuses a transmission
// of its own.
enum BridgeOutputMode : std::int32_t {
    // Bridged audio is not re-encoded; the transmitter refuses it.
    bomRaw = 0,
    // Each bridged talker is re-encoded and sent as a stream of its own.
    bomMultistream = 1,
    // Bridged audio is mixed into one stream whose header-extension values
    // come from "mixedStreamTxParams".
    bomMixedStream = 2,
};

// The alias a group gives a received talker whose alias is empty or sixteen
// spaces. Any other value gives none.
enum InboundAliasGenerationPolicy : std::int32_t {
    // The group's "anonymousAlias" (first 16 characters), when not empty.
    iagpAnonymousAlias = 0,
    // "SSRC" and the talker's SSRC as twelve upper-case hex digits.
    iagpSsrcAlias = 1,
};

class GroupBridgeTargetOutputDetail : public ConfigurationObjectBase {
public:
    // The constructed values; `documenting` stays false.
    void initForDocumenting() override;

    BridgeOutputMode mode = bomRaw;
    AdvancedTxParams mixedStreamTxParams;
};

class GroupDefaultAudioPriority : public ConfigurationObjectBase {
public:
    // The constructed values; `documenting` stays false.
    void initForDocumenting() override;

    // Priority of a transmission whose own parameters give 0.
    std::uint8_t tx = 0;
    // When not 0, given to a newly heard talker.
    std::uint8_t rx = 0;
};

// An extra receive and transmit connection whose talkers get a fixed priority,
// opened when "rx" holds a numeric address and the application transport is
// off. "rx" and "tx" are required: without either the translation keeps empty
// addresses and priority 0, and the rest of the group reads normally.
class GroupPriorityTranslation : public ConfigurationObjectBase {
public:
    NetworkAddress rx;
    NetworkAddress tx;
    std::int32_t priority = 0;
};

// The group's datagram transport.
class GroupAppTransport : public ConfigurationObjectBase {
public:
    // Only the main connection is opened (no RTCP presence, no priority
    // translation); an id of "blackhole" (any case) opens none.
    bool enabled = false;
    // Host-registered transport, matched without regard to case; empty: UDP.
    std::string id;
};

class GroupTimeline : public ConfigurationObjectBase {
public:
    bool enabled = true;
    // Longest audio kept for one timeline event, ms.
    std::int32_t maxAudioTimeMs = 30000;
    bool recordAudio = true;
};

// Written with every key always, plus:
//  - "_attached" (the base's `attached`) when it is not null; read last, when
//    present, whatever its value, and kept by clear();
//  - "rtpProfile" when the definition last read carried it
//    (rtpProfileSpecified) or the record is documenting;
//  - the relay servers: "veskapointCluster" when its own list is not empty,
//    otherwise "veskapoints" when that list is not empty; both when
//    documenting.
class Group : public ConfigurationObjectBase {
public:
    // Every member, nested records included, to its constructed value;
    // rtpProfileSpecified false. `attached` and `documenting` stay.
    void clear();
    // False for a null, empty or unparsable text (record untouched), and when
    // "type" or "id" is missing or of the wrong kind (the record keeps what
    // was read before it).
    bool deserialize(const char* text) { return deserializeAs<Group>(text); }
    // Compact text for indent < 0; "{}" on failure (a text that is not UTF-8).
    std::string serialize(int indent) const { return serializeAs<Group>(indent); }

    GroupType type = gtNone;
    GroupBridgeTargetOutputDetail bridgeTargetOutputDetail;
    GroupDefaultAudioPriority defaultAudioPriority;
    std::string id;
    std::string name;
    std::string spokenName;
    // Interface given to each of the group's datagram connections.
    std::string interfaceName;
    // Receive and transmit address; a relay group registers both with its
    // relay stream.
    NetworkAddress rx;
    NetworkAddress tx;
    NetworkTxOptions txOptions;
    TxAudio txAudio;
    Presence presence;
    // Hex text the group's media key is derived from; empty: no encryption.
    std::string cryptoPassword;
    // With a cryptoPassword, also a pool of initialisation vectors derived
    // from it.
    bool lbCrypto = false;
    // Relay servers as a plain list; the engine builds a cluster from it with
    // the policy's strategy, and refuses a group that also has a cluster list.
    std::vector<Veskapoint> veskapoints;
    VeskapointCluster veskapointCluster;
    Audio audio;
    GroupTimeline timeline;
    // This node's alias in the group.
    std::string alias;
    // true: joining does not advertise the group through discovery.
    bool blockAdvertising = false;
    // Where the definition came from; carried, not interpreted.
    std::string source;
    // Longest reception, s; carried.
    std::int32_t maxRxSecs = 0;
    // On joining, fail over to multicast multicastFailoverSecs later.
    bool enableMulticastFailover = false;
    std::int32_t multicastFailoverSecs = 10;
    // Extra receive connection for RTCP presence, opened when the address is
    // numeric and the application transport is off.
    NetworkAddress rtcpPresenceRx;
    std::vector<std::string> presenceGroupAffinities;
    // No per-packet sent / send-failed / received events.
    bool disablePacketEvents = false;
    // RTP payload type of RFC 4733 events on an audio group; 0: none.
    std::int32_t rfc4733RtpPayloadId = 0;
    std::vector<RtpPayloadTypeTranslation> inboundRtpPayloadTypeTranslations;
    GroupPriorityTranslation priorityTranslation;
    std::int32_t stickyTidHangSecs = 10;
    // Alias of talkers that send none, under iagpAnonymousAlias.
    std::string anonymousAlias;
    GroupAppTransport appTransport;
    // Process received packets carrying this group's own transmit SSRC.
    bool allowLoopback = false;
    // Meaningful when rtpProfileSpecified; otherwise the engine core puts the
    // policy's profile here, leaving the flag false.
    RtpProfile rtpProfile;
    RangerPackets rangerPackets;
    // Not JSON: the definition last read carried "rtpProfile". Copied with
    // the record.
    bool rtpProfileSpecified = false;
    TransportImpairment txImpairment;
    TransportImpairment rxImpairment;
    std::vector<std::uint16_t> specializerAffinities;
    // Handed to each relay link when the group registers its stream.
    std::uint32_t securityLevel = 0;
    // Talkers whose traffic the group ignores.
    std::vector<Source> ignoreSources;
    std::string languageCode;
    std::string synVoice;
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    // RTP payload type that marks a blob carried in RTP.
    std::uint16_t blobRtpPayloadType = 66;
    InboundAliasGenerationPolicy inboundAliasGenerationPolicy = iagpAnonymousAlias;
    AudioGate gateIn;
    // An audio group drops every received packet that is not a blob.
    bool ignoreAudioTraffic = false;
};

// Why Group::deserialize refused `text`, told without any of its bytes:
// "<n> bytes, <why>", where <why> is the JSON fault (describeJsonParseFailure)
// or, for JSON, "\"type\" (a number) or \"id\" (a text) is missing".
std::string describeGroupTextFault(std::string_view text);

void from_json(const nlohmann::json& source, GroupBridgeTargetOutputDetail& record);
void to_json(nlohmann::json& target, const GroupBridgeTargetOutputDetail& record);
void from_json(const nlohmann::json& source, GroupDefaultAudioPriority& record);
void to_json(nlohmann::json& target, const GroupDefaultAudioPriority& record);
void from_json(const nlohmann::json& source, GroupPriorityTranslation& record);
void to_json(nlohmann::json& target, const GroupPriorityTranslation& record);
void from_json(const nlohmann::json& source, GroupAppTransport& record);
void to_json(nlohmann::json& target, const GroupAppTransport& record);
void from_json(const nlohmann::json& source, GroupTimeline& record);
void to_json(nlohmann::json& target, const GroupTimeline& record);
void from_json(const nlohmann::json& source, Group& record);
void to_json(nlohmann::json& target, const Group& record);

}  // namespace ConfigurationObjects
