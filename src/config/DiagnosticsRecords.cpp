#include "config/DiagnosticsRecords.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Impairment = TransportImpairment;

// clang-format off
constexpr auto kPacketCapturerSchema = recordSchema<PacketCapturer>(
    optionalField("enabled", &PacketCapturer::enabled, false),
    optionalField("maxMb", &PacketCapturer::maxMb, 10u),
    optionalField("filePrefix", &PacketCapturer::filePrefix));

constexpr auto kImpairmentSchema = recordSchema<Impairment>(
    optionalField("jitterMs", &Impairment::jitterMs, 0),
    optionalField("lossPercentage", &Impairment::lossPercentage, 0),
    optionalField("errorPercentage", &Impairment::errorPercentage, 0));

constexpr auto kRangerPacketsSchema = recordSchema<RangerPackets>(
    optionalField("hangTimerSecs", &RangerPackets::hangTimerSecs, 11),
    optionalField("count", &RangerPackets::count, 5));
// clang-format on

}  // namespace

void from_json(const nlohmann::json& source, PacketCapturer& record) {
    kPacketCapturerSchema.read(source, record);
}
void to_json(nlohmann::json& target, const PacketCapturer& record) {
    kPacketCapturerSchema.write(target, record);
}

void from_json(const nlohmann::json& source, TransportImpairment& record) {
    kImpairmentSchema.read(source, record);
}
void to_json(nlohmann::json& target, const TransportImpairment& record) {
    kImpairmentSchema.write(target, record);
}

void from_json(const nlohmann::json& source, RangerPackets& record) {
    kRangerPacketsSchema.read(source, record);
}
void to_json(nlohmann::json& target, const RangerPackets& record) {
    kRangerPacketsSchema.write(target, record);
}

}  // namespace ConfigurationObjects
