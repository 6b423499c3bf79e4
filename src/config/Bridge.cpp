#include "config/Bridge.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kBridgeSchema = recordSchema<Bridge>(
    optionalField("id", &Bridge::id),
    optionalField("name", &Bridge::name),
    ifPresentField("groups", &Bridge::groups)
        .means("Identifiers of the bridged groups. Bridge creation checks the count (2 to 128) and "
               "refuses an identifier named twice regardless of case; the record keeps whatever was "
               "read."),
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

void from_json(const nlohmann::json& source, Bridge& record) {
    kBridgeSchema.read(source, record);
}

void describeBridgeRecords(RecordCatalog& catalog) {
    kBridgeSchema.describeTo(catalog, "Bridge",
                 "");
}

}  // namespace ConfigurationObjects
