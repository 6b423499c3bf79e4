/*
 * Turns a group's error counters into JSON for the host and into an entry of the record catalog.
 * One constexpr table pairs JSON keys with member pointers, and both the writer and the
 * description go through it, so a key changed there changes in both. The table holds no counts
 * itself: the values stay in the record that is passed in.
 */
#include "config/GroupHealthReport.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Report = GroupHealthReport;

// clang-format off
constexpr auto kGroupHealthReportSchema = recordSchema<Report>(
    notReadField("id", &Report::id),
    notReadField("lastErrorTs", &Report::lastErrorTs)
        .means("When the most recent counted error happened, monotonic ms."),
    notReadField("decryptionErrors", &Report::decryptionErrors),
    notReadField("encryptionErrors", &Report::encryptionErrors)
        .means("Nothing counts into it: kept at 0."),
    notReadField("unsupportDecoderErrors", &Report::unsupportDecoderErrors)
        .means("Received payload types without a decoder."),
    notReadField("decoderFailures", &Report::decoderFailures),
    notReadField("decoderStartFailures", &Report::decoderStartFailures),
    notReadField("inboundRtpPacketAllocationFailures", &Report::inboundRtpPacketAllocationFailures),
    notReadField("inboundRtpPacketLoadFailures", &Report::inboundRtpPacketLoadFailures),
    notReadField("latePacketsDiscarded", &Report::latePacketsDiscarded),
    notReadField("jitterBufferInsertionFailures", &Report::jitterBufferInsertionFailures),
    notReadField("presenceDeserializationFailures", &Report::presenceDeserializationFailures),
    notReadField("notRtpErrors", &Report::notRtpErrors),
    notReadField("generalErrors", &Report::generalErrors),
    notReadField("inboundRtpProcessorAllocationFailures", &Report::inboundRtpProcessorAllocationFailures),
    notReadField("inboundPacketsDroppedBacklog", &Report::inboundPacketsDroppedBacklog)
        .means("Received datagrams dropped because too many were already waiting to be processed."),
    notReadField("hostNotificationsDropped", &Report::hostNotificationsDropped)
        .means("Received data, timeline, talker start and end, and node discovery, rediscovery and departure "
               "notifications of this group dropped because too many waited for the host's callbacks."));
// clang-format on

}  // namespace

// Names no member, so a counter added to the class with an initializer of 0 is reset as well.
// lastErrorTs returns to 0 together with the counts, so a cleared report does not carry the time
// of an earlier error.
void GroupHealthReport::clear() {
    resetToConstructed(*this);
}

std::string GroupHealthReport::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupHealthReport>("groupHealthReport", indent);
}

// Has to keep this name and stay in the record's namespace, because nlohmann::json finds it by
// argument-dependent lookup. A member without a row in the table is not sent.
void to_json(nlohmann::json& target, const GroupHealthReport& record) {
    kGroupHealthReportSchema.write(target, record);
}

// Stands outside the unnamed namespace because the table has internal linkage: other translation
// units reach its descriptions through this function.
void describeGroupHealthReportRecords(RecordCatalog& catalog) {
    kGroupHealthReportSchema.describeTo(
        catalog, "GroupHealthReport",
        "A group's error counters since it last joined: the json of onGroupHealthReport, as "
        "{\"groupHealthReport\": {...}}, on request and when the group counts an error.");
}

}  // namespace ConfigurationObjects
