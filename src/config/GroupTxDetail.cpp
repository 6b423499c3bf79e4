#include "config/GroupTxDetail.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Detail = GroupTxDetail;

// clang-format off
constexpr auto kSchema = recordSchema<Detail>(
    notReadField("id", &Detail::id),
    notReadField("status", &Detail::status),
    notReadField("localPriority", &Detail::localPriority),
    notReadField("txId", &Detail::txId),
    notReadField("remotePriority", &Detail::remotePriority)
        .writtenWhen([](const Detail& d) { return d.status == Detail::kPriorityTooLow; }),
    notReadField("nonFdxMsHangRemaining", &Detail::nonFdxMsHangRemaining)
        .writtenWhen([](const Detail& d) { return d.status == Detail::kOthersActive; }));
// clang-format on

}  // namespace

std::string GroupTxDetail::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupTxDetail>("groupTxDetail", indent);
}

void to_json(nlohmann::json& target, const GroupTxDetail& record) {
    kSchema.write(target, record);
}

}  // namespace ConfigurationObjects
