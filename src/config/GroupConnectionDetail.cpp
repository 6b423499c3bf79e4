#include "config/GroupConnectionDetail.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Detail = GroupConnectionDetail;

// clang-format off
constexpr auto kSchema = recordSchema<Detail>(
    notReadField("id", &Detail::id),
    notReadField("connectionType", &Detail::connectionType),
    notReadField("peer", &Detail::peer),
    notReadField("asFailover", &Detail::asFailover),
    notReadField("reason", &Detail::reason));
// clang-format on

}  // namespace

std::string GroupConnectionDetail::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupConnectionDetail>("groupConnectionDetail", indent);
}

void to_json(nlohmann::json& target, const GroupConnectionDetail& record) {
    kSchema.write(target, record);
}

}  // namespace ConfigurationObjects
