#include "config/GroupCreationDetail.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// The writer the three outcome details share.
// clang-format off
template <class Detail>
constexpr auto kOutcomeSchema = recordSchema<Detail>(
    notReadField("id", &Detail::id),
    notReadField("status", &Detail::status));
// clang-format on

}  // namespace

std::string GroupCreationDetail::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupCreationDetail>("groupCreationDetail", indent);
}

std::string BridgeCreationDetail::serializeWrapped(int indent) const {
    return serializeWrappedAs<BridgeCreationDetail>("bridgeCreationDetail", indent);
}

std::string GroupReconfigurationDetail::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupReconfigurationDetail>("groupReconfigurationDetail", indent);
}

void to_json(nlohmann::json& target, const GroupCreationDetail& record) {
    kOutcomeSchema<GroupCreationDetail>.write(target, record);
}

void to_json(nlohmann::json& target, const BridgeCreationDetail& record) {
    kOutcomeSchema<BridgeCreationDetail>.write(target, record);
}

void to_json(nlohmann::json& target, const GroupReconfigurationDetail& record) {
    kOutcomeSchema<GroupReconfigurationDetail>.write(target, record);
}

}  // namespace ConfigurationObjects
