#include "config/GroupConnectionDetail.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kGroupConnectionDetailSchema = recordSchema<GroupConnectionDetail>(
    notReadField("id", &GroupConnectionDetail::id),
    notReadField("connectionType", &GroupConnectionDetail::connectionType),
    notReadField("peer", &GroupConnectionDetail::peer),
    notReadField("asFailover", &GroupConnectionDetail::asFailover),
    notReadField("reason", &GroupConnectionDetail::reason));
// clang-format on

}  // namespace

std::string GroupConnectionDetail::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupConnectionDetail>("groupConnectionDetail", indent);
}

void to_json(nlohmann::json& target, const GroupConnectionDetail& record) {
    kGroupConnectionDetailSchema.write(target, record);
}

}  // namespace ConfigurationObjects
