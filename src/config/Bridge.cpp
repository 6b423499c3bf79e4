#include "config/Bridge.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kBridgeSchema = recordSchema<Bridge>(
    optionalField("id", &Bridge::id),
    optionalField("name", &Bridge::name),
    ifPresentField("groups", &Bridge::groups),
    optionalField("enabled", &Bridge::enabled, true),
    optionalField("active", &Bridge::active, true));
// clang-format on

}  // namespace

void Bridge::clear() {
    resetToConstructed(*this);
}

bool Bridge::deserialize(const char* text) {
    return deserializeAs<Bridge>(text);
}

void from_json(const nlohmann::json& source, Bridge& record) {
    kBridgeSchema.read(source, record);
}

}  // namespace ConfigurationObjects
