#include "config/GroupTxDetail.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kGroupTxDetailSchema = recordSchema<GroupTxDetail>(
    notReadField("id", &GroupTxDetail::id),
    notReadField("status", &GroupTxDetail::status)
        .means("Refusals (onGroupTxFailed): -1 not an audio group, -2 not joined, -3 not connected, -5 "
               "invalid parameters, -6 a talker of higher priority, -7 others active or the receive hang "
               "time, -8 no speech source (no microphone or file, or a listen-only group: \"txAudio\" "
               "\"enabled\" false, which refuses speech only), -9 no such group, -11 a bridged group not "
               "in multistream mode, -13 a re-begin without a transmission; -4 with onGroupTxStarted: "
               "already transmitting. onGroupTxEnded: 2 an end by ondrixEndGroupTx, by \"maxTxSecs\" "
               "(onGroupMaxTxTimeExceeded just before) or by a talker that took over "
               "(onGroupTxUsurpedByPriority just before, with status -6), -10 an audio file that failed to "
               "start, -12 the group became bridged."),
    notReadField("localPriority", &GroupTxDetail::localPriority)
        .means("This node's transmit priority; 0 when a begin failed before its parameters were read."),
    notReadField("txId", &GroupTxDetail::txId)
        .means("The transmission's identifier; 0 when a begin failed before its parameters were read."),
    notReadField("remotePriority", &GroupTxDetail::remotePriority)
        .means("The priority of the transmitter with precedence (status kPriorityTooLow).")
        .writtenWhen([](const GroupTxDetail& d) { return d.status == GroupTxDetail::kPriorityTooLow; }),
    notReadField("nonFdxMsHangRemaining", &GroupTxDetail::nonFdxMsHangRemaining)
        .means("Milliseconds left of the receive hang time (status kOthersActive); 0 when another "
               "talker is or soon will be active.")
        .writtenWhen([](const GroupTxDetail& d) { return d.status == GroupTxDetail::kOthersActive; }));
// clang-format on

}  // namespace

std::string GroupTxDetail::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupTxDetail>("groupTxDetail", indent);
}

void to_json(nlohmann::json& target, const GroupTxDetail& record) {
    kGroupTxDetailSchema.write(target, record);
}

void describeGroupTxDetailRecords(RecordCatalog& catalog) {
    kGroupTxDetailSchema.describeTo(
        catalog, "GroupTxDetail",
        "The extra text of the transmission events (onGroupTxStarted, onGroupTxFailed, onGroupTxEnded, "
        "...), as {\"groupTxDetail\": {...}}.");
}

}  // namespace ConfigurationObjects
