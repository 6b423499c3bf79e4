/*
 * Writes a group learnt from an advertisement as JSON for the host. serialize hands over to the
 * shared helper, which relies on to_json and so on the schema, and the same schema supplies the
 * catalog entry.
 */
#include "config/OndrixDiscoveredGroup.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Discovered = OndrixDiscoveredGroup;

// clang-format off
constexpr auto kOndrixDiscoveredGroupSchema = recordSchema<Discovered>(
    notReadField("id", &Discovered::id)
        .means("As advertised, in upper case."),
    notReadField("type", &Discovered::type)
        .means("The group type: 1 audio, 2 presence, 3 raw."),
    notReadField("rx", &Discovered::rx)
        .means("Where the group's members receive."),
    notReadField("tx", &Discovered::tx)
        .means("Where they send; the advertisement's receive address and port when it gives none."));
// clang-format on

}  // namespace

void OndrixDiscoveredGroup::clear() {
    resetToConstructed(*this);
}

// One text that is not valid UTF-8 costs the whole record, not just its key, so texts must be
// cleaned before they are stored.
std::string OndrixDiscoveredGroup::serialize(int indent) const {
    return serializeAs<OndrixDiscoveredGroup>(indent);
}

// The two addresses become nested objects through NetworkAddress's own to_json, so a key added to
// that record appears under both "rx" and "tx".
void to_json(nlohmann::json& target, const OndrixDiscoveredGroup& record) {
    kOndrixDiscoveredGroupSchema.write(target, record);
}

void describeOndrixDiscoveredGroupRecords(RecordCatalog& catalog) {
    kOndrixDiscoveredGroupSchema.describeTo(catalog, "OndrixDiscoveredGroup",
                                            "A group learnt from another node's advertisement.");
}

}  // namespace ConfigurationObjects
