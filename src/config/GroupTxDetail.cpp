#include "config/GroupTxDetail.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kGroupTxDetailSchema = recordSchema<GroupTxDetail>(
    notReadField("id", &GroupTxDetail::id),
    notReadField("status", &GroupTxDetail::status),
    notReadField("localPriority", &GroupTxDetail::localPriority),
    notReadField("txId", &GroupTxDetail::txId),
    notReadField("remotePriority", &GroupTxDetail::remotePriority)
        .writtenWhen([](const GroupTxDetail& d) { return d.status == GroupTxDetail::kPriorityTooLow; }),
    notReadField("nonFdxMsHangRemaining", &GroupTxDetail::nonFdxMsHangRemaining)
        .writtenWhen([](const GroupTxDetail& d) { return d.status == GroupTxDetail::kOthersActive; }));
// clang-format on

}  // namespace

std::string GroupTxDetail::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupTxDetail>("groupTxDetail", indent);
}

void to_json(nlohmann::json& target, const GroupTxDetail& record) {
    kGroupTxDetailSchema.write(target, record);
}

}  // namespace ConfigurationObjects
