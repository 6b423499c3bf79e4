#include "config/NetworkAddress.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kNetworkAddressSchema = recordSchema<NetworkAddress>(
    ifPresentField("address", &NetworkAddress::address),
    ifPresentField("port", &NetworkAddress::port));
// clang-format on

}  // namespace

void from_json(const nlohmann::json& source, NetworkAddress& record) {
    kNetworkAddressSchema.read(source, record);
}
void to_json(nlohmann::json& target, const NetworkAddress& record) {
    kNetworkAddressSchema.write(target, record);
}

}  // namespace ConfigurationObjects
