#include "config/GroupTalkers.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Talker = TalkerInformation;

// clang-format off
constexpr auto kTalkerSchema = recordSchema<Talker>(
    notReadField("alias", &Talker::alias),
    notReadField("nodeId", &Talker::nodeId),
    notReadField("rxFlags", &Talker::rxFlags),
    notReadField("txPriority", &Talker::txPriority),
    notReadField("txId", &Talker::txId),
    notReadField("duplicateCount", &Talker::duplicateCount),
    notReadField("aliasSpecializer", &Talker::aliasSpecializer),
    notReadField("rxMuted", &Talker::rxMuted),
    notReadField("manufacturedAliasType", &Talker::manufacturedAliasType),
    notReadField("ssrc", &Talker::ssrc));

constexpr auto kTalkersSchema = recordSchema<GroupTalkers>(
    notReadField("list", &GroupTalkers::list));
// clang-format on

}  // namespace

void GroupTalkers::clear() {
    list.clear();
}

std::string GroupTalkers::serialize(int indent) const {
    return serializeAs<GroupTalkers>(indent);
}

void to_json(nlohmann::json& target, const TalkerInformation& record) {
    kTalkerSchema.write(target, record);
}

void to_json(nlohmann::json& target, const GroupTalkers& record) {
    kTalkersSchema.write(target, record);
}

}  // namespace ConfigurationObjects
