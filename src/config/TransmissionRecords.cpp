#include "config/TransmissionRecords.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using TxParams = AdvancedTxParams;
using Translation = RtpPayloadTypeTranslation;

// clang-format off
constexpr auto kAdvancedTxParamsSchema = recordSchema<TxParams>(
    optionalField("flags", &TxParams::flags, 0),
    optionalField("priority", &TxParams::priority, 0),
    optionalField("subchannelTag", &TxParams::subchannelTag, 0),
    optionalField("includeNodeId", &TxParams::includeNodeId, false),
    optionalField("alias", &TxParams::alias),
    optionalField("muted", &TxParams::muted, false),
    optionalField("txId", &TxParams::txId, 0),
    ifPresentField("audioUri", &TxParams::audioUri),
    optionalField("aliasSpecializer", &TxParams::aliasSpecializer, 0),
    optionalField("receiverRxMuteForAliasSpecializer", &TxParams::receiverRxMuteForAliasSpecializer, false),
    optionalField("reBegin", &TxParams::reBegin, false));

constexpr auto kRtpHeaderSchema = recordSchema<RtpHeader>(
    optionalField("pt", &RtpHeader::pt, RtpHeader::kNoHeader),
    optionalField("marker", &RtpHeader::marker, false),
    optionalField("seq", &RtpHeader::seq, 0),
    optionalField("ssrc", &RtpHeader::ssrc, 0),
    optionalField("ts", &RtpHeader::ts, 0));

constexpr auto kBlobInfoSchema = recordSchema<BlobInfo>(
    optionalField("size", &BlobInfo::size, 0),
    optionalField("source", &BlobInfo::source),
    optionalField("target", &BlobInfo::target),
    ifPresentField("rtpHeader", &BlobInfo::rtpHeader),
    optionalField("payloadType", &BlobInfo::payloadType),
    optionalField("txnId", &BlobInfo::txnId),
    optionalField("txnTimeoutSecs", &BlobInfo::txnTimeoutSecs, 0));

constexpr auto kRfc4733EventSchema = recordSchema<Rfc4733Event>(
    notReadField("id", &Rfc4733Event::id),
    notReadField("end", &Rfc4733Event::end),
    notReadField("reserved", &Rfc4733Event::reserved),
    notReadField("volume", &Rfc4733Event::volume),
    notReadField("duration", &Rfc4733Event::duration));

constexpr auto kSourceSchema = recordSchema<Source>(
    ifPresentField("nodeId", &Source::nodeId),
    ifPresentField("alias", &Source::alias));

constexpr auto kTranslationSchema = recordSchema<Translation>(
    ifPresentField("external", &Translation::external),
    ifPresentField("ondrix", &Translation::ondrix));
// clang-format on

}  // namespace

void RtpHeader::initForDocumenting() {
    resetToConstructed(*this);
    pt = 0;
    seq = 123;
    ssrc = 12345678;
    ts = 87654321;
}

void BlobInfo::initForDocumenting() {
    clear();
    rtpHeader.initForDocumenting();
}

void BlobInfo::clear() {
    resetToConstructed(*this);
}

void Rfc4733Event::clear() {
    resetToConstructed(*this);
}

void from_json(const nlohmann::json& source, AdvancedTxParams& record) {
    kAdvancedTxParamsSchema.read(source, record);
}
void to_json(nlohmann::json& target, const AdvancedTxParams& record) {
    kAdvancedTxParamsSchema.write(target, record);
}

void from_json(const nlohmann::json& source, RtpHeader& record) {
    kRtpHeaderSchema.read(source, record);
}
void to_json(nlohmann::json& target, const RtpHeader& record) {
    if (record.pt == RtpHeader::kNoHeader) {
        target = nullptr;
        return;
    }
    kRtpHeaderSchema.write(target, record);
}

void from_json(const nlohmann::json& source, BlobInfo& record) {
    kBlobInfoSchema.read(source, record);
}
void to_json(nlohmann::json& target, const BlobInfo& record) {
    kBlobInfoSchema.write(target, record);
}

void to_json(nlohmann::json& target, const Rfc4733Event& record) {
    kRfc4733EventSchema.write(target, record);
}

void from_json(const nlohmann::json& source, Source& record) {
    kSourceSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Source& record) {
    kSourceSchema.write(target, record);
}

void from_json(const nlohmann::json& source, RtpPayloadTypeTranslation& record) {
    kTranslationSchema.read(source, record);
}
void to_json(nlohmann::json& target, const RtpPayloadTypeTranslation& record) {
    kTranslationSchema.write(target, record);
}

}  // namespace ConfigurationObjects
