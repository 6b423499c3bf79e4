#include "config/Identity.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kIdentitySchema = recordSchema<Identity>(
    ifPresentField("nodeId", &Identity::nodeId),
    ifPresentField("userId", &Identity::userId),
    ifPresentField("displayName", &Identity::displayName),
    ifPresentField("avatar", &Identity::avatar));
// clang-format on

}  // namespace

void Identity::clear() {
    resetToConstructed(*this);
}

void from_json(const nlohmann::json& source, Identity& record) {
    kIdentitySchema.read(source, record);
}
void to_json(nlohmann::json& target, const Identity& record) {
    kIdentitySchema.write(target, record);
}

}  // namespace ConfigurationObjects
