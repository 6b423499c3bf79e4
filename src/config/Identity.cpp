/*
 * Reads and writes the node's identity as JSON through one table, so both directions use the same
 * keys.
 */
#include "config/Identity.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kIdentitySchema = recordSchema<Identity>(
    ifPresentField("nodeId", &Identity::nodeId)
        .means("A GUID text naming this node; empty or unreadable: the engine keeps its own."),
    ifPresentField("userId", &Identity::userId)
        .means("The user's id, sent in presence descriptors."),
    ifPresentField("displayName", &Identity::displayName)
        .means("The user's display name."),
    ifPresentField("avatar", &Identity::avatar)
        .means("An avatar reference; carried."));
// clang-format on

}  // namespace

// Works on the whole record, so a text member added later is emptied too.
void Identity::clear() {
    resetToConstructed(*this);
}

// Makes no check of nodeId: a text that is not a GUID is still stored as a plain string.
void from_json(const nlohmann::json& source, Identity& record) {
    kIdentitySchema.read(source, record);
}
void to_json(nlohmann::json& target, const Identity& record) {
    kIdentitySchema.write(target, record);
}

// Publishes the table's field descriptions, which are otherwise private to this translation unit.
void describeIdentityRecords(RecordCatalog& catalog) {
    kIdentitySchema.describeTo(
        catalog, "Identity",
        "Who the node is: the second text of ondrixInitialize, and the \"identity\" of a presence descriptor.");
}

}  // namespace ConfigurationObjects
