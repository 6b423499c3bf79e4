/*
 * Reads a bridge definition from JSON through one table of fields, which also supplies its catalog
 * description. No to_json exists, as the record is only read. The limits on groups given in the
 * table are descriptive text and are not checked here.
 */
#include "config/Bridge.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kBridgeSchema = recordSchema<Bridge>(
    optionalField("id", &Bridge::id),
    optionalField("name", &Bridge::name),
    ifPresentField("groups", &Bridge::groups)
        .means("Ids of the bridged groups: 2 to 128, none named twice (compared without regard to case)."),
    optionalField("enabled", &Bridge::enabled, true)
        .means("Kept with the bridge; the engine does not consult it."),
    optionalField("active", &Bridge::active, true)
        .means("Kept with the bridge; the engine does not consult it."));
// clang-format on

}  // namespace

void Bridge::clear() {
    resetToConstructed(*this);
}

bool Bridge::deserialize(const char* text) {
    return deserializeAs<Bridge>(text);
}

// Reached through argument-dependent lookup by nlohmann::json, so it belongs in the record's
// namespace.
void from_json(const nlohmann::json& source, Bridge& record) {
    kBridgeSchema.read(source, record);
}

void describeBridgeRecords(RecordCatalog& catalog) {
    kBridgeSchema.describeTo(
        catalog, "Bridge",
        "The bridge text of ondrixCreateBridge: the groups whose talkers are carried into one another.");
}

}  // namespace ConfigurationObjects
