/*
 * Reports how a request to begin or end a transmission turned out, as JSON for the host, and
 * describes the record in the catalog. The status decides the shape of the object as well as its
 * meaning: two of the table's rows carry a condition on it and are left out for other outcomes.
 * The same table feeds the catalog, where the status row also explains which event goes with which
 * number.
 */
#include "config/GroupTxDetail.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kGroupTxDetailSchema = recordSchema<GroupTxDetail>(
    notReadField("id", &GroupTxDetail::id),
    notReadField("status", &GroupTxDetail::status)
        .means("Refusals (onGroupTxFailed): -1 not an audio group, -2 not joined, -3 not connected, -5 "
               "invalid parameters, -6 a talker of higher priority was heard (without \"fdx\", within the "
               "receive hang time: 750 ms, fixed, after the last audio received; with \"fdx\", at any time "
               "before), -7 another talker holds the channel (below) or, without \"fdx\", the receive hang "
               "time after a talker of the same priority, -8 no speech source (no microphone or file, or a "
               "listen-only group: \"txAudio\" \"enabled\" false, which refuses speech only), -9 no such "
               "group, -11 a bridged group not in multistream mode, -13 a re-begin without a transmission. "
               "A talker holds the channel from its first "
               "packet (its start notifications, or its audio) until it announces its end (a sender without "
               "talker extensions: until it has been quiet for the group's \"rtpProfile\" "
               "\"inboundProcessorInactivityMs\", 500 ms by default), unless some such talker ranks below the "
               "begin's priority (or equals it, with \"fdx\"). A begin while the group transmits (status -4, "
               "already transmitting) brings the host no callback: the transmission goes on as it was, and "
               "the log says \"already transmitting\". onGroupTxEnded: 2 an end by ondrixEndGroupTx, "
               "by \"maxTxSecs\" (onGroupMaxTxTimeExceeded before it) or by a talker that took over "
               "(onGroupTxUsurpedByPriority before it, with status -6), or the end of an audio file; -10 an "
               "audio file that failed to start, -12 the group became bridged."),
    notReadField("localPriority", &GroupTxDetail::localPriority)
        .means("This node's transmit priority. 0 when a begin failed before its parameters were read, and in "
               "the onGroupTxEnded of an end by ondrixEndGroupTx or by \"maxTxSecs\", which carries only "
               "\"id\" and \"status\". In onGroupTxUsurpedByPriority, 0 like \"remotePriority\" when the talker took "
               "over by a tie (the same priority and the larger SSRC)."),
    notReadField("txId", &GroupTxDetail::txId)
        .means("The transmission's identifier; 0 when a begin failed before its parameters were read, and in "
               "the onGroupTxEnded of an end by ondrixEndGroupTx or by \"maxTxSecs\"."),
    notReadField("remotePriority", &GroupTxDetail::remotePriority)
        .means("The priority of the talker with precedence (status -6); 0 after a tie.")
        .writtenWhen([](const GroupTxDetail& d) { return d.status == GroupTxDetail::kPriorityTooLow; }),
    notReadField("nonFdxMsHangRemaining", &GroupTxDetail::nonFdxMsHangRemaining)
        .means("With status -7: the milliseconds left of the receive hang time (at most 750), after which "
               "a begin of the same priority goes on; 0 when another talker holds the channel.")
        .writtenWhen([](const GroupTxDetail& d) { return d.status == GroupTxDetail::kOthersActive; }));
// clang-format on

}  // namespace

// Set the status before calling this, because the conditions in the table are tested while the
// object is written. A later change of status does not alter a text already made. The host finds
// the record one level down, as in {"groupTxDetail":{"id":"g1","status":2,...}}.
std::string GroupTxDetail::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupTxDetail>("groupTxDetail", indent);
}

// The two conditional rows test the status alone, not their own value. With status -7 and 300 ms
// left, nonFdxMsHangRemaining is written as 300 and remotePriority is absent. With status -6 after
// a tie, remotePriority is present and 0. With status 1 both keys are absent. A reader therefore
// has to tell an absent key from a 0.
void to_json(nlohmann::json& target, const GroupTxDetail& record) {
    kGroupTxDetailSchema.write(target, record);
}

// The descriptions spell the status numbers out as literals, while the conditions compare with the
// class constants. Renumbering a constant moves the condition but leaves the description as it
// was, so change both together.
void describeGroupTxDetailRecords(RecordCatalog& catalog) {
    kGroupTxDetailSchema.describeTo(
        catalog, "GroupTxDetail",
        "The extra text of the transmission events (onGroupTxStarted, onGroupTxFailed, onGroupTxEnded, "
        "...), as {\"groupTxDetail\": {...}}.");
}

}  // namespace ConfigurationObjects
