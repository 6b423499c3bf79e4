/*
 * Writes the detail that accompanies a group's connection events and describes it to the
 * catalogue. The fields are declared as not read, so the schema serves output and documentation
 * only. serializeWrapped puts the record under its outer key, and to_json supplies the inner
 * object.
 */
#include "config/GroupConnectionDetail.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kGroupConnectionDetailSchema = recordSchema<GroupConnectionDetail>(
    notReadField("id", &GroupConnectionDetail::id),
    notReadField("connectionType", &GroupConnectionDetail::connectionType)
        .means("1 the group's own transport (multicast, unicast or host transport), 2 a relay link."),
    notReadField("peer", &GroupConnectionDetail::peer)
        .means("The datagram transport's description (empty without one) or the relay link's "
               "identifier."),
    notReadField("asFailover", &GroupConnectionDetail::asFailover)
        .means("A direct connection standing in for a group configured for a relay link."),
    notReadField("reason", &GroupConnectionDetail::reason)
        .means("For a relay link that went down: \"NoReason\", \"NoLink\", \"Unregistered\", \"NotAllowed\" "
               "or \"GeneralDenial\"; empty otherwise."));
// clang-format on

}  // namespace

// The outer key is part of what hosts parse and is repeated in the catalogue text below, so the
// two must change together.
std::string GroupConnectionDetail::serializeWrapped(int indent) const {
    return serializeWrappedAs<GroupConnectionDetail>("groupConnectionDetail", indent);
}

// An unfilled record carries connectionType 0 (gctNone), which is outside the 1 and 2 described to
// hosts, so set the type before sending.
void to_json(nlohmann::json& target, const GroupConnectionDetail& record) {
    kGroupConnectionDetailSchema.write(target, record);
}

// The description also tells hosts when the extra text is empty, so a host must check for that
// before parsing it as JSON.
void describeGroupConnectionDetailRecords(RecordCatalog& catalog) {
    kGroupConnectionDetailSchema.describeTo(
        catalog, "GroupConnectionDetail",
        "The extra text of onGroupConnected, onGroupConnectFailed and onGroupDisconnected, as "
        "{\"groupConnectionDetail\": {...}}. An empty \"reason\" means: read the engine log "
        "(docs/host-guide.md). onGroupDisconnected carries it when a joined group's connection goes down (its "
        "transport lost, its relay link down, a relay link taking over from the direct connection that stood in "
        "for it); when the host leaves the group (right after onGroupLeft) and when the group is deleted "
        "(ondrixDeleteGroup, ondrixStop, which deletes every group) its extra text is \"\" instead, so a group "
        "left and then deleted reports onGroupDisconnected twice.");
}

}  // namespace ConfigurationObjects
