#include "config/OndrixDiscoveredGroup.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Discovered = OndrixDiscoveredGroup;

// clang-format off
constexpr auto kOndrixDiscoveredGroupSchema = recordSchema<Discovered>(
    notReadField("id", &Discovered::id),
    notReadField("type", &Discovered::type),
    notReadField("rx", &Discovered::rx),
    notReadField("tx", &Discovered::tx));
// clang-format on

}  // namespace

void OndrixDiscoveredGroup::clear() {
    resetToConstructed(*this);
}

std::string OndrixDiscoveredGroup::serialize(int indent) const {
    return serializeAs<OndrixDiscoveredGroup>(indent);
}

void to_json(nlohmann::json& target, const OndrixDiscoveredGroup& record) {
    kOndrixDiscoveredGroupSchema.write(target, record);
}

}  // namespace ConfigurationObjects
