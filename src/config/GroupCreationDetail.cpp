/*
 * Writes the outcome of creating a group, creating a bridge or reconfiguring a group, and
 * describes these records to the catalogue. The three types share one schema template with an id
 * and a status; only the meaning of the status numbers differs, and a specialised text per type
 * supplies it. Each serializeWrapped puts its record under its own outer key, which tells the host
 * which meanings apply.
 */
#include "config/GroupCreationDetail.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// The values of "status" of each outcome detail.
template <class Detail>
constexpr std::string_view kStatusMeaning = "";
// The specialisations must come before anything that instantiates kOutcomeSchema for their type.
// Here 0 is a failure as well, so only 1 means the group was created.
template <>
constexpr std::string_view kStatusMeaning<GroupCreationDetail> =
    "1 created; 0 its encoder cannot be created, or its bridge mixing encoder cannot start; -1 empty text; "
    "-2 both \"veskapoints\" and \"veskapointCluster\" given; -3 a group of that id exists; -4 relay servers "
    "named whose link cannot be made (the engine log says why); -5 unreadable text (\"type\" or \"id\" "
    "missing); -6 the media encryption cannot be set up; -8 no audio output; -9 encoder not supported; -11 invalid "
    "application transport; -12 input device not registered; -13 output device not registered.";
// Because case is ignored, a bridge listing "Ops" and "ops" names one group twice and gets -8.
template <>
constexpr std::string_view kStatusMeaning<BridgeCreationDetail> =
    "1 created; -1 empty text; -3 a bridge of that id exists; -5 unreadable text; -6 fewer than two groups; "
    "-7 too many groups; -8 a group named twice (compared without regard to case); -9 the bridge would close a "
    "loop.";
// The numbers are not shared between the types: unreadable text is -3 here but -5 for the two
// creation details.
template <>
constexpr std::string_view kStatusMeaning<GroupReconfigurationDetail> =
    "1 reconfigured (only the microphone and the speaker change: see ondrixReconfigureGroup); -3 unreadable "
    "text; -4 no audio input; -5 no audio output; -6 no group of that id; -7 the input device cannot change "
    "while the group transmits; -8 audio disabled; -9 not an audio group.";

// The writer the three outcome details share.
// clang-format off
template <class Detail>
constexpr auto kOutcomeSchema = recordSchema<Detail>(
    notReadField("id", &Detail::id)
        .means("The group's or bridge's id; empty when the text was empty or unreadable."),
    notReadField("status", &Detail::status)
        .means(kStatusMeaning<Detail>));
// clang-format on

}  // namespace

// An empty or unreadable text leaves the id empty, so a host cannot always match a failure to its
// request by id.
std::string GroupCreationDetail::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupCreationDetail>("groupCreationDetail", indent);
}

std::string BridgeCreationDetail::serializeWrapped(int indent) const {
    return serializeWrappedAs<BridgeCreationDetail>("bridgeCreationDetail", indent);
}

std::string GroupReconfigurationDetail::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupReconfigurationDetail>("groupReconfigurationDetail", indent);
}

// Naming the record type picks the schema instance, and with it the right status text.
void to_json(nlohmann::json& target, const GroupCreationDetail& record) {
    kOutcomeSchema<GroupCreationDetail>.write(target, record);
}

void to_json(nlohmann::json& target, const BridgeCreationDetail& record) {
    kOutcomeSchema<BridgeCreationDetail>.write(target, record);
}

void to_json(nlohmann::json& target, const GroupReconfigurationDetail& record) {
    kOutcomeSchema<GroupReconfigurationDetail>.write(target, record);
}

// The outer keys quoted in these texts repeat the literals passed to serializeWrappedAs above;
// keep them equal.
void describeGroupCreationDetailRecords(RecordCatalog& catalog) {
    kOutcomeSchema<GroupCreationDetail>.describeTo(
        catalog, "GroupCreationDetail",
        "The extra text of onGroupCreated and onGroupCreateFailed, as {\"groupCreationDetail\": {...}}.");
    kOutcomeSchema<BridgeCreationDetail>.describeTo(
        catalog, "BridgeCreationDetail",
        "The extra text of onBridgeCreated and onBridgeCreateFailed, as {\"bridgeCreationDetail\": {...}}.");
    kOutcomeSchema<GroupReconfigurationDetail>.describeTo(
        catalog, "GroupReconfigurationDetail",
        "The extra text of onGroupReconfigured and onGroupReconfigurationFailed, as "
        "{\"groupReconfigurationDetail\": {...}}.");
}

}  // namespace ConfigurationObjects
