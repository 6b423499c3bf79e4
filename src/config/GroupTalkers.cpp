/*
 * Writes the talkers a group hears as a JSON object with one array, and describes the list and its
 * elements in the catalog. The list's table hands over the vector, and the elements are converted
 * through the talker's own table. Since the host is told when the text changes, a change in any
 * value written here can cause a new notification, not just a talker coming or going.
 */
#include "config/GroupTalkers.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Talker = TalkerInformation;

// clang-format off
constexpr auto kTalkerSchema = recordSchema<Talker>(
    notReadField("alias", &Talker::alias)
        .means("At most 16 characters, white space trimmed at both ends; or the stand-in that "
               "`manufacturedAliasType` names."),
    notReadField("nodeId", &Talker::nodeId)
        .means("Braced GUID text; empty when the talker sent none."),
    notReadField("rxFlags", &Talker::rxFlags)
        .means("Flags of the talker's last header extension: a talker of this engine whose audio "
               "carries none keeps the start flag 64 of its transmission-start notifications until it "
               "ends."),
    notReadField("txPriority", &Talker::txPriority)
        .means("0 to 255."),
    notReadField("txId", &Talker::txId),
    notReadField("duplicateCount", &Talker::duplicateCount)
        .means("Further talkers identical to this one; the group lists one element per talker and "
               "leaves it 0."),
    notReadField("aliasSpecializer", &Talker::aliasSpecializer),
    notReadField("rxMuted", &Talker::rxMuted)
        .means("The talker asked receivers with this node's alias specializer to mute it, and the group does. "
               "A talker muted by a rule (ondrixSetGroupRules) or by the group's receive mute is listed with "
               "false."),
    notReadField("manufacturedAliasType", &Talker::manufacturedAliasType)
        .means("Where \"alias\" comes from: 0 the talker's own alias, or none: a talker that sends no alias "
               "has type 0 and an empty \"alias\" unless its group makes one up (its "
               "\"inboundAliasGenerationPolicy\" and \"anonymousAlias\"); 1 the group's \"anonymousAlias\" "
               "(policy 0 with a non-empty \"anonymousAlias\"; the talker sent none); 2 \"SSRC\" and the "
               "SSRC as 12 upper-case hexadecimal digits (policy 1; the talker sent none)."),
    notReadField("ssrc", &Talker::ssrc));

constexpr auto kTalkersSchema = recordSchema<GroupTalkers>(
    notReadField("list", &GroupTalkers::list)
        .means("In the order the group keeps its per-talker receive processors."));
// clang-format on

}  // namespace

// vector::clear keeps the capacity, so a record that is refilled again and again need not allocate
// the array anew.
void GroupTalkers::clear() {
    list.clear();
}

// Has no special case for an empty list and does not return an empty text for it; the "" that
// stands for a silent group has to be chosen by the caller.
std::string GroupTalkers::serialize(int indent) const {
    return serializeAs<GroupTalkers>(indent);
}

// The alias type is an unscoped enum, which nlohmann::json writes as its number by default. An
// SSRC has 32 bits, so a type 2 alias of 12 digits begins with zeros: 0x1A2B3C4D gives
// "SSRC00001A2B3C4D", which is 16 characters long.
void to_json(nlohmann::json& target, const TalkerInformation& record) {
    kTalkerSchema.write(target, record);
}

// Array order is the vector's order, so the same talkers in another order give a different text.
void to_json(nlohmann::json& target, const GroupTalkers& record) {
    kTalkersSchema.write(target, record);
}

void describeGroupTalkersRecords(RecordCatalog& catalog) {
    kTalkersSchema.describeTo(catalog, "GroupTalkers",
                              "Who a group hears now: the json of onGroupRxSpeakersChanged (\"\" when nobody talks).");
    kTalkerSchema.describeTo(catalog, "TalkerInformation", "One talker of a group.");
}

}  // namespace ConfigurationObjects
