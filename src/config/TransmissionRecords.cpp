/*
 * Converts transmission parameters, blob and RTP headers, telephone events, ignored talkers and
 * payload type translations between JSON and their records, with one table for each record. The
 * conversions only pass the record to its table, except that an RTP header without a payload type
 * is written as null. Telephone events are written and not read. The initForDocumenting functions
 * fill in sample values, the blob's one building on the header's. The same tables supply the
 * catalog with the keys and their meanings.
 */
#include "config/TransmissionRecords.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using TxParams = AdvancedTxParams;
using Translation = RtpPayloadTypeTranslation;

// clang-format off
constexpr auto kAdvancedTxParamsSchema = recordSchema<TxParams>(
    optionalField("flags", &TxParams::flags, 0)
        .means("Flag bits carried in the group's RTP header extension."),
    optionalField("priority", &TxParams::priority, 0)
        .means("Compared with other talkers' priorities; the higher one prevails."),
    optionalField("subchannelTag", &TxParams::subchannelTag, 0)
        .means("Not 0: every packet carries it (audio and end packets in the header extension, the "
               "transmission-start notifications in their talker data; none of them with the group's noHdrExt, "
               "whose transmissions are untagged), and only receivers whose receive tag (ondrixSetGroupRxTag, 0 by "
               "default) equals it hear the transmission; to the others it is nothing: never listed, no "
               "onGroupRxStarted, no timeline event, no audio, no line (beyond the ONDRIX_LOG_ALL_TRAFFIC traffic "
               "log). 0: heard by receivers whose receive tag is 0."),
    optionalField("includeNodeId", &TxParams::includeNodeId, false)
        .means("Carry the node identifier in the header extension."),
    optionalField("alias", &TxParams::alias)
        .means("Talker alias sent with the transmission."),
    optionalField("muted", &TxParams::muted, false)
        .means("Begin the transmission muted."),
    optionalField("txId", &TxParams::txId, 0),
    ifPresentField("audioUri", &TxParams::audioUri)
        .means("A file to play instead of the microphone."),
    optionalField("aliasSpecializer", &TxParams::aliasSpecializer, 0)
        .means("Sent together with the alias."),
    optionalField("receiverRxMuteForAliasSpecializer", &TxParams::receiverRxMuteForAliasSpecializer, false)
        .means("Ask receivers to mute reception for the alias specializer; the group refuses it "
               "without a specializer or an alias."),
    optionalField("reBegin", &TxParams::reBegin, false)
        .means("Change the transmission in progress instead of beginning one."));

// The default makes "pt" decide whether there is a header at all: {"seq": 7} is read as pt
// kNoHeader with seq 7, and writing that record back gives null, not an object with the sequence
// number.
constexpr auto kRtpHeaderSchema = recordSchema<RtpHeader>(
    optionalField("pt", &RtpHeader::pt, RtpHeader::kNoHeader)
        .means("The payload type, 0 to 127; a send without one (-1) or with a larger one fails with "
               "\"invalid payload type\"."),
    optionalField("marker", &RtpHeader::marker, false),
    optionalField("seq", &RtpHeader::seq, 0),
    optionalField("ssrc", &RtpHeader::ssrc, 0),
    optionalField("ts", &RtpHeader::ts, 0));

// The table itself demands no key; what a blob needs depends on its use, as the meanings tell.
// With txnTimeoutSecs 5 it is a transaction and needs target and txnId; with the default 0 it is
// an ordinary blob and needs neither.
constexpr auto kBlobInfoSchema = recordSchema<BlobInfo>(
    optionalField("size", &BlobInfo::size, 0)
        .means("Size of the blob's data, bytes."),
    optionalField("source", &BlobInfo::source)
        .means("Sender's node identifier: filled by the engine on a received blob; a sent blob "
               "carries the node's own whatever this holds."),
    optionalField("target", &BlobInfo::target)
        .means("Addressee's node identifier; required by a transaction."),
    ifPresentField("rtpHeader", &BlobInfo::rtpHeader)
        .means("In an audio group a blob travels as RTP with this header, and needs its \"pt\": normally "
               "the group's \"blobRtpPayloadType\" (66), the type its peers read as blobs. Without it the "
               "send fails (onGroupBlobSendFailed, \"invalid payload type\"). A presence group needs "
               "none."),
    optionalField("payloadType", &BlobInfo::payloadType),
    optionalField("txnId", &BlobInfo::txnId)
        .means("Transaction identifier; required by a transaction."),
    optionalField("txnTimeoutSecs", &BlobInfo::txnTimeoutSecs, 0)
        .means("1 or more: the blob is a transaction with this time-out, s."));

// The field widths set the ranges: a 6-bit volume runs from 0 to 63, a 16-bit duration from 0 to
// 65535.
constexpr auto kRfc4733EventSchema = recordSchema<Rfc4733Event>(
    notReadField("id", &Rfc4733Event::id)
        .means("Event code, 0 to 255."),
    notReadField("end", &Rfc4733Event::end),
    notReadField("reserved", &Rfc4733Event::reserved)
        .means("The reserved bit, 0 or 1."),
    notReadField("volume", &Rfc4733Event::volume)
        .means("The 6-bit volume field."),
    notReadField("duration", &Rfc4733Event::duration)
        .means("The 16-bit duration field."));

constexpr auto kSourceSchema = recordSchema<Source>(
    ifPresentField("nodeId", &Source::nodeId),
    ifPresentField("alias", &Source::alias));

// Order counts in a list of these: with external 100 to ondrix 96 placed before external 100 to
// ondrix 97, a packet of type 100 is handled as 96 and the second entry has no effect.
constexpr auto kTranslationSchema = recordSchema<Translation>(
    ifPresentField("external", &Translation::external),
    ifPresentField("ondrix", &Translation::ondrix));
// clang-format on

}  // namespace

void RtpHeader::initForDocumenting() {
    resetToConstructed(*this);
    // The sample needs a payload type other than kNoHeader, or to_json would show null in place of
    // the fields set below. 0 will do, as it is a valid type.
    pt = 0;
    seq = 123;
    ssrc = 12345678;
    ts = 87654321;
}

void BlobInfo::initForDocumenting() {
    // The reset has to come first: after the next line it would wipe the sample header and return
    // it to its constructed state.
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
    // Only the payload type is tested, so a header with pt 0 is written in full, while one with
    // kNoHeader is left out even if its other fields hold values.
    if (record.pt == RtpHeader::kNoHeader) {
        target = nullptr;
        // Without this return the table would go on to write the fields, with the kNoHeader mark
        // as an ordinary "pt".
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

// There is no reader to match: the table marks its fields as not read, as these events go from the
// engine to the host.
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

void describeTransmissionRecords(RecordCatalog& catalog) {
    kTranslationSchema.describeTo(
        catalog, "RtpPayloadTypeTranslation",
        "A received RTP payload type \"external\" is handled as \"ondrix\" (first match in list order).");
    kSourceSchema.describeTo(catalog, "Source",
                             "A talker whose traffic a group ignores (group key \"ignoreSources\").");
    // The payload type 6 is written out as text and tied to no constant here, so it is changed by
    // hand if the number changes.
    kRfc4733EventSchema.describeTo(catalog, "Rfc4733Event",
                                   "One received RFC 4733 telephone event. Received events reach the host as "
                                   "onGroupBlobReceived with \"payloadType\" 6, the bytes a JSON array of these.");
    // One record serves both directions, so a field can differ in who fills it: `source` counts on
    // a received blob, while on a sent one the node's own identifier is used whatever the host
    // wrote.
    kBlobInfoSchema.describeTo(catalog, "BlobInfo",
                               "The header of a blob: given by the host as text with the blob's bytes, and produced "
                               "by the engine for a received blob.");
    kRtpHeaderSchema.describeTo(
        catalog, "RtpHeader",
        "The fixed fields of an RTP header: the text of ondrixSendGroupRtp, and the description "
        "onGroupRtpReceived carries.");
    // The record has two uses, so a change to a field or its default touches a bridge's mixed
    // stream as well as a single transmission.
    kAdvancedTxParamsSchema.describeTo(
        catalog, "AdvancedTxParams",
        "The parameters of one transmission (ondrixBeginGroupTxAdvanced), and the header values of a "
        "bridge's mixed stream.");
}

}  // namespace ConfigurationObjects
