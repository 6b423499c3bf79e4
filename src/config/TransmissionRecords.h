// What a node sends or receives on a group beside plain speech: the
// parameters of one transmission (AdvancedTxParams), the header of a blob
// (BlobInfo) with its optional RTP header (RtpHeader), received RFC 4733
// events (Rfc4733Event), and two list elements of the group definition:
// ignored talkers (Source) and inbound payload type translations
// (RtpPayloadTypeTranslation).
//
// No key here is required: a value of the wrong kind gives the member its
// reader default, so deserialize fails only on a text that does not parse.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"
#include "config/TxAudio.h"

namespace ConfigurationObjects {

// The parameters of one transmission, given by the host as text to the
// begin-transmission call, and the header-extension values of a group's mixed
// bridge stream. Every number is written as an unsigned integer.
class AdvancedTxParams : public ConfigurationObjectBase {
public:
    // No sample values; the record does not enter documenting mode either.
    void initForDocumenting() override {}

    // False for a null, empty or unparsable text (record untouched).
    bool deserialize(const char* text) { return deserializeAs<AdvancedTxParams>(text); }
    // Compact text for indent < 0; "{}" on failure (a text that is not UTF-8).
    std::string serialize(int indent) const { return serializeAs<AdvancedTxParams>(indent); }

    // Flag bits carried in the group's RTP header extension.
    std::uint16_t flags = 0;
    // Compared with other talkers' priorities; the higher one prevails.
    std::uint8_t priority = 0;
    std::uint16_t subchannelTag = 0;
    // Carry the node identifier in the header extension.
    bool includeNodeId = false;
    // Talker alias sent with the transmission.
    std::string alias;
    // Begin the transmission muted.
    bool muted = false;
    std::uint32_t txId = 0;
    // A file to play instead of the microphone.
    TxAudioUri audioUri;
    // Sent together with the alias.
    std::uint16_t aliasSpecializer = 0;
    // Ask receivers to mute reception for the alias specializer; the group
    // refuses it without a specializer or an alias.
    bool receiverRxMuteForAliasSpecializer = false;
    // Change the transmission in progress instead of beginning one.
    bool reBegin = false;
};

// The fixed fields of an RTP header. A pt of -1 means "no header": the writer
// then leaves its JSON value null (serialize gives "null"); any other pt writes
// all five keys.
class RtpHeader : public ConfigurationObjectBase {
public:
    static constexpr std::int32_t kNoHeader = -1;

    // Sample values (pt 0, seq 123, ssrc 12345678, ts 87654321); `documenting`
    // stays false.
    void initForDocumenting() override;

    // False for a null, empty or unparsable text (record untouched).
    bool deserialize(const char* text) { return deserializeAs<RtpHeader>(text); }
    std::string serialize(int indent) const { return serializeAs<RtpHeader>(indent); }

    std::int32_t pt = kNoHeader;
    bool marker = false;
    std::uint16_t seq = 0;
    std::uint32_t ssrc = 0;
    std::uint32_t ts = 0;
};

// Low 8 bits of a blob's application payload type travel in the blob header.
// No value is named: the engine itself hands RFC 4733 events to the host as 6
// and sends transmission-begin notices as 42.
enum BlobPayloadType : std::int32_t {};

// The header of a blob: given by the host as text with the blob's bytes, and
// produced by the engine for a received blob.
class BlobInfo : public ConfigurationObjectBase {
public:
    // clear(), then sample values in the RTP header; `documenting` stays false.
    void initForDocumenting() override;

    // Every member to its constructed value (no RTP header).
    void clear();
    // False for a null, empty or unparsable text (record untouched).
    bool deserialize(const char* text) { return deserializeAs<BlobInfo>(text); }
    // Compact text for indent < 0; "{}" on failure (a text that is not UTF-8).
    std::string serialize(int indent) const { return serializeAs<BlobInfo>(indent); }

    // Size of the blob's data, bytes.
    std::uint64_t size = 0;
    // Sender's node identifier: filled by the engine on a received blob; a
    // sent blob carries the node's own whatever this holds.
    std::string source;
    // Addressee's node identifier; required by a transaction.
    std::string target;
    // In an audio group a blob travels as RTP with this header.
    RtpHeader rtpHeader;
    BlobPayloadType payloadType{};
    // Transaction identifier; required by a transaction.
    std::string txnId;
    // 1 or more: the blob is a transaction with this time-out, s.
    std::int32_t txnTimeoutSecs = 0;
};

// One received RFC 4733 telephone event, filled by the group from the event's
// fields. Written only (as an element of the array handed to the host).
class Rfc4733Event : public ConfigurationObjectBase {
public:
    // Every field 0; `documenting` stays false.
    void initForDocumenting() override { clear(); }

    // Every field 0.
    void clear();

    // Event code, 0 to 255.
    std::int32_t id = 0;
    bool end = false;
    // The reserved bit, 0 or 1.
    std::int32_t reserved = 0;
    // The 6-bit volume field.
    std::int32_t volume = 0;
    // The 16-bit duration field.
    std::int32_t duration = 0;
};

// A talker whose traffic a group ignores ("ignoreSources" of a group
// definition). The two byte fields are not JSON: the group fills them when it
// takes over its definition; the reader leaves them zero.
class Source : public ConfigurationObjectBase {
public:
    // No sample values; the record does not enter documenting mode either.
    void initForDocumenting() override {}

    std::string nodeId;
    // `nodeId` as parsed identifier bytes; all zero when it is empty or does
    // not parse.
    std::array<std::uint8_t, 16> nodeIdBytes{};
    std::string alias;
    // Spaces followed by the first 16 bytes of `alias`, set only when `alias`
    // is not empty; all zero otherwise.
    std::array<std::uint8_t, 16> aliasBytes{};
};

// A received RTP payload type equal to `external` is handled as `ondrix`
// before the group looks for its decoder (first match in list order).
class RtpPayloadTypeTranslation : public ConfigurationObjectBase {
public:
    std::uint16_t external = 0;
    std::uint16_t ondrix = 0;
};

void from_json(const nlohmann::json& source, AdvancedTxParams& record);
void to_json(nlohmann::json& target, const AdvancedTxParams& record);
void from_json(const nlohmann::json& source, RtpHeader& record);
void to_json(nlohmann::json& target, const RtpHeader& record);
void from_json(const nlohmann::json& source, BlobInfo& record);
void to_json(nlohmann::json& target, const BlobInfo& record);
void to_json(nlohmann::json& target, const Rfc4733Event& record);
void from_json(const nlohmann::json& source, Source& record);
void to_json(nlohmann::json& target, const Source& record);
void from_json(const nlohmann::json& source, RtpPayloadTypeTranslation& record);
void to_json(nlohmann::json& target, const RtpPayloadTypeTranslation& record);

}  // namespace ConfigurationObjects
