/*
 * Maps the capture, impairment and ranger packet settings to JSON keys through one constant schema
 * per record. The same schema serves the reader, the writer and the catalog description, so a key
 * is added or renamed in one place. The hooks hold no logic of their own and are reached when the
 * enclosing group definition is read or written.
 */
#include "config/DiagnosticsRecords.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Impairment = TransportImpairment;

// clang-format off
constexpr auto kPacketCapturerSchema = recordSchema<PacketCapturer>(
    optionalField("enabled", &PacketCapturer::enabled, false),
    optionalField("maxMb", &PacketCapturer::maxMb, 10u)
        .means("Size limit of the capture file, MB."),
    optionalField("filePrefix", &PacketCapturer::filePrefix));

// No range is set for these values: a jitterMs of -5 stays -5 in the record, and treating it as 0
// is left to the group that applies it.
constexpr auto kImpairmentSchema = recordSchema<Impairment>(
    optionalField("jitterMs", &Impairment::jitterMs, 0)
        .means("Largest random delay added to a packet, ms."),
    optionalField("lossPercentage", &Impairment::lossPercentage, 0),
    optionalField("errorPercentage", &Impairment::errorPercentage, 0));

// The reading default 11 is separate from the member's initial -1, so changing one does not change
// the other. {"count": 3} gives a timer of 11 s and 3 packets.
constexpr auto kRangerPacketsSchema = recordSchema<RangerPackets>(
    optionalField("hangTimerSecs", &RangerPackets::hangTimerSecs, 11)
        .means("Below 1: never."),
    optionalField("count", &RangerPackets::count, 5)
        .means("Below 1: none."));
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

// The summaries are written by hand: a change in what a key does needs its text here changed too.
void describeDiagnosticsRecords(RecordCatalog& catalog) {
    kRangerPacketsSchema.describeTo(
        catalog, "RangerPackets",
        "After \"hangTimerSecs\" without sending, the group sends \"count\" ranger packets before its next "
        "packet. Without \"rangerPackets\" the group sends none.");
    kImpairmentSchema.describeTo(catalog, "TransportImpairment",
                                 "Loss, jitter and errors added to one direction, for tests.");
    kPacketCapturerSchema.describeTo(
        catalog, "PacketCapturer",
        "Capture of one direction's packets to a file in the data folder, named from the group id and "
        "\"filePrefix\".");
}

}  // namespace ConfigurationObjects
