#include "config/GroupHealthReport.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Report = GroupHealthReport;

// clang-format off
constexpr auto kGroupHealthReportSchema = recordSchema<Report>(
    notReadField("id", &Report::id),
    notReadField("lastErrorTs", &Report::lastErrorTs),
    notReadField("decryptionErrors", &Report::decryptionErrors),
    notReadField("encryptionErrors", &Report::encryptionErrors),
    notReadField("unsupportDecoderErrors", &Report::unsupportDecoderErrors),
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
    notReadField("inboundPacketsDroppedBacklog", &Report::inboundPacketsDroppedBacklog));
// clang-format on

}  // namespace

void GroupHealthReport::clear() {
    resetToConstructed(*this);
}

std::string GroupHealthReport::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupHealthReport>("groupHealthReport", indent);
}

void to_json(nlohmann::json& target, const GroupHealthReport& record) {
    kGroupHealthReportSchema.write(target, record);
}

}  // namespace ConfigurationObjects
