/*
 * Converts an address and port to and from JSON by one schema, which also feeds the record
 * catalog, so reading, writing and description cannot drift apart.
 */
#include "config/NetworkAddress.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kNetworkAddressSchema = recordSchema<NetworkAddress>(
    ifPresentField("address", &NetworkAddress::address)
        .means("Host name or IP address (IPv4 or IPv6)."),
    ifPresentField("port", &NetworkAddress::port)
        .means("UDP or TCP port; not checked against 0 to 65535."));
// clang-format on

}  // namespace

// nlohmann::json finds this by argument-dependent lookup when it converts a NetworkAddress, so the
// name, the parameter order and the namespace must stay as they are.
void from_json(const nlohmann::json& source, NetworkAddress& record) {
    kNetworkAddressSchema.read(source, record);
}
void to_json(nlohmann::json& target, const NetworkAddress& record) {
    kNetworkAddressSchema.write(target, record);
}

void describeNetworkAddressRecords(RecordCatalog& catalog) {
    kNetworkAddressSchema.describeTo(
        catalog, "NetworkAddress", "An address and port (the group keys \"rx\" and \"tx\", relay servers, discovery).");
}

}  // namespace ConfigurationObjects
